/*
 * Checks the building blocks that the peers share, from base64 and HMAC up to the keyed text hash
 * and the sealing of messages. Base64 and HMAC are compared with published vectors, so they are
 * pinned from outside. Sealing uses a fresh nonce and has no fixed output, so it is tested by
 * round trips, by the layout of the decoded bytes and by altering a good sealing. Most checks are
 * tables of named cases run through one test body. Fixed keys made from a seed keep the runs
 * repeatable and make a different key easy to get.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace {

// Test output names a case instead of dumping its bytes.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

using peers::Error;

struct Base64Case {
  const char* name;
  // A std::string with an explicit length where needed, since the bytes may include NUL.
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, plus bytes that reach the last two letters of the alphabet.
const Base64Case kBase64Cases[] = {
    {"Empty", "", ""},
    {"OneByte", "f", "Zg=="},
    {"TwoBytes", "fo", "Zm8="},
    {"ThreeBytes", "foo", "Zm9v"},
    {"FourBytes", "foob", "Zm9vYg=="},
    {"FiveBytes", "fooba", "Zm9vYmE="},
    {"SixBytes", "foobar", "Zm9vYmFy"},
    {"PlusAndSlash", "\xfb\xff", "+/8="},
    {"NulBytes", std::string("\0\0\0", 3), "AAAA"},
};

class PeerBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(PeerBase64, EncodesAndDecodes) {
  // For "\xfb\xff" the bits 11111011 11111111 split into 62, 63 and 1111 padded to 60, which are
  // the letters +, / and 8, with one = to fill the group.
  EXPECT_EQ(peers::base64Encode(GetParam().bytes), GetParam().text);
  EXPECT_EQ(peers::base64Decode(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, PeerBase64, testing::ValuesIn(kBase64Cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadBase64Case {
  const char* name;
  std::string text;
};

// The decoder must accept one spelling per value. In "Zh==" the h is 33, binary 100001, whose low
// four bits belong to no byte and must be zero; "Zg==" with 100000 is the valid form. In "Zm9="
// the 9 is 61, binary 111101, and its low two bits are likewise not zero.
const BadBase64Case kBadBase64Cases[] = {
    {"LengthNotMultipleOfFour", "Zm9vY"},
    {"MissingPadding", "Zg"},
    {"ThreePaddingCharacters", "Z==="},
    {"OnlyPadding", "===="},
    {"PaddingInTheMiddle", "Zg==Zm9v"},
    {"StrayBitsBeforeTwoPads", "Zh=="},
    {"StrayBitsBeforeOnePad", "Zm9="},
    {"UrlSafeAlphabet", "Zm9-"},
    {"WhiteSpace", "Zm9v\nZm9v"},
    {"Blank", "Zm 9"},
    {"NonAscii", "Zm9\xc3"},
};

class PeerBadBase64 : public testing::TestWithParam<BadBase64Case> {};

TEST_P(PeerBadBase64, IsRefused) {
  // One bad character or bit refuses the whole text; no decoded part is returned.
  EXPECT_EQ(peers::base64Decode(GetParam().text), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Refused, PeerBadBase64, testing::ValuesIn(kBadBase64Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerBase64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= 4; ++length) {
    // 252 is a multiple of three, so the lengths 252 to 256 leave remainders 0, 1, 2, 0 and 1 and
    // reach each kind of padding. The last piece holds all 256 byte values.
    std::string piece = bytes.substr(0, 252 + length);
    EXPECT_EQ(peers::base64Decode(peers::base64Encode(piece)), piece) << length;
  }
}

struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  std::string hex;
};

// RFC 4231 section 4, HMAC-SHA-256 results.
const HmacCase kHmacCases[] = {
    {"TestCase1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"TestCase2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"TestCase3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"TestCase6KeyLongerThanBlock", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

class PeerHmac : public testing::TestWithParam<HmacCase> {};

TEST_P(PeerHmac, MatchesKnownAnswer) {
  // hmacSha256 returns raw bytes, so they are turned into lower-case hex to compare with the
  // table.
  EXPECT_EQ(peers::hexEncode(peers::hmacSha256(GetParam().key, GetParam().data)), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Rfc4231, PeerHmac, testing::ValuesIn(kHmacCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fills both keys with counting bytes. Seed 1 gives a cipher key that starts 1, 2, 3 and a MAC key
// that starts 101, 102, 103, so mixing up the two would show.
peers::Keys testKeys(unsigned char seed) {
  peers::Keys keys;
  for (std::size_t i = 0; i < keys.cipher.size(); ++i) {
    keys.cipher[i] = static_cast<unsigned char>(seed + i);
    keys.mac[i] = static_cast<unsigned char>(seed + 100 + i);
  }
  return keys;
}

TEST(PeerHash, MatchesOnlyTheHashOfTheSameText) {
  peers::Keys keys = testKeys(1);
  std::string hash = peers::hashOf(keys, "the answer");
  // SHA-256 gives 32 bytes, written as two hex digits each.
  ASSERT_EQ(hash.size(), 64u);
  std::string flipped = hash;
  // Always changes the digit, whatever it was: a 0 becomes 1 and anything else becomes 0. The
  // result is still a well-formed hash.
  flipped[10] = flipped[10] == '0' ? '1' : '0';

  EXPECT_TRUE(peers::hashMatches(keys, "the answer", hash));
  EXPECT_FALSE(peers::hashMatches(keys, "the answer", flipped));
  // A correct prefix is not a match, and neither is an empty hash.
  EXPECT_FALSE(peers::hashMatches(keys, "the answer", hash.substr(0, 63)));
  EXPECT_FALSE(peers::hashMatches(keys, "the answer", ""));
  EXPECT_FALSE(peers::hashMatches(keys, "the answer.", hash));
  EXPECT_FALSE(peers::hashMatches(testKeys(2), "the answer", hash));
}

struct RoundTripCase {
  const char* name;
  std::string plain;
  std::string filetype;
};

const RoundTripCase kRoundTripCases[] = {
    {"EmptyText", "", "txt"},
    {"EmptyFiletype", "hello", ""},
    {"Text", "What is \"this\"?\n<b>&</b>", "txt"},
    {"BinaryBytes", std::string("\0\x01\xff\xfe\0", 5), "img"},
    {"LargeText", std::string(100'000, 'x'), "doc"},
};

class PeerCipher : public testing::TestWithParam<RoundTripCase> {};

TEST_P(PeerCipher, RoundTripsUnderTheSameFiletype) {
  peers::Keys keys = testKeys(1);
  std::string sealed;
  ASSERT_FALSE(peers::encipher(keys, GetParam().plain, GetParam().filetype, sealed));

  std::optional<std::string> raw = peers::base64Decode(sealed);
  ASSERT_TRUE(raw);
  // The decoded sealing is nonce, enciphered text and tag. The text keeps its length, so an empty
  // one leaves just nonce and tag.
  EXPECT_EQ(raw->size(), peers::kNonceSize + GetParam().plain.size() + peers::kTagSize);
  // An empty text would be found in any string, and a very short one could turn up by chance, so
  // only longer texts are searched for.
  if (GetParam().plain.size() >= 16) {
    EXPECT_EQ(raw->find(GetParam().plain), std::string::npos) << "plain text shows through";
  }

  // Starts non-empty to show that decipher replaces the content and does not append; with the
  // empty text this is the only visible sign.
  std::string plain = "left over";
  ASSERT_FALSE(peers::decipher(keys, sealed, GetParam().filetype, plain));
  EXPECT_EQ(plain, GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Texts, PeerCipher, testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Equal text, key and filetype must still give different nonces, as repeating one under the same
// key breaks a nonce-based cipher.
TEST(PeerCipher, UsesAFreshNonceEachTime) {
  peers::Keys keys = testKeys(1);
  std::string first, second;
  ASSERT_FALSE(peers::encipher(keys, "same text", "txt", first));
  ASSERT_FALSE(peers::encipher(keys, "same text", "txt", second));
  EXPECT_NE(peers::base64Decode(first)->substr(0, peers::kNonceSize),
            peers::base64Decode(second)->substr(0, peers::kNonceSize));
}

// Each case alters a good sealing of "attack at dawn" under "txt" before deciphering.
struct TamperCase {
  const char* name;
  std::function<void(std::string& raw)> alterRaw;  // on the decoded bytes, null for none
  std::string filetype;
  // The sealing is made with seed 1, so any other value means deciphering with the wrong key.
  unsigned char keySeed;
  std::optional<std::string> replaceText;  // sent instead of the sealing when given
  Error expected;
};

// The filetype is authenticated byte for byte, which is why "TXT" fails like any other type.
// Cutting one byte leaves enough for nonce and tag and so is a tag mismatch, while an empty text
// decodes to zero bytes and is too short.
const TamperCase kTamperCases[] = {
    {"FlippedNonceBit", [](std::string& raw) { raw[0] ^= 1; }, "txt", 1, std::nullopt,
     Error::tagMismatch},
    {"FlippedCipherBit", [](std::string& raw) { raw[peers::kNonceSize + 3] ^= 0x80; }, "txt", 1,
     std::nullopt, Error::tagMismatch},
    {"FlippedTagBit", [](std::string& raw) { raw.back() ^= 1; }, "txt", 1, std::nullopt,
     Error::tagMismatch},
    {"LastByteCut", [](std::string& raw) { raw.pop_back(); }, "txt", 1, std::nullopt,
     Error::tagMismatch},
    {"ByteAppended", [](std::string& raw) { raw += 'x'; }, "txt", 1, std::nullopt,
     Error::tagMismatch},
    {"OtherFiletype", nullptr, "img", 1, std::nullopt, Error::tagMismatch},
    {"FiletypeInOtherCase", nullptr, "TXT", 1, std::nullopt, Error::tagMismatch},
    {"EmptyFiletype", nullptr, "", 1, std::nullopt, Error::tagMismatch},
    {"OtherKey", nullptr, "txt", 2, std::nullopt, Error::tagMismatch},
    {"ShorterThanNonceAndTag", [](std::string& raw) { raw.resize(peers::kNonceSize + 15); }, "txt",
     1, std::nullopt, Error::tooShort},
    {"EmptyText", nullptr, "txt", 1, "", Error::tooShort},
    {"NotBase64", nullptr, "txt", 1, "attack at dawn", Error::badBase64},
};

class PeerTampered : public testing::TestWithParam<TamperCase> {};

TEST_P(PeerTampered, FailsAndYieldsNoText) {
  const TamperCase& c = GetParam();
  std::string sealed;
  ASSERT_FALSE(peers::encipher(testKeys(1), "attack at dawn", "txt", sealed));
  // An empty std::function tests false, so the cases given nullptr keep the sealing as it is.
  // Altered bytes are encoded again, so the failure does not come from base64.
  if (c.alterRaw) {
    std::string raw = *peers::base64Decode(sealed);
    c.alterRaw(raw);
    sealed = peers::base64Encode(raw);
  }
  if (c.replaceText) sealed = *c.replaceText;

  std::string plain = "left over";
  EXPECT_EQ(peers::decipher(testKeys(c.keySeed), sealed, c.filetype, plain),
            std::error_code(c.expected));
  // Whatever was in the output is cleared on failure, so a caller cannot take old or unverified
  // text for the result.
  EXPECT_EQ(plain, "");
}

INSTANTIATE_TEST_SUITE_P(Alterations, PeerTampered, testing::ValuesIn(kTamperCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
