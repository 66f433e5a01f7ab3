/*
 * Checks case-insensitive comparison, end trimming and hex digit decoding. The first two are
 * driven by tables: each row becomes a test of its own, run through the one TEST_P body of its
 * suite and named after the row. Hex decoding needs no table, since all 256 byte values are tried.
 */
#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

struct CompareCase {
  // Becomes the test's suffix in GoogleTest, so it must be unique within the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::string_view a;
  std::string_view b;
  bool equal;
};

class EqualsIgnoringCaseTest : public testing::TestWithParam<CompareCase> {};

TEST_P(EqualsIgnoringCaseTest, FoldsAsciiLettersOnly) {
  EXPECT_EQ(equalsIgnoringCase(GetParam().a, GetParam().b), GetParam().equal);
  // The swap puts the longer text first in "Prefix", so a length check that works one way round
  // only is caught.
  EXPECT_EQ(equalsIgnoringCase(GetParam().b, GetParam().a), GetParam().equal);
}

// '@' (0x40) and '`' (0x60) differ only in bit 0x20, just as 'A' and 'a' do, so folding by that
// bit without a range check would fail here. The same goes for 0xA9 and 0x89 in the last row.
INSTANTIATE_TEST_SUITE_P(
    Pairs, EqualsIgnoringCaseTest,
    testing::Values(CompareCase{"Same", "Content-Length", "Content-Length", true},
                    CompareCase{"MixedCase", "content-LENGTH", "Content-Length", true},
                    CompareCase{"BothEmpty", "", "", true},
                    CompareCase{"Prefix", "Content", "Content-Length", false},
                    CompareCase{"OtherLetter", "gzip", "gzap", false},
                    // '@' and '`' sit next to 'A' and 'a'; '[' and '{' next to 'Z' and 'z'.
                    CompareCase{"NeighboursOfA", "@", "`", false},
                    CompareCase{"NeighboursOfZ", "[", "{", false},
                    // Bytes past ASCII are compared as they are, not by any locale.
                    CompareCase{"NonAsciiSame", "\xC3\xA9", "\xC3\xA9", true},
                    CompareCase{"NonAsciiCase", "\xC3\xA9", "\xC3\x89", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view trimmed;
};

class TrimOwsTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimOwsTest, RemovesBlanksAndTabsAtTheEnds) {
  EXPECT_EQ(trimOws(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(Texts, TrimOwsTest,
                         testing::Values(TrimCase{"Nothing", "bytes=0-1", "bytes=0-1"},
                                         TrimCase{"Both", " \tgzip\t ", "gzip"},
                                         TrimCase{"Inner", " a b ", "a b"},
                                         TrimCase{"OnlyBlanks", " \t \t", ""},
                                         TrimCase{"Empty", "", ""},
                                         // Line breaks and other spaces are not OWS.
                                         TrimCase{"LineBreak", "\r\nx\n", "\r\nx\n"},
                                         TrimCase{"VerticalTab", "\vx", "\vx"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HexValue, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, 128 to 255 arrive as negative values; -1 is still expected for them.
    char c = static_cast<char>(b);
    int expected = -1;
    if (b >= '0' && b <= '9') expected = b - '0';
    if (b >= 'a' && b <= 'f') expected = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') expected = b - 'A' + 10;
    EXPECT_EQ(hexValue(c), expected) << "byte " << b;
  }
}

}  // namespace
}  // namespace platform::text
