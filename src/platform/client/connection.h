#pragma once
// One keep-alive connection of the client to a peer, and the reply it is delivering: making the
// connection within the 30 s connect limit, writing a request (at once, where the socket takes
// it), and the parsing steps of a reply that need no waiting (the head and the body from the
// bytes already read, the check whether it can serve another request). The waiting itself is
// done by the call (client.cpp) and the body (body.cpp), each in a coroutine of its own and
// reading the socket directly, so that one round trip costs few coroutine frames and no composed
// operation. Internal to the client unit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/client/body.h"
#include "platform/client/client.h"
#include "platform/client/gzipDecoder.h"
#include "platform/client/replyHead.h"
#include "platform/url/url.h"

namespace platform::http {

namespace detail {

class Pool;
struct PeerPool;

constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// Size of the pieces a body is delivered in, before and after decoding.
constexpr std::size_t kPieceSize = 16 * 1024;
// A larger reply head is not taken as HTTP: the server's own limit on a request head, so that a
// peer's long header fails no call that the server side would have taken.
constexpr std::size_t kHeadLimit = (std::size_t{1} << 20) + 4096;

// What a cancelled call or body read fails with.
std::error_code cancelledError();
// The error of the exception being handled, for the catch blocks at the unit's edge.
std::error_code caughtError();

// The caller's cancellation of one call or one body read, for as long as it lasts. Every
// operation is bound to the signal here, which the caller's slot emits as terminal cancellation
// whatever type the caller emits, so that Beast's composed operations take it too. Without a
// connected slot nothing is bound and nothing can be cancelled.
class Cancellation {
 public:
  explicit Cancellation(boost::asio::cancellation_slot caller);
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool cancelled() const { return cancelled_; }
  auto token() {
    return boost::asio::bind_cancellation_slot(
        caller_.is_connected() ? signal_.slot() : boost::asio::cancellation_slot(), kToken);
  }

 private:
  boost::asio::cancellation_slot caller_;
  boost::asio::cancellation_signal signal_;
  bool cancelled_ = false;
};

// A connection's socket, with the reactor's record of it, which the pool's watch on an idle
// connection needs.
class Socket : public boost::asio::ip::tcp::socket {
 public:
  using boost::asio::ip::tcp::socket::basic_stream_socket;
  boost::asio::detail::reactor::per_descriptor_data& reactorRecord() {
    return impl_.get_implementation().reactor_data_;
  }
};

// The pool keeps these between calls; the request head, the read buffers and the zlib state
// live as long as the connection.
struct Connection {
  Connection(const boost::asio::any_io_executor& executor, Pool& owner, PeerPool& peerPool)
      : socket(executor), pool(&owner), peer(&peerPool) {}

  // Pools `self` when it sits at the end of a reply that allows another request; otherwise the
  // connection is closed.
  static void settle(std::unique_ptr<Connection> self) noexcept;

  // Makes the bytes of one request (head and body, not joined) and writes what the socket takes
  // at once, without waiting. What is left, valid until the next request, is for the caller to
  // write; empty when all went out or the write failed (`failed`).
  std::span<const boost::asio::const_buffer> sendRequest(const url::HttpUrl& url,
                                                         const OutgoingBody* body,
                                                         std::error_code& failed);
  // Room in the input for the next read from the socket, and taking what that read brought: an
  // error when it failed, or when the peer closed the connection before the reply was complete
  // (end_of_stream when nothing of the reply had arrived).
  boost::asio::mutable_buffer readRoom();
  std::error_code tookRead(const boost::system::error_code& ec, std::size_t bytes);
  // Starts parsing a reply head.
  void startReply();
  // Parses the reply head from the bytes already read: true when it is complete or has failed
  // (`failed`), false when more input is needed.
  bool parsedHead(std::error_code& failed);
  // The next piece from the bytes already read, without waiting: true when `piece` holds one,
  // or the body has ended, or it failed (`failure`); false when more input is needed.
  bool bufferedPiece(std::string_view& piece);
  // Parses the body bytes that have already arrived, without waiting for more; true when the
  // reply is then complete.
  bool finishBuffered();
  bool reusable();

  Socket socket;
  Pool* pool;
  PeerPool* peer;
  boost::beast::flat_buffer input;
  ReplyHead replyHead;
  ReplyParser parser;
  std::string requestHead;
  std::vector<boost::asio::const_buffer> requestBuffers;
  std::unique_ptr<char[]> raw;
  std::unique_ptr<char[]> decoded;
  GzipDecoder gzip;
  bool gzipped = false;
  std::error_code failure;
  std::uint64_t serial = 0;
  std::chrono::steady_clock::time_point idleSince;

 private:
  // Offers the raw buffer to the parser for the next body bytes.
  void offerRawBuffer();
  // Takes the bytes the parser put into the raw buffer: true when they are the next piece.
  bool tookRaw(std::string_view& piece);
  char* rawBuffer();
  char* decodedBuffer();
  // The bytes read and not yet parsed.
  std::string_view inputText() const;
};

// Makes a new connection to the peer of `url`, within the connect limit (connectTimeout after
// 30 s); the only time limit of a call.
boost::asio::awaitable<std::error_code> connect(Connection& conn, const url::HttpUrl& url,
                                                Cancellation& cancel);

}  // namespace detail

}  // namespace platform::http
