/*
 * Turns a port text into a listening socket and runs the loop that accepts connections on it. The
 * accept coroutine resolves the port, opens the listener, publishes the bound port and then hands
 * each accepted socket to a context picked by the runtime. It shares its acceptor and pause timer
 * with the server core through plain pointers that are set only while both objects live. Setup
 * steps report failure by value, and the coroutine logs it and ends.
 */
#include "platform/server/listener.h"

#include <netdb.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "platform/log/log.h"

namespace platform::http::serving {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPause = 5ms;
constexpr auto kLongestPause = 1s;

}  // namespace

std::string formatPause(std::chrono::milliseconds pause) {
  // Whole seconds only: 1000ms becomes "1s", while 1500ms stays "1500ms" and zero gives "0ms".
  if (pause >= 1s && pause % 1s == 0ms) return std::to_string(pause / 1s) + "s";
  return std::to_string(pause.count()) + "ms";
}

bool isTemporaryAcceptError(const IoError& ec) {
  // The numbers below are errno values, so they mean something only in the system category;
  // another category may use the same number for a different error.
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

std::string ListenError::text() const {
  // resolvePort() leaves the step empty, and its two error codes are told apart here.
  if (step.empty())
    return code == boost::system::errc::invalid_argument ? "invalid port" : "unknown port";
  return std::string(step) + ": " + code.message();
}

ListenError resolvePort(const std::string& text, std::uint16_t& port) {
  const ListenError invalid{make_error_code(boost::system::errc::invalid_argument), {}};
  const ListenError unknown{make_error_code(boost::system::errc::no_such_file_or_directory), {}};
  // Set before any return, so a failed lookup leaves 0 and an empty text asks the system to
  // choose.
  port = 0;
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so value never passes 655359 and a long text cannot overflow it.
      // "65536" reaches 6553 * 10 + 6 and is refused; "0080" gives 80.
      if (value > 65535) return invalid;
    }
    port = static_cast<std::uint16_t>(value);
    return {};
  }
  // c_str() ends at the first NUL, so without this test "http" followed by a NUL and more text
  // would be looked up as "http".
  if (text.find('\0') != std::string::npos) return unknown;
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> scratch{};
  // A name that is not found can come back as 0 with a null result, so both are tested.
  if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return unknown;
  }
  // s_port is in network byte order.
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return {};
}

ListenError openListener(tcp::acceptor& acceptor, std::uint16_t port, Scope scope) {
  if (scope == Scope::loopback) {
    IoError ec;
    acceptor.open(tcp::v4(), ec);
    if (ec) return {ec, "socket"};
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return {ec, "setsockopt"};
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return {ec, "bind"};
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {ec, "listen"};
    return {};
  }
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    bool lastTry = protocol == tcp::v4();
    // Is false on the IPv4 pass whatever the error, so a failure there is reported instead of
    // skipped.
    auto noIpv6 = [&](const IoError& ec) {
      return !lastTry && ec.category() == boost::system::system_category() &&
             (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL ||
              ec.value() == EPROTONOSUPPORT);
    };
    IoError ec;
    acceptor.open(protocol, ec);
    if (noIpv6(ec)) continue;
    if (ec) return {ec, "socket"};
    if (!lastTry) {
      IoError ignored;
      // Has to precede bind(), after which the option can no longer be changed. A refusal is not
      // fatal: the socket goes on with the system's setting.
      acceptor.set_option(asio::ip::v6_only(false), ignored);
    }
    // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; it
    // never lets two listeners share a port (that would take SO_REUSEPORT).
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return {ec, "setsockopt"};
    acceptor.bind(tcp::endpoint(protocol, port), ec);
    if (noIpv6(ec)) {
      IoError ignored;
      // The socket is open by now, and open() on the next pass would fail on an acceptor that is
      // still open.
      acceptor.close(ignored);
      continue;
    }
    if (ec) return {ec, "bind"};
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {ec, "listen"};
    return {};
  }
  return {asio::error::make_error_code(asio::error::address_family_not_supported), "socket"};
}

// Taking the shared pointer by value keeps the core alive in the coroutine's frame for as long as
// the task runs.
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
  // A shutdown that came before this task first ran found no acceptor to close, so the flag is
  // checked before anything is opened.
  if (core->stopping.load()) co_return;
  core->acceptor = &acceptor;
  core->pause = &pause;
  // Declared after the acceptor and the timer, so it is destroyed first and the core's pointers
  // are cleared while both still exist.
  struct Unhook {
    ServerCore& core;
    ~Unhook() {
      core.acceptor = nullptr;
      core.pause = nullptr;
    }
  } unhook{*core};

  std::uint16_t port = 0;
  ListenError failure = resolvePort(core->port, port);
  if (!failure) failure = openListener(acceptor, port, core->scope);
  if (failure) {
    platform::log::line("listen tcp " + core->address(core->port) + ": " + failure.text());
    co_return;
  }
  IoError ec;
  core->boundPort.store(acceptor.local_endpoint(ec).port());
  // Wakes the waiters only after boundPort is stored, so they can read the real port even when the
  // system chose it.
  tried.reset();

  std::chrono::milliseconds wait{0};
  for (;;) {
    // Chosen before the accept, because the peer socket is tied to its context from construction.
    asio::io_context& target = core->runtime.next();
    Stream peer(target);
    auto [acceptError] = co_await acceptor.async_accept(peer, kToken);
    // Comes before the error check, so an accept ended by shutdown is not logged as a failure.
    if (core->stopping.load()) co_return;
    if (acceptError) {
      std::string text = "accept tcp " + core->address(std::to_string(core->boundPort.load())) +
                         ": " + acceptError.message();
      if (!isTemporaryAcceptError(acceptError)) {
        platform::log::line(text);
        co_return;
      }
      // Successive failures wait 5, 10, 20 and so on up to 640ms; the next doubling, 1280ms, is
      // cut to 1s and stays there.
      wait = wait == 0ms ? std::chrono::milliseconds(kFirstPause)
                         : std::min<std::chrono::milliseconds>(wait * 2, kLongestPause);
      platform::log::line("http: Accept error: " + text + "; retrying in " + formatPause(wait));
      pause.expires_after(wait);
      co_await pause.async_wait(kToken);
      // The result of the wait is ignored: whether the timer ran out or was cancelled, this flag
      // decides whether to go on.
      if (core->stopping.load()) co_return;
      continue;
    }
    // One success ends the back-off, so the next failure starts again at 5ms.
    wait = 0ms;
    // The connection is built here but started on the target context's thread. The handler holds
    // the reference until then.
    asio::post(target, [connection = ConnectionRef(new Connection(core, std::move(peer)))] {
      connection->start();
    });
  }
}

}  // namespace platform::http::serving
