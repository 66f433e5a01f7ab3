// The readiness notice: its status text, and the notice the built layer sends to a service
// manager, played here by a Unix datagram socket named in NOTIFY_SOCKET.

#include "security-layer/container/readiness.h"
#include "helpers/occupiedPort.h"
#include "layerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct StatusCase {
  const char* name;
  std::vector<layer::ListenOutcome> outcomes;
  const char* expected;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.name;
}

class ReadinessStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ReadinessStatus, NamesListenedAndFailedPorts) {
  EXPECT_EQ(layer::readinessStatus(GetParam().outcomes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadinessStatus,
    testing::Values(StatusCase{"AllListening",
                               {{"page", "8000", 8000},
                                {"API", "8081", 8081},
                                {"auth", "8082", 8082},
                                {"router", "8080", 8080}},
                               "Listening: page 8000, API 8081, auth 8082, router 8080"},
                    // An empty setting shows the port the system chose; a service name its number.
                    StatusCase{"ChosenAndNamedPorts",
                               {{"page", "", 40123}, {"API", "http", 80}},
                               "Listening: page 40123, API 80"},
                    StatusCase{"OneFailed",
                               {{"page", "8000", 8000}, {"router", "8000", 0}},
                               "Listening: page 8000; failed to listen: router 8000"},
                    StatusCase{"AllFailed",
                               {{"page", "99999", 0}, {"API", "no such", 0}},
                               "Listening: none; failed to listen: page 99999, API no such"},
                    // A port text cannot add an assignment (a line) to the notice.
                    StatusCase{"ControlCharactersMasked",
                               {{"router", "1\nREADY=0\x7f", 0}},
                               "Listening: none; failed to listen: router 1?READY=0?"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// A Unix datagram socket standing in for the service manager's notification socket.
class FakeManager {
 public:
  FakeManager() : path_((dir_.path() / "notify").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Bounds the wait of a broken test only.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~FakeManager() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next notice; empty when none came.
  std::string receive() {
    std::string message(4096, '\0');
    ssize_t n = ::recv(fd_, message.data(), message.size(), 0);
    message.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return message;
  }

 private:
  layertest::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Readiness, LayerNotifiesOnceEveryServerTriedToListen) {
  FakeManager manager;
  ASSERT_TRUE(manager.bound());
  support::OccupiedPort taken;  // the layer's server on this port fails to listen
  ASSERT_NE(taken.port(), 0);
  layertest::Ports ports;
  ports.router = taken.port();
  layertest::TempDir page;
  std::string config = "{\"webpage_port\":\"" + std::to_string(ports.page) + "\",\"api_port\":\"" +
                       std::to_string(ports.api) + "\",\"auth_port\":\"" +
                       std::to_string(ports.auth) + "\",\"router_port\":\"" +
                       std::to_string(ports.router) + "\",\"webpage_dir\":\"" +
                       page.path().string() + "\"}";

  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  layertest::Layer layer({.configText = config});
  ::unsetenv("NOTIFY_SOCKET");

  std::string notice = manager.receive();
  EXPECT_EQ(notice, "READY=1\nSTATUS=Listening: page " + std::to_string(ports.page) + ", API " +
                        std::to_string(ports.api) + ", auth " + std::to_string(ports.auth) +
                        "; failed to listen: router " + std::to_string(ports.router));
  // By the notice the servers listen already: no waiting needed to connect.
  for (std::uint16_t port : {ports.page, ports.api, ports.auth}) {
    harness::RawClient client;
    EXPECT_FALSE(client.connect(port)) << "port " << port;
  }
  EXPECT_TRUE(layer.process().waitForStderr(":" + std::to_string(ports.router) + ": bind: "));

  layer.process().signal(SIGINT);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  EXPECT_EQ(layer.process().wait(), harness::Exit::exited(0));
}

}  // namespace
