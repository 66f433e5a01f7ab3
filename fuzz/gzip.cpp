// The gzip decoder against zlib's own decoding of the whole body at once.
//
// The first byte picks the mode: with its top bit set the rest of the input is compressed here
// (one or two members, at a level from the byte) and then one byte of the result may be flipped,
// so that most inputs reach deep into the inflate code; otherwise the rest is taken as the coded
// body itself. The next four bytes are seeds for the piece sizes: each body is decoded once in
// one piece with a large output buffer and once in pieces of 1 to 64 bytes into output buffers of
// 1 to 64 bytes (64 to 4096 once 4 KiB are out), both on the same decoder, reset between bodies.
//
// Properties: the reference fails exactly when the decoder fails; otherwise both give the same
// bytes and the decoder is complete exactly when the reference ended on a member's end; the
// piece sizes never change the outcome.
//
// A body that inflates past kOutputLimit is left out: a few KiB may inflate to megabytes, which
// took most of the run's time, and the decoder has no path that depends on the output's size
// (zlib's window, the largest distance back, is half the limit).

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/client/gzipDecoder.h"

namespace {

using platform::http::GzipDecoder;

enum class Ending { complete, truncated, failed };

constexpr std::size_t kOutputLimit = 64 << 10;

struct Decoded {
  std::string text;
  Ending ending = Ending::complete;
};

// zlib on the whole body: each member inflated with all the output room it needs, the next one
// started where the last ended, as long as input is left. False when the output passes
// kOutputLimit before zlib fails.
bool reference(std::string_view coded, Decoded& out) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) fuzz::fail("zlib could not start");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  static std::vector<char> buffer(1 << 16);
  bool atEnd = coded.empty();
  bool full = false;  // the last call filled the buffer: zlib may hold more output
  while (stream.avail_in > 0 || (full && !atEnd)) {
    if (atEnd) {
      inflateReset(&stream);
      atEnd = false;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    int r = inflate(&stream, Z_NO_FLUSH);
    out.text.append(buffer.data(), buffer.size() - stream.avail_out);
    if (out.text.size() > kOutputLimit) {
      inflateEnd(&stream);
      return false;
    }
    full = stream.avail_out == 0;
    if (r == Z_STREAM_END) {
      atEnd = true;
    } else if (r == Z_BUF_ERROR && stream.avail_in == 0) {
      break;
    } else if (r != Z_OK) {
      out.ending = Ending::failed;
      break;
    }
  }
  if (out.ending != Ending::failed && !atEnd) out.ending = Ending::truncated;
  inflateEnd(&stream);
  return true;
}

// A small generator for the piece sizes, so that one seed byte gives a long varied sequence.
struct Sizes {
  std::uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 64 + 1;
  }
};

Decoded decode(GzipDecoder& decoder, std::string_view coded, std::uint32_t seed, bool whole) {
  Decoded out;
  if (decoder.reset()) fuzz::fail("reset failed");
  Sizes sizes{seed};
  static std::vector<char> buffer(1 << 16);
  for (std::size_t at = 0; at < coded.size();) {
    std::size_t piece = whole ? coded.size() : sizes.next();
    decoder.feed(coded.substr(at, piece));
    at += piece;
    while (decoder.pending()) {
      // Small output pieces for the first 4 KiB, then larger ones: a body of a few KiB may
      // inflate to megabytes, which bytes at a time would take the run's time.
      std::size_t room = whole                    ? buffer.size()
                         : out.text.size() < 4096 ? sizes.next()
                                                  : sizes.next() * 64;
      std::size_t produced = 0;
      std::error_code error = decoder.next(buffer.data(), room, produced);
      fuzz::check(produced <= room, "produced more than the room given");
      out.text.append(buffer.data(), produced);
      if (error) {
        fuzz::check(produced == 0, "output together with an error");
        out.ending = Ending::failed;
        std::size_t again = 1;
        fuzz::check(decoder.next(buffer.data(), 1, again) && again == 0,
                    "a failed decoder went on");
        return out;
      }
    }
  }
  out.ending = decoder.complete() ? Ending::complete : Ending::truncated;
  return out;
}

std::string compressed(std::string_view text, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fuzz::fail("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fuzz::fail("deflate did not finish");
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return out;
}

const char* name(Ending e) {
  switch (e) {
    case Ending::complete:
      return "complete";
    case Ending::truncated:
      return "truncated";
    case Ending::failed:
      return "failed";
  }
  return "?";
}

void same(const Decoded& got, const Decoded& want, const char* how, std::string_view coded) {
  if (got.ending != want.ending) {
    fuzz::fail(std::string(how) + ": decoder " + name(got.ending) + ", zlib " + name(want.ending),
               coded);
  }
  // After a failure only the bytes before it count, and zlib may have got further.
  if (want.ending == Ending::failed) return;
  fuzz::check(got.text == want.text, std::string(how) + ": output differs from zlib's", coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const unsigned mode = data[0];
  std::uint32_t seed = 0;
  for (int i = 1; i <= 4; ++i) seed = seed << 8 | data[i];
  std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::string coded;
  if (mode & 0x80) {
    // A second member when bit 6 is set, the rest split at its middle.
    int level = static_cast<int>(mode % 10);
    if (mode & 0x40) {
      coded = compressed(rest.substr(0, rest.size() / 2), level) +
              compressed(rest.substr(rest.size() / 2), level);
    } else {
      coded = compressed(rest, level);
    }
    if ((mode & 0x20) && !coded.empty()) {
      coded[seed % coded.size()] ^= static_cast<char>(1u << (seed >> 8 & 7));
    }
  } else {
    coded.assign(rest);
  }

  static GzipDecoder decoder;
  Decoded want;
  if (!reference(coded, want)) return 0;
  same(decode(decoder, coded, seed, true), want, "one piece", coded);
  same(decode(decoder, coded, seed, false), want, "small pieces", coded);
  return 0;
}
