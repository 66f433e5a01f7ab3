// The server's request path on arbitrary bytes. There is no way to hand the server bytes
// without a socket, so a real server runs on a runtime of one thread, and each input is written
// to a fresh connection (one end of a socket pair, the other handed to the server) whose sending
// side is then shut; the reply is read until the server closes.
//
// Property: the server never crashes and answers with well-formed replies only, then closes:
// each reply a status line "HTTP/1.1 NNN reason", header lines "name: value", and a body of
// exactly Content-Length bytes (none, and no length, for 1xx, 204 and 304); nothing after a
// reply that announces "Connection: close"; no header line a handler smuggled in through a
// value. A connection the server neither answers nor closes within kReplyWait, several times
// its own limits, is a hang and fails the run as well.
//
// The handler picks its reply from the target so that the input reaches every way of
// replying: "/read..." reads the body, "/file..." and "/part..." send from a file, "/none..."
// sends nothing, "/status/NNN" sends that status, anything else echoes the request. A HEAD
// request always gets an empty body, so that every reply on the wire frames itself.

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/server/runtime.h"
#include "platform/server/server.h"
#include "platform/text/ascii.h"

namespace {

namespace http = platform::http;
using boost::asio::awaitable;
using platform::text::equalsIgnoringCase;
using namespace std::chrono_literals;

constexpr auto kLimit = 3s;
constexpr auto kReplyWait = 30s;
constexpr std::string_view kFileContent = "0123456789abcdefghijklmnopqrstuvwxyz";

int fileFd = -1;

awaitable<void> handle(http::Request& request, http::Reply& reply) {
  std::string_view target = request.target();
  const bool head = request.method() == "HEAD";
  auto body = [head](std::string_view text) {
    return head ? platform::memory::Text() : platform::memory::Text(text);
  };
  // A value no server may put on the wire as it is.
  reply.setHeader("X-Split", "a\r\nInjected: yes");
  if (!request.header("X-Name").empty()) {
    reply.setHeader(request.header("X-Name"), request.header("X-Value"));
  }
  if (target.starts_with("/read")) {
    platform::memory::Text received;
    std::error_code ec = co_await request.readBody(received);
    co_await reply.send(ec ? 400 : 200, ec ? body(ec.message()) : body(received));
  } else if (target.starts_with("/file") && !head) {
    co_await reply.sendFile(200, fileFd, 0, kFileContent.size());
  } else if (target.starts_with("/part") && !head) {
    co_await reply.sendFile(206, fileFd, 10, 5);
  } else if (target.starts_with("/none")) {
  } else if (target.starts_with("/status/") && target.size() >= 11) {
    unsigned status = 0;
    for (char c : target.substr(8, 3)) status = status * 10 + static_cast<unsigned>(c - '0');
    co_await reply.send(status % 1000, body("status"));
  } else {
    co_await reply.send(200, body(std::string(request.method()) + " " + std::string(target) + " " +
                                  std::to_string(request.version())));
  }
}

struct Served {
  http::Runtime* runtime = nullptr;
  http::Server* server = nullptr;
};

Served& served() {
  static Served s = [] {
    fileFd = ::memfd_create("fuzz-server-file", MFD_CLOEXEC);
    fuzz::check(fileFd >= 0, "memfd_create failed");
    fuzz::check(::write(fileFd, kFileContent.data(), kFileContent.size()) ==
                    static_cast<ssize_t>(kFileContent.size()),
                "writing the served file failed");
    Served out;
    // Both live as long as the process: connections may still be closing when it exits. The
    // server is never started: it listens nowhere and serves only the connections handed to it.
    out.runtime = new http::Runtime(1);
    out.runtime->start();
    http::Limits limits;
    limits.read = limits.write = limits.idle = kLimit;
    out.server = new http::Server(*out.runtime, "", handle, limits);
    return out;
  }();
  return s;
}

// Everything the server wrote until it closed; `reset` when the connection was reset. The
// connection is one end of a socket pair handed to the server, so that millions of runs leave
// nothing behind (loopback TCP would leave each in TIME_WAIT, until the ports run out).
std::string roundTrip(std::string_view request, bool& reset) {
  int ends[2];
  fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair failed");
  int fd = ends[0];
  timeval wait{std::chrono::duration_cast<std::chrono::seconds>(kReplyWait).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  fuzz::check(!served().server->serveConnected(ends[1]), "the server refused the connection");
  reset = false;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    fuzz::check(n >= 0 || errno != EAGAIN, "the server read nothing for too long", request);
    if (n < 0) break;  // the server closed early; what it answered is still to be read
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fuzz::fail("the server neither answered nor closed", request);
    }
    if (n < 0) {
      reset = errno == ECONNRESET;
      fuzz::check(reset, "receiving failed", request);
      break;
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the replies in `wire` one after another. A reset connection may have lost the end of
// what was sent, so then a cut last reply is accepted.
void checkReplies(std::string_view wire, bool reset, std::string_view request) {
  auto expect = [request](bool holds, const char* what) { fuzz::check(holds, what, request); };
  while (!wire.empty()) {
    std::size_t headEnd = wire.find("\r\n\r\n");
    if (headEnd == std::string_view::npos && reset) return;
    expect(headEnd != std::string_view::npos, "a reply head that never ends");
    std::string_view head = wire.substr(0, headEnd + 2);
    wire.remove_prefix(headEnd + 4);

    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    expect(statusLine.size() >= 13 && statusLine.starts_with("HTTP/1.1 ") && statusLine[12] == ' ',
           "malformed status line");
    unsigned status = 0;
    for (char c : statusLine.substr(9, 3)) {
      expect(c >= '0' && c <= '9', "status code is not three digits");
      status = status * 10 + static_cast<unsigned>(c - '0');
    }
    expect(status >= 100, "status code below 100");
    for (unsigned char c : statusLine.substr(13)) {
      expect(c == '\t' || (c >= 0x20 && c != 0x7f), "control byte in the reason phrase");
    }

    int lengths = 0;
    std::uint64_t length = 0;
    bool close = false;
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      std::string_view line = head.substr(at, end - at);
      at = end + 2;
      std::size_t colon = line.find(':');
      expect(colon != std::string_view::npos && colon > 0, "header line without a name");
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      for (unsigned char c : name) expect(isTokenChar(c), "header name is not a token");
      expect(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
             "CR, LF or NUL in a header value");
      expect(!equalsIgnoringCase(name, "Injected"), "a header value split into a new header");
      expect(!equalsIgnoringCase(name, "Transfer-Encoding"), "reply with Transfer-Encoding");
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (equalsIgnoringCase(name, "Content-Length")) {
        ++lengths;
        expect(!value.empty() && value.size() <= 19, "Content-Length is no number");
        for (char c : value) {
          expect(c >= '0' && c <= '9', "Content-Length is no number");
          length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
      }
      if (equalsIgnoringCase(name, "Connection") && equalsIgnoringCase(value, "close")) {
        close = true;
      }
    }

    // RFC 9110, sections 6.4.1 and 8.6: no content, and no length, in 1xx, 204 and 304.
    bool noContent = status < 200 || status == 204 || status == 304;
    if (noContent) {
      expect(lengths == 0, "Content-Length on a reply that has no content");
    } else {
      expect(lengths == 1, "a reply must carry exactly one Content-Length");
      if (wire.size() < length && reset) return;
      expect(wire.size() >= length, "the body is shorter than Content-Length");
      wire.remove_prefix(length);
    }
    if (close) expect(wire.empty(), "bytes after a reply that closes the connection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  served();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view request(reinterpret_cast<const char*>(data), size);
  bool reset = false;
  std::string reply = roundTrip(request, reset);
  checkReplies(reply, reset, request);
  return 0;
}
