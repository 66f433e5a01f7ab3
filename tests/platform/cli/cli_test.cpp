/*
 * Pins down how command lines are parsed and how the results are shown to the user. Most tests
 * build a fresh option set holding one text option, parse a list of arguments and compare the
 * outcome: parsed, refused with an exact message, or help requested. The later tests cover the
 * option list, the usage text, what a failed parse writes to each stream, and the quoting used for
 * characters and texts.
 */
#include "platform/cli/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::cli::OptionSet;
using platform::cli::Outcome;

// The usage test below spells this path out in its expected text, so the two must change together.
constexpr const char* kDefault = "/default/path.json";

// Builds a new set for each caller, since parsing stores values in it. The program name matters
// only to tests that look at the usage text.
OptionSet configOptions(std::string name = "prog") {
  OptionSet set(std::move(name));
  set.addText("config", 'c', kDefault, "Where the settings are.");
  return set;
}

// An accepted command line: the value of "config" afterwards and the non-option arguments.
struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
  std::string value;
  // The default lets a case leave this out when it expects no non-option arguments.
  std::vector<std::string> nonOptions = {};
};

class AcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTest, SetsTheValue) {
  const AcceptedCase& c = GetParam();
  OptionSet set = configOptions();
  auto result = set.parse(c.args);
  EXPECT_EQ(result.kind, Outcome::parsed);
  EXPECT_EQ(result.message, "");
  auto listed = set.options();
  // Fatal, because the checks below index the first entry.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "config");
  EXPECT_EQ(listed[0].type, "string");
  EXPECT_EQ(listed[0].value, c.value);
  EXPECT_EQ(set.value("config"), c.value);
  EXPECT_EQ(set.args(), c.nonOptions);
}

