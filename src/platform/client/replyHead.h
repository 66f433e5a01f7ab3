#pragma once
// The reply head as the client reads it: Beast's wire format parser (strict, and fuzzed as part
// of Beast), keeping of the head only what the client acts on. The framing fields
// (Content-Length, Transfer-Encoding, Connection) are the parser's own business; of the rest it
// keeps the status, whether the body is gzip-coded (the first Content-Encoding) and the first
// Location. No field is stored: nothing is allocated per field, and a long field costs nothing
// beyond the head's limit. Body bytes go into the piece the reader offers, as far as it has room.

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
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

// Parses one reply (head and body); a fresh one for each reply, interim ones included.
class ReplyParser final : public boost::beast::http::basic_parser<false> {
 public:
  // Fills `head`, which it clears first.
  explicit ReplyParser(ReplyHead& head);

  // The next body bytes go to [data, data + size).
  void offer(char* data, std::size_t size);
  // Bytes of the offered piece not yet filled.
  std::size_t room() const { return room_; }

 private:
  using ErrorCode = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, ErrorCode&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, ErrorCode&) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view,
                     boost::beast::string_view value, ErrorCode&) override;
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes, ErrorCode& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                 ErrorCode& ec) override;
  void on_finish_impl(ErrorCode&) override {}

  ReplyHead& head_;
  bool sawEncoding_ = false;
  char* piece_ = nullptr;
  std::size_t room_ = 0;
};

// Whether a Content-Encoding value names gzip ("x-gzip" included, RFC 9110 section 8.4.1.3).
bool isGzip(std::string_view coding);

}  // namespace platform::http
