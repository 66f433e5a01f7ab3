#pragma once
// A request and a reply writer without sockets, for running a handler in process: the handler
// runs to its end on an io_context of the calling thread and its reply is recorded. A reply
// sent from a file is recorded by reading that byte range while the descriptor is open.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "platform/server/server.h"

namespace fuzz {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Folds A-Z alone by adding 32 ('A' is 65, 'a' is 97), whatever the locale; other bytes must be
// equal. The size test comes first so that b[i] stays in range.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first match wins. The pointer leads into the list, so it holds only until the list changes;
// nullptr tells an absent header from an empty one.
inline const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return &value;
  }
  return nullptr;
}

class FakeRequest final : public platform::http::Request {
 public:
  std::string Method = "GET";
  std::string Target = "/";
  HeaderList Headers;

  std::string_view method() const override { return Method; }
  std::string_view target() const override { return Target; }
  unsigned version() const override { return 11; }
  std::string_view header(std::string_view name) const override {
    const std::string* value = findHeader(Headers, name);
    return value ? std::string_view(*value) : std::string_view();
  }
  bool hasHeader(std::string_view name) const override {
    return findHeader(Headers, name) != nullptr;
  }
  boost::asio::awaitable<std::error_code> readBody(std::string& body) override {
    body.clear();
    co_return std::error_code();
  }
};

struct Recorded {
  int Replies = 0;
  unsigned Status = 0;
  HeaderList Headers;
  std::string Body;

  std::string header(std::string_view name) const {
    const std::string* value = findHeader(Headers, name);
    return value ? *value : std::string();
  }
};

class FakeReply final : public platform::http::Reply {
 public:
  explicit FakeReply(Recorded& out) : out_(out) {}

  void setHeader(std::string_view name, std::string_view value) override {
    // Replaces the value in place and keeps the earlier spelling of the name, so setting "ETag"
    // and then "etag" leaves one entry.
    for (auto& [key, old] : out_.Headers) {
      if (sameName(key, name)) {
        old = std::string(value);
        return;
      }
    }
    out_.Headers.emplace_back(std::string(name), std::string(value));
  }
  boost::asio::awaitable<std::error_code> send(unsigned status, std::string body) override {
    ++out_.Replies;
    out_.Status = status;
    out_.Body = std::move(body);
    co_return std::error_code();
  }
  boost::asio::awaitable<std::error_code> sendFile(unsigned status, int fd, std::uint64_t offset,
                                                   std::uint64_t length) override {
    ++out_.Replies;
    out_.Status = status;
    // The body gets its full length first, so pread can write straight into it at `done`.
    out_.Body.assign(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
      ssize_t n =
          ::pread(fd, out_.Body.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 is the end of the file; without this break a range past the end would loop
      // forever.
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    check(done == length, "sendFile was asked for more bytes than the file holds");
    co_return std::error_code();
  }
  bool sent() const override { return out_.Replies > 0; }

 private:
  Recorded& out_;
};

// Runs `handler` on `request` to its end; a handler that throws fails the run.
inline Recorded run(boost::asio::io_context& context, const platform::http::Handler& handler,
                    FakeRequest& request) {
  Recorded out;
  FakeReply reply(out);
  bool threw = false;
  // An io_context that ran out of work stays stopped; without restart() a second run() on it would
  // return at once.
  context.restart();
  // The handler's exception arrives here as a pointer, null on success. The references to `threw`,
  // `reply` and `out` stay valid because context.run() finishes the work before this function
  // returns.
  boost::asio::co_spawn(context, handler(request, reply),
                        [&threw](std::exception_ptr e) { threw = e != nullptr; });
  context.run();
  check(!threw, "the handler threw", request.Target);
  return out;
}

}  // namespace fuzz
