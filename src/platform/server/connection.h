#pragma once
// One accepted connection, from its first byte to its close: the requests it serves one after
// another, its three deadlines (read, write, idle) kept by one watchdog timer, keep-alive, the
// draining of an unread body, the lingering close, and what it does at shutdown. Also what a
// server's task and all its connections share. Used by the listener and the exchange only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/server/requestHead.h"
#include "platform/server/runtime.h"
#include "platform/server/server.h"

namespace platform::http::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using IoError = boost::system::error_code;

inline constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
inline constexpr Clock::time_point kNever = Clock::time_point::max();

// Logs a failure that escaped a coroutine as one line, prefixed with `what`.
void logFailure(std::string_view what, const std::exception_ptr& failure);

class Connection;

// Everything a server's task and its connections share.
struct ServerCore {
  ServerCore(Runtime& runtime, std::string port, Handler handler, Limits limits, Scope scope,
             std::shared_ptr<Observer> observer)
      : runtime(runtime),
        port(std::move(port)),
        scope(scope),
        handler(std::move(handler)),
        limits(limits),
        observer(std::move(observer)),
        connections(runtime.size(), nullptr) {
    contexts.reserve(runtime.size());
    for (unsigned i = 0; i < runtime.size(); ++i) contexts.push_back(&runtime.context(i));
  }

  // The listening address as log lines show it, with `portText` as its port.
  std::string address(const std::string& portText) const {
    return (scope == Scope::loopback ? "127.0.0.1:" : "0.0.0.0:") + portText;
  }

  unsigned indexOf(const asio::io_context& context) const {
    return static_cast<unsigned>(std::find(contexts.begin(), contexts.end(), &context) -
                                 contexts.begin());
  }

  void requestStarted() { busy.fetch_add(1); }
  void requestEnded() {
    if (busy.fetch_sub(1) == 1) {
      std::lock_guard guard(drainLock);
      drained.notify_all();
    }
  }

  Runtime& runtime;
  const std::string port;
  const Scope scope;
  const Handler handler;
  const Limits limits;
  const std::shared_ptr<Observer> observer;  // may be null
  std::vector<asio::io_context*> contexts;
  std::function<void()> onEnded;

  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<bool> listenTried{false};

  // Touched only on context 0, which runs the acceptor.
  tcp::acceptor* acceptor = nullptr;
  asio::steady_timer* pause = nullptr;

  // The open connections of each context, as intrusive lists, each touched only on the thread of
  // its own context.
  std::vector<Connection*> connections;

  std::atomic<std::size_t> busy{0};
  std::mutex drainLock;
  std::condition_variable drained;
};

enum class Outcome {
  kKeep,   // ready for the next request
  kClose,  // the reply (if any) is out; close in order
  kAbort,  // close at once
};

class Exchange;

// A connection's socket, with the reactor's record of it, which the readiness wait below needs.
class Socket : public tcp::socket {
 public:
  explicit Socket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
  asio::detail::reactor::per_descriptor_data& reactorRecord() {
    return impl_.get_implementation().reactor_data_;
  }
};

