// The ask executable against a fake layer that holds the same key file.

#include "common/crypto.h"
#include "common/envelope.h"
#include "common/keyFile.h"
#include "helpers/tempDir.h"
#include "peer/fakePeer.h"
#include "peerHttp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using peers::Envelope;
using support::peer::RecordedRequest;
using support::peer::ReplySpec;

// GoogleTest finds this by argument-dependent lookup when it prints a test parameter. The
// constraint limits it to types that have a `name` member, so other types keep their default
// printing.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The answer envelope the layer returns: enciphered under the empty filetype.
ReplySpec answer(const peers::Keys& keys, const std::string& text, const std::string& hash) {
  // The hash is taken as given and not computed from `text`, so a failure case can pair a text
  // with a hash that does not belong to it.
  Envelope reply{"", {}, hash};
  EXPECT_FALSE(peers::encipher(keys, text, "", reply.communication));
  return {.body = json::write(reply)};
}

// Deciphers the prompt that ask sent; empty if it does not decipher.
std::string promptOf(const peers::Keys& keys, const RecordedRequest& request) {
  // Both calls return an error that converts to true on failure. The `||` therefore stops at an
  // unreadable body, before decipher sees an unfilled envelope.
  Envelope envelope;
  std::string plain;
  if (json::read(request.body, envelope) ||
      peers::decipher(keys, envelope.communication, envelope.filetype, plain)) {
    return {};
  }
  return plain;
}

// Gives each test its own key file, the keys loaded from it and its own fake layer. The test can
// thus seal and open the same messages as the tool.
class Ask : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    keyFile_ = (dir_ / "auth.key").string();
    ASSERT_FALSE(peers::createKeyFile(keyFile_));
    ASSERT_FALSE(peers::loadKeyFile(keyFile_, keys_));
    ASSERT_TRUE(layer_.listening());
  }

  struct Outcome {
    harness::Exit exit;
    std::string stdoutText;
    std::string stderrText;
  };
  // Runs ask to its end against the fake layer. The key file and URL go in front, so `args` holds
  // just what the test varies: {"hello"} becomes --key-file F --url U hello.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--key-file", keyFile_, "--url", layer_.url("")});
    harness::Process ask(peertest::toolPath("ask"), args);
    EXPECT_TRUE(ask.started());
    std::optional<harness::Exit> exit = ask.wait();
    EXPECT_TRUE(exit) << "ask did not end";
    // If wait gives no exit, killedBy(0) stands in, a value that no test here expects. The braced
    // list is evaluated left to right, after the wait, so the texts are those of the ended
    // process.
    return {exit.value_or(harness::Exit::killedBy(0)), ask.stdoutText(), ask.stderrText()};
  }

  support::TempDir temp_{"peer-ask"};
  // Must stay below `temp_`: members are initialised in declaration order and this one reads
  // temp_.path().
  const fs::path dir_ = temp_.path();
  std::string keyFile_;
  peers::Keys keys_;
  support::peer::FakePeer layer_;
};

TEST_F(Ask, SendsTheEnvelopeAndPrintsTheDecipheredAnswer) {
  // The answer is built from the deciphered prompt, so the expected output can appear only if both
  // directions worked. An undecipherable prompt would give just "answer to: ".
  layer_.on("/generate", [this](const RecordedRequest& request) {
    std::string text = "answer to: " + promptOf(keys_, request);
    return answer(keys_, text, peers::hashOf(keys_, text));
  });
  Outcome outcome = run({"--type", "img", "what is \"this\"?"});
  EXPECT_EQ(outcome.exit, harness::Exit::exited(0)) << outcome.stderrText;
  EXPECT_EQ(outcome.stdoutText, "answer to: what is \"this\"?\n");

  std::vector<RecordedRequest> requests = layer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  Envelope sent;
  ASSERT_FALSE(json::read(requests[0].body, sent)) << requests[0].body;
  EXPECT_EQ(sent.filetype, "img");
  // The hash covers the plain prompt, not the enciphered text, and is checked with the keys of the
  // shared file.
  EXPECT_TRUE(peers::hashMatches(keys_, "what is \"this\"?", sent.hash));
  EXPECT_EQ(requests[0].body.find("this"), std::string::npos) << "prompt sent in the clear";
}

