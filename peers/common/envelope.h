#pragma once
// The message envelope as the auth API and its clients exchange it: a kind tag, a payload
// (cipher text or plain text) and a hash, written in this order.

#include "platform/json/json.h"

#include <string>

namespace peers {

struct Envelope {
  std::string filetype;
  std::string communication;
  std::string hash;
};

}  // namespace peers

template <>
struct platform::json::Describe<peers::Envelope> {
  static constexpr auto fields =
      std::make_tuple(field("filetype", &peers::Envelope::filetype),
                      field("communication", &peers::Envelope::communication),
                      field("hash", &peers::Envelope::hash));
};
