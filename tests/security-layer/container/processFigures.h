#pragma once
// What a running process holds, read from /proc: its open descriptors and its resident memory.
// For tests that check a run of requests leaves nothing behind, and the environment to start
// such a process in.

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace layertest {

// Entries of /proc/PID/fd; nothing if the directory cannot be read.
inline std::optional<std::size_t> openDescriptors(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// VmRSS of /proc/PID/status in KiB; nothing if it cannot be read.
inline std::optional<std::size_t> residentKib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return std::nullopt;
}

// Reads the descriptor count a few times, a moment apart, until it is at most `level`; returns
// the last count read (the largest count when /proc could not be read). Closing sockets on the
// server side follows the client's close by a little, hence the retries.
inline std::size_t descriptorsSettled(int pid, std::size_t level, int tries = 50) {
  std::size_t count = 0;
  for (int i = 0; i < tries; ++i) {
    count = openDescriptors(pid).value_or(std::numeric_limits<std::size_t>::max());
    if (count <= level) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return count;
}

// Sets an environment variable for the children started while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// AddressSanitizer holds freed memory back in a quarantine of up to 256 MiB, so that resident
// memory grows with every request: a test of growth starts the server with these options.
// Builds without the sanitizer ignore them.
inline std::string sanitizerOptionsWithoutQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string(options ? options : "") +
         ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

}  // namespace layertest
