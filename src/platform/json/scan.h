#pragma once
// What the JSON reader and writer share below the level of JSON: the UTF-8 rule over raw bytes
// and the word-at-a-time tests that find the end of a run of ordinary string bytes.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/text/utf8.h"

namespace platform::json::scan {

using Byte = unsigned char;

// The UTF-8 rules of text/utf8.h over the reader's bytes.
inline int sequenceLength(const Byte* p, const Byte* end) {
  return text::sequenceLength(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
}

// Runs of ordinary bytes are found eight at a time: these tests are exact for the presence of
// a byte equal to c / below n (n <= 0x80) in a word.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load(const Byte* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
constexpr std::uint64_t anyEqual(std::uint64_t word, Byte c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}
constexpr std::uint64_t anyBelow(std::uint64_t word, Byte n) {
  return (word - kOnes * n) & ~word & kHighs;
}

// Bytes that end a run inside a string for the reader: the quote, the backslash, control
// characters and non-ASCII (to check it as UTF-8). The writer stops at more.
constexpr auto kReaderStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) stops[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stops;
}();

// The index of the first byte that a non-zero mask of the tests above flags. Borrows only run
// towards later bytes, so the first flagged byte is always a true stop.
inline int firstFlagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(mask) / 8;
  } else {
    return std::countl_zero(mask) / 8;
  }
}

// The first byte in [p, end) that ends a run: `flagged` is the word test, `stops` the same test
// byte by byte. Where the text holds eight bytes or more, the last few are tested as one word
// read from end - 8, with the flags of the bytes before p (already passed) cleared; only a
// shorter text is tested byte by byte.
template <class WordTest>
const Byte* skipRun(const Byte* p, const Byte* end, WordTest flagged,
                    const std::array<bool, 256>& stops) {
  const Byte* const start = p;
  while (end - p >= 8) {
    const std::uint64_t found = flagged(load(p));
    if (found != 0) return p + firstFlagged(found);
    p += 8;
  }
  if (p == end) return p;
  if (end - start >= 8) {
    const Byte* const last = end - 8;
    const int passed = static_cast<int>(p - last) * 8;
    std::uint64_t found = flagged(load(last));
    if constexpr (std::endian::native == std::endian::little) {
      found &= ~std::uint64_t{0} << passed;
    } else {
      found &= ~std::uint64_t{0} >> passed;
    }
    return found != 0 ? last + firstFlagged(found) : end;
  }
  while (p != end && !stops[*p]) ++p;
  return p;
}

}  // namespace platform::json::scan
