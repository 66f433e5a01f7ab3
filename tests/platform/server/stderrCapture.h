#pragma once
// Captures this process's standard error while it lives, so that tests can read the log lines
// that the server writes. The captured text goes to the real standard error again at the end;
// should the process die first, it stays in the file whose name path() gives.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace servertest {

class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/server_test_stderr_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    std::string captured = all();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
    for (std::string_view left = captured; !left.empty();) {
      ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  const std::string& path() const { return path_; }

  // The lines since the start or the last clear(), without their date and time.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::string text = all().substr(from_);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      // "YYYY/MM/DD HH:MM:SS " comes first on every log line.
      if (line.size() >= kStamp && line[4] == '/' && line[kStamp - 1] == ' ') line.erase(0, kStamp);
      result.push_back(line);
      at = end + 1;
    }
    return result;
  }
  std::string text() const {
    std::string joined;
    for (const auto& line : lines()) joined += line + "\n";
    return joined;
  }
  void clear() { from_ = all().size(); }

  // Waits, bounded, until a line holds `piece`.
  bool waitFor(std::string_view piece,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (const auto& line : lines()) {
        if (line.find(piece) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  static constexpr std::size_t kStamp = 20;

  std::string all() const {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::size_t from_ = 0;
};

}  // namespace servertest
