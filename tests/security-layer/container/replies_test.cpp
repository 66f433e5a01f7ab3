// The relay handlers in process, over the fake exchange, against fake peers on ports that the
// system chooses: every reply that /generate and /chat can give, the peers' faults, model choice,
// the prompt as the model receives it, redirects of the auth API, and what the history keeps.

#include "exchange/fakeExchange.h"
#include "relayCases.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace layertest {
namespace {

using support::exchange::FakeReply;
using support::exchange::FakeRequest;
using support::exchange::Recorded;

// Runs the handlers one request at a time on one io_context, so that pooled connections are
// reused from one request to the next, as on one of the executable's threads.
class InProcess {
 public:
  // Keeps a reference, so the Peers object has to outlive this one.
  explicit InProcess(Peers& peers) : peers_(peers) {}

  Recorded run(const Endpoint& endpoint, FakeRequest& request) {
    Recorded out;
    // The reply records what the handler sends into `out`, which is complete once the handler has
    // ended.
    FakeReply reply(out);
    bool ended = false;
    boost::asio::co_spawn(context_, endpoint.handler(request, reply, peers_.upstreams()),
                          [&](std::exception_ptr e) {
                            // An exception that leaves the handler is noted here instead of being
                            // rethrown from the context, so that a test can report it as a failed
                            // expectation.
                            out.threw = e != nullptr;
                            ended = true;
                          });
    // Pooled connections keep the context busy, so run() would not return. The bound only ends
    // a broken test, whose handler never ends.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // `ended` is looked at after each piece of work, so the loop leaves as soon as the handler is
    // done, even with idle connections still pending.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // A context that ran out of work stays stopped. Without the restart, run_one_for() would
      // return at once and the newly spawned handler would not run.
      if (context_.stopped()) context_.restart();
      // The 100 ms limit returns control when nothing is ready, so the deadline is checked even if
      // no event arrives.
      context_.run_one_for(100ms);
    }
    if (!ended) {
      ADD_FAILURE() << "the handler did not end";
      context_.stop();
    }
    return out;
  }

  Recorded post(const Endpoint& endpoint, std::string body) {
    FakeRequest request = requestFor(endpoint, std::move(body));
    return run(endpoint, request);
  }

  // Separate from post() so that a test can change the request before run(), as those do that set
  // bodyError.
  static FakeRequest requestFor(const Endpoint& endpoint, std::string body) {
    FakeRequest request;
    request.httpMethod = "POST";
    request.requestTarget = endpoint.path;
    request.body = std::move(body);
    return request;
  }

 private:
  Peers& peers_;
  boost::asio::io_context context_;
};

class RelayTest : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no request is sent to peers that
  // do not listen.
  void SetUp() override { ASSERT_TRUE(peers.listening()); }

  // The conversation calls the model received, decoded.
  std::vector<ChatRequest> chatCalls() {
    std::vector<ChatRequest> calls;
    for (const auto& r : Peers::to(peers.model(), "/api/chat")) {
      ChatRequest body;
      // json::read() gives a true value on failure, hence EXPECT_FALSE. A body that fails to
      // decode is reported but still pushed, so the number of calls stays right.
      EXPECT_FALSE(platform::json::read(r.body, body)) << r.body;
      calls.push_back(body);
    }
    return calls;
  }

  // The last `count` prompts of the last conversation call; the history is the process's, so
  // earlier tests in this process may have left entries before them.
  std::vector<std::string> lastPrompts(std::size_t count) {
    std::vector<ChatRequest> calls = chatCalls();
    // With too few messages the iterator below would start before the first one. The empty result
    // makes the caller's comparison fail instead.
    if (calls.empty() || calls.back().Messages.size() < count) return {};
    std::vector<std::string> prompts;
    const auto& messages = calls.back().Messages;
    // Of seven messages with a count of 2, the loop starts at index 5 and keeps the order in which
    // they were sent.
    for (auto m = messages.end() - static_cast<std::ptrdiff_t>(count); m != messages.end(); ++m) {
      // The history holds prompts without the model's answers, so each of the entries read here
      // has the role "user".
      EXPECT_EQ(m->Role, "user");
      prompts.emplace_back(m->Content);
    }
    return prompts;
  }

  // jsonString() does the quoting, so a prompt may contain quotes or control characters without
  // breaking the envelope. The hash member is left out, which the relay accepts.
  static std::string envelope(std::string_view communication, std::string_view filetype = "") {
    return "{\"filetype\":" + jsonString(filetype) +
           ",\"communication\":" + jsonString(communication) + "}";
  }

  // Declared before `relay`, which refers to it: members are built in this order and destroyed in
  // reverse, so the peers are still there when the relay goes. The ephemeral ports avoid a clash
  // with the fixed ones of the executable's tests.
  Peers peers{PeerPorts::ephemeral};
  InProcess relay{peers};
};

