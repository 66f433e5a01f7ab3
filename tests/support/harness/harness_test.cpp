/*
 * Tests the harness against real processes and sockets. The process tests run small shell scripts
 * and check output, exit and signals; the client tests connect to a OneShotServer, which sends
 * fixed bytes to one connection and closes it. That makes both the framing of a reply and the
 * bytes left after it exact.
 */
#include "harness/harness.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using harness::Exit;
using harness::Process;

TEST(Process, CapturesBothStreamsSeparatelyAndTheExitStatus) {
  Process p("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(p.started()) << p.error().message();
  EXPECT_EQ(p.wait(), Exit::exited(3));
  EXPECT_EQ(p.stdoutText(), "out");
  EXPECT_EQ(p.stderrText(), "err");
}

TEST(Process, PassesArgv0AndWorkingDirectory) {
  // With no operand after the script, sh takes $0 from argv[0] and $1 is empty. printf repeats its
  // format for each argument, which gives "chosen-name||" before the directory.
  Process p(harness::Command{
      "/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\"; pwd"}, "chosen-name", false, "/tmp"});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(), Exit::exited(0));
  EXPECT_EQ(p.stdoutText(), "chosen-name||/tmp\n");
}

TEST(Process, ReportsAStartFailure) {
  Process p("/nonexistent/program", {});
  EXPECT_FALSE(p.started());
  EXPECT_EQ(p.error(), std::errc::no_such_file_or_directory);
  // Returns at once, because no process id was kept for a child that failed to start.
  EXPECT_EQ(p.wait(), std::nullopt);
}

TEST(Process, SignalsAndWaitsForText) {
  // The exec makes sleep take over the shell's process, so the signal below hits it directly and
  // no other process keeps the pipes open.
  Process p("/bin/sh", {"-c", "echo ready >&2; exec sleep 100"});
  ASSERT_TRUE(p.waitForStderr("ready"));
  EXPECT_EQ(p.wait(0ms), std::nullopt);
  EXPECT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.wait(), Exit::killedBy(SIGTERM));
  // The wait above reaped the child, so there is nothing left to signal.
  EXPECT_FALSE(p.signal(SIGTERM));
}

TEST(Process, WaitForTextGivesUpWhenTheStreamCloses) {
  Process p("/bin/sh", {"-c", "echo something-else >&2"});
  // Ends when the shell exits and its stream closes, not after the 10 s default.
  EXPECT_FALSE(p.waitForStderr("never written"));
}

// Serves `reply` bytes once to the first connection, then closes it.
class OneShotServer {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the choice back. Listening starts before
  // the thread does, so a client can connect as soon as the constructor returns.
  explicit OneShotServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int conn = ::accept(fd_, nullptr, nullptr);
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  ~OneShotServer() {
    // Joins a thread that may still be in accept, so a test must connect once or this blocks.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST(RawClient, FramesRepliesByTheirOwnRules) {
  struct Case {
    const char* name;
    std::string wire;
    bool toHead;
    int status;
    std::string body;
    std::size_t rawLength;  // how much of `wire` the first reply spans
  };
  const std::string lengthReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX: "
      "y\r\n\r\n";
  const std::string untilClose = "HTTP/1.1 200 OK\r\n\r\nall of it";
  const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
  // Announces 99 bytes that never come: a reader that ignored toHead would return nothing.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
  const Case cases[] = {
      {"content length, pipelined", lengthReply + lengthReply, false, 200, "hello",
       lengthReply.size()},
      {"chunked with trailer", chunked, false, 200, "abcde", chunked.size()},
      {"until close", untilClose, false, 200, "all of it", untilClose.size()},
      {"204 has no body", noContent + "junk", false, 204, "", noContent.size()},
      {"reply to HEAD", head, true, 200, "", head.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.wire);
    harness::RawClient client;
    ASSERT_FALSE(client.connect(server.port()));
    auto reply = client.readReply(c.toHead);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->raw, c.wire.substr(0, c.rawLength));
    // What follows the first reply must still be buffered: the second reply, "junk", or nothing.
    EXPECT_EQ(client.readUntilClose(), c.wire.substr(c.rawLength));
  }
}

TEST(RawClient, ReadsHeadersInOrderIgnoringNameCase) {
  OneShotServer server("HTTP/1.1 404 Not Found\r\nA:  1 \r\nB: 2\r\na: 3\r\n\r\n");
  harness::RawClient client;
  ASSERT_FALSE(client.connect(server.port()));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->reason, "Not Found");
  // "A" and "a" are the same name; the first one counts, with the spaces around its value removed.
  EXPECT_EQ(reply->header("a"), "1");
  EXPECT_EQ(reply->headerCount("A"), 2u);
  EXPECT_EQ(reply->header("c"), std::nullopt);
}

TEST(RawClient, TruncatedReplyIsNoReply) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  harness::RawClient client;
  ASSERT_FALSE(client.connect(server.port()));
  // Only 5 of the 10 announced bytes arrive before the close.
  EXPECT_EQ(client.readReply(), std::nullopt);
  EXPECT_TRUE(client.peerClosed());
}

TEST(FreePort, NothingListensThere) {
  std::uint16_t port = harness::freePort();
  ASSERT_NE(port, 0);
  harness::RawClient client;
  EXPECT_TRUE(client.connect(port));  // the connect fails
}

}  // namespace
