/*
 * Checks how a group of event-loop threads is started, shared out and kept alive. The tests post
 * small tasks to single contexts and take the outcome back through a promise and a future, since
 * the task runs on another thread. A runtime must be started before a posted task can run, while
 * its size and its rotation can be read without starting it.
 */
#include "platform/server/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::http::Runtime;

TEST(Runtime, ThreadsBlockTheInterruptAndBrokenPipesAreIgnored) {
  // The test's parent may have left SIGPIPE ignored already.
  signal(SIGPIPE, SIG_DFL);
  Runtime runtime(2);
  runtime.start();
  for (unsigned i = 0; i < runtime.size(); ++i) {
    std::promise<bool> blocked;
    boost::asio::post(runtime.context(i), [&] {
      sigset_t mask;
      // With a null set the call changes nothing and only reports the mask of the thread that runs
      // the task.
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      blocked.set_value(sigismember(&mask, SIGINT) == 1);
    });
    auto answer = blocked.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "context " << i;
    EXPECT_TRUE(answer.get()) << "context " << i;
  }
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starting thread keeps its own mask";
  struct sigaction pipe {};
  sigaction(SIGPIPE, nullptr, &pipe);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);
}

TEST(Runtime, NextHandsOutEveryContextInTurn) {
  Runtime runtime(3);
  std::vector<boost::asio::io_context*> turns;
  for (int i = 0; i < 6; ++i) turns.push_back(&runtime.next());
  EXPECT_EQ(std::set(turns.begin(), turns.end()).size(), 3u);
  // Six turns over three contexts must repeat in the same order, so turn 0 equals turn 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(turns[i], turns[i + 3]);
}

TEST(Runtime, ContextsWaitForWorkInsteadOfEnding) {
  Runtime runtime(2);
  runtime.start();
  // Long enough for a context without work to have returned from run().
  std::this_thread::sleep_for(20ms);
  std::promise<void> ran;
  boost::asio::post(runtime.context(1), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, ZeroThreadsMeansOnePerCore) {
  Runtime runtime(0);
  // hardware_concurrency() may return 0 when the count is unknown, and then one thread is
  // expected.
  EXPECT_EQ(runtime.size(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
