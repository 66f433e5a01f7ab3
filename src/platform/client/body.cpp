/*
 * Reads a reply body piece by piece and hands its connection to settle when the body ends, is
 * replaced or is destroyed. read first asks for a piece already buffered and waits on the socket
 * only when there is none; readAll repeats it until an empty piece or an error. Failures are kept
 * in the connection state, so they outlast the call that met them.
 */
#include "platform/client/body.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/client/connection.h"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

ReplyBody::ReplyBody() = default;
ReplyBody::ReplyBody(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplyBody::ReplyBody(ReplyBody&&) noexcept = default;

ReplyBody& ReplyBody::operator=(ReplyBody&& other) noexcept {
  if (this != &other) {
    // Moving the pointer alone would destroy the old connection state without settling it.
    if (impl_) Impl::settle(std::move(impl_));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ReplyBody::~ReplyBody() {
  if (impl_) Impl::settle(std::move(impl_));
}

// One coroutine per read, with the parsing steps that need no waiting done in place: a small
// reply has usually arrived with its head, and is then read without waiting at all.
asio::awaitable<std::error_code> ReplyBody::read(std::string_view& piece,
                                                 asio::cancellation_slot cancelSlot) {
  piece = {};
  if (!impl_) co_return std::error_code{};
  std::error_code ec;
  try {
    detail::Cancellation cancel(cancelSlot);
    Impl& c = *impl_;
    while (!c.bufferedPiece(piece)) {
      c.offerRawBuffer();
      auto [readError, used] =
          co_await bhttp::async_read_some(c.socket, c.input, *c.parser, cancel.token());
      // Cancellation overrides the read's own result, even a success.
      if (cancel.cancelled()) readError = detail::cancelledError();
      // need_buffer is not a failure: the parser has run out of room in the buffer it was offered.
      if (readError && readError != bhttp::error::need_buffer) {
        c.failure = readError;
        break;
      }
      if (c.tookRaw(piece)) break;
    }
    ec = c.failure;
  } catch (...) {
    ec = detail::caughtError();
    impl_->failure = ec;
  }
  if (ec) piece = {};
  if (!ec && piece.empty()) Impl::settle(std::move(impl_));
  co_return ec;
}

asio::awaitable<std::error_code> ReplyBody::readAll(std::string& out,
                                                    asio::cancellation_slot cancelSlot) {
  for (;;) {
    std::string_view piece;
    if (std::error_code ec = co_await read(piece, cancelSlot)) co_return ec;
    if (piece.empty()) co_return std::error_code{};
    // Copied at once, as the next read invalidates the piece; after an error, out keeps what was
    // appended.
    out.append(piece);
  }
}

}  // namespace platform::http
