/*
 * Drives platform::http::Server end to end over TCP: a fixture runs a two-thread Runtime, starts
 * servers on it, and checks what a raw client gets back for literal request text. Handlers run on
 * the runtime's threads while the test body runs on its own, so results cross over through
 * promises and atomics held in shared_ptr, or come back inside the reply body. A typical case
 * passes a handler and limits to serve(), connects, sends, and then checks both the reply and
 * whether the connection stays usable or closes. The listening cases judge the outcome by
 * boundPort() and by the lines captured from stderr.
 */
#include "platform/server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "helpers/eventually.h"
#include "platform/server/runtime.h"
#include "stderrCapture.h"

// The HTTP server over real sockets: keep-alive and pipelining, the reply head it frames, bodies
// and files, the head limit and malformed requests, the read, write and idle limits, shutdown,
// and listening. One file, because every case runs on one fixture of a started server and a raw
// client.

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::Handler;
using platform::http::Limits;
using platform::http::Reply;
using platform::http::Request;
using platform::http::Runtime;
using platform::http::Server;
using support::eventually;

// Short limits, so that the tests that pass them stay quick.
Limits shortLimits() {
  // The head and body limits keep their defaults; just the three time limits are shortened.
  // Handlers that must overrun the write limit wait 800ms or 10s against these 300ms, which leaves
  // a wide margin on a slow machine.
  Limits limits;
  limits.read = 300ms;
  limits.write = 300ms;
  limits.idle = 500ms;
  return limits;
}

// Suspends the coroutine instead of sleeping, so the runtime thread stays free to serve other
// connections and to run the limit timers while a handler waits.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(asio::use_awaitable);
}

// `extra` holds whole header lines, each with its own "\r\n", because the blank line that ends the
// head is appended right after it. For example get("/", "Connection: close\r\n") ends in
// "close\r\n\r\n".
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// Replies with what the handler saw, one "name=value" per line.
asio::awaitable<void> describe(Request& request, Reply& reply) {
  // The body is read before the reply is sent, so this handler leaves no request bytes on the
  // connection, and a request that expects 100 Continue gets it during this read.
  platform::memory::Text body;
  std::error_code ec = co_await request.readBody(body);
  // The probe header is looked up in two spellings, so a lookup that minded letter case would
  // show. Each value but the last is followed by a newline, which lets a test search for
  // "body=xyz\n" and match the end of the value as well as its start.
  std::string text = "method=" + std::string(request.method()) +
                     "\ntarget=" + std::string(request.target()) +
                     "\nversion=" + std::to_string(request.version()) +
                     "\nx-probe=" + std::string(request.header("x-PROBE")) +
                     "\nhas-probe=" + (request.hasHeader("X-Probe") ? "yes" : "no") +
                     "\nbody=" + std::string(body) + "\nbody-error=" + (ec ? ec.message() : "none");
  co_await reply.send(200, platform::memory::Text(text));
}

// Base fixture: the log capture, the runtime and the servers live as long as one test. Members are
// destroyed in reverse order, so the servers go first, then the runtime, then the capture.
class ServerTest : public ::testing::Test {
 protected:
  // The threads run before the test body begins, so a server can be started at once. The capture
  // is a member declared earlier and is therefore already in place when they start.
  ServerTest() : runtime_(2) { runtime_.start(); }

  // Starts a server on a port the system chooses and waits until it listens.
  Server& serve(Handler handler, Limits limits = {}) {
    // Servers are held by pointer so that the reference returned here stays valid when a later
    // call makes the vector grow; one test runs two servers side by side.
    servers_.push_back(std::make_unique<Server>(runtime_, "", std::move(handler), limits));
    Server& server = *servers_.back();
    server.start();
    // The port reads 0 until the server listens, and start() does not wait for that, so a test
    // that connected straight away could come too early. EXPECT is used because ASSERT cannot
    // return from a function that has a result.
    EXPECT_TRUE(eventually([&] { return server.boundPort() != 0; }));
    return server;
  }

  // RawClient::connect() reports failure as a true value, hence EXPECT_FALSE for success. The
  // client is returned even after a failure, and the caller's next send or read then has to show
  // it.
  harness::RawClient connect(std::uint16_t port) {
    harness::RawClient client;
    EXPECT_FALSE(client.connect(port));
    return client;
  }

  // A new connection to `server` still gets "still here" for "/small".
  void expectStillServing(Server& server) {
    // Needs a handler that answers "still here" to "/small". A fresh connection is used because
    // the earlier one is gone by then; an ASSERT that fails here leaves this helper but not the
    // calling test.
    auto client = connect(server.boundPort());
    ASSERT_TRUE(client.send(get("/small")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "still here");
  }

  // Declared first: restored last, after every server thread has stopped writing.
  servertest::StderrCapture log_;
  // Must stay declared before servers_: each server holds on to this runtime, and the reverse
  // order of destruction then removes the servers while it still exists.
  Runtime runtime_;
  std::vector<std::unique_ptr<Server>> servers_;
};

// Sends each request only after the previous reply was read, in contrast to the pipelined case. An
// HTTP/1.1 connection that stays open carries no Connection header, which is checked on every
// reply.
TEST_F(ServerTest, KeepAliveServesRequestsInOrderOnOneConnection) {
  Server& server = serve(describe);
  auto client = connect(server.boundPort());
  for (std::string target : {"/first", "/second?q=1", "/third"}) {
    ASSERT_TRUE(client.send(get(target)));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200);
    // The newline in the searched text makes the match cover the whole target, so "/second"
    // without its query would not pass for "/second?q=1".
    EXPECT_NE(reply->body.find("target=" + target + "\n"), std::string::npos) << reply->body;
    EXPECT_EQ(reply->header("Connection"), std::nullopt);
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Server& server = serve(describe);
  auto client = connect(server.boundPort());
  std::string post = "POST /b HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\nxyz";
  // One send carries three requests. The three body bytes "xyz" must be consumed exactly, or the
  // head of "/c" would start at the wrong byte and be refused.
  ASSERT_TRUE(client.send(get("/a") + post + get("/c")));
  // Each expected text occurs in one of the three replies only, so finding them one after the
  // other proves the order. The middle reply is recognised by its body rather than its target.
  for (std::string expected : {"target=/a\n", "body=xyz\n", "target=/c\n"}) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << expected;
    EXPECT_NE(reply->body.find(expected), std::string::npos) << reply->body;
  }
}

