#include "platform/server/runtime.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/eventually.h"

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

// The scheduling state of thread `tid` of this process, as /proc shows it ('R' running, 'S'
// asleep, 'Z' or 'X' ending), or 0 once the thread is gone.
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold anything; the state follows the last ')' and a space.
  const std::size_t end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? 0 : line[end + 2];
}

TEST(Runtime, ContextsWaitForWorkInsteadOfEnding) {
  Runtime runtime(2);
  runtime.start();
  // A first handler shows the context's thread inside run() and names it.
  std::promise<pid_t> first;
  boost::asio::post(runtime.context(1), [&] { first.set_value(::gettid()); });
  auto named = first.get_future();
  ASSERT_EQ(named.wait_for(10s), std::future_status::ready);
  const pid_t tid = named.get();
  // With that handler done the context has no work: run() either waits for some, asleep, or
  // returns and the thread ends. On the way to either the thread waits on nothing, so once it
  // sleeps run() has decided; a context whose run() returned never runs the second handler.
  char state = 'R';
  ASSERT_TRUE(support::eventually([&] {
    state = threadState(tid);
    return state == 'S' || state == 'Z' || state == 'X' || state == 0;
  }));
  ASSERT_EQ(state, 'S') << "the context's thread ended once it had no work";
  // And the context still serves what is posted to it afterwards.
  std::promise<void> second;
  boost::asio::post(runtime.context(1), [&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, ZeroThreadsMeansOnePerCore) {
  Runtime runtime(0);
  // hardware_concurrency() may return 0 when the count is unknown, and then one thread is
  // expected.
  EXPECT_EQ(runtime.size(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
