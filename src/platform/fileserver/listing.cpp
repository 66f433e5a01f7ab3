/*
 * Builds the HTML page of a directory from its entries. Each name becomes both a link target and a
 * visible text: the target goes through relativeReference and then htmlEscape, the text through
 * htmlEscape alone.
 */
#include "platform/fileserver/listing.h"

#include <algorithm>

#include "platform/url/url.h"

namespace platform::http {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// "a:b" becomes "./a:b", since a client would else read "a" as a scheme; "x/a:b" stays. With no
// slash, find gives npos, which is above any colon position.
std::string relativeReference(std::string_view path) {
  std::string escaped = url::escapePath(path);
  std::size_t colon = escaped.find(':');
  // RFC 3986, section 4.2: a relative path whose first segment holds ":" needs a "./" prefix.
  if (colon != std::string::npos && colon < escaped.find('/')) escaped.insert(0, "./");
  return escaped;
}

std::string listingPage(std::vector<ListingEntry> entries) {
  // Compares bytes, so "B" comes before "a"; the slash of a directory is added later and has no
  // part in the order.
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const ListingEntry& entry : entries) {
    std::string name = entry.directory ? entry.name + "/" : entry.name;
    page += "<a href=\"";
    page += htmlEscape(relativeReference(name));
    page += "\">";
    page += htmlEscape(name);
    page += "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

}  // namespace platform::http
