#include "platform/server/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/log/log.h"
#include "platform/server/exchange.h"
#include "platform/server/httpText.h"
#include "platform/server/requestHead.h"

namespace platform::http::serving {

namespace {

using namespace std::chrono_literals;

// First read of a request; the buffer grows from here when a head is longer.
constexpr std::size_t kFirstRead = 4096;
// A run reads a next request straight after a reply only until it has served this many; then the
// connection waits its turn in the event loop again, like the thread's other connections.
constexpr unsigned kRunLength = 32;
// After a reply that ends the connection, input is read and dropped for this long (at most), so
// that closing with unread input does not reset the connection before the client has the reply.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 1 << 20;

}  // namespace

void logFailure(std::string_view what, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    platform::log::line(std::string(what) + ": " + e.what());
  } catch (...) {
    platform::log::line(std::string(what) + ": unknown exception");
  }
}

Watchdog::~Watchdog() = default;

void Watchdog::add(Connection& connection, Clock::duration cadence) {
  connection.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &connection;
  first_ = &connection;
  cadence_ = std::min(cadence_, cadence);
  Clock::time_point by = Clock::now() + cadence_;
  if (by < armedFor_) arm(by);
}

void Watchdog::remove(Connection& connection) {
  if (connection.prev_ != nullptr) {
    connection.prev_->next_ = connection.next_;
  } else if (first_ == &connection) {
    first_ = connection.next_;
  }
  if (connection.next_ != nullptr) connection.next_->prev_ = connection.prev_;
  connection.prev_ = connection.next_ = nullptr;
}

void Watchdog::arm(Clock::time_point at) {
  if (down_) return;
  armedFor_ = at;
  timer_.expires_at(at);
  // A wait that a later arm() cancelled ends with an error and does nothing.
  timer_.async_wait([this](const IoError& ec) {
    if (!ec && !down_) onTimer();
  });
}

void Watchdog::onTimer() {
  Clock::time_point now = Clock::now();
  Clock::time_point next = now + cadence_;
  // Found first, then told, each held meanwhile: what a connection does at its deadline cannot
  // then unsettle the list being walked.
  scanning_ = true;
  for (Connection* c = first_; c != nullptr; c = c->next_) {
    if (c->deferred_ || c->finished_) continue;
    if (c->deadline_ <= now) {
      due_.emplace_back(c);
    } else {
      next = std::min(next, c->deadline_);
    }
  }
  for (ConnectionRef& c : due_) {
    c->onDeadline(now);
    if (!c->deferred_ && c->deadline_ > now) next = std::min(next, c->deadline_);
  }
  due_.clear();
  scanning_ = false;
  armedFor_ = kNever;
  if (first_ != nullptr) arm(next);
}

void Connection::onDeadline(Clock::time_point now) {
  if (readingBody_ && readBy_ <= now) {
    // The handler learns that the body came too late, and its reply is still taken; the body's
    // reading is all that ends here. The write limit, which for a head read at once passes
    // within moments of the read limit, is judged once the handler has had its turn: the
    // cancelled read completes before what this posts.
    bodyExpired_ = true;
    setReading(false);
    deferred_ = true;
    IoError ignored;
    socket_.cancel(ignored);
    asio::post(socket_.get_executor(), [self = ConnectionRef(this)] {
      self->deferred_ = false;
      if (!self->finished_) self->watchdog_.moved(self->deadline_);
    });
    return;
  }
  expired_ = true;
  retarget();
  closeSocket();
  if (exchange_ != nullptr && writeBy_ <= now) exchange_->abandon();
}

IoError Connection::receiveNow() {
  ReadBuffer& input = buffer();
  if (input.capacity() < kFirstRead) input.reserve(kFirstRead);
  auto room = input.prepare(input.capacity() - input.size());
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), 0);
    if (n > 0) {
      input.commit(static_cast<std::size_t>(n));
      return IoError();
    }
    if (n == 0) return asio::error::eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return IoError(errno, boost::system::system_category());
  }
}

asio::detail::reactor_op::status NextBytes::perform(reactor_op* op) {
  auto& self = static_cast<Connection&>(*static_cast<NextBytes*>(op));
  if (self.foundEmpty_) return not_done;
  IoError ec = self.receiveNow();
  // Not "exhausted" even when short: a close that came with these bytes is still unread, and the
  // reactor would not report it again.
  if (!ec) return done;
  if (ec == asio::error::would_block) {
    // Nothing yet: the buffer goes back to the thread's blocks; an idle connection holds none.
    self.dropBuffer();
    return not_done;
  }
  self.ec_ = ec;
  return ec == asio::error::eof ? done_and_exhausted : done;
}

