// The model-standin executable over real loopback sockets.

#include "peerHttp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <vector>

namespace {

namespace json = platform::json;

// Shows a failing case by its `name`; types without that member do not match the constraint.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

struct ChatMessage {
  std::string role;
  std::string content;
};

// Every member of the two replies; the answer member is read into whichever of the two fits.
struct ModelReply {
  std::string model;
  std::string createdAt;
  std::string response;
  ChatMessage message;
  bool done = false;
  std::string doneReason;
  std::vector<std::int64_t> context;
  // The numbers start at -1 and `done` at false, so a member missing from the reply fails the
  // checks in expectCommonMembers and does not pass as zero.
  std::int64_t totalDuration = -1;
  std::int64_t loadDuration = -1;
  std::int64_t promptEvalCount = -1;
  std::int64_t promptEvalDuration = -1;
  std::int64_t evalCount = -1;
  std::int64_t evalDuration = -1;
};

}  // namespace

// A specialisation cannot be declared inside the unnamed namespace, so that is closed above and
// opened again below. The described types stay visible, as they are in the same source file.
template <>
struct platform::json::Describe<ChatMessage> {
  static constexpr auto fields =
      std::make_tuple(field("role", &ChatMessage::role), field("content", &ChatMessage::content));
};

template <>
struct platform::json::Describe<ModelReply> {
  using R = ModelReply;
  // Maps the JSON names to the members. A reply carries either "response" or "message", and the
  // one that is absent keeps its default.
  static constexpr auto fields = std::make_tuple(
      field("model", &R::model), field("created_at", &R::createdAt),
      field("response", &R::response), field("message", &R::message), field("done", &R::done),
      field("done_reason", &R::doneReason), field("context", &R::context),
      field("total_duration", &R::totalDuration), field("load_duration", &R::loadDuration),
      field("prompt_eval_count", &R::promptEvalCount),
      field("prompt_eval_duration", &R::promptEvalDuration), field("eval_count", &R::evalCount),
      field("eval_duration", &R::evalDuration));
};

