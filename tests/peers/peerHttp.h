#pragma once
// Helpers for the peer tools' black-box tests: start a tool on a free loopback port, and send
// one request over a fresh connection.

#include "harness/harness.h"
#include "helpers/httpRequest.h"
#include "platform/json/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peertest {

struct ErrorBody {
  std::string error;
};

}  // namespace peertest

template <>
struct platform::json::Describe<peertest::ErrorBody> {
  static constexpr auto fields = std::make_tuple(field("error", &peertest::ErrorBody::error));
};

namespace peertest {

inline std::string toolPath(const std::string& tool) {
  return LAYER_BINARY_DIR "/" + tool;
}

// A tool started with `args` plus "--port P"; null when it did not come up listening.
struct Started {
  std::unique_ptr<harness::Process> process;
  std::uint16_t port = 0;
};

inline Started startTool(const std::string& tool, std::vector<std::string> args) {
  Started started;
  started.port = harness::freePort();
  args.push_back("--port");
  args.push_back(std::to_string(started.port));
  started.process = std::make_unique<harness::Process>(toolPath(tool), std::move(args));
  if (!started.process->started() ||
      !started.process->waitForStderr("listening on port " + std::to_string(started.port))) {
    started.process.reset();
  }
  return started;
}

inline std::optional<harness::Reply> send(std::uint16_t port, std::string_view method,
                                          std::string_view path, std::string_view body) {
  harness::RawClient client;
  if (client.connect(port)) return std::nullopt;
  std::string request =
      support::jsonRequest(method, path, "127.0.0.1", body, "Connection: close\r\n");
  if (!client.send(request)) return std::nullopt;
  return client.readReply();
}

// The "error" member of a JSON error reply; empty when the body is no such object.
inline std::string errorText(const harness::Reply& reply) {
  ErrorBody body;
  if (platform::json::read(reply.body, body)) return {};
  return body.error;
}

// True when each `"key":` occurs in `json`, in this order.
inline bool keysInOrder(std::string_view json, const std::vector<std::string>& keys) {
  std::size_t from = 0;
  for (const std::string& key : keys) {
    std::size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string_view::npos) return false;
    from = at + key.size();
  }
  return true;
}

}  // namespace peertest
