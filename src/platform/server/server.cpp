#include "platform/server/server.h"

#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/server/runtime.h"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using IoError = boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr Clock::time_point kNever = Clock::time_point::max();

// First read of a request; the buffer grows from here when a head is longer.
constexpr std::size_t kFirstRead = 4096;
// A body the handler left unread is read and dropped up to this size; a larger one closes the
// connection instead, as reading it would cost more than a new connection.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// After a reply that ends the connection, input is read and dropped for this long (at most), so
// that closing with unread input does not reset the connection before the client has the reply.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 1 << 20;
// A large file is sent in slices, with a turn for the thread's other connections in between.
constexpr std::size_t kSendSlice = 4 << 20;
constexpr auto kFirstPause = 5ms;
constexpr auto kLongestPause = 1s;
// Room kept at the front of a reply head for the status line, written once the status is known.
constexpr std::size_t kStatusRoom = 64;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the comma-separated list holds `token`, letter case ignored (RFC 9110 §5.6.1).
bool listHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalsIgnoringCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// tchar of RFC 9110 §5.6.2.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
  }
  return true;
}

bool isFieldValue(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The characters of a uri-host with an optional port (RFC 3986 §3.2.2): reg-name characters,
// percent-escapes, the brackets of an IP literal and the port's colon. An empty host is allowed.
bool isHostValue(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (c == '\0' || std::strchr("-._~!$&'()*+,;=%:[]", c) == nullptr) return false;
  }
  return true;
}

// The request parser: Beast's wire format parser, storing the head in one text and the body
// where the reader points it. Holding fields this way keeps a request to two allocations and has
// no limit on a single field beyond the head's.
class RequestParser final : public wire::basic_parser<true> {
 public:
  RequestParser() {
    text_.reserve(1024);
    fields_.reserve(16);
  }

  wire::verb verb() const { return verb_; }
  std::string_view method() const { return piece(method_); }
  std::string_view target() const { return piece(target_); }
  unsigned wireVersion() const { return wireVersion_; }

  // The first value of the named field, letter case ignored; empty when absent.
  std::string_view value(std::string_view name) const {
    for (const auto& f : fields_) {
      if (equalsIgnoringCase(piece(f.name), name)) return piece(f.value);
    }
    return {};
  }
  bool has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return equalsIgnoringCase(piece(f.name), name); });
  }
  std::size_t count(wire::field name) const {
    return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(),
                                                  [&](const Field& f) { return f.known == name; }));
  }
  std::string_view value(wire::field name) const {
    for (const auto& f : fields_) {
      if (f.known == name) return piece(f.value);
    }
    return {};
  }
  template <typename Visit>
  void forEach(wire::field name, Visit visit) const {
    for (const auto& f : fields_) {
      if (f.known == name) visit(piece(f.value));
    }
  }

  // Where body bytes go, and how many the body may hold before reading fails; none drops them,
  // counting only, without a limit.
  void bodyInto(std::string* body, std::uint64_t limit = kUnlimited) {
    body_ = body;
    bodyLimit_ = limit;
  }
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Field {
    wire::field known;
    Span name;
    Span value;
  };

  std::string_view piece(Span span) const {
    return std::string_view(text_).substr(span.at, span.size);
  }
  Span keep(std::string_view bytes) {
    Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(bytes.size())};
    text_.append(bytes);
    return span;
  }
  void take(std::string_view bytes) {
    bodyBytes_ += bytes.size();
    if (body_ != nullptr) body_->append(bytes);
  }

  void on_request_impl(wire::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code&) override {
    verb_ = method;
    method_ = keep(methodText);
    target_ = keep(target);
    wireVersion_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(wire::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code&) override {
    Span n = keep(nameText);
    fields_.push_back({name, n, keep(value)});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
    take(bytes);
    return bytes.size();
  }
  // A chunk that would take the body past its limit fails before any of its bytes is read.
  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            beast::error_code& ec) override {
    if (size > bodyLimit_ - std::min(bodyLimit_, bodyBytes_)) ec = wire::error::body_limit;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                 beast::error_code&) override {
    take(bytes);
    return bytes.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string text_;
  std::vector<Field> fields_;
  wire::verb verb_ = wire::verb::unknown;
  Span method_;
  Span target_;
  unsigned wireVersion_ = 11;
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  std::string* body_ = nullptr;
  std::uint64_t bodyLimit_ = kUnlimited;
  std::uint64_t bodyBytes_ = 0;
};

