// The statuses of the auth API that the relay takes for success: 200 to 299, at both ends of the
// range and just past them. A 101 is the one status below 200 the client hands over (it skips
// the other interim replies); it is refused like a 300.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "relayFixture.h"

namespace layertest {
namespace {

struct StatusCase {
  const char* name;
  unsigned status;
  int expected;
  std::string reply;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kRefused = "Error status from internal auth API.";
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";

class AuthStatus : public RelayFixture<testing::TestWithParam<StatusCase>> {};

TEST_P(AuthStatus, OnlyTheTwoHundredsAreSuccess) {
  const StatusCase& c = GetParam();
  const std::string envelope = R"({"filetype":"txt","communication":"q","hash":"x"})";
  peers.auth().on("/decrypt", [&c](const RecordedRequest& request) {
    ReplySpec reply = echoDecrypt(request);
    reply.status = c.status;
    return reply;
  });
  auto reply = layer.post("/generate", envelope);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.expected);
  EXPECT_EQ(reply->body, c.reply);
  EXPECT_EQ(Peers::to(peers.model(), "/api/generate").size(), c.expected == 200 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, AuthStatus,
                         testing::Values(StatusCase{"SwitchingProtocols", 101, 400, kRefused},
                                         StatusCase{"FirstSuccess", 200, 200, kAnswer},
                                         StatusCase{"LastSuccess", 299, 200, kAnswer},
                                         StatusCase{"FirstRedirection", 300, 400, kRefused}),
                         [](const testing::TestParamInfo<StatusCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace layertest
