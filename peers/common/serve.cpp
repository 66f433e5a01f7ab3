#include "common/serve.h"

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/server/runtime.h"
#include "platform/server/server.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace peers {
namespace {

struct ErrorBody {
  std::string error;
};

}  // namespace
}  // namespace peers

template <>
struct platform::json::Describe<peers::ErrorBody> {
  static constexpr auto fields = std::make_tuple(field("error", &peers::ErrorBody::error));
};

namespace peers {
namespace {

using boost::asio::awaitable;
using platform::http::Reply;
using platform::http::Request;

awaitable<void> serveOne(const std::vector<Route>& routes, Request& request, Reply& reply) {
  std::string_view path = pathOf(request.target());
  const Route* route = nullptr;
  for (const Route& candidate : routes) {
    if (candidate.path == path) route = &candidate;
  }
  PeerReply answer;
  if (route == nullptr) {
    answer = errorReply(404, "no such path");
  } else if (request.method() != "POST") {
    // RFC 9110 section 15.5.6: a 405 lists the allowed methods.
    reply.setHeader("Allow", "POST");
    answer = errorReply(405, "only POST is allowed here");
  } else {
    platform::memory::Text body;
    // A body that cannot be read leaves nothing to answer; the server closes the connection.
    if (co_await request.readBody(body)) co_return;
    answer = co_await route->handler(std::string(body));
  }
  reply.setHeader("Content-Type", "application/json");
  unsigned status = answer.status;
  co_await reply.send(status, platform::memory::Text(answer.body));
  // Only our own route names are logged, never the target the client sent.
  platform::log::line(std::string(request.method()) + " " +
                      (route != nullptr ? route->path : std::string("(other path)")) + " " +
                      std::to_string(status));
}

// Shared with the server's end callback, which may run on a runtime thread after the caller's
// frame has begun to unwind.
struct EndState {
  std::atomic<bool> ended{false};
  pthread_t mainThread{};
};

}  // namespace

PeerReply errorReply(unsigned status, std::string_view message) {
  return {status, platform::json::write(ErrorBody{std::string(message)})};
}

std::string_view pathOf(std::string_view target) {
  if (!target.starts_with('/')) {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target.substr(0, target.find('?'));
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

int serveUntilInterrupt(const std::string& name, const std::string& port,
                        std::vector<Route> routes) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocked before the runtime's threads exist, so that they inherit the mask and the signals
  // reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto state = std::make_shared<EndState>();
  state->mainThread = pthread_self();
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));

  platform::http::Runtime runtime(2);
  runtime.start();
  // Local services: reachable from this machine only.
  platform::http::Server server(
      runtime, port,
      [table](Request& request, Reply& reply) { return serveOne(*table, request, reply); }, {},
      platform::http::Scope::loopback);
  server.start([state] {
    state->ended = true;
    pthread_kill(state->mainThread, SIGTERM);
  });

  // The listener is bound on a runtime thread; the start line must carry the real port.
  while (server.boundPort() == 0 && !state->ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (state->ended) return 1;
  platform::log::line(name + " listening on port " + std::to_string(server.boundPort()));

  int signal = 0;
  sigwait(&stops, &signal);
  if (state->ended) {
    platform::log::line(name + " stopped: the listener failed");
    return 1;
  }
  platform::log::line(name + " shutting down");
  server.shutdown();
  server.waitDrained(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}

}  // namespace peers
