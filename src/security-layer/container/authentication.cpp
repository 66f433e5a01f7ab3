/*
 * Hangs a new subrouter on the shared router, gives its handler to a new server and starts that
 * server before writing the start-up line. The caller receives the started server as its only
 * owner; the observer is handed on to it.
 */
#include "security-layer/container/authentication.h"

#include "platform/log/log.h"

namespace layer {

std::unique_ptr<platform::http::Server> ServeAuthentication(
    platform::http::Runtime& runtime, platform::http::Router& router, const std::string& port,
    const platform::http::Limits& limits, std::shared_ptr<platform::http::Observer> observer) {
  platform::http::Router& auth = router.addHostRouter("http://localhost");
  auto server = std::make_unique<platform::http::Server>(runtime, port, auth.handler(), limits,
                                                         platform::http::Scope::everyAddress,
                                                         std::move(observer));
  server->start();
  platform::log::line("Auth server is running on port " + port);
  return server;
}

}  // namespace layer
