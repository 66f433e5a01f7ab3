/*
 * Plain records, each tied to JSON by a Describe specialization that pairs a key with a pointer to
 * the member holding its value. The structs themselves know nothing of JSON, so a new member needs
 * a table entry too. Equality is defaulted and compares every member, listed in a table or not.
 */
#pragma once
// The records the JSON targets read and write, shaped like the ones the system exchanges: the
// envelope of the auth API, a model service's reply and a chat request. Between them they use
// every member type the JSON unit takes.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace fuzz {

struct Envelope {
  std::string Filetype;
  std::string Communication;
  std::string Hash;
  bool operator==(const Envelope&) const = default;
};

struct ChatMessage {
  std::string Role;
  std::string Content;
  bool operator==(const ChatMessage&) const = default;
};

struct ModelReply {
  std::string Model;
  std::string CreatedAt;
  std::string Response;
  ChatMessage Message;
  // Without the initializers here and on the integers, a default-initialized record would hold
  // indeterminate values and comparing it would read them.
  bool Done = false;
  std::string DoneReason;
  std::vector<std::int64_t> Context;
  std::int64_t TotalDuration = 0;
  std::int64_t LoadDuration = 0;
  std::int64_t PromptEvalCount = 0;
  std::int64_t EvalCount = 0;
  bool operator==(const ModelReply&) const = default;
};

struct ChatRequest {
  std::string Model;
  // Order counts in equality: the same messages in another order make a different request.
  std::vector<ChatMessage> Messages;
  bool Stream = false;
  bool operator==(const ChatRequest&) const = default;
};

}  // namespace fuzz

// Stands outside fuzz because a specialization must be declared in a namespace enclosing its
// template.
template <>
struct platform::json::Describe<fuzz::Envelope> {
  using R = fuzz::Envelope;
  static constexpr auto fields =
      std::make_tuple(field("filetype", &R::Filetype), field("communication", &R::Communication),
                      field("hash", &R::Hash));
};

template <>
struct platform::json::Describe<fuzz::ChatMessage> {
  using R = fuzz::ChatMessage;
  static constexpr auto fields =
      std::make_tuple(field("role", &R::Role), field("content", &R::Content));
};

template <>
struct platform::json::Describe<fuzz::ModelReply> {
  using R = fuzz::ModelReply;
  // Keys are spelled out separately, so renaming CreatedAt would leave "created_at" unchanged.
  static constexpr auto fields = std::make_tuple(
      field("model", &R::Model), field("created_at", &R::CreatedAt),
      field("response", &R::Response), field("message", &R::Message), field("done", &R::Done),
      field("done_reason", &R::DoneReason), field("context", &R::Context),
      field("total_duration", &R::TotalDuration), field("load_duration", &R::LoadDuration),
      field("prompt_eval_count", &R::PromptEvalCount), field("eval_count", &R::EvalCount));
};

template <>
struct platform::json::Describe<fuzz::ChatRequest> {
  using R = fuzz::ChatRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::Model), field("messages", &R::Messages), field("stream", &R::Stream));
};
