/*
 * Holds fault rows that are not bound to an endpoint: a row carries a function that is given the
 * endpoint and returns the peer's script, so the same row serves /generate and /chat. applyFault()
 * joins a row with an endpoint and either stops the peer or scripts one of its paths. A test then
 * sends kEnvelope and compares the reply's status and body with the row. The fault has to be in
 * place before that request, and has to be taken away before a request that should succeed.
 */
#pragma once
// What the relay tests share, in process and over the running executable: the two endpoints,
// the texts of their replies, and the table of the peers' faults with the reply each one gets.

#include "peers.h"

#include "harness/harness.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace layertest {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::peer::Cut;
using support::peer::Framing;
using support::peer::Script;

const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";
// With the peers' default scripts the prompt "q" becomes "answer to q" at the model and gains
// "enc:" at /encrypt. The filetype is empty although kEnvelope says "txt": the reply does not
// carry the request's tag back.
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";
const std::string kBadRequestJson = "Error unmarshaling JSON.";
// Covers more than a refused connection: a reply cut within its head, bytes that are not HTTP and
// a redirect loop give this text too, since none of them yields a usable reply head.
const std::string kAuthConnect = "Error connecting to internal auth API.";
const std::string kAuthStatus = "Error status from internal auth API.";
// An auth reply whose body is cut or endless ends here as well; the auth API has no separate read
// error, while the model has kModelRead for that case.
const std::string kAuthDecode = "Error decoding JSON response from internal auth API.";
const std::string kModelConnect = "Error connecting to local process.";
const std::string kModelStatus = "Error status from local process.";
const std::string kModelRead = "Error reading local process communication.";
const std::string kModelDecode = "Error unmarshaling local process JSON.";

using RelayHandler = boost::asio::awaitable<void> (*)(platform::http::Request&,
                                                      platform::http::Reply&,
                                                      const layer::Upstreams&);

struct Endpoint {
  const char* name;
  std::string path;
  std::string modelPath;
  Script answer;  // the model's script for this endpoint's call
  RelayHandler handler;
};

// GoogleTest finds this overload by argument lookup and prints the endpoint's name in a failed
// parameterised test, where it would otherwise print a pointer.
inline void PrintTo(const Endpoint* e, std::ostream* out) {
  *out << e->name;
}

// Tests tell the endpoints apart by address, not by name. As inline constants, this one and kChat
// are single objects across the program, so those comparisons hold in any file that includes the
// header; a copy would match neither.
inline const Endpoint kGenerate{"Generate", "/generate", "/api/generate", answerGenerate,
                                layer::generate};
inline const Endpoint kChat{"Chat", "/chat", "/api/chat", answerChat, layer::chat};

// In a FaultCase, the model path of the endpoint under test.
inline const std::string kModelPath = "{model}";

struct FaultCase {
  const char* name;
  Side peer;
  // The path the fault is scripted on ("/decrypt", "/encrypt" or kModelPath); empty: the peer is
  // stopped and its port refuses connections.
  std::string path;
  // Takes the endpoint because some faults depend on it: "ModelSlow" delays the endpoint's own
  // answer, and the model redirects need its modelPath. Left empty in the rows with an empty path,
  // where applyFault() does not call it.
  std::function<Script(const Endpoint&)> fault;
  int status = 400;
  std::string body;
};

// The reply is captured by value, so the script stays valid after the argument is gone and gives
// the same reply to each request.
inline Script fixed(ReplySpec reply) {
  return [reply](const RecordedRequest&) { return reply; };
}
inline std::function<Script(const Endpoint&)> always(ReplySpec reply) {
  return [reply](const Endpoint&) { return fixed(reply); };
}
// Runs the wrapped script first and sets the delay on its result, so the body still depends on the
// request and just arrives late.
inline Script delayed(Script script, std::chrono::milliseconds delay) {
  return [script, delay](const RecordedRequest& request) {
    ReplySpec reply = script(request);
    reply.delay = delay;
    return reply;
  };
}

