/*
 * Pins down the string-level steps of handling a request target: splitting it, decoding percent
 * escapes, cleaning the path, and escaping text for output. Each function is called directly with
 * literal input. Splitting leaves the path raw, so cleaning and decoding are separate steps for
 * the caller.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

struct CleanCase {
  const char* name;
  const char* path;
  const char* clean;
};

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, GivesCanonicalForm) {
  EXPECT_EQ(cleanPath(GetParam().path), GetParam().clean);
  // Cleaning is idempotent.
  EXPECT_EQ(cleanPath(cleanPath(GetParam().path)), GetParam().clean);
}

// In "/a/b/../" the ".." removes "b" and the closing slash stays, giving "/a/". A final "." leaves
// no slash, so "/a/./b/." becomes "/a/b". Only whole elements count as dots: "..d" is an ordinary
// name.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    testing::Values(CleanCase{"Empty", "", "/"}, CleanCase{"Root", "/", "/"},
                    CleanCase{"NoLeadingSlash", "a/b", "/a/b"},
                    CleanCase{"DoubleSlash", "//generate", "/generate"},
                    CleanCase{"DotDotRemovesElement", "/x/../generate", "/generate"},
                    CleanCase{"DotDotAtRootDropped", "/../../etc/passwd", "/etc/passwd"},
                    CleanCase{"DotDropped", "/a/./b/.", "/a/b"},
                    CleanCase{"TrailingSlashKept", "/a/b/", "/a/b/"},
                    CleanCase{"TrailingSlashAfterDotDot", "/a/b/../", "/a/"},
                    CleanCase{"AllGoneWithSlash", "/a/../", "/"},
                    CleanCase{"DotsInNames", "/a..b/.c/..d", "/a..b/.c/..d"},
                    CleanCase{"RunOfSlashesAtEnd", "/a///", "/a/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitTarget, OriginAndAbsoluteForms) {
  // Reused for the calls below, so the checks also show that a later split overwrites what an
  // earlier one left.
  Target t;
  ASSERT_TRUE(splitTarget("/a/b?x=1&y", t));
  EXPECT_FALSE(t.absolute);
  EXPECT_EQ(t.rawPath, "/a/b");
  EXPECT_TRUE(t.hasQuery);
  EXPECT_EQ(t.rawQuery, "x=1&y");

  ASSERT_TRUE(splitTarget("http://example.test:8080/gen?q", t));
  EXPECT_TRUE(t.absolute);
  EXPECT_EQ(t.scheme, "http");
  EXPECT_EQ(t.host, "example.test:8080");
  EXPECT_EQ(t.rawPath, "/gen");
  EXPECT_EQ(t.rawQuery, "q");

  // A missing path stays empty instead of becoming "/", and the query flag set by the previous
  // target must be cleared.
  ASSERT_TRUE(splitTarget("http://h", t));
  EXPECT_EQ(t.host, "h");
  EXPECT_EQ(t.rawPath, "");
  EXPECT_FALSE(t.hasQuery);

  // The flag is what tells an empty query from no query, as the text is empty in both cases.
  ASSERT_TRUE(splitTarget("/?", t));
  EXPECT_TRUE(t.hasQuery);
  EXPECT_EQ(t.rawQuery, "");

  EXPECT_FALSE(splitTarget("http://me@api.test/generate", t));
  EXPECT_FALSE(splitTarget("http://api.test:1@other.test/generate", t));
  EXPECT_FALSE(splitTarget("", t));
  EXPECT_FALSE(splitTarget("://h/a", t));
}

// Targets in neither form are split as paths; path cleaning then puts a "/" in front.
TEST(SplitTarget, OtherTargetsAreRelativePaths) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"*", "*", ""},
      {"foo", "foo", ""},
      {"example.test:443", "example.test:443", ""},
      {"http:a/b", "http:a/b", ""},
      {"a/b://c", "a/b://c", ""},
      {"foo?x=http://h/", "foo", "x=http://h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Target t;
    ASSERT_TRUE(splitTarget(c.target, t));
    EXPECT_FALSE(t.absolute);
    EXPECT_EQ(t.host, "");
    EXPECT_EQ(t.rawPath, c.path);
    EXPECT_EQ(t.rawQuery, c.query);
  }
}

TEST(DecodePercent, DecodesAndRejectsBrokenEscapes) {
  // "%2F" turns into a plain "/", which can no longer be told from a separator.
  EXPECT_EQ(decodePercent("/a%20b%2Fc%2e"), "/a b/c.");
  // Built by count, because the literal "\0" would compare as an empty string.
  EXPECT_EQ(decodePercent("%00"), std::string(1, '\0'));
  EXPECT_EQ(decodePercent("plain"), "plain");
  EXPECT_EQ(decodePercent("%"), std::nullopt);
  EXPECT_EQ(decodePercent("%4"), std::nullopt);
  EXPECT_EQ(decodePercent("%zz"), std::nullopt);
  EXPECT_EQ(decodePercent("a%2"), std::nullopt);
}

TEST(Escape, NoControlByteSurvives) {
  // A "%" in a path is always escaped, so escaping a path twice changes it again. The query form
  // below keeps a valid escape such as "%41" and escapes only a "%" that starts none.
  EXPECT_EQ(escapePath("/a b/\r\n%/ü"), "/a%20b/%0D%0A%25/%C3%BC");
  EXPECT_EQ(escapePath("/ok-._~!$&'()*+,;=:@/"), "/ok-._~!$&'()*+,;=:@/");
  EXPECT_EQ(escapeQuery("a=1&b=%41"), "a=1&b=%41");
  EXPECT_EQ(escapeQuery("x\r\nSet-Cookie: y"), "x%0D%0ASet-Cookie:%20y");
  EXPECT_EQ(escapeQuery("bad%zz%"), "bad%25zz%25");
  EXPECT_EQ(escapeQuery("\x7f\x80"), "%7F%80");
}

}  // namespace
}  // namespace platform::url
