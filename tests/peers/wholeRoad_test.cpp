// The whole road with nothing faked: the ask client, the built layer, the reference auth API on
// 127.0.0.1:1113 and the model stand-in on 127.0.0.1:11434, each its own process. What one hop
// gets wrong (a kind tag not passed on, a history not kept, a failure not replied) shows here
// even when every hop passes its own tests.

#include "common/crypto.h"
#include "common/envelope.h"
#include "common/keyFile.h"
#include "layerProcess.h"
#include "peerHttp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace json = platform::json;
using peers::Envelope;

template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// True when every piece occurs in `text`, in this order and without overlapping.
bool inOrder(std::string_view text, const std::vector<std::string>& pieces) {
  std::size_t from = 0;
  for (const std::string& piece : pieces) {
    std::size_t at = text.find(piece, from);
    if (at == std::string_view::npos) return false;
    from = at + piece.size();
  }
  return true;
}

class WholeRoad : public testing::Test {
 protected:
  void SetUp() override {
    keyFile_ = (keyDir_.path() / "auth.key").string();
    auth_ = std::make_unique<harness::Process>(
        peertest::toolPath("auth-api"),
        std::vector<std::string>{"--key-file", keyFile_, "--create-key"});
    ASSERT_TRUE(auth_->waitForStderr("auth-api listening on port 1113"))
        << "port 1113 must be free:\n"
        << auth_->stderrText();
    model_ = std::make_unique<harness::Process>(peertest::toolPath("model-standin"),
                                                std::vector<std::string>{});
    ASSERT_TRUE(model_->waitForStderr("model-standin listening on port 11434"))
        << "port 11434 must be free:\n"
        << model_->stderrText();
    ASSERT_FALSE(peers::loadKeyFile(keyFile_, keys_)) << "auth-api made no usable key file";
    layertest::LayerOptions options;
    options.api = "localhost";
    layer_ = std::make_unique<layertest::Layer>(options);
    ASSERT_TRUE(layer_->ready()) << layer_->process().stderrText();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (layer_) std::cerr << "layer log:\n" << layer_->process().stderrText();
    if (auth_) std::cerr << "auth-api log:\n" << auth_->stderrText();
    if (model_) std::cerr << "model-standin log:\n" << model_->stderrText();
  }

  struct Outcome {
    harness::Exit exit;
    std::string stdoutText;
    std::string stderrText;
  };

  // Runs ask against the layer's API server, under the host the layer was configured for.
  Outcome ask(std::vector<std::string> args, const std::string& keyFile) {
    args.insert(args.begin(), {"--key-file", keyFile, "--url",
                               "http://localhost:" + std::to_string(layer_->ports().api)});
    harness::Process process(peertest::toolPath("ask"), std::move(args));
    EXPECT_TRUE(process.started()) << process.error().message();
    std::optional<harness::Exit> exit = process.wait(std::chrono::seconds(30));
    EXPECT_TRUE(exit) << "ask did not end";
    return {exit.value_or(harness::Exit::killedBy(0)), process.stdoutText(), process.stderrText()};
  }
  Outcome ask(std::vector<std::string> args) { return ask(std::move(args), keyFile_); }

  // A prompt enciphered the way a client page does it, as JSON text.
  std::string envelope(const std::string& filetype, const std::string& plain) {
    Envelope prompt{filetype, {}, peers::hashOf(keys_, plain)};
    EXPECT_FALSE(peers::encipher(keys_, plain, filetype, prompt.communication));
    return json::write(prompt);
  }

  layertest::TempDir keyDir_;
  std::string keyFile_;
  peers::Keys keys_;
  std::unique_ptr<harness::Process> auth_;
  std::unique_ptr<harness::Process> model_;
  std::unique_ptr<layertest::Layer> layer_;
};

struct KindCase {
  const char* name;
  std::string type;
  std::string model;  // the model the stand-in names in its answer
};

class WholeRoadGenerate : public WholeRoad, public testing::WithParamInterface<KindCase> {};

