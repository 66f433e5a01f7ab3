#pragma once
// A programmable HTTP/1.1 peer for tests: it listens on a loopback address, serves on a thread
// of its own, records every request, and answers from a script set per path.
//
//   FakePeer peer(1113);
//   peer.on("/decrypt", [](const RecordedRequest& r) {
//     return ReplySpec{.body = R"({"communication":"hi"})"};
//   });
//   ... peer.requests(), peer.connections()
//
// Unscripted paths get 404 with the body "no script". A reply can be delayed, gzip-coded,
// chunked, cut short at several points, stalled, endless, or replaced by raw bytes, so that a
// client's handling of each case can be checked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace support::peer {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method{};
  std::string target{};
  std::string version{};  // "HTTP/1.1"
  Fields headers{};       // in the order received, names as sent
  std::string head{};     // the request line and headers as received, final blank line included
  std::string body{};     // Content-Length bytes
  std::size_t connection = 0;  // 1 for the first connection accepted, and so on
  std::size_t sequence = 0;    // 1 for the first request on its connection, and so on

  // The first value of the header (name in any case); empty when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The target without the query.
  std::string_view path() const;
};

// How the body is delimited.
enum class Framing { length, chunked, untilClose };
// Where the peer closes the connection instead of finishing the reply.
enum class Cut { none, beforeHead, midHead, midBody };
// Where the peer stops sending, as a hung service does, and waits for the client to close.
enum class Stall { none, beforeHead, afterHead };

struct ReplySpec {
  unsigned status = 200;
  // Sent as given. A Content-Length or Transfer-Encoding here replaces the peer's own framing
  // headers; the body is still sent as frame says.
  Fields headers{};
  std::string body{};
  bool gzip = false;  // body sent gzip-coded, with "Content-Encoding: gzip"
  Framing frame = Framing::length;
  // When set, the body goes out in writes of this size (one chunk each when chunked).
  std::size_t pieceSize = 0;
  std::chrono::milliseconds pieceDelay{0};
  std::string location{};              // a "Location" header when not empty
  std::chrono::milliseconds delay{0};  // before anything is written
  Cut cutAt = Cut::none;
  Stall stallAt = Stall::none;
  // Pieces of "x" (pieceSize, else 1024 bytes) until the client goes away; frame length
  // sends no Content-Length then.
  bool endless = false;
  bool keepAlive = true;    // false: "Connection: close", then the peer closes
  bool closeAfter = false;  // closes after the reply without announcing it
  // Written verbatim instead of a reply built from the members above (only delay, keepAlive
  // and closeAfter apply).
  std::string raw{};
};

using Script = std::function<ReplySpec(const RecordedRequest&)>;

// gzip-codes `text` (one member).
std::string gzipText(std::string_view text);

class FakePeer {
 public:
  // Listens on `address`:`port`; port 0 lets the system choose. Check listening().
  explicit FakePeer(std::uint16_t port = 0, std::string address = "127.0.0.1");
  // Stops serving and closes every connection.
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  bool listening() const;
  std::error_code error() const;
  std::uint16_t port() const;
  // "http://<address>:<port>" + target.
  std::string url(std::string_view target) const;

  // Scripts for a path (the target without its query), and for every other path.
  void on(std::string path, Script script);
  void on(std::string path, ReplySpec reply);
  void otherwise(Script script);
  void otherwise(ReplySpec reply);

  std::vector<RecordedRequest> requests() const;
  // Drops the requests recorded so far, so that a long run does not hold every one.
  void forgetRequests();
  std::size_t connections() const;
  // Connections accepted and not yet closed.
  std::size_t openConnections() const;
  // Closes every connection that waits for its next request; returns once they are closed.
  void closeIdle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace support::peer
