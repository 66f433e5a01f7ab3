/*
 * Reads NOTIFY_SOCKET afresh on every send, counts an empty value as unset, and hands sd_notify a
 * null-terminated copy.
 */
#include "platform/notify/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace platform::notify {

bool wanted() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void send(std::string_view state) {
  if (!wanted()) return;
  (void)sd_notify(0, std::string(state).c_str());
}

}  // namespace platform::notify
