// How connections and the process end: the read, write and idle limits (on the build with every
// limit divided by ten: read 1.5 s, write 1.5 s, idle 6 s), and the process's answer to signals.
// Waiting here is bounded by generous receive timeouts; no result depends on a measured time.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"
#include "relayFixture.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <thread>

namespace layertest {
namespace {

using harness::Exit;

const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";

// Longer than any shortened limit, so a read that ends before it was ended by the server.
constexpr auto kPatience = 20s;

std::string getIndex() {
  return "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
}

// --- Time limits ---------------------------------------------------------------------------

using LimitsTest = RelayFixture<testing::Test, true>;

TEST_F(LimitsTest, IncompleteHeadIsClosedWithoutReply) {
  struct SlowCase {
    const char* name;
    bool answeredFirst;  // a complete request, answered, before the incomplete one
    std::string partial;
  };
  const std::vector<SlowCase> table = {
      {"NothingSent", false, ""},
      {"HalfAHead", false, "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"HalfARequestLine", false, "GET /ind"},
      {"HalfTheSecondHead", true, "GET / HTTP/1.1\r\nHo"},
  };
  for (const SlowCase& c : table) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().page, kPatience));
    if (c.answeredFirst) {
      ASSERT_TRUE(client.send(getIndex()));
      auto reply = client.readReply();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 200) << c.name;
    }
    ASSERT_TRUE(client.send(c.partial));
    EXPECT_EQ(client.readUntilClose(), "") << c.name;
    EXPECT_TRUE(client.peerClosed()) << c.name << ": still open after " << kPatience.count() << "s";
  }
}

TEST_F(LimitsTest, SlowBodyFailsTheHandlersReadAndIsAnsweredBeforeTheClose) {
  for (std::string path : {"/generate", "/chat"}) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().api, kPatience));
    ASSERT_TRUE(client.send("POST " + path + " HTTP/1.1\r\nHost: " + layer.hostHeader() +
                            "\r\nContent-Length: " + std::to_string(kEnvelope.size()) + "\r\n\r\n" +
                            kEnvelope.substr(0, 10)));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << path << ": closed without a reply";
    EXPECT_EQ(reply->status, 400) << path;
    EXPECT_EQ(reply->body, "Error reading request.") << path;
    EXPECT_EQ(reply->header("Connection"), "close") << path;
    EXPECT_EQ(client.readUntilClose(), "") << path;
    EXPECT_TRUE(client.peerClosed()) << path;
  }
  EXPECT_TRUE(Peers::to(peers.auth(), "/decrypt").empty());

  // The server goes on serving, and the conversation holds nothing of the slow request.
  auto next = layer.post("/generate", kEnvelope);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kAnswer);
  ASSERT_TRUE(layer.post("/chat", kEnvelope));
  auto chats = Peers::to(peers.model(), "/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  ChatRequest sent;
  ASSERT_FALSE(platform::json::read(chats.back().body, sent)) << chats.back().body;
  ASSERT_EQ(sent.Messages.size(), 1u);
  EXPECT_EQ(sent.Messages[0].Content, "q");
}

TEST_F(LimitsTest, IdleConnectionOutlivesTheReadLimitAndIsClosedLater) {
  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().page, kPatience));
  ASSERT_TRUE(client.send(getIndex()));
  ASSERT_TRUE(client.readReply());
  // Idle for longer than the read and the write limit, well short of the idle limit.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(client.send(getIndex()));
  auto second = client.readReply();
  ASSERT_TRUE(second) << "closed before the idle limit";
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(client.readUntilClose(), "");
  EXPECT_TRUE(client.peerClosed()) << "still open after " << kPatience.count() << "s";
}