TEST_F(ServerTest, RequestDetailsReachTheHandlerAsSent) {
  Server& server = serve(describe);
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> expected;
  };
  // The target must reach the handler untouched: the "/a/../b" is not shortened, "%20" is not
  // decoded, and an absolute form keeps its scheme and host. The version is a two-digit number, 11
  // for HTTP/1.1 and 10 for HTTP/1.0. A Host header with an empty value is accepted, and HTTP/1.0
  // may omit it.
  const Case cases[] = {
      {"absolute-form target",
       "GET http://example.com:8080/a/../b?x=%20 HTTP/1.1\r\nHost: example.com:8080\r\n\r\n",
       {"method=GET\n", "target=http://example.com:8080/a/../b?x=%20\n", "version=11\n"}},
      {"header names ignore letter case",
       "DELETE /x HTTP/1.1\r\nHost: h\r\nX-Probe: some value\r\n\r\n",
       {"method=DELETE\n", "x-probe=some value\n", "has-probe=yes\n"}},
      {"absent header", get("/"), {"x-probe=\n", "has-probe=no\n"}},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", {"version=10\n"}},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {"method=GET\n"}},
  };
  for (const auto& c : cases) {
    // A connection per case, since the HTTP/1.0 request makes the server close its connection
    // after the reply.
    auto client = connect(server.boundPort());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    for (const auto& text : c.expected) {
      EXPECT_NE(reply->body.find(text), std::string::npos) << c.name << ": " << reply->body;
    }
  }
}

TEST_F(ServerTest, PersistenceFollowsVersionAndConnectionHeader) {
  Server& server = serve(describe);
  struct Case {
    const char* name;
    std::string request;
    // An empty optional means the reply must have no Connection header at all. The server names
    // the header only where it departs from, or confirms against, the default of the request's
    // version: "close" for plain HTTP/1.0, "keep-alive" when an HTTP/1.0 client asked for it.
    std::optional<std::string> connectionHeader;
    bool staysOpen;
  };
  const Case cases[] = {
      {"HTTP/1.1 default", get("/"), std::nullopt, true},
      {"HTTP/1.1 asks to close", get("/", "Connection: close\r\n"), "close", false},
      {"HTTP/1.0 default", "GET / HTTP/1.0\r\n\r\n", "close", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       true},
  };
  for (const auto& c : cases) {
    auto client = connect(server.boundPort());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    // The reply line says HTTP/1.1 even to an HTTP/1.0 request.
    EXPECT_EQ(reply->version, "HTTP/1.1") << c.name;
    EXPECT_EQ(reply->header("Connection"), c.connectionHeader) << c.name;
    if (c.staysOpen) {
      // Sending the same request again is the proof that the connection is open: a missing "close"
      // header alone would not show it.
      ASSERT_TRUE(client.send(c.request)) << c.name;
      EXPECT_TRUE(client.readReply()) << c.name;
    } else {
      // The empty text shows that nothing follows the first reply, and peerClosed() that the read
      // ended because the server closed.
      EXPECT_EQ(client.readUntilClose(), "") << c.name;
      EXPECT_TRUE(client.peerClosed()) << c.name;
    }
  }
}

TEST_F(ServerTest, ReplyHeadIsFramedByTheServer) {
  // Every case gets the same four headers, so replies with and without a body, and the one the
  // handler never sends, are all checked for how the server treats them.
  Server& server = serve([](Request& request, Reply& reply) -> asio::awaitable<void> {
    std::string target(request.target());
    reply.setHeader("X-Twice", "first");
    reply.setHeader("x-twice", "second");
    // The server replaces this length with the real one: the cases expect 0, 15 and 5, and exactly
    // one Content-Length header, or none for 204.
    reply.setHeader("Content-Length", "999");
    // A value with a line break would otherwise start a new header line. The whole header is
    // dropped, not cut at the break, so neither X-Split nor Injected may arrive.
    reply.setHeader("X-Split", "a\r\nInjected: yes");
    // Returning without a send is allowed: the server then sends an empty 200 with Content-Length
    // 0.
    if (target == "/empty") co_return;
    if (target == "/teapot") co_await reply.send(418, "short and stout");
    if (target == "/nocontent") co_await reply.send(204, "dropped");
    if (target == "/hello") co_await reply.send(200, "hello");
    // Reached after a send on each of the remaining paths, so it also checks that the reply knows
    // it has been sent.
    EXPECT_TRUE(reply.sent());
  });
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string reason;
    // Empty for 204, which has no body and must not carry a length. For HEAD it is still 5, the
    // length that GET would have had.
    std::optional<std::string> contentLength;
    std::string body;
  };
  const Case cases[] = {
      {"nothing sent", "GET", "/empty", 200, "OK", "0", ""},
      {"status without a standard phrase", "GET", "/teapot", 418, "", "15", "short and stout"},
      {"no content", "GET", "/nocontent", 204, "No Content", std::nullopt, ""},
      {"body", "GET", "/hello", 200, "OK", "5", "hello"},
      {"HEAD keeps the length, drops the body", "HEAD", "/hello", 200, "OK", "5", ""},
  };
  const std::regex imfFixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  // One connection serves all the cases in turn, so a reply framed with a wrong length or a stray
  // body also breaks the case after it.
  auto client = connect(server.boundPort());
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The flag tells the client that no body follows; going by Content-Length 5 it would otherwise
    // wait for bytes that never come.
    auto reply = client.readReply(c.method == "HEAD");
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->reason, c.reason) << c.name;
    EXPECT_EQ(reply->header("Content-Length"), c.contentLength) << c.name;
    EXPECT_EQ(reply->headerCount("Content-Length"), c.contentLength ? 1u : 0u) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_EQ(reply->headerCount("X-Twice"), 1u) << c.name;
    EXPECT_EQ(reply->header("X-Twice"), "second") << c.name;
    EXPECT_EQ(reply->header("Injected"), std::nullopt) << c.name;
    EXPECT_EQ(reply->header("X-Split"), std::nullopt) << c.name;
    auto date = reply->header("Date");
    ASSERT_TRUE(date) << c.name;
    EXPECT_TRUE(std::regex_match(*date, imfFixdate)) << *date;
  }
  // The HEAD reply left no body bytes behind: the connection still frames the next reply.
  ASSERT_TRUE(client.send(get("/hello")));
  auto after = client.readReply();
  ASSERT_TRUE(after);
  // Fifteen characters are the length of "HTTP/1.1 200 OK", so the reply must begin exactly here,
  // with no leftover bytes in front of it.
  EXPECT_EQ(after->raw.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(after->body, "hello");
}

