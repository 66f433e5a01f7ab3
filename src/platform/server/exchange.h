#pragma once
// The exchange: one request and its reply, as a handler sees them (Request and Reply); in this
// folder the word means nothing else. Reading the body within its limit and the read deadline,
// the reply head the server completes (status line, Date, framing, Connection), sending a body
// or a file (sendfile(2), or a copy where the file refuses it), and the abandon signal at the
// write deadline. Lives on its connection's coroutine frame for one request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/server/connection.h"
#include "platform/server/requestHead.h"
#include "platform/server/server.h"
#include "platform/text/ascii.h"

namespace platform::http::serving {

// A body the handler left unread is read and dropped up to this size; a larger one closes the
// connection instead, as reading it would cost more than a new connection.
inline constexpr std::uint64_t kDrainLimit = 256 * 1024;

// One request and its reply, as the handler sees them.
class Exchange final : public Request, public Reply {
 public:
  explicit Exchange(Connection& connection) : connection_(connection) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        connection.core_->limits.headLimit, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Room kept at the front of a reply head for the status line, written once the status is known.
  static constexpr std::size_t kStatusRoom = 64;

  // Called once the head has been read and found sound.
  void begin(unsigned version) {
    version_ = version;
    isHead_ = parser.verb() == wire::verb::head;
    keepAlive_ = parser.keep_alive();
    expectContinue_ = version_ >= 11 && platform::text::equalsIgnoringCase(
                                            parser.value(wire::field::expect), "100-continue");
  }

  std::string_view method() const override { return parser.method(); }
  std::string_view target() const override { return parser.target(); }
  unsigned version() const override { return version_; }
  std::string_view header(std::string_view name) const override { return parser.value(name); }
  bool hasHeader(std::string_view name) const override { return parser.has(name); }
  asio::awaitable<std::error_code> readBody(memory::Text& body) override;
  std::string_view routedPath() const override { return routedPath_; }
  void setRoutedPath(std::string path) override { routedPath_ = std::move(path); }

  void setHeader(std::string_view name, std::string_view value) override;
  asio::awaitable<std::error_code> send(unsigned status, memory::Text body) override;
  asio::awaitable<std::error_code> sendFile(unsigned status, int fd, std::uint64_t offset,
                                            std::uint64_t length) override;
  bool sent() const override { return reply_ != ReplyState::unsent; }

  boost::asio::cancellation_slot abandonSlot() override { return abandon_.slot(); }
  bool abandoned() const override { return abandoned_; }

  bool broken() const { return broken_; }
  bool closeAnnounced() const { return closeAnnounced_; }
  bool bodyTouched() const { return bodyTouched_; }
  // The status and body bytes of the reply, once delivered in full; 0 until then.
  unsigned deliveredStatus() const { return reply_ == ReplyState::delivered ? status_ : 0; }
  std::uint64_t deliveredBytes() const { return reply_ == ReplyState::delivered ? bodyBytes_ : 0; }

  // The reply can no longer be delivered: tells whatever the handler bound to abandonSlot(), once.
  // A reply already sent in full has been delivered, whatever the handler does afterwards.
  void abandon() {
    if (abandoned_ || reply_ == ReplyState::delivered) return;
    abandoned_ = true;
    abandon_.emit(asio::cancellation_type::terminal);
  }

  RequestParser parser;

 private:
  // Starts the reply head when the handler sets its first line or sends: a request that waits (on
  // a slow upstream, for seconds) holds none meanwhile.
  void startHead() {
    if (!head_.empty()) return;
    head_.reserve(512);
    head_.assign(kStatusRoom, ' ');
  }
  bool willClose() const;
  std::string_view finishHead(unsigned status, bool framed, std::uint64_t length);
  asio::awaitable<std::error_code> readBodyBytes();
  asio::awaitable<std::error_code> sendContinue();
  asio::awaitable<IoError> readRestOfBody();
  std::error_code bodyOutcome(IoError ec);
  asio::awaitable<std::error_code> sendFileBody(int fd, std::uint64_t offset, std::uint64_t left);
  asio::awaitable<std::error_code> copyFileBody(int fd, std::uint64_t offset, std::uint64_t left);

  Connection& connection_;
  std::string routedPath_;
  // The status room, then the handler's header lines; finishHead() completes it. Empty until
  // startHead().
  memory::Text head_;

  // From the request head, set by begin().
  unsigned version_ = 11;
  bool isHead_ = false;
  bool keepAlive_ = true;
  bool expectContinue_ = false;

  // How far the reply has got: a second send is refused once it is no longer unsent, and only a
  // delivered reply is past abandoning.
  enum class ReplyState { unsent, sending, delivered };
  ReplyState reply_ = ReplyState::unsent;
  // The handler asked for the body (readBody), so the server does not drain it.
  bool bodyTouched_ = false;
  // "100 Continue" has gone out: the client is sending the body.
  bool continueSent_ = false;
  // The body could not be read to its end (too large, or the read limit passed): what follows
  // it on the connection cannot be found, so the connection closes after the reply.
  bool bodyFailed_ = false;
  // A read or write on the connection failed (client gone, write limit passed): it closes at
  // once after the handler, with no lingering.
  bool broken_ = false;
  // The handler set "Connection: close".
  bool handlerCloses_ = false;
  // The handler set its own Date field.
  bool hasDate_ = false;
  // The reply head said "Connection: close": the connection closes in order after it.
  bool closeAnnounced_ = false;
  // The abandon signal has been emitted.
  bool abandoned_ = false;
  // The status and body size of the reply once it is started, for the observer.
  unsigned status_ = 0;
  std::uint64_t bodyBytes_ = 0;
  asio::cancellation_signal abandon_;
};

}  // namespace platform::http::serving