// Errors are checked like answers: the handler must not throw, must reply exactly once, and must
// label the body as JSON even where it is a plain error text.
void expectJsonReply(const Recorded& out, unsigned status, const std::string& body) {
  EXPECT_FALSE(out.threw);
  EXPECT_EQ(out.replies, 1);
  EXPECT_EQ(out.status, status);
  EXPECT_EQ(out.header("Content-Type"), "application/json");
  EXPECT_EQ(out.body, body);
}

// --- The reply table ------------------------------------------------------------------------

// One row: the client's body, scripts for the peers, and the reply. A row names one endpoint
// where the two differ; otherwise it runs on both.
struct ReplyCase {
  const char* name;
  // The defaults describe a request that succeeds with untouched peers, so a row states just what
  // differs; "Answered" is nothing but its name.
  std::string body = kEnvelope;
  std::function<void(Peers&, const Endpoint&)> script = [](Peers&, const Endpoint&) {};
  unsigned status = 200;
  std::string reply = kAnswer;
  // The request got past its decryption: the model was asked, and /chat kept an entry.
  bool decrypted = true;
  // Null runs the row on both endpoints. Otherwise it has to be the address of kGenerate or kChat,
  // since replyParams() compares pointers.
  const Endpoint* only = nullptr;
  bool unreadable = false;  // reading the request body fails
};

ReplySpec status(unsigned code, std::string body) {
  return ReplySpec{.status = code, .body = std::move(body)};
}

// Path and reply are captured by value because the function lives on in the static table. Peers
// are new for each test, so the script needs no undoing.
std::function<void(Peers&, const Endpoint&)> onAuth(std::string path, ReplySpec reply) {
  return [path, reply](Peers& p, const Endpoint&) { p.auth().on(path, reply); };
}

// The path is looked up when the test runs, since one row may serve both endpoints. For the same
// reason successful bodies carry the text twice where both are tested: /generate reads "response"
// and /chat reads "message.content".
std::function<void(Peers&, const Endpoint&)> onModel(ReplySpec reply) {
  return [reply](Peers& p, const Endpoint& e) { p.model().on(e.modelPath, reply); };
}

// Two durations, 5191566416 and 4799921000, do not fit in 32 bits, so the row that uses this body
// also shows that such numbers do not spoil a conversation reply.
const std::string kRealShapedChat =
    R"({"model":"qwen2:1.5b","created_at":"2026-12-20T06:00:00.1Z",)"
    R"("message":{"role":"assistant","content":"Hello!"},"done_reason":"stop",)"
    R"("done":true,"total_duration":5191566416,"load_duration":2154458,)"
    R"("prompt_eval_count":26,"prompt_eval_duration":383809000,)"
    R"("eval_count":298,"eval_duration":4799921000})";

