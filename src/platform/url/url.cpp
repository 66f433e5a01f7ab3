#include "platform/url/url.h"

#include <vector>

#include "platform/text/ascii.h"

namespace platform::url {

namespace {

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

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

}  // namespace

bool splitTarget(std::string_view target, Target& out) {
  out = Target{};
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    std::size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    out.Scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    out.Host = rest.substr(0, end);
    // RFC 9110, section 4.2.4: userinfo in an http target is an error, as it only serves to
    // disguise the authority (and "a:b@c" would pass for host "a" once a port is cut off).
    if (out.Host.find('@') != std::string_view::npos) return false;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    out.Absolute = true;
  }
  std::size_t q = rest.find('?');
  out.RawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    out.HasQuery = true;
    out.RawQuery = rest.substr(q + 1);
  }
  return true;
}

std::optional<std::string> decodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = text::hexValue(text[i + 1]);
    int lo = text::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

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

}  // namespace platform::url
