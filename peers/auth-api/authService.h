#pragma once
// The reference internal auth API's two operations as plain functions of a request body.
//
//   /encrypt  {"filetype":F,"communication":PLAIN,"hash":any}
//          -> {"filetype":F,"communication":base64(nonce||cipher||tag),"hash":hex HMAC of PLAIN}
//   /decrypt  {"filetype":F,"communication":base64(...),"hash":any}
//          -> {"filetype":F,"communication":PLAIN,"hash":hex HMAC of PLAIN}
//
// F is the additional authenticated data, so deciphering under another filetype fails. The
// incoming "hash" is not consulted: the tag already proves the text. Refused input gets 400 and
// {"error":"..."}.

#include "common/crypto.h"
#include "common/serve.h"

#include <string_view>

namespace peers {

PeerReply encryptRequest(const Keys& keys, std::string_view body);
PeerReply decryptRequest(const Keys& keys, std::string_view body);

}  // namespace peers