void NextBytes::complete(void* owner, asio::detail::scheduler_operation* op, const IoError&,
                         std::size_t) {
  auto& self = static_cast<Connection&>(*static_cast<NextBytes*>(op));
  // Takes over the hold that park() added: when the context is destroyed with the wait pending
  // (no owner), letting go ends the connection and this object with it.
  ConnectionRef connection(&self, false);
  if (owner != nullptr) connection->onBytes(self.ec_);
}

void Connection::start() {
  watchdog_.add(*this, std::max<Clock::duration>(std::chrono::milliseconds(1),
                                                 std::min({core_->limits.read, core_->limits.write,
                                                           core_->limits.idle})));
  if (core_->observer) core_->observer->connectionOpened();
  IoError ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  // Reads and writes are tried at once and waited for only when the socket is not ready.
  socket_.non_blocking(true, ignored);
  if (core_->stopping.load()) {
    end();
    return;
  }
  // Reading the first request starts with the connection.
  readBy_ = Clock::now() + core_->limits.read;
  setReading(true);
  park();
}

void Connection::park() {
  dropBuffer();
  idle_ = true;
  intrusive_ptr_add_ref(this);
  ec_ = IoError();
  watchdog_.reactor().start_op(asio::detail::reactor::read_op, socket_.native_handle(),
                               socket_.reactorRecord(), this, false, true);
  foundEmpty_ = false;
}

void Connection::onBytes(const IoError& ec) {
  idle_ = false;
  idleBy_ = kNever;
  if (ec || !socket_.is_open()) {
    end();
    return;
  }
  // The run starts inline, as its own thread of coroutines with no handler to complete: it ends
  // by parking or closing the connection itself.
  asio::detail::awaitable_handler<asio::any_io_executor, void>(
      requests(ConnectionRef(this)), socket_.get_executor(), asio::cancellation_slot(),
      asio::cancellation_state())
      .launch();
}

asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>
Connection::requests(ConnectionRef self) {
  Outcome outcome = Outcome::abort;
  try {
    outcome = co_await serveBuffered();
  } catch (...) {
    logFailure("http: connection failed", std::current_exception());
  }
  self->afterRequests(outcome);
}

asio::awaitable<Outcome> Connection::serveBuffered() {
  Outcome outcome = Outcome::keep;
  for (unsigned served = 0; outcome == Outcome::keep; ++served) {
    if (!buffered()) {
      // A next request that is already in the socket is read here rather than through the event
      // loop, which would first poll for other events; a socket found empty is not read again
      // when the connection parks.
      if (served >= kRunLength || core_->stopping.load() || !socket_.is_open()) break;
      IoError ec = receiveNow();
      if (ec == asio::error::would_block) {
        foundEmpty_ = true;
        break;
      }
      if (ec) {
        outcome = Outcome::abort;
        break;
      }
    }
    if (!first_) readBy_ = Clock::now() + core_->limits.read;
    first_ = false;
    setReading(true);
    core_->requestStarted();
    outcome = co_await serveRequest();
    core_->requestEnded();
  }
  if (outcome == Outcome::close) co_await lingerClose();
  co_return outcome;
}

void Connection::afterRequests(Outcome outcome) {
  if (outcome == Outcome::keep && !core_->stopping.load() && socket_.is_open()) {
    // Nothing buffered: wait until the next request begins to arrive.
    idleBy_ = Clock::now() + core_->limits.idle;
    retarget();
    park();
    return;
  }
  end();
}

void Connection::end() {
  closeSocket();
  finished_ = true;
  watchdog_.remove(*this);
  if (core_->observer) core_->observer->connectionClosed();
}

asio::awaitable<Outcome> Connection::serveRequest() {
  if (buffer().capacity() < kFirstRead) buffer_->reserve(kFirstRead);
  if (core_->observer) requestBegan_ = Clock::now();
  Exchange exchange(*this);
  std::size_t n = 0;
  IoError readError = co_await readHead(exchange.parser, n);
  if (readError) {
    if (expired_ || !socket_.is_open()) co_return Outcome::abort;
    std::optional<unsigned> status = statusForUnreadHead(readError);
    if (!status) co_return Outcome::abort;
    co_await sendError(*status);
    co_return Outcome::close;
  }
  // What the parser lets through but the server refuses.
  if (std::optional<unsigned> status = refuseHead(exchange.parser, n, core_->limits.headLimit)) {
    co_await sendError(*status);
    co_return Outcome::close;
  }

  unsigned version = exchange.parser.wireVersion();
  exchange.begin(version == 10 ? 10 : 11);
  writeBy_ = Clock::now() + core_->limits.write;
  setReading(false);

  bool handlerFailed = false;
  exchange_ = &exchange;
  try {
    co_await core_->handler(exchange, exchange);
  } catch (...) {
    logFailure("http: request handler failed", std::current_exception());
    handlerFailed = true;
  }
  exchange_ = nullptr;
  if (handlerFailed) {
    writeBy_ = kNever;
    retarget();
    if (core_->observer) reportFinished(exchange, true);
    co_return Outcome::abort;
  }
  if (!exchange.sent()) co_await exchange.send(200, {});
  writeBy_ = kNever;
  retarget();
  if (core_->observer) reportFinished(exchange, false);

  if (exchange.broken() || expired_ || !socket_.is_open()) co_return Outcome::abort;
  if (exchange.closeAnnounced()) co_return Outcome::close;
  co_return co_await drainBody(exchange);
}

