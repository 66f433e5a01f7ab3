#pragma once
// The bytes of one HTTP/1.1 request with a body, for tests that write to a raw socket.

#include <string>
#include <string_view>

namespace support {

// "<method> <target> HTTP/1.1" with Host, "Content-Type: application/json", Content-Length and
// `extraFields` (each ending in CRLF), then `body`.
inline std::string jsonRequest(std::string_view method, std::string_view target,
                               std::string_view host, std::string_view body,
                               std::string_view extraFields = {}) {
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: ";
  bytes.append(host);
  bytes.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  bytes.append(std::to_string(body.size())).append("\r\n").append(extraFields).append("\r\n");
  bytes.append(body);
  return bytes;
}

}  // namespace support
