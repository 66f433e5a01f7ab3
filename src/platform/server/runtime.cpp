#include "platform/server/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace platform::http {

namespace asio = boost::asio;

struct Runtime::State {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  // Contexts are destroyed in index order (see ~Runtime), so a handler queued on context 0, such
  // as an acceptor's, may hold objects that belong to any later context.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  std::atomic<unsigned> turn{0};
  bool started = false;
};

namespace {

void runContext(asio::io_context& context) {
  // A handler that throws unwinds out of run(); log it and keep the thread serving, as the
  // other connections on this context are not at fault.
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      platform::log::line(std::string("runtime: handler failed: ") + e.what());
    } catch (...) {
      platform::log::line("runtime: handler failed");
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned threads) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  state_->contexts.reserve(threads);
  state_->guards.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context, which lets Asio skip work it needs only for several.
    state_->contexts.push_back(std::make_unique<asio::io_context>(1));
    // The first timer or socket makes the context's reactor, which needs descriptors of its own;
    // make it now rather than when a connection arrives, perhaps with the descriptors used up.
    asio::steady_timer warmUp(*state_->contexts.back());
    state_->guards.emplace_back(state_->contexts.back()->get_executor());
  }
}

Runtime::~Runtime() {
  for (auto& guard : state_->guards) guard.reset();
  for (auto& context : state_->contexts) context->stop();
  for (auto& thread : state_->threads) thread.join();
  // Destroying a context destroys the handlers still queued on it, and with them their sockets
  // and timers. Index order keeps every context that such an object belongs to alive until then.
  for (auto& context : state_->contexts) context.reset();
}

void Runtime::start() {
  if (state_->started) return;
  state_->started = true;

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  // New threads inherit the creating thread's signal mask.
  sigset_t interrupt;
  sigset_t previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  state_->threads.reserve(state_->contexts.size());
  for (auto& context : state_->contexts) {
    state_->threads.emplace_back([c = context.get()] { runContext(*c); });
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

unsigned Runtime::size() const {
  return static_cast<unsigned>(state_->contexts.size());
}

asio::io_context& Runtime::context(unsigned index) {
  return *state_->contexts[index];
}

asio::io_context& Runtime::next() {
  unsigned turn = state_->turn.fetch_add(1, std::memory_order_relaxed);
  return *state_->contexts[turn % state_->contexts.size()];
}

}  // namespace platform::http
