#pragma once
// Notifications to the service manager (systemd's sd_notify protocol), for a service of
// Type=notify. Only when the manager asked for them by setting NOTIFY_SOCKET: outside systemd
// nothing is sent and nothing changes.

#include <string_view>

namespace platform::notify {

// True when NOTIFY_SOCKET is set.
bool wanted();

// Sends `state`: newline-separated assignments such as "READY=1\nSTATUS=...". Does nothing
// unless wanted(); a failure to send is not reported, as the service runs on either way.
void send(std::string_view state);

}  // namespace platform::notify
