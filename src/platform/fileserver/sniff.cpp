/*
 * Guesses a content type from a file's leading bytes by trying rules in a fixed order and
 * returning at the first hit. sniffContentType runs the HTML tags, the masked signature tables
 * through firstMatch and matches, and three hand-written parsers for formats that a fixed pattern
 * cannot describe. If nothing hits, a scan for binary bytes picks between the two fallback types.
 * The tables are constant and the matchers keep no state, so moving a rule can change the answer
 * only for input that several rules accept.
 */
#include "platform/fileserver/sniff.h"

#include <array>
#include <cstdint>
#include <string_view>

// The order of the rules: HTML tags, the scriptable and text rows, then the image,
// audio/video, font and archive pattern tables, then text or binary.

namespace platform::http {

namespace {

using namespace std::string_view_literals;

bool isWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, LF, FF, CR and ESC (0x1B) are left out, and so are the bytes from 0x80 up, so UTF-8 text
// and terminal output with escape sequences still count as text.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Makes the byte unsigned, since plain char may be signed and 0xFF would then compare as -1. The
// index is not checked; callers must keep it below the size.
unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// A row of one of the standard's tables: the input, masked byte by byte, must equal Pattern,
// after leading whitespace bytes when SkipWhitespace is set.
struct Signature {
  // The pattern and the mask must have equal length, as matches indexes both with one counter.
  // Where the mask is 0x00 the pattern must hold 0x00 too, or the row can never match.
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  std::string_view type;
};

bool matches(std::string_view input, const Signature& sig) {
  if (input.size() < sig.pattern.size()) return false;
  std::size_t s = 0;
  if (sig.skipWhitespace) {
    while (s < input.size() && isWhitespaceByte(at(input, s))) ++s;
  }
  // Checked again because skipped whitespace uses up input; s never exceeds the size, so the
  // subtraction cannot wrap.
  if (input.size() - s < sig.pattern.size()) return false;
  for (std::size_t p = 0; p < sig.pattern.size(); ++p) {
    if ((at(input, s + p) & at(sig.mask, p)) != at(sig.pattern, p)) return false;
  }
  return true;
}

// An empty view means no match, so no row may have an empty type. The tables' types are string
// literals, so the view stays valid after the call.
template <std::size_t N>
std::string_view firstMatch(std::string_view input, const std::array<Signature, N>& table) {
  for (const Signature& sig : table) {
    if (matches(input, sig)) return sig.type;
  }
  return {};
}

// The HTML rows: after whitespace bytes, the tag in any letter case, then a tag-terminating
// byte (space or ">"). Letters are listed upper case.
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool matchesHtmlTag(std::string_view input, std::string_view tag) {
  std::size_t s = 0;
  while (s < input.size() && isWhitespaceByte(at(input, s))) ++s;
  if (input.size() - s < tag.size() + 1) return false;
  for (std::size_t p = 0; p < tag.size(); ++p) {
    unsigned char c = at(input, s + p);
    unsigned char want = at(tag, p);
    bool letter = want >= 'A' && want <= 'Z';
    // Clearing bit 0x20 folds a letter to upper case (0x62 becomes 0x42). Other tag characters are
    // compared as they are, because the mask would spoil them: "<" is 0x3C and would become 0x1C.
    if ((letter ? (c & 0xDF) : c) != want) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<b>" matches "<B", "<br>" does
  // not.
  unsigned char terminator = at(input, s + tag.size());
  return terminator == 0x20 || terminator == 0x3E;
}

constexpr std::array<Signature, 2> kScriptableRows = {{
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
}};

// PostScript and the byte order marks. The marks carry the charset they declare, so that the
// charset rule of the file server leaves them alone.
constexpr std::array<Signature, 4> kTextRows = {{
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
}};

// The sv suffix keeps the whole literal; a view converted from a plain literal would end at its
// first NUL, leaving the icon patterns empty. The zero mask in the RIFF row skips the size field,
// which differs from file to file.
constexpr std::array<Signature, 8> kImageRows = {{
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
}};

// The A of AIFF and AVI is written \x41 because a hex escape takes in every hex digit after it:
// "\x00A" would be a single character. The RIFF rows are told apart only from byte 8 on.
constexpr std::array<Signature, 6> kAudioVideoRows = {{
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
}};

// Adjacent literals are joined before the suffix applies, so the view covers both lines. The mask
// ignores all but the last two bytes, so only the letters LP at their fixed offset count.
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

constexpr std::array<Signature, 6> kFontRows = {{
    {kEotPattern, kEotMask, false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"},
}};

constexpr std::array<Signature, 3> kArchiveRows = {{
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar \x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
}};

// An ISO base media file: an "ftyp" box whose brands include "mp4".
bool matchesMp4(std::string_view s) {
  if (s.size() < 12) return false;
  // The box size is big-endian: 0x00000018 means 24 bytes, so the loop below looks at the brands
  // at 16 and 20.
  std::uint32_t boxSize = (std::uint32_t{at(s, 0)} << 24) | (std::uint32_t{at(s, 1)} << 16) |
                          (std::uint32_t{at(s, 2)} << 8) | std::uint32_t{at(s, 3)};
  // The whole box must lie in the input, so one longer than kSniffLength is not recognised.
  if (s.size() < boxSize || boxSize % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 are the major brand's version; the compatible brands follow.
  for (std::size_t i = 16; i < boxSize && i + 3 <= s.size(); i += 4) {
    if (s.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element (id 0x42 0x82) says "webm", perhaps after NUL padding.
bool matchesWebm(std::string_view s) {
  if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t i = 4; i < s.size() && i < 38; ++i) {
    if (i + 1 >= s.size() || at(s, i) != 0x42 || at(s, i + 1) != 0x82) continue;
    i += 2;
    if (i >= s.size()) return false;
    // The width of an EBML variable-size integer is one more than its leading zero bits.
    std::size_t width = 1;
    // Only the width of the length field matters here; its value is not used. 0x84 has its top bit
    // set, so one byte is skipped; 0x40 has one leading zero, so two are.
    for (unsigned mask = 0x80; width < 8 && (at(s, i) & mask) == 0; mask >>= 1) ++width;
    i += width;
    // Asks for more than four bytes after the length field. The NUL loop stops at the end at the
    // latest, so substr never starts past it.
    if (i + 4 >= s.size()) return false;
    while (i < s.size() && at(s, i) == 0x00) ++i;
    return s.substr(i, 4) == "webm";
  }
  return false;
}

// An MPEG audio Layer III frame header at `s`; sets the frame's length in bytes.
bool mp3FrameAt(std::string_view in, std::size_t s, std::size_t& frameLength) {
  static constexpr std::array<unsigned, 15> kMpeg1Rates = {0,      32000,  40000,  48000,  56000,
                                                           64000,  80000,  96000,  112000, 128000,
                                                           160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<unsigned, 15> kMpeg2Rates = {0,     8000,   16000,  24000,  32000,
                                                           40000, 48000,  56000,  64000,  80000,
                                                           96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<unsigned, 3> kSampleRates = {44100, 48000, 32000};

  if (s + 4 > in.size()) return false;
  unsigned char b1 = at(in, s + 1), b2 = at(in, s + 2);
  if (at(in, s) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  unsigned version = (b1 & 0x18) >> 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
  unsigned layer = (b1 & 0x06) >> 1;    // 1 is Layer III
  unsigned bitrateIndex = (b2 & 0xF0) >> 4;
  unsigned sampleRateIndex = (b2 & 0x0C) >> 2;
  // Also guards the table lookups: bitrate index 15 and sample rate index 3 lie past the ends of
  // the arrays.
  if (version == 1 || layer != 1 || bitrateIndex == 15 || sampleRateIndex == 3) return false;

  bool mpeg1 = version == 3;
  unsigned bitrate = mpeg1 ? kMpeg1Rates[bitrateIndex] : kMpeg2Rates[bitrateIndex];
  unsigned sampleRate = kSampleRates[sampleRateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  unsigned padding = (b2 & 0x02) >> 1;
  // Bytes FF FB 90 mean MPEG-1, 128000 bit/s, 44100 Hz, no padding: 144 * 128000 / 44100 rounds
  // down to 417, where the next header must start.
  frameLength = (mpeg1 ? 144u : 72u) * bitrate / sampleRate + padding;
  return true;
}

// Two Layer III frame headers, the second where the first frame ends.
bool matchesMp3WithoutId3(std::string_view s) {
  std::size_t length = 0, ignored = 0;
  if (!mp3FrameAt(s, 0, length)) return false;
  // Bitrate index 0 gives a length of 0 or 1. Without the lower bound, length 0 would test the
  // first header twice and accept it.
  if (length < 4 || length > s.size()) return false;
  // The second header must fit too, so with 512 bytes of input a first frame longer than 508 bytes
  // is not recognised.
  return mp3FrameAt(s, length, ignored);
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  // substr clamps the count, so a shorter head is fine; an empty one matches no rule and ends as
  // text/plain.
  head = head.substr(0, kSniffLength);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(head, tag)) return "text/html";
  }
  if (auto type = firstMatch(head, kScriptableRows); !type.empty()) return std::string(type);
  if (auto type = firstMatch(head, kTextRows); !type.empty()) return std::string(type);
  if (auto type = firstMatch(head, kImageRows); !type.empty()) return std::string(type);
  if (auto type = firstMatch(head, kAudioVideoRows); !type.empty()) return std::string(type);
  if (matchesMp4(head)) return "video/mp4";
  if (matchesWebm(head)) return "video/webm";
  if (matchesMp3WithoutId3(head)) return "audio/mpeg";
  if (auto type = firstMatch(head, kFontRows); !type.empty()) return std::string(type);
  if (auto type = firstMatch(head, kArchiveRows); !type.empty()) return std::string(type);

  for (char c : head) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace platform::http
