/*
 * Checks how a Range header field and a file size become a plan, and how the parts of a multipart
 * answer are framed. One table maps fields to the three outcomes partial, unsatisfiable and whole.
 * Separate tests pin the byte cap on multipart answers, which depends on a constant, and the exact
 * line breaks around the parts.
 */
#include "platform/fileserver/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

using Outcome = RangePlan::Outcome;

struct RangeCase {
  // Also becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters and digits, without blanks.
  const char* name;
  std::string field;
  std::uint64_t size;
  Outcome outcome;
  // A range is a start and a length, not a first and a last byte: `bytes=0-9` is {0, 10}, and
  // `bytes=-10` of 100 bytes is {90, 10}.
  std::vector<ByteRange> ranges;  // partial only
};

class PlanRangesTest : public testing::TestWithParam<RangeCase> {};

TEST_P(PlanRangesTest, DecidesTheAnswer) {
  const RangeCase& c = GetParam();
  RangePlan plan = planRanges(c.field, c.size);
  EXPECT_EQ(plan.result, c.outcome);
  if (c.outcome == Outcome::partial) {
    EXPECT_EQ(plan.ranges, c.ranges);
  }
}

// Builds one-byte ranges at even offsets: a count of 3 gives `bytes=0-0,2-2,4-4`. The gap of one
// byte keeps them from overlapping, so the number of ranges is the one reason left to refuse the
// field. With the table's size of 100 they all lie inside the file for counts up to 50.
std::string manyRanges(int count) {
  std::string field = "bytes=";
  for (int i = 0; i < count; ++i) {
    if (i > 0) field += ",";
    field += std::to_string(i * 2) + "-" + std::to_string(i * 2);
  }
  return field;
}

