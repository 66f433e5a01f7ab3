#pragma once
// URLs, the one place that reads and writes them (RFC 3986, RFC 9112 section 3.2):
//   - request targets as a server receives them: splitting into parts, percent-decoding, the
//     canonical form of a path, and escaping a path or query so that it is safe in a header;
//   - the URLs the client calls, "http://host[:port][/path][?query]", and the resolution of a
//     redirect's Location against the URL that was called (RFC 3986, section 5.2).
// Plain functions over bytes; nothing here does I/O.

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// A request target split into its parts (RFC 9112, section 3.2). For origin-form ("/a?b") the
// scheme and host are empty; for absolute-form ("http://h:1/a?b") they are set. Any other
// target ("*", "foo?b", "h:443") is split like origin-form, its path without the leading "/".
struct Target {
  std::string_view scheme;
  std::string_view host;  // authority as written, port included
  std::string_view rawPath;
  std::string_view rawQuery;  // without the "?"
  bool hasQuery = false;
  bool absolute = false;
};

// Splits `target`; false when it is empty, begins with "://", or is an absolute-form target
// that carries userinfo ("user@host").
bool splitTarget(std::string_view target, Target& out);

// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> decodePercent(std::string_view text);

// A request target split, with its path percent-decoded: what the router and the file server
// both work from.
struct DecodedTarget {
  Target parts;
  std::string path;  // decoded, not yet canonical; may be empty or hold any byte
};

// nullopt when splitTarget refuses the target or its path holds a malformed escape.
std::optional<DecodedTarget> decodeTarget(std::string_view target);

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

struct HttpUrl {
  std::string host;       // as written; an IPv6 literal keeps its brackets
  std::string port;       // digits; "80" when the URL gives none
  std::string authority;  // host ":" port, the "Host" header and the pool key
  std::string path;       // never empty: "/" at least
  std::string query;      // without the "?"
  bool hasQuery = false;

  // The request target: path, then "?" query when there is one.
  std::string target() const;
};

// Parses an absolute "http://" URL (scheme letters in any case). Fails on any other scheme, a
// missing or empty host, user information, or a port that is not a number below 65536. The
// fragment is dropped. Bytes that may not appear in a request target (controls, space,
// non-ASCII) are percent-encoded.
std::optional<HttpUrl> parseHttpUrl(std::string_view text);

// Resolves `reference` (a Location value) against `base`, strictly as RFC 3986 section 5.2.2
// does, then applies parseHttpUrl's rules to the result.
std::optional<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view reference);

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path);

}  // namespace platform::url
