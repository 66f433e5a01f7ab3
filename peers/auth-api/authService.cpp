/*
 * Turns a request body into a reply in one pass: parse the envelope, run one crypto call under the
 * caller's filetype, and write a fresh envelope with that filetype and a hash of the plain text.
 * Any failure returns early with an error reply, so a 200 is built only after the crypto call
 * succeeded. Nothing is kept between calls.
 */
#include "auth-api/authService.h"

#include "common/envelope.h"

namespace peers {
namespace {

constexpr std::string_view kNotEnvelope =
    "request body is not a JSON object with text members filetype, communication and hash";

// Failures that the caller's input caused are 400; a failing crypto library is ours.
PeerReply cryptoRefusal(std::error_code ec) {
  // A tag that does not verify gives 400, for example, while randomFailure gives 500.
  bool callersFault = ec == Error::badBase64 || ec == Error::tooShort || ec == Error::tagMismatch ||
                      ec == Error::tooLong;
  return errorReply(callersFault ? 400 : 500, "communication: " + ec.message());
}

}  // namespace

PeerReply encryptRequest(const Keys& keys, std::string_view body) {
  Envelope request;
  if (platform::json::read(body, request)) return errorReply(400, kNotEnvelope);
  Envelope reply{request.filetype, {}, hashOf(keys, request.communication)};
  if (std::error_code ec =
          encipher(keys, request.communication, request.filetype, reply.communication)) {
    return cryptoRefusal(ec);
  }
  return {200, platform::json::write(reply)};
}

PeerReply decryptRequest(const Keys& keys, std::string_view body) {
  Envelope request;
  if (platform::json::read(body, request)) return errorReply(400, kNotEnvelope);
  Envelope reply{request.filetype, {}, {}};
  if (std::error_code ec =
          decipher(keys, request.communication, request.filetype, reply.communication)) {
    return cryptoRefusal(ec);
  }
  // Has to follow decipher, which leaves the plain text here.
  reply.hash = hashOf(keys, reply.communication);
  return {200, platform::json::write(reply)};
}

}  // namespace peers
