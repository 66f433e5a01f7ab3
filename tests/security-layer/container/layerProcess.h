#pragma once
// Runs the built server as a newcomer would: a configuration file with four free ports and a
// page directory, the executable started on it, and helpers to send requests to its ports.
// The fake auth API and model service (on their fixed ports) are the tests' own business.

#include "harness/harness.h"
#include "helpers/httpRequest.h"
#include "helpers/tempDir.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace layertest {

struct Ports {
  std::uint16_t page = harness::freePort();
  std::uint16_t api = harness::freePort();
  std::uint16_t auth = harness::freePort();
  std::uint16_t router = harness::freePort();
};

using support::TempDir;

struct LayerOptions {
  std::string api = "api.test";
  // The executable built with time limits divided by ten, for the tests of those limits.
  bool shortLimits = false;
  // The configuration text; empty: one made from the ports, Api and the page directory.
  std::string configText;
};

class Layer {
 public:
  explicit Layer(LayerOptions options = {}) : options_(std::move(options)) {
    dir_.write("www/index.html", "<!doctype html><title>home</title>");
    std::string configText = options_.configText;
    if (configText.empty()) {
      configText = "{\"webpage_port\":\"" + std::to_string(ports_.page) + "\",\"api_port\":\"" +
                   std::to_string(ports_.api) + "\",\"auth_port\":\"" +
                   std::to_string(ports_.auth) + "\",\"router_port\":\"" +
                   std::to_string(ports_.router) + "\",\"api\":\"" + options_.api +
                   "\",\"webpage_dir\":\"" + (dir_.path() / "www").string() + "\"}";
    }
    dir_.write("config.json", configText);
    std::string executable =
        std::string(LAYER_BINARY_DIR) +
        (options_.shortLimits ? "/security-layer-short-limits" : "/security-layer");
    process_ = std::make_unique<harness::Process>(
        executable, std::vector<std::string>{"--config", (dir_.path() / "config.json").string()});
  }

  // Waits for the four start-up lines and for the API port to accept connections.
  bool ready() {
    return process_->waitForStderr("Router is running on port") &&
           harness::waitForListening(ports_.api);
  }

  const Ports& ports() const { return ports_; }
  const TempDir& dir() const { return dir_; }
  harness::Process& process() { return *process_; }
  std::string hostHeader() const { return options_.api + ":" + std::to_string(ports_.api); }

  // One request on a connection of its own.
  std::optional<harness::Reply> request(std::uint16_t port, std::string_view bytes) const {
    harness::RawClient client;
    if (client.connect(port, std::chrono::seconds(20))) return std::nullopt;
    if (!client.send(bytes)) return std::nullopt;
    return client.readReply();
  }

  // A POST of `body` to the API server, with the configured host.
  std::optional<harness::Reply> post(std::string_view path, std::string_view body) const {
    return request(ports_.api, postBytes(path, body));
  }

  std::string postBytes(std::string_view path, std::string_view body) const {
    return support::jsonRequest("POST", path, hostHeader(), body);
  }

 private:
  LayerOptions options_;
  Ports ports_;
  TempDir dir_{"layer"};
  std::unique_ptr<harness::Process> process_;
};

}  // namespace layertest
