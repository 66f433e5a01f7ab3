/*
 * Carries HTTP exchanges over one socket, from connecting to deciding whether the connection
 * returns to its pool. Socket bytes gather in `input`, the parser consumes them there, and body
 * bytes go through `raw`, then through `decoded` when gzip-coded. An exchange runs sendRequest(),
 * startReply() and parsedHead(), then bufferedPiece() until the body ends, and settle(). Where a
 * parsing step returns false, the caller reads more through readRoom() and tookRead() and tries
 * again.
 */
#include "platform/client/connection.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <new>

#include "platform/client/pool.h"

namespace platform::http {

namespace detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kConnectLimit{30};

}  // namespace

std::error_code cancelledError() {
  return boost::system::error_code(asio::error::operation_aborted);
}

// Rethrows the current exception to sort it by type, so it must run inside a catch block: a bare
// `throw` with no exception in flight terminates the program.
std::error_code caughtError() {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::io_error);
  }
}

Cancellation::Cancellation(asio::cancellation_slot caller) : caller_(caller) {
  if (caller_.is_connected()) {
    // The handler captures `this`, so the object must stay where it is until the destructor clears
    // the slot. The flag is set before the signal goes out, so code resumed by the cancelled
    // operation already sees it.
    caller_.assign([this](asio::cancellation_type) {
      cancelled_ = true;
      signal_.emit(asio::cancellation_type::terminal);
    });
  }
}

Cancellation::~Cancellation() {
  if (caller_.is_connected()) caller_.clear();
}

namespace {

// Shared with the connect timer's handler, which may run after the connect has finished.
struct ConnectDeadline {
  // Tells a late timer handler to leave the two pointers alone, as what they point to may be gone
  // by then.
  bool settled = false;
  bool expired = false;
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
};

asio::awaitable<std::error_code> connectTo(tcp::socket& socket, const tcp::endpoint& endpoint,
                                           Cancellation& cancel) {
  boost::system::error_code ec;
  // The same socket serves each resolved address in turn, and open() fails on one that is still
  // open from the last attempt.
  socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  auto [connectError] = co_await socket.async_connect(endpoint, cancel.token());
  if (connectError) co_return connectError;
  // Requests go out in one write; do not hold back a short one.
  socket.set_option(tcp::no_delay(true), ec);
  // A request is written at once where the socket takes it (Connection::sendRequest); a write
  // it cannot take whole is left to wait for room, never blocking the thread.
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  co_return std::error_code{};
}

asio::awaitable<std::error_code> connectWithin(Connection& conn, const url::HttpUrl& url,
                                               ConnectDeadline& deadline, Cancellation& cancel) {
  std::string_view host = url.host;
  // An IPv6 host is bracketed in a URL, but make_address takes it bare: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);

  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  // A literal address needs no name lookup.
  if (!ec) co_return co_await connectTo(conn.socket, tcp::endpoint(address, port), cancel);

  tcp::resolver resolver(conn.socket.get_executor());
  deadline.resolver = &resolver;
  auto [resolveError, results] = co_await resolver.async_resolve(
      host, url.port, tcp::resolver::numeric_service, cancel.token());
  // The resolver is local to this coroutine, so the timer must not reach it once the lookup is
  // over.
  deadline.resolver = nullptr;
  if (resolveError) co_return resolveError;
  std::error_code last = boost::system::error_code(asio::error::host_not_found);
  for (const auto& entry : results) {
    // Expiry closes the socket, but connectTo() would open it again for the next address, so the
    // loop has to stop here.
    if (deadline.expired || cancel.cancelled()) break;
    last = co_await connectTo(conn.socket, entry.endpoint(), cancel);
    if (!last) break;
  }
  co_return last;
}

// Only making the connection has a time limit. The timer is local, so no deadline stays armed
// on the connection once it is pooled.
}  // namespace

