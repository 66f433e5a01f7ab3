#pragma once
// The built server with both fake peers on their fixed ports, for tests of the prompt relay;
// with `ShortLimits`, the twin whose time limits are divided by ten. The server's log is printed
// when a test fails.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"
#include "processFigures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <thread>

namespace layertest {

// The descriptor count once both peers have closed their idle connections and the layer has
// dropped its pooled ones: read until it stops falling.
inline std::size_t restingDescriptors(Peers& peers, int pid) {
  peers.auth().closeIdle();
  peers.model().closeIdle();
  std::size_t last = openDescriptors(pid).value_or(0);
  for (int same = 0, tries = 0; same < 3 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = openDescriptors(pid).value_or(0);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The number of messages the model was sent with one /chat request of `envelope` (the request
// adds one); 0 when the request or the model call failed.
inline std::size_t chatHistoryLength(Layer& layer, Peers& peers, const std::string& envelope) {
  auto reply = layer.post("/chat", envelope);
  auto sent = Peers::to(peers.model(), "/api/chat");
  ChatRequest body;
  if (!reply || reply->status != 200 || sent.empty() ||
      platform::json::read(sent.back().body, body)) {
    return 0;
  }
  return body.Messages.size();
}

template <class Base = testing::Test, bool ShortLimits = false>
class RelayFixture : public Base {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    ASSERT_TRUE(layer.ready() && allListening(layer.ports())) << layer.process().stderrText();
  }
  void TearDown() override {
    if (this->HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }

  Peers peers;
  Layer layer{LayerOptions{.shortLimits = ShortLimits, .configText = ""}};
};

}  // namespace layertest