TEST_F(Ask, ChatGoesToChatAndTheTypeDefaultsToTxt) {
  layer_.on("/chat", [this](const RecordedRequest& request) {
    Envelope sent;
    // Echoes the received filetype, which makes the default visible on standard output. An
    // unreadable request gives an empty answer, and the comparison below then fails.
    std::string text = json::read(request.body, sent) ? "" : "type " + sent.filetype;
    return answer(keys_, text, peers::hashOf(keys_, text));
  });
  Outcome outcome = run({"--chat", "hello"});
  EXPECT_EQ(outcome.exit, harness::Exit::exited(0)) << outcome.stderrText;
  EXPECT_EQ(outcome.stdoutText, "type txt\n");
}

struct FailureCase {
  const char* name;
  // A function and not a finished reply, because the keys exist only once SetUp has loaded them.
  std::function<ReplySpec(const peers::Keys&)> reply;
  const char* says;  // expected on standard error
};

// The cases with "secret zebra" carry an answer that ask must reject; the test looks for that
// marker in the output. Each of them spoils one thing, either the hash or the key.
const FailureCase kFailureCases[] = {
    {"Refused", [](const peers::Keys&) { return ReplySpec{.status = 400, .body = "Bad prompt."}; },
     "status 400: Bad prompt."},
    {"ServerError",
     [](const peers::Keys&) { return ReplySpec{.status = 500, .body = R"({"x":1})"}; },
     "status 500"},
    {"FailureTextInsteadOfCipherText",
     [](const peers::Keys&) {
       // The communication here is a readable message and not a sealing; ask is expected to show
       // it as it stands.
       return ReplySpec{
           .body = json::write(Envelope{"", "Error connecting to internal auth API.", ""})};
     },
     "Error connecting to internal auth API."},
    {"NotAnEnvelope", [](const peers::Keys&) { return ReplySpec{.body = "oops"}; },
     "not an envelope"},
    {"HashOfOtherText",
     [](const peers::Keys& keys) { return answer(keys, "secret zebra", peers::hashOf(keys, "x")); },
     "hash"},
    {"EmptyHash", [](const peers::Keys& keys) { return answer(keys, "secret zebra", ""); }, "hash"},
    {"OtherKey",
     [](const peers::Keys& keys) {
       peers::Keys other;
       // Only the sealing uses the other key. The hash is made with the right keys, so deciphering
       // is the step that has to fail.
       other.cipher.fill(3);
       return answer(other, "secret zebra", peers::hashOf(keys, "secret zebra"));
     },
     "does not decipher"},
};

class AskFailure : public Ask, public testing::WithParamInterface<FailureCase> {};

TEST_P(AskFailure, ExitsOneAndSaysWhy) {
  layer_.on("/generate", GetParam().reply(keys_));
  Outcome outcome = run({"hello"});
  EXPECT_EQ(outcome.exit, harness::Exit::exited(1));
  EXPECT_EQ(outcome.stdoutText, "");
  EXPECT_NE(outcome.stderrText.find(GetParam().says), std::string::npos) << outcome.stderrText;
  // An answer whose hash does not match may decipher well, yet its text must not turn up in the
  // error message either.
  EXPECT_EQ(outcome.stderrText.find("secret zebra"), std::string::npos) << "answer text leaked";
}

INSTANTIATE_TEST_SUITE_P(Replies, AskFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ask, NothingListening) {
  // Started directly because run() would point ask at the fake layer, which does listen.
  harness::Process ask(peertest::toolPath("ask"),
                       {"--key-file", keyFile_, "--url",
                        "http://127.0.0.1:" + std::to_string(harness::freePort()), "hello"});
  EXPECT_EQ(ask.wait(), harness::Exit::exited(1));
  EXPECT_NE(ask.stderrText().find("no reply"), std::string::npos) << ask.stderrText();
}

TEST_F(Ask, RefusesAnOpenKeyFileBeforeSending) {
  // Adds a single group bit to the otherwise owner-only file, enough for ask to refuse it.
  fs::permissions(keyFile_, fs::perms::group_read, fs::perm_options::add);
  Outcome outcome = run({"hello"});
  EXPECT_EQ(outcome.exit, harness::Exit::exited(1));
  EXPECT_NE(outcome.stderrText.find("group or others"), std::string::npos) << outcome.stderrText;
  EXPECT_TRUE(layer_.requests().empty());
}

TEST_F(Ask, NeedsExactlyOnePrompt) {
  // Wrong usage exits with 2, while the failures above exit with 1. Both no prompt and two prompts
  // are refused before a request goes out.
  EXPECT_EQ(run({}).exit, harness::Exit::exited(2));
  EXPECT_EQ(run({"one", "two"}).exit, harness::Exit::exited(2));
  EXPECT_TRUE(layer_.requests().empty());
}

}  // namespace
