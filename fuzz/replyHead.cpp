// The client's reply parser against Beast's own response parser (with a string body) on the same
// bytes. The first input byte seeds the sizes: the reply arrives in pieces of 1 to 64 bytes and
// the body goes into offered pieces of 1 to 64 bytes, as the client reads it; Beast's parser gets
// the whole input at once. The rest of the input is the reply as a peer sends it, followed by the
// end of the stream. The client's parser has read a redirect before, as a kept connection has.
//
// Properties: both parsers accept or refuse the same heads; where both accept, the status, the
// gzip flag (the first Content-Encoding) and the first Location agree with the fields Beast
// keeps, and nothing of the earlier reply shows; both end the reply the same way (complete,
// waiting for more, or failed), and a complete body is the same bytes, never more than was
// offered, with the same keep-alive decision. The one stated difference: the client's head limit
// covers the whole head, Beast's the status line and the fields each, so a head longer than the
// limit may be refused by the client alone. The input lies in a buffer of exactly its size, so
// that AddressSanitizer sees any read past it.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/client/replyHead.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::ReplyHead;
using platform::http::ReplyParser;

constexpr std::size_t kHeadLimit = 8192;
constexpr std::size_t kBodyLimit = 1 << 20;

enum class Ending { complete, incomplete, failed };

struct Outcome {
  bool headDone = false;
  Ending ending = Ending::incomplete;
  bool overHeadLimit = false;
  bool keepAlive = false;
  std::string body;
};

struct Sizes {
  std::uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 64 + 1;
  }
};

// The client's way: pieces of input as they arrive, body bytes into offered pieces.
Outcome clientParse(std::string_view input, std::uint32_t seed, ReplyParser& parser,
                    ReplyHead& head) {
  Outcome out;
  parser.start(head, kHeadLimit);
  Sizes sizes{seed};
  std::string pending;  // arrived, not yet taken by the parser
  std::size_t at = 0;
  char piece[64];
  for (;;) {
    std::size_t room = sizes.next();
    parser.offer(piece, room);
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (!pending.empty()) {
      // A copy of exactly the pending bytes, so that a read past them is seen.
      auto exact = std::make_unique<char[]>(pending.size());
      std::memcpy(exact.get(), pending.data(), pending.size());
      used = parser.put(std::string_view(exact.get(), pending.size()), ec);
    }
    fuzz::check(used <= pending.size(), "the parser took more than it was given");
    std::size_t filled = room - parser.room();
    fuzz::check(filled <= room, "the parser wrote past the offered piece");
    out.body.append(piece, filled);
    pending.erase(0, used);
    out.headDone = parser.headDone();
    if (ec == bhttp::error::need_buffer) continue;
    if (ec && ec != bhttp::error::need_more) {
      out.ending = Ending::failed;
      out.overHeadLimit = ec == bhttp::error::header_limit;
      return out;
    }
    if (parser.done()) {
      out.ending = Ending::complete;
      out.keepAlive = parser.keepAlive();
      return out;
    }
    if (used > 0 && !ec) continue;
    if (at == input.size()) {
      // As the connection does: the end before any byte is no reply at all.
      if (!parser.gotSome()) {
        out.ending = Ending::failed;
        return out;
      }
      parser.offer(piece, sizeof piece);
      parser.putEof(ec);
      std::size_t tail = sizeof piece - parser.room();
      out.body.append(piece, tail);
      out.headDone = parser.headDone();
      out.ending = ec ? Ending::failed : parser.done() ? Ending::complete : Ending::incomplete;
      if (out.ending == Ending::complete) out.keepAlive = parser.keepAlive();
      return out;
    }
    std::size_t n = std::min(sizes.next(), input.size() - at);
    pending.append(input.substr(at, n));
    at += n;
  }
}

struct Reference {
  Outcome outcome;
  bool overLimit = false;  // Beast refused a body beyond kBodyLimit
  unsigned status = 0;
  std::optional<std::string> encoding;
  std::optional<std::string> location;
};