// ReplyParam points into this table, so it is static and never changes. The decoders differ in
// strictness, and rows depend on it: text after the first JSON value is ignored in a /decrypt
// reply ("DecryptFollowedByJunk") but refused in the client's body ("TwoEnvelopes") and in the
// model's reply ("ModelSeveralObjects"). Rows that fail at the model or at /encrypt leave
// `decrypted` true, because the prompt was already decrypted and the model already asked.
const std::vector<ReplyCase>& replyTable() {
  static const std::vector<ReplyCase> table = {
      {.name = "Answered"},
      // The client's body.
      {.name = "ReadFails",
       .status = 400,
       .reply = "Error reading request.",
       .decrypted = false,
       .unreadable = true},
      {.name = "EmptyBody",
       .body = "",
       .status = 400,
       .reply = kBadRequestJson,
       .decrypted = false},
      {.name = "NotJson",
       .body = "{nope",
       .status = 400,
       .reply = kBadRequestJson,
       .decrypted = false},
      {.name = "TwoEnvelopes",
       .body = R"({"communication":"a"}{"communication":"b"})",
       .status = 400,
       .reply = kBadRequestJson,
       .decrypted = false},
      {.name = "FiletypeNumber",
       .body = R"({"filetype":1,"communication":"q"})",
       .status = 400,
       .reply = kBadRequestJson,
       .decrypted = false},
      {.name = "ArrayTopLevel",
       .body = "[1]",
       .status = 400,
       .reply = kBadRequestJson,
       .decrypted = false},
      {.name = "NullIsTheEmptyEnvelope",
       .body = "null",
       .reply = R"({"filetype":"","communication":"enc:answer to ","hash":"h"})"},
      {.name = "ExtraMembersAndKeysInOtherCase",
       .body = R"({"Filetype":"txt","COMMUNICATION":"q","extra":[1,{"x":2}]})"},
      // The auth API's /decrypt. Only 200 to 299 are success; a 101 is the one status below 200
      // that the client hands over (it skips the other interim replies) and is refused like 300.
      {.name = "DecryptStatus101",
       .script = onAuth("/decrypt", status(101, R"({"communication":"q"})")),
       .status = 400,
       .reply = kAuthStatus,
       .decrypted = false},
      {.name = "DecryptStatus299",
       .script = onAuth("/decrypt", status(299, R"({"communication":"q"})"))},
      {.name = "DecryptStatus300",
       .script = onAuth("/decrypt", status(300, R"({"communication":"q"})")),
       .status = 400,
       .reply = kAuthStatus,
       .decrypted = false},
      {.name = "DecryptStatus500",
       .script = onAuth("/decrypt", status(500, "{}")),
       .status = 400,
       .reply = kAuthStatus,
       .decrypted = false},
      {.name = "DecryptNotJson",
       .script = onAuth("/decrypt", status(200, "<html>")),
       .status = 400,
       .reply = kAuthDecode,
       .decrypted = false},
      {.name = "DecryptEmptyBody",
       .script = onAuth("/decrypt", status(200, "  ")),
       .status = 400,
       .reply = kAuthDecode,
       .decrypted = false},
      {.name = "DecryptHashNumber",
       .script = onAuth("/decrypt", status(200, R"({"communication":"q","hash":1})")),
       .status = 400,
       .reply = kAuthDecode,
       .decrypted = false},
      {.name = "DecryptCutBeforeHead",
       .script = onAuth("/decrypt", ReplySpec{.cutAt = Cut::beforeHead}),
       .status = 400,
       .reply = kAuthConnect,
       .decrypted = false},
      {.name = "DecryptFollowedByJunk",
       .script = onAuth("/decrypt", status(200, R"({"COMMUNICATION":"q"} {"x":1} trailing)"))},
      {.name = "DecryptGzip",
       .script = onAuth("/decrypt", ReplySpec{.body = R"({"communication":"q"})", .gzip = true})},
      // The model's reply.
      {.name = "ModelStatus500",
       .script = onModel(status(500, R"({"error":1})")),
       .status = 400,
       .reply = kModelStatus},
      {.name = "ModelNotFoundWithErrorOnly",
       .script = onModel(status(404, R"({"error":"no model"})")),
       .status = 400,
       .reply = kModelStatus},
      {.name = "ModelCutBeforeHead",
       .script = onModel(ReplySpec{.body = "x", .cutAt = Cut::beforeHead}),
       .status = 400,
       .reply = kModelConnect},
      {.name = "ModelCutMidBody",
       .script = onModel(ReplySpec{.body = R"({"response":"long")", .cutAt = Cut::midBody}),
       .status = 400,
       .reply = kModelRead},
      {.name = "ModelEndless",
       .script = onModel(ReplySpec{.endless = true}),
       .status = 400,
       .reply = kModelRead},
      {.name = "ModelEmptyBody",
       .script = onModel(status(200, "")),
       .status = 400,
       .reply = kModelDecode},
      {.name = "ModelNotJson",
       .script = onModel(status(200, "<html>")),
       .status = 400,
       .reply = kModelDecode},
      {.name = "ModelSeveralObjects",
       .script = onModel(status(200, R"({"response":"a","message":{"content":"a"}}{"done":true})")),
       .status = 400,
       .reply = kModelDecode},
      {.name = "ModelNotAnObject",
       .script = onModel(status(200, R"(["a"])")),
       .status = 400,
       .reply = kModelDecode},
      {.name = "ModelErrorOnlyIsTheEmptyAnswer",
       .script = onModel(status(200, R"({"error":"busy"})")),
       .reply = R"({"filetype":"","communication":"enc:","hash":"h"})"},
      {.name = "ModelNullIsTheEmptyAnswer",
       .script = onModel(status(200, "null")),
       .reply = R"({"filetype":"","communication":"enc:","hash":"h"})"},
      {.name = "ModelGzip",
       .script = onModel(ReplySpec{
           .body = R"({"response":"zipped","message":{"content":"zipped"}})", .gzip = true}),
       .reply = R"({"filetype":"","communication":"enc:zipped","hash":"h"})"},
      // A single-prompt reply with a member of the wrong type is refused; an integer beyond 32
      // bits fits the machine word.
      {.name = "ModelWrongType",
       .script = onModel(status(200, R"({"response":"a","done":"yes"})")),
       .status = 400,
       .reply = kModelDecode,
       .only = &kGenerate},
      {.name = "ModelIntegerAbove32Bits",
       .script = onModel(status(200, R"({"response":"big","total_duration":2147483648,)"
                                     R"("context":[4294967296]})")),
       .reply = R"({"filetype":"","communication":"enc:big","hash":"h"})",
       .only = &kGenerate},
      // A conversation reply's members of the wrong type are passed over.
      {.name = "ModelWrongTypedMembersIgnored",
       .script = onModel(status(
           200, R"({"message":{"role":true,"content":"kept"},"done":"yes","eval_count":1.5})")),
       .reply = R"({"filetype":"","communication":"enc:kept","hash":"h"})",
       .only = &kChat},
      {.name = "ModelRealShaped",
       .script = onModel(status(200, kRealShapedChat)),
       .reply = R"({"filetype":"","communication":"enc:Hello!","hash":"h"})",
       .only = &kChat},
      // The auth API's /encrypt.
      {.name = "EncryptCutBeforeHead",
       .script = onAuth("/encrypt", ReplySpec{.cutAt = Cut::beforeHead}),
       .status = 400,
       .reply = kAuthConnect},
      {.name = "EncryptStatus500",
       .script = onAuth("/encrypt", status(500, "{}")),
       .status = 400,
       .reply = kAuthStatus},
      {.name = "EncryptNotJson",
       .script = onAuth("/encrypt", status(200, "nope")),
       .status = 400,
       .reply = kAuthDecode},
      {.name = "EncryptFiletypeNeverReachesClient",
       .script =
           onAuth("/encrypt", status(200, R"({"filetype":"img","Communication":"c","HASH":"x"})")),
       .reply = R"({"filetype":"","communication":"c","hash":"x"})"},
      {.name = "EncryptNullIsEmpty",
       .script = onAuth("/encrypt", status(200, "null")),
       .reply = R"({"filetype":"","communication":"","hash":""})"},
      {.name = "EncryptPercentSignsVerbatim",
       .script = onAuth("/encrypt", status(200, R"({"communication":"%s%d%v"})")),
       .reply = R"({"filetype":"","communication":"%s%d%v","hash":""})"},
  };
  return table;
}