asio::awaitable<std::error_code> connect(Connection& conn, const url::HttpUrl& url,
                                         Cancellation& cancel) {
  auto deadline = std::make_shared<ConnectDeadline>();
  deadline->socket = &conn.socket;
  asio::steady_timer timer(conn.socket.get_executor(), kConnectLimit);
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (ec || deadline->settled) return;
    deadline->expired = true;
    if (deadline->resolver) deadline->resolver->cancel();
    boost::system::error_code ignored;
    // Closing the socket makes a pending connect complete with an error, which connect() then
    // reports as connectTimeout.
    deadline->socket->close(ignored);
  });
  std::error_code result = co_await connectWithin(conn, url, *deadline, cancel);
  // Cancelling the timer cannot recall a handler already queued with success, so `settled` is set
  // first to turn that handler into a no-op.
  deadline->settled = true;
  timer.cancel();
  // Cancellation outranks the timeout, and both outrank the result, even a successful one.
  if (cancel.cancelled()) co_return cancelledError();
  if (deadline->expired) co_return ClientError::connectTimeout;
  co_return result;
}

namespace {

namespace bhttp = boost::beast::http;

// The most one read from the socket asks for, and the least.
constexpr std::size_t kReadLimit = 64 * 1024;
constexpr std::size_t kReadLeast = 512;

}  // namespace

char* Connection::rawBuffer() {
  // Allocated at the first body read and then kept, so a connection still waiting for its first
  // reply head does not hold it.
  if (!raw) raw = std::make_unique<char[]>(kPieceSize);
  return raw.get();
}

char* Connection::decodedBuffer() {
  if (!decoded) decoded = std::make_unique<char[]>(kPieceSize);
  return decoded.get();
}

void Connection::offerRawBuffer() {
  parser.offer(rawBuffer(), kPieceSize);
}

std::span<const asio::const_buffer> Connection::sendRequest(const url::HttpUrl& url,
                                                            const OutgoingBody* body,
                                                            std::error_code& failed) {
  // Enough for any 64-bit size, which has at most 20 digits.
  char digits[24];
  std::string_view length;
  if (body) {
    std::size_t size = body->text.size();
    for (std::string_view part : body->parts) size += part.size();
    length = std::string_view(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
  }
  // The head in one piece of the connection's buffer: its parts copied in, nothing appended.
  const std::string_view parts[] = {
      body ? "POST " : "GET ",
      url.path,
      url.hasQuery ? "?" : "",
      url.hasQuery ? std::string_view(url.query) : "",
      " HTTP/1.1\r\nHost: ",
      url.authority,
      body ? "\r\nContent-Type: application/json\r\nContent-Length: " : "",
      length,
      "\r\nAccept-Encoding: gzip\r\n\r\n",
  };
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  requestHead.resize(total);
  char* out = requestHead.data();
  for (std::string_view part : parts) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (part.empty()) continue;
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }

  requestBuffers.clear();
  // The buffers only point at the head and the caller's body, so both must stay unchanged until
  // the request is written.
  requestBuffers.push_back(asio::buffer(requestHead));
  if (body) {
    if (!body->text.empty()) requestBuffers.push_back(asio::buffer(body->text));
    for (std::string_view part : body->parts) {
      if (!part.empty()) requestBuffers.push_back(asio::buffer(part.data(), part.size()));
    }
  }

  boost::system::error_code ec;
  std::size_t sent = socket.write_some(requestBuffers, ec);
  // would_block means that the socket has no room now, so everything is left for the caller to
  // write.
  if (ec && ec != asio::error::would_block) {
    failed = ec;
    return {};
  }
  // Skips the buffers that went out whole and trims the one cut short. With buffers of 120 and 300
  // bytes and 200 sent, the first is skipped, `sent` drops to 80, and the last 220 bytes of the
  // second remain.
  auto unsent = requestBuffers.begin();
  while (unsent != requestBuffers.end() && sent >= unsent->size()) sent -= (unsent++)->size();
  if (unsent != requestBuffers.end()) *unsent += sent;
  return std::span<const asio::const_buffer>(unsent, requestBuffers.end());
}

std::string_view Connection::inputText() const {
  const asio::const_buffer bytes = input.data();
  return std::string_view(static_cast<const char*>(bytes.data()), bytes.size());
}

asio::mutable_buffer Connection::readRoom() {
  // Asks for the space already allocated, within the two limits: an empty buffer gives 512 bytes,
  // 2000 free bytes give 2000, and 100 KiB free gives 64 KiB.
  const std::size_t room = input.capacity() - input.size();
  return input.prepare(std::clamp(room, kReadLeast, kReadLimit));
}

