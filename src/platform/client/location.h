#pragma once
// The URLs the client can call: "http://host[:port][/path][?query]", and the resolution of a
// redirect's Location against the URL that was called (RFC 3986, section 5.2). Plain functions
// over bytes; nothing here does I/O.

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

struct HttpUrl {
  std::string Host;       // as written; an IPv6 literal keeps its brackets
  std::string Port;       // digits; "80" when the URL gives none
  std::string Authority;  // Host ":" Port, the "Host" header and the pool key
  std::string Path;       // never empty: "/" at least
  std::string Query;      // without the "?"
  bool HasQuery = false;

  // The request target: Path, then "?" Query when there is one.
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

}  // namespace platform::http
