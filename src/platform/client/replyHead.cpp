#include "platform/client/replyHead.h"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/text/ascii.h"

// The reply-head parser and the framing of the body after it: a length, to the end, or chunked
// through Beast's chunk parser. It stays in one file because it is one state machine: the rules
// for a head (the fields it keeps, and each refusal that must match Beast's parser, which the
// fuzz target checks) decide the body states that follow, and the two are easiest to review side
// by side. Only the parser uses these helpers, so they stay out of any header.

namespace platform::http {

namespace {

namespace bhttp = boost::beast::http;
using ErrorCode = ReplyParser::ErrorCode;

// tchar (RFC 9110, section 5.6.2).
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// What a reason phrase or a field value may hold: HTAB, SP, VCHAR and obs-text (RFC 9112,
// sections 4 and 5).
constexpr std::array<bool, 256> kTextChars = [] {
  std::array<bool, 256> table{};
  table['\t'] = true;
  for (int c = 0x20; c < 0x7f; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  return table;
}();

// An obs-fold joins the lines of a value into at most this many bytes, as Beast joins them.
constexpr std::size_t kFoldLimit = 4096;

bool isTokenChar(char c) {
  return kTokenChars[static_cast<unsigned char>(c)];
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The end of the head ("\r\n\r\n") in [p, last), or null.
const char* findHeadEnd(const char* p, const char* last) {
  while (last - p >= 4) {
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(last - p - 3));
    if (!cr) return nullptr;
    p = static_cast<const char*>(cr);
    if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return p + 4;
    ++p;
  }
  return nullptr;
}

// The first byte from `p` that text may not hold, or `last`; eight bytes at a time.
const char* skipText(const char* p, const char* last) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  while (last - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t del = x ^ (kOnes * 0x7f);
    // The bytes below 0x20 or equal to 0x7f; the lowest one marked is the first such byte.
    const std::uint64_t marks = (((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHigh;
    if (marks == 0) {
      p += 8;
      continue;
    }
    p += std::countr_zero(marks) / 8;
    // A tab is text.
    if (*p != '\t') return p;
    ++p;
  }
  while (p < last && kTextChars[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Text up to CRLF from `p`: the position after the CRLF, with `textEnd` at the CR; null at a
// byte that text may not hold (`ec` clear), or need_more or bad_line_ending in `ec`.
[[gnu::always_inline]] inline const char* scanLine(const char* p, const char* last,
                                                   const char*& textEnd, ErrorCode& ec) {
  p = skipText(p, last);
  if (p >= last || (*p == '\r' && p + 1 >= last)) {
    ec = bhttp::error::need_more;
    return nullptr;
  }
  if (*p != '\r') return nullptr;
  if (p[1] != '\n') {
    ec = bhttp::error::bad_line_ending;
    return nullptr;
  }
  textEnd = p;
  return p + 2;
}

// Equal to `lower`, a field name or token in lower case, once ASCII letters are folded: setting
// the case bit is exact for the letters and '-' of such a name, and turns no other byte of a
// field line into one of them. Eight bytes at a time, the last word overlapping.
// Not text::equalsIgnoringCase, for speed: a 10-field reply head's names in 23 ns, not 70 ns.
bool isNamed(std::string_view name, std::string_view lower) {
  const std::size_t size = name.size();
  if (size != lower.size()) return false;
  constexpr std::uint64_t kCase = 0x2020202020202020;
  auto differs = [&](std::size_t at, std::size_t n) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, name.data() + at, n);
    std::memcpy(&b, lower.data() + at, n);
    return ((a | kCase) ^ (b | kCase)) != 0;
  };
  if (size < 8) return !differs(0, size);
  for (std::size_t at = 0; at + 8 < size; at += 8) {
    if (differs(at, 8)) return false;
  }
  return !differs(size - 8, 8);
}

const char* trimBack(const char* end, const char* first) {
  while (end != first && text::isOws(end[-1])) --end;
  return end;
}

// The elements of a comma-separated list of tokens (RFC 9110, section 5.6.1), empty elements
// allowed, each given to `take` in order; false at the first byte the list may not hold, after
// the tokens before it.
template <class Take>
bool eachToken(std::string_view list, Take&& take) {
  std::size_t i = 0;
  bool needComma = false;
  for (;;) {
    while (i < list.size() && text::isOws(list[i])) ++i;
    if (i == list.size()) return true;
    if (isTokenChar(list[i])) {
      if (needComma) return false;
      const std::size_t start = i;
      while (++i < list.size() && isTokenChar(list[i])) {
      }
      take(list.substr(start, i - start));
      needComma = true;
      continue;
    }
    if (list[i] != ',') return false;
    needComma = false;
    ++i;
  }
}

bool parseDecimal(std::string_view digits, std::uint64_t& value) {
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!isDigit(c) || v > std::numeric_limits<std::uint64_t>::max() / 10) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v *= 10;
    if (std::numeric_limits<std::uint64_t>::max() - v < d) return false;
    v += d;
  }
  value = v;
  return true;
}

// The parts of a chunked body go into the reader's piece, as far as it has room; what does not
// fit is left in the input, with need_buffer.
std::size_t fill(char*& piece, std::size_t& room, std::string_view bytes, ErrorCode& ec) {
  const std::size_t n = std::min(room, bytes.size());
  if (n > 0) std::memcpy(piece, bytes.data(), n);
  piece += n;
  room -= n;
  if (n < bytes.size()) ec = bhttp::error::need_buffer;
  return n;
}

class ChunkParser final : public bhttp::basic_parser<false> {
 public:
  ChunkParser(char*& piece, std::size_t& room) : piece_(piece), room_(room) {}

  // No chunk's data is pending: the parser is at a chunk header (or the trailer).
  bool betweenChunks() const { return remaining_ == 0; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       ErrorCode&) override {}
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view, boost::beast::string_view,
                     ErrorCode&) override {}
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view bytes, ErrorCode& ec) override {
    return fill(piece_, room_, std::string_view(bytes.data(), bytes.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, ErrorCode&) override {
    remaining_ = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view bytes,
                                 ErrorCode& ec) override {
    const std::size_t n = fill(piece_, room_, std::string_view(bytes.data(), bytes.size()), ec);
    remaining_ = remain - n;
    return n;
  }
  void on_finish_impl(ErrorCode&) override {}

  char*& piece_;
  std::size_t& room_;
  std::uint64_t remaining_ = 0;
};

// Beast's parser, once it has seen a final chunk ("0" CRLF) whose trailer has not all arrived,
// takes it up again only with at least this many bytes (it asserts so). Between chunks fewer
// bytes can never end the body, so they wait for more without being offered.
constexpr std::size_t kLeastChunkHeader = 5;

}  // namespace

// Beast's parser cannot be reset; the holder keeps its storage from one chunked reply to the next.
class ReplyParser::Chunked {
 public:
  std::optional<ChunkParser> parser;
};

bool isGzip(std::string_view coding) {
  coding = text::trimOws(coding);
  return text::equalsIgnoringCase(coding, "gzip") || text::equalsIgnoringCase(coding, "x-gzip");
}

ReplyParser::ReplyParser() = default;
ReplyParser::~ReplyParser() = default;

void ReplyParser::start(ReplyHead& head, std::size_t headLimit) {
  head_ = &head;
  head_->status = 0;
  head_->gzipped = false;
  head_->hasLocation = false;
  head_->location.clear();
  headLimit_ = headLimit;
  scanned_ = 0;
  length_ = 0;
  piece_ = nullptr;
  room_ = 0;
  state_ = State::head;
  gotSome_ = false;
  waitForEnd_ = false;
  untilEof_ = false;
}

void ReplyParser::offer(char* data, std::size_t size) {
  piece_ = data;
  room_ = size;
}

bool ReplyParser::headDone() const {
  return state_ != State::idle && state_ != State::head;
}

bool ReplyParser::done() const {
  return state_ == State::complete || (state_ == State::chunked && chunkedBody_->parser->is_done());
}

bool ReplyParser::keepAlive() const {
  if (state_ == State::chunked) return chunkedBody_->parser->keep_alive();
  if (untilEof_) return false;
  return http11_ ? !close_ : keepAliveToken_;
}

std::size_t ReplyParser::put(std::string_view input, ErrorCode& ec) {
  ec = {};
  if (state_ == State::idle || done()) {
    ec = bhttp::error::stale_parser;
    return 0;
  }
  switch (state_) {
    case State::head:
      if (input.empty()) {
        ec = bhttp::error::need_more;
        return 0;
      }
      gotSome_ = true;
      return parseHead(input, ec);
    case State::body: {
      const std::size_t n = fill(
          piece_, room_,
          input.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length_, input.size()))),
          ec);
      length_ -= n;
      if (length_ == 0) state_ = State::complete;
      return n;
    }
    case State::bodyToEof:
      return fill(piece_, room_, input, ec);
    case State::chunked: {
      ChunkParser& chunks = *chunkedBody_->parser;
      if (chunks.betweenChunks() && input.size() < kLeastChunkHeader) {
        ec = bhttp::error::need_more;
        return 0;
      }
      return chunks.put(boost::asio::const_buffer(input.data(), input.size()), ec);
    }
    case State::idle:
    case State::complete:
      break;
  }
  return 0;
}

