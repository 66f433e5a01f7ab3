/*
 * Checks how a media type is found for a file, in three independent steps. Sniffing looks at the
 * leading bytes and answers with a type for any input, falling back to text/plain or
 * application/octet-stream. The table functions parse lines of a type followed by its extensions,
 * lay such a file over a built-in table and look a name up by its last extension, giving an empty
 * string when nothing matches. The last step appends a UTF-8 charset to a fixed set of types.
 */
#include "platform/fileserver/contentType.h"
#include "platform/fileserver/sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers/tempDir.h"

namespace platform::http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string and not a C string, because many heads contain NUL bytes that would cut it
  // short.
  std::string head;
  const char* type;
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, IdentifiesUnknownType) {
  EXPECT_EQ(sniffContentType(GetParam().head), GetParam().type);
}

// Two MPEG-1 Layer III frame headers (128 kbit/s, 44.1 kHz: 417-byte frames) and an EBML
// header with DocType "webm", as real files begin.
std::string mp3Frames() {
  // The s suffix keeps the trailing NUL: built from a plain literal, the string would stop after
  // three bytes.
  std::string frame = "\xFF\xFB\x90\x00"s;
  // Four header bytes and 413 of filler make 417, so the second header starts exactly where the
  // first frame ends. The whole head is 461 bytes, which fits in the 512-byte window.
  return frame + std::string(413, '\x55') + frame + std::string(40, '\x55');
}
const std::string kWebmHead =
    "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
    "\x42\x82\x84webm\x42\x87\x81\x02"s;

