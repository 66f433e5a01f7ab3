// /chat end to end: the process-wide history as the model sees it, request after request and
// under concurrent callers, against fake peers on the fixed ports.

#include "relayFixture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <thread>

namespace layertest {
namespace {

using support::peer::Cut;

template <class Base = testing::Test>
class ChatFixture : public RelayFixture<Base> {
 protected:
  using RelayFixture<Base>::peers;
  using RelayFixture<Base>::layer;

  std::optional<harness::Reply> say(std::string_view prompt, std::string_view filetype = "") {
    return layer.post("/chat", "{\"filetype\":" + jsonString(filetype) +
                                   ",\"communication\":" + jsonString(prompt) + "}");
  }

  // The contents of the messages of the last conversation call the model received.
  std::vector<std::string> lastHistory() {
    auto calls = Peers::to(peers.model(), "/api/chat");
    if (calls.empty()) return {};
    ChatRequest body;
    EXPECT_FALSE(platform::json::read(calls.back().body, body)) << calls.back().body;
    std::vector<std::string> contents;
    for (auto& m : body.Messages) {
      EXPECT_EQ(m.Role, "user");
      contents.push_back(m.Content);
    }
    return contents;
  }
};

using ChatTest = ChatFixture<>;

TEST_F(ChatTest, EveryRequestCarriesTheWholeHistoryOfPrompts) {
  auto first = say("p1", "txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"filetype":"","communication":"enc:answer to p1","hash":"h"})");
  auto calls = Peers::to(peers.model(), "/api/chat");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body,
            R"({"model":"qwen2:1.5b","messages":[{"role":"user","content":"p1"}],"stream":false})");

  ASSERT_TRUE(say("p2 \"quoted\" <tag>"));
  ASSERT_TRUE(say("p3"));
  calls = Peers::to(peers.model(), "/api/chat");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].body, R"({"model":"qwen2:1.5b","messages":[{"role":"user","content":"p1"},)"
                           R"({"role":"user","content":"p2 \"quoted\" \u003ctag\u003e"},)"
                           R"({"role":"user","content":"p3"}],"stream":false})");
  // The answers never join the history.
  EXPECT_EQ(calls[2].body.find("answer"), std::string::npos);
}

TEST_F(ChatTest, ModelChoiceFollowsTheConversationTable) {
  const std::vector<std::pair<std::string, std::string>> table = {{"txt", "qwen2:1.5b"},
                                                                  {"doc", "omniparser"},
                                                                  {"img", "llava"},
                                                                  {"TXT", "qwen2:1.5b"},
                                                                  {"", "qwen2:1.5b"}};
  for (const auto& [filetype, model] : table) {
    ASSERT_TRUE(say("x", filetype));
    auto calls = Peers::to(peers.model(), "/api/chat");
    ChatRequest body;
    ASSERT_FALSE(platform::json::read(calls.back().body, body));
    EXPECT_EQ(body.Model, model) << "filetype \"" << filetype << "\"";
  }
}

TEST_F(ChatTest, ASecondCallerSeesTheFirstCallersPrompts) {
  // Each say() is a connection of its own: the history is not divided by caller.
  ASSERT_TRUE(say("from caller one"));
  ASSERT_TRUE(say("from caller two"));
  EXPECT_EQ(lastHistory(), (std::vector<std::string>{"from caller one", "from caller two"}));
}

TEST_F(ChatTest, AnEntryStaysWhenTheModelFails) {
  ASSERT_TRUE(say("one"));
  peers.model().on("/api/chat", ReplySpec{.status = 500, .body = "{}"});
  auto failed = say("two");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  EXPECT_EQ(failed->body, "Error status from local process.");
  peers.model().on("/api/chat", ReplySpec{.body = "x", .cutAt = Cut::beforeHead});
  failed = say("three");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, "Error connecting to local process.");
  peers.model().on("/api/chat", answerChat);
  ASSERT_TRUE(say("four"));
  EXPECT_EQ(lastHistory(), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST_F(ChatTest, RefusedRequestsAddNothing) {
  ASSERT_TRUE(say("kept"));
  for (std::string body : {"", "{", R"({"a":1}{"b":2})", "[1]", R"({"filetype":7})"}) {
    auto reply = layer.post("/chat", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << body;
    EXPECT_EQ(reply->body, "Error unmarshaling JSON.") << body;
  }
  peers.auth().on("/decrypt", ReplySpec{.status = 503, .body = "{}"});
  auto refused = say("not kept");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "Error status from internal auth API.");
  peers.auth().on("/decrypt", echoDecrypt);

  auto null = layer.post("/chat", "null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->status, 200);
  EXPECT_EQ(lastHistory(), (std::vector<std::string>{"kept", ""}));
  EXPECT_EQ(Peers::to(peers.model(), "/api/chat").size(), 2u);
}

TEST_F(ChatTest, UnreadableBodyAddsNothing) {
  ASSERT_TRUE(say("kept"));
  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().api));
  // Announces more than it sends, then stops sending.
  ASSERT_TRUE(client.send("POST /chat HTTP/1.1\r\nHost: " + layer.hostHeader() +
                          "\r\nContent-Length: 100\r\n\r\n{\"communication\":"));
  client.shutdownWrite();
  auto reply = client.readReply();
  if (reply) {
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "Error reading request.");
  }
  ASSERT_TRUE(say("after"));
  EXPECT_EQ(lastHistory(), (std::vector<std::string>{"kept", "after"}));
}

