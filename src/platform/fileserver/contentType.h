#pragma once
// Content types of served files from the file name's extension; when the extension names none,
// the file server sniffs the type from the first bytes of the file (sniff.h).

#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::http {

// Extension in lower case, without the dot -> media type.
using MimeTable = std::unordered_map<std::string, std::string>;

// Reads the mime.types format: "type ext ext ..." per line, "#" starts a comment. Extensions
// are lower-cased; a later line wins over an earlier one.
MimeTable parseMimeTypes(std::string_view text);

// The common web types (.html .htm .css .js .mjs .json .png .jpg .jpeg .gif .svg .webp .ico
// .wasm .txt .xml .pdf), overlaid with the entries of the mime.types file at `path` where it
// can be read, so the file wins and the built-in table fills its gaps.
MimeTable loadMimeTable(const char* path);

// The type for `fileName`'s extension (text after the last "." of the last path element,
// letter case ignored) in `table`; empty when there is none.
std::string typeForName(const MimeTable& table, std::string_view fileName);

// typeForName over /etc/mime.types, loaded on first use; safe to call from any thread.
std::string typeForName(std::string_view fileName);

// Adds "; charset=utf-8" to text/html, text/css, text/javascript, application/javascript,
// text/plain and text/xml when the type carries no parameter: the page directory is taken to
// hold UTF-8 text. Every other type, and any type with a parameter, is returned as given.
std::string withCharset(std::string_view type);

}  // namespace platform::http
