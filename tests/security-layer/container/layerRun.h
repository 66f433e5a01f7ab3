#pragma once
// For black-box tests that need more than the Layer fixture gives: the server started on a
// configuration written key by key (or with none at all), its log split into stamped lines, the
// ports the process really listens on, and a check of the not-found reply.

#include "helpers/eventually.h"
#include "helpers/jsonText.h"
#include "layerProcess.h"
#include "platform/text/ascii.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace layertest {

using namespace std::chrono_literals;
using support::eventually;

// Configuration settings in file order; every value is written as a JSON string.
using Settings = std::vector<std::pair<std::string, std::string>>;

inline std::string configJson(const Settings& settings) {
  std::string out = "{";
  for (const auto& [key, value] : settings) {
    if (out.size() > 1) out += ",";
    out += support::jsonString(key) + ":" + support::jsonString(value);
  }
  return out + "}";
}

inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// In a setting's value, "{www}" stands for the page directory of the CustomLayer it is given to.
constexpr std::string_view kPageDir = "{www}";

// The four ports, the host template and the page directory, as the Layer fixture writes them.
inline Settings standardSettings(const Ports& ports, const std::string& api) {
  return {{"webpage_port", std::to_string(ports.page)},
          {"api_port", std::to_string(ports.api)},
          {"auth_port", std::to_string(ports.auth)},
          {"router_port", std::to_string(ports.router)},
          {"api", api},
          {"webpage_dir", std::string(kPageDir)}};
}

inline std::string executablePath(bool shortLimits) {
  return std::string(LAYER_BINARY_DIR) +
         (shortLimits ? "/security-layer-short-limits" : "/security-layer");
}

struct RunOptions {
  // Written to config.json, which is passed with --config; "{www}" in a value stands for the
  // page directory.
  Settings config{};
  // No configuration at all: "--config=" and the temporary directory as working directory.
  bool noConfig = false;
  bool shortLimits = false;
};

// The server on a configuration of the test's own, in a temporary directory that holds the page
// directory www/ with an index.html.
class CustomLayer {
 public:
  explicit CustomLayer(RunOptions options) {
    dir_.write("www/index.html", "<!doctype html><title>home</title>");
    harness::Command command{executablePath(options.shortLimits), {}, std::nullopt, false, {}};
    if (options.noConfig) {
      command.args = {"--config="};
      command.workingDir = dir_.path().string();
    } else {
      for (auto& [key, value] : options.config) value = replaceAll(value, kPageDir, pageDir());
      dir_.write("config.json", configJson(options.config));
      command.args = {"--config", (dir_.path() / "config.json").string()};
    }
    process_ = std::make_unique<harness::Process>(std::move(command));
  }

  const TempDir& dir() const { return dir_; }
  std::string pageDir() const { return (dir_.path() / "www").string(); }
  harness::Process& process() { return *process_; }

  // Waits for the last start-up line.
  bool started() { return process_->waitForStderr("Router is running on port"); }

 private:
  TempDir dir_;
  std::unique_ptr<harness::Process> process_;
};

// One request on a connection of its own, to any port.
inline std::optional<harness::Reply> requestOn(std::uint16_t port, std::string_view bytes) {
  harness::RawClient client;
  if (client.connect(port, 20s)) return std::nullopt;
  if (!client.send(bytes)) return std::nullopt;
  return client.readReply();
}

inline bool allListening(const Ports& ports) {
  for (std::uint16_t port : {ports.page, ports.api, ports.auth, ports.router}) {
    if (!harness::waitForListening(port)) return false;
  }
  return true;
}

// One line of the log: the stamp "YYYY/MM/DD HH:MM:SS" (empty when the line has none that is a
// real date and time) and the text after the blank that follows it.
struct LogLine {
  std::string stamp;
  std::string text;
};

inline std::vector<LogLine> logLines(const std::string& log) {
  static const std::regex kStamped(
      R"(^((\d{4})/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):([0-5]\d):([0-5]\d)) (.*)$)");
  std::vector<LogLine> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kStamped)) {
      lines.push_back({m[1].str(), m[8].str()});
    } else {
      lines.push_back({"", line});
    }
  }
  return lines;
}

inline std::vector<std::string> logTexts(const std::string& log) {
  std::vector<std::string> texts;
  for (auto& line : logLines(log)) texts.push_back(line.text);
  return texts;
}

// The texts of the log lines that begin with `prefix`.
inline std::vector<std::string> logTextsStartingWith(const std::string& log,
                                                     std::string_view prefix) {
  std::vector<std::string> found;
  for (auto& text : logTexts(log)) {
    if (text.starts_with(prefix)) found.push_back(text);
  }
  return found;
}

// The TCP ports on which process `pid` has a listening socket, from /proc.
inline std::set<std::uint16_t> listeningPorts(int pid) {
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[256];
      std::string link = fdDir + "/" + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view text(target, static_cast<std::size_t>(n));
      if (text.starts_with("socket:[") && text.ends_with("]")) {
        inodes.insert(std::string(text.substr(8, text.size() - 9)));
      }
    }
    ::closedir(dir);
  }
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      ports.insert(
          static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// The router's not-found reply, checked whole: status line, the two headers, the body, and no
// header beyond those and the server's framing.
inline testing::AssertionResult isNotFound(const std::optional<harness::Reply>& reply) {
  if (!reply) return testing::AssertionFailure() << "no reply";
  std::string_view statusLine = std::string_view(reply->raw).substr(0, reply->raw.find("\r\n"));
  if (statusLine != "HTTP/1.1 404 Not Found") {
    return testing::AssertionFailure() << "status line \"" << statusLine << "\"";
  }
  if (reply->header("Content-Type") != "text/plain; charset=utf-8" ||
      reply->headerCount("Content-Type") != 1) {
    return testing::AssertionFailure() << "Content-Type in\n" << reply->raw;
  }
  if (reply->header("X-Content-Type-Options") != "nosniff") {
    return testing::AssertionFailure() << "X-Content-Type-Options in\n" << reply->raw;
  }
  if (reply->header("Content-Length") != "19" || reply->body != "404 page not found\n") {
    return testing::AssertionFailure() << "body in\n" << reply->raw;
  }
  for (const auto& [name, value] : reply->headers) {
    static const std::set<std::string> kAllowed = {"content-type", "x-content-type-options",
                                                   "content-length", "date", "connection"};
    std::string lower;
    for (char c : name) lower.push_back(platform::text::lowerAscii(c));
    if (!kAllowed.contains(lower)) {
      return testing::AssertionFailure() << "unexpected header " << name << " in\n" << reply->raw;
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace layertest
