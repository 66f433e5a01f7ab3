// The whole-text reader and the writer on the chat request (layer::PromptWHistory): the input is
// read as JSON text, and also taken apart into a record of arbitrary bytes for the writer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonProperties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::checkWholeRead<layer::PromptWHistory>(input);
  fuzz::checkWriter<layer::PromptWHistory>(input);
  return 0;
}