// Both pointers refer to objects that live as long as the program, so the parameters can be copied
// freely by GoogleTest.
struct ReplyParam {
  const ReplyCase* row;
  const Endpoint* endpoint;
};

void PrintTo(const ReplyParam& p, std::ostream* out) {
  *out << p.endpoint->name << p.row->name;
}

std::vector<ReplyParam> replyParams() {
  std::vector<ReplyParam> params;
  for (const Endpoint* e : {&kGenerate, &kChat}) {
    for (const ReplyCase& c : replyTable()) {
      // "ModelWrongType" names kGenerate and gives one test; "Answered" names no endpoint and
      // gives two.
      if (c.only == nullptr || c.only == e) params.push_back({&c, e});
    }
  }
  return params;
}

// RelayTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ReplyTableTest : public RelayTest, public testing::WithParamInterface<ReplyParam> {};

TEST_P(ReplyTableTest, AnswersAsTheTableSays) {
  const ReplyCase& c = *GetParam().row;
  const Endpoint& e = *GetParam().endpoint;
  c.script(peers, e);
  // The history belongs to the process and may hold entries of earlier tests, so the test compares
  // its growth and not its size.
  const std::size_t entries = layer::chats.size();
  FakeRequest request = InProcess::requestFor(e, c.body);
  // Makes reading the body fail although the body itself is a good envelope, so the reply can come
  // from nothing but the read error.
  if (c.unreadable) request.bodyError = std::make_error_code(std::errc::connection_reset);

  expectJsonReply(relay.run(e, request), c.status, c.reply);
  // Exactly one call, also where the model answers 500 or cuts the connection: a failed model call
  // is not repeated. Zero shows that a refused request stopped before the model.
  EXPECT_EQ(Peers::to(peers.model(), e.modelPath).size(), c.decrypted ? 1u : 0u);
  // The entry is added even when a later step fails: "ModelStatus500" gives 1 on /chat and 0 on
  // /generate, which keeps no history.
  const std::size_t appended = &e == &kChat && c.decrypted ? 1 : 0;
  EXPECT_EQ(layer::chats.size(), entries + appended);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyTableTest, testing::ValuesIn(replyParams()),
                         [](const auto& info) {
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores. The endpoint's name keeps the two runs of a row apart,
                           // as in "GenerateAnswered" and "ChatAnswered", so row names must be
                           // distinct and without spaces or dashes.
                           return std::string(info.param.endpoint->name) + info.param.row->name;
                         });