// The s suffix matters: the fourth byte is a NUL, and a conversion from a plain literal would stop
// there and keep three bytes.
inline const std::string kNotHttp = "\x16\x03\x01\x00\x05hello, this is not HTTP\r\n\r\n"s;
// The header promises gzip but the body is plain text, so decompression fails. ReplySpec's gzip
// member is for the opposite case, a reply that really is compressed.
inline const ReplySpec kFalseGzip{.headers = {{"Content-Encoding", "gzip"}},
                                  .body = R"({"communication":"q"})"};

// Built once and returned by reference, so test parameters may keep pointers to the rows for the
// whole run.
inline const std::vector<FaultCase>& faultTable() {
  static const std::vector<FaultCase> table = {
      {"AuthRefusesConnections", Side::auth, "", {}, 400, kAuthConnect},
      {"DecryptSlow", Side::auth, "/decrypt",
       [](const Endpoint&) { return delayed(echoDecrypt, 300ms); }, 200, kAnswer},
      {"DecryptCutMidHead", Side::auth, "/decrypt",
       always({.body = R"({"communication":"q"})", .cutAt = Cut::midHead}), 400, kAuthConnect},
      {"DecryptCutMidBody", Side::auth, "/decrypt",
       always({.body = R"({"communication":"q","hash":"x"})", .cutAt = Cut::midBody}), 400,
       kAuthDecode},
      {"DecryptNotHttp", Side::auth, "/decrypt", always({.raw = kNotHttp}), 400, kAuthConnect},
      {"DecryptEndless", Side::auth, "/decrypt", always({.endless = true}), 400, kAuthDecode},
      {"DecryptEndlessChunked", Side::auth, "/decrypt",
       always({.frame = Framing::chunked, .endless = true}), 400, kAuthDecode},
      {"DecryptFalseGzip", Side::auth, "/decrypt", always(kFalseGzip), 400, kAuthDecode},
      {"EncryptCutMidHead", Side::auth, "/encrypt",
       always({.body = R"({"communication":"c"})", .cutAt = Cut::midHead}), 400, kAuthConnect},
      {"EncryptNotHttp", Side::auth, "/encrypt", always({.raw = kNotHttp}), 400, kAuthConnect},
      {"EncryptEndless", Side::auth, "/encrypt", always({.endless = true}), 400, kAuthDecode},
      {"EncryptRedirectLoop", Side::auth, "/encrypt",
       always({.status = 307, .location = "/encrypt"}), 400, kAuthConnect},
      {"ModelRefusesConnections", Side::model, "", {}, 400, kModelConnect},
      {"ModelSlow", Side::model, kModelPath,
       [](const Endpoint& e) { return delayed(e.answer, 300ms); }, 200, kAnswer},
      {"ModelCutMidHead", Side::model, kModelPath,
       always({.body = R"({"response":"a"})", .cutAt = Cut::midHead}), 400, kModelConnect},
      {"ModelCutMidBody", Side::model, kModelPath,
       always({.body = R"({"response":"a","message":{"content":"a"}})", .cutAt = Cut::midBody}),
       400, kModelRead},
      {"ModelNotHttp", Side::model, kModelPath, always({.raw = kNotHttp}), 400, kModelConnect},
      {"ModelFalseGzip", Side::model, kModelPath, always(kFalseGzip), 400, kModelRead},
      {"ModelRedirectLoop", Side::model, kModelPath,
       [](const Endpoint& e) { return fixed({.status = 308, .location = e.modelPath}); }, 400,
       kModelConnect},
      {"ModelRedirectToClosedPort", Side::model, kModelPath,
       [](const Endpoint& e) {
         // The port is picked when applyFault() calls this function, not when the table is built,
         // which keeps the time short in which another program could take it.
         return fixed(
             {.status = 307,
              .location = "http://127.0.0.1:" + std::to_string(harness::freePort()) + e.modelPath});
       },
       400, kModelConnect},
  };
  return table;
}

// Puts the fault in place for `endpoint`; Peers::restore() takes it away again.
inline void applyFault(Peers& peers, const FaultCase& c, const Endpoint& endpoint) {
  if (c.path.empty()) {
    peers.stop(c.peer);
  } else {
    // kModelPath is a marker and not a real path: for kChat it turns into "/api/chat", while
    // "/decrypt" is used as it stands.
    peers.of(c.peer).on(c.path == kModelPath ? endpoint.modelPath : c.path, c.fault(endpoint));
  }
}

}  // namespace layertest
