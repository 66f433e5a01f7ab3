/*
 * Sends requests to a file-serving handler over a real temporary directory tree and checks the
 * recorded replies. Each test creates its own files, links and permissions, then calls the handler
 * with a target and optional headers. The cases follow a request through the server: decoding and
 * cleaning the target, redirecting to the canonical name, opening the entry or listing a
 * directory, choosing a content type, and applying conditional and range headers. Files get one
 * fixed modification time, on which the date comparisons rely.
 */
#include "platform/fileserver/fileServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/fakeExchange.h"
#include "helpers/tempDir.h"
#include "platform/fileserver/conditional.h"
#include "platform/text/httpDate.h"

namespace platform::http {
namespace {

using support::exchange::HeaderList;
using support::exchange::Recorded;
using namespace std::string_literals;

// Runs `handler` on a request for `target` and expects it to end without throwing, having sent
// exactly one reply.
Recorded get(const Handler& handler, std::string target, HeaderList headers = {},
             std::string method = "GET") {
  Recorded r =
      support::exchange::get(handler, std::move(target), std::move(headers), std::move(method));
  // These have to be EXPECT checks, since a fatal ASSERT needs a function returning void. A wrong
  // reply count is therefore reported and the recorded reply is still returned.
  EXPECT_FALSE(r.threw) << "the handler threw";
  EXPECT_EQ(r.replies, 1) << "a handler sends exactly one reply";
  return r;
}

// The number of seconds and the text below name the same instant, so they can only be changed
// together. Tests use a time one second earlier, 08:49:36, as the stale value.
constexpr std::int64_t kStamp = 784111777;
constexpr const char* kStampText = "Sun, 06 Nov 1994 08:49:37 GMT";
// Position equals letter, from 0 for a to 25 for z, which makes range results readable: bytes 2-5
// are "cdef".
constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// A temporary tree: <base>/root is served, <base>/outside lies next to it.
class PageDir {
 public:
  PageDir() {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(base_ + "/outside");
  }
  const std::string& base() const { return base_; }
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // The stream closes at the end of its statement, before the time is set; a later flush would
  // overwrite the stamp. The parent directory has to exist already, because opening a file does
  // not create it.
  void file(const std::string& relative, const std::string& content) const {
    std::ofstream(path(relative), std::ios::binary) << content;
    touch(relative, kStamp);
  }
  void dir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
  }
  // The target is stored as given and not checked. A relative one is resolved from the link's own
  // directory, and one that does not exist yields a dangling link.
  void link(const std::string& relative, const std::string& target) const {
    ASSERT_EQ(::symlink(target.c_str(), path(relative).c_str()), 0);
  }
  void touch(const std::string& relative, std::int64_t seconds) const {
    // The two entries are access and modification time; the server's dates depend on the second.
    // An empty `relative` names the root directory itself.
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, 0), 0);
  }

 private:
  // The order of these three members matters: each is initialised from the one before it, and the
  // constructor body then creates the directories they name.
  support::TempDir temp_{"fileserver_test"};
  std::string base_ = temp_.path().string();
  std::string root_ = base_ + "/root";
};

