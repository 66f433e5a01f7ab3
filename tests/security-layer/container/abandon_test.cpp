// The relay handlers in process, with a reply that can no longer be delivered: once the reply
// writer signals it, the upstream call in progress is cancelled and its connection closed, no
// further call is made, nothing is sent, and /chat keeps the entry it appended.

#include "exchange/fakeExchange.h"
#include "helpers/eventually.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <thread>

namespace layertest {
namespace {

namespace asio = boost::asio;
using support::eventually;
using support::exchange::FakeReply;
using support::exchange::FakeRequest;
using support::exchange::Recorded;
using support::peer::Stall;

struct HangCase {
  const char* name;
  bool onAuth;  // the auth API's /decrypt hangs, else the model's call
  Stall stallAt;
};

using RelayHandler = asio::awaitable<void> (*)(platform::http::Request&, platform::http::Reply&,
                                               const layer::Upstreams&);

struct Endpoint {
  const char* name;
  RelayHandler handler;
  std::string modelPath;
};

void PrintTo(const HangCase& c, std::ostream* out) {
  *out << c.name;
}

class AbandonTest : public testing::TestWithParam<std::tuple<HangCase, Endpoint>> {
 protected:
  void SetUp() override { ASSERT_TRUE(peers.listening()); }

  // Runs the handler until it ends; the reply is abandoned once the hanging peer has the
  // request.
  Recorded runAbandoned(RelayHandler handler, FakePeer& hanging) {
    Recorded out;
    FakeReply reply(out);
    FakeRequest request;
    request.httpMethod = "POST";
    request.body = R"({"filetype":"txt","communication":"q","hash":"x"})";
    bool ended = false;
    asio::co_spawn(context, handler(request, reply, peers.upstreams()), [&](std::exception_ptr e) {
      out.threw = e != nullptr;
      ended = true;
    });
    asio::steady_timer poll(context);
    std::function<void()> check = [&] {
      if (!hanging.requests().empty()) {
        reply.abandon();
        return;
      }
      poll.expires_after(std::chrono::milliseconds(5));
      poll.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) check();
      });
    };
    check();
    context.restart();
    // Pooled connections keep the context busy, so run() would not return. The bound only ends
    // a broken test, whose handler never ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      context.run_one_for(std::chrono::milliseconds(100));
    }
    poll.cancel();
    handlerEnded = ended;
    if (!ended) context.stop();
    return out;
  }

  Peers peers{PeerPorts::ephemeral};
  asio::io_context context;
  bool handlerEnded = false;
};

TEST_P(AbandonTest, CancelsTheCallMakesNoOtherAndSendsNothing) {
  const auto& [c, e] = GetParam();
  FakePeer& hanging = c.onAuth ? peers.auth() : peers.model();
  const std::string path = c.onAuth ? "/decrypt" : e.modelPath;
  hanging.on(path, ReplySpec{.body = "{}", .stallAt = c.stallAt});
  const std::size_t entries = layer::chats.size();

  Recorded out = runAbandoned(e.handler, hanging);

  ASSERT_TRUE(handlerEnded) << "the handler still waits for the hung peer";
  EXPECT_FALSE(out.threw);
  EXPECT_EQ(out.replies, 0);
  EXPECT_EQ(Peers::to(hanging, path).size(), 1u);
  EXPECT_TRUE(eventually([&] { return hanging.openConnections() == 0; }))
      << "the hung call's connection was not closed";
  EXPECT_TRUE(Peers::to(peers.auth(), "/encrypt").empty());
  if (c.onAuth) {
    EXPECT_TRUE(Peers::to(peers.model(), e.modelPath).empty());
  }
  // The entry is appended after the decryption, and kept whatever follows.
  const bool appends = e.modelPath == "/api/chat" && !c.onAuth;
  EXPECT_EQ(layer::chats.size(), entries + (appends ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, AbandonTest,
    testing::Combine(testing::Values(HangCase{"ModelAfterHead", false, Stall::afterHead},
                                     HangCase{"ModelBeforeHead", false, Stall::beforeHead},
                                     HangCase{"DecryptBeforeHead", true, Stall::beforeHead},
                                     HangCase{"DecryptAfterHead", true, Stall::afterHead}),
                     testing::Values(Endpoint{"Generate", layer::generate, "/api/generate"},
                                     Endpoint{"Chat", layer::chat, "/api/chat"})),
    [](const auto& info) {
      return std::string(std::get<1>(info.param).name) + std::get<0>(info.param).name;
    });

}  // namespace
}  // namespace layertest
