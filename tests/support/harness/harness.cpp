/*
 * Runs child processes and talks to servers over loopback sockets. A Process forks and execs its
 * command, learns through a close-on-exec pipe whether the exec worked, and then hands both output
 * pipes to a Capture, whose thread stores the text that the wait and text methods look at under
 * its mutex. A RawClient gathers received bytes in one buffer; its readers take from the front and
 * leave the rest for the next call. The port helpers pick a port for a server under test and poll
 * until it accepts connections.
 */
#include "harness/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/text/ascii.h"

extern char** environ;

namespace harness {
namespace {

// Call it straight after the failing call, since any later system call may overwrite errno.
std::error_code lastError() {
  return {errno, std::system_category()};
}

// Resetting to -1 makes a second close harmless; closeAll and stop() count on this when some
// descriptors are closed already.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Exit& exit) {
  return out << (exit.signaled ? "signal " : "exit status ") << exit.code;
}

// The child's two output pipes, drained by one thread that polls both and a wake-up pipe.
struct Process::Capture {
  // Capture owns these four descriptors. Once the reader thread runs, only that thread touches
  // outFd and errFd until stop() has joined it, so they need no lock.
  int outFd = -1;
  int errFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  // Guards out, err and the two closed flags, which the reader writes and the Process methods
  // read.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool outClosed = false;
  bool errClosed = false;
  std::thread reader;

  void run() {
    char chunk[4096];
    for (;;) {
      // Built anew each round because a stream that ended has its descriptor set to -1, and poll
      // skips negative entries.
      pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake-up ends the loop even if some process started by the child still holds a pipe
      // open, which would otherwise keep the thread here.
      if (fds[2].revents != 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        // End of stream (0) and a read error are treated alike: the pipe is closed and its stream
        // counts as ended.
        if (n > 0) {
          (i == 0 ? out : err).append(chunk, static_cast<std::size_t>(n));
        } else {
          closeFd(i == 0 ? outFd : errFd);
          (i == 0 ? outClosed : errClosed) = true;
        }
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      if (outClosed && errClosed) break;
    }
    std::lock_guard lock(mutex);
    // Set on every way out of the loop, also after a poll failure or a wake-up, so that nobody
    // waits out the full timeout for a reader that has gone.
    outClosed = errClosed = true;
    changed.notify_all();
  }

  void stop() {
    // The thread must be joined before the descriptors are closed, because it may still be polling
    // them.
    if (reader.joinable()) {
      char byte = 0;
      (void)!::write(wakeWrite, &byte, 1);
      reader.join();
    }
    closeFd(outFd);
    closeFd(errFd);
    closeFd(wakeRead);
    closeFd(wakeWrite);
  }
};

Process::Process(std::string executable, std::vector<std::string> args)
    : Process(Command{std::move(executable), std::move(args), std::nullopt, false, {}}) {}

Process::Process(Command command) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> strings;
  // Without arguments the vector stays empty and argv below holds just the terminating null
  // pointer.
  if (!command.noArguments) {
    strings.push_back(command.argv0.value_or(command.executable));
    strings.insert(strings.end(), command.args.begin(), command.args.end());
  }
  std::vector<char*> argv;
  // These pointers lead into `strings`, which must not change from here on: growing it would move
  // short strings and leave the pointers dangling.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* dir = command.workingDir.empty() ? nullptr : command.workingDir.c_str();

  // Starting from -1 lets closeAll run after any of the four pipe2 calls fails, when the later
  // pairs do not exist yet.
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1}, wakePipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &execPipe[0], &execPipe[1],
                    &wakePipe[0], &wakePipe[1]}) {
      closeFd(*fd);
    }
  };
  // Close-on-exec makes a successful execve close the child's originals; the copies that dup2 puts
  // on 1 and 2 lack the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(execPipe, O_CLOEXEC) != 0 || ::pipe2(wakePipe, O_CLOEXEC) != 0) {
    error_ = lastError();
    closeAll();
    return;
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // The child inherits only the three standard streams (and the exec pipe, closed by exec):
    // a listening socket of the test's own must not stay open in the child.
    if (execPipe[1] > 3) ::close_range(3, static_cast<unsigned>(execPipe[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(execPipe[1]) + 1, ~0u, 0);
    int failure = 0;
    // The directory changes before execve, so a relative executable path is resolved from the new
    // directory.
    if (dir != nullptr && ::chdir(dir) != 0) {
      failure = errno;
    } else {
      ::execve(command.executable.c_str(), argv.data(), environ);
      // Reached only when execve failed, as a successful one does not return.
      failure = errno;
    }
    (void)!::write(execPipe[1], &failure, sizeof failure);
    ::_exit(127);
  }
  // Keeps the errno of a failed fork before the closes below can overwrite it.
  int savedErrno = errno;
  ::close(devNull);
  // The parent must drop its write ends: while it held them, the read of the exec pipe and the
  // reader thread would never see end of stream.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(execPipe[1]);
  if (pid < 0) {
    error_ = {savedErrno, std::system_category()};
    closeAll();
    return;
  }

  // The exec pipe closes on a successful execve; otherwise the child writes its errno.
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  // Four bytes of errno, on a platform with 4-byte int, mean a failed start; 0 bytes mean that
  // exec closed the pipe. The child is reaped here because pid_ stays -1 and the destructor will
  // not do it.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    error_ = {failure, std::system_category()};
    closeAll();
    return;
  }

  pid_ = pid;
  // All descriptors must be in place before the thread starts, since run() reads them without a
  // lock.
  capture_ = new Capture;
  capture_->outFd = outPipe[0];
  capture_->errFd = errPipe[0];
  capture_->wakeRead = wakePipe[0];
  capture_->wakeWrite = wakePipe[1];
  capture_->reader = std::thread([c = capture_] { c->run(); });
}