// Error replies share one shape: the text with a newline added, a plain-text type, and nosniff,
// which tells browsers not to guess another type.
void expectPlain(const Recorded& r, unsigned status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

class FileServerTest : public testing::Test {
 protected:
  // Declared before the handler because its root is passed to it. The handler exists before a test
  // adds any files, so the tests also rely on the tree being looked up at request time.
  PageDir pages;
  Handler serve = fileServer(pages.root());
};

TEST_F(FileServerTest, RedirectsToCanonicalNames) {
  pages.file("a.txt", "a");
  pages.dir("sub");
  pages.file("sub/inner.txt", "inner");
  pages.dir("c:d");

  struct Case {
    const char* target;
    const char* location;
  };
  // Locations are relative to the requested URL. From /sub/index.html, "./" leads to /sub/, and
  // from /a.txt/ the client has to go up one level, hence "../a.txt". The "./" before "c:d/" is
  // needed because "c:d/" alone would be read as a URL with scheme "c". A query is carried over,
  // but an empty one loses its "?".
  const Case cases[] = {
      // "/index.html" is answered before anything is opened, so it need not exist.
      {"/index.html", "./"},
      {"/sub/index.html", "./"},
      {"/no/such/dir/index.html?x=1&y", "./?x=1&y"},
      {"/%69ndex.html", "./"},
      // Directory without its trailing "/", file with one.
      {"/sub", "sub/"},
      {"/sub?q=1", "sub/?q=1"},
      {"/sub?", "sub/"},
      {"http://example.test/sub", "sub/"},
      {"/c:d", "./c:d/"},
      {"/a.txt/", "../a.txt"},
      {"/sub/inner.txt/?v=2", "../inner.txt?v=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorded r = get(serve, c.target);
    EXPECT_EQ(r.status, 301u);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(r.body, "");
  }
}

// Both the root and a subdirectory answer with their index file. The type and date are those of
// the file, not of the directory, and the body is handed over as a file.
TEST_F(FileServerTest, DirectoryWithIndexServesIt) {
  pages.file("index.html", "<p>home</p>");
  pages.dir("sub");
  pages.file("sub/index.html", "<p>sub</p>");

  Recorded root = get(serve, "/");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.body, "<p>home</p>");
  EXPECT_TRUE(root.fromFile);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("Last-Modified"), kStampText);

  EXPECT_EQ(get(serve, "/sub/").body, "<p>sub</p>");
}

TEST_F(FileServerTest, DirectoryWithoutIndexIsListed) {
  pages.file("b.txt", "");
  pages.file("a&b<c>.txt", "");
  pages.file("x:y", "");
  pages.file(".hidden", "");
  pages.dir("sub");
  pages.link("linked", "sub");
  pages.link("dangling", "no-such-target");
  // Must come after the last entry is created, because adding an entry changes the directory's own
  // modification time.
  pages.touch("", kStamp);

  Recorded r = get(serve, "/");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Last-Modified"), kStampText);
  // Entries are in byte order, so the dot file comes first. A link to a directory gets the
  // trailing slash like a real one, while a dangling link is listed as a plain name. The name with
  // markup characters is escaped twice over in its link: < becomes %3C for the URL, then & becomes
  // &amp; for the HTML; the visible text needs only the HTML step. "./x:y" keeps the colon from
  // being taken for a scheme.
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"dangling\">dangling</a>\n"
            "<a href=\"linked/\">linked/</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");

  EXPECT_EQ(get(serve, "/", {{"If-Modified-Since", kStampText}}).status, 304u)
      << "a listing carries its directory's Last-Modified";
}

TEST_F(FileServerTest, TraversalNeverLeavesTheRoot) {
  // The same relative path exists inside and outside the root with different contents, so the body
  // shows which of the two was opened.
  std::ofstream(pages.base() + "/outside/secret.txt") << "secret";
  pages.dir("outside");
  pages.file("outside/secret.txt", "inside");

  struct Case {
    const char* target;
    unsigned status;  // 200 means the copy inside the root was served
  };
  // A ".." that would climb above the root is dropped, so /../outside/secret.txt becomes
  // /outside/secret.txt within the root. Decoding comes before cleaning: %2e counts as a dot and
  // %2f as a separator. The last case shows that a NUL is refused even in an element that the
  // following ".." would cancel.
  const Case cases[] = {
      {"/../outside/secret.txt", 200},
      {"/%2e%2e/outside/secret.txt", 200},
      {"/%2E%2E/%2e%2E/outside/secret.txt", 200},
      {"/..%2foutside%2fsecret.txt", 200},
      {"//../outside/secret.txt", 200},
      {"/./../outside/secret.txt", 200},
      {"/outside/../../outside/secret.txt", 200},
      {"http://example.test/../outside/secret.txt", 200},
      // On Linux a backslash is an ordinary byte of a name.
      {"/..\\outside\\secret.txt", 404},
      {"/%5c..%5coutside%5csecret.txt", 404},
      // No local name holds a NUL byte.
      {"/outside/secret.txt%00.html", 500},
      {"/%00/../outside/secret.txt", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorded r = get(serve, c.target);
    EXPECT_EQ(r.status, c.status);
    // Checked for every status, so an error reply may not carry the outside contents either.
    EXPECT_NE(r.body, "secret");
    if (c.status == 200) {
      EXPECT_EQ(r.body, "inside");
    }
  }
  expectPlain(get(serve, "/outside/secret.txt%00"), 500, "500 Internal Server Error");
}

TEST_F(FileServerTest, MissingEntriesGetTheNotFoundReply) {
  pages.file("a.txt", "a");
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(pages.path("fifo").c_str(), 0644), 0);

  expectPlain(get(serve, "/missing"), 404, "404 page not found");
  expectPlain(get(serve, "/missing/"), 404, "404 page not found");
  // Using a file as if it were a directory gives the same answer as a name that does not exist.
  expectPlain(get(serve, "/a.txt/more"), 404, "404 page not found");
  // Opening a FIFO must neither block nor stream it.
  expectPlain(get(serve, "/fifo"), 404, "404 page not found");
}