TEST_F(LimitsTest, LateReplyIsLostAndTheHandlerAbandonsItsCall) {
  // The model has the request and never answers.
  peers.model().on("/api/generate", ReplySpec{.stallAt = support::peer::Stall::beforeHead});
  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().api, kPatience));
  ASSERT_TRUE(client.send(layer.postBytes("/generate", kEnvelope)));
  EXPECT_EQ(client.readUntilClose(), "");
  EXPECT_TRUE(client.peerClosed());
  // Past the write limit the model's connection is closed and nothing more is asked.
  EXPECT_TRUE(eventually([&] { return peers.model().openConnections() == 0; }))
      << "the model call was not abandoned";
  EXPECT_EQ(Peers::to(peers.model(), "/api/generate").size(), 1u);
  EXPECT_TRUE(Peers::to(peers.auth(), "/encrypt").empty());
}

// --- Signals -------------------------------------------------------------------------------

struct InterruptCase {
  const char* name;
  bool routerCannotListen;
};

void PrintTo(const InterruptCase& c, std::ostream* out) {
  *out << c.name;
}

class InterruptTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptTest, ShutsDownWithStatusZero) {
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  if (GetParam().routerCannotListen) {
    settings[3].second = "99999";
  }
  CustomLayer layer({.config = settings});
  ASSERT_TRUE(layer.started()) << layer.process().stderrText();
  ASSERT_TRUE(harness::waitForListening(ports.page));
  if (GetParam().routerCannotListen) {
    ASSERT_TRUE(layer.process().waitForStderr("listen tcp"));
  }

