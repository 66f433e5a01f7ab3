/*
 * Takes URLs apart and puts them together again as plain bytes, for requests received and for
 * requests sent. On the receiving side decodeTarget calls splitTarget and then decodes the path,
 * which cleanPath can bring to its canonical form; escapePath and escapeQuery go the other way, to
 * header text. On the sending side parseHttpUrl and resolveLocation share one route: split,
 * setAuthority, removeDotSegments, setPathAndQuery. Nothing is kept between calls, but the split
 * parts are views into the caller's text, which must outlive them.
 */
#include "platform/url/url.h"

#include <charconv>
#include <vector>

#include "platform/text/ascii.h"

namespace platform::url {

namespace {

// Takes an unsigned char so that the shift gives an index from 0 to 15: 0xE9 becomes "%E9". A
// plain char could be negative and index before the table.
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// "%" is not in the list, so a literal percent sign is written as "%25"; "?" and "#" are missing
// too, or they would end the path early.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// A URI reference split into its components (RFC 3986, appendix B). The fragment is dropped:
// it is never sent.
struct Reference {
  bool hasScheme = false;
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view authority;
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;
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

bool isHttp(std::string_view scheme) {
  return text::equalsIgnoringCase(scheme, "http");
}

// A colon ends a scheme only when it comes before any "/" or "?", so "a/b:c" is a path. The parts
// returned are views into `text`.
Reference split(std::string_view text) {
  Reference ref;
  // The fragment goes first, so that a "?" or "/" behind "#" is not taken for a delimiter. Without
  // a "#", find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('#'));
  std::size_t stop = text.find_first_of(":/?");
  if (stop != std::string_view::npos && text[stop] == ':' && isScheme(text.substr(0, stop))) {
    ref.hasScheme = true;
    ref.scheme = text.substr(0, stop);
    text.remove_prefix(stop + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // A "?" ends the authority as well as a "/" does: "//h?x" gives host "h", an empty path and
    // the query "x".
    std::size_t end = text.find_first_of("/?");
    ref.hasAuthority = true;
    ref.authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  }
  std::size_t q = text.find('?');
  ref.path = text.substr(0, q);
  if (q != std::string_view::npos) {
    ref.hasQuery = true;
    ref.query = text.substr(q + 1);
  }
  return ref;
}

bool isVisible(unsigned char c) {
  return c > 0x20 && c < 0x7f;
}

// Keeps a request line well-formed whatever a Location holds.
void appendEncoded(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // "%" is visible and passes unchanged, so an escape already present, such as "%20", is not
    // doubled to "%2520".
    if (isVisible(c)) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
}

// authority = host [ ":" port ]; user information is refused (RFC 9110, section 4.2.4).
bool setAuthority(HttpUrl& url, std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  // The colons inside brackets belong to the address, so the port is looked for only after "]":
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    // close == 1 is "[]", brackets with no address in them.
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
  // Stands both for a missing port and for an empty one, as in "h:".
  unsigned value = 80;
  if (!port.empty()) {
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
    // from_chars reports a number too large for unsigned through ec; the test against 65535
    // catches the rest.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return false;
  }
  // `url` is written only from here on, so a refused authority leaves it as it was. The port is
  // printed from its number, which drops leading zeros: "h:0080" and "h:80" get the same
  // Authority.
  url.Host.assign(host);
  url.Port = std::to_string(value);
  url.Authority = url.Host;
  url.Authority.push_back(':');
  url.Authority.append(url.Port);
  return true;
}

// `path` and `query` must not be views into `url` itself, whose strings are cleared before the new
// ones are appended.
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
  // Keeps the base up to and including its last "/": "/a/b" with "c" gives "/a/c". Without a "/",
  // npos + 1 wraps to 0 and nothing of the base is kept.
  std::string out(basePath.substr(0, basePath.rfind('/') + 1));
  out.append(relative);
  return out;
}

}  // namespace

// The views in `out` point into `target`. On false they may be partly filled and are not to be
// used. "#" has no meaning here and stays in the path or query.
bool splitTarget(std::string_view target, Target& out) {
  out = Target{};
  std::string_view rest = target;
  if (rest.empty()) return false;
  std::size_t colon = rest.find("://");
  if (colon == 0) return false;
  // absolute-form: scheme "://" authority [path]; any other target that does not begin with
  // "/" ("*", "foo") is taken as a path, which cleaning gives a "/" in front.
  if (rest.front() != '/' && colon != std::string_view::npos &&
      rest.substr(0, colon).find_first_of("/?") == std::string_view::npos) {
    out.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    out.host = rest.substr(0, end);
    // RFC 9110, section 4.2.4: userinfo in an http target is an error, as it only serves to
    // disguise the authority (and "a:b@c" would pass for host "a" once a port is cut off).
    if (out.host.find('@') != std::string_view::npos) return false;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    out.absolute = true;
  }
  std::size_t q = rest.find('?');
  out.rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = rest.substr(q + 1);
  }
  return true;
}

// Decodes in one pass: "%252F" becomes "%2F", not "/". A "+" stays a "+".
std::optional<std::string> decodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size,
    // 3, so it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = text::hexValue(text[i + 1]);
    int lo = text::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<DecodedTarget> decodeTarget(std::string_view target) {
  DecodedTarget out;
  // Splitting comes before decoding, so an escaped "%3F" in the path becomes a plain "?" byte
  // there and does not start a query.
  if (!splitTarget(target, out.parts)) return std::nullopt;
  std::optional<std::string> path = decodePercent(out.parts.rawPath);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

// Uses the elements as a stack: for "/a/./b//../c/" it pushes "a" and "b", pops "b" at "..",
// pushes "c" and returns "/a/c/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> elements;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view element = path.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // With nothing left to remove, ".." is dropped, so "/../a" gives "/a".
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view e : elements) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

// Expects a decoded path; one already escaped would have its "%20" turned into "%2520".
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    auto c = static_cast<unsigned char>(query[i]);
    // An escape cut off by the end is not valid: "50%" becomes "50%25", while "%20" stays as it
    // is.
    bool validEscape = c == '%' && i + 2 < query.size() && text::hexValue(query[i + 1]) >= 0 &&
                       text::hexValue(query[i + 2]) >= 0;
    if (c <= 0x20 || c >= 0x7f || (c == '%' && !validEscape)) {
      appendEscaped(out, c);
    } else {
      out.push_back(query[i]);
    }
  }
  return out;
}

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

