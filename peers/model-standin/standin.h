#pragma once
// The answers of the model stand-in, as plain functions of a request body. They are
// deterministic and echo everything the model was sent, so a test can see what arrived:
//
//   /api/generate {"model":M,"prompt":P,"stream":...}  -> "response": "[M] you said: P"
//   /api/chat     {"model":M,"messages":[{"content":C1},...,{"content":CN}],"stream":...}
//                 -> "message": {"role":"assistant","content":"[M] N messages; you said: C1 | ... |
//                 CN"}
//
// Both replies carry the usual members of a model reply, done true and done_reason "stop",
// the whole answer in one object whatever "stream" asked for. The role of an incoming message
// is not read (callers send it as a text or as a boolean). A body that is not a JSON object
// with members of the expected types gets 400 {"error":"..."}.

#include "common/serve.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace peers {

// What the clock contributes to a reply, taken by the caller so the answers stay pure.
struct Timing {
  std::string createdAt;       // RFC 3339
  std::int64_t elapsedNs = 0;  // from the request's arrival to the reply
};

PeerReply answerGenerate(std::string_view body, const Timing& timing);
PeerReply answerChat(std::string_view body, const Timing& timing);

// RFC 3339 (section 5.6) in UTC with nanoseconds: "2024-05-01T12:00:00.000000000Z".
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace peers
