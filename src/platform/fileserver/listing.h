#pragma once
// The HTML listing of a directory and the escaping it needs. Pure functions; reading the
// directory is directory.h's business.

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct ListingEntry {
  std::string name;
  bool directory = false;
};

// Replaces & < > " ' by character references, so the text is safe in element content and in a
// quoted attribute value.
std::string htmlEscape(std::string_view text);

// A relative reference to the path `path` (no leading "/"): percent-encoded like a path, with
// "./" in front when its first segment holds a ":", which would otherwise read as a scheme.
std::string relativeReference(std::string_view path);

// The listing page: a doctype line, a viewport meta element and a preformatted block with one
// link per entry, sorted by name in byte order; a directory's name gets a trailing "/". The
// link target is relativeReference(name) and, like the link text, HTML-escaped.
std::string listingPage(std::vector<ListingEntry> entries);

}  // namespace platform::http
