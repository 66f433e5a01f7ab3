#pragma once
// The body of a client call's reply, delivered in pieces as it arrives and decoded when it is
// gzip-coded. It owns the call's connection: a body read to its end returns the connection to
// its pool; one dropped earlier closes it, unless the rest of the body had already arrived (then
// nothing is left on the wire and the connection is pooled). A read cancelled by its caller, or
// one that fails, closes the connection too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::http {

namespace detail {
struct Connection;
}

class ReplyBody {
 public:
  ReplyBody();
  ReplyBody(ReplyBody&&) noexcept;
  ReplyBody& operator=(ReplyBody&&) noexcept;
  ~ReplyBody();

  // The next piece of decoded body in `piece` (valid until the next call); an empty piece with
  // no error means the body has ended. A body that breaks off, or is coded with gzip and does
  // not decode, gives an error, and so does every later call. A read cancelled through `cancel`
  // (any cancellation type) fails with operation_aborted; the slot is taken for the read only.
  boost::asio::awaitable<std::error_code> read(std::string_view& piece,
                                               boost::asio::cancellation_slot cancel = {});
  // The next piece from the bytes that have already arrived, without waiting and without a
  // coroutine: true when `piece` and `ec` are what read() would give (a piece, the end or an
  // error), false when read() has to wait for more.
  bool readArrived(std::string_view& piece, std::error_code& ec);
  // Appends the rest of the body to `out`.
  boost::asio::awaitable<std::error_code> readAll(std::string& out,
                                                  boost::asio::cancellation_slot cancel = {});

  // Takes the connection the reply arrived on (connection.h).
  explicit ReplyBody(std::unique_ptr<detail::Connection> conn);

 private:
  std::unique_ptr<detail::Connection> conn_;
};

}  // namespace platform::http
