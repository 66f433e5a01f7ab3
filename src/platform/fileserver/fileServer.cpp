#include "platform/fileserver/fileServer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "platform/fileserver/conditional.h"
#include "platform/fileserver/contentType.h"
#include "platform/fileserver/directory.h"
#include "platform/fileserver/listing.h"
#include "platform/fileserver/ranges.h"
#include "platform/fileserver/sniff.h"
#include "platform/log/log.h"
#include "platform/router/router.h"
#include "platform/text/httpDate.h"
#include "platform/url/url.h"

namespace platform::http {

namespace {

using boost::asio::awaitable;

// O_NONBLOCK so that opening a FIFO never waits for a writer; regular files ignore it.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

awaitable<void> sendOpenError(Reply& reply, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      co_await sendPlainError(reply, 404, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      co_await sendPlainError(reply, 403, "403 Forbidden");
      break;
    default:
      co_await sendPlainError(reply, 500, "500 Internal Server Error");
  }
}

awaitable<void> redirect(Reply& reply, std::string location) {
  reply.setHeader("Location", location);
  co_await reply.send(301, std::string());
}

// Reads exactly `length` bytes at `offset`; a file that shrank meanwhile is an error.
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  std::size_t start = out.size();
  out.resize(start + length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pread(fd, out.data() + start + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string randomBoundary() {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::mt19937_64(seed);
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4) boundary.push_back(kHex[bits & 15]);
  }
  return boundary;
}

// The Last-Modified text of `stamp`. Files served one after another mostly share their stamp, so
// the last one formatted on this thread is kept. Valid until the thread's next call.
std::string_view lastModifiedText(std::int64_t stamp) {
  thread_local std::int64_t formatted = std::numeric_limits<std::int64_t>::min();
  thread_local std::string text;
  if (stamp != formatted) {
    text = text::formatHttpDate(stamp);
    formatted = stamp;
  }
  return text;
}

// The Content-Type named by the file name alone, with its charset, or empty when the name says
// nothing (the bytes decide then). The last name looked up on this thread is kept.
const std::string& typeByName(std::string_view name) {
  thread_local std::string lastName;
  thread_local std::string lastType;
  if (name != lastName || lastName.empty()) {
    std::string type = typeForName(name);
    lastType = type.empty() ? std::string() : withCharset(type);
    lastName = name;
  }
  return lastType;
}

Preconditions preconditionsOf(const Request& request) {
  return {request.method(), request.header("If-Match"), request.header("If-None-Match"),
          request.header("If-Modified-Since"), request.header("If-Unmodified-Since")};
}

// Answers 304 or 412 when the preconditions say so; true when the reply went out.
awaitable<bool> answerPreconditions(const Request& request, Reply& reply, std::int64_t lastModified,
                                    std::int64_t now) {
  switch (evaluatePreconditions(preconditionsOf(request), lastModified, now)) {
    case Precondition::proceed:
      co_return false;
    case Precondition::notModified:
      reply.setHeader("Last-Modified", lastModifiedText(lastModified));
      co_await reply.send(304, std::string());
      co_return true;
    case Precondition::failed:
      co_await sendPlainError(reply, 412, "412 Precondition Failed");
      co_return true;
  }
  co_return false;
}

// RFC 9110, section 8.8.2.1: a modification time in the future is sent as the present.
std::int64_t lastModifiedOf(const struct stat& st, std::int64_t now) {
  return std::min<std::int64_t>(st.st_mtim.tv_sec, now);
}

awaitable<void> serveFile(const Request& request, Reply& reply, int fd, const struct stat& st,
                          std::string_view name, std::int64_t now) {
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::int64_t lastModified = lastModifiedOf(st, now);

  std::string type = typeByName(name);
  if (type.empty()) {
    std::string head;
    if (!readAt(fd, 0, std::min<std::uint64_t>(size, kSniffLength), head)) {
      co_await sendPlainError(reply, 500, "500 Internal Server Error");
      co_return;
    }
    type = withCharset(sniffContentType(head));
  }

  if (co_await answerPreconditions(request, reply, lastModified, now)) co_return;

  RangePlan plan;
  std::string_view range = request.header("Range");
  if (!range.empty() && rangeConditionHolds(request.header("If-Range"), lastModified, now)) {
    plan = planRanges(range, size);
  }

  reply.setHeader("Last-Modified", lastModifiedText(lastModified));
  reply.setHeader("Accept-Ranges", "bytes");
  switch (plan.result) {
    case RangePlan::Outcome::unsatisfiable:
      reply.setHeader("Content-Range", "bytes */" + std::to_string(size));
      co_await sendPlainError(reply, 416, "416 Requested Range Not Satisfiable");
      co_return;
    case RangePlan::Outcome::whole:
      reply.setHeader("Content-Type", type);
      co_await reply.sendFile(200, fd, 0, size);
      co_return;
    case RangePlan::Outcome::partial:
      break;
  }

  if (plan.ranges.size() == 1) {
    ByteRange only = plan.ranges.front();
    reply.setHeader("Content-Type", type);
    reply.setHeader("Content-Range", contentRange(only, size));
    co_await reply.sendFile(206, fd, only.first, only.length);
    co_return;
  }

  // planRanges bounds the parts to kMaxMultipartBytes in all.
  std::string boundary = randomBoundary();
  std::string body;
  for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
    ByteRange part = plan.ranges[i];
    body += multipartPartHead(boundary, type, part, size, i == 0);
    if (!readAt(fd, part.first, part.length, body)) {
      co_await sendPlainError(reply, 500, "500 Internal Server Error");
      co_return;
    }
  }
  body += multipartClose(boundary);
  reply.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  co_await reply.send(206, std::move(body));
}

awaitable<void> serveListing(const Request& request, Reply& reply, int fd, const struct stat& st,
                             std::int64_t now) {
  std::vector<ListingEntry> entries;
  if (std::error_code ec = readDirectory(fd, entries)) {
    log::line("http: error reading directory: " + ec.message());
    co_await sendPlainError(reply, 500, "Error reading directory");
    co_return;
  }
  std::int64_t lastModified = lastModifiedOf(st, now);
  if (co_await answerPreconditions(request, reply, lastModified, now)) co_return;

  reply.setHeader("Last-Modified", lastModifiedText(lastModified));
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  co_await reply.send(200, listingPage(std::move(entries)));
}

awaitable<void> serve(std::shared_ptr<const std::string> root, Request& request, Reply& reply) {
  // Behind a router the path has been decoded and found canonical already.
  std::string_view path = request.routedPath();
  std::string decodedPath;
  std::optional<url::DecodedTarget> decoded;
  if (path.empty()) {
    decoded = url::decodeTarget(request.target());
    if (!decoded) {
      co_await sendPlainError(reply, 400, "400 Bad Request");
      co_return;
    }
    decodedPath = std::move(decoded->path);
    if (decodedPath.empty() || decodedPath.front() != '/') decodedPath.insert(0, "/");
    path = decodedPath;
  }
  // The query, escaped, as the redirects keep it.
  auto query = [&] {
    url::Target parts;
    if (decoded) {
      parts = decoded->parts;
    } else {
      url::splitTarget(request.target(), parts);
    }
    return parts.rawQuery.empty() ? std::string() : "?" + url::escapeQuery(parts.rawQuery);
  };

  if (path.ends_with("/index.html")) {
    std::string location = "./" + query();
    co_await redirect(reply, std::move(location));
    co_return;
  }
  // No local file name holds a NUL byte.
  if (path.find('\0') != std::string_view::npos) {
    co_await sendPlainError(reply, 500, "500 Internal Server Error");
    co_return;
  }

  // cleanPath never lets ".." climb above "/", so the joined name stays under the root.
  std::string cleaned;
  std::string_view clean = path;
  if (decoded) {
    cleaned = url::cleanPath(path);
    clean = cleaned;
  }
  bool namedAsDirectory = clean.back() == '/';
  if (clean.size() > 1 && namedAsDirectory) clean.remove_suffix(1);
  std::string_view name = clean.substr(clean.rfind('/') + 1);
  // Made in one buffer of the thread's, as it is needed only until the open below.
  thread_local std::string full;
  full.assign(*root);
  if (clean != "/") full.append(clean);

  Fd fd(::open(full.c_str(), kOpenFlags));
  if (!fd.valid()) {
    co_await sendOpenError(reply, errno);
    co_return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    co_await sendPlainError(reply, 500, "500 Internal Server Error");
    co_return;
  }
  std::int64_t now = std::time(nullptr);

  if (S_ISDIR(st.st_mode)) {
    if (!namedAsDirectory) {
      std::string location = relativeReference(name) + "/" + query();
      co_await redirect(reply, std::move(location));
      co_return;
    }
    Fd index(::openat(fd.get(), "index.html", kOpenFlags));
    if (index.valid()) {
      struct stat indexStat {};
      if (::fstat(index.get(), &indexStat) != 0) {
        co_await sendPlainError(reply, 500, "500 Internal Server Error");
        co_return;
      }
      if (S_ISREG(indexStat.st_mode)) {
        co_await serveFile(request, reply, index.get(), indexStat, "index.html", now);
        co_return;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      co_await sendOpenError(reply, errno);
      co_return;
    }
    co_await serveListing(request, reply, fd.get(), st, now);
    co_return;
  }

  if (!S_ISREG(st.st_mode)) {
    co_await sendOpenError(reply, ENOENT);
    co_return;
  }
  if (namedAsDirectory) {
    if (clean == "/") {
      co_await sendPlainError(reply, 500, "http: attempting to traverse a non-directory");
    } else {
      std::string location = "../" + url::escapePath(name) + query();
      co_await redirect(reply, std::move(location));
    }
    co_return;
  }
  co_await serveFile(request, reply, fd.get(), st, name, now);
}

std::string absoluteRoot(std::string root) {
  if (!root.empty() && root.front() == '/') return root;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return root.empty() ? "." : root;
  return root.empty() ? cwd.string() : cwd.string() + "/" + root;
}

}  // namespace

Handler fileServer(std::string root) {
  auto base = std::make_shared<const std::string>(absoluteRoot(std::move(root)));
  return [base](Request& request, Reply& reply) { return serve(base, request, reply); };
}

}  // namespace platform::http