// Reason phrases of RFC 9110 §15.
std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// IMF-fixdate (RFC 9110 §5.6.7), formatted once a second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formatted = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                          utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    formatted = now;
  }
  return {text, length};
}

std::string formatPause(std::chrono::milliseconds pause) {
  if (pause >= 1s && pause % 1s == 0ms) return std::to_string(pause / 1s) + "s";
  return std::to_string(pause.count()) + "ms";
}

// Accept failures that pass: out of descriptors or memory, or a connection that went away
// while it waited in the queue (accept(2) lists the network errors to treat as transient).
bool isTemporaryAcceptError(const IoError& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// The port text as given: empty lets the system choose, digits are a number, anything else is
// a TCP service name. Returns the failure text, empty on success.
std::string resolvePort(const std::string& text, std::uint16_t& port) {
  port = 0;
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return "invalid port";
    }
    port = static_cast<std::uint16_t>(value);
    return {};
  }
  if (text.find('\0') != std::string::npos) return "unknown port";
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> scratch{};
  if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return "unknown port";
  }
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return {};
}

// Opens, binds and listens: on [::] accepting both families where the system allows, else on
// 0.0.0.0 when the system has no IPv6. Returns the failure text, empty on success.
std::string openListener(tcp::acceptor& acceptor, std::uint16_t port, Scope scope) {
  if (scope == Scope::loopback) {
    IoError ec;
    acceptor.open(tcp::v4(), ec);
    if (ec) return "socket: " + ec.message();
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return "setsockopt: " + ec.message();
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return "bind: " + ec.message();
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen: " + ec.message();
    return {};
  }
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    bool lastTry = protocol == tcp::v4();
    auto noIpv6 = [&](const IoError& ec) {
      return !lastTry && ec.category() == boost::system::system_category() &&
             (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL ||
              ec.value() == EPROTONOSUPPORT);
    };
    IoError ec;
    acceptor.open(protocol, ec);
    if (noIpv6(ec)) continue;
    if (ec) return "socket: " + ec.message();
    if (!lastTry) {
      IoError ignored;
      acceptor.set_option(asio::ip::v6_only(false), ignored);
    }
    // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; it
    // never lets two listeners share a port (that would take SO_REUSEPORT).
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return "setsockopt: " + ec.message();
    acceptor.bind(tcp::endpoint(protocol, port), ec);
    if (noIpv6(ec)) {
      IoError ignored;
      acceptor.close(ignored);
      continue;
    }
    if (ec) return "bind: " + ec.message();
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen: " + ec.message();
    return {};
  }
  return "socket: " +
         asio::error::make_error_code(asio::error::address_family_not_supported).message();
}

void logFailure(std::string_view what, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    platform::log::line(std::string(what) + ": " + e.what());
  } catch (...) {
    platform::log::line(std::string(what) + ": unknown exception");
  }
}

class Connection;

// Everything a server's task and its connections share.
struct ServerCore {
  ServerCore(Runtime& runtime, std::string port, Handler handler, Limits limits, Scope scope)
      : runtime(runtime),
        port(std::move(port)),
        scope(scope),
        handler(std::move(handler)),
        limits(limits),
        connections(runtime.size(), nullptr) {
    contexts.reserve(runtime.size());
    for (unsigned i = 0; i < runtime.size(); ++i) contexts.push_back(&runtime.context(i));
  }

  std::string address() const {
    return (scope == Scope::loopback ? "127.0.0.1:" : "0.0.0.0:") + port;
  }

  unsigned indexOf(const asio::io_context& context) const {
    return static_cast<unsigned>(std::find(contexts.begin(), contexts.end(), &context) -
                                 contexts.begin());
  }

  void requestStarted() { busy.fetch_add(1); }
  void requestEnded() {
    if (busy.fetch_sub(1) == 1) {
      std::lock_guard guard(drainLock);
      drained.notify_all();
    }
  }

  Runtime& runtime;
  const std::string port;
  const Scope scope;
  const Handler handler;
  const Limits limits;
  std::vector<asio::io_context*> contexts;
  std::function<void()> onEnded;

  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> boundPort{0};
  std::atomic<bool> listenTried{false};

