/*
 * Parses absolute http URLs and resolves redirect targets against a base URL by the rules of RFC
 * 3986. split cuts the text into views without copying, setAuthority checks and normalises host
 * and port, and removeDotSegments and setPathAndQuery build the path and query to be sent. Both
 * entry points, parseHttpUrl and resolveLocation, return nullopt for a scheme other than http or
 * an authority that setAuthority refuses. The views in a Reference point into the caller's text,
 * which must outlive them.
 */
#include "platform/client/location.h"

#include <charconv>

namespace platform::http {

namespace {

// A URI reference split into its components (RFC 3986, appendix B). The fragment is dropped:
// it is never sent.
struct Reference {
  bool HasScheme = false;
  std::string_view Scheme;
  bool HasAuthority = false;
  std::string_view Authority;
  std::string_view Path;
  // Present but empty differs from absent: "/a?" has an empty query, "/a" has none.
  bool HasQuery = false;
  std::string_view Query;
};

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )  (RFC 3986, section 3.1)
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Case does not matter, so "HTTP" passes; "https" fails on its length.
bool isHttp(std::string_view scheme) {
  if (scheme.size() != 4) return false;
  constexpr std::string_view kHttp = "http";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttp[i]) return false;
  }
  return true;
}

Reference split(std::string_view text) {
  Reference ref;
  text = text.substr(0, text.find('#'));
  std::size_t stop = text.find_first_of(":/?");
  // A colon ends a scheme only when it comes before any slash or question mark: "a/b:c" is all
  // path.
  if (stop != std::string_view::npos && text[stop] == ':' && isScheme(text.substr(0, stop))) {
    ref.HasScheme = true;
    ref.Scheme = text.substr(0, stop);
    text.remove_prefix(stop + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    std::size_t end = text.find_first_of("/?");
    ref.HasAuthority = true;
    ref.Authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  }
  std::size_t q = text.find('?');
  ref.Path = text.substr(0, q);
  if (q != std::string_view::npos) {
    ref.HasQuery = true;
    ref.Query = text.substr(q + 1);
  }
  return ref;
}

bool isVisible(unsigned char c) {
  return c > 0x20 && c < 0x7f;
}

// Keeps a request line well-formed whatever a Location holds.
void appendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // char may be signed, and a negative value would give a wrong index into kHex. A space (0x20)
    // becomes "%20"; '%' itself is visible and passes through, so existing escapes are not encoded
    // twice.
    auto c = static_cast<unsigned char>(ch);
    if (isVisible(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// authority = host [ ":" port ]; user information is refused (RFC 9110, section 4.2.4).
bool setAuthority(HttpUrl& url, std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    // Colons inside the brackets belong to the host, so the port is looked for after them:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!isVisible(static_cast<unsigned char>(c))) return false;
  }
  // Holds for a missing or an empty port, so "host" and "host:" both mean port 80.
  unsigned value = 80;
  if (!port.empty()) {
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return false;
  }
  // url is written only after the checks have passed. The port is rebuilt from its value, so
  // "host:0080" and "host" get the same Authority, "host:80".
  url.Host.assign(host);
  url.Port = std::to_string(value);
  url.Authority = url.Host;
  url.Authority.push_back(':');
  url.Authority.append(url.Port);
  return true;
}

// path and query must not view into url itself, whose strings are cleared before they are read.
void setPathAndQuery(HttpUrl& url, std::string_view path, bool hasQuery, std::string_view query) {
  url.Path.clear();
  // An empty path is sent as "/" (RFC 9112, section 3.2.1).
  if (path.empty()) {
    url.Path = "/";
  } else {
    appendEncoded(url.Path, path);
  }
  url.HasQuery = hasQuery;
  url.Query.clear();
  if (hasQuery) appendEncoded(url.Query, query);
}

// RFC 3986, section 5.2.3; a base with an authority has a path of at least "/".
std::string merge(std::string_view basePath, std::string_view relative) {
  // Keeps the base up to its last slash: "/a/b/c" with "../d" gives "/a/b/../d". Without a slash,
  // npos + 1 wraps to 0 and nothing of the base is kept.
  std::string out(basePath.substr(0, basePath.rfind('/') + 1));
  out.append(relative);
  return out;
}

}  // namespace

// The '?' is kept even when the query is empty.
std::string HttpUrl::target() const {
  std::string out;
  out.reserve(Path.size() + (HasQuery ? Query.size() + 1 : 0));
  out.append(Path);
  if (HasQuery) {
    out.push_back('?');
    out.append(Query);
  }
  return out;
}

// Moves segments from input to out, where ".." takes the last one off again. For "/a/b/../c", out
// grows to "/a/b", falls back to "/a" and ends as "/a/c".
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string_view input = in;
  std::string out;
  out.reserve(path.size());
  auto dropLastSegment = [&out] {
    std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Two characters go, not three: the second slash starts the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      // The slash left in input makes the result end in one: "/a/b/.." becomes "/a/".
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading slash, so each round takes
      // at least one character.
      std::size_t next = input.find('/', 1);
      out.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view{} : input.substr(next);
    }
  }
  return out;
}

std::optional<HttpUrl> parseHttpUrl(std::string_view text) {
  Reference ref = split(text);
  if (!ref.HasScheme || !isHttp(ref.Scheme) || !ref.HasAuthority) return std::nullopt;
  HttpUrl url;
  if (!setAuthority(url, ref.Authority)) return std::nullopt;
  setPathAndQuery(url, removeDotSegments(ref.Path), ref.HasQuery, ref.Query);
  return url;
}

std::optional<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view reference) {
  Reference ref = split(reference);
  if (ref.HasScheme) {
    if (!isHttp(ref.Scheme)) return std::nullopt;
    // The base plays no part once a scheme is given. "http:path" is refused there, as it has no
    // authority.
    return parseHttpUrl(reference);
  }
  HttpUrl url;
  if (ref.HasAuthority) {
    if (!setAuthority(url, ref.Authority)) return std::nullopt;
    setPathAndQuery(url, removeDotSegments(ref.Path), ref.HasQuery, ref.Query);
    return url;
  }
  url.Host = base.Host;
  url.Port = base.Port;
  url.Authority = base.Authority;
  // An empty path keeps the base's path, and its query too unless the reference brings one:
  // "/a?x=1" with "?y=2" gives "/a?y=2".
  if (ref.Path.empty()) {
    if (ref.HasQuery) {
      setPathAndQuery(url, base.Path, true, ref.Query);
    } else {
      setPathAndQuery(url, base.Path, base.HasQuery, base.Query);
    }
  } else if (ref.Path.front() == '/') {
    setPathAndQuery(url, removeDotSegments(ref.Path), ref.HasQuery, ref.Query);
  } else {
    // The dots can be resolved only after merging: "../d" against "/a/b/c" ends as "/a/d".
    setPathAndQuery(url, removeDotSegments(merge(base.Path, ref.Path)), ref.HasQuery, ref.Query);
  }
  return url;
}

}  // namespace platform::http
