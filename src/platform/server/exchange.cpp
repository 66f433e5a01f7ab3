#include "platform/server/exchange.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "platform/server/httpText.h"
#include "platform/text/ascii.h"

namespace platform::http::serving {

namespace {

// A large file is sent in slices, with a turn for the thread's other connections in between.
constexpr std::size_t kSendSlice = 4 << 20;

}  // namespace

asio::awaitable<std::error_code> Exchange::readBody(memory::Text& body) {
  if (bodyTouched_) co_return std::make_error_code(std::errc::operation_not_permitted);
  bodyTouched_ = true;
  Connection& c = connection_;
  body.clear();
  if (!parser.is_done()) {
    std::uint64_t limit = c.core_->limits.bodyLimit;
    auto length = parser.content_length();
    // Refused before a byte of it is read, and before the client is told to send it.
    if (length && *length > limit) {
      bodyFailed_ = true;
      co_return std::make_error_code(std::errc::message_size);
    }
    // Within the limit a claimed length is reserved whole: the body then grows without copies.
    if (length) body.reserve(static_cast<std::size_t>(*length));
    parser.bodyInto(&body, limit);
    c.readingBody_ = true;
    c.setReading(true);
    std::error_code result = co_await readBodyBytes();
    parser.bodyInto(nullptr);
    c.readingBody_ = false;
    c.setReading(false);
    if (result) co_return result;
  }
  // With the request read and nothing of a next one buffered, the read buffer is not needed
  // while the handler waits (on a slow upstream, for seconds); it is made anew for the next one.
  if (!c.buffered()) c.dropBuffer();
  co_return std::error_code();
}

void Exchange::setHeader(std::string_view name, std::string_view value) {
  if (reply_ != ReplyState::unsent || !isToken(name) || !isFieldValue(value)) return;
  // The server frames the body itself.
  if (platform::text::equalsIgnoringCase(name, "Content-Length") ||
      platform::text::equalsIgnoringCase(name, "Transfer-Encoding"))
    return;
  if (platform::text::equalsIgnoringCase(name, "Connection")) {
    handlerCloses_ = listHasToken(value, "close");
    return;
  }
  if (platform::text::equalsIgnoringCase(name, "Date")) hasDate_ = true;
  startHead();
  // Each line is "name: value\r\n", and a name, being a token, holds no colon.
  std::size_t at = kStatusRoom;
  while (at < head_.size()) {
    const char* line = head_.data() + at;
    std::size_t end = std::string_view(head_).find('\n', at) + 1;
    if (end - at > name.size() && line[name.size()] == ':' &&
        platform::text::equalsIgnoringCase(std::string_view(line, name.size()), name)) {
      head_.erase(at, end - at);
    } else {
      at = end;
    }
  }
  std::size_t start = head_.size();
  head_.resize(start + name.size() + value.size() + 4);
  char* out = std::copy(name.begin(), name.end(), head_.data() + start);
  *out++ = ':';
  *out++ = ' ';
  out = std::copy(value.begin(), value.end(), out);
  out[0] = '\r';
  out[1] = '\n';
}

// The waits of a body read live in coroutines of their own, made only when a wait is needed:
// their frames would make readBody's larger than those Asio recycles.
asio::awaitable<std::error_code> Exchange::readBodyBytes() {
  if (expectContinue_ && reply_ == ReplyState::unsent) {
    if (std::error_code failed = co_await sendContinue()) co_return failed;
  }
  // What has come with the head is parsed here: a body that is already buffered whole then
  // needs no read operation and no turn of the event loop.
  ReadBuffer& input = connection_.buffer();
  IoError ec;
  while (input.size() > 0 && !parser.is_done()) {
    std::size_t used = parser.put(input.data(), ec);
    input.consume(used);
    if (ec == wire::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done()) ec = co_await readRestOfBody();
  co_return bodyOutcome(ec);
}

// RFC 9110 §10.1.1: the client waits for this before it sends the body.
asio::awaitable<std::error_code> Exchange::sendContinue() {
  Connection& c = connection_;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  continueSent_ = true;
  auto [ec, n] = co_await asio::async_write(c.socket_, asio::buffer(kContinue), kToken);
  if (!ec) co_return std::error_code();
  // Ended by the read limit before any of it went out: the reply can still follow.
  if (c.bodyExpired_ && n == 0) {
    bodyFailed_ = true;
    co_return std::make_error_code(std::errc::timed_out);
  }
  broken_ = true;
  co_return c.failure(ec);
}

asio::awaitable<IoError> Exchange::readRestOfBody() {
  auto [error, n] =
      co_await wire::async_read(connection_.socket_, connection_.buffer(), parser, kToken);
  co_return error;
}

std::error_code Exchange::bodyOutcome(IoError ec) {
  Connection& c = connection_;
  if (!ec) return std::error_code();
  if (c.bodyExpired_ && c.socket_.is_open()) {
    bodyFailed_ = true;
    return std::make_error_code(std::errc::timed_out);
  }
  if (ec == wire::error::body_limit) {
    bodyFailed_ = true;
    return std::make_error_code(std::errc::message_size);
  }
  broken_ = true;
  return c.failure(ec);
}

bool Exchange::willClose() const {
  if (!keepAlive_ || handlerCloses_ || bodyFailed_ || connection_.core_->stopping.load())
    return true;
  if (bodyTouched_ || parser.is_done()) return false;
  // A client that waits for 100 Continue has not sent the body; closing is the clear answer.
  if (expectContinue_ && !continueSent_) return true;
  auto remaining = parser.content_length_remaining();
  return remaining && *remaining > kDrainLimit;
}

// Completes the head (status line, Date, framing, Connection) and returns it whole.
std::string_view Exchange::finishHead(unsigned status, bool framed, std::uint64_t length) {
  closeAnnounced_ = willClose();
  startHead();
  static constexpr std::string_view kDate = "Date: ";
  static constexpr std::string_view kLength = "Content-Length: ";
  std::string_view date = hasDate_ ? std::string_view() : httpDate();
  std::array<char, 20> digits;
  std::string_view lengthText;
  if (framed) {
    lengthText = std::string_view(
        digits.data(),
        static_cast<std::size_t>(std::to_chars(digits.begin(), digits.end(), length).ptr -
                                 digits.data()));
  }
  std::string_view connection = closeAnnounced_  ? "Connection: close\r\n"
                                : version_ == 10 ? "Connection: keep-alive\r\n"
                                                 : "";
  // The lines that follow the handler's, written at once into room made for them.
  std::size_t end = head_.size();
  head_.resize(end + (hasDate_ ? 0 : kDate.size() + date.size() + 2) +
               (framed ? kLength.size() + lengthText.size() + 2 : 0) + connection.size() + 2);
  char* out = head_.data() + end;
  auto put = [&out](std::string_view piece) { out = std::copy(piece.begin(), piece.end(), out); };
  if (!hasDate_) {
    put(kDate);
    put(date);
    put("\r\n");
  }
  if (framed) {
    put(kLength);
    put(lengthText);
    put("\r\n");
  }
  put(connection);
  put("\r\n");

  // "HTTP/1.1 200 OK\r\n", right-aligned in the room; the longest reason phrase fits.
  std::string_view reason = reasonPhrase(status);
  std::size_t start = kStatusRoom - (15 + reason.size());
  char* line = head_.data() + start;
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  line = std::copy(kVersion.begin(), kVersion.end(), line);
  *line++ = static_cast<char>('0' + status / 100);
  *line++ = static_cast<char>('0' + status / 10 % 10);
  *line++ = static_cast<char>('0' + status % 10);
  *line++ = ' ';
  line = std::copy(reason.begin(), reason.end(), line);
  line[0] = '\r';
  line[1] = '\n';
  return std::string_view(head_).substr(start);
}

asio::awaitable<std::error_code> Exchange::send(unsigned status, memory::Text body) {
  if (reply_ != ReplyState::unsent)
    co_return std::make_error_code(std::errc::operation_not_permitted);
  reply_ = ReplyState::sending;
  if (status < 100 || status > 999) status = 500;
  // RFC 9110 §6.4.1 and §8.6: 1xx, 204 and 304 replies have no content and no length.
  bool noContent = status < 200 || status == 204 || status == 304;
  std::string_view head = finishHead(status, !noContent, body.size());
  asio::const_buffer content;
  if (!noContent && !isHead_) content = asio::buffer(body);
  status_ = status;
  bodyBytes_ = content.size();
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), content};
  IoError ec = connection_.sendNow(parts);
  if (ec == asio::error::would_block) ec = co_await connection_.sendRest(parts);
  if (ec) {
    broken_ = true;
    co_return connection_.failure(ec);
  }
  reply_ = ReplyState::delivered;
  co_return std::error_code();
}

