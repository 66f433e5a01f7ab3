#include "common/keyFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace peers {
namespace {

std::error_code lastError() {
  return {errno, std::system_category()};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : lastError();
  }

 private:
  int fd_;
};

// Reads up to `size` bytes; fewer only at end of file.
std::error_code readUpTo(int fd, unsigned char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code writeAll(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::error_code loadKeyFile(const std::string& path, Keys& keys) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return lastError();
  // Checked on the open descriptor, so that the file judged is the file read.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return lastError();
  if (!S_ISREG(info.st_mode)) return Error::keyFileNotRegular;
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return Error::keyFileAccess;
  if (info.st_size != static_cast<off_t>(kKeyFileSize)) return Error::keyFileSize;

  // One byte more than a key file holds, to notice a file that grew since fstat.
  std::array<unsigned char, kKeyFileSize + 1> bytes{};
  std::size_t got = 0;
  std::error_code ec = readUpTo(fd.get(), bytes.data(), bytes.size(), got);
  if (!ec && got != kKeyFileSize) ec = Error::keyFileSize;
  if (!ec) {
    std::memcpy(keys.cipher.data(), bytes.data(), kCipherKeySize);
    std::memcpy(keys.mac.data(), bytes.data() + kCipherKeySize, kMacKeySize);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ec;
}

std::error_code createKeyFile(const std::string& path) {
  std::array<unsigned char, kKeyFileSize> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error::randomFailure;
  // O_EXCL: never follow a planted link or replace an existing key.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) {
    std::error_code ec = lastError();
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ec;
  }
  std::error_code ec = writeAll(fd.get(), bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ec && ::fsync(fd.get()) != 0) ec = lastError();
  std::error_code closed = fd.close();
  if (!ec) ec = closed;
  if (ec) ::unlink(path.c_str());
  return ec;
}

}  // namespace peers