// Reads until the head is complete, as Beast's read of a header does, but with each socket call
// made directly: a call that completes at once then costs no completion handler and no extra
// turn of the reactor. The coroutine waits only when the socket has nothing to give.
asio::awaitable<IoError> Connection::readHead(RequestParser& parser, std::size_t& headBytes) {
  headBytes = 0;
  ReadBuffer& input = buffer();
  for (;;) {
    if (input.size() > 0) {
      IoError ec;
      parser.reserveFor(input.size());
      std::size_t used = parser.put(input.data(), ec);
      headBytes += used;
      input.consume(used);
      if (parser.is_header_done()) co_return ec;
      if (ec && ec != wire::error::need_more) co_return ec;
    }
    std::size_t room = std::clamp<std::size_t>(input.capacity() - input.size(), 512, 65536);
    IoError ec;
    std::size_t got = socket_.receive(input.prepare(room), 0, ec);
    if (ec == asio::error::would_block) {
      auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, kToken);
      if (waitError) co_return waitError;
      continue;
    }
    if (ec == asio::error::eof) {
      // A client that closes after part of a head has sent a partial message.
      if (!parser.got_some()) co_return IoError(wire::error::end_of_stream);
      IoError partial;
      parser.put_eof(partial);
      co_return partial ? partial : IoError(wire::error::partial_message);
    }
    if (ec) co_return ec;
    input.commit(got);
  }
}

IoError Connection::sendNow(std::array<asio::const_buffer, 2>& parts,
                            asio::socket_base::message_flags flags) {
  while (parts[0].size() + parts[1].size() > 0) {
    IoError ec;
    std::size_t sent = socket_.send(parts, flags, ec);
    if (ec) return ec;
    std::size_t fromFirst = std::min(sent, parts[0].size());
    parts[0] += fromFirst;
    parts[1] += sent - fromFirst;
    if (parts[0].size() == 0) std::swap(parts[0], parts[1]);
  }
  return IoError();
}

asio::awaitable<IoError> Connection::sendRest(std::array<asio::const_buffer, 2> parts,
                                              asio::socket_base::message_flags flags) {
  for (;;) {
    auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, kToken);
    if (waitError) co_return waitError;
    IoError ec = sendNow(parts, flags);
    if (ec != asio::error::would_block) co_return ec;
  }
}

asio::awaitable<Outcome> Connection::drainBody(Exchange& exchange) {
  RequestParser& parser = exchange.parser;
  if (exchange.bodyTouched() || parser.is_done()) co_return Outcome::keep;
  setReading(true);
  Outcome outcome = Outcome::keep;
  while (!parser.is_done()) {
    if (parser.bodyBytes() > kDrainLimit) {
      outcome = Outcome::abort;
      break;
    }
    auto [ec, n] = co_await wire::async_read_some(socket_, buffer(), parser, kToken);
    if (ec) {
      outcome = Outcome::abort;
      break;
    }
  }
  setReading(false);
  co_return outcome;
}

asio::awaitable<void> Connection::sendError(unsigned status) {
  writeBy_ = Clock::now() + core_->limits.write;
  setReading(false);
  std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  reply.append(httpDate()).append("\r\nContent-Length: ").append(std::to_string(text.size()));
  reply.append("\r\n\r\n").append(text);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply), kToken);
  writeBy_ = kNever;
  retarget();
  if (core_->observer && !ec) reportRefused(status, text.size());
}

void Connection::reportFinished(Exchange& exchange, bool handlerFailed) {
  FinishedRequest request;
  request.method = exchange.method();
  request.target = exchange.target();
  if (!handlerFailed) {
    request.status = exchange.deliveredStatus();
    request.bodyBytes = exchange.deliveredBytes();
  }
  request.took = Clock::now() - requestBegan_;
  request.reply = &exchange;
  core_->observer->requestFinished(request);
}

void Connection::reportRefused(unsigned status, std::size_t bodyBytes) {
  FinishedRequest request;
  request.status = status;
  request.bodyBytes = bodyBytes;
  request.took = Clock::now() - requestBegan_;
  core_->observer->requestFinished(request);
}

asio::awaitable<void> Connection::lingerClose() {
  if (!socket_.is_open()) co_return;
  IoError ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  readBy_ = Clock::now() + std::min<Clock::duration>(core_->limits.read, kLingerTime);
  writeBy_ = kNever;
  setReading(true);
  std::array<char, 4096> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kToken);
    if (error) break;
    dropped += n;
  }
}

}  // namespace platform::http::serving
