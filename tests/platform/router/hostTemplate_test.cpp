/*
 * Two tables and one message check drive HostTemplate. The first table pairs a template with a
 * host and the expected match; the second pairs a template with the error that compile must
 * report. Each case compiles its own template, so cases share no state. The match suite insists on
 * a clean compile before it looks at the answer, and the status suite also checks that a refused
 * template matches nothing. A case's name becomes part of the gtest test name, so it must be
 * unique in its table and hold only letters, digits or underscores.
 */
#include "platform/router/hostTemplate.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace platform::http {
namespace {

struct MatchCase {
  const char* name;
  const char* source;
  // Handed to matches as it stands, with any port still attached.
  std::string host;
  bool matches;
  // gtest prints a parameter through this operator; without it a report would show the raw bytes
  // of the struct.
  friend std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << c.name; }
};

class HostTemplateMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(HostTemplateMatchTest, MatchesWholeHost) {
  const MatchCase& c = GetParam();
  HostTemplate t = HostTemplate::compile(c.source);
  // A refused template answers false for its hosts, so without this stop the rows that expect
  // false would pass for the wrong reason.
  ASSERT_FALSE(t.error()) << t.message();
  EXPECT_EQ(t.matches(c.host), c.matches) << "template " << c.source << ", host " << c.host;
}

// A template without ":" is compared with the host cut at its first colon: "api.test:80:90" counts
// as "api.test". The colon that ends a variable's name is not counted, so "{v:[a-z]+}.test" still
// takes "abc.test:80". A colon in the literal text or inside a pattern brings the port in: in
// "api.test{p::[0-9]+}" the pattern is ":[0-9]+", which takes ":42" and fails when the host has no
// port.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostTemplateMatchTest,
    testing::Values(
        MatchCase{"LiteralExact", "api.test", "api.test", true},
        MatchCase{"LiteralLetterCaseCounts", "api.test", "API.test", false},
        MatchCase{"LiteralDotIsNoWildcard", "api.test", "apiXtest", false},
        MatchCase{"LiteralMetacharactersQuoted", "a+b.test", "aab.test", false},
        MatchCase{"LiteralMetacharactersMatchThemselves", "a+b.test", "a+b.test", true},
        MatchCase{"LiteralAnchoredAtEnd", "api.test", "api.test.evil", false},
        MatchCase{"LiteralAnchoredAtStart", "api.test", "evil-api.test", false},
        MatchCase{"VariableOneLabel", "{sub}.api.test", "a-1.api.test", true},
        MatchCase{"VariableStopsAtDot", "{sub}.api.test", "a.b.api.test", false},
        MatchCase{"VariableNeedsOneCharacter", "{sub}.api.test", ".api.test", false},
        MatchCase{"VariableRejectsNonUtf8", "{sub}.test", "\xff.test", false},
        MatchCase{"PatternMatches", "{v:[a-z]+}.test", "abc.test", true},
        MatchCase{"PatternMatchesWholePart", "{v:[a-z]+}.test", "abc1.test", false},
        MatchCase{"PatternAlternationStaysInItsGroup", "x{v:a|b}y", "xa", false},
        MatchCase{"PatternAlternationMatches", "x{v:a|b}y", "xby", true},
        MatchCase{"NestedBracesCounted", "{v:[a-z]{2}}.test", "ab.test", true},
        MatchCase{"NestedBracesRepeatCount", "{v:[a-z]{2}}.test", "abc.test", false},
        MatchCase{"NonCapturingGroupAllowed", "{v:(?:ab)+}.test", "abab.test", true},
        MatchCase{"PatternLetterCaseCounts", "{v:[a-z]+}.test", "ABC.test", false},
        MatchCase{"NoColonAnyPortMatches", "api.test", "api.test:8080", true},
        MatchCase{"NoColonWithVariableAnyPort", "{sub}.api.test", "x.api.test:1", true},
        MatchCase{"NoColonWithPatternAnyPort", "{v:[a-z]+}.test", "abc.test:80", true},
        MatchCase{"NoColonCutAtFirstColon", "api.test", "api.test:80:90", true},
        MatchCase{"NoColonPortDoesNotRescueHost", "api.test", "other.test:8080", false},
        MatchCase{"LiteralColonPortMustMatch", "api.test:8080", "api.test:8080", true},
        MatchCase{"LiteralColonOtherPort", "api.test:8080", "api.test:9090", false},
        MatchCase{"LiteralColonMissingPort", "api.test:8080", "api.test", false},
        MatchCase{"PatternColonPortTakesPart", "api.test{p::[0-9]+}", "api.test:42", true},
        MatchCase{"PatternColonMissingPort", "api.test{p::[0-9]+}", "api.test", false},
        // The ":" of "(?:" is a ":" in the pattern, so the port takes part.
        MatchCase{"NonCapturingGroupColonCounts", "{v:(?:api)}.test", "api.test:80", false},
        MatchCase{"EmptyMatchesEmptyHost", "", "", true},
        MatchCase{"EmptyRejectsHost", "", "api.test", false},
        MatchCase{"EmptyMatchesBarePort", "", ":80", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
  const char* name;
  const char* source;
  // A default-constructed error_code means that the template compiles.
  std::error_code error;
  friend std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.name; }
};

class HostTemplateStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(HostTemplateStatusTest, ClassifiesTemplate) {
  const StatusCase& c = GetParam();
  HostTemplate t = HostTemplate::compile(c.source);
  EXPECT_EQ(t.error(), c.error) << t.message();
  // The source text is kept for refused templates too, so a caller can still report it.
  EXPECT_EQ(t.source(), c.source);
  if (!c.error) {
    EXPECT_TRUE(t.message().empty());
  } else {
    EXPECT_FALSE(t.message().empty());
    // A refused template matches nothing, not even its own text or the empty host.
    EXPECT_FALSE(t.matches(c.source));
    EXPECT_FALSE(t.matches(""));
    // "{v:(a|b)}.test" would accept this host if its group were tolerated, so a refused template
    // that still matches shows up here.
    EXPECT_FALSE(t.matches("a.test"));
  }
}

// These stay plain enumerators and turn into std::error_code when a StatusCase is built.
constexpr auto kInvalid = TemplateError::invalid;
constexpr auto kUnsupported = TemplateError::unsupported;

// Invalid wins over unsupported wherever the two faults stand: "{v:(a)}{" has a capturing group
// first and a stray brace after it, and is invalid. "{v:a)(?:b}" shows why a pattern must also be
// checked by itself: put inside a group it would read "(?:a)(?:b)", which is balanced.
INSTANTIATE_TEST_SUITE_P(
    Templates, HostTemplateStatusTest,
    testing::Values(StatusCase{"Empty", "", std::error_code{}},
                    StatusCase{"Literal", "api.test", std::error_code{}},
                    StatusCase{"Variable", "{sub}.test", std::error_code{}},
                    StatusCase{"NestedBraces", "{v:[a-z]{2,3}}", std::error_code{}},
                    StatusCase{"NonCapturingGroup", "{v:(?:a|b)}", std::error_code{}},
                    StatusCase{"UnbalancedOpen", "{api.test", kInvalid},
                    StatusCase{"UnbalancedClose", "api}.test", kInvalid},
                    StatusCase{"UnbalancedNested", "{v:[a-z]{2}.test", kInvalid},
                    StatusCase{"EmptyName", "{}.test", kInvalid},
                    StatusCase{"EmptyNameWithPattern", "{:[a-z]+}.test", kInvalid},
                    StatusCase{"EmptyPattern", "{v:}.test", kInvalid},
                    StatusCase{"BadRange", "{v:[z-a]}", kInvalid},
                    StatusCase{"UnclosedGroup", "{v:(?:a}", kInvalid},
                    StatusCase{"ClosesGroupEarly", "{v:a)(?:b}", kInvalid},
                    StatusCase{"UnterminatedQuote", "{v:\\Qa}.test", kInvalid},
                    StatusCase{"TrailingBackslash", "{v:a\\}.test", kInvalid},
                    // Checked on its own only, the first quote would run into the second
                    // variable and turn the whole template into "anything".
                    StatusCase{"QuoteRunsIntoNextVariable", "{a:\\Qx}.{b:\\Qz\\E|.*}", kInvalid},
                    StatusCase{"CapturingGroup", "{v:(a|b)}.test", kUnsupported},
                    StatusCase{"NamedCapturingGroup", "{v:(?P<n>a)}.test", kUnsupported},
                    StatusCase{"CaptureAfterGoodVariable", "{a}.{v:(b)}", kUnsupported},
                    StatusCase{"InvalidBeforeCapture", "{v:(a)}{", kInvalid},
                    StatusCase{"InvalidAfterCapture", "{v:(a)}.{w:[}", kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostTemplate, UnsupportedMessageNamesTheGroup) {
  HostTemplate t = HostTemplate::compile("{sub:(a|b)}.api.test");
  // The text checks below only make sense for this error, so any other result ends the test here.
  ASSERT_EQ(t.error(), TemplateError::unsupported);
  EXPECT_NE(t.message().find("{sub:(a|b)}.api.test"), std::string::npos) << t.message();
  // The group is expected in double quotes by itself, apart from the whole template looked for
  // above.
  EXPECT_NE(t.message().find("\"(a|b)\""), std::string::npos) << t.message();
  EXPECT_NE(t.message().find("capturing group"), std::string::npos) << t.message();
}

}  // namespace
}  // namespace platform::http
