// The client's URLs and the server's request-target split. The input up to its first NUL byte is
// the base URL and the rest the reference; without a NUL the base is the one of RFC 3986's
// examples and the whole input is the reference. The whole input is also parsed as a URL and
// split as a request target.
//
// Properties: every URL that parses or resolves has a host and a path and query made only of
// visible ASCII (nothing that could end or split a request line or a header), a port that is a
// number below 65536 written without leading zeros, no "." or ".." path segment, and parses
// again from its own authority and target into the very same URL; an absolute http reference
// resolves as it parses on its own and an empty one gives the base; dot-segment removal is
// idempotent on absolute paths; the target split gives back the target's bytes and refuses
// exactly the targets url.h names, and the
// decoded target is that split with its path percent-decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/url/url.h"

namespace {

using platform::url::HttpUrl;

bool visible(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

bool sameUrl(const HttpUrl& a, const HttpUrl& b) {
  return a.host == b.host && a.port == b.port && a.authority == b.authority && a.path == b.path &&
         a.query == b.query && a.hasQuery == b.hasQuery;
}

std::string shown(const HttpUrl& url) {
  return url.authority + " " + url.target();
}

bool hasDotSegment(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

void checkUrl(const HttpUrl& url, std::string_view from) {
  fuzz::check(!url.host.empty() && visible(url.host), "host empty or not visible ASCII", from);
  fuzz::check(!url.port.empty() && url.port.size() <= 5 && (url.port == "0" || url.port[0] != '0'),
              "port not in its shortest form", from);
  unsigned port = 0;
  for (char c : url.port) {
    fuzz::check(c >= '0' && c <= '9', "port not digits", from);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  fuzz::check(port <= 65535, "port above 65535", from);
  fuzz::check(url.authority == url.host + ":" + url.port, "authority is not host:port", from);
  fuzz::check(url.path.starts_with('/'), "path does not begin with /", from);
  fuzz::check(visible(url.path) && visible(url.query), "control or non-ASCII byte in target", from);
  fuzz::check(
      url.path.find_first_of("?#") == std::string::npos && url.query.find('#') == std::string::npos,
      "? or # left inside the path or query", from);
  fuzz::check(url.hasQuery || url.query.empty(), "query without hasQuery", from);
  fuzz::check(!hasDotSegment(url.path), "dot segment left in the path", from);
  std::optional<HttpUrl> again =
      platform::url::parseHttpUrl("http://" + url.authority + url.target());
  fuzz::check(again.has_value(), "URL does not parse again: " + shown(url), from);
  fuzz::check(sameUrl(*again, url),
              "URL parses again differently: " + shown(url) + " -> " + shown(*again), from);
}

void checkSplit(std::string_view target) {
  platform::url::Target t;
  bool accepted = platform::url::splitTarget(target, t);
  // url.h: refused when empty, beginning with "://", or absolute-form with userinfo; absolute
  // form when "://" follows a scheme holding no "/" or "?"; anything else is a path.
  std::size_t colon = target.find("://");
  bool absolute = !target.empty() && target.front() != '/' && colon != std::string_view::npos &&
                  colon > 0 &&
                  target.substr(0, colon).find_first_of("/?") == std::string_view::npos;
  bool expected = !target.empty() && colon != 0;
  if (absolute) {
    std::string_view rest = target.substr(colon + 3);
    expected = rest.substr(0, rest.find_first_of("/?")).find('@') == std::string_view::npos;
  }
  fuzz::check(accepted == expected,
              accepted ? "target split that should be refused" : "target refused that should split",
              target);
  if (!accepted) return;
  std::string joined;
  if (t.absolute) {
    joined.append(t.scheme).append("://").append(t.host);
    fuzz::check(t.host.find_first_of("/?@") == std::string_view::npos, "host holds / ? or @",
                target);
    fuzz::check(t.rawPath.empty() || t.rawPath.front() == '/', "absolute path not from /", target);
  } else {
    fuzz::check(t.scheme.empty() && t.host.empty(), "origin form with a host", target);
  }
  fuzz::check(t.absolute == absolute, "absolute form misjudged", target);
  joined.append(t.rawPath);
  fuzz::check(t.rawPath.find('?') == std::string_view::npos, "? inside the path", target);
  if (t.hasQuery) joined.append("?").append(t.rawQuery);
  fuzz::check(t.hasQuery || t.rawQuery.empty(), "query without hasQuery", target);
  fuzz::check(joined == target, "the parts do not make the target again", target);

  std::optional<platform::url::DecodedTarget> decoded = platform::url::decodeTarget(target);
  std::optional<std::string> path = platform::url::decodePercent(t.rawPath);
  fuzz::check(decoded.has_value() == path.has_value(),
              "decodeTarget and decodePercent disagree on the path", target);
  if (decoded) {
    fuzz::check(decoded->path == *path && decoded->parts.rawPath == t.rawPath &&
                    decoded->parts.rawQuery == t.rawQuery && decoded->parts.host == t.host,
                "decodeTarget differs from splitTarget and decodePercent", target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view baseText = "http://a/b/c/d;p?q";
  std::string_view reference = input;
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    baseText = input.substr(0, nul);
    reference = input.substr(nul + 1);
  }

  checkSplit(input);
  if (std::optional<HttpUrl> whole = platform::url::parseHttpUrl(input)) checkUrl(*whole, input);

  std::optional<HttpUrl> base = platform::url::parseHttpUrl(baseText);
  if (!base) return 0;
  checkUrl(*base, baseText);
  std::optional<HttpUrl> resolved = platform::url::resolveLocation(*base, reference);
  if (resolved) checkUrl(*resolved, reference);
  if (reference.empty()) {
    fuzz::check(resolved && sameUrl(*resolved, *base), "empty reference is not the base", input);
  }
  std::optional<HttpUrl> alone = platform::url::parseHttpUrl(reference);
  if (alone) {
    fuzz::check(resolved && sameUrl(*resolved, *alone),
                "absolute reference resolves otherwise than it parses", input);
  }

  if (reference.starts_with('/')) {
    std::string once = platform::url::removeDotSegments(reference);
    fuzz::check(!hasDotSegment(once), "dot segment left by removeDotSegments", reference);
    fuzz::check(platform::url::removeDotSegments(once) == once,
                "removeDotSegments is not idempotent", reference);
  }
  return 0;
}
