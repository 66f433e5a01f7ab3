#include "platform/client/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>

#include "platform/client/gzipDecoder.h"
#include "platform/client/replyHead.h"
#include "platform/url/url.h"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Connection = ReplyBody::Impl;
using url::HttpUrl;
using url::parseHttpUrl;
using url::resolveLocation;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kConnectLimit{30};
constexpr std::chrono::seconds kIdleLimit{90};
constexpr std::chrono::seconds kSweepEvery{30};
constexpr std::size_t kMaxIdlePerPeer = 256;
// One call sends at most this many requests, redirects included.
constexpr int kMaxRequests = 10;
// A larger reply head is not taken as HTTP: the server's own limit on a request head, so that a
// peer's long header fails no call that the server side would have taken.
constexpr std::size_t kHeadLimit = (std::size_t{1} << 20) + 4096;
// Size of the pieces a body is delivered in, before and after decoding.
constexpr std::size_t kPieceSize = 16 * 1024;
// A redirect's body is read through (to keep its connection) up to this many bytes.
constexpr std::size_t kDrainLimit = 64 * 1024;

class Pool;
struct PeerPool;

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

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a cancelled call or body read fails with.
std::error_code cancelledError() {
  return boost::system::error_code(asio::error::operation_aborted);
}

// The caller's cancellation of one call or one body read, for as long as it lasts. Every
// operation is bound to the signal here, which the caller's slot emits as terminal cancellation
// whatever type the caller emits, so that Beast's composed operations take it too. Without a
// connected slot nothing is bound and nothing can be cancelled.
class Cancellation {
 public:
  explicit Cancellation(asio::cancellation_slot caller) : caller_(caller) {
    if (caller_.is_connected()) {
      caller_.assign([this](asio::cancellation_type) {
        cancelled_ = true;
        signal_.emit(asio::cancellation_type::terminal);
      });
    }
  }
  ~Cancellation() {
    if (caller_.is_connected()) caller_.clear();
  }
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool cancelled() const { return cancelled_; }
  auto token() {
    return asio::bind_cancellation_slot(
        caller_.is_connected() ? signal_.slot() : asio::cancellation_slot(), kToken);
  }

 private:
  asio::cancellation_slot caller_;
  asio::cancellation_signal signal_;
  bool cancelled_ = false;
};

}  // namespace

// A connection to one peer, and the reply it is delivering. The pool keeps these between calls;
// the request head, the read buffers and the zlib state live as long as the connection.
struct ReplyBody::Impl {
  Impl(const asio::any_io_executor& executor, Pool& owner, PeerPool& peerPool)
      : socket(executor), pool(&owner), peer(&peerPool) {}

  // Pools `self` when it sits at the end of a reply that allows another request; otherwise the
  // connection is closed.
  static void settle(std::unique_ptr<Impl> self) noexcept;

  // Sends one request and reads the final reply head.
  asio::awaitable<std::error_code> exchange(const HttpUrl& url, const OutgoingBody* body,
                                            Cancellation& cancel);
  asio::awaitable<std::error_code> nextPiece(std::string_view& piece, Cancellation& cancel);
  // Reads a redirect's body to its end, within kDrainLimit; true when the connection can serve
  // another request.
  asio::awaitable<bool> drain(Cancellation& cancel);

  // Parses the body bytes that have already arrived, without waiting for more; true when the
  // reply is then complete.
  bool finishBuffered();
  bool reusable();
  char* rawBuffer();
  char* decodedBuffer();
  void offerRawBuffer();

  tcp::socket socket;
  Pool* pool;
  PeerPool* peer;
  beast::flat_buffer input;
  ReplyHead reply;
  std::optional<ReplyParser> parser;
  std::string head;
  std::vector<asio::const_buffer> gather;
  std::unique_ptr<char[]> raw;
  std::unique_ptr<char[]> decoded;
  GzipDecoder gzip;
  bool gzipped = false;
  std::error_code failure;
  std::uint64_t serial = 0;
  Clock::time_point idleSince;
};

