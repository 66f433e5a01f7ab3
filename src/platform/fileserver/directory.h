#pragma once
// Reading the entries of an open directory for its listing.

#include <system_error>
#include <vector>

#include "platform/fileserver/listing.h"

namespace platform::http {

// Appends the entries of the directory open as `dirFd` to `out`, "." and ".." left out, in the
// order the system gives them. An entry is a directory when it names one after symbolic links
// are followed; an entry whose kind cannot be found out counts as a file. `dirFd` stays open
// and the caller's. Fails with the system's error when the directory cannot be read.
std::error_code readDirectory(int dirFd, std::vector<ListingEntry>& out);

}  // namespace platform::http
