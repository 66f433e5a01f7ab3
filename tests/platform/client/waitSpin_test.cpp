#include "platform/client/waitSpin.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::http::detail {
namespace {

// Both ends of a connected pair of sockets, closed at the end of the test.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void sendByte() const { EXPECT_EQ(::write(fd[1], "x", 1), 1); }
  int fd[2] = {-1, -1};
};

// Each test's spin is over when it makes no more turns: poll() then runs nothing.
TEST(WaitSpin, EndsWhenTheReplyIsReadableOrTheCallIsDone) {
  boost::asio::io_context context;
  // Keeps poll() from stopping the context when it finds nothing queued.
  auto guard = boost::asio::make_work_guard(context);
  WaitSpin spin;
  SocketPair reply;
  spin.waiting(context.get_executor(), reply.fd[0]);
  reply.sendByte();
  // One turn finds the byte and queues no other.
  EXPECT_EQ(context.poll(), 1u);
  EXPECT_EQ(context.poll(), 0u);
  spin.done(reply.fd[0]);

  SocketPair silent;
  spin.waiting(context.get_executor(), silent.fd[0]);
  spin.done(silent.fd[0]);
  EXPECT_EQ(context.poll(), 1u);
  EXPECT_EQ(context.poll(), 0u);
}

TEST(WaitSpin, AThirdWaitingCallStopsItUntilNoneWaits) {
  boost::asio::io_context context;
  // Keeps poll() from stopping the context when it finds nothing queued.
  auto guard = boost::asio::make_work_guard(context);
  WaitSpin spin;
  SocketPair calls[3];
  for (const SocketPair& call : calls) spin.waiting(context.get_executor(), call.fd[0]);
  // The turn queued for the first call finds the thread crowded.
  EXPECT_EQ(context.poll(), 1u);
  spin.done(calls[0].fd[0]);
  spin.done(calls[1].fd[0]);
  SocketPair next;
  spin.waiting(context.get_executor(), next.fd[0]);
  EXPECT_EQ(context.poll(), 0u) << "one call still waits: still crowded";

  spin.done(calls[2].fd[0]);
  spin.done(next.fd[0]);
  spin.waiting(context.get_executor(), next.fd[0]);
  next.sendByte();
  EXPECT_EQ(context.poll(), 1u) << "spins again once no call waits";
  spin.done(next.fd[0]);
}

// Of two calls polled for, the one left after the other is done is the one still polled.
TEST(WaitSpin, PollsTheCallsStillWaiting) {
  boost::asio::io_context context;
  // Keeps poll() from stopping the context when it finds nothing queued.
  auto guard = boost::asio::make_work_guard(context);
  WaitSpin spin;
  SocketPair first;
  SocketPair second;
  spin.waiting(context.get_executor(), first.fd[0]);
  spin.waiting(context.get_executor(), second.fd[0]);
  spin.done(first.fd[0]);
  second.sendByte();
  EXPECT_EQ(context.poll(), 1u);
  spin.done(second.fd[0]);
}

}  // namespace
}  // namespace platform::http::detail
