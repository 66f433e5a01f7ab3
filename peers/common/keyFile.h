#pragma once
// The key file shared by the reference auth API and the `ask` client: exactly 64 random bytes,
// the AES-256-GCM key first, then the HMAC-SHA-256 key. Only its owner may access it.

#include "common/crypto.h"

#include <string>
#include <system_error>

namespace peers {

inline constexpr std::size_t kKeyFileSize = kCipherKeySize + kMacKeySize;

// Reads the keys from `path`. Refuses a file that is not regular, is not exactly 64 bytes, or
// grants group or others any access. On failure `keys` is left as it was.
std::error_code loadKeyFile(const std::string& path, Keys& keys);

// Writes 64 fresh random bytes to a new file `path` with mode 0600. Never replaces a file: an
// existing one gives std::errc::file_exists and stays untouched.
std::error_code createKeyFile(const std::string& path);

}  // namespace peers
