#include "security-layer/container/servePage.h"

#include "platform/fileserver/fileServer.h"
#include "platform/log/log.h"

namespace layer {

std::unique_ptr<platform::http::Server> ServePage(
    platform::http::Runtime& runtime, platform::http::Router& router, const std::string& dest,
    const std::string& path, const std::string& port, const platform::http::Limits& limits,
    std::shared_ptr<platform::http::Observer> observer) {
  router.addPrefix(path, platform::http::fileServer(dest));
  auto server = std::make_unique<platform::http::Server>(runtime, port, router.handler(), limits,
                                                         platform::http::Scope::everyAddress,
                                                         std::move(observer));
  server->start();
  platform::log::line("Web server is running on port " + port);
  return server;
}

}  // namespace layer
