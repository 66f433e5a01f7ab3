#pragma once
// HTTP dates (RFC 9110, section 5.6.7): the IMF-fixdate writer that every Date and
// Last-Modified field uses, and the reader of the three forms a recipient must accept.
// Times are whole seconds since the epoch, UTC. Pure functions; nothing here does I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT". Times before year 1 or after year 9999 are
// shown as the first or last second of that range.
std::string formatHttpDate(std::int64_t seconds);

// Reads any of the three HTTP-date forms (IMF-fixdate, rfc850-date, asctime-date); blanks and
// tabs around the value are allowed, anything else is not (so a list of dates is refused).
// A two-digit rfc850 year that would lie more than 50 years after `now` is taken from the
// century before.
std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t now);

}  // namespace platform::text