Process::~Process() {
#ifdef LAYER_COVERAGE
  // The coverage build's server writes its counts only when it ends by itself: an interrupt
  // first, so that the run of every test that leaves it running counts.
  if (pid_ > 0 && !exit_ && ::kill(pid_, SIGINT) == 0) wait(std::chrono::seconds(10));
#endif
  // Once exit_ is set the child has been reaped and its number may belong to another process, so
  // it must not be signalled again.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (capture_ != nullptr) {
    capture_->stop();
    delete capture_;
  }
}

bool Process::signal(int signal) {
  if (pid_ <= 0 || exit_) return false;
  return ::kill(pid_, signal) == 0;
}

// Polls with WNOHANG every 5 ms. The child is checked before the deadline, so a timeout of 0 still
// asks once.
std::optional<Exit> Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!exit_) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_ = WIFSIGNALED(status) ? Exit::killedBy(WTERMSIG(status))
                                    : Exit::exited(WEXITSTATUS(status));
        break;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    // The wait for the pipes has a full timeout of its own, so one call can take about twice the
    // limit. Its outcome is ignored: the exit is returned even if a pipe is still open.
    std::unique_lock lock(capture_->mutex);
    capture_->changed.wait_for(lock, timeout,
                               [&] { return capture_->outClosed && capture_->errClosed; });
  }
  return exit_;
}

std::string Process::stdoutText() const {
  if (capture_ == nullptr) return {};
  std::lock_guard lock(capture_->mutex);
  return capture_->out;
}

std::string Process::stderrText() const {
  if (capture_ == nullptr) return {};
  std::lock_guard lock(capture_->mutex);
  return capture_->err;
}

bool Process::waitForText(bool fromStderr, std::string_view text,
                          std::chrono::milliseconds timeout) {
  if (capture_ == nullptr) return false;
  std::unique_lock lock(capture_->mutex);
  bool found = false;
  // Each wake-up searches the whole capture, so text that came before the call, or split over two
  // reads, is found. The search runs before the closed check, so text written just before the end
  // counts too.
  capture_->changed.wait_for(lock, timeout, [&] {
    const std::string& seen = fromStderr ? capture_->err : capture_->out;
    found = seen.find(text) != std::string::npos;
    return found || (fromStderr ? capture_->errClosed : capture_->outClosed);
  });
  return found;
}

bool Process::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(true, text, timeout);
}

bool Process::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForText(false, text, timeout);
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::text::equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t Reply::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](auto& h) {
    return platform::text::equalsIgnoringCase(h.first, name);
  }));
}

