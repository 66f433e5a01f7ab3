// The 64 MiB limit on a request body of /generate and /chat, against the running executable: a
// larger Content-Length is refused before any body byte is read, and a chunked body once it
// passes the limit, both with 400 "Error reading request." and a closed connection, no peer
// called and no history entry; a body of exactly the limit is relayed.

#include "relayFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace layertest {
namespace {

constexpr std::size_t kLimit = std::size_t{64} << 20;
const std::string kRefused = "Error reading request.";
const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";

enum class Framing { overLength, chunkedPast, exactlyAtLimit };

struct BodyCase {
  const char* name;
  Framing frame;
};

void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.name;
}

using BodyLimitTest = RelayFixture<testing::TestWithParam<std::tuple<BodyCase, const char*>>>;

// An envelope of exactly `size` bytes.
std::string envelopeOf(std::size_t size) {
  const std::string head = R"({"filetype":"txt","communication":")";
  const std::string tail = R"(","hash":"x"})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    char size[20];
    out.append(size,
               static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", part.size())));
    out.append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

TEST_P(BodyLimitTest, RefusedPastTheLimitRelayedAtIt) {
  const auto& [c, path] = GetParam();
  // Small answers, so that only the request is large.
  peers.model().on("/api/generate", ReplySpec{.body = R"({"response":"short"})"});
  peers.model().on("/api/chat", ReplySpec{.body = R"({"message":{"content":"short"}})"});
  const std::size_t historyBefore = chatHistoryLength(layer, peers, kEnvelope);
  ASSERT_GT(historyBefore, 0u);
  const std::size_t decryptsBefore = Peers::to(peers.auth(), "/decrypt").size();

  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().api, 60s));
  const std::string head = "POST " + std::string(path) +
                           " HTTP/1.1\r\nHost: " + layer.hostHeader() +
                           "\r\nContent-Type: application/json\r\n";
  std::optional<harness::Reply> reply;
  switch (c.frame) {
    case Framing::overLength:
      // Nothing of the body is sent: the refusal may not wait for it.
      ASSERT_TRUE(client.send(head + "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n"));
      reply = client.readReply();
      break;
    case Framing::chunkedPast:
      // The refusal may come, and the connection close, while the rest is still being sent.
      (void)client.send(head + "Transfer-Encoding: chunked\r\n\r\n" +
                        chunked(envelopeOf(kLimit + 1), 1 << 20));
      reply = client.readReply();
      break;
    case Framing::exactlyAtLimit:
      ASSERT_TRUE(client.send(head + "Content-Length: " + std::to_string(kLimit) + "\r\n\r\n" +
                              envelopeOf(kLimit)));
      reply = client.readReply();
      break;
  }
  ASSERT_TRUE(reply) << "no reply";
  const bool chat = std::string_view(path) == "/chat";
  if (c.frame == Framing::exactlyAtLimit) {
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"filetype":"","communication":"enc:short","hash":"h"})");
    EXPECT_EQ(Peers::to(peers.auth(), "/decrypt").size(), decryptsBefore + 1);
  } else {
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, kRefused);
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    EXPECT_EQ(client.readUntilClose(), "");
    EXPECT_TRUE(client.peerClosed());
    EXPECT_EQ(Peers::to(peers.auth(), "/decrypt").size(), decryptsBefore);
  }
  const bool appended = chat && c.frame == Framing::exactlyAtLimit;
  EXPECT_EQ(chatHistoryLength(layer, peers, kEnvelope), historyBefore + 1 + (appended ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyLimitTest,
    testing::Combine(testing::Values(BodyCase{"ContentLengthOverTheLimit", Framing::overLength},
                                     BodyCase{"ChunkedPastTheLimit", Framing::chunkedPast},
                                     BodyCase{"ExactlyAtTheLimit", Framing::exactlyAtLimit}),
                     testing::Values("/generate", "/chat")),
    [](const auto& info) {
      return std::string(std::get<1>(info.param) + 1) + std::get<0>(info.param).name;
    });

}  // namespace
}  // namespace layertest
