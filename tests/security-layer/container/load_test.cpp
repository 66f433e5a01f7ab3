// Many connections at once against the running executable: slow heads and bodies and thousands
// of idle connections, each closed by its (shortened) limit while a normal client is served;
// an interrupt while 64 prompts are in flight; and the conversation history after many
// concurrent callers of whom some were refused.
// Waiting is bounded everywhere; no result depends on a measured time.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"
#include "processFigures.h"
#include "relayFixture.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>
#include <thread>

namespace layertest {
namespace {

using harness::Exit;
using support::peer::Stall;

const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";
const std::string kIndex = "<!doctype html><title>home</title>";

// Longer than any shortened limit, so a read that ends before it was ended by the server.
constexpr auto kPatience = 20s;

std::string answerTo(std::string_view prompt) {
  return "{\"filetype\":\"\",\"communication\":\"enc:answer to " + std::string(prompt) +
         "\",\"hash\":\"h\"}";
}

std::string envelope(std::string_view prompt) {
  return "{\"communication\":" + jsonString(prompt) + "}";
}

// Raises the soft limit of open descriptors (inherited by the server started afterwards) to at
// least `wanted`; false if the hard limit does not allow it.
bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class ShortLimitsTest : public RelayFixture<testing::Test, true> {
 protected:
  // A normal client: a page and a prompt, each answered as always.
  testing::AssertionResult normalClientServed() {
    auto page = layer.request(layer.ports().page, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!page || page->body != kIndex) return testing::AssertionFailure() << "page not served";
    auto prompt = layer.post("/generate", kEnvelope);
    if (!prompt || prompt->body != kAnswer) {
      return testing::AssertionFailure() << "prompt not answered";
    }
    return testing::AssertionSuccess();
  }
};

// --- Slow clients ----------------------------------------------------------------------------

struct SlowCase {
  const char* name;
  bool toApi;
  // The start of a request, then one piece sent again and again and never an end.
  std::string start;
  std::string piece;
  // A request whose head never ends has no handler that could answer it: the limit closes the
  // socket without a byte written.
  bool headNeverEnds;
};

void PrintTo(const SlowCase& c, std::ostream* out) {
  *out << c.name;
}

class SlowClientsTest : public ShortLimitsTest, public testing::WithParamInterface<SlowCase> {};

// 200 connections each send a piece every 100 ms, which never completes the request: the read
// limit runs from the start of the request, so every one is closed by it, without a reply,
// while a normal client is served meanwhile; no slow request reaches a peer.
TEST_P(SlowClientsTest, EveryOneClosedByTheReadLimitWhileOthersAreServed) {
  constexpr int kClients = 200;
  const SlowCase& c = GetParam();
  const std::uint16_t port = c.toApi ? layer.ports().api : layer.ports().page;
  const std::string start = replaceAll(c.start, "{host}", layer.hostHeader());

  std::vector<harness::RawClient> clients(kClients);
  std::vector<bool> open(kClients, false);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_FALSE(clients[i].connect(port, kPatience)) << i;
    open[i] = clients[i].send(start);
  }
  bool servedMeanwhile = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (int step = 0; std::chrono::steady_clock::now() < deadline; ++step) {
    int stillOpen = 0;
    for (int i = 0; i < kClients; ++i) {
      if (open[i]) open[i] = clients[i].send(c.piece);
      stillOpen += open[i] ? 1 : 0;
    }
    if (stillOpen == 0) break;
    if (step == 3) servedMeanwhile = normalClientServed();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(servedMeanwhile);

  int closedSilently = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_FALSE(open[i]) << "connection " << i << " still takes bytes after " << kPatience.count()
                          << " s";
    std::string seen = clients[i].readUntilClose();
    EXPECT_TRUE(clients[i].peerClosed()) << i;
    EXPECT_EQ(seen.find("HTTP/1.1 200"), std::string::npos) << seen;
    closedSilently += seen.empty() ? 1 : 0;
  }
  if (c.headNeverEnds) {
    EXPECT_EQ(closedSilently, kClients);
  }
  EXPECT_EQ(Peers::to(peers.auth(), "/decrypt").size(), 1u) << "a slow body reached a handler";
  EXPECT_TRUE(normalClientServed()) << "after the slow clients";
}

INSTANTIATE_TEST_SUITE_P(
    Load, SlowClientsTest,
    testing::Values(SlowCase{"HeadsToThePageServer", false,
                             "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", "a", true},
                    SlowCase{"HeadsToTheApiServer", true,
                             "POST /generate HTTP/1.1\r\nHost: {host}\r\nX-Slow: ", "a", true},
                    SlowCase{"Bodies", true,
                             "POST /generate HTTP/1.1\r\nHost: {host}\r\nContent-Length: 100000"
                             "\r\n\r\n{\"communication\":\"",
                             "a", false},
                    SlowCase{"ChunkedBodies", true,
                             "POST /generate HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n6\r\n{\"a\":\"\r\n",
                             "1\r\na\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Idle connections ------------------------------------------------------------------------

struct IdleCase {
  const char* name;
  // Each connection first has one request answered; else it never sends a byte.
  bool answeredFirst;
};

void PrintTo(const IdleCase& c, std::ostream* out) {
  *out << c.name;
}

class IdleConnectionsTest : public ShortLimitsTest, public testing::WithParamInterface<IdleCase> {
 public:
  static void SetUpTestSuite() { limitRaised_ = raiseDescriptorLimit(kConnections + 1024); }

 protected:
  static constexpr int kConnections = 2000;
  static bool limitRaised_;
};

bool IdleConnectionsTest::limitRaised_ = false;

// Silent connections are closed by the read limit (1.5 s), kept-alive ones by the idle limit
// (6 s); the server serves others while it holds them all, and gives their descriptors back.
TEST_P(IdleConnectionsTest, ThousandsClosedByTheirLimitAndOthersServedMeanwhile) {
  if (!limitRaised_) GTEST_SKIP() << "the descriptor limit cannot be raised enough";
  const int pid = layer.process().pid();
  ASSERT_TRUE(normalClientServed());
  const std::size_t level = openDescriptors(pid).value_or(0);
  ASSERT_GT(level, 0u);

  std::vector<harness::RawClient> clients(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_FALSE(clients[i].connect(layer.ports().page, kPatience)) << i;
    if (GetParam().answeredFirst) {
      ASSERT_TRUE(clients[i].send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
      auto reply = clients[i].readReply();
      ASSERT_TRUE(reply) << i;
      ASSERT_EQ(reply->body, kIndex) << i;
    }
  }
  const std::size_t holding = openDescriptors(pid).value_or(0);
  EXPECT_TRUE(normalClientServed()) << "while holding the idle connections";

  int closed = 0;
  for (auto& client : clients) {
    std::string seen = client.readUntilClose();
    closed += seen.empty() && client.peerClosed() ? 1 : 0;
  }
  EXPECT_EQ(closed, kConnections);
  std::size_t after = descriptorsSettled(pid, level + 4);
  std::cout << GetParam().name << ": descriptors " << level << " before, " << holding
            << " while connected, " << after << " after\n";
  EXPECT_LE(after, level + 4);
  EXPECT_TRUE(normalClientServed()) << "after the idle connections";
}

INSTANTIATE_TEST_SUITE_P(Load, IdleConnectionsTest,
                         testing::Values(IdleCase{"NeverSent", false},
                                         IdleCase{"AfterOneReply", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A model hung for the whole run -----------------------------------------------------------

// The model sends its reply head and then nothing, for the whole run. Four rounds of 100
// prompts, half to each endpoint, each on a connection of its own, all closed by the write
// limit: after every round the layer is back to its resting descriptors and the model sees
// every connection closed; no /encrypt is ever made; and the resident memory after the last
// round is within a few MiB of that after the second (the first one warms the allocator), so a
// leak per abandoned request shows. The server runs without the sanitizer's quarantine, so that
// its resident memory follows what it holds.
class HungModelTest : public testing::Test {
 protected:
  // Growth of resident memory from round 2 to the last that is not a leak. ThreadSanitizer's
  // own state grows by about a MiB a round here, with nothing leaked.
#ifdef __SANITIZE_THREAD__
  static constexpr std::size_t kSlackKib = 12 * 1024;
#else
  static constexpr std::size_t kSlackKib = 4 * 1024;
#endif

  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    {
      ScopedEnvironment sanitizer("ASAN_OPTIONS", sanitizerOptionsWithoutQuarantine());
      server_.emplace(LayerOptions{.shortLimits = true, .configText = ""});
    }
    ASSERT_TRUE(server_->ready() && allListening(server_->ports()))
        << server_->process().stderrText();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->process().stderrText();
  }

  Peers peers;
  std::optional<Layer> server_;
};

TEST_F(HungModelTest, DescriptorsAndMemoryStayFlatRoundAfterRound) {
  constexpr int kRounds = 4;
  constexpr int kPerRound = 100;
  Layer& layer = *server_;
  const int pid = layer.process().pid();
  const ReplySpec hung{.body = "{}", .stallAt = Stall::afterHead};
  peers.model().on("/api/generate", hung);
  peers.model().on("/api/chat", hung);
  const std::size_t level = restingDescriptors(peers, pid);
  ASSERT_GT(level, 0u);

  std::vector<std::size_t> resident;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<harness::RawClient> clients(kPerRound);
    for (int i = 0; i < kPerRound; ++i) {
      ASSERT_FALSE(clients[i].connect(layer.ports().api, kPatience)) << round << "/" << i;
      ASSERT_TRUE(clients[i].send(layer.postBytes(i % 2 ? "/chat" : "/generate", kEnvelope)));
    }
    int closed = 0;
    for (auto& client : clients) {
      closed += client.readUntilClose().empty() && client.peerClosed() ? 1 : 0;
    }
    EXPECT_EQ(closed, kPerRound) << "round " << round;
    // A request whose limit passed before its model call makes none; most reach the model.
    const std::size_t reached = peers.model().requests().size();
    EXPECT_GT(reached, 0u) << "round " << round;
    EXPECT_TRUE(eventually([&] { return peers.model().openConnections() == 0; }, kPatience))
        << "round " << round << ": " << peers.model().openConnections()
        << " connections to the hung model are still open";
    const std::size_t after = restingDescriptors(peers, pid);
    EXPECT_LE(after, level) << "round " << round;
    resident.push_back(residentKib(pid).value_or(0));
    ASSERT_GT(resident.back(), 0u);
    std::cout << "round " << round << ": " << reached << " reached the model; descriptors " << level
              << " resting, " << after << " after; VmRSS " << resident.back() << " KiB\n";
    peers.model().forgetRequests();
  }
  EXPECT_TRUE(Peers::to(peers.auth(), "/encrypt").empty());
  EXPECT_LE(resident[kRounds - 1], resident[1] + kSlackKib)
      << "resident memory grew from round 2 to round " << kRounds;
}

// --- Interrupt under load --------------------------------------------------------------------

// 64 prompts, half to each endpoint, all held by the model when the interrupt comes: every one
// is answered with its own answer, then the process logs its last line and exits with 0.
TEST(InterruptUnderLoad, EveryPromptInFlightIsAnswered) {
  constexpr int kCallers = 64;
  Peers peers;
  ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
  peers.model().on("/api/generate", [](const RecordedRequest& r) {
    ReplySpec reply = answerGenerate(r);
    reply.delay = 1s;
    return reply;
  });
  peers.model().on("/api/chat", [](const RecordedRequest& r) {
    ReplySpec reply = answerChat(r);
    reply.delay = 1s;
    return reply;
  });
  Layer layer;
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();

  std::vector<std::optional<harness::Reply>> replies(kCallers);
  std::vector<std::thread> callers;
  auto prompt = [](int i) { return (i % 2 ? "chat " : "single ") + std::to_string(i); };
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back(
        [&, i] { replies[i] = layer.post(i % 2 ? "/chat" : "/generate", envelope(prompt(i))); });
  }
  const bool allHeld = eventually([&] { return peers.model().requests().size() == kCallers; });
  ASSERT_TRUE(layer.process().signal(SIGINT));
  for (auto& t : callers) t.join();
  ASSERT_TRUE(allHeld) << peers.model().requests().size() << " prompts reached the model";

  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(replies[i]) << prompt(i);
    EXPECT_EQ(replies[i]->status, 200) << prompt(i);
    EXPECT_EQ(replies[i]->body, answerTo(prompt(i)));
    EXPECT_EQ(replies[i]->header("Connection"), "close") << prompt(i);
  }
  EXPECT_EQ(layer.process().wait(), Exit::exited(0));
  auto texts = logTexts(layer.process().stderrText());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "shutting down") << layer.process().stderrText();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "shutting down"), 1);
}

// --- The history under concurrent callers ----------------------------------------------------

// Of 48 concurrent callers held by the model, a quarter is refused by the auth API (never
// kept) and a quarter fails at the model (kept, as any deciphered prompt is). One more call
// afterwards carries exactly the kept prompts, each once, then its own.
TEST(HistoryUnderLoad, HoldsExactlyOneEntryPerDecipheredPrompt) {
  constexpr int kCallers = 48;
  Peers peers;
  ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
  peers.auth().on("/decrypt", [](const RecordedRequest& r) {
    if (r.body.find("refused") != std::string::npos) return ReplySpec{.status = 500};
    return echoDecrypt(r);
  });
  peers.model().on("/api/chat", [](const RecordedRequest& r) {
    ChatRequest sent;
    bool fails = !platform::json::read(r.body, sent) && !sent.Messages.empty() &&
                 sent.Messages.back().Content.starts_with("failing");
    ReplySpec reply = fails ? ReplySpec{.status = 500, .body = "{}"} : answerChat(r);
    reply.delay = 300ms;
    return reply;
  });
  Layer layer;
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();

  auto prompt = [](int i) {
    const char* kind = i % 4 == 0 ? "refused " : i % 4 == 1 ? "failing " : "kept ";
    return kind + std::to_string(i);
  };
  std::vector<std::optional<harness::Reply>> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { replies[i] = layer.post("/chat", envelope(prompt(i))); });
  }
  for (auto& t : callers) t.join();

  std::multiset<std::string> expected;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(replies[i]) << prompt(i);
    if (i % 4 == 0) {
      EXPECT_EQ(replies[i]->body, "Error status from internal auth API.") << prompt(i);
      continue;
    }
    expected.insert(prompt(i));
    EXPECT_EQ(replies[i]->body,
              i % 4 == 1 ? "Error status from local process." : answerTo(prompt(i)));
  }

  ASSERT_TRUE(layer.post("/chat", envelope("last")));
  auto calls = Peers::to(peers.model(), "/api/chat");
  ASSERT_FALSE(calls.empty());
  ChatRequest last;
  ASSERT_FALSE(platform::json::read(calls.back().body, last)) << calls.back().body;
  ASSERT_EQ(last.Messages.size(), expected.size() + 1);
  EXPECT_EQ(last.Messages.back().Content, "last");
  std::multiset<std::string> kept;
  for (std::size_t i = 0; i + 1 < last.Messages.size(); ++i) {
    kept.emplace(last.Messages[i].Content);
  }
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace layertest
