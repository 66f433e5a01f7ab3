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
  const char* Name;
  std::string Path;
  std::string ModelPath;
  Script Answer;
};

void PrintTo(const Endpoint* e, std::ostream* out) {
  *out << e->Name;
}

const Endpoint kGenerate{"Generate", "/generate", "/api/generate", answerGenerate};
const Endpoint kChat{"Chat", "/chat", "/api/chat", answerChat};

// In a FaultCase, the model path of the endpoint under test.
const std::string kModelPath = "{model}";

struct FaultCase {
  const char* Name;
  Side Peer;
  // The path the fault is scripted on ("/decrypt", "/encrypt" or kModelPath); empty: the peer is
  // stopped and its port refuses connections.
  std::string Path;
  std::function<Script(const Endpoint&)> Fault;
  int Status = 400;
  std::string Body;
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
    reply.Delay = delay;
    return reply;
  };
}

const std::string kNotHttp = "\x16\x03\x01\x00\x05hello, this is not HTTP\r\n\r\n"s;
const ReplySpec kFalseGzip{.Headers = {{"Content-Encoding", "gzip"}},
                           .Body = R"({"communication":"q"})"};

const std::vector<FaultCase>& faultTable() {
  static const std::vector<FaultCase> table = {
      {"AuthRefusesConnections", Side::kAuth, "", {}, 400, kAuthConnect},
      {"DecryptSlow", Side::kAuth, "/decrypt",
       [](const Endpoint&) { return delayed(echoDecrypt, 300ms); }, 200, kAnswer},
      {"DecryptCutMidHead", Side::kAuth, "/decrypt",
       always({.Body = R"({"communication":"q"})", .CutAt = Cut::kMidHead}), 400, kAuthConnect},
      {"DecryptCutMidBody", Side::kAuth, "/decrypt",
       always({.Body = R"({"communication":"q","hash":"x"})", .CutAt = Cut::kMidBody}), 400,
       kAuthDecode},
      {"DecryptNotHttp", Side::kAuth, "/decrypt", always({.Raw = kNotHttp}), 400, kAuthConnect},
      {"DecryptEndless", Side::kAuth, "/decrypt", always({.Endless = true}), 400, kAuthDecode},
      {"DecryptEndlessChunked", Side::kAuth, "/decrypt",
       always({.Frame = Framing::kChunked, .Endless = true}), 400, kAuthDecode},
      {"DecryptFalseGzip", Side::kAuth, "/decrypt", always(kFalseGzip), 400, kAuthDecode},
      {"EncryptCutMidHead", Side::kAuth, "/encrypt",
       always({.Body = R"({"communication":"c"})", .CutAt = Cut::kMidHead}), 400, kAuthConnect},
      {"EncryptNotHttp", Side::kAuth, "/encrypt", always({.Raw = kNotHttp}), 400, kAuthConnect},
      {"EncryptEndless", Side::kAuth, "/encrypt", always({.Endless = true}), 400, kAuthDecode},
      {"EncryptRedirectLoop", Side::kAuth, "/encrypt",
       always({.Status = 307, .Location = "/encrypt"}), 400, kAuthConnect},
      {"ModelRefusesConnections", Side::kModel, "", {}, 400, kModelConnect},
      {"ModelSlow", Side::kModel, kModelPath,
       [](const Endpoint& e) { return delayed(e.Answer, 300ms); }, 200, kAnswer},
      {"ModelCutMidHead", Side::kModel, kModelPath,
       always({.Body = R"({"response":"a"})", .CutAt = Cut::kMidHead}), 400, kModelConnect},
      {"ModelCutMidBody", Side::kModel, kModelPath,
       always({.Body = R"({"response":"a","message":{"content":"a"}})", .CutAt = Cut::kMidBody}),
       400, kModelRead},
      {"ModelNotHttp", Side::kModel, kModelPath, always({.Raw = kNotHttp}), 400, kModelConnect},
      {"ModelFalseGzip", Side::kModel, kModelPath, always(kFalseGzip), 400, kModelRead},
      {"ModelRedirectLoop", Side::kModel, kModelPath,
       [](const Endpoint& e) { return fixed({.Status = 308, .Location = e.ModelPath}); }, 400,
       kModelConnect},
      {"ModelRedirectToClosedPort", Side::kModel, kModelPath,
       [](const Endpoint& e) {
         return fixed(
             {.Status = 307,
              .Location = "http://127.0.0.1:" + std::to_string(harness::freePort()) + e.ModelPath});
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
    if (c.Path.empty()) {
      peers.stop(c.Peer);
    } else {
      peers.of(c.Peer).on(c.Path == kModelPath ? e.ModelPath : c.Path, c.Fault(e));
    }
  }
  bool undo(const FaultCase& c) {
    if (c.Path.empty()) return peers.start(c.Peer);
    peers.script(c.Peer);
    return true;
  }

  testing::AssertionResult answered(const Endpoint& e, int status, const std::string& body) {
    auto reply = layer().post(e.Path, kEnvelope);
    if (!reply) return testing::AssertionFailure() << "no reply";
    if (reply->Status != status || reply->Body != body ||
        reply->header("Content-Type") != "application/json") {
      return testing::AssertionFailure() << "reply\n" << reply->Raw;
    }
    if (layer().process().wait(0ms)) return testing::AssertionFailure() << "the process ended";
    return testing::AssertionSuccess();
  }

  FaultPeers peers;

 private:
  std::optional<Layer> server_;
};

struct FaultParam {
  const FaultCase* Case;
  const Endpoint* Target;
};

void PrintTo(const FaultParam& p, std::ostream* out) {
  *out << p.Target->Name << p.Case->Name;
}

class FaultReplyTest : public FaultsTest, public testing::WithParamInterface<FaultParam> {};

TEST_P(FaultReplyTest, DefinedReplyAndTheNextRequestIsServed) {
  const FaultCase& c = *GetParam().Case;
  const Endpoint& e = *GetParam().Target;
  apply(c, e);
  EXPECT_TRUE(answered(e, c.Status, c.Body));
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
                           return std::string(info.param.Target->Name) + info.param.Case->Name;
                         });

// A peer that reads a call's request on a kept-alive connection and closes it without replying
// sees that request once: the call fails with the connect-failure text, it is not sent again.
struct BrokenCallCase {
  const char* Name;
  Side Peer;
  std::string Path;  // "/decrypt", "/encrypt" or kModelPath
  std::string Body;
};

void PrintTo(const BrokenCallCase& c, std::ostream* out) {
  *out << c.Name;
}

class BrokenCallTest
    : public FaultsTest,
      public testing::WithParamInterface<std::tuple<BrokenCallCase, const Endpoint*>> {};

TEST_P(BrokenCallTest, FailsWithTheConnectTextAndIsSentOnce) {
  const BrokenCallCase& c = std::get<0>(GetParam());
  const Endpoint& e = *std::get<1>(GetParam());
  const std::string path = c.Path == kModelPath ? e.ModelPath : c.Path;
  // Every runtime thread keeps a pooled connection to both peers once it has served a request.
  const unsigned warmUp = 2 * std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < warmUp; ++i) ASSERT_TRUE(answered(e, 200, kAnswer));
  const std::size_t before = Peers::to(peers.of(c.Peer), path).size();
  peers.of(c.Peer).on(path, fixed({.CutAt = Cut::kBeforeHead}));
  EXPECT_TRUE(answered(e, 400, c.Body));
  EXPECT_EQ(Peers::to(peers.of(c.Peer), path).size(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BrokenCallTest,
    testing::Combine(
        testing::Values(BrokenCallCase{"Decrypt", Side::kAuth, "/decrypt", kAuthConnect},
                        BrokenCallCase{"Model", Side::kModel, kModelPath, kModelConnect},
                        BrokenCallCase{"Encrypt", Side::kAuth, "/encrypt", kAuthConnect}),
        testing::Values(&kGenerate, &kChat)),
    [](const auto& info) {
      return std::string(std::get<1>(info.param)->Name) + std::get<0>(info.param).Name;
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
          ASSERT_TRUE(answered(*e, c.Status, c.Body)) << e->Name << c.Name;
          ++served;
        }
        ASSERT_TRUE(undo(c));
        ASSERT_TRUE(answered(*e, 200, kAnswer)) << e->Name << c.Name << ": after the fault";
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
  if (!platform::json::read(request.Body, chat) && !chat.Messages.empty()) {
    return chat.Messages.back().Content;
  }
  GenerateRequest single;
  if (!platform::json::read(request.Body, single)) return single.Prompt;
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
      server_.emplace(LayerOptions{.ShortLimits = true, .ConfigText = ""});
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
  peers.model().on(e.ModelPath, [&e](const RecordedRequest& r) {
    if (promptOf(r) != "endless") return e.Answer(r);
    return ReplySpec{.Endless = true};
  });
  ASSERT_TRUE(layer().post(e.Path, kEnvelope));
  const std::size_t before = residentKib(pid).value_or(0);
  ASSERT_GT(before, 0u);

  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> ended{false};
  std::atomic<bool> done{false};
  std::thread endless([&] {
    harness::RawClient client;
    if (!client.connect(layer().ports().Api, 20s) &&
        client.send(layer().postBytes(e.Path, R"({"communication":"endless"})"))) {
      // Refused with the read error, or closed without a reply at the write limit.
      std::string seen = client.readUntilClose();
      ended = client.peerClosed() &&
              (seen.empty() || (seen.starts_with("HTTP/1.1 400 ") &&
                                seen.ends_with("Error reading local process communication.")));
    }
    done = true;
  });
  const bool reached =
      eventually([&] { return Peers::to(peers.model(), e.ModelPath).size() == 2; });
  // Served while the endless reply is being read.
  auto other = layer().post(e.Path, kEnvelope);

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
  std::cout << e.Name << ": resident " << before << " KiB before, " << peak << " KiB after "
            << readFor.count() << " ms of reading the endless reply\n";
  RecordProperty("residentGrowthKib", static_cast<int>(peak - before));

  EXPECT_TRUE(reached) << "the endless call never reached the model";
  EXPECT_TRUE(ended) << "the endless call was neither refused nor closed";
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Body, kAnswer);
  EXPECT_LE(peak, before + kBoundKib) << "the endless reply is held in memory as it grows";

  // Once the model has given up, the process serves as before.
  ASSERT_TRUE(peers.start(Side::kModel));
  auto after = layer().post(e.Path, kEnvelope);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Body, kAnswer);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndlessModelTest, testing::Values(&kGenerate, &kChat),
                         [](const auto& info) { return std::string(info.param->Name); });

}  // namespace
}  // namespace layertest
