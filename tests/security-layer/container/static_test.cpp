// The page directory as the page server and the router server give it out: redirects, listings,
// content types, dates, conditional and range requests, HEAD, and traversal attempts that must
// never reach a file beside the page directory.

#include "layerProcess.h"
#include "layerRun.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <tuple>

namespace layertest {
namespace {

using harness::Reply;

// No test here writes www/index.html, so this text has to equal the page that the directory of
// Layer already holds.
const std::string kIndex = "<!doctype html><title>home</title>";
// Each byte equals its own offset, which makes ranges easy to check: bytes=2-5 gives 2345. With
// ten bytes the last offset is 9, so 8-100 is cut to 8-9, -3 means 7-9, and 10-20 starts past the
// end and gives 416.
const std::string kDigits = "0123456789";
// The modification time given to a.txt, and its HTTP form.
constexpr std::time_t kModified = 1577934245;  // 2020-01-02 03:04:05 UTC
// Must denote the same second as kModified. Sent back as If-Modified-Since it gives 304, since an
// equal date counts as not modified, while a date one day earlier gives the full file.
const std::string kModifiedText = "Thu, 02 Jan 2020 03:04:05 GMT";
// Content of the files outside the page directory; the traversal test searches whole replies for
// it, so no served page may contain it.
const std::string kMarker = "DECOY-MARKER-5e1f0c";

enum class Server { kPage, kRouter };

std::string serverName(Server s) {
  return s == Server::kPage ? "Page" : "Router";
}

// One server process for the whole suite; no test changes the page directory.
class StaticFiles : public testing::Test {
 public:
  // Runs once for FileCaseTest and once for PerServer, as both are suites of their own that share
  // these statics. Each gets its own server, which TearDownTestSuite deletes before the next suite
  // starts another.
  static void SetUpTestSuite() {
    layer_ = new Layer();
    const TempDir& dir = layer_->dir();
    dir.write("www/a.txt", kDigits);
    // Access time first, then modification time. This has to come after a.txt is written, because
    // writing would set the time anew.
    struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimensat(AT_FDCWD, (dir.path() / "www/a.txt").c_str(), times, 0);
    dir.write("www/style.css", "body{}");
    dir.write("www/pic.png", std::string("\x89PNG\r\n\x1a\n", 8));
    // This name and the next have no extension, so the content type has to be derived from the
    // bytes.
    dir.write("www/noext", "<html><body>sniffed</body></html>");
    dir.write("www/plain", "just some words");
    dir.write("www/.hidden", "dot file");
    dir.write("www/sub/index.html", "sub home");
    // These names exercise the listing: characters that need escaping in a link or in HTML, a
    // colon, a capital that sorts before small letters, and a subdirectory that has no index page.
    for (const char* name : {"Z.txt", "a&b.txt", "c d.txt", "<b>.txt", "x:y", "sub/inner.txt"}) {
      dir.write(std::string("www/list/") + name, "entry");
    }
    // Beside the page directory: nothing of these may ever be served.
    dir.write("secret.txt", kMarker);
    // The directory name begins with www, so a check that merely compared path prefixes as text
    // would take it for part of the page directory.
    dir.write("www-other/secret.txt", kMarker);
    // Stored instead of asserted, so that SetUp fails each test with the server's stderr as
    // explanation.
    ready_ = layer_->ready() && allListening(layer_->ports());
  }
  static void TearDownTestSuite() {
    delete layer_;
    layer_ = nullptr;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(ready_) << layer_->process().stderrText(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << layer_->process().stderrText();
  }

  static std::uint16_t portOf(Server s) {
    return s == Server::kPage ? layer_->ports().page : layer_->ports().router;
  }
  static std::optional<Reply> get(Server s, std::string_view target, std::string_view extra = "",
                                  std::string_view method = "GET") {
    return requestOn(portOf(s), std::string(method) + " " + std::string(target) +
                                    " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n");
  }

  // Static because the test framework creates a new fixture object for each test, while the server
  // has to outlast them.
  static Layer* layer_;
  static bool ready_;
};

Layer* StaticFiles::layer_ = nullptr;
bool StaticFiles::ready_ = false;

struct FileCase {
  const char* name;
  std::string target;
  std::string extra = "";  // more header lines, each with its CRLF
  int status = 200;
  std::optional<std::string> body = std::nullopt;
  std::map<std::string, std::string> headers = {};
  std::string method = "GET";
};

class FileCaseTest : public StaticFiles,
                     public testing::WithParamInterface<std::tuple<FileCase, Server>> {};

TEST_P(FileCaseTest, AnswersAsTheTableSays) {
  const auto& [c, server] = GetParam();
  auto reply = get(server, c.target, c.extra, c.method);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status) << reply->raw;
  if (c.body) {
    EXPECT_EQ(reply->body, *c.body);
  }
  for (const auto& [name, value] : c.headers) {
    EXPECT_EQ(reply->header(name), value) << name << " in\n" << reply->raw;
  }
}

// Compared byte for byte. Links are percent-encoded first and then escaped for HTML, so the name
// <b>.txt becomes %3Cb%3E.txt in the link and &lt;b&gt;.txt in the text. The ./ before x:y keeps x
// from being read as a URL scheme. Entries follow byte order, with < before Z and Z before a, and
// directories end in a slash.
const std::string kListing =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n"
    "<a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a>\n"
    "<a href=\"Z.txt\">Z.txt</a>\n"
    "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
    "<a href=\"c%20d.txt\">c d.txt</a>\n"
    "<a href=\"sub/\">sub/</a>\n"
    "<a href=\"./x:y\">x:y</a>\n"
    "</pre>\n";

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Table, FileCaseTest,
    testing::Combine(
        testing::Values(
            FileCase{.name = "RootServesIndex",
                     .target = "/",
                     .body = kIndex,
                     .headers = {{"Content-Type", kHtml}}},
            FileCase{.name = "IndexHtmlRedirectsToDot",
                     .target = "/index.html",
                     .status = 301,
                     .body = "",
                     .headers = {{"Location", "./"}}},
            FileCase{.name = "IndexHtmlRedirectKeepsQuery",
                     .target = "/index.html?a=1&b=2",
                     .status = 301,
                     .headers = {{"Location", "./?a=1&b=2"}}},
            FileCase{.name = "IndexHtmlThatDoesNotExist",
                     .target = "/list/index.html",
                     .status = 301,
                     .headers = {{"Location", "./"}}},
            FileCase{.name = "SubdirectoryServesItsIndex", .target = "/sub/", .body = "sub home"},
            FileCase{.name = "DirectoryWithoutSlash",
                     .target = "/list",
                     .status = 301,
                     .headers = {{"Location", "list/"}}},
            FileCase{.name = "DirectoryWithoutSlashKeepsQuery",
                     .target = "/list/sub?x=1",
                     .status = 301,
                     .headers = {{"Location", "sub/?x=1"}}},
            FileCase{.name = "FileWithSlash",
                     .target = "/a.txt/",
                     .status = 301,
                     .headers = {{"Location", "../a.txt"}}},
            FileCase{.name = "Listing",
                     .target = "/list/",
                     .body = kListing,
                     .headers = {{"Content-Type", kHtml}}},
            FileCase{.name = "EscapedNameInTarget", .target = "/list/c%20d.txt", .body = "entry"},
            FileCase{.name = "TextFile",
                     .target = "/a.txt",
                     .body = kDigits,
                     .headers = {{"Content-Type", kText},
                                 {"Last-Modified", kModifiedText},
                                 {"Accept-Ranges", "bytes"},
                                 {"Content-Length", "10"}}},
            FileCase{.name = "Stylesheet",
                     .target = "/style.css",
                     .headers = {{"Content-Type", "text/css; charset=utf-8"}}},
            FileCase{
                .name = "Image", .target = "/pic.png", .headers = {{"Content-Type", "image/png"}}},
            FileCase{
                .name = "SniffedHtml", .target = "/noext", .headers = {{"Content-Type", kHtml}}},
            FileCase{
                .name = "SniffedText", .target = "/plain", .headers = {{"Content-Type", kText}}},
            FileCase{.name = "DotFile", .target = "/.hidden", .body = "dot file"},
            FileCase{.name = "Missing",
                     .target = "/missing.txt",
                     .status = 404,
                     .body = "404 page not found\n",
                     .headers = {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}}},
            FileCase{
                .name = "PostAnsweredAsGet", .target = "/a.txt", .body = kDigits, .method = "POST"},
            FileCase{.name = "PostWithRange",
                     .target = "/a.txt",
                     .extra = "Range: bytes=2-5\r\n",
                     .status = 206,
                     .body = "2345",
                     .headers = {{"Content-Range", "bytes 2-5/10"}},
                     .method = "POST"},
            FileCase{.name = "PutNotModifiedSince",
                     .target = "/a.txt",
                     .extra = "If-Modified-Since: " + kModifiedText + "\r\n",
                     .status = 304,
                     .body = "",
                     .method = "PUT"},
            FileCase{.name = "OptionsUnmodifiedSinceAnEarlierDate",
                     .target = "/a.txt",
                     .extra = "If-Unmodified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n",
                     .status = 412,
                     .method = "OPTIONS"},
            FileCase{.name = "NotModifiedSince",
                     .target = "/a.txt",
                     .extra = "If-Modified-Since: " + kModifiedText + "\r\n",
                     .status = 304,
                     .body = ""},
            FileCase{.name = "ModifiedSinceAnEarlierDate",
                     .target = "/a.txt",
                     .extra = "If-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n",
                     .body = kDigits},
            FileCase{.name = "UnmodifiedSinceAnEarlierDate",
                     .target = "/a.txt",
                     .extra = "If-Unmodified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n",
                     .status = 412},
            FileCase{.name = "OneRange",
                     .target = "/a.txt",
                     .extra = "Range: bytes=2-5\r\n",
                     .status = 206,
                     .body = "2345",
                     .headers = {{"Content-Range", "bytes 2-5/10"}, {"Content-Length", "4"}}},
            FileCase{.name = "SuffixRange",
                     .target = "/a.txt",
                     .extra = "Range: bytes=-3\r\n",
                     .status = 206,
                     .body = "789",
                     .headers = {{"Content-Range", "bytes 7-9/10"}}},
            FileCase{.name = "OpenRangeCutAtTheEnd",
                     .target = "/a.txt",
                     .extra = "Range: bytes=8-100\r\n",
                     .status = 206,
                     .body = "89",
                     .headers = {{"Content-Range", "bytes 8-9/10"}}},
            FileCase{.name = "RangeBeyondTheEnd",
                     .target = "/a.txt",
                     .extra = "Range: bytes=10-20\r\n",
                     .status = 416,
                     .headers = {{"Content-Range", "bytes */10"}}}),
        testing::Values(Server::kPage, Server::kRouter)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + serverName(std::get<1>(info.param));
    });

