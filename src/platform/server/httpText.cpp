/*
 * Supplies the fixed texts and byte checks that HTTP/1.1 messages need, from status phrases and a
 * cached date to tests on tokens, field values, host values and lists. The functions do not call
 * one another, but two of the checks share one kind of byte table, built at compile time. The date
 * is cached per thread, so it needs no lock. Text arguments are only read, and a text that fails a
 * check yields false.
 */
#include "platform/server/httpText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/text/ascii.h"
#include "platform/text/httpDate.h"

namespace platform::http::serving {

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    // A status without a phrase here, such as 299, gets an empty view rather than an error.
    default:
      return "";
  }
}

std::string_view httpDate() {
  // The -1 differs from an ordinary clock reading, so a thread's first call formats the text.
  thread_local std::time_t formatted = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // Testing for a different second, not a later one, also renews the text after the clock is set
  // back.
  if (now != formatted) {
    text = platform::text::formatHttpDate(static_cast<std::int64_t>(now));
    formatted = now;
  }
  return text;
}

namespace {

// One table lookup per byte: these run for every header a handler sets and every Host read.
struct ByteClass {
  // The initializer of member runs before this body, so a byte that is not switched on here stays
  // refused.
  constexpr explicit ByteClass(std::string_view extra) {
    for (int c = '0'; c <= '9'; ++c) member[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) member[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) member[c] = true;
    // char may be signed: the cast turns byte 0xE9 into index 233 instead of a negative one.
    for (char c : extra) member[static_cast<unsigned char>(c)] = true;
  }
  bool holdsAll(std::string_view text) const {
    for (char c : text) {
      if (!member[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }
  bool member[256] = {};
};

constexpr ByteClass kTokenChars("!#$%&'*+-.^_`|~");
constexpr ByteClass kHostChars("-._~!$&'()*+,;=%:[]");

}  // namespace

bool isToken(std::string_view text) {
  // holdsAll() is true for empty text, so the one-character minimum needs its own test.
  return !text.empty() && kTokenChars.holdsAll(text);
}

bool isFieldValue(std::string_view text) {
  // The three refused bytes all lie at or below CR: eight bytes are tested at once for one that
  // does (a byte below 14), and only such a word is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  auto refused = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes at whatever alignment the text has; their order in the word
    // does not matter to the test.
    std::memcpy(&word, text.data() + i, sizeof word);
    // Subtracting 14 sets a byte's high bit when the byte is below 14, and ~word drops bytes that
    // had it already. 'A' gives 0x41 - 0x0E = 0x33 and is skipped; a tab gives 9 - 14 = 0xFB, so
    // its word is searched, and the tab passes.
    if (((word - kOnes * 14) & ~word & kHighBits) == 0) continue;
    if (std::any_of(text.begin() + static_cast<std::ptrdiff_t>(i),
                    text.begin() + static_cast<std::ptrdiff_t>(i + 8), refused)) {
      return false;
    }
  }
  // Covers the last zero to seven bytes, which do not fill a word.
  return std::none_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), refused);
}

bool isHostValue(std::string_view text) {
  return kHostChars.holdsAll(text);
}

// For "keep-alive, Upgrade" and "upgrade", the first comma is at 10; "keep-alive" differs, 11
// bytes go, and " Upgrade" matches once trimmed.
bool listHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (platform::text::equalsIgnoringCase(platform::text::trimOws(list.substr(0, comma)), token))
      return true;
    // Must come before remove_prefix(): npos + 1 wraps to 0, which would remove nothing and repeat
    // the last element forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace platform::http::serving