  ASSERT_TRUE(layer.process().signal(SIGINT));
  EXPECT_EQ(layer.process().wait(), Exit::exited(0));
  auto texts = logTexts(layer.process().stderrText());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "shutting down") << layer.process().stderrText();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "shutting down"), 1);
  EXPECT_EQ(texts.size(), GetParam().routerCannotListen ? 6u : 5u) << layer.process().stderrText();
  for (auto& line : logLines(layer.process().stderrText())) EXPECT_FALSE(line.stamp.empty());
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, InterruptTest,
                         testing::Values(InterruptCase{"AllServing", false},
                                         InterruptCase{"RouterCannotListen", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The opens of one file, as they happen: the configuration file's open is the first sign that
// the process has begun its own start-up, before it writes anything.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return fd_ >= 0; }

  // Waits for the next open; the limit only ends a broken test.
  bool waitForOpen(std::chrono::milliseconds timeout = 10s) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

struct StartUpPoint {
  const char* name;
  const char* afterLine;  // nullptr: as soon as the configuration file is opened
};

TEST(Interrupt, DuringStartUpShutsDownOnceStarted) {
  // Each point leaves a stretch of start-up in which the interrupt may land; many runs spread
  // it over that stretch, on a loaded machine as well.
  constexpr int kRuns = 25;
  const std::vector<StartUpPoint> points = {
      {"ConfigurationOpened", nullptr},
      {"AfterWebServerLine", "Web server is running on port"},
      {"AfterApiServerLine", "API server is running on port"},
      {"AfterAuthServerLine", "Auth server is running on port"},
      {"AfterRouterLine", "Router is running on port"},
  };
  // No ports configured: the system chooses each, so no run collides with another listener.
  const std::vector<std::string> expected = {
      "Web server is running on port ", "API server is running on port ",
      "Auth server is running on port ", "Router is running on port ", "shutting down"};
  TempDir dir;
  dir.write("config.json", "{}");
  const std::filesystem::path config = dir.path() / "config.json";

  for (const StartUpPoint& point : points) {
    for (int run = 0; run < kRuns; ++run) {
      OpenWatch watch(config);
      ASSERT_TRUE(watch.watching());
      harness::Process process(executablePath(false), {"--config", config.string()});
      ASSERT_TRUE(process.started()) << process.error().message();
      if (point.afterLine == nullptr) {
        ASSERT_TRUE(watch.waitForOpen()) << point.name;
      } else {
        ASSERT_TRUE(process.waitForStderr(point.afterLine)) << point.name;
      }
      ASSERT_TRUE(process.signal(SIGINT));
      EXPECT_EQ(process.wait(), Exit::exited(0)) << point.name << ", run " << run;
      EXPECT_EQ(logTexts(process.stderrText()), expected) << point.name << ", run " << run;
      // The first failed run tells the story; the runs after it would only repeat it.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(Interrupt, RequestInProgressIsAnsweredAndNothingNewIsAccepted) {
  Peers peers;
  ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
  peers.model().on("/api/generate", [](const RecordedRequest& r) {
    auto reply = answerGenerate(r);
    reply.delay = 2s;
    return reply;
  });
  Layer layer;
  ASSERT_TRUE(layer.ready() && allListening(layer.ports())) << layer.process().stderrText();
  const Ports& p = layer.ports();

  // An idle kept-alive connection, opened before the interrupt.
  harness::RawClient idle;
  ASSERT_FALSE(idle.connect(p.page, kPatience));
  ASSERT_TRUE(idle.send(getIndex()));
  ASSERT_TRUE(idle.readReply());

  std::optional<harness::Reply> reply;
  std::thread inProgress([&] { reply = layer.post("/generate", kEnvelope); });
  ASSERT_TRUE(eventually([&] { return !Peers::to(peers.model(), "/api/generate").empty(); }));
  ASSERT_TRUE(layer.process().signal(SIGINT));
  ASSERT_TRUE(layer.process().signal(SIGINT));  // a second one changes nothing

  // While the request is held by the model, no server takes a connection any more and the idle
  // one is closed.
  for (std::uint16_t port : {p.page, p.api, p.auth, p.router}) {
    EXPECT_TRUE(eventually([&] {
      harness::RawClient probe;
      return probe.connect(port, 1s) == std::errc::connection_refused;
    })) << port;
  }
  EXPECT_EQ(idle.readUntilClose(), "");
  EXPECT_TRUE(idle.peerClosed());
  EXPECT_EQ(layer.process().wait(0ms), std::nullopt) << "ended before the request was answered";

  inProgress.join();
  ASSERT_TRUE(reply) << layer.process().stderrText();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kAnswer);
  EXPECT_EQ(reply->header("Connection"), "close");

  EXPECT_EQ(layer.process().wait(), Exit::exited(0));
  auto texts = logTexts(layer.process().stderrText());
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "shutting down"), 1);
  EXPECT_EQ(texts.back(), "shutting down");
}

struct OtherSignalCase {
  const char* name;
  int signal;
};

void PrintTo(const OtherSignalCase& c, std::ostream* out) {
  *out << c.name;
}

class OtherSignalTest : public testing::TestWithParam<OtherSignalCase> {};

TEST_P(OtherSignalTest, KilledByTheSignalWithoutShuttingDown) {
  Layer layer;
  ASSERT_TRUE(layer.ready() && allListening(layer.ports())) << layer.process().stderrText();
  ASSERT_TRUE(layer.process().signal(GetParam().signal));
  EXPECT_EQ(layer.process().wait(), Exit::killedBy(GetParam().signal));
  EXPECT_EQ(layer.process().stderrText().find("shutting down"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, OtherSignalTest,
                         testing::Values(OtherSignalCase{"Terminate", SIGTERM},
                                         OtherSignalCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Interrupt, TerminateDuringShutdownStillKills) {
  Peers peers;
  ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
  peers.model().on("/api/generate", [](const RecordedRequest& r) {
    auto reply = answerGenerate(r);
    reply.delay = 3s;
    return reply;
  });
  Layer layer;
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  std::thread inProgress([&] { layer.post("/generate", kEnvelope); });
  ASSERT_TRUE(eventually([&] { return !Peers::to(peers.model(), "/api/generate").empty(); }));
  ASSERT_TRUE(layer.process().signal(SIGINT));
  ASSERT_TRUE(layer.process().signal(SIGTERM));
  EXPECT_EQ(layer.process().wait(), Exit::killedBy(SIGTERM));
  EXPECT_EQ(layer.process().stderrText().find("shutting down"), std::string::npos);
  inProgress.join();
}

}  // namespace
}  // namespace layertest
