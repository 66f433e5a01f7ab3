// Faults of the internal auth API and the model service, against the running executable: a run
// of a few hundred faulty requests leaves no connection and no growing memory behind, and an
// endless model reply costs the client its connection at the write limit while the process goes
// on serving. The reply to each fault is checked in process, in replies_test.

#include "layerProcess.h"
#include "layerRun.h"
#include "processFigures.h"
#include "relayCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace layertest {
namespace {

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

  Peers peers;

 private:
  std::optional<Layer> server_;
};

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
        applyFault(peers, c, *e);
        for (int i = 0; i < kRepeats; ++i) {
          ASSERT_TRUE(answered(*e, c.status, c.body)) << e->name << c.name;
          ++served;
        }
        ASSERT_TRUE(peers.restore());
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
    return std::string(chat.Messages.back().Content);
  }
  GenerateRequest single;
  if (!platform::json::read(request.body, single)) return single.prompt;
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

  Peers peers;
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
  peers.stop(Side::model);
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
  ASSERT_TRUE(peers.start(Side::model));
  auto after = layer().post(e.path, kEnvelope);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, kAnswer);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndlessModelTest, testing::Values(&kGenerate, &kChat),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace layertest
