#pragma once
// An in-process request and reply writer for running a handler without sockets: the handler
// runs to its end on an io_context of the calling thread and its reply is recorded. A reply sent
// from a file is recorded by reading that byte range while the descriptor is still open.
// Failures come back as values in `Recorded`, so that gtest suites and fuzz targets can each
// judge them their own way. FakeReply::abandon() plays the server's signal that the reply can no
// longer be delivered.

#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/server/server.h"
#include "platform/text/ascii.h"

namespace support::exchange {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (platform::text::equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

class FakeRequest final : public platform::http::Request {
 public:
  std::string httpMethod = "GET";
  std::string requestTarget = "/";
  unsigned httpVersion = 11;
  HeaderList headers;
  std::string body;
  // When set, readBody() fails with it, as a read that breaks off does.
  std::error_code bodyError;

  std::string_view method() const override { return httpMethod; }
  std::string_view target() const override { return requestTarget; }
  unsigned version() const override { return httpVersion; }
  std::string_view header(std::string_view name) const override {
    const std::string* value = findHeader(headers, name);
    return value ? std::string_view(*value) : std::string_view();
  }
  bool hasHeader(std::string_view name) const override {
    return findHeader(headers, name) != nullptr;
  }
  boost::asio::awaitable<std::error_code> readBody(platform::memory::Text& out) override {
    if (!bodyError) out.assign(body);
    co_return bodyError;
  }
};

// What a handler did. Only the first reply is kept; later ones are counted and refused.
struct Recorded {
  int replies = 0;
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  // The reply was sent from a file.
  bool fromFile = false;
  // The file held fewer bytes than the handler asked to send; body holds those that were read.
  bool shortFile = false;
  // The handler ended by throwing.
  bool threw = false;

  bool has(std::string_view name) const { return findHeader(headers, name) != nullptr; }
  // The recorded value of a header; empty when absent.
  std::string header(std::string_view name) const {
    const std::string* value = findHeader(headers, name);
    return value ? *value : std::string();
  }
};

class FakeReply final : public platform::http::Reply {
 public:
  explicit FakeReply(Recorded& out) : out_(out) {}

  void setHeader(std::string_view name, std::string_view value) override {
    for (auto& [key, old] : out_.headers) {
      if (platform::text::equalsIgnoringCase(key, name)) {
        old = std::string(value);
        return;
      }
    }
    out_.headers.emplace_back(std::string(name), std::string(value));
  }
  boost::asio::awaitable<std::error_code> send(unsigned status,
                                               platform::memory::Text body) override {
    if (++out_.replies > 1) co_return std::make_error_code(std::errc::operation_not_permitted);
    out_.status = status;
    out_.body.assign(body);
    co_return std::error_code();
  }
  boost::asio::awaitable<std::error_code> sendFile(unsigned status, int fd, std::uint64_t offset,
                                                   std::uint64_t length) override {
    if (++out_.replies > 1) co_return std::make_error_code(std::errc::operation_not_permitted);
    out_.status = status;
    out_.fromFile = true;
    out_.body.assign(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
      ssize_t n =
          ::pread(fd, out_.body.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    out_.body.resize(done);
    out_.shortFile = done < length;
    co_return std::error_code();
  }
  bool sent() const override { return out_.replies > 0; }
  boost::asio::cancellation_slot abandonSlot() override { return abandon_.slot(); }
  bool abandoned() const override { return abandoned_; }

  // What the server does once the reply can no longer be delivered: call it on the context the
  // handler runs on.
  void abandon() {
    abandoned_ = true;
    abandon_.emit(boost::asio::cancellation_type::terminal);
  }

 private:
  Recorded& out_;
  boost::asio::cancellation_signal abandon_;
  bool abandoned_ = false;
};

// Runs `handler` on `request` to its end on `context`, which may be reused from run to run.
inline Recorded run(boost::asio::io_context& context, const platform::http::Handler& handler,
                    FakeRequest& request) {
  Recorded out;
  FakeReply reply(out);
  context.restart();
  boost::asio::co_spawn(context, handler(request, reply),
                        [&out](std::exception_ptr e) { out.threw = e != nullptr; });
  context.run();
  return out;
}

inline Recorded run(const platform::http::Handler& handler, FakeRequest& request) {
  boost::asio::io_context context;
  return run(context, handler, request);
}

// Runs `handler` on a request for `target` with `headers`.
inline Recorded get(const platform::http::Handler& handler, std::string target,
                    HeaderList headers = {}, std::string method = "GET") {
  FakeRequest request;
  request.httpMethod = std::move(method);
  request.requestTarget = std::move(target);
  request.headers = std::move(headers);
  return run(handler, request);
}

}  // namespace support::exchange