RawClient::~RawClient() {
  close();
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peerClosed_(other.peerClosed_),
      buffer_(std::move(other.buffer_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  // Without this check a self-move would close the connection it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    peerClosed_ = other.peerClosed_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

std::error_code RawClient::connect(std::uint16_t port, std::chrono::milliseconds receiveTimeout) {
  // A client can be reused: bytes and the closed flag of an earlier connection must not leak into
  // the next one.
  close();
  peerClosed_ = false;
  buffer_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return lastError();
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A timeout of 0
  // turns the limit off, so reads would block without end.
  tv.tv_sec = static_cast<time_t>(receiveTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receiveTimeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto ec = lastError();
    close();
    return ec;
  }
  return {};
}

bool RawClient::send(std::string_view bytes) {
  // The kernel may take only part of the bytes; the loop sends what is left.
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  closeFd(fd_);
}

bool RawClient::fill() {
  if (fd_ < 0 || peerClosed_) return false;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // A reset counts as the peer closing; a timeout does not.
    if (n == 0 || errno == ECONNRESET) peerClosed_ = true;
    return false;
  }
}

// Appends to `out` and takes bytes only once all `count` are there; on failure what did arrive
// stays in the buffer.
bool RawClient::readExact(std::size_t count, std::string& out) {
  while (buffer_.size() < count) {
    if (!fill()) return false;
  }
  out.append(buffer_, 0, count);
  buffer_.erase(0, count);
  return true;
}

bool RawClient::readLine(std::string& out) {
  std::size_t end;
  // Searching the whole buffer after each fill finds a CRLF whose two bytes came in separate
  // reads.
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  out.append(buffer_, 0, end + 2);
  buffer_.erase(0, end + 2);
  return true;
}

std::string RawClient::readUntilClose() {
  while (fill()) {
  }
  return std::exchange(buffer_, {});
}

std::optional<Reply> RawClient::readReply(bool toHead) {
  Reply reply;
  std::string line;
  if (!readLine(line)) return std::nullopt;
  reply.raw = line;
  {
    std::string_view status(line.data(), line.size() - 2);
    std::size_t sp1 = status.find(' ');
    // In "HTTP/1.1 200 OK" sp1 is 8, so the code is at 9 to 11 and the reason starts at 13.
    // Anything shorter than 12 characters is refused.
    if (sp1 == std::string_view::npos || status.size() < sp1 + 4) return std::nullopt;
    reply.version = std::string(status.substr(0, sp1));
    std::string_view code = status.substr(sp1 + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    reply.status = std::stoi(std::string(code));
    if (status.size() > sp1 + 4) reply.reason = std::string(status.substr(sp1 + 5));
  }
  for (;;) {
    line.clear();
    if (!readLine(line)) return std::nullopt;
    reply.raw += line;
    if (line == "\r\n") break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The length drops the name, the colon and the CRLF: "B: 2" with its CRLF is 6 long with the
    // colon at 1, which leaves 2 characters, " 2", to trim.
    reply.headers.emplace_back(
        line.substr(0, colon),
        std::string(platform::text::trimOws(
            std::string_view(line).substr(colon + 1).substr(0, line.size() - colon - 3))));
  }

  // Decided before the headers are looked at, since such a reply may announce a length for a body
  // that never comes.
  bool noBody = toHead || (reply.status >= 100 && reply.status < 200) || reply.status == 204 ||
                reply.status == 304;
  if (noBody) return reply;

  // Tested before Content-Length, so chunked wins when a reply has both.
  auto encoding = reply.header("Transfer-Encoding");
  if (encoding && encoding->find("chunked") != std::string::npos) {
    for (;;) {
      line.clear();
      if (!readLine(line)) return std::nullopt;
      reply.raw += line;
      std::size_t size = 0;
      try {
        // stoul stops at the first character that is not a hex digit, so the CRLF or a chunk
        // extension after the size does no harm.
        size = std::stoul(line, nullptr, 16);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      if (size == 0) break;
      std::string data;
      // The two extra bytes are the CRLF after the data; they go into raw but not into the body.
      if (!readExact(size + 2, data)) return std::nullopt;
      reply.raw += data;
      reply.body.append(data, 0, size);
    }
    for (;;) {  // trailer section, up to the empty line
      line.clear();
      if (!readLine(line)) return std::nullopt;
      reply.raw += line;
      if (line == "\r\n") break;
    }
    return reply;
  }
  if (auto length = reply.header("Content-Length")) {
    std::size_t size = 0;
    try {
      size = std::stoul(*length);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!readExact(size, reply.body)) return std::nullopt;
    reply.raw += reply.body;
    return reply;
  }
  reply.body = readUntilClose();
  // readUntilClose also returns on a timeout, and then the body may be incomplete.
  if (!peerClosed_) return std::nullopt;
  reply.raw += reply.body;
  return reply;
}

namespace {

// Whether nothing holds 127.0.0.1:port at this moment.
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The socket never listens, so closing it frees the port at once.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

std::uint16_t freePort() {
  // Below the kernel's ephemeral range (32768 up by default): a port the kernel hands out there
  // may go to any outgoing connection of a test running beside this one before the server under
  // test binds it. Each process starts at a place of its own so that side-by-side tests seldom
  // try the same ports.
  constexpr unsigned kFirst = 20000;
  // The last port tried is 20000 + 12767 = 32767, just below the ephemeral range.
  constexpr unsigned kCount = 12768;
  // The product wraps at 32 bits and spreads neighbouring process ids: id 1 starts at offset 6865,
  // id 2 at 10114.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 2654435761u % kCount};
  for (int attempt = 0; attempt < 256; ++attempt) {
    const auto port = static_cast<std::uint16_t>(kFirst + next.fetch_add(1) % kCount);
    if (bindable(port)) return port;
  }
  // 0 tells the caller that 256 ports in a row could not be bound.
  return 0;
}

bool waitForListening(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    RawClient probe;
    // An empty error code means connected. The probe then closes without sending, so the server
    // sees one connection that carries no bytes.
    if (!probe.connect(port, 1s)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace harness
