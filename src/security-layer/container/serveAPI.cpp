#include "security-layer/container/serveAPI.h"

#include "platform/log/log.h"

namespace layer {

std::unique_ptr<platform::http::Server> ServeApi(
    platform::http::Runtime& runtime, platform::http::Router& router, const std::string& domain,
    const std::vector<std::string>& endpoint, const std::vector<platform::http::Handler>& function,
    const std::string& port, const platform::http::Limits& limits,
    std::shared_ptr<platform::http::Observer> observer) {
  platform::http::Router& api = router.addHostRouter(domain);
  for (std::size_t i = 0; i < endpoint.size(); ++i) api.addPath(endpoint[i], function[i]);
  auto server = std::make_unique<platform::http::Server>(runtime, port, api.handler(), limits,
                                                         platform::http::Scope::everyAddress,
                                                         std::move(observer));
  server->start();
  platform::log::line("API server is running on port " + port);
  return server;
}

}  // namespace layer