Reference beastParse(std::string_view input) {
  Reference out;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kHeadLimit);
  // Its string body reserves what Content-Length announces; beyond this Beast refuses the
  // body and only the head is compared.
  parser.body_limit(kBodyLimit);
  // The head's fields are taken before the body is parsed: fields in a chunked body's trailer
  // join Beast's fields but are no part of the head.
  auto takeHead = [&] {
    const auto& message = parser.get();
    out.status = message.result_int();
    for (const auto& field : message.base()) {
      if (field.name() == bhttp::field::content_encoding && !out.encoding) {
        out.encoding = std::string(field.value());
      }
      if (field.name() == bhttp::field::location && !out.location) {
        out.location = std::string(field.value());
      }
    }
    parser.eager(true);
  };
  boost::beast::error_code ec;
  std::size_t at = 0;
  auto exact = std::make_unique<char[]>(input.size() + 1);
  std::memcpy(exact.get(), input.data(), input.size());
  while (at < input.size() && !ec && !parser.is_done()) {
    std::size_t used =
        parser.put(boost::asio::const_buffer(exact.get() + at, input.size() - at), ec);
    at += used;
    if (!parser.eager() && parser.is_header_done()) takeHead();
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;
    }
  }
  if (!ec && !parser.is_done()) {
    if (parser.got_some()) {
      parser.put_eof(ec);
    } else {
      ec = bhttp::error::end_of_stream;
    }
  }
  out.overLimit = ec == bhttp::error::body_limit;
  out.outcome.headDone = parser.is_header_done();
  out.outcome.ending = ec                 ? Ending::failed
                       : parser.is_done() ? Ending::complete
                                          : Ending::incomplete;
  if (parser.is_header_done()) {
    if (out.outcome.ending == Ending::complete) out.outcome.keepAlive = parser.keep_alive();
    out.outcome.body = parser.get().body();
  }
  return out;
}

const char* name(Ending e) {
  return e == Ending::complete ? "complete" : e == Ending::incomplete ? "incomplete" : "failed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // One parser for two replies, as a connection keeps it: nothing of the first may show in
  // the second.
  ReplyParser parser;
  ReplyHead head;
  std::string_view earlier =
      "HTTP/1.1 302 Found\r\nLocation: /left\r\nContent-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n";
  Outcome first = clientParse(earlier, seed, parser, head);
  fuzz::check(
      first.ending == Ending::complete && head.hasLocation && head.gzipped && !first.keepAlive,
      "the earlier reply is not read as it stands");
  Outcome client = clientParse(input, seed, parser, head);
  Reference beast = beastParse(input);

  // The client's limit covers the whole head, Beast's the status line and the fields each.
  const std::size_t headEnd = input.find("\r\n\r\n");
  if (client.overHeadLimit && (headEnd == std::string_view::npos || headEnd + 4 > kHeadLimit)) {
    return 0;
  }

  fuzz::check(client.headDone == beast.outcome.headDone,
              client.headDone ? "the client takes a head Beast refuses"
                              : "the client refuses a head Beast takes",
              input);
  if (!client.headDone) {
    fuzz::check(client.ending != Ending::complete, "complete without a head", input);
    return 0;
  }
  fuzz::check(head.status == beast.status, "status differs from Beast's", input);
  fuzz::check(head.gzipped == (beast.encoding && platform::http::isGzip(*beast.encoding)),
              "gzip flag differs from the first Content-Encoding", input);
  fuzz::check(head.hasLocation == beast.location.has_value(), "Location seen by one only", input);
  if (head.hasLocation) {
    fuzz::check(head.location == *beast.location, "Location differs from Beast's", input);
  }
  if (beast.overLimit) return 0;
  if (client.ending != beast.outcome.ending) {
    fuzz::fail(
        std::string("reply ends ") + name(client.ending) + ", Beast " + name(beast.outcome.ending),
        input);
  }
  if (client.ending == Ending::complete) {
    fuzz::check(client.body == beast.outcome.body, "body differs from Beast's", input);
    fuzz::check(client.keepAlive == beast.outcome.keepAlive, "keep-alive differs from Beast's",
                input);
  }
  return 0;
}
