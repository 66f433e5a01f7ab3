#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::log {

namespace {
std::mutex& lineLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string whole;
  whole.reserve(n + text.size() + 1);
  whole.append(stamp, n).append(text).push_back('\n');

  // One write(2) per line, so even a reader of a shared pipe sees lines whole.
  std::lock_guard guard(lineLock());
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace platform::log