// Some letters are spelled as escapes or split off, such as \x41VI and "abc\x00" "def", because a
// hex digit after an escape would be read as part of it. The MP4 heads begin with a box size: 0x18
// is 24, the full length given, whereas 0x1000 is 4096 and exceeds the 16 bytes present, so that
// head is not accepted. The single MP3 header fails because no second one follows at offset 417.
// In the window cases a NUL at index 511 still counts, but at index 512 it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Heads, SniffTest,
    testing::Values(
        // Scriptable types: HTML tags after whitespace, any letter case, then space or ">".
        SniffCase{"Doctype", "<!DOCTYPE html><title>x</title>", "text/html"},
        SniffCase{"DoctypeAfterWhitespace", " \t\r\n\f<!doctype HTML>", "text/html"},
        SniffCase{"HtmlMixedCase", "<HtMl lang=en>", "text/html"},
        SniffCase{"ScriptTag", "<script>alert(1)</script>", "text/html"},
        SniffCase{"BoldTag", "<b>bold</b>", "text/html"},
        SniffCase{"Comment", "<!-- note -->", "text/html"},
        SniffCase{"TagNeedsTerminator", "<htmlx>", "text/plain"},
        SniffCase{"TagCutShort", "<html", "text/plain"},
        SniffCase{"Xml", "  <?xml version=\"1.0\"?><a/>", "text/xml"},
        SniffCase{"Pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"PdfNotAfterWhitespace", " %PDF-1.7\n", "text/plain"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
        // Byte order marks, with the charset they declare.
        SniffCase{"Utf16BeBom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LeBom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        // Images.
        SniffCase{"Gif87", "GIF87a....", "image/gif"},
        SniffCase{"Gif89", "GIF89a....", "image/gif"},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        SniffCase{"Bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
        SniffCase{"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"Webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        // Audio and video.
        SniffCase{"Wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"Avi", "RIFF\x24\x00\x00\x00\x41VI LIST"s, "video/avi"},
        SniffCase{"Aiff", "FORM\x00\x00\x00\x10\x41IFFCOMM"s, "audio/aiff"},
        SniffCase{"Ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"Mp3WithId3", "ID3\x04\x00"s, "audio/mpeg"},
        SniffCase{"Mp3WithoutId3", mp3Frames(), "audio/mpeg"},
        SniffCase{"Mp3OneFrameOnly", "\xFF\xFB\x90\x00"s + std::string(60, '\x01'),
                  "application/octet-stream"},
        SniffCase{"Mp4MajorBrand",
                  "\x00\x00\x00\x18"
                  "ftypmp42\x00\x00\x00\x00isommp42"s,
                  "video/mp4"},
        SniffCase{"Mp4CompatibleBrand",
                  "\x00\x00\x00\x18"
                  "ftypisom\x00\x00\x02\x00iso2mp41"s,
                  "video/mp4"},
        SniffCase{"Mp4BoxLargerThanInput",
                  "\x00\x00\x10\x00"
                  "ftypmp42\x00\x00\x00\x00"s,
                  "application/octet-stream"},
        SniffCase{"Webm", kWebmHead, "video/webm"},
        // Fonts and archives.
        SniffCase{"Woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        SniffCase{"TrueType", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
        SniffCase{"OpenType", "OTTO\x00\x0A"s, "font/otf"},
        SniffCase{"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"Rar", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
        // Text or binary.
        SniffCase{"PlainText", "just some words\r\n\tand a tab\f", "text/plain"},
        SniffCase{"Empty", "", "text/plain"},
        SniffCase{"EscapeIsText", "colour \x1B[31mred\x1B[0m", "text/plain"},
        SniffCase{"NulIsBinary",
                  "abc\x00"
                  "def"s,
                  "application/octet-stream"},
        SniffCase{"ControlIsBinary", "abc\x01", "application/octet-stream"},
        // Only the first 512 bytes count.
        SniffCase{"BinaryPastWindow", std::string(512, 'a') + "\x00"s, "text/plain"},
        SniffCase{"BinaryAtWindowEnd", std::string(511, 'a') + "\x00"s,
                  "application/octet-stream"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MimeTypes, ParsesTheFileFormat) {
  // The input mixes tabs and spaces, a blank line, a type without extensions and a CRLF ending.
  // "one" is claimed twice so that the order of lines matters, and "three" stands behind a # so
  // that it would be registered if comments were cut only at the start of a line.
  MimeTable table = parseMimeTypes(
      "# a comment line\n"
      "text/x-one\tone ONE2\n"
      "\n"
      "application/x-none\n"
      "application/x-two two # trailing comment three\r\n"
      "text/x-later one\n");
  EXPECT_EQ(typeForName(table, "a.one"), "text/x-later") << "a later line wins";
  EXPECT_EQ(typeForName(table, "a.one2"), "text/x-one") << "extensions are lower-cased";
  EXPECT_EQ(typeForName(table, "a.two"), "application/x-two") << "CR at line end dropped";
  EXPECT_EQ(typeForName(table, "a.three"), "") << "comment text is no extension";
  // A type without extensions adds nothing to the table, and a name without a dot has no extension
  // to look up.
  EXPECT_EQ(typeForName(table, "x-none"), "");
}

// Only the part after the last "/" is searched, and there the last dot decides, so
// "archive.tar.png" is looked up as "png". A trailing dot leaves an empty extension and finds
// nothing, while ".html" counts as an extension even though no name precedes it. Letter case is
// folded.
TEST(MimeTypes, ExtensionIsTakenFromTheLastElement) {
  MimeTable table = parseMimeTypes("text/html html\nimage/png png\n");
  EXPECT_EQ(typeForName(table, "/site/index.HTML"), "text/html");
  EXPECT_EQ(typeForName(table, "archive.tar.png"), "image/png");
  EXPECT_EQ(typeForName(table, "/dir.html/README"), "") << "a dot in a directory name";
  EXPECT_EQ(typeForName(table, "name."), "");
  EXPECT_EQ(typeForName(table, "noextension"), "");
  EXPECT_EQ(typeForName(table, ".html"), "text/html");
}

TEST(MimeTypes, FileOverlaysBuiltinTable) {
  support::TempDir dir("mimetypes_test");
  const std::string path =
      dir.write("mime.types", "text/x-site-html html\napplication/x-extra extra\n");

  // Overlaying works per extension: "html" is replaced, "extra" added, and "png", which the file
  // does not mention, keeps its built-in type.
  MimeTable overlaid = loadMimeTable(path.c_str());
  EXPECT_EQ(typeForName(overlaid, "a.html"), "text/x-site-html") << "the file wins";
  EXPECT_EQ(typeForName(overlaid, "a.extra"), "application/x-extra");
  EXPECT_EQ(typeForName(overlaid, "a.png"), "image/png") << "built-in fills the gaps";

  // A file that cannot be opened is no error; the result is then the built-in table alone.
  MimeTable builtin = loadMimeTable("/nonexistent/mime.types");
  // Requires merely that these common extensions have some type, which leaves the exact strings
  // open except for the two checked below.
  for (const char* ext : {"html", "htm", "css", "js", "mjs", "json", "png", "jpg", "jpeg", "gif",
                          "svg", "webp", "ico", "wasm", "txt", "xml", "pdf"}) {
    EXPECT_NE(typeForName(builtin, std::string("f.") + ext), "") << ext;
  }
  EXPECT_EQ(typeForName(builtin, "f.js"), "text/javascript");
  EXPECT_EQ(typeForName(builtin, "f.svg"), "image/svg+xml");
}

// The charset goes to a chosen list and not to everything under text/: text/markdown stays bare,
// while application/javascript gets it. Matching ignores letter case but keeps the caller's
// spelling, and a type that already has a charset is returned as it is, so a sniffed UTF-16 type
// is not relabelled.
TEST(MimeTypes, CharsetRule) {
  EXPECT_EQ(withCharset("text/html"), "text/html; charset=utf-8");
  EXPECT_EQ(withCharset("text/css"), "text/css; charset=utf-8");
  EXPECT_EQ(withCharset("text/javascript"), "text/javascript; charset=utf-8");
  EXPECT_EQ(withCharset("application/javascript"), "application/javascript; charset=utf-8");
  EXPECT_EQ(withCharset("text/plain"), "text/plain; charset=utf-8");
  EXPECT_EQ(withCharset("text/xml"), "text/xml; charset=utf-8");
  EXPECT_EQ(withCharset("Text/HTML"), "Text/HTML; charset=utf-8");
  EXPECT_EQ(withCharset("text/plain; charset=utf-16le"), "text/plain; charset=utf-16le");
  EXPECT_EQ(withCharset("application/xml"), "application/xml");
  EXPECT_EQ(withCharset("application/json"), "application/json");
  EXPECT_EQ(withCharset("image/png"), "image/png");
  EXPECT_EQ(withCharset("text/markdown"), "text/markdown");
}

}  // namespace
}  // namespace platform::http
