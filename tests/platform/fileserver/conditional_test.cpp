#include "platform/fileserver/conditional.h"

#include <gtest/gtest.h>

#include <limits>

#include <optional>
#include <string>

namespace platform::http {
namespace {

constexpr std::int64_t kNow = 1735689600;   // Wed, 01 Jan 2025 00:00:00 GMT
constexpr std::int64_t kStamp = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(FormatHttpDate, WritesImfFixdate) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(kStamp), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // The year stays four digits at both ends, however far off the time is.
  EXPECT_EQ(formatHttpDate(std::numeric_limits<std::int64_t>::min()),
            "Mon, 01 Jan 0001 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(std::numeric_limits<std::int64_t>::max()),
            "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(kNow), "Wed, 01 Jan 2025 00:00:00 GMT");
}

struct DateCase {
  const char* name;
  const char* text;
  std::optional<std::int64_t> seconds;
};

class ParseHttpDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(ParseHttpDateTest, ReadsTheThreeForms) {
  EXPECT_EQ(parseHttpDate(GetParam().text, kNow), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, ParseHttpDateTest,
    testing::Values(DateCase{"ImfFixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kStamp},
                    DateCase{"Rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", kStamp},
                    DateCase{"Asctime", "Sun Nov  6 08:49:37 1994", kStamp},
                    DateCase{"AsctimeTwoDigitDay", "Thu Nov 10 08:49:37 1994", kStamp + 4 * 86400},
                    DateCase{"BlanksAround", " \tSun, 06 Nov 1994 08:49:37 GMT ", kStamp},
                    DateCase{"LeapDay", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
                    // A two-digit year up to 50 years ahead stays in the present century, one
                    // further ahead goes to the century before (RFC 9110, section 5.6.7).
                    DateCase{"Rfc850WithinFifty", "Thursday, 01-Jan-70 00:00:00 GMT", 3155760000},
                    DateCase{"Rfc850PastFifty", "Thursday, 01-Jan-76 00:00:00 GMT", 189302400},
                    DateCase{"Empty", "", std::nullopt},
                    DateCase{"NotGmt", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
                    DateCase{"NoSuchDay", "Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Hour24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
                    DateCase{"DayNameCase", "sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"MonthNameCase", "Sun, 06 NOV 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"OneDigitDay", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"AsctimeOneBlank", "Sun Nov 6 08:49:37 1994", std::nullopt},
                    DateCase{"TwoDates",
                             "Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT",
                             std::nullopt},
                    DateCase{"TrailingJunk", "Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
                    DateCase{"Garbage", "yesterday", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct PreconditionCase {
  const char* name;
  Preconditions fields;
  Precondition outcome;
};

class PreconditionsTest : public testing::TestWithParam<PreconditionCase> {};

TEST_P(PreconditionsTest, FollowTheEvaluationOrder) {
  EXPECT_EQ(evaluatePreconditions(GetParam().fields, kStamp, kNow), GetParam().outcome);
}

// Field order in Preconditions: Method, If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since.
constexpr const char* kAt = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

INSTANTIATE_TEST_SUITE_P(
    Fields, PreconditionsTest,
    testing::Values(
        PreconditionCase{"Unconditional", {"GET", "", "", "", ""}, Precondition::kProceed},
        PreconditionCase{
            "ModifiedSinceSameSecond", {"GET", "", "", kAt, ""}, Precondition::kNotModified},
        PreconditionCase{
            "ModifiedSinceLater", {"GET", "", "", kAfter, ""}, Precondition::kNotModified},
        PreconditionCase{
            "ModifiedSinceEarlier", {"GET", "", "", kBefore, ""}, Precondition::kProceed},
        PreconditionCase{
            "ModifiedSinceHead", {"HEAD", "", "", kAt, ""}, Precondition::kNotModified},
        PreconditionCase{
            "ModifiedSincePost", {"POST", "", "", kAt, ""}, Precondition::kNotModified},
        PreconditionCase{
            "ModifiedSinceOptions", {"OPTIONS", "", "", kAt, ""}, Precondition::kNotModified},
        PreconditionCase{
            "UnmodifiedSinceTrace", {"TRACE", "", "", "", kBefore}, Precondition::kFailed},
        PreconditionCase{
            "ModifiedSinceUnreadable", {"GET", "", "", "soon", ""}, Precondition::kProceed},
        PreconditionCase{"NoneMatchStarGet", {"GET", "", "*", "", ""}, Precondition::kNotModified},
        PreconditionCase{"NoneMatchStarPost", {"POST", "", "*", "", ""}, Precondition::kFailed},
        PreconditionCase{"NoneMatchTagOverridesModifiedSince",
                         {"GET", "", "\"v1\"", kAt, ""},
                         Precondition::kProceed},
        PreconditionCase{
            "UnmodifiedSinceEarlier", {"GET", "", "", "", kBefore}, Precondition::kFailed},
        PreconditionCase{
            "UnmodifiedSinceSameSecond", {"GET", "", "", "", kAt}, Precondition::kProceed},
        PreconditionCase{
            "UnmodifiedSinceUnreadable", {"GET", "", "", "", "soon"}, Precondition::kProceed},
        PreconditionCase{
            "MatchTagNeverMatches", {"GET", "\"v1\"", "", "", ""}, Precondition::kFailed},
        PreconditionCase{"MatchStar", {"GET", "*", "", "", ""}, Precondition::kProceed},
        PreconditionCase{"MatchStarOverridesUnmodifiedSince",
                         {"GET", "*", "", "", kBefore},
                         Precondition::kProceed},
        PreconditionCase{"FailedUnmodifiedBeatsNotModified",
                         {"GET", "", "", kAt, kBefore},
                         Precondition::kFailed},
        PreconditionCase{
            "MatchStarThenNoneMatchStar", {"GET", "*", "*", "", ""}, Precondition::kNotModified},
        PreconditionCase{
            "OptionsIgnoresEntityTags", {"OPTIONS", "\"v1\"", "*", "", ""}, Precondition::kProceed},
        PreconditionCase{"OptionsWeighsDatesAsIfNoTagWereSent",
                         {"OPTIONS", "\"v1\"", "\"v1\"", kAt, kBefore},
                         Precondition::kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeCondition, HoldsOnlyForTheExactDate) {
  EXPECT_TRUE(rangeConditionHolds("", kStamp, kNow)) << "no If-Range";
  EXPECT_TRUE(rangeConditionHolds(kAt, kStamp, kNow));
  EXPECT_TRUE(rangeConditionHolds("Sunday, 06-Nov-94 08:49:37 GMT", kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds(kBefore, kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds(kAfter, kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds("\"v1\"", kStamp, kNow)) << "no entity tag is ever current";
  EXPECT_FALSE(rangeConditionHolds("W/\"v1\"", kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds("soon", kStamp, kNow));
}

}  // namespace
}  // namespace platform::http
