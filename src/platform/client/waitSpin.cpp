#include "platform/client/waitSpin.h"

#include <boost/asio/post.hpp>

namespace platform::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kSpinLimit{100};
// About 3.5 us of pausing between polls here: short against a peer's answer, long enough that the
// thread makes about one system call per turn.
constexpr int kPausesPerTurn = 128;

void pause8() {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 8; ++i) __builtin_ia32_pause();
#endif
}

}  // namespace

void WaitSpin::waiting(const boost::asio::any_io_executor& executor, int descriptor) {
  if (waiting_ == awaited_.size()) crowded_ = true;
  if (!crowded_) awaited_[waiting_] = pollfd{descriptor, POLLIN, 0};
  ++waiting_;
  if (crowded_) return;
  until_ = Clock::now() + kSpinLimit;
  if (spinning_) return;
  spinning_ = true;
  if (!executor_) executor_.emplace(executor);
  boost::asio::post(*executor_, [this] { turn(); });
}

void WaitSpin::done(int descriptor) {
  --waiting_;
  if (crowded_) {
    crowded_ = waiting_ > 0;
    return;
  }
  for (unsigned i = 0; i < waiting_; ++i) {
    if (awaited_[i].fd == descriptor) {
      awaited_[i] = awaited_[waiting_];
      break;
    }
  }
}

void WaitSpin::turn() {
  if (waiting_ == 0 || crowded_ || Clock::now() >= until_) {
    spinning_ = false;
    return;
  }
  for (int i = 0; i < kPausesPerTurn; i += 8) pause8();
  // A readable socket (or a closed one) ends the spin: the reactor's next wait returns at once.
  if (::poll(awaited_.data(), waiting_, 0) != 0) {
    spinning_ = false;
    return;
  }
  boost::asio::post(*executor_, [this] { turn(); });
}

}  // namespace platform::http::detail
