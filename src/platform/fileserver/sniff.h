#pragma once
// Content sniffing as browsers do it (WHATWG MIME Sniffing Standard, "rules for identifying an
// unknown MIME type", with scriptable types sniffed): the type of a file whose name gives none.
// A pure function over the first bytes of the file.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// How many leading bytes of a file the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The sniffed type of a resource that begins with `head` (at most kSniffLength bytes are
// looked at). Byte order marks give text/plain with the charset they declare. Font signatures
// are recognised after the audio and video ones. Never fails: text without binary bytes is
// text/plain, anything else application/octet-stream.
std::string sniffContentType(std::string_view head);

}  // namespace platform::http
