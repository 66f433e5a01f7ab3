#pragma once
// The static file server: a handler that answers every request from a directory tree.
//
//   - a decoded path ending in "/index.html" gets 301 to "./" (query kept), nothing opened;
//   - the path is cleaned as a rooted path, so nothing above the root is ever named, and joined
//     to the root; symbolic links are followed and dot-files served like any other;
//   - a missing entry gets the not-found reply, lacking permission 403 "403 Forbidden", any
//     other failure (a NUL byte in the name included) 500 "500 Internal Server Error", all as
//     plain text with "X-Content-Type-Options: nosniff"; a target that cannot be split or holds
//     a malformed %-escape gets 400 "400 Bad Request"; an entry that is neither a regular file
//     nor a directory (device, FIFO, socket) is not served and gets the not-found reply;
//   - a directory named without a trailing "/" gets 301 to "name/", a file named with one 301
//     to "../name"; a root that is a regular file gives 500 "http: attempting to traverse a
//     non-directory" for "/";
//   - a directory is answered with its "index.html", else with a listing (listing.h); one that
//     cannot be read gets 500 "Error reading directory" and the log line
//     "http: error reading directory: <reason>";
//   - a file is sent with Content-Type (contentType.h), Last-Modified (never later than now)
//     and "Accept-Ranges: bytes"; preconditions (conditional.h) give 304 or 412; a Range
//     field (ranges.h) gets 206, multipart/byteranges for several ranges, or 416.
//     A listing carries its directory's Last-Modified and honours preconditions but not ranges.
// Every method is answered as GET, Range and the modification-time preconditions included;
// HEAD bodies are dropped by the server. The root is fixed when the handler is made: "" stands
// for the working directory, a relative root is taken from the working directory of that
// moment.

#include <string>

#include "platform/server/server.h"

namespace platform::http {

Handler fileServer(std::string root);

}  // namespace platform::http
