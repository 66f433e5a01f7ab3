#pragma once
// The readiness notice to the service manager: once every server has tried to listen, READY=1
// with a status line naming the ports listened on and those that failed. Nothing is sent, and
// nothing is waited for, outside a service manager that asked for it (no NOTIFY_SOCKET).

#include "platform/server/server.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace layer {

struct ListenOutcome {
  std::string_view name;        // "page", "API", ...
  std::string_view port;        // as configured
  std::uint16_t boundPort = 0;  // 0: listening failed
};

// "Listening: page 8000, API 8081; failed to listen: router 8080", ports listened on as bound
// (so an empty setting shows the port the system chose), failed ones as configured. Control
// characters of a configured port become "?", so that no text of the configuration can add an
// assignment to the notice.
std::string readinessStatus(const std::vector<ListenOutcome>& outcomes);

struct Listener {
  std::string_view name;
  std::string_view port;
  const platform::http::Server* server = nullptr;
};

// Waits until each started server has tried to listen, then sends READY=1 and the status.
void notifyReady(const std::vector<Listener>& listeners);

}  // namespace layer
