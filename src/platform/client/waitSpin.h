#pragma once
// Keeps a thread awake for a moment while one of its calls waits for a reply head. Putting a
// thread to sleep and waking it when the reply arrives costs tens of microseconds on a virtual
// machine, more than a local peer takes to answer. So while one or two calls of the context
// wait, and for at most 100 us after the latest of them was sent, the thread polls their sockets
// between its other work instead of sleeping. A thread with more calls waiting is woken by one
// of them soon enough, and spins not at all. Internal to the client unit.

#include <poll.h>

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace platform::http::detail {

// One per context (held by its pool), used only from the context's thread.
class WaitSpin {
 public:
  // A call on `executor`'s context has sent its request on `descriptor` and waits for the
  // reply head. Every call to it is matched by one to done().
  void waiting(const boost::asio::any_io_executor& executor, int descriptor);
  // That call has its reply head, or has failed.
  void done(int descriptor);

 private:
  // One turn of polling, queued behind the thread's other work and queueing the next.
  void turn();

  std::array<pollfd, 2> awaited_{};
  unsigned waiting_ = 0;
  // More calls wait than are polled for: no spinning until none waits.
  bool crowded_ = false;
  bool spinning_ = false;
  std::chrono::steady_clock::time_point until_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// One call's wait for its reply head, marked for as long as this lives.
class ReplyWait {
 public:
  ReplyWait(WaitSpin& spin, const boost::asio::any_io_executor& executor, int descriptor)
      : spin_(spin), descriptor_(descriptor) {
    spin_.waiting(executor, descriptor);
  }
  ~ReplyWait() { spin_.done(descriptor_); }
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;

 private:
  WaitSpin& spin_;
  int descriptor_;
};

}  // namespace platform::http::detail
