/*
 * Runs the argument parser and the number parser over tables in which each row holds an input and
 * the result expected of it. A row becomes one test, named after its `Name`. Each parser has its
 * own case type, table and parameterised suite, and the two share no state.
 */
#include "common/args.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Test output names a case instead of dumping its bytes.
template <class Case>
requires requires(const Case& c) {
  // Limits the overload to types with a `Name` member; other values keep GoogleTest's own
  // printing.
  c.Name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.Name;
}

// `true` marks an option that takes a value, `false` a flag.
const std::vector<peers::Option> kOptions = {{"port", true}, {"create-key", false}};

struct ArgsCase {
  const char* Name;
  std::vector<std::string> Args;
  std::map<std::string, std::string, std::less<>> Values;
  std::vector<std::string> Positional;
  bool Help;
  // When set, the test stops after the error check, so the row's other expectations are not
  // compared.
  bool Refused;
};

// A flag that was given is stored with an empty value. An option that takes a value consumes the
// next argument unread, so `--port --create-key` sets `port` to `--create-key` and leaves the flag
// unset.
const ArgsCase kArgsCases[] = {
    {"Nothing", {}, {}, {}, false, false},
    {"ValueAsNextArgument", {"--port", "80"}, {{"port", "80"}}, {}, false, false},
    {"ValueAfterEquals", {"--port=80"}, {{"port", "80"}}, {}, false, false},
    {"EmptyValueAfterEquals", {"--port="}, {{"port", ""}}, {}, false, false},
    {"NextArgumentTakenWhateverItIs",
     {"--port", "--create-key"},
     {{"port", "--create-key"}},
     {},
     false,
     false},
    {"LastOccurrenceWins", {"--port", "1", "--port=2"}, {{"port", "2"}}, {}, false, false},
    {"Flag", {"--create-key"}, {{"create-key", ""}}, {}, false, false},
    {"PositionalsKeptInOrder",
     {"b", "--create-key", "a"},
     {{"create-key", ""}},
     {"b", "a"},
     false,
     false},
    {"DashIsPositional", {"-"}, {}, {"-"}, false, false},
    {"DoubleDashEndsOptions", {"--", "--port", "-h"}, {}, {"--port", "-h"}, false, false},
    {"LongHelp", {"--help"}, {}, {}, true, false},
    {"ShortHelp", {"-h"}, {}, {}, true, false},
    {"UnknownLongOption", {"--colour"}, {}, {}, false, true},
    {"UnknownShortOption", {"-p", "80"}, {}, {}, false, true},
    {"PrefixOfAnOption", {"--po", "80"}, {}, {}, false, true},
    {"FlagWithValue", {"--create-key=yes"}, {}, {}, false, true},
    {"MissingValue", {"--port"}, {}, {}, false, true},
};

class PeerArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(PeerArgs, Parse) {
  peers::ParsedArgs parsed = peers::parseArgs(GetParam().Args, kOptions);
  EXPECT_EQ(!parsed.Error.empty(), GetParam().Refused) << parsed.Error;
  if (GetParam().Refused) return;
  EXPECT_EQ(parsed.Values, GetParam().Values);
  EXPECT_EQ(parsed.Positional, GetParam().Positional);
  EXPECT_EQ(parsed.Help, GetParam().Help);
}

// GoogleTest needs these suffixes to be unique and free of blanks and dashes, so each new `Name`
// must be too.
INSTANTIATE_TEST_SUITE_P(Cases, PeerArgs, testing::ValuesIn(kArgsCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct NumberCase {
  const char* Name;
  const char* Text;
  // Inclusive: with 65535 here, the text 65535 passes and 65536 does not.
  std::uint64_t Max;
  std::optional<std::uint64_t> Expected;
};

// 18446744073709551616 is `UINT64_MAX` + 1 and would wrap to 0, so the bound has to be tested
// before a digit is added. With 9 against 5, an unsigned `Max - digit` would wrap as well.
const NumberCase kNumberCases[] = {
    {"Zero", "0", 65535, 0},
    {"Max", "65535", 65535, 65535},
    {"LeadingZeros", "0080", 65535, 80},
    {"OneAboveMax", "65536", 65535, std::nullopt},
    {"DigitAboveSmallMax", "9", 5, std::nullopt},
    {"Overflowing64Bits", "18446744073709551616", UINT64_MAX, std::nullopt},
    {"Full64Bits", "18446744073709551615", UINT64_MAX, UINT64_MAX},
    {"Empty", "", 65535, std::nullopt},
    {"Negative", "-1", 65535, std::nullopt},
    {"Blank", " 1", 65535, std::nullopt},
    {"Letters", "80a", 65535, std::nullopt},
};

class PeerNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(PeerNumber, Parse) {
  EXPECT_EQ(peers::parseNumber(GetParam().Text, GetParam().Max), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerNumber, testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