  // Touched only on context 0, which runs the acceptor.
  tcp::acceptor* acceptor = nullptr;
  asio::steady_timer* pause = nullptr;

  // The open connections of each context, as intrusive lists, each touched only on the thread of
  // its own context.
  std::vector<Connection*> connections;

  std::atomic<std::size_t> busy{0};
  std::mutex drainLock;
  std::condition_variable drained;
};

enum class Outcome {
  kKeep,   // ready for the next request
  kClose,  // the reply (if any) is out; close in order
  kAbort,  // close at once
};

class Exchange;

// One accepted connection. Its socket, timer and lists are touched only on its own context's
// thread. Between requests it holds no read buffer and no parser.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, unsigned index, tcp::socket socket)
      : core_(std::move(core)),
        index_(index),
        socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        shortest_(std::max<Clock::duration>(
            1ms, std::min({core_->limits.read, core_->limits.write, core_->limits.idle}))) {}

  // Serves requests until the connection ends. The caller keeps the object alive until then.
  asio::awaitable<void> run();

  void closeIfIdle() {
    if (idle_) closeSocket();
  }
  Connection* nextInList() const { return next_; }

 private:
  friend class Exchange;

  asio::awaitable<Outcome> serveRequest();
  asio::awaitable<void> sendError(unsigned status);
  asio::awaitable<Outcome> drainBody(Exchange& exchange);
  asio::awaitable<void> lingerClose();

  void attach() {
    Connection*& head = core_->connections[index_];
    next_ = head;
    if (head != nullptr) head->prev_ = this;
    head = this;
  }
  void detach() {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      core_->connections[index_] = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }

  void closeSocket() {
    IoError ignored;
    socket_.close(ignored);
  }

  // The one watchdog. It wakes by the earliest deadline in force and closes the socket once that
  // has passed. It also wakes at least every `shortest_`, so a deadline set later as
  // "now + a limit" is never missed and moving to it needs no timer operation; only a deadline
  // nearer than that (the lingering close) wakes it early.
  void retarget() {
    deadline_ = std::min({reading_ ? readBy_ : kNever, writeBy_, idleBy_});
    if (deadline_ < armedFor_) watchdog_.cancel();
  }
  void armWatchdog() {
    armedFor_ = std::min(deadline_, Clock::now() + shortest_);
    watchdog_.expires_at(armedFor_);
    watchdog_.async_wait([self = shared_from_this()](const IoError&) { self->onWatchdog(); });
  }
  void onWatchdog();
  void setReading(bool reading) {
    reading_ = reading;
    retarget();
  }

  std::error_code failure(const IoError& ec) const {
    if (expired_) return std::make_error_code(std::errc::timed_out);
    return ec;
  }

  std::shared_ptr<ServerCore> core_;
  unsigned index_;
  tcp::socket socket_;
  asio::steady_timer watchdog_;
  beast::flat_buffer buffer_;

  Clock::time_point readBy_ = kNever;   // in force only while reading_
  Clock::time_point writeBy_ = kNever;  // from the end of a head to the end of its reply
  Clock::time_point idleBy_ = kNever;   // between requests
  Clock::time_point deadline_ = kNever;
  Clock::time_point armedFor_ = kNever;
  Clock::duration shortest_;
  bool reading_ = false;
  bool idle_ = false;
  bool expired_ = false;
  bool finished_ = false;
  // The handler's reading of the body is in progress; the read limit passing then ends only
  // that reading, so that the handler can still reply.
  bool readingBody_ = false;
  bool bodyExpired_ = false;
  // The exchange whose handler is running, if any.
  Exchange* exchange_ = nullptr;

  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;
};