TEST_F(FileServerTest, LackingPermissionIsForbidden) {
  // Root ignores the mode bits, so the files below would be served and the test would fail for no
  // reason.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, where permission bits are not enforced";
  }
  pages.file("locked.txt", "x");
  ASSERT_EQ(::chmod(pages.path("locked.txt").c_str(), 0), 0);
  pages.dir("guarded");
  pages.file("guarded/index.html", "x");
  // The directory itself stays readable, so a listing would be possible; just its index is locked.
  // This separates "index missing", which leads to a listing, from "index not readable", which
  // must not.
  ASSERT_EQ(::chmod(pages.path("guarded/index.html").c_str(), 0), 0);

  expectPlain(get(serve, "/locked.txt"), 403, "403 Forbidden");
  // An unreadable index must not fall back to listing what it hides.
  expectPlain(get(serve, "/guarded/"), 403, "403 Forbidden");
}

TEST_F(FileServerTest, UnusableTargetsAreBadRequests) {
  // Three ways a target fails before any lookup: an escape with non-hex digits, an escape cut
  // short, and an empty target.
  expectPlain(get(serve, "/%zz"), 400, "400 Bad Request");
  expectPlain(get(serve, "/%4"), 400, "400 Bad Request");
  expectPlain(get(serve, ""), 400, "400 Bad Request");
}

TEST_F(FileServerTest, RootThatIsAFile) {
  pages.file("a.txt", "a");
  Handler onFile = fileServer(pages.path("a.txt"));
  // "/" asks for the root itself, which turns out not to be a directory, and that counts as a
  // server error. Any name below it is merely not found.
  expectPlain(get(onFile, "/"), 500, "http: attempting to traverse a non-directory");
  expectPlain(get(onFile, "/x"), 404, "404 page not found");
}

TEST_F(FileServerTest, ContentTypeByExtensionThenBySniffing) {
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  // The extension decides first, even against the contents: pic.png holds plain words and is still
  // image/png. Sniffing steps in when there is no extension or an unknown one. Either way the
  // charset rule follows, so the sniffed text/html gains utf-8, while the UTF-16 type found from a
  // byte order mark keeps its own charset.
  const Case cases[] = {
      {"page.html", "x", "text/html; charset=utf-8"},
      {"STYLE.CSS", "x", "text/css; charset=utf-8"},
      {"notes.txt", "x", "text/plain; charset=utf-8"},
      {"pic.png", "not really a png", "image/png"},
      {"data.json", "{}", "application/json"},
      {"README", "<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"notes", "plain words\n", "text/plain; charset=utf-8"},
      {"blob", "\x00\x01\x02"s, "application/octet-stream"},
      {"image", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"wide", "\xFF\xFEh\x00i\x00"s, "text/plain; charset=utf-16le"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"page.unknown-extension", "<html><body>", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) pages.file(c.name, c.content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r = get(serve, "/"s + c.name);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.content) << "sniffing must not consume the body";
  }
}

TEST_F(FileServerTest, FileHeaders) {
  pages.file("a.txt", kAlphabet);
  Recorded r = get(serve, "/a.txt");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.fromFile);
  EXPECT_EQ(r.body, kAlphabet);
  EXPECT_EQ(r.header("Last-Modified"), kStampText);
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");

  // A modification time in the future is sent as the present.
  pages.file("future.txt", "x");
  pages.touch("future.txt", 7258118400);  // the year 2200
  // The server substitutes its own current time, which the test cannot know exactly, so readings
  // before and after the request bracket it. HTTP dates have whole seconds, hence the inclusive
  // bounds.
  std::int64_t before = std::time(nullptr);
  Recorded future = get(serve, "/future.txt");
  std::int64_t after = std::time(nullptr);
  auto sent = text::parseHttpDate(future.header("Last-Modified"), after);
  ASSERT_TRUE(sent.has_value()) << future.header("Last-Modified");
  EXPECT_GE(*sent, before);
  EXPECT_LE(*sent, after);
}

