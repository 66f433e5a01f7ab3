// A hung peer, against the running executable with shortened time limits: requests wait on a
// model that stalls after its reply head, one that never sends a head, or a /decrypt that
// stalls. Once the write limit has closed every client's connection, the layer gives up its
// upstream calls: its descriptors come back to their level before, the hung peer sees every
// connection closed, no /encrypt is made for an answer nobody can receive, and /chat keeps the
// entries it appended.

#include "processFigures.h"
#include "relayFixture.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace layertest {
namespace {

using support::peer::Script;
using support::peer::Stall;

const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";

struct HangCase {
  const char* name;
  bool onAuth;  // /decrypt hangs, else the model's call
  Stall stallAt;
};

struct Endpoint {
  const char* name;
  std::string path;
  std::string modelPath;
  Script answer;
};

void PrintTo(const HangCase& c, std::ostream* out) {
  *out << c.name;
}
void PrintTo(const Endpoint& e, std::ostream* out) {
  *out << e.name;
}

using HungPeerTest =
    RelayFixture<testing::TestWithParam<std::tuple<HangCase, Endpoint>>, /*ShortLimits=*/true>;

TEST_P(HungPeerTest, UpstreamCallsEndWithTheWriteLimit) {
  constexpr std::size_t kRequests = 20;
  const auto& [c, e] = GetParam();
  FakePeer& hanging = c.onAuth ? peers.auth() : peers.model();
  const std::string path = c.onAuth ? "/decrypt" : e.modelPath;
  const int pid = layer.process().pid();

  for (int i = 0; i < 4; ++i) {
    auto reply = layer.post(e.path, kEnvelope);
    ASSERT_TRUE(reply && reply->status == 200);
  }
  const std::size_t historyBefore = chatHistoryLength(layer, peers, kEnvelope);
  ASSERT_GT(historyBefore, 0u);
  const std::size_t level = restingDescriptors(peers, pid);
  ASSERT_GT(level, 0u);
  const std::size_t encryptsBefore = Peers::to(peers.auth(), "/encrypt").size();
  const std::size_t hungBefore = Peers::to(hanging, path).size();

  hanging.on(path, ReplySpec{.body = "{}", .stallAt = c.stallAt});
  std::vector<harness::RawClient> clients(kRequests);
  for (auto& client : clients) {
    ASSERT_FALSE(client.connect(layer.ports().api, 20s));
    ASSERT_TRUE(client.send(layer.postBytes(e.path, kEnvelope)));
  }
  ASSERT_TRUE(eventually([&] { return Peers::to(hanging, path).size() == hungBefore + kRequests; }))
      << "not every request reached the hung peer";

  // The write limit closes each client's connection without a reply.
  for (auto& client : clients) {
    EXPECT_EQ(client.readUntilClose(), "");
    EXPECT_TRUE(client.peerClosed());
  }
  EXPECT_TRUE(eventually([&] { return hanging.openConnections() == 0; }))
      << hanging.openConnections() << " connections to the hung peer are still open";
  EXPECT_EQ(Peers::to(peers.auth(), "/encrypt").size(), encryptsBefore);
  EXPECT_LE(restingDescriptors(peers, pid), level);

  // The process serves as before, and /chat kept what it appended.
  hanging.on(path, c.onAuth ? Script(echoDecrypt) : e.answer);
  auto after = layer.post(e.path, kEnvelope);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  const bool appends = e.path == "/chat" && !c.onAuth;
  EXPECT_EQ(chatHistoryLength(layer, peers, kEnvelope),
            historyBefore + (appends ? kRequests : 0) + (e.path == "/chat" ? 2 : 1));
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, HungPeerTest,
    testing::Combine(testing::Values(HangCase{"ModelAfterHead", false, Stall::afterHead},
                                     HangCase{"ModelBeforeHead", false, Stall::beforeHead},
                                     HangCase{"DecryptStalls", true, Stall::beforeHead}),
                     testing::Values(Endpoint{"Generate", "/generate", "/api/generate",
                                              answerGenerate},
                                     Endpoint{"Chat", "/chat", "/api/chat", answerChat})),
    [](const auto& info) {
      return std::string(std::get<1>(info.param).name) + std::get<0>(info.param).name;
    });

}  // namespace
}  // namespace layertest
