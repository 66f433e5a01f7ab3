#pragma once
// The cipher format shared by the reference auth API and the `ask` client.
//
// A sealed text is base64(nonce || cipher text || tag): AES-256-GCM with a fresh random 12-byte
// nonce per message, a 16-byte tag, and the envelope's filetype as additional authenticated
// data, so the kind tag cannot be swapped without the tag failing. The hash that travels with a
// message is hex(HMAC-SHA-256(mac key, plain text)), compared only in constant time.
//
// Keys live in memory only as `Keys` and are wiped when it goes away. Nothing here logs.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace peers {

inline constexpr std::size_t kCipherKeySize = 32;
inline constexpr std::size_t kMacKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

enum class Error {
  badBase64 = 1,      // not canonical padded base64 (RFC 4648 section 4)
  tooShort,           // shorter than nonce and tag together
  tagMismatch,        // the tag does not verify: wrong key, altered text or altered filetype
  tooLong,            // more than the cipher interface takes in one call
  cryptoFailure,      // the crypto library refused an operation
  randomFailure,      // no random bytes to be had
  keyFileSize,        // a key file that is not exactly 64 bytes
  keyFileAccess,      // a key file that group or others may access
  keyFileNotRegular,  // a key file that is not a regular file
};
const std::error_category& category();
std::error_code make_error_code(Error e);

struct Keys {
  std::array<unsigned char, kCipherKeySize> cipher{};
  std::array<unsigned char, kMacKeySize> mac{};

  Keys() = default;
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;
  ~Keys();
};

// Standard alphabet with padding.
std::string base64Encode(std::string_view bytes);
// Accepts only canonical padded base64: no white space, no missing padding, no stray bits.
std::optional<std::string> base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);

// The raw 32-byte HMAC-SHA-256 of `data` under `key`; empty if the crypto library fails.
std::string hmacSha256(std::string_view key, std::string_view data);

// The hash that travels with `plain`: hex(HMAC-SHA-256(keys.Mac, plain)).
std::string hashOf(const Keys& keys, std::string_view plain);
// True when `hash` is the hash of `plain`; the comparison takes the same time wherever the
// texts differ.
bool hashMatches(const Keys& keys, std::string_view plain, std::string_view hash);

// Enciphers `plain` with `filetype` as additional data into `sealed`.
std::error_code encipher(const Keys& keys, std::string_view plain, std::string_view filetype,
                         std::string& sealed);
// Deciphers `sealed` into `plain`; on any failure `plain` is left empty.
std::error_code decipher(const Keys& keys, std::string_view sealed, std::string_view filetype,
                         std::string& plain);

}  // namespace peers

template <>
struct std::is_error_code_enum<peers::Error> : std::true_type {};
