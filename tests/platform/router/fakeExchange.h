#pragma once
// An in-process request and reply writer for handler tests: the handler runs to its end on a
// plain io_context of the calling thread and the reply is recorded. No sockets.

#include "platform/server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http::fake {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool sameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

inline const std::pair<std::string, std::string>* findHeader(const HeaderList& headers,
                                                             std::string_view name) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const auto& h) { return sameName(h.first, name); });
  return it == headers.end() ? nullptr : &*it;
}

class FakeRequest final : public Request {
 public:
  std::string Method = "GET";
  std::string Target = "/";
  unsigned Version = 11;
  HeaderList Headers;
  std::string Body;

  std::string_view method() const override { return Method; }
  std::string_view target() const override { return Target; }
  unsigned version() const override { return Version; }
  std::string_view header(std::string_view name) const override {
    const auto* h = findHeader(Headers, name);
    return h ? std::string_view(h->second) : std::string_view();
  }
  bool hasHeader(std::string_view name) const override {
    return findHeader(Headers, name) != nullptr;
  }
  boost::asio::awaitable<std::error_code> readBody(std::string& body) override {
    body = Body;
    co_return std::error_code();
  }
};

class FakeReply final : public Reply {
 public:
  unsigned Status = 0;
  HeaderList Headers;
  std::string Body;
  int Sends = 0;

  // The recorded value of a header; empty when absent.
  std::string header(std::string_view name) const {
    const auto* h = findHeader(Headers, name);
    return h ? h->second : std::string();
  }
  bool hasHeader(std::string_view name) const { return findHeader(Headers, name) != nullptr; }

  void setHeader(std::string_view name, std::string_view value) override {
    auto it = std::find_if(Headers.begin(), Headers.end(),
                           [&](const auto& h) { return sameName(h.first, name); });
    if (it != Headers.end()) {
      it->second = std::string(value);
    } else {
      Headers.emplace_back(std::string(name), std::string(value));
    }
  }
  boost::asio::awaitable<std::error_code> send(unsigned status, std::string body) override {
    ++Sends;
    if (Sends > 1) co_return std::make_error_code(std::errc::operation_not_permitted);
    Status = status;
    Body = std::move(body);
    co_return std::error_code();
  }
  boost::asio::awaitable<std::error_code> sendFile(unsigned, int, std::uint64_t,
                                                   std::uint64_t) override {
    ++Sends;
    co_return std::make_error_code(std::errc::operation_not_supported);
  }
  bool sent() const override { return Sends > 0; }
};

// Runs `handler` on `request` to its end and returns what it wrote. Whatever the handler
// throws is thrown here, so a test fails loudly instead of passing on a half-written reply.
inline FakeReply run(const Handler& handler, FakeRequest& request) {
  FakeReply reply;
  std::exception_ptr failure;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(request, reply),
                        [&failure](std::exception_ptr e) { failure = std::move(e); });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return reply;
}

// A request for `target`, with a Host header when `host` is given.
inline FakeRequest requestFor(std::string target, const char* host = nullptr,
                              std::string method = "GET") {
  FakeRequest request;
  request.Target = std::move(target);
  request.Method = std::move(method);
  if (host != nullptr) request.Headers.emplace_back("Host", host);
  return request;
}

}  // namespace platform::http::fake
