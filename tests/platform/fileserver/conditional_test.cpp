#include "platform/fileserver/conditional.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

constexpr std::int64_t kNow = 1735689600;   // Wed, 01 Jan 2025 00:00:00 GMT
constexpr std::int64_t kStamp = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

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
