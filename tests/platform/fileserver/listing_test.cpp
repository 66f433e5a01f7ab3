/*
 * Checks the directory listing code from single strings up to a whole page: escaping for markup,
 * turning a file name into a link target, the exact text of the page, and the error a failed
 * directory read reports. The page test needs both conversions on one line, because a name appears
 * there once as link target and once as visible text.
 */
#include "platform/fileserver/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "helpers/tempDir.h"
#include "platform/fileserver/directory.h"

namespace platform::http {
namespace {

TEST(HtmlEscape, ReplacesMarkupCharacters) {
  EXPECT_EQ(htmlEscape(R"(a&b<c>"d'e)"), "a&amp;b&lt;c&gt;&#34;d&#39;e");
  EXPECT_EQ(htmlEscape("plain/é"), "plain/é");
}

struct ReferenceCase {
  const char* name;
  const char* path;
  const char* reference;
};

class RelativeReferenceTest : public testing::TestWithParam<ReferenceCase> {};

// A colon in the first segment would make the text before it a scheme, so `x:y` gets `./` in
// front. In `dir/x:y` a slash comes first and nothing is added.
TEST_P(RelativeReferenceTest, CannotBeReadAsSchemeQueryOrFragment) {
  EXPECT_EQ(relativeReference(GetParam().path), GetParam().reference);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RelativeReferenceTest,
    testing::Values(ReferenceCase{"Plain", "notes.txt", "notes.txt"},
                    ReferenceCase{"Directory", "sub/", "sub/"},
                    ReferenceCase{"ColonLooksLikeScheme", "x:y", "./x:y"},
                    ReferenceCase{"JavascriptScheme", "javascript:alert(1)",
                                  "./javascript:alert(1)"},
                    ReferenceCase{"ColonAfterFirstSegment", "dir/x:y", "dir/x:y"},
                    ReferenceCase{"QueryFragmentPercent", "q?#%.txt", "q%3F%23%25.txt"},
                    ReferenceCase{"Blank", "a b", "a%20b"},
                    ReferenceCase{"Markup", "a&b<c>.txt", "a&b%3Cc%3E.txt"},
                    ReferenceCase{"NonAscii", "é", "%C3%A9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListingPage, SortsByBytesAndEscapes) {
  std::string page = listingPage({{"b.txt", false},
                                  {"sub", true},
                                  {"a&b<c>.txt", false},
                                  {"x:y", false},
                                  {"Zed", false},
                                  {"q?#%.txt", false}});
  // The link target is percent-encoded first and markup-escaped second: `a&b<c>.txt` becomes
  // `a&b%3Cc%3E.txt`, then `a&amp;b%3Cc%3E.txt`. Sorting by bytes puts `Zed` (0x5A) before `a`
  // (0x61).
  EXPECT_EQ(page,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"Zed\">Zed</a>\n"
            "<a href=\"a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"q%3F%23%25.txt\">q?#%.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
}

TEST(ListingPage, EmptyDirectory) {
  EXPECT_EQ(listingPage({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n</pre>\n");
}

TEST(ReadDirectory, ReportsTheSystemError) {
  support::TempDir dir("readdir_test");
  // A regular file opens without trouble but cannot be listed, so the ENOTDIR below comes from
  // readDirectory() and not from open().
  int fd = ::open(dir.write("file", "").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<ListingEntry> entries;
  EXPECT_EQ(readDirectory(fd, entries), std::error_code(ENOTDIR, std::system_category()));
  EXPECT_TRUE(entries.empty());
  ::close(fd);
}

}  // namespace
}  // namespace platform::http