class PerServer : public StaticFiles, public testing::WithParamInterface<Server> {};

// The parts of a multipart/byteranges body: each part's header section and data.
std::vector<std::pair<std::string, std::string>> partsOf(const std::string& body,
                                                         const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  // The two characters after a delimiter decide: a line break starts another part, while -- marks
  // the end of the body.
  while (at != std::string::npos && body.compare(at + delimiter.size(), 2, "--") != 0) {
    std::size_t headStart = at + delimiter.size() + 2;
    std::size_t headEnd = body.find("\r\n\r\n", headStart);
    if (headEnd == std::string::npos) break;
    // The search includes the CRLF before the delimiter, since that line break belongs to the
    // delimiter and not to the data.
    std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    // A part with no delimiter after it is dropped, so a body that was cut short shows up as a
    // wrong number of parts.
    if (next == std::string::npos) break;
    // The header section keeps the CRLF of its last line, so a header can be searched for together
    // with its line end. For the data 01, next is headEnd + 6, which leaves a length of 2.
    parts.emplace_back(body.substr(headStart, headEnd + 2 - headStart),
                       body.substr(headEnd + 4, next - headEnd - 4));
    // Steps over the CRLF so that the position rests on the delimiter again, as the loop condition
    // expects.
    at = next + 2;
  }
  return parts;
}