asio::awaitable<std::error_code> Exchange::sendFile(unsigned status, int fd, std::uint64_t offset,
                                                    std::uint64_t length) {
  if (reply_ != ReplyState::unsent)
    co_return std::make_error_code(std::errc::operation_not_permitted);
  reply_ = ReplyState::sending;
  if (status < 100 || status > 999) status = 500;
  bool noContent = status < 200 || status == 204 || status == 304;
  std::string_view head = finishHead(status, !noContent, length);
  bool withBody = !noContent && !isHead_ && length > 0;
  status_ = status;
  bodyBytes_ = withBody ? length : 0;
  Connection& c = connection_;
  // MSG_MORE holds the head back until the file's first bytes can join it in one segment.
  asio::socket_base::message_flags flags = withBody ? MSG_MORE : 0;
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::const_buffer()};
  IoError ec = c.sendNow(parts, flags);
  if (ec == asio::error::would_block) ec = co_await c.sendRest(parts, flags);
  if (ec) {
    broken_ = true;
    co_return c.failure(ec);
  }
  std::error_code result;
  if (withBody) {
    // A file that the socket takes in one call needs no coroutine of its own; anything else
    // (the rest, a wait, an error, a file that refuses sendfile) is left to sendFileBody.
    off_t position = static_cast<off_t>(offset);
    std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendSlice));
    ssize_t n = ::sendfile(c.socket_.native_handle(), fd, &position, first);
    if (n > 0) {
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    if (length > 0) result = co_await sendFileBody(fd, offset, length);
  }
  broken_ = static_cast<bool>(result);
  if (!broken_) reply_ = ReplyState::delivered;
  co_return result;
}

