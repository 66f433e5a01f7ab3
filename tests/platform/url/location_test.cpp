/*
 * Feeds tables of texts to the HTTP URL parser, to the resolver of references against a base URL,
 * and to the removal of dot segments. Both URL tables share one pattern: a row holds the expected
 * parts, or nullopt for a text that must be refused, and the test body looks at the parts after it
 * has made sure that a URL came back. Resolution starts from a base that the parser itself
 * produces, so a parser failure shows up there too. Dot segments are also tested directly, because
 * relative paths do not come up through resolution.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::url {
namespace {

// The last two members default to "" so that a refused row can stop after its nullopt; they are
// not compared in that case.
struct UrlCase {
  const char* name;
  const char* text;
  std::optional<const char*> authority;  // nullopt: the URL is refused
  const char* host = "";
  const char* target = "";
};

class ParseHttpUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseHttpUrl, SplitsOrRefuses) {
  const UrlCase& c = GetParam();
  std::optional<HttpUrl> url = parseHttpUrl(c.text);
  // A refused row ends here: there is no URL whose parts could be read, and `c.authority` must not
  // be dereferenced below.
  if (!c.authority) {
    EXPECT_FALSE(url.has_value()) << c.text;
    return;
  }
  ASSERT_TRUE(url.has_value()) << c.text;
  EXPECT_EQ(url->authority, *c.authority);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->target(), c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseHttpUrl,
    testing::Values(
        UrlCase{"portAndPath", "http://127.0.0.1:1113/decrypt", "127.0.0.1:1113", "127.0.0.1",
                "/decrypt"},
        UrlCase{"defaultPortAndRootPath", "http://example", "example:80", "example", "/"},
        UrlCase{"emptyPortIsDefault", "http://h:/x", "h:80", "h", "/x"},
        UrlCase{"schemeInCapitals", "HTTP://h:8/x", "h:8", "h", "/x"},
        UrlCase{"queryKeptFragmentDropped", "http://h:1/p?a=1&b#frag", "h:1", "h", "/p?a=1&b"},
        UrlCase{"queryOnly", "http://h:1?q", "h:1", "h", "/?q"},
        UrlCase{"ipv6Literal", "http://[::1]:11434/api/generate", "[::1]:11434", "[::1]",
                "/api/generate"},
        UrlCase{"dotSegmentsRemoved", "http://h:1/a/./b/../c", "h:1", "h", "/a/c"},
        UrlCase{"spaceEncoded", "http://h:1/a b", "h:1", "h", "/a%20b"},
        UrlCase{"leadingZerosInPort", "http://h:0080/", "h:80", "h", "/"},
        UrlCase{"otherScheme", "https://h/", std::nullopt},
        UrlCase{"noScheme", "//h/x", std::nullopt}, UrlCase{"relative", "/x", std::nullopt},
        UrlCase{"emptyHost", "http:///x", std::nullopt},
        UrlCase{"noAuthority", "http:x", std::nullopt},
        UrlCase{"userInfo", "http://u@h/", std::nullopt},
        UrlCase{"portNotNumber", "http://h:8o/", std::nullopt},
        UrlCase{"portTooLarge", "http://h:65536/", std::nullopt},
        UrlCase{"unclosedBracket", "http://[::1/", std::nullopt},
        UrlCase{"junkAfterBracket", "http://[::1]x:1/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct LocationCase {
  const char* name;
  const char* reference;
  std::optional<const char*> resolved;  // as "authority target"; nullopt: refused
};

class ResolveLocation : public testing::TestWithParam<LocationCase> {};

// The base and most references are those of RFC 3986, section 5.4, with "http" as the scheme.
TEST_P(ResolveLocation, FollowsReferenceResolution) {
  const LocationCase& c = GetParam();
  // The last segment "d;p" gives way to a relative path, so "g" resolves to "/b/c/g"; "?y" keeps
  // that segment and replaces just the query, and an empty reference keeps both.
  std::optional<HttpUrl> base = parseHttpUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  std::optional<HttpUrl> url = resolveLocation(*base, c.reference);
  if (!c.resolved) {
    EXPECT_FALSE(url.has_value()) << c.reference;
    return;
  }
  ASSERT_TRUE(url.has_value()) << c.reference;
  // Authority and target are compared as one string with a single space between, the form in which
  // the rows give them.
  EXPECT_EQ(url->authority + " " + url->target(), *c.resolved);
}

// Surplus ".." stops at the root: "../../../g" climbs past "/b/c/" and still gives "/g". Dots
// count in the path alone, so "g?y/./x" keeps them. "http:g" is refused rather than read as the
// relative "g", although its scheme equals that of the base.
INSTANTIATE_TEST_SUITE_P(
    Rfc3986, ResolveLocation,
    testing::Values(
        LocationCase{"plainSegment", "g", "a:80 /b/c/g"},
        LocationCase{"dotSlashSegment", "./g", "a:80 /b/c/g"},
        LocationCase{"trailingSlash", "g/", "a:80 /b/c/g/"},
        LocationCase{"absolutePath", "/g", "a:80 /g"}, LocationCase{"networkPath", "//g", "g:80 /"},
        LocationCase{"networkPathWithPort", "//other:99/x?y", "other:99 /x?y"},
        LocationCase{"queryOnly", "?y", "a:80 /b/c/d;p?y"},
        LocationCase{"segmentAndQuery", "g?y", "a:80 /b/c/g?y"},
        LocationCase{"fragmentOnly", "#s", "a:80 /b/c/d;p?q"},
        LocationCase{"segmentAndFragment", "g#s", "a:80 /b/c/g"},
        LocationCase{"parameterSegment", ";x", "a:80 /b/c/;x"},
        LocationCase{"empty", "", "a:80 /b/c/d;p?q"}, LocationCase{"dot", ".", "a:80 /b/c/"},
        LocationCase{"dotSlash", "./", "a:80 /b/c/"}, LocationCase{"dotDot", "..", "a:80 /b/"},
        LocationCase{"dotDotSlash", "../", "a:80 /b/"},
        LocationCase{"dotDotSegment", "../g", "a:80 /b/g"},
        LocationCase{"twoUp", "../..", "a:80 /"},
        LocationCase{"twoUpSegment", "../../g", "a:80 /g"},
        LocationCase{"aboveRoot", "../../../g", "a:80 /g"},
        LocationCase{"absoluteWithDot", "/./g", "a:80 /g"},
        LocationCase{"absoluteWithDotDot", "/../g", "a:80 /g"},
        LocationCase{"trailingDotInName", "g.", "a:80 /b/c/g."},
        LocationCase{"leadingDotInName", ".g", "a:80 /b/c/.g"},
        LocationCase{"innerDotDot", "g/../h", "a:80 /b/c/h"},
        LocationCase{"innerDot", "g/./h", "a:80 /b/c/g/h"},
        LocationCase{"dotsInQueryKept", "g?y/./x", "a:80 /b/c/g?y/./x"},
        LocationCase{"dotsInFragmentDropped", "g#s/../x", "a:80 /b/c/g"},
        LocationCase{"absoluteHttp", "http://other:8080/x", "other:8080 /x"},
        LocationCase{"otherScheme", "https://other/x", std::nullopt},
        LocationCase{"unknownScheme", "g:h", std::nullopt},
        LocationCase{"httpWithoutAuthority", "http:g", std::nullopt},
        LocationCase{"badAuthority", "//u@h/x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Resolution only hands it absolute paths; the steps for a relative one (RFC 3986, section
// 5.2.4, steps A and D) are held here.
TEST(RemoveDotSegments, FollowsEachStep) {
  struct Case {
    const char* name;
    const char* path;
    const char* removed;
  };
  // These names appear just in failure messages, not in test names, so they may hold spaces. In
  // the first row "." vanishes, the two ".." take away "c" and "b", and "/a/g" remains.
  const Case cases[] = {
      {"example of the RFC", "/a/b/c/./../../g", "/a/g"},
      {"relative example of the RFC", "mid/content=5/../6", "mid/6"},
      {"leading dot-dot-slash", "../a", "a"},
      {"leading dot-slash", "./a", "a"},
      {"leading dot-dot-slashes", "../.././a/b", "a/b"},
      {"dot alone", ".", ""},
      {"dot-dot alone", "..", ""},
      {"slash-dot at the end", "/a/.", "/a/"},
      {"slash-dot-dot at the end", "/a/b/..", "/a/"},
      {"above the root", "/..", "/"},
      {"dots in a name", "/.../.a/a.", "/.../.a/a."},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removeDotSegments(c.path), c.removed) << c.name;
  }
}

}  // namespace
}  // namespace platform::url
