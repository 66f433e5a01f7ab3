#pragma once
// JSON text for test inputs, written by the product's own writer so that a test never sends
// what the product could not have written itself.

#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace support {

// `text` as a quoted JSON string.
inline std::string jsonString(std::string_view text) {
  std::string out;
  platform::json::writeString(out, text);
  return out;
}

}  // namespace support