TEST_F(ServerTest, ReadBodyTakesEveryFraming) {
  Server& server = serve(describe);
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string expected;
  };
  // In the chunked case the sizes are 5 for "hello" and 6 for " world", which join to the same 11
  // bytes as the Content-Length case. The extension after the 6 and the trailer after the last
  // chunk must be consumed without reaching the body.
  const Case cases[] = {
      {"Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n", "hello world",
       "body=hello world\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n", "body=hello world\n"},
      {"no body", "POST / HTTP/1.1\r\nHost: t\r\n\r\n", "", "body=\nbody-error=none"},
      {"body of several mebibytes", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n",
       std::string(3000000, 'b'), "body=" + std::string(3000000, 'b') + "\n"},
  };
  // The cases share one connection, so a framing that leaves bytes unread, such as the chunked
  // trailer, spoils the next request.
  auto client = connect(server.boundPort());
  for (const auto& c : cases) {
    // The three million bytes can be sent from this thread because the handler reads the whole
    // body before it replies. Where a handler may answer early, the tests send from a second
    // thread.
    ASSERT_TRUE(client.send(c.head + c.body));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_NE(reply->body.find(c.expected), std::string::npos) << c.name;
    EXPECT_NE(reply->body.find("body-error=none"), std::string::npos) << c.name;
  }
}

TEST_F(ServerTest, ReadBodyAnswersExpectContinueFirst) {
  Server& server = serve(describe);
  auto client = connect(server.boundPort());
  // The body is held back on purpose. A server that waited for it without sending the interim
  // reply would leave both sides waiting.
  ASSERT_TRUE(client.send(
      "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.readReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The interim reply is compared byte for byte: it is a status line and a blank line, with none
  // of the headers a final reply has.
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("data"));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("body=data\n"), std::string::npos) << reply->body;
}

TEST_F(ServerTest, UnreadBodyIsDrainedWhenSmallElseTheConnectionCloses) {
  // This handler never calls readBody(), so whatever body the request has is left for the server
  // to deal with after the reply.
  Server& server = serve([](Request&, Reply& reply) -> asio::awaitable<void> {
    co_await reply.send(200, "ignored your body");
  });
  struct Case {
    const char* name;
    std::string request;
    bool staysOpen;
  };
  // A body of a few bytes is read and thrown away, so the connection can go on. With a million
  // bytes left, or with a client that still waits for 100 Continue and may never send its body,
  // the server closes instead.
  const Case cases[] = {
      {"small body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n12345", true},
      {"small chunked body",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true},
      {"large body",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'x'),
       false},
      {"body still awaited after Expect",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto client = connect(server.boundPort());
    // The server may stop reading midway through the million bytes, and a send from the test's own
    // thread could then block before the reply is read. The result of the send is ignored because
    // the server may close before taking it all.
    std::thread sender([&] { client.send(c.request); });
    auto reply = client.readReply();
    sender.join();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    if (c.staysOpen) {
      EXPECT_EQ(reply->header("Connection"), std::nullopt) << c.name;
      // The second request is read correctly only if the first body was removed to its last byte.
      ASSERT_TRUE(client.send(get("/again"))) << c.name;
      auto again = client.readReply();
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->body, "ignored your body") << c.name;
    } else {
      EXPECT_EQ(reply->header("Connection"), "close") << c.name;
      client.readUntilClose();
      EXPECT_TRUE(client.peerClosed()) << c.name;
    }
  }
}

// A file with distinct bytes at every offset, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    // mkstemp() writes the chosen name into this array, so it has to be writable, and the path is
    // copied only after the call.
    char name[] = "/tmp/server_test_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    // The byte at offset i is 'a' + i % 23: offset 1000 gives 1000 % 23 = 11, an 'l'. A range sent
    // from a slightly wrong offset therefore differs from the expected text.
    for (std::size_t i = 0; i < size; ++i) content_.push_back(static_cast<char>('a' + i % 23));
    EXPECT_EQ(::write(fd_, content_.data(), content_.size()),
              static_cast<ssize_t>(content_.size()));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The descriptor stays owned by this object, and callers must not close it. Its position is at
  // the end of the file after the write, so the tests pass sendFile() explicit offsets.
  int fd() const { return fd_; }
  const std::string& content() const { return content_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string content_;
};

