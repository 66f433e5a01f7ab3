/*
 * Runs a small HTTP/1.1 server on one thread inside an Asio context, with one coroutine accepting
 * connections and one more serving each of them. A request is read into a buffer, parsed,
 * recorded, matched to a script by path, and the ReplySpec the script returns is turned into
 * bytes. Test threads share the recorded requests and the scripts with the peer's thread under a
 * mutex, and the connection counters as atomics. The set of idle sockets belongs to the peer's
 * thread alone, so closing them is posted there.
 */
#include "peer/fakePeer.h"

#include <zlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/text/ascii.h"

namespace support::peer {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// With this token an await yields the error code as the first element of a tuple instead of
// throwing, so a client that goes away is an ordinary branch in the coroutines below.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

using platform::text::equalsIgnoringCase;

// The view returned points into `fields` and lasts only as long as they do. A field present with
// an empty value looks the same as an absent one; hasField tells them apart.
std::string_view firstValue(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

bool hasField(const Fields& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (equalsIgnoringCase(field.first, name)) return true;
  }
  return false;
}

const char* reason(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Splits a request head into its parts; false when it is not one.
bool parseHead(std::string_view head, RecordedRequest& r) {
  // `head` must contain a CRLF, which holds because serve reads up to the blank line. "GET /a?b=1
  // HTTP/1.1" splits at its first and last space into "GET", "/a?b=1" and "HTTP/1.1".
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  // Searching from the end keeps a target that itself contains spaces in one piece. A line with a
  // single space gives sp2 == sp1 and is refused.
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method.assign(line.substr(0, sp1));
  r.target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version.assign(line.substr(sp2 + 1));
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    std::size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(std::string(field.substr(0, colon)),
                           std::string(platform::text::trimOws(field.substr(colon + 1))));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }
  return true;
}

// Frames `data` as one HTTP chunk with its size in hexadecimal: 26 bytes go out as "1a", CRLF, the
// data, CRLF. Empty data would give "0" and two CRLFs, which is the mark that ends a chunked body.
std::string chunk(std::string_view data) {
  char size[20];
  auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
  std::string out(size, end);
  out.append("\r\n");
  out.append(data);
  out.append("\r\n");
  return out;
}

// Errors are dropped because the client may have closed its end first, and then shutdown fails
// although the socket still has to be closed.
void closeSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

std::string_view RecordedRequest::header(std::string_view name) const {
  return firstValue(headers, name);
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return hasField(headers, name);
}

// Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
std::string_view RecordedRequest::path() const {
  std::string_view path = target;
  return path.substr(0, path.find('?'));
}

std::string gzipText(std::string_view text) {
  z_stream s{};
  // Window bits of 15 choose the largest window, and adding 16 makes zlib write a gzip wrapper
  // instead of its own.
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from deflateBound so that the single deflate call with Z_FINISH can take
  // the whole input; total_out then trims it to what was written.
  std::string out(deflateBound(&s, text.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct FakePeer::State {
  // Declared before the acceptor, which is built on it and so must be destroyed first.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::string address;
  std::uint16_t port = 0;
  std::error_code error;
  std::thread thread;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> closed{0};

  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::map<std::string, Script, std::less<>> scripts;
  Script fallback;

  // Touched only on the peer's thread.
  std::set<tcp::socket*> idle;

  // The request is recorded before its reply is made, so a client that has received the reply will
  // find the request in requests(). The script is copied under the lock but run after its release,
  // which lets a script call on() or requests() without deadlocking on the mutex.
  ReplySpec replyFor(const RecordedRequest& request) {
    Script script;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      auto it = scripts.find(request.path());
      script = it != scripts.end() ? it->second : fallback;
    }
    if (!script) return ReplySpec{.status = 404, .body = "no script"};
    return script(request);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kToken);
      if (ec) co_return;
      const std::size_t index = ++accepted;
      // Spawned rather than awaited, so that accepting goes on while this connection is served.
      // The socket moves into the coroutine, where its address stays fixed for the idle set.
      asio::co_spawn(context, serve(std::move(socket), index), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    // Counts the connection as closed from a destructor, so that each way out of the loop below is
    // covered.
    struct Closed {
      std::atomic<std::size_t>& count;
      ~Closed() { ++count; }
    } countClosed{closed};
    std::string buffer;
    for (std::size_t sequence = 1;; ++sequence) {
      // Bytes left over from the previous read mean that the next request has already begun to
      // arrive, so the connection is not marked as waiting.
      if (buffer.empty()) idle.insert(&socket);
      // The read may take in more than the head. headSize ends just after the blank line, and what
      // follows it stays in the buffer as the start of the body.
      auto [ec, headSize] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kToken);
      idle.erase(&socket);
      if (ec) co_return;
      RecordedRequest request;
      request.head = buffer.substr(0, headSize);
      buffer.erase(0, headSize);
      request.connection = index;
      request.sequence = sequence;
      if (!parseHead(request.head, request)) co_return;
      // Stays 0 when the header is absent or is not a number, and the request then has no body.
      std::size_t length = 0;
      std::string_view lengthText = request.header("Content-Length");
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
      // With a length of 50 and 20 bytes already buffered, at least 30 more are read. Anything
      // beyond the body is kept for the next request.
      if (buffer.size() < length) {
        auto [readError, n] =
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_at_least(length - buffer.size()), kToken);
        if (readError) co_return;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      if (!co_await answer(socket, replyFor(request))) {
        // lastWrite may have put the socket in the set before its write failed; the pointer must
        // go before the socket does.
        idle.erase(&socket);
        closeSocket(socket);
        co_return;
      }
    }
  }

  // Reads and drops whatever comes until the client closes the connection.
  static asio::awaitable<void> untilClosed(tcp::socket& socket) {
    char bytes[512];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(bytes), kToken);
      if (ec) co_return;
    }
  }

