#pragma once
// Streaming decoder for the gzip content coding (RFC 9110, section 8.4.1.3; RFC 1952 format).
//
// Input arrives in pieces and output leaves in pieces of the caller's size, so a body of any
// length decodes in constant memory. Members that follow one another are decoded in turn, as
// RFC 1952 allows; anything else after a member (or a broken member) is an error. The zlib state
// is set up on first use and kept across bodies, so one connection decodes many replies
// without new allocations.

#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

struct z_stream_s;

namespace platform::http {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Starts a new body. Fails only when zlib cannot set up its state.
  std::error_code reset();
  // Hands over the next piece of coded input. Its bytes must stay valid, and `feed` must not be
  // called again, until `pending()` is false.
  void feed(std::string_view input);
  // True while `next` may still produce output from what was fed.
  bool pending() const { return pending_; }
  // Decodes into `out` (capacity `size`); `produced` says how much was written.
  std::error_code next(char* out, std::size_t size, std::size_t& produced);
  // True when the input so far ends exactly at the end of a member, or there was no input.
  bool complete() const { return !started_ || atMemberEnd_; }

 private:
  std::unique_ptr<z_stream_s> stream_;
  bool ready_ = false;
  bool pending_ = false;
  bool started_ = false;
  bool atMemberEnd_ = false;
  bool failed_ = false;
};

}  // namespace platform::http