void ReplyParser::putEof(ErrorCode& ec) {
  ec = {};
  switch (state_) {
    case State::bodyToEof:
      state_ = State::complete;
      return;
    case State::complete:
      return;
    case State::chunked:
      if (!chunkedBody_->parser->is_done()) ec = bhttp::error::partial_message;
      return;
    case State::idle:
    case State::head:
    case State::body:
      ec = bhttp::error::partial_message;
      return;
  }
}

// The first bytes are parsed at once, so that a reply that is not HTTP fails without waiting;
// a head found incomplete is parsed again only once its end has arrived.
std::size_t ReplyParser::parseHead(std::string_view input, ErrorCode& ec) {
  const char* first = input.data();
  const std::size_t size = std::min(input.size(), headLimit_);
  const bool whole = input.size() >= headLimit_;
  if (waitForEnd_ && !findHeadEnd(first + scanned_, first + size)) {
    ec = whole ? bhttp::error::header_limit : bhttp::error::need_more;
    scanned_ = size >= 3 ? size - 3 : 0;
    return 0;
  }
  const char* end = parseHeadIn(first, first + size, ec);
  if (ec == bhttp::error::need_more) {
    if (whole) ec = bhttp::error::header_limit;
    waitForEnd_ = true;
    scanned_ = size >= 3 ? size - 3 : 0;
    return 0;
  }
  if (ec) return 0;
  finishHead();
  return static_cast<std::size_t>(end - first);
}

