// Faults of the internal auth API and the model service, against the running executable: every
// client request gets its defined reply and the process keeps serving; a run of a few hundred
// faulty requests leaves no connection and no growing memory behind; and an endless model reply
// costs the client its connection at the write limit while the process goes on serving.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"
#include "processFigures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <tuple>

namespace layertest {
namespace {

using support::peer::Cut;
using support::peer::Framing;
using support::peer::Script;
using namespace std::string_literals;

const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";
const std::string kAuthConnect = "Error connecting to internal auth API.";
const std::string kAuthDecode = "Error decoding JSON response from internal auth API.";
const std::string kModelConnect = "Error connecting to local process.";
const std::string kModelRead = "Error reading local process communication.";

enum class Side { kAuth, kModel };

// Both fake peers scripted as peers.h scripts them. Either can be stopped, so that its port
// refuses connections, and started again.
class FaultPeers {
 public:
  FaultPeers() {
    start(Side::kAuth);
    start(Side::kModel);
  }
  bool listening() const { return auth_ && auth_->listening() && model_ && model_->listening(); }
  FakePeer& auth() { return *auth_; }
  FakePeer& model() { return *model_; }
  FakePeer& of(Side side) { return side == Side::kAuth ? *auth_ : *model_; }

  void stop(Side side) { slot(side).reset(); }
  // The port was ours a moment ago; a few tries cover a socket the system still holds.
  bool start(Side side) {
    std::unique_ptr<FakePeer>& peer = slot(side);
    for (int i = 0; i < 50; ++i) {
      peer = std::make_unique<FakePeer>(side == Side::kAuth ? 1113 : 11434);
      if (peer->listening()) break;
      std::this_thread::sleep_for(100ms);
    }
    script(side);
    return peer->listening();
  }
  void script(Side side) {
    if (side == Side::kAuth) {
      auth_->on("/decrypt", echoDecrypt);
      auth_->on("/encrypt", markEncrypt);
    } else {
      model_->on("/api/generate", answerGenerate);
      model_->on("/api/chat", answerChat);
    }
  }
  // Has both peers close their idle connections, so that the layer's pooled ones end too.
  void closeIdle() {
    auth_->closeIdle();
    model_->closeIdle();
  }