  // Writes the reply; false when the connection is to be closed.
  asio::awaitable<bool> answer(tcp::socket& socket, ReplySpec reply) {
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(context, reply.delay);
      co_await timer.async_wait(kToken);
    }
    // A reply framed by the close of the connection cannot keep it open, whatever keepAlive says.
    // Raw bytes are exempt because `frame` plays no part in them.
    const bool keep = reply.keepAlive && !reply.closeAfter &&
                      (!reply.raw.empty() || reply.frame != Framing::untilClose);
    // A kept connection counts as waiting for its next request from its last write on: the
    // client may have the whole reply before this coroutine resumes.
    auto lastWrite = [&](std::string_view bytes) -> asio::awaitable<bool> {
      if (keep) idle.insert(&socket);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kToken);
      co_return !ec && keep;
    };
    if (!reply.raw.empty()) co_return co_await lastWrite(reply.raw);
    if (reply.stallAt == Stall::beforeHead) {
      co_await untilClosed(socket);
      co_return false;
    }
    if (reply.cutAt == Cut::beforeHead) co_return false;

    const std::string body = reply.gzip ? gzipText(reply.body) : reply.body;
    const bool chunked = reply.frame == Framing::chunked;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    // Either header given by the script suppresses both of the peer's own, so a test can announce
    // a length that differs from the body sent.
    if (!hasField(reply.headers, "Content-Length") &&
        !hasField(reply.headers, "Transfer-Encoding")) {
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (reply.frame == Framing::length && !reply.endless) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
    }
    if (!reply.keepAlive) head += "Connection: close\r\n";
    head += "\r\n";

    if (reply.stallAt == Stall::afterHead) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kToken);
      if (!ec) co_await untilClosed(socket);
      co_return false;
    }
    if (reply.cutAt == Cut::midHead) {
      co_await asio::async_write(socket, asio::buffer(head.data(), head.size() / 2), kToken);
      co_return false;
    }
    auto frame = [chunked](std::string_view data) {
      return chunked ? chunk(data) : std::string(data);
    };
    if (reply.endless) {
      // The piece is framed once and sent repeatedly; the loop ends when a write fails. Each await
      // lets other connections be served in between.
      const std::string piece = frame(std::string(reply.pieceSize ? reply.pieceSize : 1024, 'x'));
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kToken);
      for (bool open = !ec; open;) {
        auto [pieceError, written] =
            co_await asio::async_write(socket, asio::buffer(piece), kToken);
        open = !pieceError;
      }
      co_return false;
    }
    // The head has already announced the full size under length framing: for a 10-byte body, 5
    // bytes follow and the connection closes. A gzip-coded body is halved after compression.
    if (reply.cutAt == Cut::midBody) {
      std::string out = head + frame(std::string_view(body).substr(0, body.size() / 2));
      co_await asio::async_write(socket, asio::buffer(out), kToken);
      co_return false;
    }
    std::string out = head;
    // Without a piece size the whole body is one piece. An empty body makes this 0, but the loop
    // is then not entered, so it never steps by zero.
    const std::size_t pieceSize = reply.pieceSize ? reply.pieceSize : body.size();
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
      out += frame(std::string_view(body).substr(at, pieceSize));
      const bool last = at + pieceSize >= body.size();
      // The bytes that complete a reply must be left to lastWrite, which marks the connection idle
      // first. A 10-byte body in pieces of 4 is written here as 4 and 4, leaving 2 for lastWrite;
      // when chunked, all three chunks go out here and the end mark is left.
      if (reply.pieceSize == 0 || (last && !chunked)) continue;
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kToken);
      if (ec) co_return false;
      out.clear();
      if (reply.pieceDelay.count() > 0) {
        asio::steady_timer timer(context, reply.pieceDelay);
        co_await timer.async_wait(kToken);
      }
    }
    if (chunked) out += "0\r\n\r\n";
    co_return co_await lastWrite(out);
  }
};

