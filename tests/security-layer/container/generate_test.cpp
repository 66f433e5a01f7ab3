// /generate end to end: the built server between a raw client and fake peers on the fixed
// ports, checking the exact bytes on every hop and every reply the handler can give.

#include "relayFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <thread>

namespace layertest {
namespace {

using support::peer::Cut;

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

TEST_F(GenerateTest, ModelChoiceFollowsTheDecryptedKindTag) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"txt", "qwen:1.5b"},  {"doc", "omniparser"},  {"img", "llava"},        {"TXT", "qwen2:1.5b"},
      {"Doc", "qwen2:1.5b"}, {"img ", "qwen2:1.5b"}, {"image", "qwen2:1.5b"}, {"", "qwen2:1.5b"}};
  for (const auto& [filetype, model] : table) {
    auto reply = layer.post("/generate", "{\"filetype\":" + jsonString(filetype) +
                                             ",\"communication\":\"p\",\"hash\":\"\"}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << filetype;
    auto sent = Peers::to(peers.model(), "/api/generate");
    ASSERT_FALSE(sent.empty());
    GenerateRequest body;
    ASSERT_FALSE(platform::json::read(sent.back().body, body));
    EXPECT_EQ(body.Model, model) << "filetype \"" << filetype << "\"";
  }
}