// One request and its reply, as the handler sees them.
class Exchange final : public Request, public Reply {
 public:
  explicit Exchange(Connection& connection) : connection_(connection) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        connection.core_->limits.headLimit, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);
    head_.reserve(512);
    head_.assign(kStatusRoom, ' ');
  }

  // Called once the head has been read and found sound.
  void begin(unsigned version) {
    version_ = version;
    isHead_ = parser.verb() == wire::verb::head;
    keepAlive_ = parser.keep_alive();
    expectContinue_ =
        version_ >= 11 && equalsIgnoringCase(parser.value(wire::field::expect), "100-continue");
  }

  std::string_view method() const override { return parser.method(); }
  std::string_view target() const override { return parser.target(); }
  unsigned version() const override { return version_; }
  std::string_view header(std::string_view name) const override { return parser.value(name); }
  bool hasHeader(std::string_view name) const override { return parser.has(name); }
  asio::awaitable<std::error_code> readBody(std::string& body) override;

  void setHeader(std::string_view name, std::string_view value) override;
  asio::awaitable<std::error_code> send(unsigned status, std::string body) override;
  asio::awaitable<std::error_code> sendFile(unsigned status, int fd, std::uint64_t offset,
                                            std::uint64_t length) override;
  bool sent() const override { return started_; }

  boost::asio::cancellation_slot abandonSlot() override { return abandon_.slot(); }
  bool abandoned() const override { return abandoned_; }

  bool broken() const { return broken_; }
  bool closeAnnounced() const { return closeAnnounced_; }
  bool bodyTouched() const { return bodyTouched_; }

  // The reply can no longer be delivered: tells whatever the handler bound to abandonSlot(), once.
  // A reply already sent in full has been delivered, whatever the handler does afterwards.
  void abandon() {
    if (abandoned_ || delivered_) return;
    abandoned_ = true;
    abandon_.emit(asio::cancellation_type::terminal);
  }

  RequestParser parser;

 private:
  bool willClose() const;
  std::string_view finishHead(unsigned status, bool framed, std::uint64_t length);
  asio::awaitable<std::error_code> readBodyBytes();
  asio::awaitable<std::error_code> sendFileBody(int fd, std::uint64_t offset, std::uint64_t left);
  asio::awaitable<std::error_code> copyFileBody(int fd, std::uint64_t offset, std::uint64_t left);

  Connection& connection_;
  // The status room, then the handler's header lines; finishHead() completes it.
  std::string head_;
  unsigned version_ = 11;
  bool isHead_ = false;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyTouched_ = false;
  bool started_ = false;
  bool broken_ = false;
  bool closeAnnounced_ = false;
  bool handlerCloses_ = false;
  bool hasDate_ = false;
  // The body could not be read to its end (too large, or the read limit passed): what follows
  // it on the connection cannot be found, so the connection closes after the reply.
  bool bodyFailed_ = false;
  bool delivered_ = false;
  bool abandoned_ = false;
  asio::cancellation_signal abandon_;
};

void Connection::onWatchdog() {
  if (finished_) return;
  Clock::time_point now = Clock::now();
  if (deadline_ > now) {
    armWatchdog();
    return;
  }
  if (readingBody_ && readBy_ <= now) {
    // The handler learns that the body came too late, and its reply is still taken; the body's
    // reading is all that ends here. The write limit, which for a head read at once passes
    // within moments of the read limit, is judged once the handler has had its turn: the
    // cancelled read completes before the watchdog that this posts.
    bodyExpired_ = true;
    setReading(false);
    IoError ignored;
    socket_.cancel(ignored);
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->finished_) self->armWatchdog();
    });
    return;
  }
  expired_ = true;
  closeSocket();
  if (exchange_ != nullptr && writeBy_ <= now) exchange_->abandon();
}

asio::awaitable<std::error_code> Exchange::readBody(std::string& body) {
  if (bodyTouched_) co_return std::make_error_code(std::errc::operation_not_permitted);
  bodyTouched_ = true;
  Connection& c = connection_;
  body.clear();
  if (!parser.is_done()) {
    std::uint64_t limit = c.core_->limits.bodyLimit;
    auto length = parser.content_length();
    // Refused before a byte of it is read, and before the client is told to send it.
    if (length && *length > limit) {
      bodyFailed_ = true;
      co_return std::make_error_code(std::errc::message_size);
    }
    // Within the limit a claimed length is reserved whole: the body then grows without copies.
    if (length) body.reserve(static_cast<std::size_t>(*length));
    parser.bodyInto(&body, limit);
    c.readingBody_ = true;
    c.setReading(true);
    std::error_code result = co_await readBodyBytes();
    parser.bodyInto(nullptr);
    c.readingBody_ = false;
    c.setReading(false);
    if (result) co_return result;
  }
  // With the request read and nothing of a next one buffered, the read buffer is not needed
  // while the handler waits (on a slow upstream, for seconds); it is made anew for the next one.
  if (c.buffer_.size() == 0) c.buffer_ = beast::flat_buffer();
  co_return std::error_code();
}

