#pragma once
// The text rules of HTTP/1.1 that the server writes and checks: reason phrases, the Date field's
// IMF-fixdate, tokens, field values, host values and token lists. Pure functions over bytes,
// except httpDate(), which reads the clock.

#include <string_view>

namespace platform::http::serving {

// The reason phrase of RFC 9110 section 15 for `status`; empty for a status it does not name.
std::string_view reasonPhrase(unsigned status);

// The current time as an IMF-fixdate (RFC 9110 section 5.6.7), formatted at most once a second
// per thread. Valid until the calling thread's next call.
std::string_view httpDate();

// A token (tchar+, RFC 9110 section 5.6.2).
bool isToken(std::string_view text);

// A field value that can be written as it stands: no CR, LF or NUL.
bool isFieldValue(std::string_view text);

// The characters of a uri-host with an optional port (RFC 3986 section 3.2.2): reg-name
// characters, percent-escapes, the brackets of an IP literal and the port's colon. An empty host
// is allowed.
bool isHostValue(std::string_view text);

// True when the comma-separated list holds `token`, letter case ignored (RFC 9110 section 5.6.1).
bool listHasToken(std::string_view list, std::string_view token);

}  // namespace platform::http::serving