std::error_code Connection::tookRead(const boost::system::error_code& ec, std::size_t bytes) {
  // Bytes are kept before the error is looked at, and a wait that read nothing passes 0.
  input.commit(bytes);
  if (ec != asio::error::eof) return ec;
  if (!parser.gotSome()) return boost::system::error_code(bhttp::error::end_of_stream);
  boost::system::error_code eofError;
  parser.putEof(eofError);
  return eofError;
}

void Connection::startReply() {
  // Runs once for each head, so again after an interim reply; bytes of the next head already in
  // `input` stay there.
  parser.start(replyHead, kHeadLimit);
}

bool Connection::parsedHead(std::error_code& failed) {
  if (input.size() == 0) return false;
  boost::system::error_code ec;
  input.consume(parser.put(inputText(), ec));
  // Running out of input is no failure: what was parsed is consumed, and the caller reads more.
  if (ec == bhttp::error::need_more) return false;
  failed = ec;
  return ec || parser.headDone();
}

bool Connection::bufferedPiece(std::string_view& piece) {
  piece = {};
  for (;;) {
    if (failure) return true;
    // Decoder output is drained before the parser gets the raw buffer again, so fed bytes are not
    // overwritten while the decoder still has work.
    if (gzipped && gzip.pending()) {
      std::size_t produced = 0;
      if (std::error_code ec = gzip.next(decodedBuffer(), kPieceSize, produced)) {
        failure = ec;
        return true;
      }
      if (produced > 0) {
        piece = std::string_view(decoded.get(), produced);
        return true;
      }
      continue;
    }
    if (parser.done()) {
      // The HTTP body may be complete while the gzip stream inside it is cut short.
      if (gzipped && !gzip.complete()) failure = ClientError::badGzip;
      return true;
    }
    if (input.size() == 0) return false;
    offerRawBuffer();
    boost::system::error_code ec;
    const std::size_t used = parser.put(inputText(), ec);
    input.consume(used);
    if (ec == bhttp::error::need_more) return tookRaw(piece);
    // need_buffer only says that the raw buffer is full; its bytes are taken below.
    if (ec && ec != bhttp::error::need_buffer) {
      failure = ec;
      return true;
    }
    if (tookRaw(piece)) return true;
    // Without progress another round would repeat this one forever, so more input is asked for.
    if (used == 0) return false;
  }
}

bool Connection::tookRaw(std::string_view& piece) {
  // The parser reports the space it left: with 4096 of 16384 bytes free, it wrote 12288.
  const std::size_t got = kPieceSize - parser.room();
  if (got == 0) return false;
  if (gzipped) {
    gzip.feed(std::string_view(raw.get(), got));
    // Coded bytes are not a piece yet; bufferedPiece() delivers what the decoder makes of them.
    return false;
  }
  piece = std::string_view(raw.get(), got);
  return true;
}

bool Connection::finishBuffered() {
  // Each round offers the same raw buffer again, so the body is discarded undecoded and a piece
  // handed out earlier is overwritten.
  while (!failure && !parser.done() && input.size() > 0) {
    offerRawBuffer();
    boost::system::error_code ec;
    const std::size_t used = parser.put(inputText(), ec);
    input.consume(used);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) break;
    if (ec) failure = ec;
    if (used == 0) break;
  }
  return !failure && parser.done();
}

bool Connection::reusable() {
  // The order matters: finishBuffered() consumes the body, so it comes after the checks that
  // change nothing, and `input` is judged after it. Bytes left over then would be mistaken for the
  // start of the next reply.
  return !failure && parser.headDone() && parser.keepAlive() && finishBuffered() &&
         input.size() == 0;
}

void Connection::settle(std::unique_ptr<Connection> self) noexcept {
  // Parsing the rest may throw, and the callers include a destructor and a noexcept move
  // assignment, so nothing may escape.
  try {
    if (self->reusable()) self->pool->give(std::move(self));
  } catch (...) {
    // The connection is closed with `self`; nothing else depends on it.
  }
}

}  // namespace detail

}  // namespace platform::http
