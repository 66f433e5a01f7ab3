#include "platform/client/client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/client/connection.h"
#include "platform/client/pool.h"

namespace platform::http {

namespace {

namespace asio = boost::asio;
using detail::Cancellation;
using detail::Connection;
using detail::Pool;
using url::HttpUrl;

// One call sends at most this many requests, redirects included.
constexpr int kMaxRequests = 10;
// A redirect's body is read through (to keep its connection) up to this many bytes.
constexpr std::size_t kDrainLimit = 64 * 1024;

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads from `from`; null when its location cannot be followed.
std::unique_ptr<HttpUrl> redirectTarget(const HttpUrl& from, std::string_view location) {
  std::optional<HttpUrl> next = url::resolveLocation(from, location);
  if (!next) return nullptr;
  return std::make_unique<HttpUrl>(std::move(*next));
}

// Reads a redirect's body to its end, within kDrainLimit; true when the connection can serve
// another request.
asio::awaitable<bool> drain(Connection& conn, Cancellation& cancel) {
  if (!conn.parser.keepAlive()) co_return false;
  std::size_t drained = 0;
  while (!conn.finishBuffered()) {
    if (conn.failure || drained >= kDrainLimit) co_return false;
    auto [readError, read] = co_await conn.socket.async_read_some(conn.readRoom(), cancel.token());
    if (conn.tookRead(readError, read)) co_return false;
    drained += read;
  }
  co_return conn.input.size() == 0 && !cancel.cancelled();
}

class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform.http.client"; }
  std::string message(int value) const override {
    switch (static_cast<ClientError>(value)) {
      case ClientError::badUrl:
        return "not an http URL";
      case ClientError::badLocation:
        return "redirect to a location that cannot be followed";
      case ClientError::redirectLimit:
        return "too many redirects";
      case ClientError::connectTimeout:
        return "connect timed out";
      case ClientError::badGzip:
        return "reply body is not valid gzip";
    }
    return "client error";
  }
};

}  // namespace

OutgoingBody OutgoingBody::of(memory::Text text) {
  OutgoingBody body;
  body.text = std::move(text);
  return body;
}

// The call, its redirects and each round trip in one coroutine, so that a call costs one frame
// (within the size that the thread recycles). Exceptions end here.
asio::awaitable<ClientReply> post(std::string_view text, OutgoingBody body,
                                  asio::cancellation_slot cancelSlot) {
  ClientReply reply;
  try {
    Cancellation cancel(cancelSlot);
    Pool& pool = detail::poolOf(co_await asio::this_coro::executor);
    // A redirect's target, or a URL that the pool does not keep: rare, so held by pointer, which
    // keeps the frame of every call that waits smaller.
    std::unique_ptr<HttpUrl> own;
    // The peer of a URL the pool keeps.
    detail::PeerPool* known = nullptr;
    const HttpUrl* url = pool.url(text, own, known);
    if (!url) {
      reply.error = ClientError::badUrl;
      co_return reply;
    }
    const OutgoingBody* sending = &body;
    for (int sent = 1;; ++sent) {
      // One round trip, in this coroutine rather than one of its own: the request on a pooled
      // connection when one is open, else on a new one, then the final reply head. The pool has
      // checked a pooled connection before handing it out; a request is never sent twice, so a
      // call whose connection breaks before the reply head fails, whatever the connection's
      // age. A cancelled round trip leaves its connection in an unknown state: it is closed.
      if (cancel.cancelled()) {
        reply.error = detail::cancelledError();
        co_return reply;
      }
      detail::PeerPool& peer = known ? *known : pool.peer(url->authority);
      std::error_code failed;
      std::span<const asio::const_buffer> unsent;
      std::unique_ptr<Connection> conn = pool.take(peer);
      if (conn) {
        unsent = conn->sendRequest(*url, sending, failed);
      } else {
        conn = std::make_unique<Connection>(co_await asio::this_coro::executor, pool, peer);
        failed = co_await detail::connect(*conn, *url, cancel);
        if (!failed) unsent = conn->sendRequest(*url, sending, failed);
      }
      if (!failed && !unsent.empty()) {
        auto [writeError, written] =
            co_await asio::async_write(conn->socket, unsent, cancel.token());
        failed = writeError;
      }
      if (!failed) {
        detail::ReplyWait waiting(pool.waitSpin, conn->socket.get_executor(),
                                  conn->socket.native_handle());
        while (!failed) {
          conn->startReply();
          while (!conn->parsedHead(failed)) {
            if (conn->input.capacity() == 0) {
              // A new connection waits for its first reply without a read buffer, which a call
              // waiting on a slow peer would otherwise hold all along; the read follows at once.
              auto [waitError] = co_await conn->socket.async_wait(asio::ip::tcp::socket::wait_read,
                                                                  cancel.token());
              if ((failed = conn->tookRead(waitError, 0))) break;
            }
            auto [readError, read] =
                co_await conn->socket.async_read_some(conn->readRoom(), cancel.token());
            if ((failed = conn->tookRead(readError, read))) break;
          }
          // Interim replies precede the final one (RFC 9110, section 15.2).
          if (failed || conn->replyHead.status >= 200 || conn->replyHead.status == 101) break;
        }
      }
      if (!failed && cancel.cancelled()) failed = detail::cancelledError();
      if (!failed) {
        conn->failure.clear();
        conn->gzipped = conn->replyHead.gzipped;
        if (conn->gzipped) failed = conn->gzip.reset();
      }
      if (failed) {
        reply.error = failed;
        co_return reply;
      }
      const ReplyHead& head = conn->replyHead;
      const unsigned status = head.status;
      if (!isRedirect(status) || !head.hasLocation) {
        reply.status = status;
        reply.body = ReplyBody(std::move(conn));
        co_return reply;
      }
      if (sent == kMaxRequests) {
        reply.error = ClientError::redirectLimit;
        co_return reply;
      }
      // Resolved in full before it replaces the URL it is resolved against.
      own = redirectTarget(*url, head.location);
      if (!own) {
        reply.error = ClientError::badLocation;
        co_return reply;
      }
      url = own.get();
      known = nullptr;
      // After 301, 302 and 303 the new location is fetched with GET (RFC 9110, sections
      // 15.4.2-15.4.4); 307 and 308 repeat the request as it was (sections 15.4.8, 15.4.9).
      if (status == 301 || status == 302 || status == 303) sending = nullptr;
      if (co_await drain(*conn, cancel)) pool.give(std::move(conn));
    }
  } catch (...) {
    reply.error = detail::caughtError();
    reply.status = 0;
    reply.body = ReplyBody();
  }
  co_return reply;
}

asio::awaitable<void> closeIdleConnections() {
  try {
    detail::poolOf(co_await asio::this_coro::executor).closeIdle();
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
