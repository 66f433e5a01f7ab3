#pragma once
// The HTTP/1.x server: one acceptor per server, connections handed round-robin to the runtime's
// threads, each connection a coroutine that serves its requests one after another.
//
// Handlers see a request and a reply writer through the two abstract classes below, so the
// router, the static file server and the request handlers are written (and tested) without
// sockets. Beast and Asio's socket layer stay inside this folder: httpText (header text rules),
// requestHead (the head's parser and checks), listener (bind and accept), connection (its life
// and deadlines) and exchange (Request and Reply), and runtime (the threads).

#include "platform/memory/blocks.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::http {

class Runtime;

// One request as the handler sees it. Valid until the handler's coroutine ends.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view method() const = 0;
  // The request target exactly as sent: origin-form ("/a?b") or absolute-form ("http://h/a").
  virtual std::string_view target() const = 0;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  virtual unsigned version() const = 0;
  // The first value of the named header (case-insensitive name); empty when absent.
  virtual std::string_view header(std::string_view name) const = 0;
  virtual bool hasHeader(std::string_view name) const = 0;
  // Reads the whole body into `body`. Fails when the client is too slow (read limit), goes away,
  // sends a malformed body or one over the body limit (a Content-Length over it fails at once,
  // before any byte is read). After a failure other than the client going away, the reply can
  // still be sent; the connection closes after it. May be called once.
  virtual boost::asio::awaitable<std::error_code> readBody(memory::Text& body) = 0;
  // The target's path as a router that dispatched the request found it: percent-decoded and
  // already canonical, so that a handler behind the router need not decode it again. Empty when
  // no router has set it (setRoutedPath); a request that cannot keep it always answers empty.
  virtual std::string_view routedPath() const { return {}; }
  virtual void setRoutedPath(std::string path) { (void)path; }
};

// The reply writer of one request. A handler sends at most one reply; if it sends none, the
// server answers 200 with an empty body. Content-Length and Date are added by the server. For a
// HEAD request the body is not sent, but Content-Length still gives its size.
class Reply {
 public:
  virtual ~Reply() = default;
  // Sets a header, replacing any earlier value of that name. The server frames the body itself,
  // so Content-Length and Transfer-Encoding are ignored; "Connection: close" makes the connection
  // close after this reply. A name that is no token, or a value with CR, LF or NUL, is ignored.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status line, the headers and `body`. Errors (client gone, write limit passed) are
  // reported but need no handling: the connection is closed by the server.
  virtual boost::asio::awaitable<std::error_code> send(unsigned status, memory::Text body) = 0;
  // Sends the status line, the headers and `length` bytes of the open file `fd` from `offset`,
  // without copying them through user space where the system allows. `fd` stays the caller's.
  virtual boost::asio::awaitable<std::error_code> sendFile(unsigned status, int fd,
                                                           std::uint64_t offset,
                                                           std::uint64_t length) = 0;
  // True once a reply has been started.
  virtual bool sent() const = 0;
  // Emitted once, when this reply can no longer be delivered (its write limit has passed or the
  // client's connection is gone), so that a handler can cancel what it waits for: bind it to the
  // operation in progress. Unconnected (binding it cancels nothing) where that is never known.
  virtual boost::asio::cancellation_slot abandonSlot() { return {}; }
  // True once the signal above has been emitted: no further work for this reply is worth doing.
  virtual bool abandoned() const { return false; }
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Reply&)>;

// One request as a server's observer learns of it, once its reply is out.
struct FinishedRequest {
  // Both empty when the head could not be read.
  std::string_view method;
  std::string_view target;
  // The status and body bytes of the reply delivered in full; both 0 when none was (the client
  // went away, the write limit passed, the handler failed).
  unsigned status = 0;
  std::uint64_t bodyBytes = 0;
  // From the start of reading the request to the end of its reply.
  std::chrono::steady_clock::duration took{};
  // The reply writer the handler was given, null when no handler ran: the key under which the
  // handler's own notes about the request can be found.
  const Reply* reply = nullptr;
};

// Watches a server's traffic (an access log, metrics). Called on the connection's own thread,
// inline: what it does is paid by the request.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void connectionOpened() = 0;
  virtual void connectionClosed() = 0;
  virtual void requestFinished(const FinishedRequest& request) = 0;
};

struct Limits {
  // From the start of reading a request to the end of its body.
  std::chrono::milliseconds read{15'000};
  // From the end of the request head to the end of the reply.
  std::chrono::milliseconds write{15'000};
  // Between the end of a reply and the start of the next request on a kept-alive connection.
  std::chrono::milliseconds idle{60'000};
  // Largest request head; a larger one is answered 431.
  std::size_t headLimit = (1u << 20) + 4096;
  // Largest body that Request::readBody takes; a larger one fails the read, and the connection
  // closes after the reply.
  std::uint64_t bodyLimit = std::uint64_t{64} << 20;
};

// Where a server listens: on every local address (one dual-stack socket where the system allows
// it), or on 127.0.0.1 only, for services that must not be reachable from other machines.
enum class Scope { everyAddress, loopback };

// A server must be destroyed before its runtime.
class Server {
 public:
  // `port` is used as given: empty lets the system choose, a service name ("http") is looked
  // up, anything else that is no port makes listening fail.
  // `observer`, if given, is told of every connection and every finished request.
  Server(Runtime& runtime, std::string port, Handler handler, Limits limits = {},
         Scope scope = Scope::everyAddress, std::shared_ptr<Observer> observer = {});
  // Shuts down as shutdown() does; connections still at work keep what they need until they end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server's task and returns at once. The task listens where the scope says and
  // serves until listening fails (logged as one line) or shutdown() closes the listener.
  // `onEnded`, if given, runs on a runtime thread when the task has ended.
  void start(std::function<void()> onEnded = {});

  // Thread-safe. Serves `fd`, a connected stream socket that the server now owns, as if it had
  // been accepted. Lets a caller in the same process feed the server through a socket pair,
  // which, unlike loopback TCP, leaves no TIME_WAIT entry behind once closed. Fails (closing
  // `fd`) when the socket cannot be taken or the server is shutting down.
  std::error_code serveConnected(int fd);

  // Thread-safe. Stops accepting and closes idle connections; a connection with a request in
  // progress closes after delivering its reply.
  void shutdown();

  // Blocks the caller until no request is in progress, or until `deadline`. True when drained.
  bool waitDrained(std::chrono::steady_clock::time_point deadline);

  // The port the listener is bound to, 0 until listening succeeded.
  std::uint16_t boundPort() const;

  // After start(): blocks until the task has tried to listen (or was shut down before it did),
  // then returns boundPort(): 0 when listening failed. For a readiness notification.
  std::uint16_t waitListenTried() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