// --- The peers' faults ----------------------------------------------------------------------

struct FaultParam {
  const FaultCase* fault;
  const Endpoint* endpoint;
};

void PrintTo(const FaultParam& p, std::ostream* out) {
  *out << p.endpoint->name << p.fault->name;
}

class FaultReplyTest : public RelayTest, public testing::WithParamInterface<FaultParam> {};

// The two requests share one InProcess, and with it the io_context and its pooled connections. The
// second one therefore shows that a connection broken or left half read by the fault does not
// spoil the next exchange.
TEST_P(FaultReplyTest, DefinedReplyAndTheNextRequestIsServed) {
  const FaultCase& c = *GetParam().fault;
  const Endpoint& e = *GetParam().endpoint;
  applyFault(peers, c, e);
  expectJsonReply(relay.post(e, kEnvelope), static_cast<unsigned>(c.status), c.body);
  // Has to succeed before the next request: a stopped peer must listen again, and a scripted path
  // must have its usual answer back.
  ASSERT_TRUE(peers.restore());
  expectJsonReply(relay.post(e, kEnvelope), 200, kAnswer);
}

// Runs each fault on both endpoints; unlike ReplyCase, a FaultCase cannot be limited to one, so
// its expected reply has to hold for /generate and /chat alike.
std::vector<FaultParam> faultParams() {
  std::vector<FaultParam> params;
  for (const Endpoint* e : {&kGenerate, &kChat}) {
    for (const FaultCase& c : faultTable()) params.push_back({&c, e});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Table, FaultReplyTest, testing::ValuesIn(faultParams()),
                         [](const auto& info) {
                           return std::string(info.param.endpoint->name) + info.param.fault->name;
                         });

// A peer that reads a call's request on a kept-alive connection and closes it without replying
// sees that request once: the call fails with the connect-failure text, it is not sent again.
struct BrokenCallCase {
  const char* name;
  Side peer;
  std::string path;  // "/decrypt", "/encrypt" or kModelPath
  std::string body;
};

void PrintTo(const BrokenCallCase& c, std::ostream* out) {
  *out << c.name;
}

class BrokenCallTest
    : public RelayTest,
      public testing::WithParamInterface<std::tuple<BrokenCallCase, const Endpoint*>> {};

TEST_P(BrokenCallTest, FailsWithTheConnectTextAndIsSentOnce) {
  const BrokenCallCase& c = std::get<0>(GetParam());
  const Endpoint& e = *std::get<1>(GetParam());
  // Replaces the marker as applyFault() does; the fault is scripted directly here because the path
  // is also needed for counting the requests.
  const std::string path = c.path == kModelPath ? e.modelPath : c.path;
  // Leaves a pooled connection to both peers.
  expectJsonReply(relay.post(e, kEnvelope), 200, kAnswer);
  // Both counts are taken after the first request, which has opened the connections and already
  // left its own entry on the path.
  const std::size_t connections = peers.of(c.peer).connections();
  const std::size_t before = Peers::to(peers.of(c.peer), path).size();
  // Closes the connection after the request was read and before any byte of the reply, the case in
  // which an HTTP client might be tempted to send again on a new connection.
  peers.of(c.peer).on(path, fixed({.cutAt = Cut::beforeHead}));
  expectJsonReply(relay.post(e, kEnvelope), 400, c.body);
  // The good request left one entry, so `before` is 1 and 2 is expected; a repeated send would
  // give 3.
  EXPECT_EQ(Peers::to(peers.of(c.peer), path).size(), before + 1);
  // An unchanged count shows that the failing call used the connection kept from the first
  // request. On a new connection the test would pass without covering the case it is meant for.
  EXPECT_EQ(peers.of(c.peer).connections(), connections) << "the call was not made on the pooled "
                                                            "connection";
}

// Combine() pairs each of the three calls with both endpoints, which gives six tests.
INSTANTIATE_TEST_SUITE_P(
    Calls, BrokenCallTest,
    testing::Combine(
        testing::Values(BrokenCallCase{"Decrypt", Side::auth, "/decrypt", kAuthConnect},
                        BrokenCallCase{"Model", Side::model, kModelPath, kModelConnect},
                        BrokenCallCase{"Encrypt", Side::auth, "/encrypt", kAuthConnect}),
        testing::Values(&kGenerate, &kChat)),
    [](const auto& info) {
      // The endpoint is the second element of the tuple but comes first in the name, as in the
      // other suites: "GenerateDecrypt", "ChatModel".
      return std::string(std::get<1>(info.param)->name) + std::get<0>(info.param).name;
    });

// --- Model choice and the prompt as sent
// ----------------------------------------------------------

struct ModelChoice {
  std::string filetype;
  std::string generateModel;
  std::string chatModel;
};

// The tag is matched exactly: "TXT", "Doc" and "img " with its trailing space all fall back to
// qwen2:1.5b, as do an unknown and an empty tag. "txt" is the one tag in the table for which the
// endpoints differ.
TEST_F(RelayTest, ModelChoiceFollowsTheDecryptedKindTag) {
  const std::vector<ModelChoice> table = {{"txt", "qwen:1.5b", "qwen2:1.5b"},
                                          {"doc", "omniparser", "omniparser"},
                                          {"img", "llava", "llava"},
                                          {"TXT", "qwen2:1.5b", "qwen2:1.5b"},
                                          {"Doc", "qwen2:1.5b", "qwen2:1.5b"},
                                          {"img ", "qwen2:1.5b", "qwen2:1.5b"},
                                          {"image", "qwen2:1.5b", "qwen2:1.5b"},
                                          {"", "qwen2:1.5b", "qwen2:1.5b"}};
  for (const ModelChoice& c : table) {
    expectJsonReply(relay.post(kGenerate, envelope("p", c.filetype)), 200,
                    R"({"filetype":"","communication":"enc:answer to p","hash":"h"})");
    auto sent = Peers::to(peers.model(), "/api/generate");
    // back() on an empty vector is undefined, so this has to be a fatal check. The peers record
    // calls across the whole loop, and the last one belongs to the current row.
    ASSERT_FALSE(sent.empty());
    GenerateRequest body;
    ASSERT_FALSE(platform::json::read(sent.back().body, body));
    EXPECT_EQ(body.model, c.generateModel) << "filetype \"" << c.filetype << "\"";

    expectJsonReply(relay.post(kChat, envelope("p", c.filetype)), 200,
                    R"({"filetype":"","communication":"enc:answer to p","hash":"h"})");
    std::vector<ChatRequest> calls = chatCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().Model, c.chatModel) << "filetype \"" << c.filetype << "\"";
  }
}