TEST_F(FileServerTest, ConditionalRequests) {
  pages.file("a.txt", kAlphabet);
  const char* earlier = "Sun, 06 Nov 1994 08:49:36 GMT";

  // The date equals the file's own, and "not modified since" includes equality. The 304 repeats
  // Last-Modified but has neither a body nor a Content-Type.
  Recorded notModified = get(serve, "/a.txt", {{"If-Modified-Since", kStampText}});
  EXPECT_EQ(notModified.status, 304u);
  EXPECT_EQ(notModified.header("Last-Modified"), kStampText);
  EXPECT_FALSE(notModified.has("Content-Type"));
  EXPECT_EQ(notModified.body, "");

  // The older asctime form of the same instant has to be understood as well, including its
  // space-padded day.
  EXPECT_EQ(get(serve, "/a.txt", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}).status, 304u);
  EXPECT_EQ(get(serve, "/a.txt", {{"If-Modified-Since", earlier}}).status, 200u);
  // "*" matches any existing file, so for GET the condition fails with 304. With PUT, at the end
  // of this test, the same header gives 412 instead.
  EXPECT_EQ(get(serve, "/a.txt", {{"If-None-Match", "*"}}).status, 304u);

  expectPlain(get(serve, "/a.txt", {{"If-Unmodified-Since", earlier}}), 412,
              "412 Precondition Failed");
  EXPECT_EQ(get(serve, "/a.txt", {{"If-Unmodified-Since", kStampText}}).status, 200u);
  // No entity tag of the file matches "v1", so If-Match fails.
  EXPECT_EQ(get(serve, "/a.txt", {{"If-Match", "\"v1\""}}).status, 412u);
  EXPECT_EQ(get(serve, "/a.txt", {{"If-None-Match", "*"}}, "PUT").status, 412u);
}

// Splits a multipart/byteranges body into its parts' Content-Type, Content-Range and data.
struct Part {
  std::string type, range, data;
};
// Strict on purpose: any deviation from the expected framing gives nullopt instead of a partial
// list, so a test cannot pass on a malformed body.
std::optional<std::vector<Part>> parseMultipart(const std::string& body,
                                                const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  if (body.rfind(delimiter + "\r\n", 0) != 0) return std::nullopt;
  std::vector<Part> parts;
  // Skips the opening delimiter and its CRLF. From here on, `pos` is the start of a part's header
  // lines at the top of each round.
  std::size_t pos = delimiter.size() + 2;
  while (true) {
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return std::nullopt;
    Part part;
    std::size_t line = pos;
    while (line < headEnd) {
      std::size_t end = body.find("\r\n", line);
      if (end > headEnd) end = headEnd;
      std::string field = body.substr(line, end - line);
      // 14 and 15 are the lengths of the two prefixes including the blank, so what remains is just
      // the value.
      if (field.rfind("Content-Type: ", 0) == 0) part.type = field.substr(14);
      if (field.rfind("Content-Range: ", 0) == 0) part.range = field.substr(15);
      // Steps over the CRLF. After the last header line this lands beyond headEnd and ends the
      // loop.
      line = end + 2;
    }
    // The CRLF before a delimiter belongs to the delimiter and not to the data, so it is part of
    // the search text and is left out of the part below.
    std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) return std::nullopt;
    part.data = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(part);
    pos = next + 2 + delimiter.size();
    // After a delimiter there are two legal continuations: "--" and CRLF, which must also be the
    // end of the body, or a bare CRLF that opens another part.
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
  }
}

