#pragma once
// UTF-8 (RFC 3629) as the JSON unit, the configuration and the command line read and write it:
// well-formed sequences only (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// U+FFFD REPLACEMENT CHARACTER, written in place of a byte that begins no valid sequence.
constexpr char32_t kReplacement = 0xFFFD;

// The length of the well-formed sequence at the start of `text`: 1 to 4 when it is complete,
// 0 when the first byte is in error (a decoder replaces that one byte and goes on with the
// next) or `text` is empty, -1 when the bytes so far begin a valid sequence but `text` ends
// before it does.
constexpr int sequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;   // range of the second byte; it excludes overlongs, surrogates and
  unsigned char high = 0xBF;  // everything past U+10FFFF
  if (lead < 0xC2) {
    return 0;
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < 2) return -1;
  if (byte(1) < low || byte(1) > high) return 0;
  for (int i = 2; i < length; ++i) {
    if (text.size() <= static_cast<std::size_t>(i)) return -1;
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Appends the encoding of a code point (at most U+10FFFF, not a surrogate) to a string of any
// allocator.
template <class String>
void appendUtf8(String& out, char32_t c) {
  char bytes[4];
  int n = 0;
  if (c < 0x80) {
    bytes[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.append(bytes, n);
}

// The code point of a \u escape pair: a high surrogate followed by a low one.
constexpr char32_t joinSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
constexpr bool isHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool isLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace platform::text