TEST_F(RelayTest, HardPromptReachesTheModelExactly) {
  // Quotes, backslash, control characters, HTML-special characters, U+2028 and one invalid
  // UTF-8 byte, as the client's envelope escapes them.
  const std::string prompt = "say \"hi\" \\ \t\n\x01 <b>&amp; \xe2\x80\xa8 end";
  for (const Endpoint* e : {&kGenerate, &kChat}) {
    // The invalid byte is added here and not in `prompt`, so that the checks below can append its
    // replacement to the same valid text.
    Recorded out = relay.post(*e, envelope(prompt + "\xff"));
    EXPECT_EQ(out.status, 200u) << e->name;
    auto sent = Peers::to(peers.model(), e->modelPath);
    ASSERT_FALSE(sent.empty()) << e->name;
    const std::string& body = sent.back().body;
    // Searches the raw body, since decoding would turn the escapes back into characters and hide
    // whether the relay wrote them.
    EXPECT_NE(body.find(R"(\u003cb\u003e\u0026amp;)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"(\u2028)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"(\u0001)"), std::string::npos) << body;
  }
  GenerateRequest single;
  ASSERT_FALSE(platform::json::read(Peers::to(peers.model(), "/api/generate").back().body, single));
  // The lone byte 0xff arrives as U+FFFD, in UTF-8 the bytes ef bf bd; everything before it is
  // unchanged.
  EXPECT_EQ(single.prompt, prompt + "\xef\xbf\xbd");
  EXPECT_EQ(lastPrompts(1), std::vector<std::string>{prompt + "\xef\xbf\xbd"});
}