const char* ReplyParser::parseHeadIn(const char* first, const char* last, ErrorCode& ec) {
  head_->status = 0;
  head_->gzipped = false;
  head_->hasLocation = false;
  http11_ = close_ = keepAliveToken_ = hasLength_ = chunkedCoding_ = sawEncoding_ = false;
  length_ = 0;
  auto fail = [&ec](bhttp::error e) -> const char* {
    ec = e;
    return nullptr;
  };

  // status-line = HTTP-version SP status-code SP [ reason-phrase ] CRLF (RFC 9112, section 4)
  const char* p = first;
  if (last - p < 8) return fail(bhttp::error::need_more);
  if (std::memcmp(p, "HTTP/", 5) != 0 || !isDigit(p[5]) || p[6] != '.' || !isDigit(p[7])) {
    return fail(bhttp::error::bad_version);
  }
  const int version = (p[5] - '0') * 10 + (p[7] - '0');
  if (version < 10 || version > 11) return fail(bhttp::error::bad_version);
  http11_ = version == 11;
  p += 8;
  if (p == last) return fail(bhttp::error::need_more);
  if (*p++ != ' ') return fail(bhttp::error::bad_version);
  if (last - p < 4) return fail(bhttp::error::need_more);
  if (!isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]) || p[3] != ' ') {
    return fail(bhttp::error::bad_status);
  }
  head_->status = static_cast<unsigned>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
  p += 4;
  const char* textEnd = nullptr;
  const char* next = scanLine(p, last, textEnd, ec);
  if (ec) return nullptr;
  if (!next) return fail(bhttp::error::bad_reason);
  p = next;

  // field-line = field-name ":" OWS field-value OWS (RFC 9112, section 5); an obs-fold is taken
  // as one SP (section 5.2).
  std::array<char, kFoldLimit> folded;
  for (;;) {
    if (last - p < 2) return fail(bhttp::error::need_more);
    if (p[0] == '\r') {
      if (p[1] != '\n') return fail(bhttp::error::bad_line_ending);
      return p + 2;
    }
    const char* nameStart = p;
    while (p < last && isTokenChar(*p)) ++p;
    if (p == last) return fail(bhttp::error::need_more);
    if (*p != ':' || p == nameStart) return fail(bhttp::error::bad_field);
    const std::string_view name(nameStart, static_cast<std::size_t>(p - nameStart));
    ++p;

    std::string_view value;
    std::size_t foldedSize = 0;
    bool folding = false;
    for (;;) {
      while (p < last && text::isOws(*p)) ++p;
      if (p >= last) return fail(bhttp::error::need_more);
      const char* segment = p;
      next = scanLine(p, last, textEnd, ec);
      if (ec) return nullptr;
      if (!next) return fail(bhttp::error::bad_value);
      p = next;
      // One byte past the CRLF tells whether the value goes on.
      if (p >= last) return fail(bhttp::error::need_more);
      textEnd = trimBack(textEnd, segment);
      const auto length = static_cast<std::size_t>(textEnd - segment);
      const bool goesOn = text::isOws(*p);
      if (!folding && !goesOn) {
        value = std::string_view(segment, length);
        break;
      }
      if (!folding && length > 0) {
        folding = true;
        if (length > kFoldLimit) return fail(bhttp::error::header_limit);
        std::memcpy(folded.data(), segment, length);
        foldedSize = length;
      } else if (folding && length > 0) {
        if (foldedSize + 1 + length > kFoldLimit) return fail(bhttp::error::header_limit);
        folded[foldedSize++] = ' ';
        std::memcpy(folded.data() + foldedSize, segment, length);
        foldedSize += length;
      }
      if (!goesOn) {
        value = std::string_view(folded.data(), foldedSize);
        break;
      }
      ++p;
    }
    takeField(name, value, ec);
    if (ec) return nullptr;
  }
}