// One row of the reply table: scripts for the peers, the client's body, and the reply.
struct ReplyCase {
  const char* name;
  std::string body = R"({"filetype":"txt","communication":"q","hash":"x"})";
  std::function<void(Peers&)> script = [](Peers&) {};
  int status = 200;
  std::string reply;
  bool modelCalled = true;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

class GenerateReplyTest : public RelayFixture<testing::TestWithParam<ReplyCase>> {};

TEST_P(GenerateReplyTest, AnswersAsTheTableSays) {
  const ReplyCase& c = GetParam();
  c.script(peers);
  auto reply = layer.post("/generate", c.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, c.reply);
  EXPECT_EQ(Peers::to(peers.model(), "/api/generate").size(), c.modelCalled ? 1u : 0u);
}

ReplySpec status(unsigned code, std::string body) {
  return ReplySpec{.status = code, .body = std::move(body)};
}

const std::string kBadRequestJson = "Error unmarshaling JSON.";
const std::string kAuthConnect = "Error connecting to internal auth API.";
const std::string kAuthStatus = "Error status from internal auth API.";
const std::string kAuthDecode = "Error decoding JSON response from internal auth API.";
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";

INSTANTIATE_TEST_SUITE_P(
    Table, GenerateReplyTest,
    testing::Values(
        ReplyCase{.name = "Answered", .reply = kAnswer},
        ReplyCase{.name = "EmptyBody",
                  .body = "",
                  .status = 400,
                  .reply = kBadRequestJson,
                  .modelCalled = false},
        ReplyCase{.name = "NotJson",
                  .body = "{nope",
                  .status = 400,
                  .reply = kBadRequestJson,
                  .modelCalled = false},
        ReplyCase{.name = "TwoEnvelopes",
                  .body = R"({"communication":"a"}{"communication":"b"})",
                  .status = 400,
                  .reply = kBadRequestJson,
                  .modelCalled = false},
        ReplyCase{.name = "FiletypeNumber",
                  .body = R"({"filetype":1,"communication":"q"})",
                  .status = 400,
                  .reply = kBadRequestJson,
                  .modelCalled = false},
        ReplyCase{.name = "ArrayTopLevel",
                  .body = "[]",
                  .status = 400,
                  .reply = kBadRequestJson,
                  .modelCalled = false},
        ReplyCase{.name = "NullIsTheEmptyEnvelope",
                  .body = "null",
                  .reply = R"({"filetype":"","communication":"enc:answer to ","hash":"h"})"},
        ReplyCase{.name = "DecryptStatus500",
                  .script = [](Peers& p) { p.auth().on("/decrypt", status(500, "{}")); },
                  .status = 400,
                  .reply = kAuthStatus,
                  .modelCalled = false},
        ReplyCase{.name = "DecryptNotJson",
                  .script = [](Peers& p) { p.auth().on("/decrypt", status(200, "<html>")); },
                  .status = 400,
                  .reply = kAuthDecode,
                  .modelCalled = false},
        ReplyCase{.name = "DecryptEmptyBody",
                  .script = [](Peers& p) { p.auth().on("/decrypt", status(200, "  ")); },
                  .status = 400,
                  .reply = kAuthDecode,
                  .modelCalled = false},
        ReplyCase{.name = "DecryptHashNumber",
                  .script =
                      [](Peers& p) {
                        p.auth().on("/decrypt", status(200, R"({"communication":"q","hash":1})"));
                      },
                  .status = 400,
                  .reply = kAuthDecode,
                  .modelCalled = false},
        ReplyCase{
            .name = "DecryptCutBeforeHead",
            .script =
                [](Peers& p) { p.auth().on("/decrypt", ReplySpec{.cutAt = Cut::beforeHead}); },
            .status = 400,
            .reply = kAuthConnect,
            .modelCalled = false},
        ReplyCase{.name = "DecryptFollowedByJunk",
                  .script =
                      [](Peers& p) {
                        p.auth().on("/decrypt",
                                    status(200, R"({"COMMUNICATION":"q"} {"x":1} trailing)"));
                      },
                  .reply = kAnswer},
        ReplyCase{.name = "DecryptGzip",
                  .script =
                      [](Peers& p) {
                        p.auth().on("/decrypt",
                                    ReplySpec{.body = R"({"communication":"q"})", .gzip = true});
                      },
                  .reply = kAnswer},
        ReplyCase{
            .name = "ModelStatus500",
            .script = [](Peers& p) { p.model().on("/api/generate", status(500, "{\"error\":1}")); },
            .status = 400,
            .reply = "Error status from local process."},
        ReplyCase{.name = "ModelNotFoundWithErrorOnly",
                  .script =
                      [](Peers& p) {
                        p.model().on("/api/generate", status(404, R"({"error":"no model"})"));
                      },
                  .status = 400,
                  .reply = "Error status from local process."},
        ReplyCase{.name = "ModelCutMidBody",
                  .script =
                      [](Peers& p) {
                        p.model().on("/api/generate", ReplySpec{.body = R"({"response":"long")",
                                                                .cutAt = Cut::midBody});
                      },
                  .status = 400,
                  .reply = "Error reading local process communication."},
        ReplyCase{.name = "ModelNotJson",
                  .script = [](Peers& p) { p.model().on("/api/generate", status(200, "oops")); },
                  .status = 400,
                  .reply = "Error unmarshaling local process JSON."},
        ReplyCase{.name = "ModelWrongType",
                  .script =
                      [](Peers& p) {
                        p.model().on("/api/generate",
                                     status(200, R"({"response":"a","done":"yes"})"));
                      },
                  .status = 400,
                  .reply = "Error unmarshaling local process JSON."},
        ReplyCase{.name = "ModelIntegerAbove32Bits",
                  .script =
                      [](Peers& p) {
                        p.model().on("/api/generate",
                                     status(200, R"({"response":"big","total_duration":2147483648,)"
                                                 R"("context":[4294967296]})"));
                      },
                  .reply = R"({"filetype":"","communication":"enc:big","hash":"h"})"},
        ReplyCase{
            .name = "ModelErrorOnlyWith200",
            .script =
                [](Peers& p) { p.model().on("/api/generate", status(200, R"({"error":"x"})")); },
            .reply = R"({"filetype":"","communication":"enc:","hash":"h"})"},
        ReplyCase{.name = "ModelGzip",
                  .script =
                      [](Peers& p) {
                        p.model().on("/api/generate",
                                     ReplySpec{.body = R"({"response":"zipped"})", .gzip = true});
                      },
                  .reply = R"({"filetype":"","communication":"enc:zipped","hash":"h"})"},
        ReplyCase{
            .name = "EncryptCutBeforeHead",
            .script =
                [](Peers& p) { p.auth().on("/encrypt", ReplySpec{.cutAt = Cut::beforeHead}); },
            .status = 400,
            .reply = kAuthConnect},
        ReplyCase{.name = "EncryptStatus500",
                  .script = [](Peers& p) { p.auth().on("/encrypt", status(500, "{}")); },
                  .status = 400,
                  .reply = kAuthStatus},
        ReplyCase{.name = "EncryptNotJson",
                  .script = [](Peers& p) { p.auth().on("/encrypt", status(200, "nope")); },
                  .status = 400,
                  .reply = kAuthDecode},
        ReplyCase{.name = "EncryptFiletypeNeverReachesClient",
                  .script =
                      [](Peers& p) {
                        p.auth().on("/encrypt", status(200, R"({"filetype":"img","Communication":)"
                                                            R"("c","HASH":"x"})"));
                      },
                  .reply = R"({"filetype":"","communication":"c","hash":"x"})"},
        ReplyCase{.name = "EncryptNullIsEmpty",
                  .script = [](Peers& p) { p.auth().on("/encrypt", status(200, "null")); },
                  .reply = R"({"filetype":"","communication":"","hash":""})"},
        ReplyCase{.name = "EncryptPercentSignsVerbatim",
                  .script =
                      [](Peers& p) {
                        p.auth().on("/encrypt", status(200, R"({"communication":"%s%d%v"})"));
                      },
                  .reply = R"({"filetype":"","communication":"%s%d%v","hash":""})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GenerateTest, AuthApiDownRefusesWithoutCallingTheModel) {
  peers.stopAuth();
  auto reply = layer.post("/generate", R"({"communication":"q"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, kAuthConnect);
  EXPECT_TRUE(Peers::to(peers.model(), "/api/generate").empty());
}

TEST_F(GenerateTest, ModelDownIsAConnectionError) {
  peers.stopModel();
  auto reply = layer.post("/generate", R"({"communication":"q"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "Error connecting to local process.");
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

TEST_F(GenerateTest, RedirectsOfTheAuthApi) {
  // 307 resends the same body; 302 switches to a GET without a body.
  peers.auth().on("/decrypt", ReplySpec{.status = 307, .location = "/decrypt-again"});
  peers.auth().on("/decrypt-again", ReplySpec{.status = 302, .location = "/decrypt-get"});
  peers.auth().on("/decrypt-get", ReplySpec{.body = R"({"communication":"q"})"});
  auto reply = layer.post("/generate", R"({"communication":"c1"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kAnswer);
  auto again = Peers::to(peers.auth(), "/decrypt-again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].method, "POST");
  EXPECT_EQ(again[0].body, R"({"filetype":"","communication":"c1","hash":""})");
  auto get = Peers::to(peers.auth(), "/decrypt-get");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].method, "GET");
  EXPECT_EQ(get[0].body, "");
}

TEST_F(GenerateTest, RedirectLoopStopsAtTenRequests) {
  peers.auth().on("/decrypt", ReplySpec{.status = 308, .location = "/decrypt"});
  auto reply = layer.post("/generate", R"({"communication":"c1"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, kAuthConnect);
  EXPECT_EQ(Peers::to(peers.auth(), "/decrypt").size(), 10u);
}

TEST_F(GenerateTest, HardPromptReachesTheModelExactly) {
  // Quotes, backslash, control characters, HTML-special characters, U+2028 and one invalid
  // UTF-8 byte, as the client's envelope escapes them.
  const std::string prompt = "say \"hi\" \\ \t\n\x01 <b>&amp; \xe2\x80\xa8 end";
  std::string envelope = "{\"communication\":" + jsonString(prompt + "\xff") + "}";
  auto reply = layer.post("/generate", envelope);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto sent = Peers::to(peers.model(), "/api/generate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"(\u003cb\u003e\u0026amp;)"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"(\u2028)"), std::string::npos);
  EXPECT_NE(sent[0].body.find(R"(\u0001)"), std::string::npos);
  GenerateRequest body;
  ASSERT_FALSE(platform::json::read(sent[0].body, body));
  EXPECT_EQ(body.Prompt, prompt + "\xef\xbf\xbd");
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
  peers.model().on("/api/generate", status(200, "not json secret-answer-42"));
  ASSERT_TRUE(layer.post("/generate", R"({"communication":"secret-prompt-43"})"));
  std::string log = layer.process().stderrText();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace layertest
