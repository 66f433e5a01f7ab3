#include "model-standin/standin.h"

#include "platform/json/json.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace peers {
namespace {

struct GenerateRequest {
  std::string model;
  std::string prompt;
  bool stream = false;
};

struct IncomingMessage {
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<IncomingMessage> messages;
  bool stream = false;
};

struct AssistantMessage {
  std::string role;
  std::string content;
};

// The two replies share every member but the answer, which sits third in both.
template <class Answer>
struct ModelReply {
  std::string model;
  std::string createdAt;
  Answer reply;
  bool done = false;
  std::string doneReason;
  std::vector<std::int64_t> context;
  std::int64_t totalDuration = 0;
  std::int64_t loadDuration = 0;
  std::int64_t promptEvalCount = 0;
  std::int64_t promptEvalDuration = 0;
  std::int64_t evalCount = 0;
  std::int64_t evalDuration = 0;
};

// One description for both replies; only the answer's key differs.
template <class Answer>
struct ModelReplyFields {
  using R = ModelReply<Answer>;
  static constexpr auto of(std::string_view answerKey) {
    using platform::json::field;
    return std::make_tuple(
        field("model", &R::model), field("created_at", &R::createdAt), field(answerKey, &R::reply),
        field("done", &R::done), field("done_reason", &R::doneReason),
        field("context", &R::context), field("total_duration", &R::totalDuration),
        field("load_duration", &R::loadDuration), field("prompt_eval_count", &R::promptEvalCount),
        field("prompt_eval_duration", &R::promptEvalDuration), field("eval_count", &R::evalCount),
        field("eval_duration", &R::evalDuration));
  }
};

}  // namespace
}  // namespace peers

namespace json = platform::json;

template <>
struct json::Describe<peers::GenerateRequest> {
  using R = peers::GenerateRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::model), field("prompt", &R::prompt), field("stream", &R::stream));
};

template <>
struct json::Describe<peers::IncomingMessage> {
  static constexpr auto fields =
      std::make_tuple(field("content", &peers::IncomingMessage::content));
};

template <>
struct json::Describe<peers::ChatRequest> {
  using R = peers::ChatRequest;
  static constexpr auto fields = std::make_tuple(
      field("model", &R::model), field("messages", &R::messages), field("stream", &R::stream));
};

template <>
struct json::Describe<peers::AssistantMessage> {
  using R = peers::AssistantMessage;
  static constexpr auto fields =
      std::make_tuple(field("role", &R::role), field("content", &R::content));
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
  out.model = std::move(model);
  out.createdAt = timing.createdAt;
  out.reply = std::move(answer);
  out.done = true;
  out.doneReason = "stop";
  out.context = {1, 2, 3};
  out.totalDuration = timing.elapsedNs;
  out.promptEvalCount = static_cast<std::int64_t>(promptBytes);
  out.evalCount = static_cast<std::int64_t>(answerBytes);
  out.evalDuration = timing.elapsedNs;
  return {200, json::write(out)};
}

}  // namespace

PeerReply answerGenerate(std::string_view body, const Timing& timing) {
  GenerateRequest request;
  if (json::read(body, request)) return errorReply(400, kNotRequest);
  std::string answer = "[" + request.model + "] you said: " + request.prompt;
  std::size_t answerBytes = answer.size();
  return reply(std::move(request.model), std::move(answer), request.prompt.size(), answerBytes,
               timing);
}

PeerReply answerChat(std::string_view body, const Timing& timing) {
  ChatRequest request;
  if (json::read(body, request)) return errorReply(400, kNotRequest);
  std::string answer = "[" + request.model + "] " + std::to_string(request.messages.size()) +
                       " messages; you said: ";
  std::size_t promptBytes = 0;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) answer += " | ";
    answer += request.messages[i].content;
    promptBytes += request.messages[i].content.size();
  }
  std::size_t answerBytes = answer.size();
  return reply(std::move(request.model), AssistantMessage{"assistant", std::move(answer)},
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