// Framing (Content-Length, Transfer-Encoding, Connection) as RFC 9112 sections 6 and 9.3 have
// it, with Beast's checks; the first Content-Encoding and the first Location are kept.
void ReplyParser::takeField(std::string_view name, std::string_view value, ErrorCode& ec) {
  switch (name.front() | 0x20) {
    case 'c':
      if (isNamed(name, "content-length")) {
        takeLength(value, ec);
      } else if (isNamed(name, "connection")) {
        takeConnection(value, ec);
      } else if (isNamed(name, "content-encoding") && !sawEncoding_) {
        sawEncoding_ = true;
        head_->gzipped = isGzip(value);
      }
      return;
    case 'l':
      if (isNamed(name, "location") && !head_->hasLocation) {
        head_->hasLocation = true;
        head_->location.assign(value);
      }
      return;
    case 'p':
      if (isNamed(name, "proxy-connection")) takeConnection(value, ec);
      return;
    case 't':
      if (isNamed(name, "transfer-encoding")) takeCoding(value, ec);
      return;
    default:
      return;
  }
}

void ReplyParser::takeConnection(std::string_view value, ErrorCode& ec) {
  // One token, as most peers send, without walking a list.
  if (isNamed(value, "keep-alive")) {
    keepAliveToken_ = true;
  } else if (isNamed(value, "close")) {
    close_ = true;
  } else if (!eachToken(value, [this](std::string_view token) {
               if (isNamed(token, "close")) close_ = true;
               if (isNamed(token, "keep-alive")) keepAliveToken_ = true;
             })) {
    ec = bhttp::error::bad_value;
  }
}

