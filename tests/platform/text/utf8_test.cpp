/*
 * Holds the UTF-8 helpers to exact byte values: measuring the sequence at the front of a string,
 * appending one code point, and joining a surrogate pair. The first two run over tables, and the
 * lambda closing each instantiation turns a row's name into the test's name. The encoder's
 * expected bytes also go through the length function, so both functions must agree on what is well
 * formed.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

struct SequenceCase {
  const char* name;
  std::string_view bytes;
  // Size of the first sequence alone, so "ab" gives 1. Empty or malformed input gives 0, and input
  // that ends inside a so far valid sequence gives -1.
  int length;
};

class SequenceLengthTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceLengthTest, AcceptsWellFormedSequencesOnly) {
  EXPECT_EQ(sequenceLength(GetParam().bytes), GetParam().length);
}

// The rows sit on the edges of the encoding. E0 80 AF would spell 0x2F in three bytes, ED A0 80
// would be the surrogate 0xD800, and F4 90 80 80 would be 0x110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(Sequences, SequenceLengthTest,
                         testing::Values(SequenceCase{"Empty", "", 0},
                                         SequenceCase{"Ascii", "ab", 1},
                                         SequenceCase{"Two", "\xC3\xA9x", 2},
                                         SequenceCase{"Three", "\xE2\x82\xAC", 3},
                                         SequenceCase{"Four", "\xF0\x9F\x98\x80", 4},
                                         SequenceCase{"LoneContinuation", "\x80", 0},
                                         SequenceCase{"OverlongTwo", "\xC0\xAF", 0},
                                         SequenceCase{"OverlongThree", "\xE0\x80\xAF", 0},
                                         SequenceCase{"Surrogate", "\xED\xA0\x80", 0},
                                         SequenceCase{"LastScalar", "\xF4\x8F\xBF\xBF", 4},
                                         SequenceCase{"PastLastScalar", "\xF4\x90\x80\x80", 0},
                                         SequenceCase{"LeadF5", "\xF5\x80\x80\x80", 0},
                                         SequenceCase{"BrokenThirdByte", "\xE2\x82x", 0},
                                         // A valid beginning cut short is told apart from an error.
                                         SequenceCase{"CutAfterLead", "\xE2", -1},
                                         SequenceCase{"CutAfterTwo", "\xF0\x9F\x98", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EncodeCase {
  const char* name;
  char32_t codePoint;
  std::string_view bytes;
};

class AppendUtf8Test : public testing::TestWithParam<EncodeCase> {};

TEST_P(AppendUtf8Test, WritesTheShortestForm) {
  // A non-empty start shows that the call appends and leaves earlier text alone.
  std::string out = "x";
  appendUtf8(out, GetParam().codePoint);
  EXPECT_EQ(out, "x" + std::string(GetParam().bytes));
  EXPECT_EQ(sequenceLength(GetParam().bytes), static_cast<int>(GetParam().bytes.size()));
}

// Neighbouring rows straddle the points where one more byte is needed: 0x7F fits in one, 0x80
// takes C2 80. The Nul row gives its size explicitly, because a view made from the bare literal
// would stop at the NUL and be empty.
INSTANTIATE_TEST_SUITE_P(CodePoints, AppendUtf8Test,
                         testing::Values(EncodeCase{"Nul", 0, std::string_view("\0", 1)},
                                         EncodeCase{"LastOneByte", 0x7F, "\x7F"},
                                         EncodeCase{"FirstTwoBytes", 0x80, "\xC2\x80"},
                                         EncodeCase{"LastTwoBytes", 0x7FF, "\xDF\xBF"},
                                         EncodeCase{"FirstThreeBytes", 0x800, "\xE0\xA0\x80"},
                                         EncodeCase{"Replacement", kReplacement, "\xEF\xBF\xBD"},
                                         EncodeCase{"FirstFourBytes", 0x10000, "\xF0\x90\x80\x80"},
                                         EncodeCase{"Last", 0x10FFFF, "\xF4\x8F\xBF\xBF"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinSurrogates, PairsCoverTheSupplementaryPlanes) {
  EXPECT_EQ(joinSurrogates(0xD800, 0xDC00), 0x10000u);
  // Traced: 0xD83D - 0xD800 = 0x3D, shifted left by 10 is 0xF400; the low half adds 0x200, and the
  // base 0x10000 makes 0x1F600.
  EXPECT_EQ(joinSurrogates(0xD83D, 0xDE00), 0x1F600u);
  EXPECT_EQ(joinSurrogates(0xDBFF, 0xDFFF), 0x10FFFFu);
  // The two ranges touch at 0xDBFF and 0xDC00, so a bound off by one would show here.
  EXPECT_TRUE(isHighSurrogate(0xD800) && isHighSurrogate(0xDBFF) && !isHighSurrogate(0xDC00));
  EXPECT_TRUE(isLowSurrogate(0xDC00) && isLowSurrogate(0xDFFF) && !isLowSurrogate(0xE000));
}

}  // namespace
}  // namespace platform::text
