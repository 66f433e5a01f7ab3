// Field values as the reply head takes them: the check reads eight bytes at a time, so every
// refused byte is tried at every place in values of several lengths, beside bytes just past it.

#include "platform/server/httpText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::http::serving::isFieldValue;

TEST(HttpText, FieldValueRefusesCrLfAndNulWhereverTheyStand) {
  for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
    // Tab, the bytes from 0x0E to DEL and every byte with the high bit set are all allowed.
    std::string allowed;
    for (std::size_t i = 0; i < length; ++i) {
      static constexpr char kBytes[] = {'\t', '\x0e', '\x1f', ' ', 'a', '\x7f', '\x80', '\xff'};
      allowed.push_back(kBytes[i % sizeof kBytes]);
    }
    EXPECT_TRUE(isFieldValue(allowed)) << length;
    for (char refused : {'\r', '\n', '\0'}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string value = allowed;
        value[at] = refused;
        EXPECT_FALSE(isFieldValue(value))
            << "byte " << static_cast<int>(refused) << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_TRUE(isFieldValue(""));
}

}  // namespace
