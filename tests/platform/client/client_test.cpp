/*
 * Sends POST requests through the client to a peer whose replies each test scripts, then checks
 * both ends: what the caller got, and what requests and connections the peer counted. A test
 * scripts peer_ first and then makes a call, which runs fetch on the fixture's context until the
 * reply body has ended. Connections stay pooled between calls of one test, so the peer's
 * connection count shows whether a call reused one or opened another. The parameterized suites
 * keep one test body and vary the reply, while the tests on cancellation and dropped bodies write
 * their own coroutine, because fetch reads a body to its end.
 */
#include "platform/client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/eventually.h"
#include "peer/fakePeer.h"

// The HTTP client against scripted peers on loopback: reply framing and bodies in pieces,
// statuses, redirects, the pool's reuse and refusal to resend, cancellation, and the failures a
// call reports. One file, because every case runs on the one fixture of a context, its pool and
// a fake peer.

namespace platform::http {
namespace {

namespace asio = boost::asio;
using support::eventually;
using support::peer::Cut;
using support::peer::FakePeer;
using support::peer::Fields;
using support::peer::Framing;
using support::peer::gzipText;
using support::peer::RecordedRequest;
using support::peer::ReplySpec;
using support::peer::Stall;

// Runs `task` on `context` until it has ended. Pooled connections keep the context busy, so
// run() would not return.
template <typename T>
T runTask(asio::io_context& context, asio::awaitable<T> task) {
  // Stays empty until the handler has run, so nothing is read from it before the task ends.
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  // The handler writes to this function's locals by reference. That holds because the function
  // returns only after the handler has set done.
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
    done = true;
  });
  // A context that ran out of work earlier is stopped, and run_one() on it returns at once without
  // running anything. Without the restart the loop below would spin forever.
  context.restart();
  while (!done) context.run_one();
  // Rethrown in the caller, so an exception from inside the task fails the test that ran it.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Overload for tasks without a result: the completion handler then takes only the exception, and
// there can be no std::optional<void> to fill.
void runTask(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  context.restart();
  while (!done) context.run_one();
  if (failure) std::rethrow_exception(failure);
}

// What one call came to, with its two stages kept apart: error is set when no usable reply head
// came, readError when the head was fine but the body broke off or did not decode.
struct Outcome {
  std::error_code error;
  unsigned status = 0;
  std::error_code readError;
  std::string body;
};

// Takes both arguments by value, so the coroutine's frame owns them across its suspensions and the
// caller's temporaries may go.
asio::awaitable<Outcome> fetch(std::string url, OutgoingBody body) {
  Outcome out;
  ClientReply reply = co_await post(std::move(url), std::move(body));
  out.error = reply.error;
  out.status = reply.status;
  // There is a body to read only after a successful call. Reading it to the end is also what lets
  // the connection go back to the pool.
  if (!reply.error) out.readError = co_await reply.body.readAll(out.body);
  co_return out;
}

// Builds a body of several parts. The strings first move into a shared vector, the parts are taken
// from there, and owner holds that vector, so the strings last as long as the body does.
OutgoingBody bodyOf(std::vector<std::string> parts) {
  auto owned = std::make_shared<const std::vector<std::string>>(std::move(parts));
  OutgoingBody body;
  for (const std::string& part : *owned) body.parts.push_back(part);
  body.owner = owned;
  return body;
}

// Text that compresses poorly.
std::string noise(std::size_t size) {
  // The fixed seed makes the text the same on each call, so one noise(n) can be compared with
  // another.
  std::string text(size, '\0');
  std::uint32_t x = 99;
  for (char& c : text) {
    // Unsigned arithmetic wraps at 2^32. From 99 the first step gives 1873839200; shifted right by
    // 16 that is 28592, which leaves 18 modulo 26, so the text starts with 's'. The high bits are
    // used because the low bits of such a generator repeat after a short period.
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return text;
}

// Lets header lists be compared without regard to their order, while a missing, extra or repeated
// field still makes them differ.
Fields sorted(Fields fields) {
  std::sort(fields.begin(), fields.end());
  return fields;
}

const char* const kJson = R"({"communication":"abc","hash":"h"})";

// googletest builds a new fixture for each test, so the peer's records of connections and requests
// start out empty and the exact counts in the tests hold.
class Client : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a peer that has no port.
  void SetUp() override { ASSERT_TRUE(peer_.listening()) << peer_.error().message(); }

  // Drives context_ only until the fetch has ended. Between two calls nothing runs on the context,
  // so the client handles events on its idle connections only when something drives it again.
  Outcome call(std::string_view target, OutgoingBody body = OutgoingBody::of(kJson)) {
    return runTask(context_, fetch(peer_.url(target), std::move(body)));
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

  // Declared before context_ and so destroyed after it: what the context still holds of the
  // client's connections goes while the peer exists.
  FakePeer peer_;
  asio::io_context context_;
};

// ---- The request ----

struct BodyCase {
  // Becomes the last part of the test's name through the lambda at the instantiation, so it must
  // be unique within the suite and made of letters, digits and underscores. The same goes for name
  // in the other case types.
  const char* name;
  std::vector<std::string> parts;
};

class RequestBytes : public Client, public testing::WithParamInterface<BodyCase> {};

// However the body is split, the peer must see one request whose Content-Length is the sum of the
// parts. The case threeParts has 5, 3 and 1 bytes and must arrive as the 9 bytes {"a":"b"}.
TEST_P(RequestBytes, AreOnePostWithLengthAndJoinedParts) {
  peer_.otherwise(ReplySpec{.body = "ok"});
  const std::vector<std::string>& parts = GetParam().parts;
  std::string joined;
  for (const std::string& part : parts) joined += part;

  Outcome out = call("/echo/x?y=1&z", bodyOf(parts));

  ASSERT_FALSE(out.error) << out.error.message();
  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/echo/x?y=1&z");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // The whole header list is compared, so a field the client adds on top of these four fails the
  // test too. Content-Length must be there even for a body without parts, as 0.
  EXPECT_EQ(sorted(r.headers), sorted(Fields{{"Host", authority()},
                                             {"Content-Type", "application/json"},
                                             {"Accept-Encoding", "gzip"},
                                             {"Content-Length", std::to_string(joined.size())}}));
  EXPECT_EQ(r.body, joined);
}

// Gives 300 parts of which each third one, starting with the first, is empty: "", "p1", "p2", "",
// "p4" and so on. Empty parts must neither end the body early nor add to its length.
std::vector<std::string> manyParts() {
  std::vector<std::string> parts;
  for (int i = 0; i < 300; ++i) parts.push_back(i % 3 == 0 ? "" : "p" + std::to_string(i));
  return parts;
}

INSTANTIATE_TEST_SUITE_P(Bodies, RequestBytes,
                         testing::Values(BodyCase{"onePart", {kJson}},
                                         BodyCase{"threeParts", {R"({"a":)", R"("b")", "}"}},
                                         BodyCase{"emptyPart", {""}}, BodyCase{"noParts", {}},
                                         BodyCase{"manyPartsSomeEmpty", manyParts()},
                                         BodyCase{"largePart", {noise(3 << 20)}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The reply ----

class Statuses : public Client, public testing::WithParamInterface<unsigned> {};

// A status such as 404 or 503 is a result for the caller to judge, not a failed call: error stays
// clear and the body can be read as usual.
TEST_P(Statuses, ArePassedThroughAsSuccess) {
  const unsigned status = GetParam();
  // HTTP gives a 204 reply no body, so that case expects an empty one. A client that waited for
  // body bytes here would hang.
  const std::string body = status == 204 ? "" : "reply " + std::to_string(status);
  peer_.otherwise(ReplySpec{.status = status, .body = body});
  Outcome out = call("/any");
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, status);
  EXPECT_FALSE(out.readError);
  EXPECT_EQ(out.body, body);
}

INSTANTIATE_TEST_SUITE_P(Codes, Statuses,
                         testing::Values(200u, 201u, 204u, 400u, 404u, 500u, 503u));

// Pairs what the peer sends with the text the caller must get. Replies with gzip = true hold the
// plain text, while those that set Content-Encoding themselves hold the bytes as they go out,
// which allows streams such as two gzip members in a row.
struct DeliveryCase {
  const char* name;
  ReplySpec reply;
  std::string expected;
};

class Delivery : public Client, public testing::WithParamInterface<DeliveryCase> {};

TEST_P(Delivery, GivesTheDecodedBody) {
  peer_.otherwise(GetParam().reply);
  Outcome out = call("/body");
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_FALSE(out.readError) << out.readError.message();
  // The sizes are compared on their own, and the texts inside EXPECT_TRUE, so that a mismatch
  // prints two numbers and not two bodies of up to a mebibyte.
  EXPECT_EQ(out.body.size(), GetParam().expected.size());
  EXPECT_TRUE(out.body == GetParam().expected);
}

const std::string kNoise = noise(300000);
// 1048576 equal bytes, which gzip shrinks to around a thousandth. A small input must then yield
// many buffers full of output.
const std::string kRepeated(1 << 20, 'a');

// Some edge cases sit in the gzip entries. Pieces of 3 bytes spread the 10-byte gzip header over
// four of them, so the decoder must carry its state between reads. Two members in a row decode to
// their joined texts. The coding name is matched without regard to case, and x-gzip means gzip. An
// empty body under a gzip header counts as an empty text, although no bytes at all are not a valid
// gzip stream.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Delivery,
    testing::Values(
        DeliveryCase{"contentLength", {.body = kJson}, kJson},
        DeliveryCase{"contentLengthInPieces", {.body = kNoise, .pieceSize = 5000}, kNoise},
        DeliveryCase{
            "chunked", {.body = kNoise, .frame = Framing::chunked, .pieceSize = 999}, kNoise},
        DeliveryCase{"untilClose", {.body = kNoise, .frame = Framing::untilClose}, kNoise},
        DeliveryCase{"emptyChunked", {.frame = Framing::chunked}, ""},
        DeliveryCase{"gzipOnePiece", {.body = kJson, .gzip = true}, kJson},
        DeliveryCase{"gzipChunkedTinyPieces",
                     {.body = kJson,
                      .gzip = true,
                      .frame = Framing::chunked,
                      .pieceSize = 3,
                      .pieceDelay = std::chrono::milliseconds(1)},
                     kJson},
        DeliveryCase{"gzipLargeNoise", {.body = kNoise, .gzip = true, .pieceSize = 7000}, kNoise},
        DeliveryCase{"gzipHighlyCompressible", {.body = kRepeated, .gzip = true}, kRepeated},
        DeliveryCase{
            "gzipUntilClose", {.body = kNoise, .gzip = true, .frame = Framing::untilClose}, kNoise},
        DeliveryCase{
            "gzipTwoMembers",
            {.headers = {{"Content-Encoding", "gzip"}}, .body = gzipText(kJson) + gzipText(kNoise)},
            kJson + kNoise},
        DeliveryCase{"xGzipCodingName",
                     {.headers = {{"Content-Encoding", "X-GZIP"}}, .body = gzipText(kJson)},
                     kJson},
        DeliveryCase{"gzipCodingWithoutBody", {.headers = {{"Content-Encoding", "gzip"}}}, ""},
        DeliveryCase{"otherCodingPassedAsIs",
                     {.headers = {{"Content-Encoding", "identity"}}, .body = kJson},
                     kJson}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Client, BodyArrivesInPiecesAsTheyCome) {
  peer_.otherwise(ReplySpec{.body = kNoise, .gzip = true});
  std::vector<std::size_t> sizes;
  std::string body;
  std::error_code readError;
  // The lambda is a temporary whose captures the coroutine uses. It lives until the end of this
  // full expression, and runTask does not return before the coroutine has ended.
  runTask(context_, [&]() -> asio::awaitable<void> {
    ClientReply reply = co_await post(peer_.url("/x"), OutgoingBody::of(kJson));
    for (std::string_view piece;;) {
      readError = co_await reply.body.read(piece);
      // An empty piece without an error marks the end of the body, so a caller must test both.
      if (readError || piece.empty()) break;
      sizes.push_back(piece.size());
      // The piece is only a view, so its bytes are copied before the next read.
      body.append(piece);
    }
  }());
  EXPECT_FALSE(readError);
  EXPECT_TRUE(body == kNoise);
  // More than one piece shows that the body is handed over as it is decoded and not gathered
  // first.
  EXPECT_GT(sizes.size(), 1u);
}

struct BrokenBodyCase {
  const char* name;
  ReplySpec reply;
};

class BrokenBody : public Client, public testing::WithParamInterface<BrokenBodyCase> {};

// The head of these replies is in order, so the call itself succeeds. The damage can only show
// while the body is read, and a caller that ignored the read error would take a partial text for a
// whole one.
TEST_P(BrokenBody, IsAReadErrorAfterASuccessfulCall) {
  peer_.otherwise(GetParam().reply);
  Outcome out = call("/broken");
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_TRUE(out.readError);
}

// In truncatedGzip the HTTP body is complete and only the gzip stream inside it stops early:
// 300000 letters drawn from 26 need about 4.7 bits each, some 176000 bytes, and 20000 are sent.
// The closedMid cases are the reverse, where the connection ends before the HTTP body does.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BrokenBody,
    testing::Values(
        BrokenBodyCase{"notGzip", {.headers = {{"Content-Encoding", "gzip"}}, .body = kJson}},
        BrokenBodyCase{
            "truncatedGzip",
            {.headers = {{"Content-Encoding", "gzip"}}, .body = gzipText(kNoise).substr(0, 20000)}},
        BrokenBodyCase{
            "garbageAfterGzip",
            {.headers = {{"Content-Encoding", "gzip"}}, .body = gzipText(kJson) + "garbage"}},
        BrokenBodyCase{"closedMidBody", {.body = kNoise, .cutAt = Cut::midBody}},
        BrokenBodyCase{"closedMidChunkedBody",
                       {.body = kNoise, .frame = Framing::chunked, .cutAt = Cut::midBody}},
        BrokenBodyCase{"closedMidGzipBody", {.body = kNoise, .gzip = true, .cutAt = Cut::midBody}},
        BrokenBodyCase{"badChunkSize",
                       {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "zz\r\nabc\r\n0\r\n\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit on a reply head is the server's own limit on a request head.
TEST_F(Client, ReplyHeadOfAMebibyteIsTaken) {
  // The value alone is 1048576 bytes, so the whole head is slightly longer. The case
  // headOverTheServersHeadLimit adds 4096 bytes and must fail, which pins the limit between the
  // two.
  peer_.otherwise(ReplySpec{.headers = {{"X-Big", std::string(1 << 20, 'b')}}, .body = "ok"});
  Outcome out = call("/x");
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "ok");
}

TEST_F(Client, InterimRepliesAreSkipped) {
  // Both heads come in one raw text. The client must pass over the 100 and report the status and
  // body of the 200 behind it.
  peer_.otherwise(ReplySpec{.raw = "HTTP/1.1 100 Continue\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"});
  Outcome out = call("/x");
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, "done");
}

// ---- Failed calls ----

struct FailureCase {
  const char* name;
  ReplySpec reply;
};

class CallFails : public Client, public testing::WithParamInterface<FailureCase> {};

// The request count is the point here: a POST may already have taken effect at the peer, so a
// broken reply is reported and the request is not sent a second time.
TEST_P(CallFails, OnAFreshConnectionWithoutRetry) {
  peer_.otherwise(GetParam().reply);
  Outcome out = call("/fail");
  EXPECT_TRUE(out.error);
  EXPECT_EQ(peer_.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CallFails,
    testing::Values(
        FailureCase{"closedBeforeHead", {.cutAt = Cut::beforeHead}},
        FailureCase{"closedMidHead", {.body = kJson, .cutAt = Cut::midHead}},
        FailureCase{"notHttp", {.raw = "HELLO THERE\r\n\r\n"}},
        FailureCase{"badStatusCode", {.raw = "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"}},
        FailureCase{"badContentLength", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"}},
        FailureCase{"headOverTheServersHeadLimit",
                    {.headers = {{"X-Big", std::string((1 << 20) + 4096, 'b')}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct UrlCase {
  const char* name;
  const char* url;
};

// Needs no peer, so it does without the Client fixture and its listening socket.
class BadUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(BadUrl, FailsWithoutConnecting) {
  asio::io_context context;
  Outcome out = runTask(context, fetch(GetParam().url, OutgoingBody::of(kJson)));
  // The exact error matters. Port 1 in the tls case could also fail by a refused connection, which
  // would give another error and show that the URL had been accepted.
  EXPECT_EQ(out.error, ClientError::badUrl);
}

INSTANTIATE_TEST_SUITE_P(Urls, BadUrl,
                         testing::Values(UrlCase{"tls", "https://127.0.0.1:1/x"},
                                         UrlCase{"relative", "/decrypt"},
                                         UrlCase{"noHost", "http://:1113/x"}, UrlCase{"empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientPeerDown, CallFails) {
  // A bound socket that does not listen refuses connections, and keeps its port from others.
  asio::io_context context;
  asio::ip::tcp::acceptor closed(context);
  closed.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, which local_endpoint() then reports.
  closed.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  Outcome out = runTask(context, fetch(url + "/x", OutgoingBody::of(kJson)));
  EXPECT_TRUE(out.error);
  EXPECT_EQ(out.status, 0u);
}

// ---- Redirects ----

struct RedirectCase {
  unsigned status;
  // True where the second request must be the same POST again (307 and 308), false where it
  // becomes a GET without a body (301, 302 and 303).
  bool repeatsPost;
};

class Redirect : public Client, public testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirect, IsFollowedWithTheRightMethod) {
  // The redirect has a body of its own, which must not show up in the caller's text.
  peer_.on("/from", ReplySpec{.status = GetParam().status, .body = "moved", .location = "/to"});
  peer_.on("/to", ReplySpec{.body = "arrived"});
  Outcome out = call("/from", OutgoingBody::of(kJson));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, "arrived");
  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& second = requests[1];
  EXPECT_EQ(second.target, "/to");
  EXPECT_EQ(second.header("Host"), authority());
  EXPECT_EQ(second.header("Accept-Encoding"), "gzip");
  if (GetParam().repeatsPost) {
    EXPECT_EQ(second.method, "POST");
    EXPECT_EQ(second.body, kJson);
    EXPECT_EQ(second.header("Content-Type"), "application/json");
    EXPECT_EQ(second.header("Content-Length"), std::to_string(std::string_view(kJson).size()));
  } else {
    EXPECT_EQ(second.method, "GET");
    EXPECT_EQ(second.body, "");
    // A GET without a body must not carry over the fields that described the POST's body.
    EXPECT_FALSE(second.hasHeader("Content-Type"));
    EXPECT_FALSE(second.hasHeader("Content-Length"));
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, Redirect,
                         testing::Values(RedirectCase{301, false}, RedirectCase{302, false},
                                         RedirectCase{303, false}, RedirectCase{307, true},
                                         RedirectCase{308, true}),
                         [](const auto& info) { return std::to_string(info.param.status); });

// A 307 repeats the method of the request it answers, not that of the first one. The 303 has
// turned the POST into a GET, so the third request is a GET as well.
TEST_F(Client, RedirectAfterSeeOtherKeepsTheGet) {
  peer_.on("/a", ReplySpec{.status = 303, .location = "/b"});
  peer_.on("/b", ReplySpec{.status = 307, .location = "/c"});
  peer_.on("/c", ReplySpec{.body = "c"});
  Outcome out = call("/a");
  ASSERT_FALSE(out.error);
  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_FALSE(requests[2].hasHeader("Content-Length"));
}

struct RelativeCase {
  const char* name;
  const char* location;
  const char* target;
};

class RelativeLocation : public Client, public testing::WithParamInterface<RelativeCase> {};

// The base is /a/b/c?x=1. A relative path replaces the last segment: "../d/./e/../f" joins to
// /a/b/../d/./e/../f and comes out as /a/d/f. A lone query keeps the path and replaces the old
// query, steps above the root are dropped, and a fragment is not sent.
TEST_P(RelativeLocation, IsResolvedAgainstTheCalledUrl) {
  const std::string location = GetParam().location;
  peer_.otherwise([location](const RecordedRequest& r) {
    // sequence counts the requests on one connection, so the second request gets "done" only
    // because it reuses the first one's connection. On a new connection it would be number 1 again
    // and be redirected again.
    if (r.sequence == 1) return ReplySpec{.status = 307, .location = location};
    return ReplySpec{.body = "done"};
  });
  Outcome out = call("/a/b/c?x=1");
  ASSERT_FALSE(out.error) << out.error.message();
  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Locations, RelativeLocation,
                         testing::Values(RelativeCase{"absolutePath", "/d?e", "/d?e"},
                                         RelativeCase{"sibling", "d", "/a/b/d"},
                                         RelativeCase{"dotSegments", "../d/./e/../f", "/a/d/f"},
                                         RelativeCase{"queryOnly", "?y=2", "/a/b/c?y=2"},
                                         RelativeCase{"aboveRoot", "../../../../z", "/z"},
                                         RelativeCase{"fragmentDropped", "/d#frag", "/d"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With nowhere to go, the 302 is handed to the caller with its own status and body, and is not
// turned into an error.
TEST_F(Client, RedirectWithoutLocationIsTheFinalReply) {
  peer_.otherwise(ReplySpec{.status = 302, .body = "nowhere"});
  Outcome out = call("/x");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.status, 302u);
  EXPECT_EQ(out.body, "nowhere");
  EXPECT_EQ(peer_.requests().size(), 1u);
}

// The first request and nine followed redirects make ten requests. The tenth redirect reply then
// fails the call, and no eleventh request goes out.
TEST_F(Client, TenthRedirectFailsTheCall) {
  peer_.otherwise(ReplySpec{.status = 307, .location = "/again"});
  Outcome out = call("/start");
  EXPECT_EQ(out.error, ClientError::redirectLimit);
  EXPECT_EQ(peer_.requests().size(), 10u);
}

TEST_F(Client, NineRedirectsThenAReplySucceed) {
  // "/hop?n" redirects to "/hop?n+1" until n is 9.
  peer_.on("/hop", [](const RecordedRequest& r) {
    // Takes the number behind the question mark: "/hop?3" gives 3 and is sent on to "/hop?4".
    const int n = std::stoi(r.target.substr(r.target.find('?') + 1));
    if (n == 9) return ReplySpec{.body = "landed"};
    return ReplySpec{.status = 308, .location = "/hop?" + std::to_string(n + 1)};
  });
  Outcome out = call("/hop?0");
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "landed");
  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 10u);
  // The body must survive each of the nine hops, so the client has to keep it until the last
  // request is sent.
  for (const RecordedRequest& r : requests) EXPECT_EQ(r.body, kJson);
}

TEST_F(Client, RedirectToAnotherPeer) {
  FakePeer other;
  ASSERT_TRUE(other.listening());
  other.otherwise(ReplySpec{.body = "there"});
  peer_.otherwise(ReplySpec{.status = 307, .location = other.url("/x")});
  Outcome out = call("/here");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "there");
  std::vector<RecordedRequest> requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Host must name the peer that the redirect leads to, with its port, and not the one first
  // called.
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(other.port()));
  EXPECT_EQ(requests[0].body, kJson);
}

TEST_F(Client, RedirectToUnfollowableLocationFails) {
  peer_.otherwise(ReplySpec{.status = 301, .location = "https://127.0.0.1/x"});
  Outcome out = call("/x");
  // The same kind of URL gives badUrl when the caller passes it, and badLocation when a peer's
  // redirect does.
  EXPECT_EQ(out.error, ClientError::badLocation);
}

// The unread 20000 bytes would stand in front of the next reply on this connection. The client
// reads them away first, so one connection carries both requests.
TEST_F(Client, RedirectBodyIsReadThroughAndItsConnectionKept) {
  peer_.on("/from", ReplySpec{.status = 307, .body = noise(20000), .location = "/to"});
  peer_.on("/to", ReplySpec{.body = "arrived"});
  Outcome out = call("/from");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "arrived");
  EXPECT_EQ(peer_.connections(), 1u);
}

// Counterpart of the test above: this body has no end to read to, so the client must give up on it
// and follow the redirect over a second connection. Without a bound on that reading the call would
// never return.
TEST_F(Client, RedirectWithEndlessBodyIsLeftBehind) {
  peer_.on("/from",
           ReplySpec{.status = 307, .frame = Framing::chunked, .location = "/to", .endless = true});
  peer_.on("/to", ReplySpec{.body = "arrived"});
  Outcome out = call("/from");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "arrived");
  EXPECT_EQ(peer_.connections(), 2u);
}

// ---- Connection reuse ----

TEST_F(Client, SequentialCallsShareOneConnection) {
  peer_.otherwise(ReplySpec{.body = kJson});
  for (int i = 0; i < 20; ++i) {
    Outcome out = call("/x");
    ASSERT_FALSE(out.error) << i;
    ASSERT_EQ(out.body, kJson);
  }
  EXPECT_EQ(peer_.connections(), 1u);
  EXPECT_EQ(peer_.requests().back().sequence, 20u);
}

// The pool keeps the parsed form of the first URLs it is given (16); a call to any further one
// parses its own and still goes to its peer's pooled connection.
TEST_F(Client, UrlsPastThoseThePoolKeepsShareTheirPeersConnection) {
  peer_.otherwise(ReplySpec{.body = kJson});
  constexpr int kUrls = 40;
  // The second round repeats the same 40 targets, so URLs seen before are covered as well as new
  // ones.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kUrls; ++i) {
      const std::string target = "/u" + std::to_string(i);
      Outcome out = call(target);
      ASSERT_FALSE(out.error || out.readError) << target;
      ASSERT_EQ(out.body, kJson) << target;
      ASSERT_EQ(peer_.requests().back().target, target);
    }
  }
  EXPECT_EQ(peer_.connections(), 1u);
  EXPECT_EQ(peer_.requests().size(), std::size_t{2 * kUrls});
}

TEST_F(Client, GzipAndChunkedRepliesLeaveTheConnectionReusable) {
  peer_.on("/gzip", ReplySpec{.body = kNoise, .gzip = true});
  peer_.on("/chunked", ReplySpec{.body = kNoise, .frame = Framing::chunked, .pieceSize = 4000});
  // The order puts each kind of reply behind the other on one connection. Bytes left unread, such
  // as the last chunk or the gzip trailer, would spoil the reply that follows.
  for (const char* target : {"/gzip", "/chunked", "/gzip", "/chunked"}) {
    Outcome out = call(target);
    ASSERT_FALSE(out.error || out.readError) << target;
    EXPECT_TRUE(out.body == kNoise) << target;
  }
  EXPECT_EQ(peer_.connections(), 1u);
}

struct NoReuseCase {
  const char* name;
  ReplySpec reply;
};

class NotReused : public Client, public testing::WithParamInterface<NoReuseCase> {};

// Each reply reads fine, but its connection cannot carry another request, so two calls must show
// up as two connections.
TEST_P(NotReused, TheNextCallOpensAFreshConnection) {
  peer_.otherwise(GetParam().reply);
  for (int i = 0; i < 2; ++i) {
    Outcome out = call("/x");
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_FALSE(out.readError);
    // A call on a connection that the peer closes as it is taken would fail, not be sent again:
    // the next call starts once the peer has closed.
    ASSERT_TRUE(eventually([&] { return peer_.openConnections() == 0; }));
  }
  EXPECT_EQ(peer_.connections(), 2u);
  EXPECT_EQ(peer_.requests().size(), 2u);
}

// In bytesAfterTheReply the Content-Length covers "ok" and leaves "EXTRA" behind. Those bytes
// answer no request, and on a reused connection they would be taken for the start of the next
// reply. An HTTP/1.0 reply keeps its connection only if it says so, and this one does not.
INSTANTIATE_TEST_SUITE_P(
    Replies, NotReused,
    testing::Values(NoReuseCase{"connectionClose", {.body = kJson, .keepAlive = false}},
                    NoReuseCase{"bodyUntilClose", {.body = kJson, .frame = Framing::untilClose}},
                    NoReuseCase{"http10",
                                {.raw = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
                    NoReuseCase{"bytesAfterTheReply",
                                {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}},
                    NoReuseCase{"peerClosesWithoutNotice", {.body = kJson, .closeAfter = true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply goes out of scope with most of the mebibyte unread. What is still to come would mix
// with the next reply, so the connection is given up and the second call opens another.
TEST_F(Client, BodyDroppedBeforeItsEndClosesTheConnection) {
  peer_.on("/big", ReplySpec{.body = kRepeated});
  peer_.on("/small", ReplySpec{.body = "small"});
  std::error_code readError;
  std::string firstPiece;
  runTask(context_, [&]() -> asio::awaitable<void> {
    ClientReply reply = co_await post(peer_.url("/big"), OutgoingBody::of(kJson));
    std::string_view piece;
    readError = co_await reply.body.read(piece);
    // Copied into a string because piece is only a view, and reply is destroyed when the coroutine
    // ends.
    firstPiece = piece;
  }());
  EXPECT_FALSE(readError);
  EXPECT_FALSE(firstPiece.empty());
  Outcome out = call("/small");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "small");
  EXPECT_EQ(peer_.connections(), 2u);
}

// Nothing reads the body here, yet a short body that has already come in leaves nothing
// outstanding on the connection, so it can still be pooled.
TEST_F(Client, BodyDroppedAfterItFullyArrivedKeepsTheConnection) {
  peer_.otherwise(ReplySpec{.body = kJson});
  unsigned status = 0;
  runTask(context_, [&]() -> asio::awaitable<void> {
    ClientReply reply = co_await post(peer_.url("/x"), OutgoingBody::of(kJson));
    status = reply.status;
  }());
  EXPECT_EQ(status, 200u);
  Outcome out = call("/x");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(peer_.connections(), 1u);
}

TEST_F(Client, EndlessBodyReadInPartThenDropped) {
  peer_.on("/endless", ReplySpec{.frame = Framing::chunked, .endless = true});
  peer_.on("/ok", ReplySpec{.body = "ok"});
  std::size_t received = 0;
  std::error_code readError;
  runTask(context_, [&]() -> asio::awaitable<void> {
    ClientReply reply = co_await post(peer_.url("/endless"), OutgoingBody::of(kJson));
    while (!readError && received < 200000) {
      std::string_view piece;
      readError = co_await reply.body.read(piece);
      // An empty piece would leave received unchanged, and the loop would never end. The check on
      // the total below then reports a body that ended too early.
      if (piece.empty()) break;
      received += piece.size();
    }
  }());
  EXPECT_FALSE(readError);
  EXPECT_GE(received, 200000u);
  Outcome out = call("/ok");
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "ok");
  EXPECT_EQ(peer_.connections(), 2u);
}

// Nothing runs the context between the rounds, so the client can notice the close only once the
// next call drives it. That call must still go out on a new connection: three rounds, three
// connections, and no request sent twice.
TEST_F(Client, IdleConnectionClosedByThePeerCostsNoCall) {
  peer_.otherwise(ReplySpec{.body = kJson});
  for (int round = 1; round <= 3; ++round) {
    Outcome out = call("/x");
    ASSERT_FALSE(out.error) << "round " << round << ": " << out.error.message();
    EXPECT_EQ(out.body, kJson);
    peer_.closeIdle();
  }
  EXPECT_EQ(peer_.connections(), 3u);
  EXPECT_EQ(peer_.requests().size(), 3u);
}

// The pool lets go of an idle connection as soon as its peer closes it, not only at the next
// call or the sweep: its descriptor is closed while the context runs with nothing to do.
TEST_F(Client, IdleConnectionClosedByThePeerIsLetGoAtOnce) {
  peer_.otherwise(ReplySpec{.body = kJson});
  // Counts the entries Linux lists for this process. The descriptor that the listing itself opens
  // is included each time, so it cancels out when two counts are compared.
  auto openDescriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++n;
    return n;
  };
  ASSERT_FALSE(call("/x").error);
  // Both ends of the pooled connection are open here.
  const std::size_t pooled = openDescriptors();
  peer_.closeIdle();
  // poll() runs what is ready and returns without waiting, so the count can be taken again after
  // each round. It must fall by two: the peer's end of the connection and the client's.
  EXPECT_TRUE(eventually([&] {
    context_.poll();
    return openDescriptors() == pooled - 2;
  }));
}

struct NoResendCase {
  const char* name;
  ReplySpec second;
};

class NoResend : public Client, public testing::WithParamInterface<NoResendCase> {};

// The peer reads the second request on the kept-alive connection and closes it without a
// complete reply head: the call fails, and the request was sent once.
TEST_P(NoResend, ACallBrokenBeforeTheReplyHeadFailsOnAReusedConnection) {
  // A client that sent the request again over a new connection would be number 1 there and get
  // "ok". The call would then succeed, and the test would fail on its missing error.
  peer_.otherwise([second = GetParam().second](const RecordedRequest& r) {
    return r.sequence == 1 ? ReplySpec{.body = "ok"} : second;
  });
  Outcome first = call("/first");
  ASSERT_FALSE(first.error) << first.error.message();
  Outcome second = call("/second");
  EXPECT_TRUE(second.error);
  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/second");
  EXPECT_EQ(requests[1].sequence, 2u) << "the second call did not reuse the connection";
  EXPECT_EQ(peer_.connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, NoResend,
    testing::Values(NoResendCase{"closedBeforeHead", {.cutAt = Cut::beforeHead}},
                    NoResendCase{"closedMidHead", {.body = "ok", .cutAt = Cut::midHead}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Cancellation ----

struct CancelCase {
  const char* name;
  Stall stall;
  // Asio's types differ in how much they promise about the state left behind, terminal being the
  // one that promises least.
  asio::cancellation_type type;
};

class Cancel : public Client, public testing::WithParamInterface<CancelCase> {};

// A peer that hangs before its reply head (the call is cancelled) or after it (the body read
// is): the call or the read fails, the connection is closed, and the next call opens a new one.
TEST_P(Cancel, FailsTheWaitAndClosesTheConnection) {
  peer_.on("/hang", ReplySpec{.body = "never sent", .stallAt = GetParam().stall});
  peer_.on("/ok", ReplySpec{.body = "ok"});
  // One signal serves both stages. Its slot goes to the call and then to the body read, so an emit
  // reaches whichever of them is waiting.
  asio::cancellation_signal signal;
  std::optional<Outcome> out;
  bool headArrived = false;
  // The lambda is passed uncalled, so co_spawn keeps it, with its captures, for as long as the
  // coroutine runs.
  asio::co_spawn(
      context_,
      [&]() -> asio::awaitable<void> {
        Outcome o;
        ClientReply reply =
            co_await post(peer_.url("/hang"), OutgoingBody::of(kJson), signal.slot());
        o.error = reply.error;
        // Set before the read starts. Both the coroutine and the check below run on this one
        // thread, so when the check sees true, the coroutine is already waiting in readAll.
        headArrived = !reply.error;
        if (!reply.error) o.readError = co_await reply.body.readAll(o.body, signal.slot());
        // Assigned last, because the loop that drives the context ends as soon as out has a value.
        out = o;
      },
      asio::detached);
  const bool beforeHead = GetParam().stall == Stall::beforeHead;
  // Cancelled once the peer has the request, or, where the peer sends a head, once the client
  // has it: the peer's record of the request comes before its head reaches the client.
  asio::steady_timer poll(context_);
  // A std::function, so that the timer's handler can call it again by name. It starts the timer
  // anew every 5 ms until the condition holds; after the emit it returns without doing so, and no
  // handler is left pending.
  std::function<void()> check = [&] {
    if (beforeHead ? !peer_.requests().empty() : headArrived) {
      signal.emit(GetParam().type);
      return;
    }
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](const boost::system::error_code&) { check(); });
  };
  check();
  // Clears a stopped state, as in runTask. The loop after it cannot use run(), which might not
  // return while a connection is pooled.
  context_.restart();
  while (!out) context_.run_one();

  // Asio's constant becomes a Boost error code first and then a std::error_code, the type that
  // Outcome holds.
  const std::error_code aborted = boost::system::error_code(asio::error::operation_aborted);
  // Just one of the two stages may report the abort: the call when the peer hangs before its head,
  // the read when it hangs after it.
  EXPECT_EQ(out->error, beforeHead ? aborted : std::error_code());
  EXPECT_EQ(out->readError, beforeHead ? std::error_code() : aborted);
  EXPECT_EQ(out->body, "");
  EXPECT_TRUE(eventually([&] { return peer_.openConnections() == 0; }));
  Outcome next = call("/ok");
  ASSERT_FALSE(next.error) << next.error.message();
  EXPECT_EQ(next.body, "ok");
  EXPECT_EQ(peer_.connections(), 2u);
}

// The total and partial cases check that a milder request than terminal ends the wait as well.
INSTANTIATE_TEST_SUITE_P(
    Points, Cancel,
    testing::Values(
        CancelCase{"beforeHead", Stall::beforeHead, asio::cancellation_type::terminal},
        CancelCase{"afterHead", Stall::afterHead, asio::cancellation_type::terminal},
        CancelCase{"beforeHeadTotal", Stall::beforeHead, asio::cancellation_type::total},
        CancelCase{"afterHeadPartial", Stall::afterHead, asio::cancellation_type::partial}),
    [](const auto& info) { return std::string(info.param.name); });

// The slot is the call's only while it lasts: a signal emitted later touches nothing, and the
// connection of a call that was not cancelled is pooled.
TEST_F(Client, SlotOfAFinishedCallIsLeftAlone) {
  peer_.otherwise(ReplySpec{.body = kJson});
  asio::cancellation_signal signal;
  for (int i = 0; i < 2; ++i) {
    Outcome out = runTask(context_, [&]() -> asio::awaitable<Outcome> {
      Outcome o;
      ClientReply reply = co_await post(peer_.url("/x"), OutgoingBody::of(kJson), signal.slot());
      o.error = reply.error;
      if (!reply.error) o.readError = co_await reply.body.readAll(o.body, signal.slot());
      co_return o;
    }());
    ASSERT_FALSE(out.error || out.readError);
    EXPECT_EQ(out.body, kJson);
    // Emitted while the connection lies idle in the pool. A handler left in the slot would act on
    // it now; closing it would make the next round open a second connection, which the count at
    // the end would show.
    signal.emit(asio::cancellation_type::terminal);
  }
  EXPECT_EQ(peer_.connections(), 1u);
}

TEST_F(Client, ConcurrentCallsOnOneThread) {
  // The 34 bytes of kJson go out as pieces of 10, 10, 10 and 4, which gives the tasks room to take
  // turns in the middle of a reply.
  peer_.otherwise(ReplySpec{.body = kJson, .pieceSize = 10});
  constexpr int kTasks = 8;
  constexpr int kCalls = 10;
  // Plain integers will do, because the tasks all run on the thread that drives context_.
  int succeeded = 0;
  int finished = 0;
  // Outlives the tasks, which refer to its captures.
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kCalls; ++i) {
      Outcome out = co_await fetch(peer_.url("/x"), OutgoingBody::of(kJson));
      if (!out.error && !out.readError && out.body == kJson) ++succeeded;
    }
    ++finished;
  };
  for (int t = 0; t < kTasks; ++t) asio::co_spawn(context_, task(), asio::detached);
  while (finished < kTasks) context_.run_one();
  EXPECT_EQ(succeeded, kTasks * kCalls);
  // Each task has one call under way at a time, so 80 calls need at most 8 connections if finished
  // ones are reused. Fewer are possible when a task finds one that another has just given back.
  EXPECT_LE(peer_.connections(), static_cast<std::size_t>(kTasks));
}

TEST_F(Client, EachThreadHasItsOwnPool) {
  peer_.otherwise(ReplySpec{.body = kJson});
  constexpr int kCalls = 10;
  // Atomic because both workers add to it.
  std::atomic<int> succeeded{0};
  auto worker = [&] {
    // Each worker brings its own context and does not use call(), which would have two threads run
    // the fixture's context_ at once.
    asio::io_context context;
    for (int i = 0; i < kCalls; ++i) {
      Outcome out = runTask(context, fetch(peer_.url("/x"), OutgoingBody::of(kJson)));
      if (!out.error && !out.readError && out.body == kJson) ++succeeded;
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_EQ(succeeded.load(), 2 * kCalls);
  // One connection for each worker: its ten calls share one, and neither worker takes the other's.
  EXPECT_EQ(peer_.connections(), 2u);
}

TEST_F(Client, ClosingIdleConnectionsLetsTheContextFinish) {
  peer_.otherwise(ReplySpec{.body = kJson});
  ASSERT_FALSE(call("/x").error);
  runTask(context_, closeIdleConnections());
  // After the restart, poll() leaves the context stopped only if no work is outstanding. A
  // connection still waiting in the pool would count as work, and stopped() would be false.
  context_.restart();
  context_.poll();
  EXPECT_TRUE(context_.stopped());
  // Closing the idle connections does not shut the client down: the next call opens a new one.
  ASSERT_FALSE(call("/x").error);
  EXPECT_EQ(peer_.connections(), 2u);
}

// ---- Addresses ----

TEST_F(Client, HostNameIsResolved) {
  peer_.otherwise(ReplySpec{.body = "named"});
  const std::string host = "localhost:" + std::to_string(peer_.port());
  Outcome out = runTask(context_, fetch("http://" + host + "/x", OutgoingBody::of(kJson)));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "named");
  ASSERT_EQ(peer_.requests().size(), 1u);
  // Host carries the name from the URL, not the address it was resolved to.
  EXPECT_EQ(peer_.requests()[0].header("Host"), host);
}

TEST(ClientIpv6, LiteralAddressIsUsed) {
  FakePeer peer(0, "::1");
  // Hosts without IPv6 cannot bind ::1, so the test is skipped there and does not fail.
  if (!peer.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  peer.otherwise(ReplySpec{.body = "six"});
  asio::io_context context;
  Outcome out = runTask(context, fetch(peer.url("/x"), OutgoingBody::of(kJson)));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.body, "six");
  ASSERT_EQ(peer.requests().size(), 1u);
  // The brackets belong in the Host field too. Without them the colons of the address could not be
  // told from the one before the port.
  EXPECT_EQ(peer.requests()[0].header("Host"), "[::1]:" + std::to_string(peer.port()));
}

}  // namespace
}  // namespace platform::http
