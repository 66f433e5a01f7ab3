#include "platform/client/gzipDecoder.h"

#include <zlib.h>

#include "platform/client/client.h"

namespace platform::http {

namespace {

// 15 window bits plus 16: accept the gzip wrapper only (zlib manual, inflateInit2).
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

GzipDecoder::GzipDecoder() = default;

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(stream_.get());
}

std::error_code GzipDecoder::reset() {
  pending_ = false;
  started_ = false;
  atMemberEnd_ = false;
  failed_ = false;
  if (!ready_) {
    if (!stream_) stream_ = std::make_unique<z_stream_s>();
    *stream_ = z_stream_s{};
    if (inflateInit2(stream_.get(), kGzipWindowBits) != Z_OK) return ClientError::badGzip;
    ready_ = true;
  } else if (inflateReset(stream_.get()) != Z_OK) {
    return ClientError::badGzip;
  }
  stream_->next_in = nullptr;
  stream_->avail_in = 0;
  return {};
}

void GzipDecoder::feed(std::string_view input) {
  if (input.empty()) return;
  started_ = true;
  pending_ = true;
  stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_->avail_in = static_cast<uInt>(input.size());
}

std::error_code GzipDecoder::next(char* out, std::size_t size, std::size_t& produced) {
  produced = 0;
  if (failed_ || !ready_) return ClientError::badGzip;
  z_stream_s& s = *stream_;
  s.next_out = reinterpret_cast<Bytef*>(out);
  s.avail_out = static_cast<uInt>(size);
  while (s.avail_out > 0) {
    if (atMemberEnd_) {
      if (s.avail_in == 0) break;
      // Another member follows (RFC 1952, section 2.2).
      if (inflateReset(&s) != Z_OK) {
        failed_ = true;
        return ClientError::badGzip;
      }
      atMemberEnd_ = false;
    }
    int r = inflate(&s, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      atMemberEnd_ = true;
      continue;
    }
    // No progress possible: all input is used and all output written.
    if (r == Z_BUF_ERROR) break;
    if (r != Z_OK) {
      failed_ = true;
      pending_ = false;
      return ClientError::badGzip;
    }
    if (s.avail_in == 0 && s.avail_out > 0) break;
  }
  produced = size - s.avail_out;
  // A full output buffer may leave output inside zlib even when no input is left.
  pending_ = s.avail_in > 0 || s.avail_out == 0;
  return {};
}

}  // namespace platform::http
