#pragma once
// ASCII rules shared by the HTTP, URL, JSON and configuration code: letter case, optional
// whitespace and hex digits. Bytes of 0x80 and above are never letters, blanks or digits here.
// Pure functions over bytes; nothing here depends on the locale.

#include <string_view>

namespace platform::text {

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal byte for byte once ASCII letters are folded to lower case (RFC 9110, section 5.1, for
// field names; section 8.3.1 and others for tokens).
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// OWS = *( SP / HTAB ) (RFC 9110, section 5.6.3).
constexpr bool isOws(char c) {
  return c == ' ' || c == '\t';
}

// `text` without the optional whitespace at either end.
constexpr std::string_view trimOws(std::string_view text) {
  while (!text.empty() && isOws(text.front())) text.remove_prefix(1);
  while (!text.empty() && isOws(text.back())) text.remove_suffix(1);
  return text;
}

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform::text