// One accepted connection. Its socket, timer and lists are touched only on its own context's
// thread. Between requests it holds no read buffer and no parser.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, unsigned index, tcp::socket socket)
      : core_(std::move(core)),
        index_(index),
        socket_(std::move(socket)),
        reactor_(asio::use_service<asio::detail::reactor>(
            asio::query(socket_.get_executor(), asio::execution::context))),
        watchdog_(socket_.get_executor()),
        shortest_(std::max<Clock::duration>(
            std::chrono::milliseconds(1),
            std::min({core_->limits.read, core_->limits.write, core_->limits.idle}))) {}

  // Serves requests until the connection ends. The caller keeps the object alive until then.
  asio::awaitable<void> run();

  void closeIfIdle() {
    if (idle_) closeSocket();
  }
  Connection* nextInList() const { return next_; }

 private:
  friend class Exchange;

  // Waits until the next request begins to arrive and reads what has come of it into buffer_;
  // nextBytes_.result() then says how the wait ended. See NextBytes.
  asio::awaitable<void> nextBytes() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](NextBytes::Handler handler) {
          nextBytes_.start(std::move(handler));
          reactor_.start_op(asio::detail::reactor::read_op, socket_.native_handle(),
                            socket_.reactorRecord(), &nextBytes_, false, true);
        },
        asio::use_awaitable);
  }

  asio::awaitable<Outcome> serveRequest();
  asio::awaitable<IoError> readHead(RequestParser& parser, std::size_t& headBytes);
  // Writes both buffers (the second may be empty) while the socket takes them, directly: `parts`
  // keeps what is left, and would_block says that something is. sendRest() waits and writes the
  // rest; only a reply larger than the socket takes at once needs its coroutine.
  IoError sendNow(std::array<asio::const_buffer, 2>& parts,
                  asio::socket_base::message_flags flags = 0);
  asio::awaitable<IoError> sendRest(std::array<asio::const_buffer, 2> parts,
                                    asio::socket_base::message_flags flags = 0);
  // Tell the observer of the request that began at requestBegan_: one the handler answered (or
  // failed), or one the server refused itself. Out of line, so that the coroutines' frames stay
  // as they are without an observer.
  void reportFinished(Exchange& exchange, bool handlerFailed);
  void reportRefused(unsigned status, std::size_t bodyBytes);
  asio::awaitable<void> sendError(unsigned status);
  asio::awaitable<Outcome> drainBody(Exchange& exchange);
  asio::awaitable<void> lingerClose();

  void attach() {
    Connection*& head = core_->connections[index_];
    next_ = head;
    if (head != nullptr) head->prev_ = this;
    head = this;
  }
  void detach() {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      core_->connections[index_] = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }

  // Lets the empty read buffer go (to the thread's spares) while nothing is read.
  void dropBuffer() { Spares<boost::beast::flat_buffer>::give(std::exchange(buffer_, {})); }

  void closeSocket() {
    IoError ignored;
    socket_.close(ignored);
  }

  // The one watchdog. It wakes by the earliest deadline in force and closes the socket once that
  // has passed. It also wakes at least every `shortest_`, so a deadline set later as
  // "now + a limit" is never missed and moving to it needs no timer operation; only a deadline
  // nearer than that (the lingering close) wakes it early.
  void retarget() {
    deadline_ = std::min({reading_ ? readBy_ : kNever, writeBy_, idleBy_});
    if (deadline_ < armedFor_) watchdog_.cancel();
  }
  void armWatchdog() {
    armedFor_ = std::min(deadline_, Clock::now() + shortest_);
    watchdog_.expires_at(armedFor_);
    watchdog_.async_wait([self = shared_from_this()](const IoError&) { self->onWatchdog(); });
  }
  void onWatchdog();
  void setReading(bool reading) {
    reading_ = reading;
    retarget();
  }

  std::error_code failure(const IoError& ec) const {
    if (expired_) return std::make_error_code(std::errc::timed_out);
    return ec;
  }

  // The wait for a request's first bytes, as a reactor operation of the connection's own. An
  // idle connection has no read buffer: this one takes it only once the socket is readable, and
  // reads into it at once. Started, it first tries the socket (a request that is already there
  // costs no wait); Asio's own readiness wait would instead re-arm the descriptor (one epoll_ctl)
  // every time, and its reads need their buffer while they wait.
  class NextBytes : public asio::detail::reactor_op {
   public:
    explicit NextBytes(Connection& connection)
        : reactor_op(IoError(), &NextBytes::perform, &NextBytes::complete),
          connection_(connection) {}
    // What resumes the waiting coroutine: held as itself, with no type erasure to pay for.
    using Handler = asio::detail::awaitable_handler<asio::any_io_executor>;
    void start(Handler handler) {
      handler_.emplace(std::move(handler));
      ec_ = IoError();
    }
    const IoError& result() const { return result_; }

   private:
    static status perform(reactor_op* op);
    static void complete(void* owner, asio::detail::scheduler_operation* op, const IoError&,
                         std::size_t);

    Connection& connection_;
    std::optional<Handler> handler_;
    IoError result_;
  };

  std::shared_ptr<ServerCore> core_;
  unsigned index_;
  Socket socket_;
  asio::detail::reactor& reactor_;
  NextBytes nextBytes_{*this};
  asio::steady_timer watchdog_;
  boost::beast::flat_buffer buffer_;

  Clock::time_point readBy_ = kNever;   // in force only while reading_
  Clock::time_point writeBy_ = kNever;  // from the end of a head to the end of its reply
  Clock::time_point idleBy_ = kNever;   // between requests
  Clock::time_point deadline_ = kNever;
  Clock::time_point armedFor_ = kNever;
  Clock::duration shortest_;
  Clock::time_point requestBegan_;  // kept only for an observer
  bool reading_ = false;
  bool idle_ = false;
  bool expired_ = false;
  bool finished_ = false;
  // The handler's reading of the body is in progress; the read limit passing then ends only
  // that reading, so that the handler can still reply.
  bool readingBody_ = false;
  bool bodyExpired_ = false;
  // The exchange whose handler is running, if any.
  Exchange* exchange_ = nullptr;

  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

}  // namespace platform::http::serving
