/*
 * Callbacks that Beast's parser makes while it is fed a reply. The status line and the header
 * fields update the caller's ReplyHead, and body bytes, chunked or not, are copied into the buffer
 * last passed to offer(). A parser starts with no room, so offer() has to come before body bytes
 * can be taken.
 */
#include "platform/client/replyHead.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/text/ascii.h"

namespace platform::http {

bool isGzip(std::string_view coding) {
  coding = text::trimOws(coding);
  return text::equalsIgnoringCase(coding, "gzip") || text::equalsIgnoringCase(coding, "x-gzip");
}

ReplyParser::ReplyParser(ReplyHead& head) : head_(head) {
  head_.status = 0;
  head_.gzipped = false;
  head_.hasLocation = false;
  head_.location.clear();
}

void ReplyParser::offer(char* data, std::size_t size) {
  piece_ = data;
  room_ = size;
}

void ReplyParser::on_response_impl(int code, boost::beast::string_view, int, ErrorCode&) {
  head_.status = static_cast<unsigned>(code);
}

void ReplyParser::on_field_impl(boost::beast::http::field name, boost::beast::string_view,
                                boost::beast::string_view value, ErrorCode&) {
  using boost::beast::http::field;
  if (name == field::content_encoding && !sawEncoding_) {
    // Tracked apart from head_.gzipped, so that a first value such as "br" is final and a later
    // "gzip" cannot turn the flag on.
    sawEncoding_ = true;
    head_.gzipped = isGzip(std::string_view(value.data(), value.size()));
  } else if (name == field::location && !head_.hasLocation) {
    head_.hasLocation = true;
    head_.location.assign(value.data(), value.size());
  }
}

// As Beast's buffer_body: what does not fit is left in the input, with need_buffer.
std::size_t ReplyParser::on_body_impl(boost::beast::string_view bytes, ErrorCode& ec) {
  const std::size_t n = std::min(room_, bytes.size());
  // Until the first offer() piece_ is null, which memcpy must not be given.
  if (n > 0) std::memcpy(piece_, bytes.data(), n);
  piece_ += n;
  room_ -= n;
  // With room for 10 bytes and 25 arriving, 10 are copied and 15 wait for the next offer().
  if (n < bytes.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

std::size_t ReplyParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                            ErrorCode& ec) {
  return on_body_impl(bytes, ec);
}

}  // namespace platform::http