TEST_F(FileServerTest, ByteRanges) {
  pages.file("a.txt", kAlphabet);
  struct Case {
    const char* name;
    const char* range;
    const char* contentRange;
    const char* body;
  };
  // Both ends are inclusive and the file has 26 bytes. A suffix of 3 starts at 26 - 3 = 23, an
  // open range runs to 25, and an end beyond the file is cut to 25, so 24-99 yields the two bytes
  // "yz".
  const Case single[] = {
      {"Closed", "bytes=2-5", "bytes 2-5/26", "cdef"},
      {"Suffix", "bytes=-3", "bytes 23-25/26", "xyz"},
      {"Open", "bytes=20-", "bytes 20-25/26", "uvwxyz"},
      {"LastPastEnd", "bytes=24-99", "bytes 24-25/26", "yz"},
  };
  for (const Case& c : single) {
    SCOPED_TRACE(c.name);
    Recorded r = get(serve, "/a.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, 206u);
    EXPECT_TRUE(r.fromFile);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }

  // Two ranges turn the reply into a multipart body. The file's own type moves into the parts,
  // while the reply's type names the boundary needed to split them.
  Recorded multi = get(serve, "/a.txt", {{"Range", "bytes=0-1, -2"}});
  EXPECT_EQ(multi.status, 206u);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = multi.header("Content-Type");
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  auto parts = parseMultipart(multi.body, boundary);
  ASSERT_TRUE(parts.has_value()) << multi.body;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].type, "text/plain; charset=utf-8");
  EXPECT_EQ((*parts)[0].range, "bytes 0-1/26");
  EXPECT_EQ((*parts)[0].data, "ab");
  EXPECT_EQ((*parts)[1].range, "bytes 24-25/26");
  EXPECT_EQ((*parts)[1].data, "yz");
  EXPECT_NE(get(serve, "/a.txt", {{"Range", "bytes=0-1, -2"}}).header("Content-Type"), type)
      << "each multipart reply gets a fresh boundary";

  // The last valid offset is 25, so a range starting at 26 covers nothing. The 416 reply gives the
  // size, which lets a client choose a better range.
  Recorded unsatisfiable = get(serve, "/a.txt", {{"Range", "bytes=26-"}});
  EXPECT_EQ(unsatisfiable.status, 416u);
  EXPECT_EQ(unsatisfiable.header("Content-Range"), "bytes */26");

  // A reversed, malformed or foreign-unit range is treated as if the header were absent, giving
  // the whole file with 200 and not an error. The same goes for ranges that overlap, such as 0-5
  // and 3-8.
  for (const char* ignored : {"bytes=5-2", "bytes=x-y", "lines=1-2", "bytes=0-5,3-8"}) {
    SCOPED_TRACE(ignored);
    Recorded r = get(serve, "/a.txt", {{"Range", ignored}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, kAlphabet);
    EXPECT_FALSE(r.has("Content-Range"));
  }

  // If-Range lets the range apply only if the file is still the one the client knows. The exact
  // modification date qualifies; an unmatched tag or a date one second earlier leads to the full
  // file with 200.
  EXPECT_EQ(get(serve, "/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", kStampText}}).status, 206u);
  EXPECT_EQ(get(serve, "/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}).status, 200u);
  EXPECT_EQ(
      get(serve, "/a.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:36 GMT"}})
          .status,
      200u);
}

// `r` with its multipart boundary, which is fresh for every reply, replaced by a fixed text.
Recorded withFixedBoundary(Recorded r) {
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = r.header("Content-Type");
  // Single-range and whole-file replies have no boundary and pass through untouched.
  if (!type.starts_with(prefix)) return r;
  std::string boundary = type.substr(prefix.size());
  for (auto& [name, value] : r.headers) {
    if (name == "Content-Type") value = prefix + "BOUNDARY";
  }
  // The boundary also occurs in the body, once per part and once at the end, so the header alone
  // would not make two replies comparable. The search resumes at the replaced spot, which requires
  // that the boundary is non-empty and does not occur in the replacement word.
  for (std::size_t at = r.body.find(boundary); at != std::string::npos;
       at = r.body.find(boundary, at)) {
    r.body.replace(at, boundary.size(), "BOUNDARY");
  }
  return r;
}

