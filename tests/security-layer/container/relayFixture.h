#pragma once
// The built server with both fake peers on their fixed ports, for tests of the prompt relay;
// with `ShortLimits`, the twin whose time limits are divided by ten. The server's log is printed
// when a test fails.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <iostream>

namespace layertest {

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
  Layer layer{LayerOptions{.ShortLimits = ShortLimits, .ConfigText = ""}};
};

}  // namespace layertest
