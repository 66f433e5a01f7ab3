#pragma once
// Fake peers on the fixed ports of the internal auth API (1113) and the model service (11434),
// with scripts that behave like the real services in the simplest deterministic way:
//   /decrypt       answers with the very envelope it was sent (the "cipher text" is the plain
//                  text), so what a client sends is what reaches the model;
//   /encrypt       answers {"communication":"enc:" + text, "hash":"h"};
//   /api/generate  answers {"model": M, "response": "answer to " + prompt};
//   /api/chat      answers with a real-shaped reply whose content names the last message.

#include "helpers/jsonText.h"
#include "peer/fakePeer.h"
#include "platform/json/json.h"
#include "security-layer/container/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace layertest {

struct GenerateRequest {
  std::string Model;
  std::string Prompt;
  bool Stream = true;
};

struct ChatRequest {
  std::string Model;
  std::vector<layer::Chat> Messages;
  bool Stream = true;
};

}  // namespace layertest

template <>
struct platform::json::Describe<layertest::GenerateRequest> {
  static constexpr auto fields =
      std::make_tuple(field("model", &layertest::GenerateRequest::Model),
                      field("prompt", &layertest::GenerateRequest::Prompt),
                      field("stream", &layertest::GenerateRequest::Stream));
};

template <>
struct platform::json::Describe<layertest::ChatRequest> {
  static constexpr auto fields =
      std::make_tuple(field("model", &layertest::ChatRequest::Model),
                      field("messages", &layertest::ChatRequest::Messages),
                      field("stream", &layertest::ChatRequest::Stream));
};

namespace layertest {

using support::peer::FakePeer;
using support::peer::RecordedRequest;
using support::peer::ReplySpec;

using support::jsonString;

inline ReplySpec echoDecrypt(const RecordedRequest& request) {
  return ReplySpec{.body = request.body};
}

inline ReplySpec markEncrypt(const RecordedRequest& request) {
  layer::Communication sent;
  if (platform::json::read(request.body, sent)) return ReplySpec{.status = 400};
  return ReplySpec{.body = "{\"communication\":" + jsonString("enc:" + sent.Communication) +
                           ",\"hash\":\"h\"}"};
}

inline ReplySpec answerGenerate(const RecordedRequest& request) {
  GenerateRequest sent;
  if (platform::json::read(request.body, sent)) return ReplySpec{.status = 400};
  return ReplySpec{.body = "{\"model\":" + jsonString(sent.Model) +
                           ",\"response\":" + jsonString("answer to " + sent.Prompt) + "}"};
}

inline ReplySpec answerChat(const RecordedRequest& request) {
  ChatRequest sent;
  if (platform::json::read(request.body, sent) || sent.Messages.empty()) {
    return ReplySpec{.status = 400};
  }
  return ReplySpec{
      .body = "{\"model\":" + jsonString(sent.Model) +
              ",\"created_at\":\"2026-12-20T06:00:00Z\",\"message\":{\"role\":\"assistant\","
              "\"content\":" +
              jsonString("answer to " + sent.Messages.back().Content) +
              "},\"done_reason\":\"stop\",\"done\":true,\"total_duration\":5000000000,"
              "\"load_duration\":3000000,\"prompt_eval_count\":26,\"prompt_eval_duration\":"
              "1000000,\"eval_count\":290,\"eval_duration\":4000000000}"};
}

// Where the fake peers listen: the services' fixed ports, for the running executable, or ports
// that the system chooses, for the handlers run in process.
enum class PeerPorts { fixed, ephemeral };

// Both fake peers, scripted as above; tests replace scripts as they need.
class Peers {
 public:
  explicit Peers(PeerPorts ports = PeerPorts::fixed)
      : auth_(std::make_unique<FakePeer>(ports == PeerPorts::fixed ? 1113 : 0)),
        model_(std::make_unique<FakePeer>(ports == PeerPorts::fixed ? 11434 : 0)),
        upstreams_{auth_->url(""), model_->url("")} {
    auth_->on("/decrypt", echoDecrypt);
    auth_->on("/encrypt", markEncrypt);
    model_->on("/api/generate", answerGenerate);
    model_->on("/api/chat", answerChat);
  }
  bool listening() const { return auth_->listening() && model_->listening(); }
  FakePeer& auth() { return *auth_; }
  FakePeer& model() { return *model_; }
  // The peers' addresses for the handlers; they stay valid after a peer is stopped, so that its
  // port then refuses connections.
  const layer::Upstreams& upstreams() const { return upstreams_; }
  void stopAuth() { auth_.reset(); }
  void stopModel() { model_.reset(); }

  static std::vector<RecordedRequest> to(const FakePeer& peer, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : peer.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

 private:
  std::unique_ptr<FakePeer> auth_;
  std::unique_ptr<FakePeer> model_;
  layer::Upstreams upstreams_;
};

}  // namespace layertest
