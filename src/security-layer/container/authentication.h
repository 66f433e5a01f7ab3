#pragma once
// The auth server: no routes of its own, so every request that passes path cleaning gets the
// not-found reply.

#include "platform/router/router.h"
#include "platform/server/runtime.h"
#include "platform/server/server.h"

#include <memory>
#include <string>

namespace layer {

// Adds to `router` a host route whose template matches no request host (a scheme prefix
// followed by the loopback name) with an empty subrouter, starts the auth server on `port` with
// that subrouter as its handler, and writes its start-up line.
std::unique_ptr<platform::http::Server> ServeAuthentication(
    platform::http::Runtime& runtime, platform::http::Router& router, const std::string& port,
    const platform::http::Limits& limits, std::shared_ptr<platform::http::Observer> observer = {});

}  // namespace layer