// Every method gets GET's status, headers and body, Range and the modification-time
// conditionals included (the server drops HEAD's body).
TEST_F(FileServerTest, EveryMethodIsAnsweredAsGet) {
  pages.file("a.txt", kAlphabet);
  const char* earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Condition {
    const char* name;
    HeaderList headers;
    unsigned status;  // GET's
  };
  // If-None-Match is left out because its outcome depends on the method: 304 for GET but 412 for
  // PUT. The combined rows also fix an order: a date condition is settled before the range, so an
  // unchanged file gives 304 and not 206.
  const Condition conditions[] = {
      {"Unconditional", {}, 200},
      {"OneRange", {{"Range", "bytes=2-5"}}, 206},
      {"SeveralRanges", {{"Range", "bytes=0-1, -2"}}, 206},
      {"UnsatisfiableRange", {{"Range", "bytes=26-"}}, 416},
      {"RangeWithCurrentIfRange", {{"Range", "bytes=0-0"}, {"If-Range", kStampText}}, 206},
      {"RangeWithStaleIfRange", {{"Range", "bytes=0-0"}, {"If-Range", earlier}}, 200},
      {"NotModifiedSince", {{"If-Modified-Since", kStampText}}, 304},
      {"ModifiedSinceEarlier", {{"If-Modified-Since", earlier}}, 200},
      {"NotModifiedBeforeRange", {{"If-Modified-Since", kStampText}, {"Range", "bytes=0-1"}}, 304},
      {"UnmodifiedSinceEarlier", {{"If-Unmodified-Since", earlier}}, 412},
      {"UnmodifiedSince", {{"If-Unmodified-Since", kStampText}, {"Range", "bytes=0-1"}}, 206},
  };
  for (const Condition& c : conditions) {
    // GET's reply is recorded once per condition and its status checked against the table, so the
    // methods below are compared with a known-good answer and not merely with each other.
    Recorded want = withFixedBoundary(get(serve, "/a.txt", c.headers));
    EXPECT_EQ(want.status, c.status) << c.name;
    // BREW stands for a method the server has no reason to know; it has to be answered like the
    // rest, not rejected.
    for (const char* method :
         {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "BREW"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      Recorded r = withFixedBoundary(get(serve, "/a.txt", c.headers, method));
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(r.headers, want.headers);
      EXPECT_EQ(r.body, want.body);
    }
  }
}

TEST_F(FileServerTest, SymbolicLinksAreFollowed) {
  pages.file("a.txt", kAlphabet);
  pages.dir("sub");
  pages.file("sub/inner.txt", "inner");
  pages.link("link.txt", "a.txt");
  pages.link("linkdir", "sub");
  std::ofstream(pages.base() + "/outside/shared.txt") << "shared";
  // Relative to the link's directory, which is the root, this leads up to the base and into the
  // neighbouring tree. Links may leave the root although ".." in a request may not.
  pages.link("shared.txt", "../outside/shared.txt");

  EXPECT_EQ(get(serve, "/link.txt").body, kAlphabet);
  EXPECT_EQ(get(serve, "/linkdir/inner.txt").body, "inner");
  // The redirect uses the name that was requested, not the name of the directory the link points
  // to.
  EXPECT_EQ(get(serve, "/linkdir").header("Location"), "linkdir/");
  EXPECT_EQ(get(serve, "/shared.txt").body, "shared") << "a link may point anywhere";
}

// Names starting with a dot get no special treatment, neither as files nor as directories on the
// way.
TEST_F(FileServerTest, DotFilesAreServed) {
  pages.file(".env", "A=1");
  pages.dir(".config");
  pages.file(".config/x", "x");
  EXPECT_EQ(get(serve, "/.env").body, "A=1");
  EXPECT_EQ(get(serve, "/.config/x").body, "x");
}

// A relative root is resolved when the handler is made, and an empty one means the working
// directory at that moment. The two handlers are built from different directories yet must serve
// the same tree, and both are used only after moving to "/", where resolving the root again per
// request would find the wrong place.
TEST(FileServerRoot, RelativeRootIsFixedWhenMade) {
  PageDir pages;
  pages.file("a.txt", "from root");
  std::string saved = std::filesystem::current_path().string();

  ASSERT_EQ(::chdir(pages.base().c_str()), 0);
  Handler relative = fileServer("root");
  ASSERT_EQ(::chdir(pages.root().c_str()), 0);
  Handler working = fileServer("");
  ASSERT_EQ(::chdir("/"), 0);

  EXPECT_EQ(get(relative, "/a.txt").body, "from root");
  EXPECT_EQ(get(working, "/a.txt").body, "from root");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

}  // namespace
}  // namespace platform::http