namespace {

struct PeerPool {
  // Oldest first; calls take the newest, the sweep drops from the front.
  std::vector<std::unique_ptr<Connection>> idle;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// Bumped whenever a pool goes away, so that a thread's cached pool is never one of a context
// destroyed since (a new context may reuse its address).
std::atomic<std::uint64_t> gPoolGeneration{0};

// One per execution context; used only from the thread that runs the context, so it takes no
// lock. Destroyed with its context.
class Pool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Pool(asio::execution_context& context) : service(context) {}

  PeerPool& peer(std::string_view key) {
    auto it = peers_.find(key);
    if (it == peers_.end()) it = peers_.emplace(std::string(key), PeerPool{}).first;
    return it->second;
  }

  // The newest idle connection that is still open, or null.
  std::unique_ptr<Connection> take(PeerPool& peer) {
    while (!peer.idle.empty()) {
      std::unique_ptr<Connection> conn = std::move(peer.idle.back());
      peer.idle.pop_back();
      boost::system::error_code ignored;
      conn->socket.cancel(ignored);
      if (stillOpen(*conn)) return conn;
    }
    return nullptr;
  }

  void give(std::unique_ptr<Connection> conn) {
    if (closed_) return;
    PeerPool& peer = *conn->peer;
    if (peer.idle.size() >= kMaxIdlePerPeer) return;
    conn->serial = ++serials_;
    conn->idleSince = Clock::now();
    peer.idle.push_back(std::move(conn));
    Connection& pooled = *peer.idle.back();
    watch(pooled);
    if (!sweeping_) startSweeping(pooled.socket.get_executor());
  }

  void closeIdle() {
    for (auto& [key, peer] : peers_) peer.idle.clear();
    if (sweeper_) sweeper_->cancel();
    sweeping_ = false;
  }

 private:
  void shutdown() override {
    closed_ = true;
    peers_.clear();
    sweeper_.reset();
    gPoolGeneration.fetch_add(1, std::memory_order_release);
  }

  // No byte may arrive on an idle connection: readable means closed by the peer, or broken.
  static bool stillOpen(Connection& conn) {
    char byte;
    ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Drops the connection as soon as the peer closes it. The handler keeps only the serial, as
  // the connection may be gone by the time it runs.
  void watch(Connection& conn) {
    conn.socket.async_wait(tcp::socket::wait_read, [peer = conn.peer, serial = conn.serial](
                                                       const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      drop(*peer, serial);
    });
  }

  static void drop(PeerPool& peer, std::uint64_t serial) {
    auto it = std::find_if(peer.idle.begin(), peer.idle.end(),
                           [serial](const auto& conn) { return conn->serial == serial; });
    if (it != peer.idle.end()) peer.idle.erase(it);
  }

  void startSweeping(const asio::any_io_executor& executor) {
    if (!sweeper_) sweeper_.emplace(executor);
    sweeper_->expires_after(kSweepEvery);
    sweeping_ = true;
    sweeper_->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      try {
        sweep();
      } catch (...) {
        // Rearming failed; the next connection pooled starts the sweep again.
        sweeping_ = false;
      }
    });
  }

  void sweep() {
    sweeping_ = false;
    const Clock::time_point cutoff = Clock::now() - kIdleLimit;
    bool anyLeft = false;
    for (auto& [key, peer] : peers_) {
      auto fresh = std::find_if(peer.idle.begin(), peer.idle.end(),
                                [cutoff](const auto& conn) { return conn->idleSince > cutoff; });
      peer.idle.erase(peer.idle.begin(), fresh);
      anyLeft = anyLeft || !peer.idle.empty();
    }
    if (anyLeft) startSweeping(sweeper_->get_executor());
  }

  std::unordered_map<std::string, PeerPool, KeyHash, std::equal_to<>> peers_;
  std::optional<asio::steady_timer> sweeper_;
  bool sweeping_ = false;
  bool closed_ = false;
  std::uint64_t serials_ = 0;
};

// The pool of the calling thread's context. The per-thread cache spares the context's service
// registry (and its mutex) on every call.
Pool& poolOf(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  struct Cached {
    asio::execution_context* context = nullptr;
    Pool* pool = nullptr;
    std::uint64_t generation = 0;
  };
  thread_local Cached cached;
  const std::uint64_t generation = gPoolGeneration.load(std::memory_order_acquire);
  if (cached.context != &context || cached.generation != generation) {
    cached = Cached{&context, &asio::use_service<Pool>(context), generation};
  }
  return *cached.pool;
}

