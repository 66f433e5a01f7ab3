#pragma once
// Test support for black-box tests of executables and servers, on plain POSIX.
//
//   Process    starts an executable with an exact argument vector (argv[0] chosen freely, or no
//              arguments at all), captures its standard output and standard error separately,
//              signals it, waits for it with a limit, and kills it when it goes out of scope.
//   RawClient  a blocking TCP client on 127.0.0.1 that sends exact bytes and reads exact bytes:
//              everything until the peer closes, or one HTTP/1.1 reply framed by its own rules.
//   freePort   a loopback port that was free a moment ago.
//
// Timeouts here only bound waiting so that a broken test ends; they never decide a result.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

// How a child ended: by exit (`code` is the exit status) or by a signal (`code` is its number).
struct Exit {
  bool signaled = false;
  int code = 0;

  static Exit exited(int status) { return {false, status}; }
  static Exit killedBy(int signal) { return {true, signal}; }
  bool operator==(const Exit&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Exit& exit);

// What to start. The argument vector is `argv0` (the executable's path when not given) followed
// by `args`; with `noArguments` the child gets an empty vector (argv = {NULL}) and `args` is
// ignored. The environment is inherited, standard input is /dev/null.
struct Command {
  std::string executable;
  std::vector<std::string> args;
  std::optional<std::string> argv0;
  bool noArguments = false;
  std::string workingDir;  // empty: the test's own working directory
};

class Process {
 public:
  // Starts the child. If it cannot be started (no such file, bad working directory, ...),
  // started() is false and error() says why.
  explicit Process(Command command);
  Process(std::string executable, std::vector<std::string> args);
  ~Process();  // SIGKILL and reap the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  std::error_code error() const { return error_; }
  int pid() const { return pid_; }

  // Sends `signal` to the child; false once it has been reaped or was never started.
  bool signal(int signal);

  // Waits up to `timeout` for the child to end. On an end, also waits (again up to `timeout`)
  // until the child's output pipes close, so that the captured text is complete.
  // Returns nothing if the child still runs. Once reaped, returns the same value every call.
  std::optional<Exit> wait(std::chrono::milliseconds timeout = 10s);

  // Everything captured so far.
  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits until standard error holds `text`, up to `timeout`; false if it did not appear
  // before the limit or before standard error closed.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout = 10s);

 private:
  struct Capture;
  bool waitForText(bool fromStderr, std::string_view text, std::chrono::milliseconds timeout);

  int pid_ = -1;
  std::error_code error_;
  std::optional<Exit> exit_;
  Capture* capture_ = nullptr;
};

// One HTTP/1.1 reply as read from the wire. `raw` holds its exact bytes, head and body.
struct Reply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as written
  std::string body;  // decoded from chunked transfer coding when it was used
  std::string raw;

  // First header with this name (letter case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Number of headers with this name (letter case ignored).
  std::size_t headerCount(std::string_view name) const;
};

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;

  // Connects to 127.0.0.1:port. Every later read gives up after `receiveTimeout` of silence.
  std::error_code connect(std::uint16_t port, std::chrono::milliseconds receiveTimeout = 10s);
  bool connected() const { return fd_ >= 0; }

  // Sends all bytes; false if the connection failed (never raises SIGPIPE).
  bool send(std::string_view bytes);
  // Half-closes: no more bytes will be sent, the peer reads end of stream.
  void shutdownWrite();
  void close();

  // Reads until the peer closes or the receive timeout passes; returns every byte that came,
  // including any left over from an earlier readReply.
  std::string readUntilClose();

  // Reads one reply. The body is framed by the reply itself: none for a reply to HEAD
  // (`toHead`) or with status 1xx, 204 or 304; else chunked, else Content-Length, else until
  // close. Bytes after the reply stay buffered for the next call (pipelining). An interim 1xx
  // reply is returned on its own. Nothing if the stream ended or timed out before a complete
  // reply, or the head was malformed.
  std::optional<Reply> readReply(bool toHead = false);

  // True once a read saw the peer close the connection (as opposed to a timeout).
  bool peerClosed() const { return peerClosed_; }

 private:
  bool fill();  // one recv into buffer_; false on close, timeout or error
  bool readExact(std::size_t count, std::string& out);
  bool readLine(std::string& out);  // through CRLF, the CRLF included

  int fd_ = -1;
  bool peerClosed_ = false;
  std::string buffer_;
};

// A loopback TCP port that was free a moment ago, outside the range of the kernel's outgoing
// ports.
std::uint16_t freePort();

// Tries to connect to 127.0.0.1:port until it succeeds or `timeout` passes.
bool waitForListening(std::uint16_t port, std::chrono::milliseconds timeout = 10s);

}  // namespace harness
