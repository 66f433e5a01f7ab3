#pragma once
// What every fuzz target shares: a property check that stops the run with a message libFuzzer
// keeps next to the crashing input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Shows bytes with C escapes, so that a failure message says exactly what was compared.
inline std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// `detail` is shown escaped; it is usually the bytes the property was checked on.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::string shown = printable(detail);
  std::fprintf(stderr, "property violated: %.*s\n  on: \"%s\"\n", static_cast<int>(what.size()),
               what.data(), shown.c_str());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

}  // namespace fuzz
