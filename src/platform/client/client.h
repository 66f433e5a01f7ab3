#pragma once
// The process-wide HTTP/1.1 client for JSON POSTs to local services: the call, with its
// redirects (this unit, client.cpp); the reply body (body.h); the pool (pool.h); one connection
// with its connect limit and request bytes (connection.h); the reply head (replyHead.h); a
// thread kept awake while a call waits for its reply head (waitSpin.h).
//
// Each call is a coroutine on the caller's thread; connections are pooled per thread and per
// peer, so the hot path takes no lock. Replies coded with gzip are decoded before the caller
// sees them. Redirects are followed (at most ten requests a call). No proxy is ever used and the
// only time limit is the 30 s connect limit. A reply head over 1 MiB + 4 KiB (the server's own
// limit on a request head) is not taken as HTTP.
//
// Pool: per io_context (one thread each) and per peer "host:port", at most 256 idle connections,
// each closed once idle for 90 s (checked every 30 s), as soon as the peer closes it, or when
// the context is destroyed. A pooled connection is checked before reuse, so that one the peer
// has closed is dropped before anything is sent on it. A request is never sent twice: a call
// whose connection breaks before the reply head is complete fails. Idle pooled connections keep
// operations pending on their context, so `run()` does not return while any are pooled: stop the
// context, or await closeIdleConnections() first.
//
// While one or two calls of a thread wait for their reply heads, the thread polls for them for
// up to 100 us after the latest was sent rather than sleeping (waitSpin.h): a little CPU for the
// cost of waking a sleeping thread.
//
// A call and its reply body belong to the context they were started on: read and destroy the
// body there, and before that context is destroyed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/client/body.h"
#include "platform/memory/blocks.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace platform::http {

// A request body: `text`, then `parts`, sent back to back with one Content-Length and without
// being joined. `owner` keeps the parts' bytes alive for as long as the call may resend them.
struct OutgoingBody {
  memory::Text text;
  std::vector<std::string_view> parts;
  std::shared_ptr<const void> owner;

  static OutgoingBody of(memory::Text text);
};

struct ClientReply {
  // Set when the call failed: no connection, the round trip broke before the reply head was
  // complete, the reply was not HTTP, or the redirect limit was reached.
  std::error_code error;
  unsigned status = 0;
  ReplyBody body;
};

// POSTs `body` with "Content-Type: application/json" to `url` ("http://host:port/path"). The
// call reads `url` when it starts, before it first waits, so that the caller need not build or
// keep a string for it: a view into a buffer the caller reuses will do. Emitting the signal behind
// `cancel` (any cancellation type) while the call is in progress cancels the operation it waits for
// (connect, write or read); the call then fails with operation_aborted, its connection is closed,
// never pooled, and nothing more is sent. The slot is taken for the call's duration only.
boost::asio::awaitable<ClientReply> post(std::string_view url, OutgoingBody body,
                                         boost::asio::cancellation_slot cancel = {});

// Closes the idle pooled connections of the calling coroutine's context.
boost::asio::awaitable<void> closeIdleConnections();

// The failures the client detects itself; all others come from the socket layer or the HTTP
// parser and are passed on as they are.
enum class ClientError {
  badUrl = 1,      // not an "http://host[:port]/..." URL
  badLocation,     // a redirect whose Location cannot be followed
  redirectLimit,   // the tenth reply of a call was again a redirect
  connectTimeout,  // no connection within 30 s
  badGzip,         // a gzip-coded body that does not decode
};

const std::error_category& clientCategory();
// Named as <system_error> requires, so that a ClientError compares with a std::error_code.
std::error_code make_error_code(ClientError e);

}  // namespace platform::http

template <>
struct std::is_error_code_enum<platform::http::ClientError> : std::true_type {};