// Shared with the connect timer's handler, which may run after the connect has finished.
struct ConnectDeadline {
  bool settled = false;
  bool expired = false;
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
};

asio::awaitable<std::error_code> connectTo(tcp::socket& socket, const tcp::endpoint& endpoint,
                                           Cancellation& cancel) {
  boost::system::error_code ec;
  socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  auto [connectError] = co_await socket.async_connect(endpoint, cancel.token());
  if (connectError) co_return connectError;
  // Requests go out in one write; do not hold back a short one.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::error_code{};
}

asio::awaitable<std::error_code> connectWithin(Connection& conn, const HttpUrl& url,
                                               ConnectDeadline& deadline, Cancellation& cancel) {
  std::string_view host = url.Host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  std::from_chars(url.Port.data(), url.Port.data() + url.Port.size(), port);

  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) co_return co_await connectTo(conn.socket, tcp::endpoint(address, port), cancel);

  tcp::resolver resolver(conn.socket.get_executor());
  deadline.resolver = &resolver;
  auto [resolveError, results] = co_await resolver.async_resolve(
      host, url.Port, tcp::resolver::numeric_service, cancel.token());
  deadline.resolver = nullptr;
  if (resolveError) co_return resolveError;
  std::error_code last = boost::system::error_code(asio::error::host_not_found);
  for (const auto& entry : results) {
    if (deadline.expired || cancel.cancelled()) break;
    last = co_await connectTo(conn.socket, entry.endpoint(), cancel);
    if (!last) break;
  }
  co_return last;
}

// Only making the connection has a time limit. The timer is local, so no deadline stays armed
// on the connection once it is pooled.
asio::awaitable<std::error_code> connect(Connection& conn, const HttpUrl& url,
                                         Cancellation& cancel) {
  auto deadline = std::make_shared<ConnectDeadline>();
  deadline->socket = &conn.socket;
  asio::steady_timer timer(conn.socket.get_executor(), kConnectLimit);
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (ec || deadline->settled) return;
    deadline->expired = true;
    if (deadline->resolver) deadline->resolver->cancel();
    boost::system::error_code ignored;
    deadline->socket->close(ignored);
  });
  std::error_code result = co_await connectWithin(conn, url, *deadline, cancel);
  deadline->settled = true;
  timer.cancel();
  if (cancel.cancelled()) co_return cancelledError();
  if (deadline->expired) co_return ClientError::kConnectTimeout;
  co_return result;
}

// Sends the request on a pooled connection when one is open, else on a new one. The pool has
// checked a pooled connection before handing it out; a request is never sent twice, so a call
// whose connection breaks before the reply head fails, whatever the connection's age.
asio::awaitable<std::error_code> exchange(Pool& pool, const HttpUrl& url, const OutgoingBody* body,
                                          std::unique_ptr<Connection>& conn, Cancellation& cancel) {
  if (cancel.cancelled()) co_return cancelledError();
  PeerPool& peer = pool.peer(url.Authority);
  conn = pool.take(peer);
  if (!conn) {
    conn = std::make_unique<Connection>(co_await asio::this_coro::executor, pool, peer);
    if (std::error_code ec = co_await connect(*conn, url, cancel)) {
      conn.reset();
      co_return ec;
    }
  }
  std::error_code ec = co_await conn->exchange(url, body, cancel);
  // A cancelled exchange leaves the connection in an unknown state: it is closed.
  if (!ec && cancel.cancelled()) ec = cancelledError();
  if (ec) conn.reset();
  co_return ec;
}

