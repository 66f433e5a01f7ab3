/*
 * Splits, decodes, normalises and rebuilds URLs, for request targets that arrive and for http URLs
 * to be called. Targets go through splitTarget and decodeTarget, while cleanPath makes a path
 * canonical as a separate step. Outgoing URLs are split into a reference, then setAuthority checks
 * and stores host and port, and setPathAndQuery stores the rest in a form that fits on a request
 * line. resolveLocation combines such a URL with a reference relative to it.
 */
#include "platform/url/url.h"

#include <charconv>

#include "platform/text/ascii.h"

namespace platform::url {

namespace {

// Writes "%" and two upper-case hex digits: byte 0x2F becomes "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// "%" is not kept, so escapePath expects a decoded path: "%20" would come out as "%2520". "?" and
// "#" are escaped too, as they would end the path.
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

// What follows the authority, split at its first "?".
struct PathAndQuery {
  std::string_view path;
  std::string_view query;  // without the "?"
  // Tells "/a?" (an empty query) from "/a" (none).
  bool hasQuery = false;
};

PathAndQuery splitQuery(std::string_view rest) {
  // Later question marks belong to the query: "/a?b?c" splits into "/a" and "b?c".
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return {rest, {}, false};
  return {rest.substr(0, q), rest.substr(q + 1), true};
}

// Takes the authority off the front of `rest`, which follows its "//": everything before the
// first "/" or "?".
std::string_view takeAuthority(std::string_view& rest) {
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // The delimiter stays at the front of `rest`: "h:80/a" yields "h:80" and leaves "/a".
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return authority;
}

// A URI reference split into its components (RFC 3986, appendix B). The fragment is dropped:
// it is never sent.
struct Reference {
  bool hasScheme = false;
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view authority;
  PathAndQuery tail;  // path and query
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

Reference split(std::string_view text) {
  Reference ref;
  // The fragment goes first, so that a ":", "/" or "?" inside it cannot be taken for a delimiter.
  text = text.substr(0, text.find('#'));
  std::size_t stop = text.find_first_of(":/?");
  // A colon ends a scheme only when it comes before any "/" or "?". "a/b:c" is therefore a path,
  // and so is "1a:b", whose first part is no valid scheme.
  if (stop != std::string_view::npos && text[stop] == ':' && isScheme(text.substr(0, stop))) {
    ref.hasScheme = true;
    ref.scheme = text.substr(0, stop);
    text.remove_prefix(stop + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    ref.hasAuthority = true;
    ref.authority = takeAuthority(text);
  }
  ref.tail = splitQuery(text);
  return ref;
}

// True for printable ASCII other than the space. "%" passes, so appendEncoded leaves existing
// escapes alone: "a b%20" becomes "a%20b%20".
bool isVisible(unsigned char c) {
  return c > 0x20 && c < 0x7f;
}

// Appends `text` with every byte that `kept` refuses percent-encoded.
template <class Kept>
void appendEscapedUnless(std::string& out, std::string_view text, Kept kept) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
}

// Keeps a request line well-formed whatever a Location holds.
void appendEncoded(std::string& out, std::string_view text) {
  appendEscapedUnless(out, text, isVisible);
}

// authority = host [ ":" port ]; user information is refused (RFC 9110, section 4.2.4).
bool setAuthority(HttpUrl& url, std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    // A bracketed host holds colons of its own, so the port is looked for after the bracket. "[]"
    // is refused, and the brackets stay part of the host.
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
  // 80 stands when the port is missing or empty, so "h" and "h:" mean the same.
  unsigned value = 80;
  if (!port.empty()) {
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
    // from_chars reports a number too large for `value`, so a long run of digits fails instead of
    // wrapping round.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return false;
  }
  // Nothing is stored before all checks have passed, so a refused authority leaves `url` as it
  // was. The port is written back from its number: "h:0080" is stored as "h:80".
  url.host.assign(host);
  url.port = std::to_string(value);
  url.authority = url.host;
  url.authority.push_back(':');
  url.authority.append(url.port);
  return true;
}

// `path` and `query` must not view the strings of `url` itself, which are cleared before they are
// read.
void setPathAndQuery(HttpUrl& url, std::string_view path, bool hasQuery, std::string_view query) {
  url.path.clear();
  // An empty path is sent as "/" (RFC 9112, section 3.2.1).
  if (path.empty()) {
    url.path = "/";
  } else {
    appendEncoded(url.path, path);
  }
  url.hasQuery = hasQuery;
  url.query.clear();
  if (hasQuery) appendEncoded(url.query, query);
}

// RFC 3986, section 5.2.3; a base with an authority has a path of at least "/".
std::string merge(std::string_view basePath, std::string_view relative) {
  // Replaces what follows the base's last "/": "/a/b" with "c" gives "/a/c". Dot segments are left
  // for removeDotSegments.
  std::string out(basePath.substr(0, basePath.rfind('/') + 1));
  out.append(relative);
  return out;
}

}  // namespace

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
    out.host = takeAuthority(rest);
    // RFC 9110, section 4.2.4: userinfo in an http target is an error, as it only serves to
    // disguise the authority (and "a:b@c" would pass for host "a" once a port is cut off).
    if (out.host.find('@') != std::string_view::npos) return false;
    out.absolute = true;
  }
  PathAndQuery tail = splitQuery(rest);
  out.rawPath = tail.path;
  out.rawQuery = tail.query;
  out.hasQuery = tail.hasQuery;
  return true;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A "+" stays a plus sign. One
// malformed escape refuses the whole text.
std::optional<std::string> decodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" at its end is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = text::hexValue(text[i + 1]);
    int lo = text::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Only the path is decoded; the query stays raw in `parts`, where its escapes still tell data from
// separators.
std::optional<DecodedTarget> decodeTarget(std::string_view target) {
  DecodedTarget out;
  if (!splitTarget(target, out.parts)) return std::nullopt;
  std::optional<std::string> path = decodePercent(out.parts.rawPath);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

// Works on the text alone and always returns a path that begins with "/". "a//b/../c/" becomes
// "/a/c/": the empty element vanishes, ".." removes "/b", and the final slash is kept.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Built in place: ".." drops the last element written, so no list of elements is kept.
  std::string out;
  // The extra byte is for the "/" put in front of a path that has none.
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view element = path.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // `out` is either empty or begins with "/", so a ".." at the root finds nothing to drop and
      // "/../a" gives "/a".
      std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return "/";
  // Looks at the input's last byte, so "/a/b/.." gives "/a" without a slash, whereas "/a/b/../"
  // gives "/a/".
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendEscapedUnless(out, path, keptInPath);
  return out;
}

std::string escapeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    auto c = static_cast<unsigned char>(query[i]);
    // A "%" followed by two hex digits is kept, so text that is already escaped is not escaped
    // twice: "a b%20%zz" becomes "a%20b%20%25zz".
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
  out.reserve(path.size() + (hasQuery ? query.size() + 1 : 0));
  out.append(path);
  // The flag decides, not the length of the query, so an empty query still sends its "?".
  if (hasQuery) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

// Differs from cleanPath in keeping empty segments ("/a//b" stays) and in ending with a slash
// after a final "..": "/a/b/.." gives "/a/". Each pass shortens `input`, which is what ends the
// loop.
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
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      // Leaves the second "/" in place to start the next segment. For "/a/b/../c", `out` holds
      // "/a/b", drops to "/a" and ends as "/a/c".
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 to skip the segment's own leading slash, so one segment moves over
      // with the slash before it.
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
  setPathAndQuery(url, removeDotSegments(ref.tail.path), ref.tail.hasQuery, ref.tail.query);
  return url;
}

