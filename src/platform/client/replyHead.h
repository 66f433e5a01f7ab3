#pragma once
// The reply as the client reads it: a parser of its own for the reply head that keeps only what
// the client acts on (the status, Content-Length, Transfer-Encoding, Content-Encoding, Location
// and Connection), and the framing of the body that follows. No field is stored whole and
// nothing is allocated per field: the head is read in place from the bytes that arrived. It
// takes and refuses the heads that Beast's response parser takes and refuses, field by field,
// with Beast's error codes; only the limit differs, which here covers the whole head. A chunked
// body is framed by Beast's parser (chunk sizes, extensions, trailers), fed a head of the reply's
// version and Connection tokens, so that trailers count as Beast counts them. Body bytes go into
// the piece the reader offers, as far as it has room.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::http {

// What one reply head said. The connection keeps it from reply to reply, so that the location's
// storage is reused.
struct ReplyHead {
  unsigned status = 0;
  bool gzipped = false;
  bool hasLocation = false;
  std::string location;
};

// Parses one reply (head and body) at a time; start() begins each, interim replies included.
// Until then nothing has been started: not done, no head.
class ReplyParser {
 public:
  using ErrorCode = boost::system::error_code;

  ReplyParser();
  ~ReplyParser();
  ReplyParser(const ReplyParser&) = delete;
  ReplyParser& operator=(const ReplyParser&) = delete;

  // Starts a reply whose head fills `head` (cleared here) and must lie within `headLimit` bytes.
  void start(ReplyHead& head, std::size_t headLimit);

  // Parses from `input` and returns how many of its bytes were taken. The head is taken whole
  // or not at all (need_more until it has arrived; header_limit when it cannot fit); one call
  // takes the head and nothing after it. Body bytes are taken as far as the offered piece has
  // room: need_buffer when more would have been taken. Any other error is final.
  std::size_t put(std::string_view input, ErrorCode& ec);
  // The peer has closed: completes a body that runs to the end of the stream, or fails with
  // partial_message.
  void putEof(ErrorCode& ec);

  // The next body bytes go to [data, data + size).
  void offer(char* data, std::size_t size);
  // Bytes of the offered piece not yet filled.
  std::size_t room() const { return room_; }

  bool gotSome() const { return gotSome_; }
  bool headDone() const;
  bool done() const;
  // Whether the connection may carry another request once this reply is done (RFC 9112,
  // section 9.3); only after the head.
  bool keepAlive() const;

 private:
  enum class State : std::uint8_t { idle, head, body, bodyToEof, chunked, complete };
  class Chunked;

  std::size_t parseHead(std::string_view input, ErrorCode& ec);
  // Parses the head in [first, last); need_more when it runs past `last`.
  const char* parseHeadIn(const char* first, const char* last, ErrorCode& ec);
  void takeField(std::string_view name, std::string_view value, ErrorCode& ec);
  void takeConnection(std::string_view value, ErrorCode& ec);
  void takeLength(std::string_view value, ErrorCode& ec);
  void takeCoding(std::string_view value, ErrorCode& ec);
  void finishHead();

  ReplyHead* head_ = nullptr;
  std::size_t headLimit_ = 0;
  // Bytes already searched for the head's end, after a first parse found it incomplete.
  std::size_t scanned_ = 0;
  std::uint64_t length_ = 0;
  char* piece_ = nullptr;
  std::size_t room_ = 0;
  State state_ = State::idle;
  bool gotSome_ = false;
  bool waitForEnd_ = false;
  // The body runs to the end of the stream: the connection cannot be kept.
  bool untilEof_ = false;
  bool http11_ = false;
  bool close_ = false;
  bool keepAliveToken_ = false;
  bool hasLength_ = false;
  bool chunkedCoding_ = false;
  bool sawEncoding_ = false;
  // Made for the first chunked reply and kept for the connection's later ones.
  std::unique_ptr<Chunked> chunkedBody_;
};

// Whether a Content-Encoding value names gzip ("x-gzip" included, RFC 9110 section 8.4.1.3).
bool isGzip(std::string_view coding);

}  // namespace platform::http
