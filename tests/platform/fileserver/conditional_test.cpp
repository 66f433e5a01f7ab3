/*
 * Pins down how the conditional headers of a request are weighed against a file's modification
 * time, without a server or a file on disk. A table of cases drives evaluatePreconditions through
 * a parameterised test, each row naming a method, four header values and the expected verdict, and
 * a plain test then covers rangeConditionHolds. Both functions get the same fixed modification
 * time and the same fixed present, so the results do not depend on the machine's clock.
 */
#include "platform/fileserver/conditional.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

constexpr std::int64_t kNow = 1735689600;   // Wed, 01 Jan 2025 00:00:00 GMT
// The modification time in every case. kAt is this very second, and kBefore and kAfter are its
// neighbours, so a comparison that is off by one second changes a verdict.
constexpr std::int64_t kStamp = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct PreconditionCase {
  const char* name;
  Preconditions fields;
  Precondition outcome;
};

class PreconditionsTest : public testing::TestWithParam<PreconditionCase> {};

TEST_P(PreconditionsTest, FollowTheEvaluationOrder) {
  // The modification time goes before the present. Both are plain integers of one type, so
  // swapping them would still compile.
  EXPECT_EQ(evaluatePreconditions(GetParam().fields, kStamp, kNow), GetParam().outcome);
}

// Field order in Preconditions: Method, If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since.
constexpr const char* kAt = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// The rows that set two headers fix the precedence: If-Match is decided before
// If-Unmodified-Since, a failed If-Unmodified-Since beats If-Modified-Since, and If-None-Match
// keeps If-Modified-Since from being weighed. For OPTIONS the tags are skipped and the dates still
// count, so kBefore in If-Unmodified-Since fails because kStamp is one second later. A date that
// cannot be read is treated as if it had not been sent.
INSTANTIATE_TEST_SUITE_P(
    Fields, PreconditionsTest,
    testing::Values(
        PreconditionCase{"Unconditional", {"GET", "", "", "", ""}, Precondition::proceed},
        PreconditionCase{
            "ModifiedSinceSameSecond", {"GET", "", "", kAt, ""}, Precondition::notModified},
        PreconditionCase{
            "ModifiedSinceLater", {"GET", "", "", kAfter, ""}, Precondition::notModified},
        PreconditionCase{
            "ModifiedSinceEarlier", {"GET", "", "", kBefore, ""}, Precondition::proceed},
        PreconditionCase{"ModifiedSinceHead", {"HEAD", "", "", kAt, ""}, Precondition::notModified},
        PreconditionCase{"ModifiedSincePost", {"POST", "", "", kAt, ""}, Precondition::notModified},
        PreconditionCase{
            "ModifiedSinceOptions", {"OPTIONS", "", "", kAt, ""}, Precondition::notModified},
        PreconditionCase{
            "UnmodifiedSinceTrace", {"TRACE", "", "", "", kBefore}, Precondition::failed},
        PreconditionCase{
            "ModifiedSinceUnreadable", {"GET", "", "", "soon", ""}, Precondition::proceed},
        PreconditionCase{"NoneMatchStarGet", {"GET", "", "*", "", ""}, Precondition::notModified},
        PreconditionCase{"NoneMatchStarPost", {"POST", "", "*", "", ""}, Precondition::failed},
        PreconditionCase{"NoneMatchTagOverridesModifiedSince",
                         {"GET", "", "\"v1\"", kAt, ""},
                         Precondition::proceed},
        PreconditionCase{
            "UnmodifiedSinceEarlier", {"GET", "", "", "", kBefore}, Precondition::failed},
        PreconditionCase{
            "UnmodifiedSinceSameSecond", {"GET", "", "", "", kAt}, Precondition::proceed},
        PreconditionCase{
            "UnmodifiedSinceUnreadable", {"GET", "", "", "", "soon"}, Precondition::proceed},
        PreconditionCase{
            "MatchTagNeverMatches", {"GET", "\"v1\"", "", "", ""}, Precondition::failed},
        PreconditionCase{"MatchStar", {"GET", "*", "", "", ""}, Precondition::proceed},
        PreconditionCase{"MatchStarOverridesUnmodifiedSince",
                         {"GET", "*", "", "", kBefore},
                         Precondition::proceed},
        PreconditionCase{"FailedUnmodifiedBeatsNotModified",
                         {"GET", "", "", kAt, kBefore},
                         Precondition::failed},
        PreconditionCase{
            "MatchStarThenNoneMatchStar", {"GET", "*", "*", "", ""}, Precondition::notModified},
        PreconditionCase{
            "OptionsIgnoresEntityTags", {"OPTIONS", "\"v1\"", "*", "", ""}, Precondition::proceed},
        PreconditionCase{"OptionsWeighsDatesAsIfNoTagWereSent",
                         {"OPTIONS", "\"v1\"", "\"v1\"", kAt, kBefore},
                         Precondition::failed}),
    [](const auto& info) { return std::string(info.param.name); });

// If-Range wants equality, not an order: kAfter is refused here, although the same date in
// If-Modified-Since counts as not modified.
TEST(RangeCondition, HoldsOnlyForTheExactDate) {
  EXPECT_TRUE(rangeConditionHolds("", kStamp, kNow)) << "no If-Range";
  EXPECT_TRUE(rangeConditionHolds(kAt, kStamp, kNow));
  // The older date form has a two-digit year. With a present in 2025, 94 has to be read as 1994
  // for this to equal kStamp.
  EXPECT_TRUE(rangeConditionHolds("Sunday, 06-Nov-94 08:49:37 GMT", kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds(kBefore, kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds(kAfter, kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds("\"v1\"", kStamp, kNow)) << "no entity tag is ever current";
  EXPECT_FALSE(rangeConditionHolds("W/\"v1\"", kStamp, kNow));
  EXPECT_FALSE(rangeConditionHolds("soon", kStamp, kNow));
}

}  // namespace
}  // namespace platform::http