void Exchange::setHeader(std::string_view name, std::string_view value) {
  if (started_ || !isToken(name) || !isFieldValue(value)) return;
  // The server frames the body itself.
  if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding"))
    return;
  if (equalsIgnoringCase(name, "Connection")) {
    handlerCloses_ = listHasToken(value, "close");
    return;
  }
  if (equalsIgnoringCase(name, "Date")) hasDate_ = true;
  std::size_t at = kStatusRoom;
  while (at < head_.size()) {
    std::size_t end = head_.find("\r\n", at);
    std::size_t colon = head_.find(':', at);
    if (equalsIgnoringCase(std::string_view(head_).substr(at, colon - at), name)) {
      head_.erase(at, end + 2 - at);
    } else {
      at = end + 2;
    }
  }
  head_.append(name).append(": ").append(value).append("\r\n");
}

asio::awaitable<std::error_code> Exchange::readBodyBytes() {
  Connection& c = connection_;
  // RFC 9110 §10.1.1: the client waits for this before it sends the body.
  if (expectContinue_ && !started_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    continueSent_ = true;
    auto [ec, n] = co_await asio::async_write(c.socket_, asio::buffer(kContinue), kToken);
    if (ec) {
      // Ended by the read limit before any of it went out: the reply can still follow.
      if (c.bodyExpired_ && n == 0) {
        bodyFailed_ = true;
        co_return std::make_error_code(std::errc::timed_out);
      }
      broken_ = true;
      co_return c.failure(ec);
    }
  }
  auto [ec, n] = co_await wire::async_read(c.socket_, c.buffer_, parser, kToken);
  if (!ec) co_return std::error_code();
  if (c.bodyExpired_ && c.socket_.is_open()) {
    bodyFailed_ = true;
    co_return std::make_error_code(std::errc::timed_out);
  }
  if (ec == wire::error::body_limit) {
    bodyFailed_ = true;
    co_return std::make_error_code(std::errc::message_size);
  }
  broken_ = true;
  co_return c.failure(ec);
}

bool Exchange::willClose() const {
  if (!keepAlive_ || handlerCloses_ || bodyFailed_ || connection_.core_->stopping.load())
    return true;
  if (bodyTouched_ || parser.is_done()) return false;
  // A client that waits for 100 Continue has not sent the body; closing is the clear answer.
  if (expectContinue_ && !continueSent_) return true;
  auto remaining = parser.content_length_remaining();
  return remaining && *remaining > kDrainLimit;
}

// Completes the head (status line, Date, framing, Connection) and returns it whole.
std::string_view Exchange::finishHead(unsigned status, bool framed, std::uint64_t length) {
  closeAnnounced_ = willClose();
  if (!hasDate_) head_.append("Date: ").append(httpDate()).append("\r\n");
  if (framed) head_.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  if (closeAnnounced_) {
    head_.append("Connection: close\r\n");
  } else if (version_ == 10) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");

  std::array<char, kStatusRoom> line{};
  std::string_view reason = reasonPhrase(status);
  int n = std::snprintf(line.data(), line.size(), "HTTP/1.1 %03u %.*s\r\n", status,
                        static_cast<int>(reason.size()), reason.data());
  std::size_t size = std::min(static_cast<std::size_t>(n), kStatusRoom);
  std::size_t start = kStatusRoom - size;
  std::memcpy(head_.data() + start, line.data(), size);
  return std::string_view(head_).substr(start);
}

asio::awaitable<std::error_code> Exchange::send(unsigned status, std::string body) {
  if (started_) co_return std::make_error_code(std::errc::operation_not_permitted);
  started_ = true;
  if (status < 100 || status > 999) status = 500;
  // RFC 9110 §6.4.1 and §8.6: 1xx, 204 and 304 replies have no content and no length.
  bool noContent = status < 200 || status == 204 || status == 304;
  std::string_view head = finishHead(status, !noContent, body.size());
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::const_buffer()};
  if (!noContent && !isHead_) parts[1] = asio::buffer(body);
  auto [ec, n] = co_await asio::async_write(connection_.socket_, parts, kToken);
  if (ec) {
    broken_ = true;
    co_return connection_.failure(ec);
  }
  delivered_ = true;
  co_return std::error_code();
}

