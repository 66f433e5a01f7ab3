// Paths: the canonical form (url::cleanPath), percent-decoding and the two escapes, and the
// static file server's resolution of a request target to a file.
//
// The file server resolves names inside a handler, with nothing pure to call, so it is run in
// process on a tree whose page directory lies two levels below entries that must never be
// reached: files holding kSecret and directories named kOutsideDir. No reply may show either.
// The input is used as a decoded path, as a query and as the request target.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.h"
#include "exchange/fakeExchange.h"
#include "helpers/tempDir.h"
#include "platform/fileserver/fileServer.h"
#include "platform/text/ascii.h"
#include "platform/url/url.h"

namespace {

namespace url = platform::url;

// No file under the page directory may contain this text, or a correct reply would fail the body
// search in checkFileServer.
constexpr std::string_view kSecret = "OUTSIDE-SECRET";
// Looked for in reply bodies, where a directory listing would show it. The search cannot tell a
// listing from an echo, so a body repeating a target that holds this name would fail too.
constexpr std::string_view kOutsideDir = "outside-marker";

bool isHex(char c) {
  return platform::text::hexValue(c) >= 0;
}

// The bytes escapePath may leave as they are. '%' is absent because checkEscapes handles it first,
// as the start of an escape. A NUL is refused too, since the view ends before the literal's
// terminator.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Accepts only 0x21 to 0x7e, so space, CR, LF, DEL and all non-ASCII bytes are refused; an empty
// value passes.
bool headerSafe(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x21 || c >= 0x7f) return false;
  }
  return true;
}

void checkCleanPath(std::string_view path) {
  const std::string clean = url::cleanPath(path);
  fuzz::check(!clean.empty() && clean.front() == '/', "clean path does not begin with /", path);
  fuzz::check(clean.find("//") == std::string::npos, "clean path holds //", path);
  // Starts after the leading slash and takes one element per turn. For "/a/b/" the elements are
  // "a", "b" and an empty one at at == size(), a position substr still accepts.
  for (std::size_t at = 1; at <= clean.size();) {
    std::size_t end = clean.find('/', at);
    if (end == std::string::npos) end = clean.size();
    std::string_view element = std::string_view(clean).substr(at, end - at);
    fuzz::check(element != "." && element != "..", "clean path holds a dot element", path);
    at = end + 1;
  }
  fuzz::check(url::cleanPath(clean) == clean, "cleanPath is not idempotent", path);
  // The root ends in a slash whatever the input ended in (an empty path must also clean to
  // something beginning with /), so it is exempt.
  if (clean != "/") {
    bool slash = !path.empty() && path.back() == '/';
    fuzz::check(slash == (clean.back() == '/'), "trailing slash not kept as it was", path);
  }
}

void checkEscapes(std::string_view text) {
  const std::string path = url::escapePath(text);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Both digits must exist before they are indexed: "%41" passes with 0 + 2 < 3, while "%4"
      // fails with 0 + 2 < 2.
      fuzz::check(i + 2 < path.size(), "escapePath wrote a cut escape", text);
      fuzz::check(isHex(path[i + 1]) && isHex(path[i + 2]), "escapePath wrote a bad escape", text);
      i += 2;
    } else {
      fuzz::check(keptInPath(static_cast<unsigned char>(path[i])), "escapePath kept a byte", text);
    }
  }
  // The decoder returns an optional, and an empty one never equals a string, so a failed decode is
  // caught here as well.
  fuzz::check(url::decodePercent(path) == std::string(text), "escapePath does not decode back",
              text);

  const std::string query = url::escapeQuery(text);
  fuzz::check(headerSafe(query), "escapeQuery left a byte unsafe in a header", text);
  std::optional<std::string> decodedQuery = url::decodePercent(query);
  fuzz::check(decodedQuery.has_value(), "escapeQuery left a malformed escape", text);
  // The query may already hold escapes, and these must keep their meaning: "%20" turned into
  // "%2520" would decode to "%20" instead of a space. Text that does not decode has no meaning to
  // compare, but its escaped form must still decode.
  std::optional<std::string> decodedText = url::decodePercent(text);
  if (decodedText) {
    fuzz::check(*decodedQuery == *decodedText, "escapeQuery changed what the query means", text);
  }
  if (text.find('%') == std::string_view::npos) {
    fuzz::check(decodedText == std::string(text), "decoding changed text without escapes", text);
  }
}

// The page directory is top/pages inside the temporary directory; top and the temporary
// directory itself hold the entries that must never be reached.
struct Tree {
  Tree();
  support::TempDir dir{"fuzz_path"};
  std::string root = dir.file("top/pages");
  platform::http::Handler serve;
};

Tree::Tree() {
  fuzz::check(!dir.path().empty(), "mkdtemp failed");
  const std::string outside(kOutsideDir);
  dir.write("secret.txt", std::string(kSecret) + " 1");
  dir.write(outside + "/secret.txt", std::string(kSecret) + " 2");
  dir.write("top/secret.txt", std::string(kSecret) + " 3");
  dir.write("top/" + outside + "/secret.txt", std::string(kSecret) + " 4");
  dir.write("top/pages/secret.txt", "the copy inside");
  dir.write("top/pages/a.txt", "abcdefghijklmnopqrstuvwxyz");
  dir.write("top/pages/x:y.html", "<p>colon</p>");
  dir.write("top/pages/sub/index.html", "<p>sub</p>");
  dir.write("top/pages/sub/b", std::string("\x00\x01", 2) + "binary");
  std::filesystem::create_directories(dir.file("top/pages/empty"));
  serve = platform::http::fileServer(root);
}

// Made on first use and kept for the life of the process (the handler refers to it); the
// directory is removed when the process exits normally.
const Tree& tree() {
  static const Tree made;
  return made;
}

// Any status not listed fails the run, so a new one sent by the file server has to be added here.
bool knownStatus(unsigned status) {
  for (unsigned s : {200u, 206u, 301u, 304u, 400u, 403u, 404u, 412u, 416u, 500u}) {
    if (status == s) return true;
  }
  return false;
}

void checkFileServer(std::string_view target) {
  static boost::asio::io_context context;
  support::exchange::FakeRequest request;
  request.requestTarget = std::string(target);
  support::exchange::Recorded reply = support::exchange::run(context, tree().serve, request);
  fuzz::check(!reply.threw, "the handler threw", target);
  fuzz::check(!reply.shortFile, "sendFile was asked for more bytes than the file holds", target);
  fuzz::check(reply.replies == 1, "the file server did not send exactly one reply", target);
  fuzz::check(knownStatus(reply.status), "unexpected status", target);
  fuzz::check(reply.body.find(kSecret) == std::string::npos,
              "a file outside the page directory was served", target);
  fuzz::check(reply.body.find(kOutsideDir) == std::string::npos,
              "a directory outside the page directory was listed", target);
  for (const auto& [name, value] : reply.headers) {
    fuzz::check(value.find_first_of("\r\n") == std::string::npos, "header value splits", target);
  }
  if (reply.status == 301) {
    fuzz::check(headerSafe(reply.header("Location")), "Location unsafe in a header", target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkCleanPath(input);
  checkEscapes(input);

  url::Target target;
  if (url::splitTarget(input, target)) {
    // Cleaning comes after decoding, so that "%2e%2e" is seen as "..". A target that does not
    // split or decode skips this step, yet still goes to the file server below.
    if (std::optional<std::string> decoded = url::decodePercent(target.rawPath)) {
      checkCleanPath(*decoded);
    }
  }
  checkFileServer(input);
  return 0;
}
