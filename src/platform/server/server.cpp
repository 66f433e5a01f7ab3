/*
 * Controls a server's life by handing work to the runtime's contexts. The accept task runs on
 * context 0, and each connection is started on the context its socket was made for. Each piece of
 * queued work holds a shared pointer to the core, so that state outlives the Server object until
 * the last one has run.
 */
#include "platform/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <mutex>

#include "platform/server/connection.h"
#include "platform/server/listener.h"

namespace platform::http {

using serving::acceptConnections;
using serving::Connection;
using serving::IoError;
using serving::logFailure;
using serving::ServerCore;
namespace asio = boost::asio;

struct Server::State : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(Runtime& runtime, std::string port, Handler handler, Limits limits, Scope scope,
               std::shared_ptr<Observer> observer)
    : state_(std::make_shared<State>(runtime, std::move(port), std::move(handler), limits, scope,
                                     std::move(observer))) {}

Server::~Server() {
  shutdown();
}

void Server::start(std::function<void()> onEnded) {
  // The exchange makes a second call return without starting another task or replacing onEnded.
  if (state_->started.exchange(true)) return;
  state_->onEnded = std::move(onEnded);
  std::shared_ptr<ServerCore> core = state_;
  asio::co_spawn(*core->contexts[0], acceptConnections(core), [core](std::exception_ptr e) {
    if (e) logFailure("http: server failed", e);
    if (core->onEnded) core->onEnded();
  });
}

void Server::shutdown() {
  std::shared_ptr<ServerCore> core = state_;
  if (core->stopping.exchange(true)) return;
  // The acceptor and the pause are touched on context 0, where the accept task runs, so they need
  // no lock. Either may still be null here.
  asio::post(*core->contexts[0], [core] {
    IoError ignored;
    if (core->acceptor != nullptr) core->acceptor->close(ignored);
    if (core->pause != nullptr) core->pause->cancel();
  });
  for (unsigned i = 0; i < core->contexts.size(); ++i) {
    // Each context's list is walked on that context. It can hold connections of other servers on
    // the same runtime, hence the comparison of cores.
    asio::post(*core->contexts[i], [core, i] {
      auto& watchdog = asio::use_service<serving::Watchdog>(*core->contexts[i]);
      for (Connection* c = watchdog.first(); c != nullptr; c = c->nextInList()) {
        if (c->core() == core.get()) c->closeIfIdle();
      }
    });
  }
}

std::error_code Server::serveConnected(int fd) {
  std::shared_ptr<ServerCore> core = state_;
  asio::io_context& target = core->runtime.next();
  serving::Stream socket(target);
  IoError ec;
  socket.assign(serving::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Returning here destroys the socket, which closes the descriptor it has taken over.
  if (core->stopping.load()) return asio::error::make_error_code(asio::error::operation_aborted);
  asio::post(target, [connection = serving::ConnectionRef(
                          new Connection(core, std::move(socket)))] { connection->start(); });
  return {};
}

bool Server::waitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->drainLock);
  return state_->drained.wait_until(lock, deadline, [this] { return state_->busy.load() == 0; });
}

std::uint16_t Server::boundPort() const {
  return state_->boundPort.load();
}

std::uint16_t Server::waitListenTried() const {
  // Blocks while the flag is still false.
  state_->listenTried.wait(false);
  return state_->boundPort.load();
}

}  // namespace platform::http
