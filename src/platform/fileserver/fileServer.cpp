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
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads exactly `length` bytes at `offset`; a file that shrank meanwhile is an error.
template <class String>
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, String& out) {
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

// Gives 32 hex digits, 16 from each of two 64-bit numbers, lowest four bits first. Each thread has
// its own generator, seeded on first use, so calls need no lock.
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

// The 304 or 412 that the preconditions asked for. Weighing them is a plain call, so that an
// unconditional request, nearly every one, makes no coroutine frame for it.
awaitable<void> answerPreconditions(Reply& reply, Precondition outcome, std::int64_t lastModified) {
  if (outcome == Precondition::notModified) {
    reply.setHeader("Last-Modified", lastModifiedText(lastModified));
    co_await reply.send(304, {});
  } else {
    co_await sendPlainError(reply, 412, "412 Precondition Failed");
  }
}

// What serving needs of an open entry's status.
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t lastModified = 0;
};

// RFC 9110, section 8.8.2.1: a modification time in the future is sent as the present.
FileFacts factsOf(const struct stat& st, std::int64_t now) {
  return {static_cast<std::uint64_t>(st.st_size), std::min<std::int64_t>(st.st_mtim.tv_sec, now)};
}

awaitable<void> serveFile(const Request& request, Reply& reply, int fd, FileFacts facts,
                          std::string_view name, std::int64_t now) {
  std::uint64_t size = facts.size;
  std::int64_t lastModified = facts.lastModified;

  // The thread's kept text, valid until its next typeByName: read only before this coroutine
  // first suspends.
  std::string_view type = typeByName(name);
  std::string sniffed;
  if (type.empty()) {
    std::string head;
    if (!readAt(fd, 0, std::min<std::uint64_t>(size, kSniffLength), head)) {
      co_await sendPlainError(reply, 500, "500 Internal Server Error");
      co_return;
    }
    sniffed = withCharset(sniffContentType(head));
    type = sniffed;
  }

  Precondition outcome = evaluatePreconditions(preconditionsOf(request), lastModified, now);
  if (outcome != Precondition::proceed) {
    co_await answerPreconditions(reply, outcome, lastModified);
    co_return;
  }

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
  memory::Text body;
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

awaitable<void> serveListing(const Request& request, Reply& reply, int fd, FileFacts facts,
                             std::int64_t now) {
  std::vector<ListingEntry> entries;
  if (std::error_code ec = readDirectory(fd, entries)) {
    log::line("http: error reading directory: " + ec.message());
    co_await sendPlainError(reply, 500, "Error reading directory");
    co_return;
  }
  std::int64_t lastModified = facts.lastModified;
  Precondition outcome = evaluatePreconditions(preconditionsOf(request), lastModified, now);
  if (outcome != Precondition::proceed) {
    co_await answerPreconditions(reply, outcome, lastModified);
    co_return;
  }

  reply.setHeader("Last-Modified", lastModifiedText(lastModified));
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  co_await reply.send(200, memory::Text(listingPage(std::move(entries))));
}

// What the steps that need no waiting chose to send. Only this sits in the frame of serve's
// coroutine: Asio recycles frames of up to about 1 KiB, and a larger one would cost an
// allocation of its own (and evict a recycled block) on every request.
struct Plan {
  enum class Kind { plainError, redirect, file, listing };
  Kind kind = Kind::plainError;
  unsigned status = 500;
  std::string text;  // the plain error's body, or the redirect's Location
  Fd fd{-1};
  FileFacts facts;
  std::string cleaned;    // the cleaned path, when no router did it
  std::string_view name;  // the file's own name, within the routed path or `cleaned`
  std::int64_t now = 0;
};

void fail(Plan& plan, unsigned status, std::string_view text) {
  plan.kind = Plan::Kind::plainError;
  plan.status = status;
  plan.text = text;
}

void failOpen(Plan& plan, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return fail(plan, 404, "404 page not found");
    case EACCES:
    case EPERM:
      return fail(plan, 403, "403 Forbidden");
    default:
      return fail(plan, 500, "500 Internal Server Error");
  }
}