asio::awaitable<void> call(const std::string& text, const OutgoingBody& body, ClientReply& reply,
                           Cancellation& cancel) {
  std::optional<HttpUrl> url = parseHttpUrl(text);
  if (!url) {
    reply.error = ClientError::kBadUrl;
    co_return;
  }
  Pool& pool = poolOf(co_await asio::this_coro::executor);
  const OutgoingBody* sending = &body;
  for (int sent = 1;; ++sent) {
    std::unique_ptr<Connection> conn;
    if (std::error_code ec = co_await exchange(pool, *url, sending, conn, cancel)) {
      reply.error = ec;
      co_return;
    }
    const ReplyHead& head = conn->reply;
    const unsigned status = head.status;
    if (!isRedirect(status) || !head.hasLocation) {
      reply.status = status;
      reply.body = ReplyBody(std::move(conn));
      co_return;
    }
    if (sent == kMaxRequests) {
      reply.error = ClientError::kRedirectLimit;
      co_return;
    }
    std::optional<HttpUrl> next = resolveLocation(*url, head.location);
    if (!next) {
      reply.error = ClientError::kBadLocation;
      co_return;
    }
    url = std::move(next);
    // After 301, 302 and 303 the new location is fetched with GET (RFC 9110, sections
    // 15.4.2-15.4.4); 307 and 308 repeat the request as it was (sections 15.4.8, 15.4.9).
    if (status == 301 || status == 302 || status == 303) sending = nullptr;
    if (co_await conn->drain(cancel) && !cancel.cancelled()) pool.give(std::move(conn));
  }
}

class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.http.client"; }
  std::string message(int value) const override {
    switch (static_cast<ClientError>(value)) {
      case ClientError::kBadUrl:
        return "not an http URL";
      case ClientError::kBadLocation:
        return "redirect to a location that cannot be followed";
      case ClientError::kRedirectLimit:
        return "too many redirects";
      case ClientError::kConnectTimeout:
        return "connect timed out";
      case ClientError::kBadGzip:
        return "reply body is not valid gzip";
    }
    return "client error";
  }
};

}  // namespace

// ---- Connection ----

char* Connection::rawBuffer() {
  if (!raw) raw = std::make_unique<char[]>(kPieceSize);
  return raw.get();
}

char* Connection::decodedBuffer() {
  if (!decoded) decoded = std::make_unique<char[]>(kPieceSize);
  return decoded.get();
}

void Connection::offerRawBuffer() {
  parser->offer(rawBuffer(), kPieceSize);
}

asio::awaitable<std::error_code> Connection::exchange(const HttpUrl& url, const OutgoingBody* body,
                                                      Cancellation& cancel) {
  head.clear();
  head.append(body ? "POST " : "GET ");
  head.append(url.Path);
  if (url.HasQuery) {
    head.push_back('?');
    head.append(url.Query);
  }
  head.append(" HTTP/1.1\r\nHost: ");
  head.append(url.Authority);
  head.append("\r\n");
  if (body) {
    std::size_t length = 0;
    for (std::string_view part : body->parts) length += part.size();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    head.append("Content-Type: application/json\r\nContent-Length: ");
    head.append(digits, end);
    head.append("\r\n");
  }
  head.append("Accept-Encoding: gzip\r\n\r\n");

  gather.clear();
  gather.push_back(asio::buffer(head));
  if (body) {
    for (std::string_view part : body->parts) {
      if (!part.empty()) gather.push_back(asio::buffer(part.data(), part.size()));
    }
  }
  // A span, not the vector: the write operation copies its buffer sequence.
  auto [writeError, written] = co_await asio::async_write(
      socket, std::span<const asio::const_buffer>(gather.data(), gather.size()), cancel.token());
  if (writeError) co_return writeError;

  for (;;) {
    parser.emplace(reply);
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    auto [ec, used] = co_await bhttp::async_read_header(socket, input, *parser, cancel.token());
    if (ec) co_return ec;
    // Interim replies precede the final one (RFC 9110, section 15.2).
    if (reply.status >= 200 || reply.status == 101) break;
  }
  failure.clear();
  gzipped = reply.gzipped;
  if (gzipped) co_return gzip.reset();
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Connection::nextPiece(std::string_view& piece,
                                                       Cancellation& cancel) {
  piece = {};
  if (failure) co_return failure;
  for (;;) {
    if (gzipped && gzip.pending()) {
      std::size_t produced = 0;
      if (std::error_code ec = gzip.next(decodedBuffer(), kPieceSize, produced)) {
        failure = ec;
        co_return failure;
      }
      if (produced > 0) {
        piece = std::string_view(decoded.get(), produced);
        co_return std::error_code{};
      }
      continue;
    }
    if (parser->is_done()) {
      if (gzipped && !gzip.complete()) failure = ClientError::kBadGzip;
      co_return failure;
    }
    offerRawBuffer();
    auto [ec, used] = co_await bhttp::async_read_some(socket, input, *parser, cancel.token());
    if (cancel.cancelled()) ec = cancelledError();
    if (ec && ec != bhttp::error::need_buffer) {
      failure = ec;
      co_return failure;
    }
    const std::size_t got = kPieceSize - parser->room();
    if (got == 0) continue;
    if (gzipped) {
      gzip.feed(std::string_view(raw.get(), got));
      continue;
    }
    piece = std::string_view(raw.get(), got);
    co_return std::error_code{};
  }
}

bool Connection::finishBuffered() {
  while (!failure && !parser->is_done() && input.size() > 0) {
    offerRawBuffer();
    boost::system::error_code ec;
    const std::size_t used = parser->put(input.data(), ec);
    input.consume(used);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::need_more) break;
    if (ec) failure = ec;
    if (used == 0) break;
  }
  return !failure && parser->is_done();
}