asio::awaitable<std::error_code> Exchange::copyFileBody(int fd, std::uint64_t offset,
                                                        std::uint64_t left) {
  std::vector<char> chunk(64 * 1024);
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::error_code(errno, std::system_category());
    if (n == 0) co_return std::make_error_code(std::errc::io_error);
    auto [ec, written] = co_await asio::async_write(
        connection_.socket_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), kToken);
    if (ec) co_return connection_.failure(ec);
    offset += written;
    left -= written;
  }
  co_return std::error_code();
}

asio::awaitable<std::error_code> Exchange::sendFileBody(int fd, std::uint64_t offset,
                                                        std::uint64_t left) {
  Connection& c = connection_;
  off_t position = static_cast<off_t>(offset);
  std::size_t sinceTurn = 0;
  while (left > 0) {
    std::size_t slice = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendSlice));
    ssize_t n = ::sendfile(c.socket_.native_handle(), fd, &position, slice);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      sinceTurn += static_cast<std::size_t>(n);
      if (sinceTurn >= kSendSlice && left > 0) {
        sinceTurn = 0;
        co_await asio::post(c.socket_.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    // The file ended before the length that the head promised.
    if (n == 0) co_return std::make_error_code(std::errc::io_error);
    if (errno == EINTR) continue;
    // Some files cannot be sent by sendfile(2); copy those through a buffer instead.
    if ((errno == EINVAL || errno == ENOSYS) && c.socket_.is_open()) {
      co_return co_await copyFileBody(fd, static_cast<std::uint64_t>(position), left);
    }
    if (errno != EAGAIN) {
      std::error_code error(errno, std::system_category());
      co_return c.expired_ ? std::make_error_code(std::errc::timed_out) : error;
    }
    auto [ec] = co_await c.socket_.async_wait(tcp::socket::wait_write, kToken);
    if (ec) co_return c.failure(ec);
  }
  co_return std::error_code();
}

}  // namespace platform::http::serving