// --- Redirects of the auth API ----------------------------------------------------------------

TEST_F(RelayTest, RedirectsOfTheAuthApi) {
  // 307 resends the same body; 302 switches to a GET without a body.
  peers.auth().on("/decrypt", ReplySpec{.status = 307, .location = "/decrypt-again"});
  peers.auth().on("/decrypt-again", ReplySpec{.status = 302, .location = "/decrypt-get"});
  peers.auth().on("/decrypt-get", ReplySpec{.body = R"({"communication":"q"})"});
  // The calls run in a chain: /decrypt, then /decrypt-again, then /decrypt-get, whose reply gives
  // the prompt "q" and so the usual answer.
  expectJsonReply(relay.post(kGenerate, R"({"communication":"c1"})"), 200, kAnswer);
  auto again = Peers::to(peers.auth(), "/decrypt-again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].method, "POST");
  // The relay sends its own encoding of the envelope and not the client's bytes, so the members
  // the client left out appear as empty strings.
  EXPECT_EQ(again[0].body, R"({"filetype":"","communication":"c1","hash":""})");
  auto get = Peers::to(peers.auth(), "/decrypt-get");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].method, "GET");
  EXPECT_EQ(get[0].body, "");
}

TEST_F(RelayTest, RedirectLoopStopsAtTenRequests) {
  peers.auth().on("/decrypt", ReplySpec{.status = 308, .location = "/decrypt"});
  expectJsonReply(relay.post(kGenerate, R"({"communication":"c1"})"), 400, kAuthConnect);
  // The ten include the first request, so nine redirects are followed. The tenth redirect ends the
  // call and is reported with the connect text.
  EXPECT_EQ(Peers::to(peers.auth(), "/decrypt").size(), 10u);
}

