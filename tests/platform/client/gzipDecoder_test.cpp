/*
 * Runs GzipDecoder over coded bodies cut into chosen piece sizes and checks the text, the error
 * and the completion flag that result. A test resets its decoder first, then passes it to
 * decode(), which alternates between feeding input and draining output. Good bodies must give back
 * the exact plain text; damaged ones may show up either as an error or as a body that never
 * completes.
 */
#include "platform/client/gzipDecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peer/fakePeer.h"
#include "platform/client/client.h"

namespace platform::http {
namespace {

using support::peer::gzipText;

struct Decoded {
  std::error_code error;
  std::string text;
  bool complete = false;
};

// Feeds `coded` in pieces of `inSize` and collects the output in pieces of `outSize`.
Decoded decode(GzipDecoder& decoder, const std::string& coded, std::size_t inSize,
               std::size_t outSize) {
  Decoded out;
  std::vector<char> buffer(outSize);
  // The last piece may be shorter than inSize, because substr clamps at the end. An empty body
  // never enters the loop, so its result rests on what complete() says straight after a reset.
  for (std::size_t at = 0; at < coded.size() && !out.error; at += inSize) {
    decoder.feed(std::string_view(coded).substr(at, inSize));
    // One input piece can fill the buffer many times: 200000 letters through 4096 bytes take at
    // least 49 calls.
    while (decoder.pending() && !out.error) {
      std::size_t produced = 0;
      out.error = decoder.next(buffer.data(), buffer.size(), produced);
      out.text.append(buffer.data(), produced);
    }
  }
  out.complete = decoder.complete();
  return out;
}

// Text that compresses poorly, so that its coded form is long too.
std::string noise(std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : text) {
    x = x * 1103515245 + 12345;
    // The top byte is used because the low bits of a generator with a power-of-two modulus repeat
    // after very short periods.
    c = static_cast<char>(x >> 24);
  }
  return text;
}

std::string zlibWrapped(const std::string& text) {
  // compressBound gives the worst case, so the output always fits; compress then overwrites size
  // with the real length, to which the string is cut.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
           text.size());
  out.resize(size);
  return out;
}

struct GoodCase {
  const char* name;
  std::string plain;
  std::string coded;
  std::size_t inSize;
  std::size_t outSize;
};

class GzipDecodes : public testing::TestWithParam<GoodCase> {};

TEST_P(GzipDecodes, ToThePlainText) {
  const GoodCase& c = GetParam();
  GzipDecoder decoder;
  ASSERT_FALSE(decoder.reset());
  Decoded d = decode(decoder, c.coded, c.inSize, c.outSize);
  EXPECT_FALSE(d.error) << d.error.message();
  EXPECT_EQ(d.text, c.plain);
  EXPECT_TRUE(d.complete);
}

const std::string kText = R"({"communication":"hello","hash":"abc"})";
const std::string kLong(200000, 'a');
const std::string kNoise = noise(100000);

// In twoMembers the first 777-byte piece holds the whole first member and the start of the second,
// so decoding must carry on across the boundary within one feed. A body of zero bytes counts as
// complete.
INSTANTIATE_TEST_SUITE_P(
    Bodies, GzipDecodes,
    testing::Values(GoodCase{"onePiece", kText, gzipText(kText), 1 << 20, 1 << 20},
                    GoodCase{"byteByByteIntoTinyOutput", kText, gzipText(kText), 1, 3},
                    GoodCase{"manyOutputPiecesFromOneInput", kLong, gzipText(kLong), 1 << 20, 4096},
                    GoodCase{"manyInputPieces", kNoise, gzipText(kNoise), 1000, 16384},
                    GoodCase{"twoMembers", kText + kNoise, gzipText(kText) + gzipText(kNoise), 777,
                             5000},
                    GoodCase{"emptyBody", "", "", 1, 16}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string coded;
};

class GzipRejects : public testing::TestWithParam<BadCase> {};

TEST_P(GzipRejects, WithAnErrorOrAsIncomplete) {
  GzipDecoder decoder;
  ASSERT_FALSE(decoder.reset());
  Decoded d = decode(decoder, GetParam().coded, 64, 1024);
  EXPECT_TRUE(d.error || !d.complete);
}

// fromEnd counts from 1, the last byte, up to the size. A gzip member ends in four CRC bytes and
// then four length bytes, so 6 hits the CRC and 1 the length.
std::string withFlippedByte(std::string coded, std::size_t fromEnd) {
  coded[coded.size() - fromEnd] ^= 0x55;
  return coded;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, GzipRejects,
    testing::Values(BadCase{"notGzip", "this is not gzip at all"},
                    BadCase{"zlibWrapperInstead", zlibWrapped(kText)},
                    BadCase{"crcDamaged", withFlippedByte(gzipText(kText), 6)},
                    BadCase{"lengthDamaged", withFlippedByte(gzipText(kText), 1)},
                    BadCase{"truncated", gzipText(kNoise).substr(0, 5000)},
                    BadCase{"headerOnly", gzipText(kText).substr(0, 10)},
                    BadCase{"garbageAfterMember", gzipText(kText) + "garbage"},
                    BadCase{"zerosAfterMember", gzipText(kText) + std::string(8, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GzipDecoder, ErrorsAreGzipErrors) {
  GzipDecoder decoder;
  ASSERT_FALSE(decoder.reset());
  Decoded d = decode(decoder, "this is not gzip at all", 64, 1024);
  // Stricter than the suite above: plain text in place of a gzip header must give this very code,
  // not just an incomplete body.
  EXPECT_EQ(d.error, ClientError::badGzip);
}

TEST(GzipDecoder, DecodesSuccessiveBodiesAfterReset) {
  GzipDecoder decoder;
  ASSERT_FALSE(decoder.reset());
  // The first body breaks off; the next one must not inherit its state.
  Decoded first = decode(decoder, gzipText(kNoise).substr(0, 3000), 512, 4096);
  EXPECT_FALSE(first.complete);
  ASSERT_FALSE(decoder.reset());
  Decoded second = decode(decoder, gzipText(kText), 512, 4096);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.text, kText);
  EXPECT_TRUE(second.complete);
}

}  // namespace
}  // namespace platform::http
