#pragma once
// The client's connection pool: one per io_context (one thread each), used only from that
// thread, so it takes no lock. Per peer "host:port" it keeps at most 256 idle connections, the
// newest handed out first; an idle one is dropped as soon as the peer closes it, after 90 s
// (checked every 30 s), or when the context is destroyed, and one handed out is checked first,
// so that one the peer has closed is never sent on. It also keeps the parsed form of the first
// URLs its context calls (the peers' few fixed ones), so that they are not parsed per call.
// Internal to the client unit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/client/connection.h"
#include "platform/client/waitSpin.h"

namespace platform::http::detail {

struct PeerPool {
  // Oldest first; calls take the newest, the sweep drops from the front.
  std::vector<std::unique_ptr<Connection>> idle;
};

class Pool final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Pool(boost::asio::execution_context& context);

  PeerPool& peer(std::string_view key);
  // The newest idle connection that is still open, or null.
  std::unique_ptr<Connection> take(PeerPool& peer);
  // Keeps a connection that can serve another request.
  void give(std::unique_ptr<Connection> conn);
  void closeIdle();
  // Drops the idle connection numbered `serial`, if it is still kept.
  static void drop(PeerPool& peer, std::uint64_t serial);

  // The context's calls waiting for a reply head.
  WaitSpin waitSpin;

  // The parsed form of `text`: kept from an earlier call where it is one of the first URLs this
  // context called, with its peer in `known` so that no key is hashed per call; else parsed into
  // `parsed`, `known` null. Null when `text` is no http URL.
  const url::HttpUrl* url(std::string_view text, std::unique_ptr<url::HttpUrl>& parsed,
                          PeerPool*& known);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  void shutdown() override;
  void watch(Connection& conn);
  void startSweeping(const boost::asio::any_io_executor& executor);
  void sweep();

  boost::asio::detail::reactor& reactor_;
  std::unordered_map<std::string, PeerPool, KeyHash, std::equal_to<>> peers_;
  struct KnownUrl {
    std::string text;
    url::HttpUrl url;
    PeerPool* peer;
  };

  std::vector<KnownUrl> urls_;
  std::optional<boost::asio::steady_timer> sweeper_;
  bool sweeping_ = false;
  bool closed_ = false;
  std::uint64_t serials_ = 0;
};

// The pool of the calling thread's context.
Pool& poolOf(const boost::asio::any_io_executor& executor);

}  // namespace platform::http::detail