asio::awaitable<std::error_code> Exchange::sendFile(unsigned status, int fd, std::uint64_t offset,
                                                    std::uint64_t length) {
  if (started_) co_return std::make_error_code(std::errc::operation_not_permitted);
  started_ = true;
  if (status < 100 || status > 999) status = 500;
  bool noContent = status < 200 || status == 204 || status == 304;
  std::string_view head = finishHead(status, !noContent, length);
  bool withBody = !noContent && !isHead_ && length > 0;
  Connection& c = connection_;
  // MSG_MORE holds the head back until the file's first bytes can join it in one segment.
  asio::socket_base::message_flags flags = withBody ? MSG_MORE : 0;
  while (!head.empty()) {
    auto [ec, n] = co_await c.socket_.async_send(asio::buffer(head), flags, kToken);
    if (ec) {
      broken_ = true;
      co_return c.failure(ec);
    }
    head.remove_prefix(n);
  }
  std::error_code result;
  if (withBody) result = co_await sendFileBody(fd, offset, length);
  broken_ = static_cast<bool>(result);
  delivered_ = !broken_;
  co_return result;
}

asio::awaitable<std::error_code> Exchange::copyFileBody(int fd, std::uint64_t offset,
                                                        std::uint64_t left) {
  std::vector<char> chunk(64 * 1024);
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::error_code(errno, std::system_category());
    if (n == 0) co_return std::make_error_code(std::errc::io_error);
    auto [ec, written] = co_await asio::async_write(
        connection_.socket_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), kToken);
    if (ec) co_return connection_.failure(ec);
    offset += written;
    left -= written;
  }
  co_return std::error_code();
}

asio::awaitable<std::error_code> Exchange::sendFileBody(int fd, std::uint64_t offset,
                                                        std::uint64_t left) {
  Connection& c = connection_;
  off_t position = static_cast<off_t>(offset);
  std::size_t sinceTurn = 0;
  while (left > 0) {
    std::size_t slice = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendSlice));
    ssize_t n = ::sendfile(c.socket_.native_handle(), fd, &position, slice);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      sinceTurn += static_cast<std::size_t>(n);
      if (sinceTurn >= kSendSlice && left > 0) {
        sinceTurn = 0;
        co_await asio::post(c.socket_.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    // The file ended before the length that the head promised.
    if (n == 0) co_return std::make_error_code(std::errc::io_error);
    if (errno == EINTR) continue;
    // Some files cannot be sent by sendfile(2); copy those through a buffer instead.
    if ((errno == EINVAL || errno == ENOSYS) && c.socket_.is_open()) {
      co_return co_await copyFileBody(fd, static_cast<std::uint64_t>(position), left);
    }
    if (errno != EAGAIN) {
      std::error_code error(errno, std::system_category());
      co_return c.expired_ ? std::make_error_code(std::errc::timed_out) : error;
    }
    auto [ec] = co_await c.socket_.async_wait(tcp::socket::wait_write, kToken);
    if (ec) co_return c.failure(ec);
  }
  co_return std::error_code();
}

asio::awaitable<void> Connection::run() {
  attach();
  IoError ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.native_non_blocking(true, ignored);
  armWatchdog();

  // Reading the first request starts with the connection.
  readBy_ = Clock::now() + core_->limits.read;
  bool first = true;
  Outcome outcome = Outcome::kKeep;
  while (outcome == Outcome::kKeep) {
    if (buffer_.size() == 0) {
      // Nothing buffered: drop the buffer and wait until the next request begins to arrive.
      buffer_ = beast::flat_buffer();
      if (core_->stopping.load()) break;
      idle_ = true;
      if (first) {
        setReading(true);
      } else {
        idleBy_ = Clock::now() + core_->limits.idle;
        retarget();
      }
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kToken);
      idle_ = false;
      idleBy_ = kNever;
      if (ec || !socket_.is_open()) break;
    }
    if (!first) readBy_ = Clock::now() + core_->limits.read;
    first = false;
    setReading(true);

    core_->requestStarted();
    outcome = co_await serveRequest();
    core_->requestEnded();
  }

  if (outcome == Outcome::kClose) co_await lingerClose();
  closeSocket();
  finished_ = true;
  watchdog_.cancel();
  detach();
}

