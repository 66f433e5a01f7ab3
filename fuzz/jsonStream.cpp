// The stream reader on both model reply records and on the chat request. The first input byte says
// how many piece sizes follow (1 to 8); each of those bytes gives a size from 0 to 16, used in
// turn, 0 feeding an empty piece; the rest of the input is the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "jsonProperties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t count = std::min<std::size_t>(data[0] % 8 + 1, size - 1);
  std::vector<std::size_t> sizes;
  bool progress = false;
  for (std::size_t i = 1; i <= count; ++i) {
    sizes.push_back(data[i] % 17);
    progress = progress || sizes.back() > 0;
  }
  if (!progress) sizes.push_back(1);
  std::string_view body(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  fuzz::checkStreamRead<layer::Response>(body, sizes);
  fuzz::checkStreamRead<layer::ResponseWHistory>(body, sizes);
  fuzz::checkStreamRead<layer::PromptWHistory>(body, sizes);
  return 0;
}
