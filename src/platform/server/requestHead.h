#pragma once
// A request head as the server takes it: the parser that stores it, and the checks that decide
// between going on to the handler and refusing the request with a status. The checks are pure
// functions of the parsed head, so they are tested from bytes alone, without sockets.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/memory/blocks.h"
#include "platform/text/ascii.h"

namespace platform::http::serving {

namespace beast = boost::beast;
namespace wire = boost::beast::http;

// Beast's wire format parser, storing the head in one text and the body where the reader points
// it. Holding fields this way keeps a request to two allocations and has no limit on a single
// field beyond the head's.
class RequestParser final : public wire::basic_parser<true> {
 public:
  RequestParser() { fields_.reserve(8); }
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Makes room for the head that the next put() may find in `bytes` of input, whose text takes
  // no more than that; up to a size that most heads fit, so that a request held while its
  // handler waits keeps no more room than its head needed.
  void reserveFor(std::size_t bytes) {
    if (text_.capacity() < bytes) text_.reserve(std::min<std::size_t>(bytes, kTextRoom));
  }

  wire::verb verb() const { return verb_; }
  std::string_view method() const { return piece(method_); }
  std::string_view target() const { return piece(target_); }
  unsigned wireVersion() const { return wireVersion_; }

  // The first value of the named field, letter case ignored; empty when absent.
  std::string_view value(std::string_view name) const {
    for (const auto& f : fields_) {
      if (platform::text::equalsIgnoringCase(piece(f.name), name)) return piece(f.value);
    }
    return {};
  }
  bool has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) {
      return platform::text::equalsIgnoringCase(piece(f.name), name);
    });
  }
  std::size_t count(wire::field name) const {
    return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(),
                                                  [&](const Field& f) { return f.known == name; }));
  }
  std::string_view value(wire::field name) const {
    for (const auto& f : fields_) {
      if (f.known == name) return piece(f.value);
    }
    return {};
  }
  template <typename Visit>
  void forEach(wire::field name, Visit visit) const {
    for (const auto& f : fields_) {
      if (f.known == name) visit(piece(f.value));
    }
  }

  // Where body bytes go, and how many the body may hold before reading fails; none drops them,
  // counting only, without a limit.
  void bodyInto(memory::Text* body, std::uint64_t limit = kUnlimited) {
    body_ = body;
    bodyLimit_ = limit;
  }
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kTextRoom = 1024;

  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Field {
    wire::field known;
    Span name;
    Span value;
  };

  std::string_view piece(Span span) const {
    return std::string_view(text_).substr(span.at, span.size);
  }
  Span keep(std::string_view bytes) {
    Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(bytes.size())};
    text_.append(bytes);
    return span;
  }
  void take(std::string_view bytes) {
    bodyBytes_ += bytes.size();
    if (body_ != nullptr) body_->append(bytes);
  }

  void on_request_impl(wire::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code&) override {
    verb_ = method;
    method_ = keep(methodText);
    target_ = keep(target);
    wireVersion_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(wire::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code&) override {
    Span n = keep(nameText);
    fields_.push_back({name, n, keep(value)});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
    take(bytes);
    return bytes.size();
  }
  // A chunk that would take the body past its limit fails before any of its bytes is read.
  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            beast::error_code& ec) override {
    if (size > bodyLimit_ - std::min(bodyLimit_, bodyBytes_)) ec = wire::error::body_limit;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                 beast::error_code&) override {
    take(bytes);
    return bytes.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  // In blocks of the thread's, so that a head costs no allocation once the thread has served a
  // few.
  memory::Text text_;
  memory::Vector<Field> fields_;
  wire::verb verb_ = wire::verb::unknown;
  Span method_;
  Span target_;
  unsigned wireVersion_ = 11;
  memory::Text* body_ = nullptr;
  std::uint64_t bodyLimit_ = kUnlimited;
  std::uint64_t bodyBytes_ = 0;
};

// What the server answers for a head that could not be read (`readError`, from the parser):
// 431 for one over the size limit, 400 for one that is malformed, nothing (no reply) for a client
// that went away before its head was complete.
std::optional<unsigned> statusForUnreadHead(const beast::error_code& readError);

// What the server refuses in a head that the parser took (`headBytes` long): 431 for one over
// `headLimit`, 400 for faulty Host or framing fields. Nothing when the request goes on to its
// handler.
std::optional<unsigned> refuseHead(const RequestParser& head, std::size_t headBytes,
                                   std::size_t headLimit);

}  // namespace platform::http::serving
