// /chat end to end: the process-wide history as the model sees it, from the first request of
// the process on and under concurrent callers, against fake peers on the fixed ports. The
// replies, and what the history keeps of refused and failed requests, are checked in process,
// in replies_test.

#include "relayFixture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <thread>

namespace layertest {
namespace {

template <class Base = testing::Test>
class ChatFixture : public RelayFixture<Base> {
 protected:
  using RelayFixture<Base>::peers;
  using RelayFixture<Base>::layer;

  // The result is empty when no reply came back, so callers assert on it before reading Status or
  // Body. Both values go through jsonString, so prompts with quotes or markup still form a valid
  // envelope; no hash is sent.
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
      contents.emplace_back(m.Content);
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

TEST_F(ChatTest, ASecondCallerSeesTheFirstCallersPrompts) {
  // Each say() is a connection of its own: the history is not divided by caller.
  ASSERT_TRUE(say("from caller one"));
  ASSERT_TRUE(say("from caller two"));
  EXPECT_EQ(lastHistory(), (std::vector<std::string>{"from caller one", "from caller two"}));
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
