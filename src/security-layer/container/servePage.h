#pragma once
// The page server: the static page directory on every path of the shared router.

#include "platform/router/router.h"
#include "platform/server/runtime.h"
#include "platform/server/server.h"

#include <memory>
#include <string>

namespace layer {

// Adds to `router` a route for the prefix `path` served from the directory `dest`, starts the
// page server on `port` with the whole router as its handler, and writes its start-up line.
std::unique_ptr<platform::http::Server> ServePage(
    platform::http::Runtime& runtime, platform::http::Router& router, const std::string& dest,
    const std::string& path, const std::string& port, const platform::http::Limits& limits,
    std::shared_ptr<platform::http::Observer> observer = {});

}  // namespace layer
