#include "platform/server/requestHead.h"

#include "platform/server/httpText.h"

namespace platform::http::serving {

std::optional<unsigned> statusForUnreadHead(const beast::error_code& readError) {
  if (readError == wire::error::header_limit) return 431;
  // A client that went away, at the start of a request or in its middle, gets no reply.
  if (readError == wire::error::end_of_stream || readError == wire::error::partial_message ||
      readError.category() != wire::make_error_code(wire::error::bad_method).category()) {
    return std::nullopt;
  }
  return 400;
}

std::optional<unsigned> refuseHead(const RequestParser& head, std::size_t headBytes,
                                   std::size_t headLimit) {
  // The parser's own limit lets a head through that is a little larger than the limit (by the
  // lines before its last field): the head's whole size decides.
  if (headBytes > headLimit) return 431;

  unsigned version = head.wireVersion();
  // RFC 9112 section 3.2: exactly one Host in HTTP/1.1, and a valid one whenever present.
  std::size_t hosts = head.count(wire::field::host);
  bool bad = hosts > 1 || (hosts == 0 && version >= 11) ||
             (hosts == 1 && !isHostValue(head.value(wire::field::host)));
  // RFC 9112 sections 6.1 and 6.3: chunked is the only transfer coding taken, never with a
  // length, and never in HTTP/1.0, where it leaves the framing in doubt.
  if (head.count(wire::field::transfer_encoding) > 0) {
    bad = bad || version < 11 || head.count(wire::field::transfer_encoding) > 1 ||
          !platform::text::equalsIgnoringCase(head.value(wire::field::transfer_encoding),
                                              "chunked") ||
          head.count(wire::field::content_length) > 0;
  }
  // RFC 9110 section 8.6: several lengths are acceptable only when they agree.
  std::string_view length = head.value(wire::field::content_length);
  head.forEach(wire::field::content_length,
               [&](std::string_view value) { bad = bad || value != length; });
  if (bad) return 400;
  return std::nullopt;
}

}  // namespace platform::http::serving
