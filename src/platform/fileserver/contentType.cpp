/*
 * Maps a file name to a Content-Type value by looking its lower-cased extension up in a hash
 * table. The table starts from the built-in pairs and is then overwritten, key by key, by what the
 * parser finds in a mime.types file. Both the parser and the lookup lower-case extensions the same
 * way, and a match depends on that. An empty result means the name decides nothing, and the
 * charset is added in a separate step.
 */
#include "platform/fileserver/contentType.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/text/ascii.h"

namespace platform::http {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::lowerAscii(c);
  return out;
}

// Counting '\r' as blank lets files with CRLF line ends parse: "text/css css\r" yields "css".
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kBuiltinTypes = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"pdf", "application/pdf"},
}};

}  // namespace

MimeTable parseMimeTypes(std::string_view text) {
  MimeTable table;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be parsed forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }

    std::string_view type;
    while (!line.empty()) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      std::size_t wordEnd = 0;
      while (wordEnd < line.size() && !isBlank(line[wordEnd])) ++wordEnd;
      if (wordEnd == 0) break;
      std::string_view word = line.substr(0, wordEnd);
      line.remove_prefix(wordEnd);
      // The first word is the type; a line with no further words adds nothing.
      if (type.empty()) {
        type = word;
      } else {
        table[lowered(word)] = std::string(type);
      }
    }
  }
  return table;
}

MimeTable loadMimeTable(const char* path) {
  MimeTable table;
  for (const auto& [extension, type] : kBuiltinTypes) {
    table.emplace(std::string(extension), std::string(type));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return table;
  std::ostringstream text;
  text << file.rdbuf();
  // The parsed table owns its strings, so they outlive the temporary text they were cut from.
  for (auto& [extension, type] : parseMimeTypes(text.str())) {
    table[extension] = std::move(type);
  }
  return table;
}

std::string typeForName(const MimeTable& table, std::string_view fileName) {
  // Drops the directories first, so the dot in "v1.css/readme" is not taken for an extension.
  if (std::size_t slash = fileName.rfind('/'); slash != std::string_view::npos) {
    fileName.remove_prefix(slash + 1);
  }
  std::size_t dot = fileName.rfind('.');
  // "README" and "name." give an empty type, while ".css" counts as extension "css".
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return {};
  auto it = table.find(lowered(fileName.substr(dot + 1)));
  return it == table.end() ? std::string() : it->second;
}

// The table lives until the process ends, so later edits to the file go unnoticed.
std::string typeForName(std::string_view fileName) {
  // Initialised once, on first use; C++ makes that thread-safe.
  static const MimeTable table = loadMimeTable("/etc/mime.types");
  return typeForName(table, fileName);
}

std::string withCharset(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kUtf8Types = {
      "text/html",  "text/css", "text/javascript", "application/javascript",
      "text/plain", "text/xml"};
  if (type.find(';') != std::string_view::npos) return std::string(type);
  // Only the comparison uses lower case: "Text/HTML" becomes "Text/HTML; charset=utf-8".
  std::string essence = lowered(type);
  for (std::string_view candidate : kUtf8Types) {
    if (essence == candidate) return std::string(type) + "; charset=utf-8";
  }
  return std::string(type);
}

}  // namespace platform::http
