/*
 * Seals and opens short texts with AES-256-GCM and computes keyed hashes, with the base64 and hex
 * forms that carry them. encipher lays out nonce, cipher text and tag in one buffer and encodes
 * it; decipher decodes and splits it the same way, so the two must agree on that layout. The
 * filetype is bound to the text through the tag without being stored in the sealed form. Failures
 * come back as error codes with an empty output string, while the hash functions signal failure by
 * an empty result.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace peers {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "peers"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::badBase64:
        return "not valid base64";
      case Error::tooShort:
        return "cipher text too short";
      case Error::tagMismatch:
        return "authentication tag does not verify";
      case Error::tooLong:
        return "text too long";
      case Error::cryptoFailure:
        return "crypto library failure";
      case Error::randomFailure:
        return "no random bytes available";
      case Error::keyFileSize:
        return "key file is not exactly 64 bytes";
      case Error::keyFileAccess:
        return "key file is accessible by group or others (chmod 600 it)";
      case Error::keyFileNotRegular:
        return "key file is not a regular file";
    }
    // Reached for a number that matches no enumerator, since an error_code can carry any int.
    return "unknown error";
  }
};

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, including "=", which is how base64Decode refuses
// padding in the wrong place.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Frees the context on every return path, the failing ones included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char* bytesOf(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Feeds the filetype to an initialised context as additional authenticated data.
bool addAad(EVP_CIPHER_CTX* ctx, std::string_view filetype, bool encrypting) {
  // An empty filetype adds nothing, which is the same to GCM as having no additional data. The
  // null output pointer below is what tells the library that the bytes are to be authenticated and
  // not enciphered, so this has to run after the init call and before any text.
  if (filetype.empty()) return true;
  int length = 0;
  auto size = static_cast<int>(filetype.size());
  return encrypting ? EVP_EncryptUpdate(ctx, nullptr, &length, bytesOf(filetype), size) == 1
                    : EVP_DecryptUpdate(ctx, nullptr, &length, bytesOf(filetype), size) == 1;
}

void wipe(std::string& s) {
  // A plain overwrite just before a clear could be optimised away; OPENSSL_cleanse is not.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The cipher interface counts in int; leave room for the nonce and tag.
constexpr std::size_t kMaxText = INT_MAX - kNonceSize - kTagSize;

}  // namespace

const std::error_category& category() {
  // One shared instance, because error categories are compared by address.
  static const Category instance;
  return instance;
}

// Lets the functions below return an Error directly as a std::error_code.
std::error_code make_error_code(Error e) {
  return {static_cast<int>(e), category()};
}

Keys::~Keys() {
  OPENSSL_cleanse(cipher.data(), cipher.size());
  OPENSSL_cleanse(mac.data(), mac.size());
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char stop a byte of 0x80 or above from being sign-extended over its
    // neighbours. "Man" gives 0x4D616E, whose six-bit pieces 19, 22, 5 and 46 are written "TWFu".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                          static_cast<unsigned char>(bytes[i + 1]) << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte makes two digits and "==", two make three digits and "=". "M" gives
    // 0x4D0000, hence "TQ==".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length is a non-zero multiple of 4 here, so looking at the second-last character stays in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Only the final group may be short. "TQ==" has 2 digits and a group of 0x4D0000, which
    // passes. "TR==" gives 0x4D1000, whose low 16 bits are not zero, so it is refused. "A==="
    // fails earlier, as its second digit is "=".
    std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int value = k < digits ? sextet(text[i + k]) : 0;
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (digits > 2) out += static_cast<char>(group >> 8 & 0xff);
    if (digits > 3) out += static_cast<char>(group & 0xff);
    // The bits the padding stands for must be zero, or two texts would decode alike.
    if ((digits == 2 && (group & 0xffff) != 0) || (digits == 3 && (group & 0xff) != 0)) {
      return std::nullopt;
    }
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  static const unsigned char kNothing = 0;
  std::string out(32, '\0');
  std::size_t length = 0;
  // An empty view may hold a null pointer, so the library gets the address of a real byte together
  // with a length of 0.
  const unsigned char* input = data.empty() ? &kNothing : bytesOf(data);
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), input,
                data.size(), bytesOf(out), out.size(), &length) == nullptr ||
      length != out.size()) {
    return {};
  }
  return out;
}

std::string hashOf(const Keys& keys, std::string_view plain) {
  std::string_view key(reinterpret_cast<const char*>(keys.mac.data()), keys.mac.size());
  return hexEncode(hmacSha256(key, plain));
}

bool hashMatches(const Keys& keys, std::string_view plain, std::string_view hash) {
  std::string expected = hashOf(keys, plain);
  // hashOf is empty when the HMAC failed, and without the first test an empty hash would then
  // match. The sizes must agree before CRYPTO_memcmp, which reads that many bytes from both sides
  // in constant time. The comparison is exact, so upper-case hex does not match.
  return !expected.empty() && expected.size() == hash.size() &&
         CRYPTO_memcmp(expected.data(), hash.data(), hash.size()) == 0;
}

std::error_code encipher(const Keys& keys, std::string_view plain, std::string_view filetype,
                         std::string& sealed) {
  // Cleared before plain is read, so the two must not share storage.
  sealed.clear();
  if (plain.size() > kMaxText || filetype.size() > kMaxText) return Error::tooLong;
  // GCM cipher text is as long as its plain text, so the buffer is sized exactly and the three
  // parts are written in place.
  std::string raw(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = bytesOf(raw);
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();
  // A fresh nonce for each call is essential: repeating one under the same key breaks GCM. It also
  // makes equal texts seal differently.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Error::randomFailure;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Stays 0 when plain is empty and the update is skipped, so the final call still gets a valid
  // position. addAad counts in its own variable for the same reason. The tag exists only after the
  // final call, so it is fetched last.
  int length = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys.cipher.data(), nonce) != 1 ||
      !addAad(ctx.get(), filetype, true) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &length, bytesOf(plain),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return Error::cryptoFailure;
  }
  sealed = base64Encode(raw);
  return {};
}

std::error_code decipher(const Keys& keys, std::string_view sealed, std::string_view filetype,
                         std::string& plain) {
  plain.clear();
  std::optional<std::string> raw = base64Decode(sealed);
  if (!raw) return Error::badBase64;
  // Exactly nonce plus tag is allowed and stands for an empty text.
  if (raw->size() < kNonceSize + kTagSize) return Error::tooShort;
  if (raw->size() > INT_MAX || filetype.size() > kMaxText) return Error::tooLong;
  unsigned char* nonce = bytesOf(*raw);
  unsigned char* body = nonce + kNonceSize;
  std::size_t bodySize = raw->size() - kNonceSize - kTagSize;
  unsigned char* tag = body + bodySize;

  std::string out(bodySize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The expected tag is handed over before the final call, which compares it with the computed
  // one. The nonce length is not set, so GCM's default of 12 bytes applies and kNonceSize has to
  // match it.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys.cipher.data(), nonce) != 1 ||
      !addAad(ctx.get(), filetype, false) ||
      (bodySize > 0 && EVP_DecryptUpdate(ctx.get(), bytesOf(out), &length, body,
                                         static_cast<int>(bodySize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    wipe(out);
    return Error::cryptoFailure;
  }
  // The final step checks the tag (in constant time); until it passes, `out` is unverified.
  if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(out) + length, &length) != 1) {
    wipe(out);
    return Error::tagMismatch;
  }
  // The caller's string receives text only here, after the tag has verified; on every earlier
  // return it is empty.
  plain = std::move(out);
  return {};
}

}  // namespace peers