namespace {

// The expected order of the members. The two endpoints differ only in the third name, which the
// caller supplies.
std::vector<std::string> replyKeys(const std::string& answerKey) {
  return {"model",
          "created_at",
          answerKey,
          "done",
          "done_reason",
          "context",
          "total_duration",
          "load_duration",
          "prompt_eval_count",
          "prompt_eval_duration",
          "eval_count",
          "eval_duration"};
}

// Shares one running tool among the tests of a suite. That works because each request carries its
// whole input, with the chat history included.
class ModelStandin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest calls this again for each derived suite, so every suite starts a process of its
    // own.
    tool_ = new peertest::Started(peertest::startTool("model-standin", {}));
  }
  static void TearDownTestSuite() { delete tool_; }
  // Stops each test at once when the tool did not start, before `tool_->port` is used.
  void SetUp() override { ASSERT_TRUE(tool_ && tool_->process) << "model-standin did not start"; }

  // Posts `body` and reads a 200 reply whose members all have their proper JSON types.
  static ModelReply call(std::string_view path, const std::string& body, std::string& raw) {
    std::optional<harness::Reply> reply = peertest::send(tool_->port, "POST", path, body);
    ModelReply out;
    EXPECT_TRUE(reply);
    // Leaves `raw` untouched and returns the defaults, which the callers' own checks then report.
    if (!reply) return out;
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    EXPECT_FALSE(json::read(reply->body, out)) << reply->body;
    // The parsed struct tells neither the order of the members nor which were absent, so the tests
    // need the text too.
    raw = reply->body;
    return out;
  }

  // The members every reply carries besides the answer.
  static void expectCommonMembers(const ModelReply& reply, const std::string& model) {
    EXPECT_EQ(reply.model, model);
    // regex_match has to cover the whole string: date, T, time, an optional fraction of any length
    // and a closing Z for UTC.
    EXPECT_TRUE(
        std::regex_match(reply.createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
        << reply.createdAt;
    EXPECT_TRUE(reply.done);
    EXPECT_EQ(reply.doneReason, "stop");
    EXPECT_EQ(reply.context, (std::vector<std::int64_t>{1, 2, 3}));
    // Durations and counts vary or are not pinned here, so being present and not negative is
    // enough.
    for (std::int64_t value : {reply.totalDuration, reply.loadDuration, reply.promptEvalCount,
                               reply.promptEvalDuration, reply.evalCount, reply.evalDuration}) {
      EXPECT_GE(value, 0);
    }
  }

  static inline peertest::Started* tool_ = nullptr;
};

TEST_F(ModelStandin, GenerateEchoesThePromptInAFullReply) {
  const std::string prompt = "a \"quoted\" \\ prompt\nwith <tags> & Grüße";
  std::string body;
  // Appends the prompt as a complete JSON string with its quotes and escapes, which is why the
  // request below adds no quotes around it.
  json::writeString(body, prompt);
  std::string raw;
  ModelReply reply =
      call("/api/generate", "{\"model\": \"model-a\", \"prompt\": " + body + ", \"stream\": false}",
           raw);
  expectCommonMembers(reply, "model-a");
  // The prompt has to come back exactly, with quotes, backslash, newline and non-ASCII letters
  // decoded once and not twice.
  EXPECT_EQ(reply.response, "[model-a] you said: " + prompt);
  EXPECT_TRUE(peertest::keysInOrder(raw, replyKeys("response"))) << raw;
  // The member of the other endpoint must be absent, not merely empty.
  EXPECT_EQ(raw.find("\"message\""), std::string::npos);
}

struct ChatCase {
  const char* name;
  std::string messages;  // the JSON array sent
  std::string content;   // the answer expected from model "m"
};

// The contents are joined by " | " in the order sent. An empty content still takes its place: ""
// and "x" give a space, the bar and "x" after the prefix, hence the two blanks in a row. The role
// may be a boolean, a string or absent without changing the answer.
const ChatCase kChatCases[] = {
    {"NoMessages", "[]", "[m] 0 messages; you said: "},
    {"OneMessageWithBooleanRole", R"([{"role":true,"content":"hello"}])",
     "[m] 1 messages; you said: hello"},
    {"HistoryInOrderWhateverTheRole",
     R"([{"role":true,"content":"first"},{"role":"user","content":"second"},{"content":"third"}])",
     "[m] 3 messages; you said: first | second | third"},
    {"EmptyContent", R"([{"role":true,"content":""},{"role":true,"content":"x"}])",
     "[m] 2 messages; you said:  | x"},
};

class ModelStandinChat : public ModelStandin, public testing::WithParamInterface<ChatCase> {};

TEST_P(ModelStandinChat, AnswerShowsEveryMessage) {
  std::string raw;
  // `messages` is pasted in as raw JSON, so a case can send members of any type.
  ModelReply reply =
      call("/api/chat", R"({"model":"m","messages":)" + GetParam().messages + R"(,"stream":false})",
           raw);
  expectCommonMembers(reply, "m");
  // The reply's role is a fixed string, even when the request used booleans.
  EXPECT_EQ(reply.message.role, "assistant");
  EXPECT_EQ(reply.message.content, GetParam().content);
  EXPECT_TRUE(peertest::keysInOrder(raw, replyKeys("message"))) << raw;
  EXPECT_EQ(raw.find("\"response\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Histories, ModelStandinChat, testing::ValuesIn(kChatCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  const char* path;
  const char* body;
};

// Covers text that is not JSON, JSON followed by more JSON, and valid JSON with a member of the
// wrong type, down to a field inside the message list. None of them may be answered with a default
// or a partly read request.
const RefusalCase kRefusalCases[] = {
    {"GenerateNotJson", "/api/generate", "model=m&prompt=hi"},
    {"GenerateEmptyBody", "/api/generate", ""},
    {"GenerateTwoObjects", "/api/generate", R"({"model":"m"}{"model":"m"})"},
    {"GeneratePromptNotText", "/api/generate", R"({"model":"m","prompt":5})"},
    {"ChatNotJson", "/api/chat", "{\"model\":"},
    {"ChatTopLevelArray", "/api/chat", R"([{"content":"hi"}])"},
    {"ChatMessagesNotAList", "/api/chat", R"({"model":"m","messages":"hi"})"},
    {"ChatContentNotText", "/api/chat", R"({"model":"m","messages":[{"content":1}]})"},
};

class ModelStandinRefusal : public ModelStandin, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ModelStandinRefusal, Answers400WithJsonError) {
  std::optional<harness::Reply> reply =
      peertest::send(tool_->port, "POST", GetParam().path, GetParam().body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  // The body must be readable as an error with some text in it; the wording is left open.
  EXPECT_NE(peertest::errorText(*reply), "") << reply->body;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ModelStandinRefusal, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The body is one the tool could read, so the path alone decides the 404, and the reply still
// carries an error text.
TEST_F(ModelStandin, UnknownPathIs404) {
  std::optional<harness::Reply> reply =
      peertest::send(tool_->port, "POST", "/api/tags", R"({"model":"m"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_NE(peertest::errorText(*reply), "");
}

}  // namespace