asio::awaitable<Outcome> Connection::serveRequest() {
  if (buffer_.capacity() < kFirstRead) buffer_.reserve(kFirstRead);
  Exchange exchange(*this);
  auto [readError, n] = co_await wire::async_read_header(socket_, buffer_, exchange.parser, kToken);
  if (readError) {
    if (expired_ || !socket_.is_open()) co_return Outcome::kAbort;
    if (readError == wire::error::header_limit) {
      co_await sendError(431);
      co_return Outcome::kClose;
    }
    // A client that went away, at the start of a request or in its middle, gets no reply.
    if (readError == wire::error::end_of_stream || readError == wire::error::partial_message ||
        readError.category() != wire::make_error_code(wire::error::bad_method).category()) {
      co_return Outcome::kAbort;
    }
    co_await sendError(400);
    co_return Outcome::kClose;
  }

  // The parser's own limit lets a head through that is a little larger than the limit (by the
  // lines before its last field): the head's whole size decides.
  if (n > core_->limits.headLimit) {
    co_await sendError(431);
    co_return Outcome::kClose;
  }

  // What the parser lets through but the server refuses.
  const RequestParser& head = exchange.parser;
  unsigned version = head.wireVersion();
  // RFC 9112 §3.2: exactly one Host in HTTP/1.1, and a valid one whenever present.
  std::size_t hosts = head.count(wire::field::host);
  bool bad = hosts > 1 || (hosts == 0 && version >= 11) ||
             (hosts == 1 && !isHostValue(head.value(wire::field::host)));
  // RFC 9112 §6.1 and §6.3: chunked is the only transfer coding taken, never with a length, and
  // never in HTTP/1.0, where it leaves the framing in doubt.
  if (head.count(wire::field::transfer_encoding) > 0) {
    bad = bad || version < 11 || head.count(wire::field::transfer_encoding) > 1 ||
          !equalsIgnoringCase(head.value(wire::field::transfer_encoding), "chunked") ||
          head.count(wire::field::content_length) > 0;
  }
  // RFC 9110 §8.6: several lengths are acceptable only when they agree.
  std::string_view length = head.value(wire::field::content_length);
  head.forEach(wire::field::content_length,
               [&](std::string_view value) { bad = bad || value != length; });
  if (bad) {
    co_await sendError(400);
    co_return Outcome::kClose;
  }

  exchange.begin(version == 10 ? 10 : 11);
  writeBy_ = Clock::now() + core_->limits.write;
  setReading(false);

  bool handlerFailed = false;
  exchange_ = &exchange;
  try {
    co_await core_->handler(exchange, exchange);
  } catch (...) {
    logFailure("http: request handler failed", std::current_exception());
    handlerFailed = true;
  }
  exchange_ = nullptr;
  if (handlerFailed) {
    writeBy_ = kNever;
    retarget();
    co_return Outcome::kAbort;
  }
  if (!exchange.sent()) co_await exchange.send(200, {});
  writeBy_ = kNever;
  retarget();

  if (exchange.broken() || expired_ || !socket_.is_open()) co_return Outcome::kAbort;
  if (exchange.closeAnnounced()) co_return Outcome::kClose;
  co_return co_await drainBody(exchange);
}

asio::awaitable<Outcome> Connection::drainBody(Exchange& exchange) {
  RequestParser& parser = exchange.parser;
  if (exchange.bodyTouched() || parser.is_done()) co_return Outcome::kKeep;
  setReading(true);
  Outcome outcome = Outcome::kKeep;
  while (!parser.is_done()) {
    if (parser.bodyBytes() > kDrainLimit) {
      outcome = Outcome::kAbort;
      break;
    }
    auto [ec, n] = co_await wire::async_read_some(socket_, buffer_, parser, kToken);
    if (ec) {
      outcome = Outcome::kAbort;
      break;
    }
  }
  setReading(false);
  co_return outcome;
}

asio::awaitable<void> Connection::sendError(unsigned status) {
  writeBy_ = Clock::now() + core_->limits.write;
  setReading(false);
  std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  reply.append(httpDate()).append("\r\nContent-Length: ").append(std::to_string(text.size()));
  reply.append("\r\n\r\n").append(text);
  co_await asio::async_write(socket_, asio::buffer(reply), kToken);
  writeBy_ = kNever;
  retarget();
}

asio::awaitable<void> Connection::lingerClose() {
  if (!socket_.is_open()) co_return;
  IoError ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  readBy_ = Clock::now() + std::min<Clock::duration>(core_->limits.read, kLingerTime);
  writeBy_ = kNever;
  setReading(true);
  std::array<char, 4096> scratch;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(scratch), kToken);
    if (error) break;
    dropped += n;
  }
}

