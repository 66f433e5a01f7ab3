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

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace layertest {

// The single-prompt call's body, which the system builds without a record of its own.
struct GenerateRequest {
  std::string model;
  std::string prompt;
  bool stream = true;
};

// The conversation call's body, a layer::PromptWHistory: its members keep the system's names.
struct ChatRequest {
  std::string Model;
  std::vector<layer::Chat> Messages;
  bool Stream = true;
};

}  // namespace layertest

template <>
struct platform::json::Describe<layertest::GenerateRequest> {
  static constexpr auto fields =
      std::make_tuple(field("model", &layertest::GenerateRequest::model),
                      field("prompt", &layertest::GenerateRequest::prompt),
                      field("stream", &layertest::GenerateRequest::stream));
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
  return ReplySpec{.body = "{\"model\":" + jsonString(sent.model) +
                           ",\"response\":" + jsonString("answer to " + sent.prompt) + "}"};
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

enum class Side { auth, model };

// Both fake peers, scripted as above; tests replace scripts as they need. Either can be
// stopped, so that its port refuses connections, and started again on the same port.
class Peers {
 public:
  explicit Peers(PeerPorts ports = PeerPorts::fixed)
      : auth_(std::make_unique<FakePeer>(ports == PeerPorts::fixed ? 1113 : 0)),
        model_(std::make_unique<FakePeer>(ports == PeerPorts::fixed ? 11434 : 0)),
        authPort_(auth_->port()),
        modelPort_(model_->port()),
        upstreams_{auth_->url(""), model_->url("")} {
    script(Side::auth);
    script(Side::model);
  }
  bool listening() const { return auth_ && auth_->listening() && model_ && model_->listening(); }
  FakePeer& auth() { return *auth_; }
  FakePeer& model() { return *model_; }
  FakePeer& of(Side side) { return *slot(side); }
  // The peers' addresses for the handlers run in process.
  const layer::Upstreams& upstreams() const { return upstreams_; }

  void stop(Side side) { slot(side).reset(); }
  bool stopped(Side side) { return slot(side) == nullptr; }
  // Listens again on the peer's port, scripted as above. The port was ours a moment ago; a few
  // tries cover a socket the system still holds.
  bool start(Side side) {
    std::unique_ptr<FakePeer>& peer = slot(side);
    for (int i = 0; i < 50; ++i) {
      peer = std::make_unique<FakePeer>(side == Side::auth ? authPort_ : modelPort_);
      if (peer->listening()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    script(side);
    return peer->listening();
  }
  // Puts the scripts above back in place.
  void script(Side side) {
    if (side == Side::auth) {
      auth_->on("/decrypt", echoDecrypt);
      auth_->on("/encrypt", markEncrypt);
    } else {
      model_->on("/api/generate", answerGenerate);
      model_->on("/api/chat", answerChat);
    }
  }
  // Starts a stopped peer again and puts every script back; false if a peer could not listen.
  bool restore() {
    for (Side side : {Side::auth, Side::model}) {
      if (!stopped(side)) {
        script(side);
      } else if (!start(side)) {
        return false;
      }
    }
    return true;
  }
  // Has both peers close their idle connections, so that the layer's pooled ones end too.
  void closeIdle() {
    auth_->closeIdle();
    model_->closeIdle();
  }

  static std::vector<RecordedRequest> to(const FakePeer& peer, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : peer.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

 private:
  std::unique_ptr<FakePeer>& slot(Side side) { return side == Side::auth ? auth_ : model_; }

  std::unique_ptr<FakePeer> auth_;
  std::unique_ptr<FakePeer> model_;
  std::uint16_t authPort_;
  std::uint16_t modelPort_;
  layer::Upstreams upstreams_;
};

}  // namespace layertest
