#pragma once
// The built server with both fake peers on their fixed ports, for tests of the prompt relay.
// The server's log is printed when a test fails.

#include "layerProcess.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <iostream>

namespace layertest {

template <class Base = testing::Test>
class RelayFixture : public Base {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  }
  void TearDown() override {
    if (this->HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }

  Peers peers;
  Layer layer;
};

}  // namespace layertest
