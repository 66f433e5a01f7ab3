/*
 * Checks the conversion between seconds since 1970 and HTTP date texts, in both directions.
 * Formatting is tried on single values, among them the ends of the 64-bit range. Parsing runs from
 * a table that mixes accepted texts in three layouts with near misses, all read against the same
 * fixed present time.
 */
#include "platform/text/httpDate.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace platform::text {
namespace {

constexpr std::int64_t kNow = 1735689600;   // Wed, 01 Jan 2025 00:00:00 GMT
constexpr std::int64_t kStamp = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(FormatHttpDate, WritesImfFixdate) {
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(kStamp), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // One second before the epoch belongs to the previous day: division that truncates toward zero
  // would give day 0 with -1 seconds left, instead of day -1 at second 86399.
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
  // Empty when the text must be refused, which keeps a refusal distinct from 0, a valid time.
  std::optional<std::int64_t> seconds;
};

class ParseHttpDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(ParseHttpDateTest, ReadsTheThreeForms) {
  // Passing kNow instead of the clock's time keeps the century chosen for two-digit years the same
  // whenever the test runs.
  EXPECT_EQ(parseHttpDate(GetParam().text, kNow), GetParam().seconds);
}

// With the present at 2025, year 70 is read as 2070, 45 years ahead, while 76 would be 51 years
// ahead as 2076 and so becomes 1976. 1 January 2070 is a Wednesday, yet the row says Thursday and
// is accepted: the day name must be spelled exactly but need not match the date. In the asctime
// form a one-digit day is padded with a second blank, so "Nov  6" is read and "Nov 6" refused.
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

}  // namespace
}  // namespace platform::text