 private:
  std::unique_ptr<FakePeer>& slot(Side side) { return side == Side::kAuth ? auth_ : model_; }
  std::unique_ptr<FakePeer> auth_;
  std::unique_ptr<FakePeer> model_;
};

struct Endpoint {
  const char* name;
  std::string path;
  std::string modelPath;
  Script answer;
};

void PrintTo(const Endpoint* e, std::ostream* out) {
  *out << e->name;
}

const Endpoint kGenerate{"Generate", "/generate", "/api/generate", answerGenerate};
const Endpoint kChat{"Chat", "/chat", "/api/chat", answerChat};

// In a FaultCase, the model path of the endpoint under test.
const std::string kModelPath = "{model}";

struct FaultCase {
  const char* name;
  Side peer;
  // The path the fault is scripted on ("/decrypt", "/encrypt" or kModelPath); empty: the peer is
  // stopped and its port refuses connections.
  std::string path;
  std::function<Script(const Endpoint&)> Fault;
  int status = 400;
  std::string body;
};

Script fixed(ReplySpec reply) {
  return [reply](const RecordedRequest&) { return reply; };
}
std::function<Script(const Endpoint&)> always(ReplySpec reply) {
  return [reply](const Endpoint&) { return fixed(reply); };
}
Script delayed(Script script, std::chrono::milliseconds delay) {
  return [script, delay](const RecordedRequest& request) {
    ReplySpec reply = script(request);
    reply.delay = delay;
    return reply;
  };
}

const std::string kNotHttp = "\x16\x03\x01\x00\x05hello, this is not HTTP\r\n\r\n"s;
const ReplySpec kFalseGzip{.headers = {{"Content-Encoding", "gzip"}},
                           .body = R"({"communication":"q"})"};

const std::vector<FaultCase>& faultTable() {
  static const std::vector<FaultCase> table = {
      {"AuthRefusesConnections", Side::kAuth, "", {}, 400, kAuthConnect},
      {"DecryptSlow", Side::kAuth, "/decrypt",
       [](const Endpoint&) { return delayed(echoDecrypt, 300ms); }, 200, kAnswer},
      {"DecryptCutMidHead", Side::kAuth, "/decrypt",
       always({.body = R"({"communication":"q"})", .cutAt = Cut::midHead}), 400, kAuthConnect},
      {"DecryptCutMidBody", Side::kAuth, "/decrypt",
       always({.body = R"({"communication":"q","hash":"x"})", .cutAt = Cut::midBody}), 400,
       kAuthDecode},
      {"DecryptNotHttp", Side::kAuth, "/decrypt", always({.raw = kNotHttp}), 400, kAuthConnect},
      {"DecryptEndless", Side::kAuth, "/decrypt", always({.endless = true}), 400, kAuthDecode},
      {"DecryptEndlessChunked", Side::kAuth, "/decrypt",
       always({.frame = Framing::chunked, .endless = true}), 400, kAuthDecode},
      {"DecryptFalseGzip", Side::kAuth, "/decrypt", always(kFalseGzip), 400, kAuthDecode},
      {"EncryptCutMidHead", Side::kAuth, "/encrypt",
       always({.body = R"({"communication":"c"})", .cutAt = Cut::midHead}), 400, kAuthConnect},
      {"EncryptNotHttp", Side::kAuth, "/encrypt", always({.raw = kNotHttp}), 400, kAuthConnect},
      {"EncryptEndless", Side::kAuth, "/encrypt", always({.endless = true}), 400, kAuthDecode},
      {"EncryptRedirectLoop", Side::kAuth, "/encrypt",
       always({.status = 307, .location = "/encrypt"}), 400, kAuthConnect},
      {"ModelRefusesConnections", Side::kModel, "", {}, 400, kModelConnect},
      {"ModelSlow", Side::kModel, kModelPath,
       [](const Endpoint& e) { return delayed(e.answer, 300ms); }, 200, kAnswer},
      {"ModelCutMidHead", Side::kModel, kModelPath,
       always({.body = R"({"response":"a"})", .cutAt = Cut::midHead}), 400, kModelConnect},
      {"ModelCutMidBody", Side::kModel, kModelPath,
       always({.body = R"({"response":"a","message":{"content":"a"}})", .cutAt = Cut::midBody}),
       400, kModelRead},
      {"ModelNotHttp", Side::kModel, kModelPath, always({.raw = kNotHttp}), 400, kModelConnect},
      {"ModelFalseGzip", Side::kModel, kModelPath, always(kFalseGzip), 400, kModelRead},
      {"ModelRedirectLoop", Side::kModel, kModelPath,
       [](const Endpoint& e) { return fixed({.status = 308, .location = e.modelPath}); }, 400,
       kModelConnect},
      {"ModelRedirectToClosedPort", Side::kModel, kModelPath,
       [](const Endpoint& e) {
         return fixed(
             {.status = 307,
              .location = "http://127.0.0.1:" + std::to_string(harness::freePort()) + e.modelPath});
       },
       400, kModelConnect},
  };
  return table;
}

class FaultsTest : public testing::Test {
 protected:
  // AddressSanitizer holds freed memory back in a quarantine of up to 256 MiB, so that resident
  // memory grows with every request; a test of growth runs the server without it. Builds
  // without the sanitizer ignore the setting.
  virtual bool withoutQuarantine() const { return false; }

  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    {
      std::optional<ScopedEnvironment> sanitizer;
      if (withoutQuarantine()) {
        sanitizer.emplace("ASAN_OPTIONS", sanitizerOptionsWithoutQuarantine());
      }
      server_.emplace();
    }
    ASSERT_TRUE(layer().ready()) << layer().process().stderrText();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server log:\n" << layer().process().stderrText();
  }

  Layer& layer() { return *server_; }

  // Puts the fault in place, and takes it away again; undo() is false if a stopped peer could
  // not listen again.
  void apply(const FaultCase& c, const Endpoint& e) {
    if (c.path.empty()) {
      peers.stop(c.peer);
    } else {
      peers.of(c.peer).on(c.path == kModelPath ? e.modelPath : c.path, c.Fault(e));
    }
  }
  bool undo(const FaultCase& c) {
    if (c.path.empty()) return peers.start(c.peer);
    peers.script(c.peer);
    return true;
  }

  testing::AssertionResult answered(const Endpoint& e, int status, const std::string& body) {
    auto reply = layer().post(e.path, kEnvelope);
    if (!reply) return testing::AssertionFailure() << "no reply";
    if (reply->status != status || reply->body != body ||
        reply->header("Content-Type") != "application/json") {
      return testing::AssertionFailure() << "reply\n" << reply->raw;
    }
    if (layer().process().wait(0ms)) return testing::AssertionFailure() << "the process ended";
    return testing::AssertionSuccess();
  }

  FaultPeers peers;