TEST_F(ServerTest, SendFileSendsTheFileOrARangeOfIt) {
  // That is 307207 bytes, several times a common 64 KiB buffer and not a multiple of any block
  // size, so a short last piece is included.
  TempFile file(300 * 1024 + 7);
  // A file that sendfile(2) refuses (EINVAL), with content that stays put while the test runs.
  const char* kRefusing = "/proc/self/limits";
  std::string refusing;
  {
    int fd = ::open(kRefusing, O_RDONLY);
    ASSERT_GE(fd, 0);
    char chunk[4096];
    // Files under /proc report a size of 0, so the length has to be found by reading to the end.
    // It is needed later for the sendFile() call and for the expected Content-Length.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) refusing.append(chunk, n);
    ::close(fd);
  }
  Server& server = serve([&](Request& request, Reply& reply) -> asio::awaitable<void> {
    reply.setHeader("Content-Type", "application/octet-stream");
    if (request.target() == "/range") {
      // The arguments after the descriptor are an offset and a length, not an end: bytes 1000 to
      // 5999 are sent, the same as substr(1000, 5000).
      co_await reply.sendFile(206, file.fd(), 1000, 5000);
    } else if (request.target() == "/refusing") {
      // Opened for each request and closed only after the co_await, because the transfer needs the
      // descriptor until sendFile() is done.
      int fd = ::open(kRefusing, O_RDONLY);
      co_await reply.sendFile(200, fd, 0, refusing.size());
      ::close(fd);
    } else {
      co_await reply.sendFile(200, file.fd(), 0, file.content().size());
    }
  });
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    // Kept apart from the body because the HEAD case expects no body but the length of the whole
    // file.
    std::size_t length;
  };
  const Case cases[] = {
      {"whole file", "GET", "/whole", file.content(), file.content().size()},
      {"range", "GET", "/range", file.content().substr(1000, 5000), 5000},
      {"HEAD sends the head only", "HEAD", "/whole", "", file.content().size()},
      {"file that sendfile refuses", "GET", "/refusing", refusing, refusing.size()},
  };
  auto client = connect(server.boundPort());
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto reply = client.readReply(c.method == "HEAD");
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.length)) << c.name;
    EXPECT_EQ(reply->header("Content-Type"), "application/octet-stream") << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the number of bytes rather than
    // hundreds of kilobytes of text.
    EXPECT_TRUE(reply->body == c.body) << c.name << ": " << reply->body.size() << " bytes";
  }
}

// Sends `request`, waits until the reply begins, and closes with the rest unread.
void leaveAfterFirstBytes(std::uint16_t port, const std::string& request) {
  // A plain socket gives exact control over how little is read and when the descriptor closes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char first[16];
  // Waiting for the first bytes guarantees that the server is in the middle of its reply. Closing
  // with received data still unread makes TCP reset the connection, so the server's further sends
  // fail.
  EXPECT_GT(::recv(fd, first, sizeof first, 0), 0);
  ::close(fd);
}

TEST_F(ServerTest, ClientLeavingMidFileEndsOnlyThatReply) {
  // Sparse, so that it costs no disk space.
  TempFile file(0);
  // 512 << 20 is 536870912 bytes, far beyond what the socket buffers can take, so the transfer
  // cannot finish before the client leaves.
  ASSERT_EQ(::ftruncate(file.fd(), 512 << 20), 0);
  // Shared with the handler because the server keeps the handler after this test body has
  // returned. A promise takes one value only, so "/big" may be requested just once per test.
  auto outcome = std::make_shared<std::promise<std::error_code>>();
  Server& server = serve([&file, outcome](Request& request, Reply& reply) -> asio::awaitable<void> {
    if (request.target() != "/big") {
      co_await reply.send(200, "still here");
      co_return;
    }
    outcome->set_value(co_await reply.sendFile(200, file.fd(), 0, 512 << 20));
  });
  leaveAfterFirstBytes(server.boundPort(), get("/big"));
  // Blocks until sendFile() has returned in the handler, which is also the proof that the lost
  // connection ends the wait inside it.
  std::error_code ec = outcome->get_future().get();
  EXPECT_TRUE(ec) << "the reply cannot have been completed";
  expectStillServing(server);
}

// Far more than the socket buffers of both ends hold together, so that the server's send fills
// them and waits for room before it sends the rest.
constexpr std::size_t kPastSocketBuffers = 32 << 20;

TEST_F(ServerTest, ABodyPastTheSocketBuffersArrivesWholeAndKeepsTheConnection) {
  // No period, so that bytes sent twice or skipped show.
  std::string body(kPastSocketBuffers, '\0');
  // The generator wraps at 32 bits by unsigned arithmetic, and the top byte is taken because the
  // low bits of such a generator repeat after a few steps. From 7 the first step gives 3429651764,
  // whose top byte is 204.
  std::uint32_t x = 7;
  for (char& c : body) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  Server& server = serve([&body](Request& request, Reply& reply) -> asio::awaitable<void> {
    if (request.target() != "/big") {
      co_await reply.send(200, "still here");
      co_return;
    }
    co_await reply.send(200, platform::memory::Text(body));
  });
  auto client = connect(server.boundPort());
  // Both requests go out before anything is read, so the small reply has to follow the last byte
  // of the large one. A byte too many or too few there would break the second reply.
  ASSERT_TRUE(client.send(get("/big") + get("/small")));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(reply->body == body) << reply->body.size() << " bytes";
  auto next = client.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "still here");
}

// "/big" gets a body twice past the socket buffers, whose send's outcome lands in `outcome`;
// anything else gets "still here".
Handler bigOrSmall(std::shared_ptr<std::promise<std::error_code>> outcome) {
  // The lambda captures the pointer by value, so the promise lives as long as the server keeps the
  // handler. One "/big" per promise: a second set_value() would throw.
  return [outcome](Request& request, Reply& reply) -> asio::awaitable<void> {
    if (request.target() != "/big") {
      co_await reply.send(200, "still here");
      co_return;
    }
    // The body is 64 MiB. The promise is set only once the send has ended, so a waiting test
    // learns both that it ended and how.
    outcome->set_value(
        co_await reply.send(200, platform::memory::Text(2 * kPastSocketBuffers, 'b')));
  };
}

TEST_F(ServerTest, ClientLeavingMidBodyEndsOnlyThatReply) {
  auto outcome = std::make_shared<std::promise<std::error_code>>();
  Server& server = serve(bigOrSmall(outcome));
  leaveAfterFirstBytes(server.boundPort(), get("/big"));
  std::error_code ec = outcome->get_future().get();
  EXPECT_TRUE(ec) << "the reply cannot have been completed";
  expectStillServing(server);
}