// The kind tag is authenticated with the cipher text, so the layer must hand it to /decrypt as
// it came; the answer names the model the layer chose for it.
TEST_P(WholeRoadGenerate, AnswersWithThePromptFromTheChosenModel) {
  const std::string prompt = "Hello, who are you?";
  Outcome outcome = ask({"--type", GetParam().type, prompt});
  EXPECT_EQ(outcome.exit, harness::Exit::exited(0)) << outcome.stderrText;
  EXPECT_EQ(outcome.stdoutText, "[" + GetParam().model + "] you said: " + prompt + "\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeRoadGenerate,
                         testing::Values(KindCase{"Text", "txt", "qwen:1.5b"},
                                         KindCase{"Image", "img", "llava"},
                                         KindCase{"Document", "doc", "omniparser"},
                                         KindCase{"Other", "csv", "qwen2:1.5b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WholeRoad, ChatAnswersFromTheWholeConversation) {
  const std::vector<std::string> prompts = {"Remember the word apple.", "Remember the word pear.",
                                            "Which words did I give?"};
  std::vector<std::string> sent;
  for (const std::string& prompt : prompts) {
    sent.push_back(prompt);
    Outcome outcome = ask({"--chat", prompt});
    ASSERT_EQ(outcome.exit, harness::Exit::exited(0)) << outcome.stderrText;
    EXPECT_TRUE(outcome.stdoutText.starts_with("[qwen2:1.5b] ")) << outcome.stdoutText;
    EXPECT_TRUE(inOrder(outcome.stdoutText, sent))
        << "turn " << sent.size() << " answered from less than the conversation:\n"
        << outcome.stdoutText;
  }
}

// An envelope posted by a raw client: the control case passes, an altered one is refused by the
// auth API's tag check, which the layer reports as the auth API's failure.
struct TamperCase {
  const char* name;
  std::function<void(Envelope&)> alter;
  int status;
  std::string body;  // for 200: a text the deciphered answer must hold
};

// Replaces one base64 character of the cipher text, past the 16 that carry the nonce, by
// another: the text stays canonical base64 of the same length, only its bytes change.
void flipCipherCharacter(Envelope& envelope) {
  char& c = envelope.communication.at(20);
  c = c == 'A' ? 'B' : 'A';
}

const TamperCase kTamperCases[] = {
    {"Untouched", [](Envelope&) {}, 200, "you said: a prompt of forty bytes or so, to alter"},
    {"FlippedCipherCharacter", flipCipherCharacter, 400, "Error status from internal auth API."},
    {"SwappedKindTag", [](Envelope& e) { e.filetype = "img"; }, 400,
     "Error status from internal auth API."},
};

class WholeRoadTamper : public WholeRoad, public testing::WithParamInterface<TamperCase> {};

TEST_P(WholeRoadTamper, OnlyTheUntouchedEnvelopeIsAnswered) {
  Envelope prompt;
  ASSERT_FALSE(json::read(envelope("txt", "a prompt of forty bytes or so, to alter"), prompt));
  GetParam().alter(prompt);
  std::optional<harness::Reply> reply = layer_->post("/generate", json::write(prompt));
  ASSERT_TRUE(reply) << "no reply from the layer";
  EXPECT_EQ(reply->status, GetParam().status) << reply->body;
  if (GetParam().status != 200) {
    EXPECT_EQ(reply->body, GetParam().body);
    return;
  }
  Envelope answer;
  ASSERT_FALSE(json::read(reply->body, answer)) << reply->body;
  std::string plain;
  ASSERT_FALSE(peers::decipher(keys_, answer.communication, answer.filetype, plain));
  EXPECT_TRUE(peers::hashMatches(keys_, plain, answer.hash));
  EXPECT_NE(plain.find(GetParam().body), std::string::npos) << plain;
}

INSTANTIATE_TEST_SUITE_P(Envelopes, WholeRoadTamper, testing::ValuesIn(kTamperCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WholeRoad, AskWithAnotherKeyFails) {
  const std::string otherKey = (keyDir_.path() / "other.key").string();
  ASSERT_FALSE(peers::createKeyFile(otherKey));
  Outcome outcome = ask({"Hello, who are you?"}, otherKey);
  EXPECT_FALSE(outcome.exit.signaled) << outcome.exit;
  EXPECT_NE(outcome.exit.code, 0);
  EXPECT_EQ(outcome.stdoutText, "");
  EXPECT_NE(outcome.stderrText.find("Error status from internal auth API."), std::string::npos)
      << outcome.stderrText;
}

}  // namespace
