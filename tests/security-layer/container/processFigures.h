#pragma once
// What a running process holds, read from /proc: its open descriptors and its resident memory.
// For tests that check a run of requests leaves nothing behind.

#include <dirent.h>

#include <chrono>
#include <cstddef>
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

}  // namespace layertest
