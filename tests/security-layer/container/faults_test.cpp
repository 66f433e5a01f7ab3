// Faults of the internal auth API and the model service, against the running executable: every
// client request gets its defined reply and the process keeps serving; a run of a few hundred
// faulty requests leaves no connection and no growing memory behind; and an endless model reply
// costs the client its connection at the write limit while the process goes on serving.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"
#include "processFigures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace layertest {
namespace {

using support::peer::Cut;
using support::peer::Framing;
using support::peer::Script;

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
  bool listening() const {
    return auth_ && auth_->listening() && model_ && model_->listening();
  }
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

const std::string kNotHttp = std::string("\x16\x03\x01\x00\x05hello, this is not HTTP\r\n\r\n", 31);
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
         return fixed({.Status = 307, .Location = "http://127.0.0.1:" +
                                                  std::to_string(harness::freePort()) +
                                                  e.ModelPath});
       },
       400, kModelConnect},
  };
  return table;
}

class FaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }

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
    auto reply = layer.post(e.Path, kEnvelope);
    if (!reply) return testing::AssertionFailure() << "no reply";
    if (reply->Status != status || reply->Body != body ||
        reply->header("Content-Type") != "application/json") {
      return testing::AssertionFailure() << "reply\n" << reply->Raw;
    }
    if (layer.process().wait(0ms)) return testing::AssertionFailure() << "the process ended";
    return testing::AssertionSuccess();
  }

  FaultPeers peers;
  Layer layer;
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

// Every fault of the table, on both endpoints, a few times each, with a normal request after
// each fault: first as a warm-up, then once more. Descriptors must come back to their level
// before the run, and resident memory must not keep growing from one round to the next.
TEST_F(FaultsTest, AFewHundredFaultsLeaveNoConnectionOrMemoryBehind) {
  constexpr int kRepeats = 4;
  // Pooled connections to the peers are ended by the peers; what stays open beyond the level
  // is at most a connection or two still being closed.
  constexpr std::size_t kSlack = 4;
  constexpr std::size_t kGrowthKib = 8 * 1024;
  const int pid = layer.process().pid();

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

  for (int r = 0; r < std::atoi(getenv("ROUNDS") ? getenv("ROUNDS") : "1"); ++r) {
    round();
    peers.closeIdle();
    std::cout << "round " << r << " rss " << residentKib(pid).value_or(0) << " fds " << descriptorsSettled(pid, level + kSlack) << "\n";
  }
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

// The handler reads whole model replies with no size limit, and the only time limit of the
// call is the connect limit: an endless reply is read until the model gives up. The client's
// connection is closed at the (shortened) write limit; meanwhile the process serves others.
class EndlessModelTest : public testing::TestWithParam<const Endpoint*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }

  FaultPeers peers;
  Layer layer{LayerOptions{.ShortLimits = true, .ConfigText = ""}};
};

TEST_P(EndlessModelTest, ClientClosedAtTheWriteLimitOthersServedMemoryBounded) {
  const Endpoint& e = *GetParam();
  // How far the process may grow while one endless reply is read for a few seconds.
  constexpr std::size_t kBoundKib = 256 * 1024;
  const int pid = layer.process().pid();
  peers.model().on(e.ModelPath, [&e](const RecordedRequest& r) {
    if (r.Body.find("endless") == std::string::npos) return e.Answer(r);
    return ReplySpec{.PieceSize = 16 * 1024, .Endless = true};
  });
  ASSERT_TRUE(layer.post(e.Path, kEnvelope));
  std::size_t residentBefore = residentKib(pid).value_or(0);
  ASSERT_GT(residentBefore, 0u);

  std::size_t peak = residentBefore;
  std::atomic<bool> reading{true};
  std::thread sampler([&] {
    while (reading) {
      peak = std::max(peak, residentKib(pid).value_or(0));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto started = std::chrono::steady_clock::now();
  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().Api, 20s));
  ASSERT_TRUE(client.send(layer.postBytes(e.Path, R"({"communication":"endless"})")));
  EXPECT_EQ(client.readUntilClose(), "");
  EXPECT_TRUE(client.peerClosed()) << "still open after 20 s";

  // The endless read goes on; another request is still answered.
  auto other = layer.post(e.Path, kEnvelope);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Body, kAnswer);
  std::this_thread::sleep_until(started + 3s);
  reading = false;
  sampler.join();
  std::size_t readingFor =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count();
  std::cout << e.Name << ": resident " << residentBefore << " KiB before, peak " << peak
            << " KiB while the endless reply was read for " << readingFor << " ms\n";
  RecordProperty("residentGrowthKib", static_cast<int>(peak - residentBefore));
  EXPECT_LE(peak, residentBefore + kBoundKib);

  // Once the model gives up, the handler ends and the process serves as before.
  peers.stop(Side::kModel);
  ASSERT_TRUE(peers.start(Side::kModel));
  auto after = layer.post(e.Path, kEnvelope);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Body, kAnswer);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndlessModelTest, testing::Values(&kGenerate, &kChat),
                         [](const auto& info) { return std::string(info.param->Name); });

}  // namespace
}  // namespace layertest
