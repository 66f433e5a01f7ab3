#pragma once
// The listener of one server: the port text looked up, the socket opened, bound and listening
// (dual-stack where the system allows it, or loopback only), and the accept loop that hands each
// connection to the runtime's threads in turn and backs off on failures that pass.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/server/connection.h"

namespace platform::http::serving {

// Why a server could not listen: the system call that failed and its error, as the log line
// names them ("bind: address already in use"), or a port text that names no port.
struct ListenError {
  IoError code;
  std::string_view step;  // "socket", "setsockopt", "bind", "listen"; empty for the port text

  explicit operator bool() const { return code.failed(); }
  std::string text() const;
};

// The port text as given: empty lets the system choose, digits are a number, anything else is
// a TCP service name. A number over 65535 fails with EINVAL ("invalid port"), a name that the
// system does not know with ENOENT ("unknown port").
ListenError resolvePort(const std::string& text, std::uint16_t& port);

// Opens, binds and listens: for Scope::everyAddress on [::] accepting both families where the
// system allows, else on 0.0.0.0 when the system has no IPv6.
ListenError openListener(tcp::acceptor& acceptor, std::uint16_t port, Scope scope);

// Accept failures that pass: out of descriptors or memory, or a connection that went away while
// it waited in the queue (accept(2) lists the network errors to treat as transient).
bool isTemporaryAcceptError(const IoError& ec);

// The pause between accept attempts as the log shows it: "5ms", "1s".
std::string formatPause(std::chrono::milliseconds pause);

// The server's task: listens, then accepts until listening fails (one log line) or shutdown
// closes the acceptor.
asio::awaitable<void> acceptConnections(std::shared_ptr<ServerCore> core);

}  // namespace platform::http::serving
