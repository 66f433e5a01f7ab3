#pragma once
// Request targets and paths: splitting a target into its parts, percent-decoding, the canonical
// form of a path, and escaping a path or query so that it is safe inside a reply header.
// Plain functions over bytes; nothing here does I/O.

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// A request target split into its parts (RFC 9112, section 3.2). For origin-form ("/a?b") the
// scheme and host are empty; for absolute-form ("http://h:1/a?b") they are set. Any other
// target ("*", "foo?b", "h:443") is split like origin-form, its path without the leading "/".
struct Target {
  std::string_view Scheme;
  std::string_view Host;  // authority as written, port included
  std::string_view RawPath;
  std::string_view RawQuery;  // without the "?"
  bool HasQuery = false;
  bool Absolute = false;
};

// Splits `target`; false when it is empty, begins with "://", or is an absolute-form target
// that carries userinfo ("user@host").
bool splitTarget(std::string_view target, Target& out);

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> decodePercent(std::string_view text);

// The canonical form of a decoded path: "/" in front, runs of "/" made one, "." elements
// dropped, each ".." removing the element before it (never climbing above the root), and a
// trailing "/" kept when the path had one.
std::string cleanPath(std::string_view path);

// Percent-encodes a decoded path for a Location header: unreserved characters, sub-delimiters,
// ":", "@" and "/" stay; every other byte becomes %XX.
std::string escapePath(std::string_view path);

// Makes a raw query safe for a header: bytes outside the visible ASCII range and "%" not
// followed by two hex digits are percent-encoded; everything else is kept as sent.
std::string escapeQuery(std::string_view query);

}  // namespace platform::url