// An option that needs a value takes the next argument as it stands, even "--help". After a short
// letter one "=" is dropped, but only if more text follows: "-c=file.json" gives "file.json",
// "-c==" gives "=", and "-c=" gives "=" itself. A single dash starts a group of letters, so in
// "-config" the c takes "onfig" as its value and "file.json" is left as a non-option. Arguments
// beginning "-test." are skipped and not kept as non-options, and everything after "--" is kept
// unparsed.
INSTANTIATE_TEST_SUITE_P(
    Parse, AcceptedTest,
    testing::Values(
        AcceptedCase{"NoArguments", {}, kDefault},
        AcceptedCase{"LongWithEquals", {"--config=file.json"}, "file.json"},
        AcceptedCase{"LongThenValue", {"--config", "file.json"}, "file.json"},
        AcceptedCase{"ShortJoined", {"-cfile.json"}, "file.json"},
        AcceptedCase{"ShortWithEquals", {"-c=file.json"}, "file.json"},
        AcceptedCase{"ShortThenValue", {"-c", "file.json"}, "file.json"},
        AcceptedCase{"ShortEqualsAloneIsTheValue", {"-c="}, "="},
        AcceptedCase{"ShortEqualsEqualsKeepsOne", {"-c=="}, "="},
        AcceptedCase{"LongEmptyValue", {"--config="}, ""},
        AcceptedCase{"ShortEmptyNextArgument", {"-c", ""}, ""},
        AcceptedCase{"FurtherEqualsBelongToTheValue", {"--config=a=b"}, "a=b"},
        AcceptedCase{"ValueTakenAsWritten", {"--config", " ~/$HOME "}, " ~/$HOME "},
        AcceptedCase{"LastValueWins", {"--config", "a.json", "--config", "b.json"}, "b.json"},
        AcceptedCase{"LastValueWinsAcrossForms", {"-ca", "--config=b", "-c", "c"}, "c"},
        AcceptedCase{
            "OneDashLongNameIsAShortGroup", {"-config", "file.json"}, "onfig", {"file.json"}},
        AcceptedCase{"NonOptionsAroundOptions",
                     {"extra1", "--config", "f.json", "extra2"},
                     "f.json",
                     {"extra1", "extra2"}},
        AcceptedCase{"EmptyAndDashAreNonOptions", {"", "-", "x"}, kDefault, {"", "-", "x"}},
        AcceptedCase{"DoubleDashEndsParsing", {"--", "-c", "f.json"}, kDefault, {"-c", "f.json"}},
        AcceptedCase{"DoubleDashAfterAValue", {"-c", "a", "--", "--help"}, "a", {"--help"}},
        AcceptedCase{"TestGroupPassedOver", {"-test.v", "-test.run=X"}, kDefault},
        AcceptedCase{"NextArgumentUsedWhateverItIs", {"--config", "--help"}, "--help"},
        AcceptedCase{"ShortNextArgumentUsedWhateverItIs", {"-c", "-x"}, "-x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

class RefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, ReportsTheMessage) {
  OptionSet set = configOptions();
  auto result = set.parse(GetParam().args);
  EXPECT_EQ(result.kind, Outcome::refused);
  EXPECT_EQ(result.message, GetParam().message);
}

// Messages for long names leave out the value, so "--Config=x" reports "--Config", while those for
// short letters show the whole group, as in 'x' in -xcf. The offending character is quoted as one
// UTF-8 character or as an escape, but the group after it is repeated raw. Parsing ends at the
// first refusal: in "-x --help" the help request is never reached.
INSTANTIATE_TEST_SUITE_P(
    Parse, RefusedTest,
    testing::Values(
        RefusedCase{"LongMissingValue", {"--config"}, "flag needs an argument: --config"},
        RefusedCase{"ShortMissingValue", {"-c"}, "flag needs an argument: 'c' in -c"},
        RefusedCase{"LongNameCaseCounts", {"--Config=x"}, "unknown flag: --Config"},
        RefusedCase{"NoAbbreviation", {"--conf=x"}, "unknown flag: --conf"},
        RefusedCase{"UnknownLongWithoutValue", {"--verbose"}, "unknown flag: --verbose"},
        RefusedCase{"LongTestNameIsUnknown", {"--test.v"}, "unknown flag: --test.v"},
        RefusedCase{"UnknownShort", {"-x"}, "unknown shorthand flag: 'x' in -x"},
        RefusedCase{"UnknownShortShowsWholeGroup", {"-xcf"}, "unknown shorthand flag: 'x' in -xcf"},
        RefusedCase{"UnknownShortMultiByte",
                    {"-\xC3\xA9x"},
                    "unknown shorthand flag: '\xC3\xA9' in -\xC3\xA9x"},
        RefusedCase{"UnknownShortControl", {"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
        RefusedCase{"ThreeDashes", {"---config"}, "bad flag syntax: ---config"},
        RefusedCase{"EqualsAfterDashes", {"--=x"}, "bad flag syntax: --=x"},
        RefusedCase{"StopsAtFirstRefusal", {"-x", "--help"}, "unknown shorthand flag: 'x' in -x"},
        RefusedCase{
            "AfterAcceptedArguments", {"a", "-c", "v", "--nope=1"}, "unknown flag: --nope"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};

class HelpTest : public testing::TestWithParam<HelpCase> {};

TEST_P(HelpTest, RequestsHelp) {
  OptionSet set = configOptions();
  EXPECT_EQ(set.parse(GetParam().args).kind, Outcome::helpRequested);
}

// Help works although the set never registers it. In "-hc" the h is met first, so the missing
// value for c is not reported, and "--help -x" ends before the unknown letter. A value given to
// "--help" makes no difference.
INSTANTIATE_TEST_SUITE_P(Parse, HelpTest,
                         testing::Values(HelpCase{"Short", {"-h"}},
                                         HelpCase{"ShortGroupBeginningWithH", {"-hc"}},
                                         HelpCase{"Long", {"--help"}},
                                         HelpCase{"LongWithValue", {"--help=yes"}},
                                         HelpCase{"StopsParsing", {"--help", "-x"}},
                                         HelpCase{"AfterAcceptedOption", {"-c", "a", "-h"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// `changed` records that the option appeared, not that its value differs: passing the default
// explicitly still counts, and so does an empty value.
TEST(Options, ListWhetherTheOptionWasGiven) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool changed;
  };
  const Case cases[] = {
      {"not given", {"extra", "-test.v"}, false},
      {"only after --", {"--", "-c", "x"}, false},
      {"given", {"-c", "x"}, true},
      {"given empty", {"--config="}, true},
      {"given the default", {"--config", kDefault}, true},
  };
  for (const Case& c : cases) {
    // A new set for each case keeps an earlier case's `changed` mark from carrying over.
    OptionSet set = configOptions();
    ASSERT_EQ(set.parse(c.args).kind, Outcome::parsed) << c.name;
    EXPECT_EQ(set.options()[0].changed, c.changed) << c.name;
  }
}

TEST(Usage, ListsTheOptionWithItsQuotedDefault) {
  EXPECT_EQ(configOptions("./bin/tool").usage(),
            "Usage of ./bin/tool:\n"
            "  -c, --config string   Where the settings are. (default \"/default/path.json\")\n");
}

// "zone" is added first but listed second. An option without a letter, given as '\0', is indented
// so that the long names line up. The help column starts three spaces after the longest entry:
// "--address string" has 16 characters and "--zone string" 13, so the latter gets six spaces. An
// empty default is not shown, and quotes inside a default are escaped.
TEST(Usage, SortsByLongNameAndAlignsTheHelpColumn) {
  OptionSet set("p");
  ASSERT_TRUE(set.addText("zone", 'z', "", "Zone."));
  ASSERT_TRUE(set.addText("address", '\0', "a\"b", "Address."));
  EXPECT_EQ(set.usage(),
            "Usage of p:\n"
            "      --address string   Address. (default \"a\\\"b\")\n"
            "  -z, --zone string      Zone.\n");
}

// A long name, a letter already in use and an empty name are each refused. The checks after them
// show that a refused option leaves nothing behind, not even under its free long name "other".
TEST(Options, RefusesTakenNames) {
  OptionSet set = configOptions();
  EXPECT_FALSE(set.addText("config", 'x', "", ""));
  EXPECT_FALSE(set.addText("other", 'c', "", ""));
  EXPECT_FALSE(set.addText("", 'y', "", ""));
  ASSERT_EQ(set.options().size(), 1u);
  EXPECT_EQ(set.options()[0].type, "string");
  EXPECT_EQ(set.value("other"), std::nullopt);
}

// Standard output gets the message alone, while standard error has the usage text straight after
// it.
TEST(FailureOutput, RefusalGoesToBothStreamsWithUsageOnStandardError) {
  OptionSet set = configOptions("prog");
  auto output = platform::cli::failureOutput(set, set.parse({"-x"}));
  const std::string message = "unknown shorthand flag: 'x' in -x\n";
  EXPECT_EQ(output.standardError, message + set.usage());
  EXPECT_EQ(output.standardOutput, message);
}

// Unlike a refusal, a help request puts no message before the usage on standard error.
TEST(FailureOutput, HelpWritesUsageAndOneLine) {
  OptionSet set = configOptions("prog");
  auto output = platform::cli::failureOutput(set, set.parse({"--help"}));
  EXPECT_EQ(output.standardError, set.usage());
  EXPECT_EQ(output.standardOutput, "help requested\n");
}

TEST(FailureOutput, NothingForAnAcceptedLine) {
  OptionSet set = configOptions("prog");
  auto output = platform::cli::failureOutput(set, set.parse({"-c", "x"}));
  EXPECT_EQ(output.standardError, "");
  EXPECT_EQ(output.standardOutput, "");
}

TEST(Quote, Characters) {
  struct Case {
    const char* name;
    std::string character;
    std::string quoted;
  };
  const Case cases[] = {
      {"letter", "x", "'x'"},
      {"single quote", "'", "'\\''"},
      {"double quote", "\"", "'\"'"},
      {"backslash", "\\", "'\\\\'"},
      {"newline", "\n", "'\\n'"},
      {"tab", "\t", "'\\t'"},
      {"other control", "\x1b", "'\\x1b'"},
      {"delete", "\x7f", "'\\x7f'"},
      {"two-byte control", "\xC2\x85", "'\\u0085'"},
      {"non-ASCII letter", "\xC3\xA9", "'\xC3\xA9'"},
      {"four-byte character", "\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
      {"stray byte", "\xFF", "'\\xff'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::cli::quoteChar(c.character), c.quoted) << c.name;
  }
}

// E2 82 begins a three-byte character, but a space follows, so each of the two bytes is escaped
// alone. The complete E2 82 AC after it is kept. The single quote stays bare because the text is
// enclosed in double quotes.
TEST(Quote, TextsSplitInvalidUtf8IntoBytes) {
  EXPECT_EQ(platform::cli::quoteText("a'b\xE2\x82 \xE2\x82\xAC"), "\"a'b\\xe2\\x82 \xE2\x82\xAC\"");
}

}  // namespace