// A syntax error or an overlap decides for the whole field, while a range past the end is merely
// dropped as long as another one can be met. For an empty file the form matters: `bytes=0-` is
// unsatisfiable, but the suffix `bytes=-5` gives the whole file.
INSTANTIATE_TEST_SUITE_P(
    Fields, PlanRangesTest,
    testing::Values(
        // Satisfiable forms (RFC 9110, section 14.1.2).
        RangeCase{"Closed", "bytes=0-9", 100, Outcome::partial, {{0, 10}}},
        RangeCase{"SingleByte", "bytes=99-99", 100, Outcome::partial, {{99, 1}}},
        RangeCase{"Open", "bytes=90-", 100, Outcome::partial, {{90, 10}}},
        RangeCase{"Suffix", "bytes=-10", 100, Outcome::partial, {{90, 10}}},
        RangeCase{"SuffixLongerThanFile", "bytes=-200", 100, Outcome::partial, {{0, 100}}},
        RangeCase{"LastPastEndIsCut", "bytes=95-200", 100, Outcome::partial, {{95, 5}}},
        RangeCase{"HugeNumberSaturates",
                  "bytes=0-99999999999999999999999",
                  100,
                  Outcome::partial,
                  {{0, 100}}},
        RangeCase{"UnitLetterCase", "BYTES=0-0", 100, Outcome::partial, {{0, 1}}},
        RangeCase{"BlanksAroundField", " bytes=0-0 ", 100, Outcome::partial, {{0, 1}}},
        // Several ranges keep the order of the field.
        RangeCase{"TwoInOrderGiven", "bytes=50-59,0-9", 100, Outcome::partial, {{50, 10}, {0, 10}}},
        RangeCase{"ListWithBlanks", "bytes=0-1 , 5-6", 100, Outcome::partial, {{0, 2}, {5, 2}}},
        RangeCase{"EmptyListElements", "bytes=0-1,,5-6,", 100, Outcome::partial, {{0, 2}, {5, 2}}},
        RangeCase{"AdjacentIsNoOverlap", "bytes=0-4,5-9", 100, Outcome::partial, {{0, 5}, {5, 5}}},
        RangeCase{"UnsatisfiableOnesDropped", "bytes=100-200,0-1", 100, Outcome::partial, {{0, 2}}},
        RangeCase{"AtRangeLimit", manyRanges(kMaxRanges), 100, Outcome::partial,
                  [] {
                    // Mirrors manyRanges(): range number i starts at 2 * i and is one byte long.
                    // It is built in a loop so that it follows kMaxRanges when that changes.
                    std::vector<ByteRange> r;
                    for (std::uint64_t i = 0; i < kMaxRanges; ++i) r.push_back({i * 2, 1});
                    return r;
                  }()},
        // Nothing satisfiable: 416 (section 14.1.1).
        RangeCase{"FirstAtEnd", "bytes=100-", 100, Outcome::unsatisfiable, {}},
        RangeCase{"ZeroSuffix", "bytes=-0", 100, Outcome::unsatisfiable, {}},
        RangeCase{"AllPastEnd", "bytes=100-200,150-", 100, Outcome::unsatisfiable, {}},
        RangeCase{"EmptyFileOpenRange", "bytes=0-", 0, Outcome::unsatisfiable, {}},
        // Invalid or refused: the field is ignored and the whole file sent.
        RangeCase{"LastBeforeFirst", "bytes=9-0", 100, Outcome::whole, {}},
        RangeCase{"NotANumber", "bytes=abc", 100, Outcome::whole, {}},
        RangeCase{"NoDash", "bytes=5", 100, Outcome::whole, {}},
        RangeCase{"DashOnly", "bytes=-", 100, Outcome::whole, {}},
        RangeCase{"SuffixNotANumber", "bytes=-x", 100, Outcome::whole, {}},
        RangeCase{"LastNotANumber", "bytes=0-x", 100, Outcome::whole, {}},
        RangeCase{"SignedNumber", "bytes=+1-2", 100, Outcome::whole, {}},
        RangeCase{"BlankInsideRange", "bytes=0 -1", 100, Outcome::whole, {}},
        RangeCase{"NoRanges", "bytes=", 100, Outcome::whole, {}},
        RangeCase{"OnlyCommas", "bytes=,,", 100, Outcome::whole, {}},
        RangeCase{"OtherUnit", "items=0-1", 100, Outcome::whole, {}},
        RangeCase{"NoEquals", "bytes 0-1", 100, Outcome::whole, {}},
        RangeCase{"OneBadRangeSpoilsAll", "bytes=0-1,x", 100, Outcome::whole, {}},
        RangeCase{"Overlapping", "bytes=0-9,5-14", 100, Outcome::whole, {}},
        RangeCase{"OverlappingOutOfOrder", "bytes=50-59,0-99", 100, Outcome::whole, {}},
        RangeCase{"RepeatedRange", "bytes=0-0,0-0", 100, Outcome::whole, {}},
        RangeCase{"PastRangeLimit", manyRanges(kMaxRanges + 1), 100, Outcome::whole, {}},
        RangeCase{"SuffixOfEmptyFile", "bytes=-5", 0, Outcome::whole, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanRanges, MultipartIsBoundedInBytes) {
  const std::uint64_t size = 4 * kMaxMultipartBytes;
  const std::uint64_t half = kMaxMultipartBytes / 2;
  // Gives two ranges with a gap between them, so that overlap plays no part. If the cap were 100,
  // half would be 50 and field(50) would be `bytes=0-49,100-149`, exactly 100 bytes; field(51)
  // ends at 150 and asks for 101. The file is four caps long, so the second range is not cut at
  // its end.
  auto field = [&](std::uint64_t secondLength) {
    return "bytes=0-" + std::to_string(half - 1) + "," + std::to_string(2 * half) + "-" +
           std::to_string(2 * half + secondLength - 1);
  };
  EXPECT_EQ(planRanges(field(half), size).result, Outcome::partial) << "exactly at the cap";
  EXPECT_EQ(planRanges(field(half + 1), size).result, Outcome::whole) << "one byte past it";
  // One range is sent from the file and never held in memory, so it has no cap.
  EXPECT_EQ(planRanges("bytes=0-", size).result, Outcome::partial);
}

TEST(Multipart, FramesPartsWithCrlf) {
  // The braces hold start and length, so {8, 2} is printed as the inclusive `8-9`. The last
  // argument marks the first part, which has no line break before its boundary; later parts bring
  // their own, because the break after `ab` belongs to the boundary and not to the data.
  std::string body = multipartPartHead("XYZ", "text/plain", {0, 2}, 10, true) + "ab" +
                     multipartPartHead("XYZ", "text/plain", {8, 2}, 10, false) + "ij" +
                     multipartClose("XYZ");
  EXPECT_EQ(body,
            "--XYZ\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\nab"
            "\r\n--XYZ\r\nContent-Type: text/plain\r\nContent-Range: bytes 8-9/10\r\n\r\nij"
            "\r\n--XYZ--\r\n");
}

}  // namespace
}  // namespace platform::http
