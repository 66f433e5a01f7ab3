/*
 * Lets a test call a Handler directly and examine the reply as plain data, with no socket
 * involved. The function get fills a FakeRequest and hands it to run, which starts the handler as
 * a coroutine, drives it until no work is left and returns the Recorded that FakeReply has written
 * to. Request and reply both keep their headers in a HeaderList and search it with findHeader, so
 * names match in any ASCII letter case.
 */
#pragma once
// An in-process request and reply writer for the file server tests: the handler runs to its
// end on a plain io_context of the calling thread and the reply is recorded. A reply sent from
// a file is recorded by reading the given byte range of the descriptor while it is still open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/server/server.h"

namespace platform::http::exchange {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Adds 32 to ASCII capitals only, so 'A' (65) becomes 'a' (97). Unlike std::tolower this does
    // not depend on the locale and accepts negative char values.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns a pointer into the list, or null when the name is absent. It is valid only until the
// list changes. If a name occurs twice, the first entry is found.
inline const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return &value;
  }
  return nullptr;
}

class FakeRequest final : public Request {
 public:
  std::string Method = "GET";
  std::string Target = "/";
  HeaderList Headers;

  std::string_view method() const override { return Method; }
  std::string_view target() const override { return Target; }
  unsigned version() const override { return 11; }
  // An absent header and an empty one both give an empty view, and hasHeader tells them apart. The
  // view refers to Headers, so it must not outlive the request.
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
  // Counts send and sendFile alike, which lets run notice a missing reply as well as a second one.
  int Replies = 0;
  unsigned Status = 0;
  HeaderList Headers;
  std::string Body;
  bool FromFile = false;

  bool has(std::string_view name) const { return findHeader(Headers, name) != nullptr; }
  std::string header(std::string_view name) const {
    const std::string* value = findHeader(Headers, name);
    return value ? *value : std::string();
  }
};

class FakeReply final : public Reply {
 public:
  // Holds a reference only, so the record has to outlive the reply object. In run it is declared
  // first for that reason.
  explicit FakeReply(Recorded& out) : out_(out) {}

  void setHeader(std::string_view name, std::string_view value) override {
    for (auto& [key, old] : out_.Headers) {
      if (sameName(key, name)) {
        // Overwriting in place keeps the header's position and the spelling of its first use, so a
        // name occurs once in the record.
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
    out_.FromFile = true;
    out_.Body.assign(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
      // pread takes an explicit offset and neither uses nor moves the descriptor's own position,
      // so earlier reads by the handler do not shift the recorded range.
      ssize_t n =
          ::pread(fd, out_.Body.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before length bytes were read. It stops the loop just as an
      // error does, which would otherwise repeat forever.
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    // A short read shows as a shorter body, which the expectations then catch.
    out_.Body.resize(done);
    co_return std::error_code();
  }
  bool sent() const override { return out_.Replies > 0; }

 private:
  Recorded& out_;
};

// Runs `handler` on `request` to its end and returns what it replied.
inline Recorded run(const Handler& handler, FakeRequest& request) {
  Recorded out;
  FakeReply reply(out);
  boost::asio::io_context context;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, handler(request, reply),
                        [&](std::exception_ptr e) { failure = e; });
  // Returns when the context has no work left. Until then the coroutine uses out, reply and
  // failure by reference, so they may only be looked at afterwards.
  context.run();
  EXPECT_FALSE(failure) << "the handler threw";
  EXPECT_EQ(out.Replies, 1) << "a handler sends exactly one reply";
  return out;
}

inline Recorded get(const Handler& handler, std::string target, HeaderList headers = {},
                    std::string method = "GET") {
  FakeRequest request;
  request.Method = std::move(method);
  request.Target = std::move(target);
  request.Headers = std::move(headers);
  return run(handler, request);
}

}  // namespace platform::http::exchange
