#pragma once
// The API server: the prompt endpoints, for one host.

#include "platform/router/router.h"
#include "platform/server/runtime.h"
#include "platform/server/server.h"

#include <memory>
#include <string>
#include <vector>

namespace layer {

// Adds to `router` a host route for the template `domain` and fills its subrouter with one
// exact-path route per position of `endpoint`/`function` (paired by position, same length),
// starts the API server on `port` with the subrouter as its handler, and writes its start-up
// line.
std::unique_ptr<platform::http::Server> ServeApi(
    platform::http::Runtime& runtime, platform::http::Router& router, const std::string& domain,
    const std::vector<std::string>& endpoint, const std::vector<platform::http::Handler>& function,
    const std::string& port, const platform::http::Limits& limits,
    std::shared_ptr<platform::http::Observer> observer = {});

}  // namespace layer
