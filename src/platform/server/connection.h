#pragma once
// One accepted connection, from its first byte to its close: the requests it serves one after
// another, its three deadlines (read, write, idle) kept by its thread's one watchdog timer,
// keep-alive, the draining of an unread body, the lingering close, and what it does at shutdown.
// Also what a server's task and all its connections share. Used by the listener, the server and
// the exchange only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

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
        observer(std::move(observer)) {
    contexts.reserve(runtime.size());
    for (unsigned i = 0; i < runtime.size(); ++i) contexts.push_back(&runtime.context(i));
  }

  // The listening address as log lines show it, with `portText` as its port.
  std::string address(const std::string& portText) const {
    return (scope == Scope::loopback ? "127.0.0.1:" : "0.0.0.0:") + portText;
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

  std::atomic<std::size_t> busy{0};
  std::mutex drainLock;
  std::condition_variable drained;
};

enum class Outcome {
  keep,   // ready for the next request
  close,  // the reply (if any) is out; close in order
  abort,  // close at once
};

class Exchange;
class Connection;
using ConnectionRef = boost::intrusive_ptr<Connection>;

// A connection's socket, bound to its thread's context (a smaller handle than a socket that can
// take any executor), with the reactor's record of it, which the readiness wait below needs.
using Stream = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
class Socket : public Stream {
 public:
  explicit Socket(Stream&& socket) : Stream(std::move(socket)) {}
  asio::detail::reactor::per_descriptor_data& reactorRecord() {
    return impl_.get_implementation().reactor_data_;
  }
};

// The one watchdog of a thread: the open connections of every server on it, in one list, and one
// timer for all their deadlines. The timer wakes by the earliest deadline in force and closes what
// has passed; it also wakes at least every `cadence_` (the shortest limit of any server seen), so
// that a deadline set later as "now + a limit" is never missed and setting one needs no timer
// operation. Only a deadline nearer than that (the lingering close) moves the timer. Touched only
// on its context's thread; it lives as long as the context.
class Watchdog final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Watchdog(asio::io_context& context)
      : service(context),
        reactor_(asio::use_service<asio::detail::reactor>(context)),
        timer_(context) {}
  ~Watchdog() override;

  asio::detail::reactor& reactor() { return reactor_; }

  void add(Connection& connection, Clock::duration cadence);
  void remove(Connection& connection);
  // A connection's deadline is now `deadline`.
  void moved(Clock::time_point deadline) {
    if (deadline < armedFor_ && !scanning_) arm(deadline);
  }
  Connection* first() const { return first_; }

 private:
  void shutdown() override { down_ = true; }
  void arm(Clock::time_point at);
  void onTimer();

  asio::detail::reactor& reactor_;
  asio::steady_timer timer_;
  Connection* first_ = nullptr;
  Clock::time_point armedFor_ = kNever;
  Clock::duration cadence_ = Clock::duration::max();
  std::vector<ConnectionRef> due_;
  bool scanning_ = false;
  bool down_ = false;
};

// The wait for a request's first bytes, as a reactor operation of the connection's own (its
// base). An idle connection has no read buffer: this one takes it only once the socket is
// readable, and reads into it at once. Started, it first tries the socket (a request that is
// already there costs no wait) unless the connection has just found it empty; Asio's own
// readiness wait would instead re-arm the descriptor (one epoll_ctl) every time, and its reads
// need their buffer while they wait. Its completion calls the connection directly: nothing is
// allocated for it.
class NextBytes : public asio::detail::reactor_op {
 protected:
  NextBytes() : reactor_op(IoError(), &NextBytes::perform, &NextBytes::complete) {}

 private:
  static status perform(reactor_op* op);
  static void complete(void* owner, asio::detail::scheduler_operation* op, const IoError&,
                       std::size_t);
};

// A read buffer, lent to a connection only while it reads or serves: an idle one holds a null
// pointer. The buffer and its bytes are in blocks of the thread's, so that the connections that
// follow make theirs without the heap.
using ReadBuffer = boost::beast::basic_flat_buffer<memory::CachedAllocator<char>>;

