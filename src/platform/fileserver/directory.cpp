#include "platform/fileserver/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::http {

std::error_code readDirectory(int dirFd, std::vector<ListingEntry>& out) {
  // fdopendir takes the descriptor over, and the stream reads from its own offset: give it a
  // fresh descriptor of the same directory.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return {errno, std::system_category()};
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    std::error_code ec(errno, std::system_category());
    ::close(own);
    return ec;
  }

  std::error_code result;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result.assign(errno, std::system_category());
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ListingEntry item{entry->d_name, entry->d_type == DT_DIR};
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      item.directory = ::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  return result;
}

}  // namespace platform::http
