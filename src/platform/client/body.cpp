/*
 * Delivers a reply's body from its Connection and gives the connection up through settle() once
 * the end is reached. Both read functions take pieces from bufferedPiece(), and read() waits on
 * the socket when that needs more input. An error stays in the connection's `failure`, so conn_ is
 * kept to repeat it, while a null conn_ reads as an ended body.
 */
#include "platform/client/body.h"

#include "platform/client/connection.h"

namespace platform::http {

namespace asio = boost::asio;

using detail::Connection;

ReplyBody::ReplyBody() = default;
ReplyBody::ReplyBody(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
ReplyBody::ReplyBody(ReplyBody&&) noexcept = default;

ReplyBody& ReplyBody::operator=(ReplyBody&& other) noexcept {
  if (this != &other) {
    // Merely overwriting conn_ would close a connection that might still be pooled.
    if (conn_) Connection::settle(std::move(conn_));
    conn_ = std::move(other.conn_);
  }
  return *this;
}

ReplyBody::~ReplyBody() {
  if (conn_) Connection::settle(std::move(conn_));
}

bool ReplyBody::readArrived(std::string_view& piece, std::error_code& ec) {
  piece = {};
  ec = {};
  if (!conn_) return true;
  try {
    if (!conn_->bufferedPiece(piece)) return false;
    ec = conn_->failure;
  } catch (...) {
    ec = detail::caughtError();
    // Recorded so that later calls repeat the error and reusable() refuses the connection.
    conn_->failure = ec;
  }
  if (ec) piece = {};
  if (!ec && piece.empty()) Connection::settle(std::move(conn_));
  return true;
}

// One coroutine per read, with the parsing steps that need no waiting done in place: a small
// reply has usually arrived with its head, and is then read without waiting at all.
asio::awaitable<std::error_code> ReplyBody::read(std::string_view& piece,
                                                 asio::cancellation_slot cancelSlot) {
  piece = {};
  if (!conn_) co_return std::error_code{};
  std::error_code ec;
  try {
    detail::Cancellation cancel(cancelSlot);
    Connection& c = *conn_;
    while (!c.bufferedPiece(piece)) {
      auto [readError, read] = co_await c.socket.async_read_some(c.readRoom(), cancel.token());
      std::error_code failed = c.tookRead(readError, read);
      // The signal may come after the read has completed, so the flag overrides even a successful
      // read.
      if (cancel.cancelled()) failed = detail::cancelledError();
      if (failed) {
        c.failure = failed;
        break;
      }
    }
    ec = c.failure;
  } catch (...) {
    ec = detail::caughtError();
    conn_->failure = ec;
  }
  if (ec) piece = {};
  if (!ec && piece.empty()) Connection::settle(std::move(conn_));
  co_return ec;
}

asio::awaitable<std::error_code> ReplyBody::readAll(std::string& out,
                                                    asio::cancellation_slot cancelSlot) {
  for (;;) {
    std::string_view piece;
    std::error_code ec;
    // `piece` views a buffer that the next read overwrites, so it is appended before looping.
    if (!readArrived(piece, ec)) ec = co_await read(piece, cancelSlot);
    if (ec) co_return ec;
    if (piece.empty()) co_return std::error_code{};
    out.append(piece);
  }
}

}  // namespace platform::http
