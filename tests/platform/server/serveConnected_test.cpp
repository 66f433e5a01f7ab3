// A connection handed to the server as a connected socket (one end of a socket pair) is served
// like an accepted one, and refused once the server shuts down.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/server/runtime.h"
#include "platform/server/server.h"

namespace {

namespace asio = boost::asio;
using platform::http::Reply;
using platform::http::Request;
using platform::http::Runtime;
using platform::http::Server;

asio::awaitable<void> echoTarget(Request& request, Reply& reply) {
  co_await reply.send(200, platform::memory::Text(request.target()));
}

// A bound on every wait, so that a server that never closes fails the test instead of hanging it.
void boundWaits(int fd) {
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// Writes `request`, shuts the sending side and returns all the server sent until it closed.
std::string roundTrip(int fd, std::string_view request) {
  boundWaits(fd);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
  EXPECT_EQ(n, 0) << "the server neither closed nor answered in time";
  return received;
}

TEST(ServeConnectedTest, ServesEveryRequestThenClosesAtTheEndOfInput) {
  Runtime runtime(2);
  runtime.start();
  Server server(runtime, "", echoTarget);
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_FALSE(server.serveConnected(ends[1]));

  std::string received = roundTrip(ends[0],
                                   "GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /two HTTP/1.1\r\nHost: a\r\n\r\n");
  ::close(ends[0]);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  std::size_t one = received.find("\r\n\r\n/one");
  ASSERT_NE(one, std::string::npos) << received;
  EXPECT_TRUE(received.substr(one).ends_with("\r\n\r\n/two")) << received;
  EXPECT_EQ(server.boundPort(), 0) << "a server that was never started listens nowhere";
}

TEST(ServeConnectedTest, RefusedAndClosedOnceShutDown) {
  Runtime runtime(1);
  runtime.start();
  Server server(runtime, "", echoTarget);
  server.shutdown();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  EXPECT_TRUE(server.serveConnected(ends[1]));
  // The server closed its end: the other sees the end of the stream.
  boundWaits(ends[0]);
  char byte;
  EXPECT_EQ(::recv(ends[0], &byte, 1, 0), 0);
  ::close(ends[0]);
}

}  // namespace
