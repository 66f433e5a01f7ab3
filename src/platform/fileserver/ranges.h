#pragma once
// Byte ranges (RFC 9110, section 14): what a Range field asks of a representation of known size,
// and the framing of a multipart/byteranges body. Pure functions; nothing here does I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Limits that keep a hostile Range field from costing more than the whole file would. A server
// may ignore a Range field at any time (RFC 9110, section 14.2), so past them the whole
// representation is sent as a plain 200, from the file, with nothing held in memory.
inline constexpr std::size_t kMaxRanges = 32;
inline constexpr std::uint64_t kMaxMultipartBytes = 8u << 20;

struct RangePlan {
  enum class Outcome {
    whole,          // send the whole representation with 200
    partial,        // send `ranges` with 206: one range as is, several as multipart/byteranges
    unsatisfiable,  // send 416 with "Content-Range: bytes */size"
  };
  Outcome result = Outcome::whole;
  std::vector<ByteRange> ranges;  // partial only, in the order the field gave them
};

// Decides how to answer the Range field value `field` for a representation of `size` bytes:
//   - a unit other than "bytes" (letter case ignored) or any malformed range makes the
//     whole field invalid, and it is ignored (whole), as section 14.2 allows;
//   - int-ranges with first-pos >= size and suffix-ranges of length 0 are unsatisfiable and
//     dropped; when none is left the answer is unsatisfiable (section 14.1.1);
//   - last-pos past the end is cut to size - 1 and a suffix longer than the representation
//     selects all of it (section 14.1.2); numbers too large for 64 bits saturate;
//   - a field listing more than kMaxRanges ranges is ignored (whole);
//   - several satisfiable ranges are served only when no two overlap and they come to at most
//     kMaxMultipartBytes; otherwise whole;
//   - a suffix-range against an empty representation selects nothing: whole.
RangePlan planRanges(std::string_view field, std::uint64_t size);

// "bytes first-last/size", the Content-Range value of one part (section 14.4).
std::string contentRange(ByteRange range, std::uint64_t size);

// The delimiter and header section that open one part of a multipart/byteranges body
// (section 14.6), CRLF line ends. The first part has no CRLF in front of its delimiter.
std::string multipartPartHead(std::string_view boundary, std::string_view contentType,
                              ByteRange range, std::uint64_t size, bool first);
// The close delimiter after the last part.
std::string multipartClose(std::string_view boundary);

}  // namespace platform::http
