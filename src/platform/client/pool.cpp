#include "platform/client/pool.h"

#include <sys/socket.h>

#include <boost/asio/recycling_allocator.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kIdleLimit{90};
constexpr std::chrono::seconds kSweepEvery{30};
constexpr std::size_t kMaxIdlePerPeer = 256;
// URLs whose parsed form a context keeps.
constexpr std::size_t kKnownUrls = 16;

// Bumped whenever a pool goes away, so that a thread's cached pool is never one of a context
// destroyed since (a new context may reuse its address).
std::atomic<std::uint64_t> gPoolGeneration{0};

// No byte may arrive on an idle connection: readable means closed by the peer, or broken.
bool stillOpen(Connection& conn) {
  char byte;
  ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

Pool::Pool(asio::execution_context& context)
    : service(context), reactor_(asio::use_service<asio::detail::reactor>(context)) {
  urls_.reserve(kKnownUrls);
}

PeerPool& Pool::peer(std::string_view key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) it = peers_.emplace(std::string(key), PeerPool{}).first;
  return it->second;
}

std::unique_ptr<Connection> Pool::take(PeerPool& peer) {
  while (!peer.idle.empty()) {
    std::unique_ptr<Connection> conn = std::move(peer.idle.back());
    peer.idle.pop_back();
    boost::system::error_code ignored;
    conn->socket.cancel(ignored);
    if (stillOpen(*conn)) return conn;
  }
  return nullptr;
}

void Pool::give(std::unique_ptr<Connection> conn) {
  if (closed_) return;
  PeerPool& peer = *conn->peer;
  if (peer.idle.size() >= kMaxIdlePerPeer) return;
  conn->serial = ++serials_;
  conn->idleSince = Clock::now();
  peer.idle.push_back(std::move(conn));
  Connection& pooled = *peer.idle.back();
  watch(pooled);
  if (!sweeping_) startSweeping(pooled.socket.get_executor());
}

void Pool::closeIdle() {
  for (auto& [key, peer] : peers_) peer.idle.clear();
  if (sweeper_) sweeper_->cancel();
  sweeping_ = false;
}

const url::HttpUrl* Pool::url(std::string_view text, std::unique_ptr<url::HttpUrl>& parsed,
                              PeerPool*& known) {
  known = nullptr;
  for (const KnownUrl& kept : urls_) {
    if (kept.text == text) {
      known = kept.peer;
      return &kept.url;
    }
  }
  std::optional<url::HttpUrl> fresh = url::parseHttpUrl(text);
  if (!fresh) return nullptr;
  // Within the reserved room, so that no kept URL moves while a call refers to it.
  if (urls_.size() == kKnownUrls) {
    parsed = std::make_unique<url::HttpUrl>(std::move(*fresh));
    return parsed.get();
  }
  PeerPool& pool = peer(fresh->authority);
  urls_.push_back(KnownUrl{std::string(text), std::move(*fresh), &pool});
  known = &pool;
  return &urls_.back().url;
}

void Pool::shutdown() {
  closed_ = true;
  urls_.clear();
  peers_.clear();
  sweeper_.reset();
  gPoolGeneration.fetch_add(1, std::memory_order_release);
}

namespace {

// The wait on an idle connection, as a reactor operation of the pool's own: Asio's readiness
// wait re-arms the descriptor (one epoll_ctl) every time a connection is pooled, and its
// speculative peek costs a receive; this one is only queued. The peer's close comes later, with
// a readiness event of its own; one that came with the reply is found when the connection is
// next handed out, or by the sweep. It keeps only the serial, as the connection may be gone by
// the time it completes. Its memory is recycled per thread, as Asio's operations are.
class IdleWatch : public asio::detail::reactor_op {
 public:
  static void start(asio::detail::reactor& reactor, Connection& conn) {
    IdleWatch* op = new (Allocator().allocate(1)) IdleWatch(conn);
    // Not armed while it is started, so that starting it tries nothing.
    reactor.start_op(asio::detail::reactor::read_op, op->descriptor_, conn.socket.reactorRecord(),
                     op, false, true);
    op->armed_ = true;
  }

 private:
  using Allocator = asio::recycling_allocator<IdleWatch>;

  explicit IdleWatch(Connection& conn)
      : reactor_op(boost::system::error_code(), &IdleWatch::perform, &IdleWatch::complete),
        peer_(conn.peer),
        serial_(conn.serial),
        descriptor_(conn.socket.native_handle()) {}

  static status perform(reactor_op* op) {
    auto* self = static_cast<IdleWatch*>(op);
    if (!self->armed_) return not_done;
    char byte;
    ssize_t n = ::recv(self->descriptor_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? not_done : done;
  }

  static void complete(void* owner, asio::detail::scheduler_operation* op,
                       const boost::system::error_code&, std::size_t) {
    auto* self = static_cast<IdleWatch*>(op);
    PeerPool* peer = self->peer_;
    const std::uint64_t serial = self->serial_;
    const bool cancelled = self->ec_ == asio::error::operation_aborted;
    self->~IdleWatch();
    Allocator().deallocate(self, 1);
    // No owner: the context is being destroyed, and the pool with it.
    if (owner != nullptr && !cancelled) Pool::drop(*peer, serial);
  }

  PeerPool* peer_;
  std::uint64_t serial_;
  int descriptor_;
  bool armed_ = false;
};

}  // namespace

// Drops the connection as soon as the peer closes it; started on the pool's own thread, where
// the reactor also performs it.
void Pool::watch(Connection& conn) {
  IdleWatch::start(reactor_, conn);
}

void Pool::drop(PeerPool& peer, std::uint64_t serial) {
  auto it = std::find_if(peer.idle.begin(), peer.idle.end(),
                         [serial](const auto& conn) { return conn->serial == serial; });
  if (it != peer.idle.end()) peer.idle.erase(it);
}

void Pool::startSweeping(const asio::any_io_executor& executor) {
  if (!sweeper_) sweeper_.emplace(executor);
  sweeper_->expires_after(kSweepEvery);
  sweeping_ = true;
  sweeper_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    try {
      sweep();
    } catch (...) {
      // Rearming failed; the next connection pooled starts the sweep again.
      sweeping_ = false;
    }
  });
}

void Pool::sweep() {
  sweeping_ = false;
  const Clock::time_point cutoff = Clock::now() - kIdleLimit;
  bool anyLeft = false;
  for (auto& [key, peer] : peers_) {
    auto fresh = std::find_if(peer.idle.begin(), peer.idle.end(),
                              [cutoff](const auto& conn) { return conn->idleSince > cutoff; });
    peer.idle.erase(peer.idle.begin(), fresh);
    anyLeft = anyLeft || !peer.idle.empty();
  }
  if (anyLeft) startSweeping(sweeper_->get_executor());
}

// The pool of the calling thread's context. The per-thread cache spares the context's service
// registry (and its mutex) on every call.
Pool& poolOf(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  struct Cached {
    asio::execution_context* context = nullptr;
    Pool* pool = nullptr;
    std::uint64_t generation = 0;
  };
  thread_local Cached cached;
  const std::uint64_t generation = gPoolGeneration.load(std::memory_order_acquire);
  if (cached.context != &context || cached.generation != generation) {
    cached = Cached{&context, &asio::use_service<Pool>(context), generation};
  }
  return *cached.pool;
}

}  // namespace platform::http::detail