FakePeer::FakePeer(std::uint16_t port, std::string address) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.address = std::move(address);
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure. On failure
  // no thread is started and the port stays 0.
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(s.address, ec);
  const tcp::endpoint endpoint(ip, port);
  if (!ec) s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.error = ec;
    return;
  }
  // Read back from the socket because a requested port of 0 is replaced by one the system picks.
  s.port = s.acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(s.context, s.acceptLoop(), asio::detached);
  s.thread = std::thread([&s] { s.context.run(); });
}

// stop() makes run() return without waiting for open connections or timers. The join must come
// before the state is destroyed, as the thread uses it; a peer that failed to listen has no thread
// to join.
FakePeer::~FakePeer() {
  state_->context.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

bool FakePeer::listening() const {
  return !state_->error && state_->port != 0;
}
std::error_code FakePeer::error() const {
  return state_->error;
}
std::uint16_t FakePeer::port() const {
  return state_->port;
}

std::string FakePeer::url(std::string_view target) const {
  const bool v6 = state_->address.find(':') != std::string::npos;
  std::string out = "http://";
  out += v6 ? "[" + state_->address + "]" : state_->address;
  out += ":" + std::to_string(state_->port);
  out += target;
  return out;
}

// A later script for the same path replaces the earlier one, from the next request on that looks
// it up.
void FakePeer::on(std::string path, Script script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::move(path)] = std::move(script);
}

void FakePeer::on(std::string path, ReplySpec reply) {
  on(std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakePeer::otherwise(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(script);
}

void FakePeer::otherwise(ReplySpec reply) {
  otherwise([reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakePeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Connection and sequence numbers are kept elsewhere and go on counting from where they were.
void FakePeer::forgetRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

std::size_t FakePeer::connections() const {
  return state_->accepted.load();
}

std::size_t FakePeer::openConnections() const {
  // Closed first: a connection counted closed was accepted before.
  const std::size_t closed = state_->closed.load();
  return state_->accepted.load() - closed;
}

// Must not be called from a script: scripts run on the peer's thread, which would then wait for
// itself. The sockets are closed on return, but openConnections() may drop a little later, when
// each serve coroutine resumes with its read error.
void FakePeer::closeIdle() {
  if (!state_->thread.joinable()) return;
  std::promise<void> done;
  std::future<void> closed = done.get_future();
  // Capturing `done` by reference holds because this function waits below until the handler has
  // set it.
  asio::post(state_->context, [this, &done] {
    for (tcp::socket* socket : state_->idle) closeSocket(*socket);
    state_->idle.clear();
    done.set_value();
  });
  closed.wait();
}

}  // namespace support::peer
