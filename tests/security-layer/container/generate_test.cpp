// /generate end to end: the built server between a raw client and fake peers on the fixed
// ports, checking the exact bytes on every hop, a body the server cannot read, concurrent
// requests and the log. Every reply of the handler is checked in process, in replies_test.

#include "relayFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace layertest {
namespace {

using GenerateTest = RelayFixture<>;

TEST_F(GenerateTest, RelaysExactBytesOnEveryHop) {
  auto reply =
      layer.post("/generate", R"({"Filetype":"txt","communication":"abc","extra":[1,{"x":2}]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, R"({"filetype":"","communication":"enc:answer to abc","hash":"h"})");

  auto decrypt = Peers::to(peers.auth(), "/decrypt");
  ASSERT_EQ(decrypt.size(), 1u);
  EXPECT_EQ(decrypt[0].method, "POST");
  EXPECT_EQ(decrypt[0].header("Content-Type"), "application/json");
  EXPECT_EQ(decrypt[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(decrypt[0].body, R"({"filetype":"txt","communication":"abc","hash":""})");

  auto generate = Peers::to(peers.model(), "/api/generate");
  ASSERT_EQ(generate.size(), 1u);
  EXPECT_EQ(generate[0].body, R"({"model": "qwen:1.5b", "prompt": "abc", "stream": false })");

  auto encrypt = Peers::to(peers.auth(), "/encrypt");
  ASSERT_EQ(encrypt.size(), 1u);
  EXPECT_EQ(encrypt[0].body, R"({"filetype":"","communication":"answer to abc","hash":""})");
}

TEST_F(GenerateTest, UnreadableBodyIsAReadError) {
  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().api));
  ASSERT_TRUE(client.send("POST /generate HTTP/1.1\r\nHost: " + layer.hostHeader() +
                          "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto reply = client.readReply();
  // A malformed chunk either fails the handler's read or is refused by the server itself.
  if (reply) {
    EXPECT_EQ(reply->status, 400);
    if (reply->header("Content-Type") == "application/json") {
      EXPECT_EQ(reply->body, "Error reading request.");
    }
  }
  EXPECT_TRUE(Peers::to(peers.auth(), "/decrypt").empty());
}

TEST_F(GenerateTest, ConcurrentRequestsAreAnsweredIndependently) {
  peers.model().on("/api/generate", [](const RecordedRequest& r) {
    ReplySpec reply = answerGenerate(r);
    reply.delay = std::chrono::milliseconds(r.body.find("slow") != std::string::npos ? 400 : 0);
    return reply;
  });
  std::optional<harness::Reply> slow, fast;
  std::thread first([&] { slow = layer.post("/generate", R"({"communication":"slow"})"); });
  std::thread second([&] { fast = layer.post("/generate", R"({"communication":"fast"})"); });
  first.join();
  second.join();
  ASSERT_TRUE(slow && fast);
  EXPECT_EQ(slow->body, R"({"filetype":"","communication":"enc:answer to slow","hash":"h"})");
  EXPECT_EQ(fast->body, R"({"filetype":"","communication":"enc:answer to fast","hash":"h"})");
}

TEST_F(GenerateTest, PromptsAndAnswersNeverReachTheLog) {
  ASSERT_TRUE(layer.post("/generate", R"({"communication":"secret-prompt-42"})"));
  peers.model().on("/api/generate", ReplySpec{.body = "not json secret-answer-42"});
  ASSERT_TRUE(layer.post("/generate", R"({"communication":"secret-prompt-43"})"));
  std::string log = layer.process().stderrText();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace layertest