asio::awaitable<void> acceptConnections(std::shared_ptr<ServerCore> core) {
  asio::io_context& home = *core->contexts[0];
  tcp::acceptor acceptor(home);
  asio::steady_timer pause(home);
  // Ends a waitListenTried() on every way out of the attempt to listen.
  struct Tried {
    explicit Tried(ServerCore& server) : core(server) {}
    ServerCore& core;
    ~Tried() {
      core.listenTried.store(true);
      core.listenTried.notify_all();
    }
  };
  std::optional<Tried> tried(std::in_place, *core);
  if (core->stopping.load()) co_return;
  core->acceptor = &acceptor;
  core->pause = &pause;
  struct Unhook {
    ServerCore& core;
    ~Unhook() {
      core.acceptor = nullptr;
      core.pause = nullptr;
    }
  } unhook{*core};

  std::uint16_t port = 0;
  std::string failure = resolvePort(core->port, port);
  if (failure.empty()) failure = openListener(acceptor, port, core->scope);
  if (!failure.empty()) {
    platform::log::line("listen tcp " + core->address() + ": " + failure);
    co_return;
  }
  IoError ec;
  core->boundPort.store(acceptor.local_endpoint(ec).port());
  tried.reset();

  std::chrono::milliseconds wait{0};
  for (;;) {
    asio::io_context& target = core->runtime.next();
    tcp::socket peer(target);
    auto [acceptError] = co_await acceptor.async_accept(peer, kToken);
    if (core->stopping.load()) co_return;
    if (acceptError) {
      std::string text = "accept tcp 0.0.0.0:" + std::to_string(core->boundPort.load()) + ": " +
                         acceptError.message();
      if (!isTemporaryAcceptError(acceptError)) {
        platform::log::line(text);
        co_return;
      }
      wait = wait == 0ms ? std::chrono::milliseconds(kFirstPause)
                         : std::min<std::chrono::milliseconds>(wait * 2, kLongestPause);
      platform::log::line("http: Accept error: " + text + "; retrying in " + formatPause(wait));
      pause.expires_after(wait);
      co_await pause.async_wait(kToken);
      if (core->stopping.load()) co_return;
      continue;
    }
    wait = 0ms;
    auto connection = std::make_shared<Connection>(core, core->indexOf(target), std::move(peer));
    // The completion handler owns the connection for as long as the coroutine runs.
    asio::co_spawn(target, connection->run(), [connection](std::exception_ptr e) {
      if (e) logFailure("http: connection failed", e);
    });
  }
}

}  // namespace

struct Server::State : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(Runtime& runtime, std::string port, Handler handler, Limits limits, Scope scope)
    : state_(std::make_shared<State>(runtime, std::move(port), std::move(handler), limits, scope)) {
}

Server::~Server() {
  shutdown();
}

void Server::start(std::function<void()> onEnded) {
  if (state_->started.exchange(true)) return;
  state_->onEnded = std::move(onEnded);
  std::shared_ptr<ServerCore> core = state_;
  asio::co_spawn(*core->contexts[0], acceptConnections(core), [core](std::exception_ptr e) {
    if (e) logFailure("http: server failed", e);
    if (core->onEnded) core->onEnded();
  });
}

void Server::shutdown() {
  std::shared_ptr<ServerCore> core = state_;
  if (core->stopping.exchange(true)) return;
  asio::post(*core->contexts[0], [core] {
    IoError ignored;
    if (core->acceptor != nullptr) core->acceptor->close(ignored);
    if (core->pause != nullptr) core->pause->cancel();
  });
  for (unsigned i = 0; i < core->contexts.size(); ++i) {
    asio::post(*core->contexts[i], [core, i] {
      for (Connection* c = core->connections[i]; c != nullptr; c = c->nextInList()) {
        c->closeIfIdle();
      }
    });
  }
}

bool Server::waitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->drainLock);
  return state_->drained.wait_until(lock, deadline, [this] { return state_->busy.load() == 0; });
}

std::uint16_t Server::boundPort() const {
  return state_->boundPort.load();
}

std::uint16_t Server::waitListenTried() const {
  state_->listenTried.wait(false);
  return state_->boundPort.load();
}

}  // namespace platform::http
