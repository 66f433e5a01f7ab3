#pragma once
// The process-wide log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS text\n" in local time, written whole under a lock so that lines from
// concurrent tasks never mix.

#include <string_view>

namespace platform::log {

// Writes one line. `text` must not hold the line end; it is added here.
void line(std::string_view text);

}  // namespace platform::log