// A client that takes none of a large body: the send waits for room until the write limit
// passes, and then the reply fails and the connection closes.
TEST_F(ServerTest, WriteLimitEndsABodyTheClientDoesNotTake) {
  Limits limits;
  // Only the write limit is shortened, so the close in this test cannot come from a short read or
  // idle limit.
  limits.write = 300ms;
  auto outcome = std::make_shared<std::promise<std::error_code>>();
  Server& server = serve(bigOrSmall(outcome), limits);
  auto stalled = connect(server.boundPort());
  ASSERT_TRUE(stalled.send(get("/big")));
  // Waits for the failure before reading anything: reading earlier would make room in the buffers
  // and let the send go on.
  std::error_code ec = outcome->get_future().get();
  EXPECT_TRUE(ec) << "the reply cannot have been completed";
  // What was already in the buffers may still arrive, so the test asks for less than the full body
  // rather than for none.
  EXPECT_LT(stalled.readUntilClose().size(), 2 * kPastSocketBuffers);
  EXPECT_TRUE(stalled.peerClosed());
  expectStillServing(server);
}

TEST_F(ServerTest, HeadLimitDecidesBetweenServingAnd431) {
  Limits limits;
  limits.headLimit = 64 * 1024;
  Server& server = serve(describe, limits);
  struct Case {
    const char* name;
    std::size_t headerBytes;
    int status;
  };
  // Around the fill value the head has 40 bytes: 16 for the request line, 12 for Host, 10 for the
  // name and end of X-Fill, and 2 for the blank line. The cases are thus heads of 65376 and 65776
  // bytes against a limit of 65536.
  const Case cases[] = {
      {"just under the limit", limits.headLimit - 200, 200},
      {"over the limit", limits.headLimit + 200, 431},
  };
  for (const auto& c : cases) {
    auto client = connect(server.boundPort());
    ASSERT_TRUE(client.send(get("/", "X-Fill: " + std::string(c.headerBytes, 'f') + "\r\n")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    // After a refused head the server closes, since the rest of the request was not read as one.
    // The accepted case needs no such check.
    if (c.status == 431) {
      EXPECT_EQ(reply->header("Connection"), "close");
      client.readUntilClose();
      EXPECT_TRUE(client.peerClosed());
    }
  }
}

TEST_F(ServerTest, DefaultHeadLimitAcceptsOneMebibyteOfHeaders) {
  Server& server = serve(describe);
  auto client = connect(server.boundPort());
  // The fill value alone is 1048576 bytes, so the default limit has to be somewhat above one
  // mebibyte to let the whole head through.
  ASSERT_TRUE(client.send(get("/", "X-Fill: " + std::string(1 << 20, 'f') + "\r\n")));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, MalformedRequestsAreRefusedByTheServer) {
  // Counts handler calls across all the cases: the refusals must come from the server before any
  // handler runs.
  auto handlerCalls = std::make_shared<std::atomic<int>>(0);
  Server& server = serve([handlerCalls](Request&, Reply&) -> asio::awaitable<void> {
    ++*handlerCalls;
    co_return;
  });
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Most of these leave it unclear where a request ends or which host it is for, and so must not
  // be guessed at. In the last case the bytes after "0\r\n\r\n" form a second request, which would
  // be served if the two ends disagreed about the body; the handler count of 0 covers it too.
  const Case cases[] = {
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"blank in the target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"control character in a value", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x01z\r\n\r\n", 400},
      {"missing Host in HTTP/1.1", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"blank in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"control character in Host", "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", 400},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\nab",
       400},
      {"length list that disagrees", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1, 2\r\n\r\n",
       400},
      {"negative length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
      {"length with transfer coding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"transfer coding in HTTP/1.0, a request hidden behind the body",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /hidden HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    // Each refusal closes its connection, so each case needs its own.
    auto client = connect(server.boundPort());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    // A refusal carries some explanatory text; its wording is left open.
    EXPECT_FALSE(reply->body.empty()) << c.name;
    client.readUntilClose();
    EXPECT_TRUE(client.peerClosed()) << c.name;
  }
  EXPECT_EQ(handlerCalls->load(), 0);
}

TEST_F(ServerTest, ReadLimitClosesASlowHeadWithoutReply) {
  // The other limits are far off, so that only the read limit can close these connections.
  Limits readLimitOnly;
  // The clients below send too little or nothing, and then wait for the server to act.
  readLimitOnly.read = 300ms;
  auto handlerCalls = std::make_shared<std::atomic<int>>(0);
  Server& server = serve(
      [handlerCalls](Request&, Reply& reply) -> asio::awaitable<void> {
        ++*handlerCalls;
        co_await reply.send(200, "too late");
      },
      readLimitOnly);
  struct Case {
    const char* name;
    std::string sentPart;
  };
  // The second case sends no byte at all: the limit runs from the start of the connection, not
  // from the first byte of a head.
  const Case cases[] = {
      {"head never completes", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    auto client = connect(server.boundPort());
    ASSERT_TRUE(client.send(c.sentPart));
    // The connection ends without any reply, not even an error status, since there was no complete
    // request to answer.
    EXPECT_EQ(client.readUntilClose(), "") << c.name;
    EXPECT_TRUE(client.peerClosed()) << c.name;
  }
  EXPECT_EQ(handlerCalls->load(), 0);
}

TEST_F(ServerTest, ReadLimitFailsASlowBodyAndTheReplyStillGoesOut) {
  // The head arrives at once, so the write limit passes within moments of the read limit: the
  // handler's prompt reply is still delivered.
  Limits limits;
  limits.read = 300ms;
  limits.write = 300ms;
  Server& server = serve(
      [](Request& request, Reply& reply) -> asio::awaitable<void> {
        platform::memory::Text body;
        // The limit reaches the handler as an error from readBody(), not as an exception or a
        // closed connection, so the handler can still choose its reply.
        std::error_code ec = co_await request.readBody(body);
        std::string text = "body: " + (ec ? ec.message() : std::string("read"));
        co_await reply.send(400, platform::memory::Text(text));
      },
      limits);
  // The message is taken from the standard error code instead of being spelled out, because its
  // wording belongs to the C++ library.
  const std::string expected = "body: " + std::make_error_code(std::errc::timed_out).message();
  struct Case {
    const char* name;
    std::string sentPart;
  };
  const Case cases[] = {
      {"half of a length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf"},
      {"chunked body without its end",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n"},
      {"body never sent after 100 Continue",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto client = connect(server.boundPort());
    ASSERT_TRUE(client.send(c.sentPart));
    auto reply = client.readReply();
    // Only the request with Expect gets an interim reply first; the final reply is the next one.
    if (reply && reply->status == 100) reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 400) << c.name;
    EXPECT_EQ(reply->body, expected) << c.name;
    // Part of the body is still outstanding, so the connection cannot be used for another request.
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    EXPECT_EQ(client.readUntilClose(), "") << c.name;
    EXPECT_TRUE(client.peerClosed()) << c.name;
  }
}

TEST_F(ServerTest, ReadBodyRefusesABodyOverTheLimit) {
  auto handler = [](Request& request, Reply& reply) -> asio::awaitable<void> {
    platform::memory::Text body;
    // Any error from readBody() is answered in the same way. The success reply carries the body's
    // size, which proves that a body at the limit arrived whole.
    if (co_await request.readBody(body)) {
      co_await reply.send(400, "Error reading request.");
      co_return;
    }
    co_await reply.send(200, platform::memory::Text(std::to_string(body.size())));
  };
  Limits small;
  small.bodyLimit = 64 * 1024;
  // The order matters: Case::server is an index into this array, 0 for the 64 KiB server and 1 for
  // the default one. Both servers run at the same time.
  std::uint16_t ports[] = {serve(handler, small).boundPort(), serve(handler).boundPort()};
  const std::size_t kSmall = small.bodyLimit;
  // Taken from a fresh Limits, so the default cases follow the default if it changes.
  const std::size_t kDefault = Limits{}.bodyLimit;
  // Builds the head only. A case that wants a body appends it, and the others show that the length
  // alone is enough to refuse.
  auto sized = [](std::size_t length, std::string_view extra = "") {
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           std::string(extra) + "\r\n";
  };
  auto chunked = [](std::vector<std::size_t> chunks) {
    std::string request = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t size : chunks) {
      char line[32];
      // Chunk sizes are written in hexadecimal, as the chunked coding requires: 32768 becomes
      // "8000".
      std::snprintf(line, sizeof line, "%zx\r\n", size);
      request.append(line).append(size, 'c').append("\r\n");
    }
    return request + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    int server;  // 0: a limit of 64 KiB, 1: the default
    std::string request;
    int status;
  };
  // For chunked bodies no length is announced, so the limit applies to the running total: 32768 +
  // 32769 = 65537 is one over, while 32768 + 16384 + 16384 = 65536 just fits.
  const Case cases[] = {
      // Neither of these sends its body: the reply comes without it, and without 100 Continue.
      {"length one over", 0, sized(kSmall + 1), 400},
      {"length one over, client waits for 100 Continue", 0,
       sized(kSmall + 1, "Expect: 100-continue\r\n"), 400},
      {"length at the limit", 0, sized(kSmall) + std::string(kSmall, 'b'), 200},
      {"chunked, passing the limit in its last chunk", 0, chunked({kSmall / 2, kSmall / 2 + 1}),
       400},
      {"chunked, at the limit", 0, chunked({kSmall / 2, kSmall / 4, kSmall / 4}), 200},
      {"default limit: length one over", 1, sized(kDefault + 1), 400},
      {"default limit: length at it", 1, sized(kDefault) + std::string(kDefault, 'b'), 200},
  };
  for (const auto& c : cases) {
    auto client = connect(ports[c.server]);
    // The server may refuse and reply while the client is still sending, so sending and reading
    // run at the same time.
    std::thread sender([&] { client.send(c.request); });
    auto reply = client.readReply();
    sender.join();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, std::to_string(c.server == 0 ? kSmall : kDefault)) << c.name;
      // A body exactly at the limit is an ordinary request, and the connection stays open after
      // it.
      EXPECT_EQ(reply->header("Connection"), std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(reply->body, "Error reading request.") << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    client.readUntilClose();
    EXPECT_TRUE(client.peerClosed()) << c.name;
  }
}

TEST_F(ServerTest, WriteLimitLosesALateReplyButTheHandlerRunsToItsEnd) {
  auto finished = std::make_shared<std::promise<std::error_code>>();
  Server& server = serve(
      [finished](Request&, Reply& reply) -> asio::awaitable<void> {
        // 800ms is well past the 300ms write limit, so the connection is already closed when the
        // handler sends.
        co_await pause(800ms);
        finished->set_value(co_await reply.send(200, "late"));
      },
      shortLimits());
  auto client = connect(server.boundPort());
  ASSERT_TRUE(client.send(get("/")));
  EXPECT_EQ(client.readUntilClose(), "");
  EXPECT_TRUE(client.peerClosed());
  // The send reports the loss as an error value. That the promise is set at all shows that the
  // handler was not cut off at the limit.
  EXPECT_TRUE(finished->get_future().get());
}

// What a handler sees through the abandon signal while it waits, bound to the signal, for
// something that takes `wait`.
struct AbandonSeen {
  // No error if the timer ran its full time, operation_aborted if the signal cancelled it.
  boost::system::error_code wait;
  bool abandonedBefore = false;
  bool abandonedAfter = false;
};

Handler waitBoundToAbandon(std::chrono::milliseconds wait, bool replyFirst,
                           std::shared_ptr<std::promise<AbandonSeen>> seen) {
  // Everything is captured by value because the handler runs long after this function has
  // returned.
  return [=](Request&, Reply& reply) -> asio::awaitable<void> {
    if (replyFirst) co_await reply.send(200, "in time");
    AbandonSeen result;
    result.abandonedBefore = reply.abandoned();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(wait);
    // The slot ties the timer to the reply's abandon signal. as_tuple delivers the error code as a
    // value, so a cancelled wait does not throw and the handler goes on to record what it saw.
    auto [ec] = co_await timer.async_wait(
        asio::bind_cancellation_slot(reply.abandonSlot(), asio::as_tuple(asio::use_awaitable)));
    result.wait = ec;
    result.abandonedAfter = reply.abandoned();
    seen->set_value(result);
  };
}

TEST_F(ServerTest, AbandonSignalAtTheWriteLimitCancelsWhatTheHandlerWaitsFor) {
  auto seen = std::make_shared<std::promise<AbandonSeen>>();
  // The handler waits 10s but the write limit is 300ms, so the wait can end with an error only
  // through the signal.
  Server& server = serve(waitBoundToAbandon(10s, false, seen), shortLimits());
  auto client = connect(server.boundPort());
  ASSERT_TRUE(client.send(get("/")));
  EXPECT_EQ(client.readUntilClose(), "");
  EXPECT_TRUE(client.peerClosed());
  AbandonSeen result = seen->get_future().get();
  EXPECT_EQ(result.wait, asio::error::operation_aborted);
  EXPECT_FALSE(result.abandonedBefore);
  EXPECT_TRUE(result.abandonedAfter);
}

TEST_F(ServerTest, AbandonSignalStaysSilentForAReplySentInTime) {
  Limits limits;
  limits.write = 1s;
  auto seen = std::make_shared<std::promise<AbandonSeen>>();
  // The handler goes on waiting past the write limit after its reply has gone out.
  Server& server = serve(waitBoundToAbandon(2s, true, seen), limits);
  auto client = connect(server.boundPort());
  ASSERT_TRUE(client.send(get("/")));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "in time");
  AbandonSeen result = seen->get_future().get();
  EXPECT_FALSE(result.wait) << result.wait.message();
  EXPECT_FALSE(result.abandonedBefore);
  EXPECT_FALSE(result.abandonedAfter);
}

TEST_F(ServerTest, IdleLimitClosesAWaitingConnection) {
  Server& server = serve(describe, shortLimits());
  auto client = connect(server.boundPort());
  ASSERT_TRUE(client.send(get("/")));
  // The first exchange is completed so that the connection is then waiting for a next request,
  // which is the state the idle limit is about.
  ASSERT_TRUE(client.readReply());
  EXPECT_EQ(client.readUntilClose(), "");
  EXPECT_TRUE(client.peerClosed());
}

TEST_F(ServerTest, AThrowingHandlerClosesOnlyItsConnection) {
  Server& server = serve([](Request& request, Reply& reply) -> asio::awaitable<void> {
    if (request.target() == "/throw") throw std::runtime_error("handler gave up");
    co_await reply.send(200, "fine");
  });
  // Opened and used before the other handler throws, then used again afterwards, so it shows that
  // an existing connection survives and not just that new ones are accepted.
  auto bystander = connect(server.boundPort());
  ASSERT_TRUE(bystander.send(get("/")));
  ASSERT_TRUE(bystander.readReply());

  auto victim = connect(server.boundPort());
  ASSERT_TRUE(victim.send(get("/throw")));
  // No reply is made up for the failed handler: the client just sees the connection end, and the
  // exception's text goes to the log.
  EXPECT_EQ(victim.readUntilClose(), "");
  EXPECT_TRUE(victim.peerClosed());

  ASSERT_TRUE(bystander.send(get("/")));
  auto reply = bystander.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
  EXPECT_TRUE(log_.waitFor("http: request handler failed: handler gave up"));
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsBusyOnesFinish) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Built by hand rather than through serve(), because this test needs the callback that start()
  // takes.
  servers_.push_back(std::make_unique<Server>(
      runtime_, "",
      [entered, release](Request&, Reply& reply) -> asio::awaitable<void> {
        *entered = true;
        while (!*release) co_await pause(5ms);
        co_await reply.send(200, "finished");
      },
      Limits{}));
  Server& server = *servers_.back();
  server.start([ended] { *ended = true; });
  ASSERT_TRUE(eventually([&] { return server.boundPort() != 0; }));
  std::uint16_t port = server.boundPort();

  auto idle = connect(port);
  auto busy = connect(port);
  ASSERT_TRUE(busy.send(get("/")));
  // The request must be inside its handler before the shutdown; otherwise the connection could
  // still count as idle and be closed.
  ASSERT_TRUE(eventually([&] { return entered->load(); }));

  server.shutdown();
  // A deadline of now makes this a check without waiting: the busy handler is still held back by
  // `release`, so the server cannot be drained.
  EXPECT_FALSE(server.waitDrained(std::chrono::steady_clock::now()));
  EXPECT_EQ(idle.readUntilClose(), "");
  EXPECT_TRUE(idle.peerClosed());
  // The callback comes while the busy request is still running, so it marks the end of listening
  // and not of the last connection. After it a new connect must fail.
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  harness::RawClient late;
  EXPECT_TRUE(late.connect(port)) << "the listener is closed";

  *release = true;
  auto reply = busy.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "finished");
  // The request did not ask for it, but after a shutdown the server announces that this reply is
  // the connection's last.
  EXPECT_EQ(reply->header("Connection"), "close");
  busy.readUntilClose();
  EXPECT_TRUE(busy.peerClosed());
  EXPECT_TRUE(server.waitDrained(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(log_.text(), "") << "a shutdown is no failure";
}

TEST_F(ServerTest, ConcurrentClientsAreServedOnAllThreads) {
  Server& server = serve(describe);
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference, and the threads are joined before any of it goes away.
    clients.emplace_back([&, i] {
      harness::RawClient client;
      // A client that cannot connect simply adds nothing to `good`, and the total below then falls
      // short of 8 * 25 = 200.
      if (client.connect(server.boundPort())) return;
      for (int r = 0; r < kRequests; ++r) {
        // Each body is unique to its client and request, so a reply that reached the wrong
        // connection would not be counted.
        std::string body = "client " + std::to_string(i) + " request " + std::to_string(r);
        client.send("POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        auto reply = client.readReply();
        if (reply && reply->body.find("body=" + body + "\n") != std::string::npos) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  server.shutdown();
  EXPECT_TRUE(server.waitDrained(std::chrono::steady_clock::now() + 10s));
}

// Listening, and its failures, each reported as one line.
class ListenTest : public ServerTest {
 protected:
  // Starts a server on `port` and waits until it listens or its task has ended.
  Server& start(std::string port) {
    // A server that cannot listen keeps port 0 for good, so waiting for the port alone would run
    // into the timeout. The callback's flag ends the wait in that case, and callers tell the two
    // apart by boundPort().
    auto ended = std::make_shared<std::atomic<bool>>(false);
    servers_.push_back(std::make_unique<Server>(
        runtime_, std::move(port),
        [](Request&, Reply& reply) -> asio::awaitable<void> { co_await reply.send(200, "up"); }));
    Server& server = *servers_.back();
    server.start([ended] { *ended = true; });
    EXPECT_TRUE(eventually([&] { return server.boundPort() != 0 || ended->load(); }));
    return server;
  }
};

TEST_F(ListenTest, EmptyPortLetsTheSystemChooseAndServesBothFamilies) {
  Server& server = start("");
  ASSERT_NE(server.boundPort(), 0);
  auto client = connect(server.boundPort());
  ASSERT_TRUE(client.send(get("/")));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "up");

  // The same listener takes IPv6 where the system has it.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Without IPv6 the socket cannot be created and this part is skipped; where it exists, the
  // connect must succeed on the same port.
  if (fd >= 0) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(server.boundPort());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ListenTest, PortTextThatIsNoPortFailsWithOneLine) {
  struct Case {
    const char* port;
    const char* line;
  };
  // Text made of digits only is a number out of range and "invalid": 99999 is above 65535, and the
  // 30 digits would overflow a 64-bit integer, so they must not wrap into some usable port. Other
  // text, including "80 80" with its blank, is looked up as a service name and is "unknown".
  const Case cases[] = {
      {"99999", "listen tcp 0.0.0.0:99999: invalid port"},
      {"123456789012345678901234567890",
       "listen tcp 0.0.0.0:123456789012345678901234567890: "
       "invalid port"},
      {"no-such-service", "listen tcp 0.0.0.0:no-such-service: unknown port"},
      {"80 80", "listen tcp 0.0.0.0:80 80: unknown port"},
  };
  for (const auto& c : cases) {
    Server& server = start(c.port);
    EXPECT_EQ(server.boundPort(), 0) << c.port;
    ASSERT_TRUE(log_.waitFor(c.line)) << c.port << "\n" << log_.text();
  }
  // The log is not cleared between the cases, so the total shows that each failure wrote exactly
  // one line.
  EXPECT_EQ(log_.lines().size(), std::size(cases)) << log_.text();
}

TEST_F(ListenTest, APortInUseFailsTheSecondServer) {
  Server& first = start("");
  ASSERT_NE(first.boundPort(), 0);
  // The first server stays in servers_ and goes on listening, which keeps the port taken while the
  // second one tries it.
  std::string port = std::to_string(first.boundPort());
  Server& second = start(port);
  EXPECT_EQ(second.boundPort(), 0);
  std::string expected = "listen tcp 0.0.0.0:" + port + ": bind: Address already in use";
  ASSERT_TRUE(log_.waitFor(expected)) << log_.text();
  EXPECT_EQ(log_.lines(), std::vector<std::string>{expected});
}

TEST_F(ListenTest, AServiceNameStandsForItsPort) {
  Server& server = start("http");
  // Whether port 80 can be bound depends on the machine and the user's rights, so both outcomes
  // pass. Either one shows that the name was resolved, since an unresolved name would be reported
  // as an unknown port.
  if (server.boundPort() != 0) {
    EXPECT_EQ(server.boundPort(), 80);
    return;
  }
  // Without the right to bind port 80, or with it taken, the failure names the bind.
  ASSERT_TRUE(log_.waitFor("listen tcp 0.0.0.0:http: bind: ")) << log_.text();
}

// Holds every free descriptor but one (which the next socket takes) under a lowered limit,
// until released; both the descriptors and the limit are given back at the latest at the end.
class DescriptorDrought {
 public:
  DescriptorDrought() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights, and 256 keeps the number of files to open small.
    lowered.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Runs until open() fails, at which point no descriptor below the limit is free.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    // One descriptor is given back for the client's own socket. Once the client has it, the
    // server's accept finds none left.
    if (!held_.empty()) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorDrought() {
    // Does nothing if release() was already called, as the list is then empty.
    release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void release() {
    for (int fd : held_) ::close(fd);
    // Emptying the list keeps a second call from closing the same numbers again, which by then may
    // belong to other files.
    held_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(ListenTest, TemporaryAcceptFailuresBackOffAndRecover) {
  Server& server = start("");
  ASSERT_NE(server.boundPort(), 0);
  const std::string prefix =
      "http: Accept error: accept tcp 0.0.0.0:" + std::to_string(server.boundPort()) +
      ": Too many open files; retrying in ";

  // Every client stays open to the end, so that no descriptor comes free behind the test's back.
  std::vector<harness::RawClient> clients(2);
  for (auto& client : clients) {
    {
      DescriptorDrought drought;
      // Succeeds although the server cannot accept: the kernel completes the connection and queues
      // it on the listener.
      ASSERT_FALSE(client.connect(server.boundPort()));
      // The 10ms line is the second of a run, so once it is there the 5ms line is too. Leaving
      // this block then frees the descriptors, and a later retry accepts the queued connection.
      ASSERT_TRUE(log_.waitFor("retrying in 10ms")) << log_.text();
    }
    ASSERT_TRUE(client.send(get("/")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "up");

    // Each run of failures starts again at 5ms, as the success in between reset the pause.
    auto lines = log_.lines();
    // At least two, because another attempt may fail before the descriptors are free again.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], prefix + "5ms");
    EXPECT_EQ(lines[1], prefix + "10ms");
    // Without this, lines[0] in the second round would still be the first round's 5ms line, and
    // the check would prove nothing about the reset.
    log_.clear();
  }
}

}  // namespace