struct ModelReplyCase {
  const char* name;
  std::string body;
  int status;
  std::string reply;
};

void PrintTo(const ModelReplyCase& c, std::ostream* out) {
  *out << c.name;
}

class ChatModelReplyTest : public ChatFixture<testing::TestWithParam<ModelReplyCase>> {};

TEST_P(ChatModelReplyTest, DecodesTheAnswerAsTheTableSays) {
  peers.model().on("/api/chat", ReplySpec{.body = GetParam().body});
  auto reply = say("q");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, GetParam().status);
  EXPECT_EQ(reply->body, GetParam().reply);
}

const std::string kUnmarshal = "Error unmarshaling local process JSON.";

INSTANTIATE_TEST_SUITE_P(
    Table, ChatModelReplyTest,
    testing::Values(
        ModelReplyCase{"RealShaped",
                       R"({"model":"qwen2:1.5b","created_at":"2026-12-20T06:00:00.1Z",)"
                       R"("message":{"role":"assistant","content":"Hello!"},"done_reason":"stop",)"
                       R"("done":true,"total_duration":5191566416,"load_duration":2154458,)"
                       R"("prompt_eval_count":26,"prompt_eval_duration":383809000,)"
                       R"("eval_count":298,"eval_duration":4799921000})",
                       200, R"({"filetype":"","communication":"enc:Hello!","hash":"h"})"},
        ModelReplyCase{
            "WrongTypedMembersIgnored",
            R"({"message":{"role":true,"content":"kept"},"done":"yes","eval_count":1.5})", 200,
            R"({"filetype":"","communication":"enc:kept","hash":"h"})"},
        ModelReplyCase{"NoMessageIsEmptyAnswer", R"({"error":"busy"})", 200,
                       R"({"filetype":"","communication":"enc:","hash":"h"})"},
        ModelReplyCase{"NullIsEmptyAnswer", "null", 200,
                       R"({"filetype":"","communication":"enc:","hash":"h"})"},
        ModelReplyCase{"Empty", "", 400, kUnmarshal},
        ModelReplyCase{"NotJson", "<html>", 400, kUnmarshal},
        ModelReplyCase{"SeveralObjects", R"({"message":{"content":"a"}}{"done":true})", 400,
                       kUnmarshal},
        ModelReplyCase{"NotAnObject", R"(["a"])", 400, kUnmarshal}),
    [](const auto& info) { return std::string(info.param.name); });

// Many callers at once: each gets the answer to its own prompt, each snapshot ends with its own
// entry, and the history ends holding every prompt exactly once.
TEST_F(ChatTest, ConcurrentCallersEachSeeTheirOwnEntryLast) {
  constexpr int kCallers = 64;
  peers.model().on("/api/chat", [](const RecordedRequest& r) {
    ReplySpec reply = answerChat(r);
    reply.delay = std::chrono::milliseconds(20);
    return reply;
  });
  std::vector<std::optional<harness::Reply>> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { replies[i] = say("prompt " + std::to_string(i)); });
  }
  for (auto& t : callers) t.join();

  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(replies[i]) << i;
    EXPECT_EQ(replies[i]->body, "{\"filetype\":\"\",\"communication\":\"enc:answer to prompt " +
                                    std::to_string(i) + "\",\"hash\":\"h\"}");
  }
  auto calls = Peers::to(peers.model(), "/api/chat");
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCallers));
  std::set<std::size_t> sizes;
  for (auto& call : calls) {
    ChatRequest body;
    ASSERT_FALSE(platform::json::read(call.body, body));
    sizes.insert(body.Messages.size());
  }
  // Snapshots were taken one after another: sizes 1..64, each once.
  EXPECT_EQ(sizes.size(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(*sizes.begin(), 1u);
  EXPECT_EQ(*sizes.rbegin(), static_cast<std::size_t>(kCallers));

  ASSERT_TRUE(say("last"));
  std::vector<std::string> history = lastHistory();
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kCallers + 1));
  std::multiset<std::string> prompts(history.begin(), history.end() - 1);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(prompts.count("prompt " + std::to_string(i)), 1u) << i;
  }
}

}  // namespace
}  // namespace layertest
