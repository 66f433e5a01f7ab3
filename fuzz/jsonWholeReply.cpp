// The whole-text reader and the writer on both model reply records, the single-prompt one
// (layer::Response) and the chat one (layer::ResponseWHistory): the input is read as JSON text
// into each, and also taken apart into a record of arbitrary bytes for the writer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsonProperties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::checkWholeRead<layer::Response>(input);
  fuzz::checkWholeRead<layer::ResponseWHistory>(input);
  fuzz::checkWriter<layer::Response>(input);
  fuzz::checkWriter<layer::ResponseWHistory>(input);
  return 0;
}