// Unlike cleanPath it keeps empty segments and the slash after a final "..": "/a//b" stays the
// same and "/a/b/.." gives "/a/".
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string_view input = in;
  std::string out;
  out.reserve(path.size());
  auto dropLastSegment = [&out] {
    std::size_t slash = out.rfind('/');
    // Erases the last segment together with its leading "/", or all of the output when it holds no
    // "/".
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Removes two of the three characters, so the remaining "/" starts the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Searches from 1 to step over the segment's own leading "/": "/b/c" moves "/b" and leaves
      // "/c".
      std::size_t next = input.find('/', 1);
      out.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view{} : input.substr(next);
    }
  }
  return out;
}

std::optional<HttpUrl> parseHttpUrl(std::string_view text) {
  Reference ref = split(text);
  if (!ref.hasScheme || !isHttp(ref.scheme) || !ref.hasAuthority) return std::nullopt;
  HttpUrl url;
  if (!setAuthority(url, ref.authority)) return std::nullopt;
  // Dot segments are removed from the text as written, so "%2e%2e" counts as an ordinary segment.
  setPathAndQuery(url, removeDotSegments(ref.path), ref.hasQuery, ref.query);
  return url;
}

std::optional<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view reference) {
  Reference ref = split(reference);
  if (ref.hasScheme) {
    if (!isHttp(ref.scheme)) return std::nullopt;
    // Parses the whole reference again, so one with a scheme but no authority, such as "http:a",
    // fails there.
    return parseHttpUrl(reference);
  }
  HttpUrl url;
  if (ref.hasAuthority) {
    if (!setAuthority(url, ref.authority)) return std::nullopt;
    setPathAndQuery(url, removeDotSegments(ref.path), ref.hasQuery, ref.query);
    return url;
  }
  url.Host = base.Host;
  url.Port = base.Port;
  url.Authority = base.Authority;
  // An empty path keeps the base's path, and its query too unless the reference brings one: "?x=1"
  // replaces the query, "#top" changes nothing.
  if (ref.path.empty()) {
    if (ref.hasQuery) {
      setPathAndQuery(url, base.Path, true, ref.query);
    } else {
      setPathAndQuery(url, base.Path, base.HasQuery, base.Query);
    }
  } else if (ref.path.front() == '/') {
    setPathAndQuery(url, removeDotSegments(ref.path), ref.hasQuery, ref.query);
  } else {
    // With base path "/a/b" and reference "../c", merge gives "/a/../c" and the dot removal "/c".
    setPathAndQuery(url, removeDotSegments(merge(base.Path, ref.path)), ref.hasQuery, ref.query);
  }
  return url;
}

}  // namespace platform::url