// One accepted connection. It is touched only on its own context's thread. Between requests it
// holds no read buffer, no parser and no coroutine: a reactor operation of its own waits for the
// next request's first bytes, and only then does a coroutine start to serve it.
class Connection : private NextBytes {
 public:
  Connection(std::shared_ptr<ServerCore> core, Stream socket)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        watchdog_(asio::use_service<Watchdog>(socket_.get_executor().context())) {}
  ~Connection() {
    if (!finished_) watchdog_.remove(*this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On the connection's own thread: serves requests until the connection ends, holding itself
  // alive until then.
  void start();

  const ServerCore* core() const { return core_.get(); }
  void closeIfIdle() {
    if (idle_) closeSocket();
  }
  Connection* nextInList() const { return next_; }

  friend void intrusive_ptr_add_ref(Connection* connection) { ++connection->refs_; }
  friend void intrusive_ptr_release(Connection* connection) {
    if (--connection->refs_ == 0) delete connection;
  }

 private:
  friend class Exchange;
  friend class Watchdog;
  friend class NextBytes;

  // Waits, with no coroutine, until the next request begins to arrive, and reads what has come of
  // it into buffer_; then onBytes(). See NextBytes.
  void park();
  // One read of what the socket holds into the read buffer, without waiting: would_block when it
  // holds nothing, eof at its end.
  IoError receiveNow();
  void onBytes(const IoError& ec);
  // The coroutine of a run of requests: serves them while their bytes are already buffered or
  // already in the socket after a reply, then ends, and the connection parks or closes
  // (afterRequests).
  asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor> requests(
      ConnectionRef self);
  asio::awaitable<Outcome> serveBuffered();
  void afterRequests(Outcome outcome);
  void end();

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

  // The read buffer, lent to the connection from here on.
  ReadBuffer& buffer() {
    if (buffer_ == nullptr) buffer_ = memory::make<ReadBuffer>();
    return *buffer_;
  }
  bool buffered() const { return buffer_ != nullptr && buffer_->size() > 0; }
  // Lets the read buffer go (to the thread's blocks) while nothing is read.
  void dropBuffer() { buffer_.reset(); }

  void closeSocket() {
    IoError ignored;
    socket_.close(ignored);
  }

  // The earliest deadline in force, for the watchdog.
  void retarget() {
    deadline_ = expired_ ? kNever : std::min({reading_ ? readBy_ : kNever, writeBy_, idleBy_});
    watchdog_.moved(deadline_);
  }
  // Called by the watchdog once deadline_ has passed.
  void onDeadline(Clock::time_point now);
  void setReading(bool reading) {
    reading_ = reading;
    retarget();
  }

  std::error_code failure(const IoError& ec) const {
    if (expired_) return std::make_error_code(std::errc::timed_out);
    return ec;
  }

  std::shared_ptr<ServerCore> core_;
  Socket socket_;
  Watchdog& watchdog_;
  memory::Owned<ReadBuffer> buffer_;

  Clock::time_point readBy_ = kNever;   // in force only while reading_
  Clock::time_point writeBy_ = kNever;  // from the end of a head to the end of its reply
  Clock::time_point idleBy_ = kNever;   // between requests
  Clock::time_point deadline_ = kNever;
  Clock::time_point requestBegan_;  // kept only for an observer
  // The exchange whose handler is running, if any.
  Exchange* exchange_ = nullptr;
  // Held while parked too, for the wait, when nothing else holds the connection.
  std::uint32_t refs_ = 0;
  bool reading_ = false;
  bool idle_ = false;
  bool first_ = true;
  bool expired_ = false;
  bool finished_ = false;
  // The socket was found empty just before this park: the wait starts without reading again.
  // Edge-triggered readiness still reports what arrives after that read.
  bool foundEmpty_ = false;
  // The handler's reading of the body is in progress; the read limit passing then ends only
  // that reading, so that the handler can still reply.
  bool readingBody_ = false;
  bool bodyExpired_ = false;
  // The watchdog leaves the connection alone until the handler has had its turn after its body's
  // read limit passed.
  bool deferred_ = false;

  // The watchdog's list of its thread's connections.
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

}  // namespace platform::http::serving