void ReplyParser::takeLength(std::string_view value, ErrorCode& ec) {
  if (chunkedCoding_) {
    ec = bhttp::error::bad_content_length;
    return;
  }
  // A list of equal lengths is one length (RFC 9110, section 8.6); no empty elements.
  std::uint64_t length = 0;
  if (!parseDecimal(value, length)) {
    std::optional<std::uint64_t> listed;
    if (hasLength_) listed = length_;
    std::size_t tokens = 0;
    bhttp::error first{};
    const bool valid = eachToken(value, [&](std::string_view token) {
      ++tokens;
      if (first != bhttp::error{}) return;
      std::uint64_t v = 0;
      if (!parseDecimal(token, v)) {
        first = bhttp::error::bad_content_length;
      } else if (listed && *listed != v) {
        first = bhttp::error::multiple_content_length;
      } else {
        listed = v;
      }
    });
    const auto commas = static_cast<std::size_t>(std::count(value.begin(), value.end(), ','));
    if (!valid || tokens == 0 || (first == bhttp::error{} && tokens != commas + 1)) {
      ec = bhttp::error::bad_content_length;
    } else if (first != bhttp::error{}) {
      ec = first;
    }
    if (ec) return;
    length = *listed;
  } else if (hasLength_ && length != length_) {
    ec = bhttp::error::multiple_content_length;
    return;
  }
  hasLength_ = true;
  length_ = length;
}

void ReplyParser::takeCoding(std::string_view value, ErrorCode& ec) {
  if (chunkedCoding_ || hasLength_) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // Chunked only as the final coding (RFC 9112, section 6.1); the tokens up to the first byte a
  // list may not hold count.
  std::size_t tokens = 0;
  std::optional<std::size_t> chunkedAt;
  eachToken(value, [&](std::string_view token) {
    if (!chunkedAt && isNamed(token, "chunked")) chunkedAt = tokens;
    ++tokens;
  });
  if (chunkedAt && *chunkedAt + 1 == tokens) chunkedCoding_ = true;
}

void ReplyParser::finishHead() {
  const unsigned status = head_->status;
  // No body after 1xx, 204 and 304, whatever the head says (RFC 9112, section 6.3).
  if (status / 100 == 1 || status == 204 || status == 304) {
    state_ = State::complete;
  } else if (hasLength_) {
    state_ = length_ > 0 ? State::body : State::complete;
  } else if (chunkedCoding_) {
    if (!chunkedBody_) chunkedBody_ = std::make_unique<Chunked>();
    ChunkParser& parser = chunkedBody_->parser.emplace(piece_, room_);
    parser.eager(true);
    parser.body_limit(boost::none);
    char text[96];
    std::size_t size = 0;
    auto add = [&](std::string_view part) {
      std::memcpy(text + size, part.data(), part.size());
      size += part.size();
    };
    add(http11_ ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n");
    if (close_) add("Connection: close\r\n");
    if (keepAliveToken_) add("Connection: keep-alive\r\n");
    add("Transfer-Encoding: chunked\r\n\r\n");
    ErrorCode ignored;
    parser.put(boost::asio::const_buffer(text, size), ignored);
    state_ = State::chunked;
  } else {
    untilEof_ = true;
    state_ = State::bodyToEof;
  }
}

}  // namespace platform::http