std::optional<HttpUrl> resolveLocation(const HttpUrl& base, std::string_view reference) {
  Reference ref = split(reference);
  if (ref.hasScheme) {
    if (!isHttp(ref.scheme)) return std::nullopt;
    // A reference with a scheme stands alone and takes nothing from the base.
    return parseHttpUrl(reference);
  }
  const PathAndQuery& tail = ref.tail;
  HttpUrl url;
  // "//h/x" names a new host and keeps only the scheme.
  if (ref.hasAuthority) {
    if (!setAuthority(url, ref.authority)) return std::nullopt;
    setPathAndQuery(url, removeDotSegments(tail.path), tail.hasQuery, tail.query);
    return url;
  }
  url.host = base.host;
  url.port = base.port;
  url.authority = base.authority;
  // An empty path keeps the base's path. "?q" replaces its query, while an empty reference or a
  // bare fragment repeats the base, query included.
  if (tail.path.empty()) {
    if (tail.hasQuery) {
      setPathAndQuery(url, base.path, true, tail.query);
    } else {
      setPathAndQuery(url, base.path, base.hasQuery, base.query);
    }
  } else if (tail.path.front() == '/') {
    setPathAndQuery(url, removeDotSegments(tail.path), tail.hasQuery, tail.query);
  } else {
    // The merge comes first, so that ".." can climb from the base's directory: base "/a/b" with
    // "../c" merges to "/a/../c" and ends as "/c". The base's query is not carried over.
    setPathAndQuery(url, removeDotSegments(merge(base.path, tail.path)), tail.hasQuery, tail.query);
  }
  return url;
}

}  // namespace platform::url