bool Connection::reusable() {
  return !failure && parser && parser->is_header_done() && parser->keep_alive() &&
         finishBuffered() && input.size() == 0;
}

asio::awaitable<bool> Connection::drain(Cancellation& cancel) {
  if (!parser->keep_alive()) co_return false;
  std::size_t drained = 0;
  while (!finishBuffered()) {
    if (failure || drained >= kDrainLimit) co_return false;
    offerRawBuffer();
    auto [ec, used] = co_await bhttp::async_read_some(socket, input, *parser, cancel.token());
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    drained += used;
  }
  co_return input.size() == 0;
}

void Connection::settle(std::unique_ptr<Impl> self) noexcept {
  try {
    if (self->reusable()) self->pool->give(std::move(self));
  } catch (...) {
    // The connection is closed with `self`; nothing else depends on it.
  }
}

// ---- ReplyBody ----

ReplyBody::ReplyBody() = default;
ReplyBody::ReplyBody(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplyBody::ReplyBody(ReplyBody&&) noexcept = default;

ReplyBody& ReplyBody::operator=(ReplyBody&& other) noexcept {
  if (this != &other) {
    if (impl_) Impl::settle(std::move(impl_));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ReplyBody::~ReplyBody() {
  if (impl_) Impl::settle(std::move(impl_));
}

asio::awaitable<std::error_code> ReplyBody::read(std::string_view& piece,
                                                 asio::cancellation_slot cancelSlot) {
  piece = {};
  if (!impl_) co_return std::error_code{};
  std::error_code ec;
  try {
    Cancellation cancel(cancelSlot);
    ec = co_await impl_->nextPiece(piece, cancel);
  } catch (...) {
    ec = caughtError();
    impl_->failure = ec;
    piece = {};
  }
  if (!ec && piece.empty()) Impl::settle(std::move(impl_));
  co_return ec;
}

asio::awaitable<std::error_code> ReplyBody::readAll(std::string& out,
                                                    asio::cancellation_slot cancelSlot) {
  for (;;) {
    std::string_view piece;
    if (std::error_code ec = co_await read(piece, cancelSlot)) co_return ec;
    if (piece.empty()) co_return std::error_code{};
    out.append(piece);
  }
}

// ---- Calls ----

OutgoingBody OutgoingBody::of(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  OutgoingBody body;
  body.parts.push_back(*owned);
  body.owner = std::move(owned);
  return body;
}

asio::awaitable<ClientReply> post(std::string url, OutgoingBody body,
                                  asio::cancellation_slot cancelSlot) {
  ClientReply reply;
  try {
    Cancellation cancel(cancelSlot);
    co_await call(url, body, reply, cancel);
  } catch (...) {
    reply.error = caughtError();
    reply.status = 0;
    reply.body = ReplyBody();
  }
  co_return reply;
}

asio::awaitable<void> closeIdleConnections() {
  try {
    poolOf(co_await asio::this_coro::executor).closeIdle();
  } catch (...) {
    // Nothing to close, or nothing that could be closed.
  }
}

const std::error_category& clientCategory() {
  static const ClientCategory category;
  return category;
}

std::error_code make_error_code(ClientError e) {
  return {static_cast<int>(e), clientCategory()};
}

}  // namespace platform::http