TEST_F(RelayTest, AuthApiDownRefusesWithoutCallingTheModel) {
  peers.stop(Side::auth);
  for (const Endpoint* e : {&kGenerate, &kChat}) {
    expectJsonReply(relay.post(*e, R"({"communication":"q"})"), 400, kAuthConnect);
    // Decryption comes first on both endpoints, so without the auth API there is no prompt to send
    // and the model must not see a call.
    EXPECT_TRUE(Peers::to(peers.model(), e->modelPath).empty()) << e->name;
  }
}

// --- The history ------------------------------------------------------------------------------

TEST_F(RelayTest, AnEntryStaysWhenTheModelFails) {
  // Checked as fatal because this prompt is the first of the five that the last check counts back
  // to.
  ASSERT_EQ(relay.post(kChat, envelope("one")).status, 200u);
  peers.model().on("/api/chat", status(500, "{}"));
  expectJsonReply(relay.post(kChat, envelope("two")), 400, kModelStatus);
  peers.model().on("/api/chat", ReplySpec{.body = "x", .cutAt = Cut::beforeHead});
  expectJsonReply(relay.post(kChat, envelope("three")), 400, kModelConnect);
  // The peer is now gone altogether, a third kind of failure after an error status and a cut
  // connection.
  peers.stop(Side::model);
  expectJsonReply(relay.post(kChat, envelope("four")), 400, kModelConnect);
  ASSERT_TRUE(peers.restore());
  // A successful call is needed to see the history: the model receives the whole conversation with
  // it, including the prompts whose own calls failed.
  ASSERT_EQ(relay.post(kChat, envelope("five")).status, 200u);
  EXPECT_EQ(lastPrompts(5), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

TEST_F(RelayTest, RefusedRequestsAddNothingAndTheEmptyPromptIsKept) {
  ASSERT_EQ(relay.post(kChat, envelope("kept")).status, 200u);
  // Each body is refused while the envelope is decoded, before the auth API is asked, for a
  // different reason: empty, incomplete, two values, not an object, and a member of the wrong
  // type.
  for (std::string body : {"", "{", R"({"a":1}{"b":2})", "[1]", R"({"filetype":7})"}) {
    expectJsonReply(relay.post(kChat, body), 400, kBadRequestJson);
  }
  FakeRequest unreadable = InProcess::requestFor(kChat, envelope("unread"));
  unreadable.bodyError = std::make_error_code(std::errc::connection_reset);
  expectJsonReply(relay.run(kChat, unreadable), 400, "Error reading request.");
  // This envelope is well formed and gets further than the ones above, but its decryption fails,
  // so it must leave no entry either.
  peers.auth().on("/decrypt", status(503, "{}"));
  expectJsonReply(relay.post(kChat, envelope("not kept")), 400, kAuthStatus);
  // Puts the default scripts of the auth peer back, so the next request can be decrypted again.
  peers.script(Side::auth);

  expectJsonReply(relay.post(kChat, "null"), 200,
                  R"({"filetype":"","communication":"enc:answer to ","hash":"h"})");
  // The empty prompt follows "kept" directly, so none of the refused requests in between left an
  // entry, and an empty prompt counts as an entry of its own.
  EXPECT_EQ(lastPrompts(2), (std::vector<std::string>{"kept", ""}));
  // The two calls are those for "kept" and for the empty prompt; the seven refused requests did
  // not reach the model.
  EXPECT_EQ(Peers::to(peers.model(), "/api/chat").size(), 2u);
}

}  // namespace
}  // namespace layertest
