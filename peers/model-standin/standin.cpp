/*
 * Builds made-up model replies from request bodies. An answer function parses the body into a
 * request struct, composes the echo text and passes it with byte counts and the caller's Timing to
 * reply, which fills a ModelReply and serialises it. The Describe specialisations tie struct
 * members to JSON keys for both directions. They sit between the types and the functions because a
 * specialisation must be declared before the read or write that would instantiate it.
 */
#include "model-standin/standin.h"

#include "platform/json/json.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace peers {
namespace {

struct GenerateRequest {
  std::string Model;
  std::string Prompt;
  bool Stream = false;
};

struct IncomingMessage {
  std::string Content;
};

struct ChatRequest {
  std::string Model;
  std::vector<IncomingMessage> Messages;
  bool Stream = false;
};

struct AssistantMessage {
  std::string Role;
  std::string Content;
};

// The two replies share every member but the answer, which sits third in both.
template <class Answer>
struct ModelReply {
  std::string Model;
  std::string CreatedAt;
  Answer Reply;
  bool Done = false;
  std::string DoneReason;
  std::vector<std::int64_t> Context;
  std::int64_t TotalDuration = 0;
  std::int64_t LoadDuration = 0;
  std::int64_t PromptEvalCount = 0;
  std::int64_t PromptEvalDuration = 0;
  std::int64_t EvalCount = 0;
  std::int64_t EvalDuration = 0;
};

// One description for both replies; only the answer's key differs.
template <class Answer>
struct ModelReplyFields {
  using R = ModelReply<Answer>;
  static constexpr auto of(std::string_view answerKey) {
    using platform::json::field;
    return std::make_tuple(
        field("model", &R::Model), field("created_at", &R::CreatedAt), field(answerKey, &R::Reply),
        field("done", &R::Done), field("done_reason", &R::DoneReason),
        field("context", &R::Context), field("total_duration", &R::TotalDuration),
        field("load_duration", &R::LoadDuration), field("prompt_eval_count", &R::PromptEvalCount),
        field("prompt_eval_duration", &R::PromptEvalDuration), field("eval_count", &R::EvalCount),
        field("eval_duration", &R::EvalDuration));
  }
};

}  // namespace
}  // namespace peers

namespace json = platform::json;

// A specialisation has to be declared in a namespace that encloses its template, so peers is
// closed above and reopened below. Types from its unnamed namespace can still be named through
// peers.
template <>
struct json::Describe<peers::GenerateRequest> {
  using R = peers::GenerateRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::Model), field("prompt", &R::Prompt), field("stream", &R::Stream));
};

template <>
struct json::Describe<peers::IncomingMessage> {
  // role has no entry: callers send it as a text or as a boolean, while a member described here
  // has one C++ type.
  static constexpr auto fields =
      std::make_tuple(field("content", &peers::IncomingMessage::Content));
};

template <>
struct json::Describe<peers::ChatRequest> {
  using R = peers::ChatRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::Model), field("messages", &R::Messages), field("stream", &R::Stream));
};

template <>
struct json::Describe<peers::AssistantMessage> {
  using R = peers::AssistantMessage;
  static constexpr auto fields =
      std::make_tuple(field("role", &R::Role), field("content", &R::Content));
};

template <>
struct json::Describe<peers::ModelReply<std::string>> {
  static constexpr auto fields = peers::ModelReplyFields<std::string>::of("response");
};

template <>
struct json::Describe<peers::ModelReply<peers::AssistantMessage>> {
  static constexpr auto fields = peers::ModelReplyFields<peers::AssistantMessage>::of("message");
};

namespace peers {
namespace {

constexpr std::string_view kNotRequest =
    "request body is not a JSON object with members of the expected types";

template <class Answer>
PeerReply reply(std::string model, Answer answer, std::size_t promptBytes, std::size_t answerBytes,
                const Timing& timing) {
  ModelReply<Answer> out;
  out.Model = std::move(model);
  out.CreatedAt = timing.CreatedAt;
  out.Reply = std::move(answer);
  out.Done = true;
  out.DoneReason = "stop";
  out.Context = {1, 2, 3};
  // The elapsed time is reported twice, as the total and as the evaluation; load and prompt
  // evaluation keep their zeros.
  out.TotalDuration = timing.ElapsedNs;
  out.PromptEvalCount = static_cast<std::int64_t>(promptBytes);
  out.EvalCount = static_cast<std::int64_t>(answerBytes);
  out.EvalDuration = timing.ElapsedNs;
  return {200, json::write(out)};
}

}  // namespace

PeerReply answerGenerate(std::string_view body, const Timing& timing) {
  GenerateRequest request;
  if (json::read(body, request)) return errorReply(400, kNotRequest);
  std::string answer = "[" + request.Model + "] you said: " + request.Prompt;
  // Measured before the call, since the order in which arguments are evaluated is not fixed and a
  // moved-from string may be empty. For model m and prompt hi, the text "[m] you said: hi" gives
  // 16, next to a prompt count of 2.
  std::size_t answerBytes = answer.size();
  return reply(std::move(request.Model), std::move(answer), request.Prompt.size(), answerBytes,
               timing);
}

PeerReply answerChat(std::string_view body, const Timing& timing) {
  ChatRequest request;
  if (json::read(body, request)) return errorReply(400, kNotRequest);
  // Contents a and bc for model m give "[m] 2 messages; you said: a | bc": 32 answer bytes, but 3
  // prompt bytes, as the separators are not part of what was sent. An empty list gives 0 messages
  // and no text after the colon and blank.
  std::string answer = "[" + request.Model + "] " + std::to_string(request.Messages.size()) +
                       " messages; you said: ";
  std::size_t promptBytes = 0;
  for (std::size_t i = 0; i < request.Messages.size(); ++i) {
    if (i > 0) answer += " | ";
    answer += request.Messages[i].Content;
    promptBytes += request.Messages[i].Content.size();
  }
  std::size_t answerBytes = answer.size();
  return reply(std::move(request.Model), AssistantMessage{"assistant", std::move(answer)},
               promptBytes, answerBytes, timing);
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  auto sinceEpoch = time.time_since_epoch();
  // floor rounds towards the past, so the remainder is not negative even before 1970. A quarter
  // second before the epoch becomes -1 second plus 750000000 nanoseconds, printed as
  // 1969-12-31T23:59:59.750000000Z; truncation would leave a negative fraction.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[48];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Writes over the terminator that strftime left. Padding to nine digits turns 5 nanoseconds into
  // .000000005Z, and a four-digit year needs 31 bytes in all, terminator included.
  std::snprintf(text + length, sizeof text - length, ".%09lldZ",
                static_cast<long long>(nanos.count()));
  return text;
}

}  // namespace peers