 private:
  std::optional<Layer> server_;
};

struct FaultParam {
  const FaultCase* fault;
  const Endpoint* target;
};

void PrintTo(const FaultParam& p, std::ostream* out) {
  *out << p.target->name << p.fault->name;
}

class FaultReplyTest : public FaultsTest, public testing::WithParamInterface<FaultParam> {};

TEST_P(FaultReplyTest, DefinedReplyAndTheNextRequestIsServed) {
  const FaultCase& c = *GetParam().fault;
  const Endpoint& e = *GetParam().target;
  apply(c, e);
  EXPECT_TRUE(answered(e, c.status, c.body));
  ASSERT_TRUE(undo(c));
  EXPECT_TRUE(answered(e, 200, kAnswer)) << "after the fault";
}

std::vector<FaultParam> allFaults() {
  std::vector<FaultParam> params;
  for (const Endpoint* e : {&kGenerate, &kChat}) {
    for (const FaultCase& c : faultTable()) params.push_back({&c, e});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Table, FaultReplyTest, testing::ValuesIn(allFaults()),
                         [](const auto& info) {
                           return std::string(info.param.target->name) + info.param.fault->name;
                         });

// A peer that reads a call's request on a kept-alive connection and closes it without replying
// sees that request once: the call fails with the connect-failure text, it is not sent again.
struct BrokenCallCase {
  const char* name;
  Side peer;
  std::string path;  // "/decrypt", "/encrypt" or kModelPath
  std::string body;
};

void PrintTo(const BrokenCallCase& c, std::ostream* out) {
  *out << c.name;
}

class BrokenCallTest
    : public FaultsTest,
      public testing::WithParamInterface<std::tuple<BrokenCallCase, const Endpoint*>> {};

TEST_P(BrokenCallTest, FailsWithTheConnectTextAndIsSentOnce) {
  const BrokenCallCase& c = std::get<0>(GetParam());
  const Endpoint& e = *std::get<1>(GetParam());
  const std::string path = c.path == kModelPath ? e.modelPath : c.path;
  // Every runtime thread keeps a pooled connection to both peers once it has served a request.
  const unsigned warmUp = 2 * std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < warmUp; ++i) ASSERT_TRUE(answered(e, 200, kAnswer));
  const std::size_t before = Peers::to(peers.of(c.peer), path).size();
  peers.of(c.peer).on(path, fixed({.cutAt = Cut::beforeHead}));
  EXPECT_TRUE(answered(e, 400, c.body));
  EXPECT_EQ(Peers::to(peers.of(c.peer), path).size(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BrokenCallTest,
    testing::Combine(
        testing::Values(BrokenCallCase{"Decrypt", Side::kAuth, "/decrypt", kAuthConnect},
                        BrokenCallCase{"Model", Side::kModel, kModelPath, kModelConnect},
                        BrokenCallCase{"Encrypt", Side::kAuth, "/encrypt", kAuthConnect}),
        testing::Values(&kGenerate, &kChat)),
    [](const auto& info) {
      return std::string(std::get<1>(info.param)->name) + std::get<0>(info.param).name;
    });

// Every fault of the table, on both endpoints, a few times each, with a normal request after
// each fault: first as a warm-up, then once more. Descriptors must come back to their level
// before the run, and resident memory must not keep growing from one round to the next.
class LeakTest : public FaultsTest {
 protected:
  bool withoutQuarantine() const override { return true; }
};

TEST_F(LeakTest, AFewHundredFaultsLeaveNoConnectionOrMemoryBehind) {
  constexpr int kRepeats = 4;
  // Pooled connections to the peers are ended by the peers; what stays open beyond the level
  // is at most a connection or two still being closed.
  constexpr std::size_t kSlack = 4;
  constexpr std::size_t kGrowthKib = 8 * 1024;
  const int pid = layer().process().pid();

  int served = 0;
  auto round = [&] {
    for (const Endpoint* e : {&kGenerate, &kChat}) {
      for (const FaultCase& c : faultTable()) {
        apply(c, *e);
        for (int i = 0; i < kRepeats; ++i) {
          ASSERT_TRUE(answered(*e, c.status, c.body)) << e->name << c.name;
          ++served;
        }
        ASSERT_TRUE(undo(c));
        ASSERT_TRUE(answered(*e, 200, kAnswer)) << e->name << c.name << ": after the fault";
        ++served;
      }
    }
  };

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(answered(i % 2 ? kChat : kGenerate, 200, kAnswer));
  }
  peers.closeIdle();
  std::this_thread::sleep_for(200ms);
  std::size_t level = openDescriptors(pid).value_or(0);
  ASSERT_GT(level, 0u);

  round();
  if (HasFatalFailure()) return;
  peers.closeIdle();
  std::size_t afterWarmUp = descriptorsSettled(pid, level + kSlack);
  std::size_t residentWarm = residentKib(pid).value_or(0);

  round();
  if (HasFatalFailure()) return;
  peers.closeIdle();
  std::size_t afterSecond = descriptorsSettled(pid, level + kSlack);
  std::size_t residentSecond = residentKib(pid).value_or(0);

  std::cout << "served " << served << " requests; descriptors " << level << " before, "
            << afterWarmUp << " after the warm-up round, " << afterSecond
            << " after the second; resident " << residentWarm << " KiB after the warm-up round, "
            << residentSecond << " KiB after the second\n";
  EXPECT_LE(afterWarmUp, level + kSlack);
  EXPECT_LE(afterSecond, level + kSlack);
  ASSERT_GT(residentWarm, 0u);
  EXPECT_LE(residentSecond, residentWarm + kGrowthKib);
  EXPECT_TRUE(answered(kGenerate, 200, kAnswer));
}

// --- An endless model reply ------------------------------------------------------------------

// The prompt a model call carries: the prompt of a single call, the last message of a
// conversation call.
std::string promptOf(const RecordedRequest& request) {
  ChatRequest chat;
  if (!platform::json::read(request.body, chat) && !chat.Messages.empty()) {
    return chat.Messages.back().Content;
  }
  GenerateRequest single;
  if (!platform::json::read(request.body, single)) return single.Prompt;
  return {};
}

// A model reply that never ends is refused once it passes the reply size limit: the client
// gets "Error reading local process communication." (or, when the write limit comes first, a
// closed connection), memory stays bounded, and meanwhile the process serves others. The server
// runs without the sanitizer's quarantine, so that resident memory shows what is held.
class EndlessModelTest : public testing::TestWithParam<const Endpoint*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    {
      const char* options = std::getenv("ASAN_OPTIONS");
      ScopedEnvironment sanitizer("ASAN_OPTIONS",
                                  std::string(options ? options : "") +
                                      ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
      server_.emplace(LayerOptions{.shortLimits = true, .configText = ""});
    }
    ASSERT_TRUE(layer().ready()) << layer().process().stderrText();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server log:\n" << layer().process().stderrText();
  }

  Layer& layer() { return *server_; }

  FaultPeers peers;
  std::optional<Layer> server_;
};

TEST_P(EndlessModelTest, ClientClosedAtTheWriteLimitOthersServedMemoryBounded) {
  const Endpoint& e = *GetParam();
  // How far the process may grow while one endless reply is read for a few seconds.
  constexpr std::size_t kBoundKib = 256 * 1024;
  // Where the run is cut short whatever else, to spare the machine.
  constexpr std::size_t kHardStopKib = 4 * 1024 * 1024;
  constexpr auto kRun = 3s;
  const int pid = layer().process().pid();
  peers.model().on(e.modelPath, [&e](const RecordedRequest& r) {
    if (promptOf(r) != "endless") return e.answer(r);
    return ReplySpec{.endless = true};
  });
  ASSERT_TRUE(layer().post(e.path, kEnvelope));
  const std::size_t before = residentKib(pid).value_or(0);
  ASSERT_GT(before, 0u);

  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> ended{false};
  std::atomic<bool> done{false};
  std::thread endless([&] {
    harness::RawClient client;
    if (!client.connect(layer().ports().api, 20s) &&
        client.send(layer().postBytes(e.path, R"({"communication":"endless"})"))) {
      // Refused with the read error, or closed without a reply at the write limit.
      std::string seen = client.readUntilClose();
      ended = client.peerClosed() &&
              (seen.empty() || (seen.starts_with("HTTP/1.1 400 ") &&
                                seen.ends_with("Error reading local process communication.")));
    }
    done = true;
  });
  const bool reached =
      eventually([&] { return Peers::to(peers.model(), e.modelPath).size() == 2; });
  // Served while the endless reply is being read.
  auto other = layer().post(e.path, kEnvelope);

  // Until the client has been closed and the run has lasted its time; once past the bound, no
  // longer than until the client has been closed.
  std::size_t peak = before;
  for (;;) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    bool past = peak > before + kBoundKib;
    if ((done && (elapsed >= kRun || past)) || peak > kHardStopKib || elapsed > 30s) break;
    peak = std::max(peak, residentKib(pid).value_or(0));
    std::this_thread::sleep_for(20ms);
  }
  const auto readFor = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Ends the read before it takes more of the machine's memory.
  peers.stop(Side::kModel);
  endless.join();
  std::cout << e.name << ": resident " << before << " KiB before, " << peak << " KiB after "
            << readFor.count() << " ms of reading the endless reply\n";
  RecordProperty("residentGrowthKib", static_cast<int>(peak - before));

  EXPECT_TRUE(reached) << "the endless call never reached the model";
  EXPECT_TRUE(ended) << "the endless call was neither refused nor closed";
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, kAnswer);
  EXPECT_LE(peak, before + kBoundKib) << "the endless reply is held in memory as it grows";

  // Once the model has given up, the process serves as before.
  ASSERT_TRUE(peers.start(Side::kModel));
  auto after = layer().post(e.path, kEnvelope);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, kAnswer);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndlessModelTest, testing::Values(&kGenerate, &kChat),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace layertest