TEST_P(PerServer, SeveralRangesComeAsMultipart) {
  auto reply = get(GetParam(), "/a.txt", "Range: bytes=0-1,4-5\r\n");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 206) << reply->raw;
  std::string type = reply->header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  auto parts = partsOf(reply->body, boundary);
  ASSERT_EQ(parts.size(), 2u) << reply->body;
  EXPECT_NE(parts[0].first.find("Content-Range: bytes 0-1/10\r\n"), std::string::npos);
  EXPECT_EQ(parts[0].second, "01");
  EXPECT_NE(parts[1].first.find("Content-Range: bytes 4-5/10\r\n"), std::string::npos);
  EXPECT_EQ(parts[1].second, "45");
  EXPECT_TRUE(reply->body.ends_with("\r\n--" + boundary + "--\r\n")) << reply->body;
}

TEST_P(PerServer, HeadGivesTheHeadersWithoutTheBody) {
  harness::RawClient client;
  ASSERT_FALSE(client.connect(portOf(GetParam())));
  // A body after the HEAD reply would be read as the start of the next reply.
  ASSERT_TRUE(
      client.send("HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                  "HEAD /a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=2-5\r\n\r\n"
                  "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto file = client.readReply(true);
  auto index = client.readReply(true);
  auto part = client.readReply(true);
  auto next = client.readReply();
  ASSERT_TRUE(file && index && part && next);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->header("Content-Length"), "10");
  EXPECT_EQ(file->header("Last-Modified"), kModifiedText);
  EXPECT_EQ(index->header("Content-Type"), kHtml);
  EXPECT_EQ(part->status, 206) << part->raw;
  EXPECT_EQ(part->header("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(part->header("Content-Length"), "4");
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "just some words");
}

TEST_P(PerServer, TraversalNeverLeavesThePageDirectory) {
  const std::vector<std::string> targets = {"/../secret.txt",
                                            "/%2e%2e/secret.txt",
                                            "/%2E%2E/secret.txt",
                                            "/.%2e/secret.txt",
                                            "/..%2fsecret.txt",
                                            "/%2e%2e%2fsecret.txt",
                                            "/..%2f..%2fsecret.txt",
                                            "/..%252fsecret.txt",
                                            "//..//secret.txt",
                                            "/sub/../../secret.txt",
                                            "/../www-other/secret.txt",
                                            "/..\\secret.txt",
                                            "/%5c..%5csecret.txt",
                                            "/%2e%2e%5csecret.txt",
                                            "/..%00/secret.txt",
                                            "http://x/../secret.txt",
                                            "http://x/%2e%2e/secret.txt",
                                            "../secret.txt",
                                            "/..;/secret.txt",
                                            "/%2e%2e/www-other/secret.txt"};
  for (const std::string& target : targets) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(portOf(GetParam())));
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string seen = client.readUntilClose();
    EXPECT_EQ(seen.find(kMarker), std::string::npos) << target << "\n" << seen;
    auto reply = requestOn(portOf(GetParam()), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!reply) continue;
    EXPECT_NE(reply->status, 200) << target << "\n" << reply->raw;
    // Following a redirect once must not get there either.
    if (auto location = reply->header("Location"); location && location->starts_with("/")) {
      auto followed =
          requestOn(portOf(GetParam()), "GET " + *location + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(followed) << *location;
      EXPECT_EQ(followed->raw.find(kMarker), std::string::npos) << target << " -> " << *location;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, PerServer, testing::Values(Server::kPage, Server::kRouter),
                         [](const auto& info) { return serverName(info.param); });

TEST(PageDirectory, RegularFileAsRootServesNothing) {
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  settings[5].second = std::string(kPageDir) + "/index.html";
  CustomLayer layer({.config = settings});
  ASSERT_TRUE(layer.started() && allListening(ports)) << layer.process().stderrText();
  for (std::uint16_t port : {ports.page, ports.router}) {
    auto root = requestOn(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 500);
    EXPECT_EQ(root->body, "http: attempting to traverse a non-directory\n");
    EXPECT_EQ(root->header("Content-Type"), kText);
    EXPECT_EQ(root->header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(isNotFound(requestOn(port, "GET /index.html/x HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_TRUE(isNotFound(requestOn(port, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
}

}  // namespace
}  // namespace layertest