void redirectTo(Plan& plan, std::string location) {
  plan.kind = Plan::Kind::redirect;
  plan.text = std::move(location);
}

void locate(const std::string& root, const Request& request, Plan& plan) {
  // Behind a router the path has been decoded and found canonical already.
  std::string_view path = request.routedPath();
  std::string decodedPath;
  std::optional<url::DecodedTarget> decoded;
  if (path.empty()) {
    decoded = url::decodeTarget(request.target());
    if (!decoded) return fail(plan, 400, "400 Bad Request");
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

  if (path.ends_with("/index.html")) return redirectTo(plan, "./" + query());
  // No local file name holds a NUL byte.
  if (path.find('\0') != std::string_view::npos)
    return fail(plan, 500, "500 Internal Server Error");

  // cleanPath never lets ".." climb above "/", so the joined name stays under the root.
  std::string_view clean = path;
  if (decoded) {
    plan.cleaned = url::cleanPath(path);
    clean = plan.cleaned;
  }
  bool namedAsDirectory = clean.back() == '/';
  if (clean.size() > 1 && namedAsDirectory) clean.remove_suffix(1);
  std::string_view name = clean.substr(clean.rfind('/') + 1);
  // Made in one buffer of the thread's, as it is needed only until the open below.
  thread_local std::string full;
  full.assign(root);
  if (clean != "/") full.append(clean);

  plan.fd.reset(::open(full.c_str(), kOpenFlags));
  if (!plan.fd.valid()) return failOpen(plan, errno);
  struct stat st {};
  if (::fstat(plan.fd.get(), &st) != 0) return fail(plan, 500, "500 Internal Server Error");
  plan.now = std::time(nullptr);

  if (S_ISDIR(st.st_mode)) {
    if (!namedAsDirectory) return redirectTo(plan, relativeReference(name) + "/" + query());
    Fd index(::openat(plan.fd.get(), "index.html", kOpenFlags));
    if (index.valid()) {
      struct stat indexStat {};
      if (::fstat(index.get(), &indexStat) != 0)
        return fail(plan, 500, "500 Internal Server Error");
      if (S_ISREG(indexStat.st_mode)) {
        plan.kind = Plan::Kind::file;
        plan.fd.reset(index.release());
        plan.facts = factsOf(indexStat, plan.now);
        plan.name = "index.html";
        return;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return failOpen(plan, errno);
    }
    plan.kind = Plan::Kind::listing;
    plan.facts = factsOf(st, plan.now);
    return;
  }

  if (!S_ISREG(st.st_mode)) return failOpen(plan, ENOENT);
  if (namedAsDirectory) {
    if (clean == "/") return fail(plan, 500, "http: attempting to traverse a non-directory");
    return redirectTo(plan, "../" + url::escapePath(name) + query());
  }
  plan.kind = Plan::Kind::file;
  plan.facts = factsOf(st, plan.now);
  plan.name = name;
}

awaitable<void> serve(std::shared_ptr<const std::string> root, Request& request, Reply& reply) {
  Plan plan;
  locate(*root, request, plan);
  switch (plan.kind) {
    case Plan::Kind::plainError:
      co_await sendPlainError(reply, plan.status, plan.text);
      break;
    case Plan::Kind::redirect:
      co_await sendRedirect(reply, plan.text);
      break;
    case Plan::Kind::file:
      co_await serveFile(request, reply, plan.fd.get(), plan.facts, plan.name, plan.now);
      break;
    case Plan::Kind::listing:
      co_await serveListing(request, reply, plan.fd.get(), plan.facts, plan.now);
      break;
  }
}

std::string absoluteRoot(std::string root) {
  if (!root.empty() && root.front() == '/') return root;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read the root stays relative, and each open resolves it
  // anew.
  if (ec) return root.empty() ? "." : root;
  return root.empty() ? cwd.string() : cwd.string() + "/" + root;
}

}  // namespace

Handler fileServer(std::string root) {
  auto base = std::make_shared<const std::string>(absoluteRoot(std::move(root)));
  return [base](Request& request, Reply& reply) { return serve(base, request, reply); };
}

}  // namespace platform::http
