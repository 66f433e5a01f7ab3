// The access-log line and the metrics exposition in process: the line as a table of records,
// the strict reader of the exposition format against texts it must refuse, and counts made on
// several threads at once, summed when read.

#include "security-layer/container/observe.h"

#include "promText.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using layer::observe::Call;
using layer::observe::CallOutcome;
using layer::observe::CallRecord;
using layer::observe::RequestRecord;
using layer::observe::ServerName;

// A row of the table. The calls stand apart from the record so that each row can leave
// record.calls empty and list them on lines of their own; the loop joins the two before
// formatting.
struct LineCase {
  const char* name;
  RequestRecord record;
  std::vector<CallRecord> calls;
  std::string line;
};

TEST(AccessLine, FieldsAsTheTableSays) {
  // A record lists server, method, target, status, bytes, time and calls. Times are rounded to a
  // thousandth of a millisecond: 1'234'567ns prints as 1.235ms and 150'499ns as 0.150ms. A call
  // whose outcome is not ok also adds failed=, with the status for badStatus alone, as in
  // chat:status-502. In the escaping row a blank, a percent sign, control bytes and bytes above
  // ASCII become %XX in the path, while the quote in the method stays as it is.
  const std::vector<LineCase> table{
      {"relayed",
       {ServerName::api, "POST", "/generate", 200, 62, 1'234'567ns, {}},
       {{Call::decrypt, CallOutcome::ok, 200, 200us},
        {Call::generate, CallOutcome::ok, 200, 800us},
        {Call::encrypt, CallOutcome::ok, 200, 150'499ns}},
       "access server=api method=POST path=/generate status=200 bytes=62 time=1.235ms "
       "decrypt=0.200ms generate=0.800ms encrypt=0.150ms"},
      {"model status",
       {ServerName::api, "POST", "/chat", 400, 32, 3ms, {}},
       {{Call::decrypt, CallOutcome::ok, 200, 1ms}, {Call::chat, CallOutcome::badStatus, 502, 2ms}},
       "access server=api method=POST path=/chat status=400 bytes=32 time=3.000ms "
       "decrypt=1.000ms chat=2.000ms failed=chat:status-502"},
      {"auth unreachable",
       {ServerName::api, "POST", "/generate", 400, 38, 1ms, {}},
       {{Call::decrypt, CallOutcome::connectFailed, 0, 1ms}},
       "access server=api method=POST path=/generate status=400 bytes=38 time=1.000ms "
       "decrypt=1.000ms failed=decrypt:connect"},
      {"encrypt unreadable",
       {ServerName::api, "POST", "/generate", 400, 52, 1ms, {}},
       {{Call::decrypt, CallOutcome::ok, 200, 0ns},
        {Call::generate, CallOutcome::ok, 200, 0ns},
        {Call::encrypt, CallOutcome::unreadable, 200, 0ns}},
       "access server=api method=POST path=/generate status=400 bytes=52 time=1.000ms "
       "decrypt=0.000ms generate=0.000ms encrypt=0.000ms failed=encrypt:unreadable"},
      {"abandoned at the write limit",
       {ServerName::api, "POST", "/generate", 0, 0, 15s, {}},
       {{Call::decrypt, CallOutcome::ok, 200, 1ms},
        {Call::generate, CallOutcome::abandoned, 0, 15s}},
       "access server=api method=POST path=/generate status=0 bytes=0 time=15000.000ms "
       "decrypt=1.000ms generate=15000.000ms failed=generate:abandoned"},
      {"query dropped",
       {ServerName::page, "GET", "/a/b.html?user=x&key=y#top", 200, 5, 0ns, {}},
       {},
       "access server=page method=GET path=/a/b.html status=200 bytes=5 time=0.000ms"},
      {"absolute form keeps the path only",
       {ServerName::router, "GET", "http://user@host:8080/x?q", 301, 0, 0ns, {}},
       {},
       "access server=router method=GET path=/x status=301 bytes=0 time=0.000ms"},
      {"absolute form without a path",
       {ServerName::router, "GET", "http://host?q=/z", 404, 19, 0ns, {}},
       {},
       "access server=router method=GET path=/ status=404 bytes=19 time=0.000ms"},
      {"bytes escaped",
       {ServerName::auth, "G\"T", "/a b%41\n\x7f\xc3\xa9", 404, 19, 0ns, {}},
       {},
       "access server=auth method=G\"T path=/a%20b%2541%0A%7F%C3%A9 status=404 bytes=19 "
       "time=0.000ms"},
      {"head not read",
       {ServerName::metrics, "", "", 431, 31, 2ms, {}},
       {},
       "access server=metrics method=- path=- status=431 bytes=31 time=2.000ms"},
  };
  for (const LineCase& c : table) {
    // The table is const, so the calls go into a copy.
    RequestRecord record = c.record;
    record.calls = c.calls;
    EXPECT_EQ(layer::observe::accessLine(record), c.line) << c.name;
  }
}

TEST(Exposition, StrictReaderRefusesWhatTheFormatForbids) {
  // Checked first, because a reader that refused everything would pass all the refusals below. The
  // text holds a counter with HELP and a histogram without it, so HELP has to stay optional.
  const std::string sound =
      "# HELP a_total Things.\n# TYPE a_total counter\na_total{x=\"1\"} 3\n"
      "# TYPE h histogram\nh_bucket{le=\"0.1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 0.5\n"
      "h_count 2\n";
  ASSERT_EQ(layertest::prom::parse(sound).error, "");
  // Each text is meant to break one rule while the rest holds. In "buckets falling" the cumulative
  // counts go from 2 to 1, yet the +Inf bucket still equals h_count, so the falling order alone
  // must cause the refusal. "+Inf unlike count" is the reverse: a single bucket, but 1 against a
  // count of 2. Keep new rows as narrow, or they may pass for another reason.
  const std::vector<std::pair<const char*, std::string>> refused{
      {"no final line end", "# TYPE a gauge\na 1"},
      {"sample before its TYPE", "a 1\n# TYPE a gauge\n"},
      {"no TYPE at all", "a 1\n"},
      {"unknown type", "# TYPE a meter\na 1\n"},
      {"bad name", "# TYPE 1a gauge\n1a 1\n"},
      {"unquoted label", "# TYPE a gauge\na{x=1} 1\n"},
      {"bad escape", "# TYPE a gauge\na{x=\"\\t\"} 1\n"},
      {"label twice", "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n"},
      {"series twice", "# TYPE a gauge\na 1\na 2\n"},
      {"bad value", "# TYPE a gauge\na one\n"},
      {"two blanks", "# TYPE a gauge\na  1\n"},
      {"negative counter", "# TYPE a counter\na -1\n"},
      {"family split", "# TYPE a gauge\n# TYPE b gauge\na{x=\"1\"} 1\nb 1\na{x=\"2\"} 1\n"},
      {"empty line", "# TYPE a gauge\n\na 1\n"},
      {"stray comment", "# TYPE a gauge\n# hello\na 1\n"},
      {"buckets falling",
       "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
       "h_sum 1\nh_count 1\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf unlike count", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 2\n"},
      {"no sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
  };
  for (const auto& [name, text] : refused) {
    // Any error text will do; the wording is not compared, so the name of the row is what tells a
    // failure apart.
    EXPECT_NE(layertest::prom::parse(text).error, "") << name;
  }
}

// Stands for the reply of one request; only its address matters to the counts.
class NoReply final : public platform::http::Reply {
 public:
  void setHeader(std::string_view, std::string_view) override {}
  // The co_return is what makes this body a coroutine. A default error_code means success.
  boost::asio::awaitable<std::error_code> send(unsigned, platform::memory::Text) override {
    co_return std::error_code();
  }
  boost::asio::awaitable<std::error_code> sendFile(unsigned, int, std::uint64_t,
                                                   std::uint64_t) override {
    co_return std::error_code();
  }
  bool sent() const override { return false; }
};

// The handler under test ignores its request, so fixed answers are enough to satisfy the
// interface.
class NoRequest final : public platform::http::Request {
 public:
  std::string_view method() const override { return "POST"; }
  std::string_view target() const override { return "/generate"; }
  unsigned version() const override { return 11; }
  std::string_view header(std::string_view) const override { return {}; }
  bool hasHeader(std::string_view) const override { return false; }
  // Reports success and leaves the caller's text untouched.
  boost::asio::awaitable<std::error_code> readBody(platform::memory::Text&) override {
    co_return std::error_code();
  }
};

TEST(Exposition, CountsOfEveryThreadAreSummed) {
  // Metrics on and access log off. The counts are read further down by calling exposition()
  // directly, so the test makes no scrape over the network.
  layer::observe::enable({.accessLog = false, .metricsPort = "0"});
  std::shared_ptr<platform::http::Observer> api = layer::observe::observer(ServerName::api);
  ASSERT_NE(api, nullptr);
  // A relay route whose handler makes one call to the auth API per request, abandoned every
  // tenth time.
  std::atomic<int> served{0};
  // The handler, the call notes and requestFinished all get the same reply, and its address is
  // what ties them to one request. The wrapper supplies the route "generate"; requestFinished is
  // never given one.
  platform::http::Handler handler = layer::observe::routed(
      layer::observe::Route::generate,
      [&served](platform::http::Request&,
                platform::http::Reply& reply) -> boost::asio::awaitable<void> {
        // callEnded does not name the call it ends, so this start has to come first on the same
        // reply.
        layer::observe::callStarted(reply, Call::decrypt);
        // fetch_add returns the old value, so the requests numbered 9, 19, 29 and so on leave
        // their call open. The counter is atomic and hands out each number once, so 2000 requests
        // give exactly 200 open calls however the threads interleave.
        if (served.fetch_add(1) % 10 != 9) {
          layer::observe::callEnded(reply, layer::AuthOutcome::badStatus, 503);
        }
        // Without a co_return the lambda would not be a coroutine and would have to return an
        // awaitable itself.
        co_return;
      });

  constexpr int kThreads = 4;
  // Keep the total a multiple of ten and the thread count even: the expected values below take a
  // tenth of the one and half of the other.
  constexpr int kRequests = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. The other captures are
    // references, valid until the join below.
    threads.emplace_back([&, t] {
      api->connectionOpened();
      for (int i = 0; i < kRequests; ++i) {
        // Declared before the context, so both outlive the coroutine that holds references to
        // them.
        NoRequest request;
        NoReply reply;
        boost::asio::io_context context;
        boost::asio::co_spawn(context, handler(request, reply), boost::asio::detached);
        // run() returns once the coroutine has finished and no work is left, so the request is
        // reported as finished only after its handler is done.
        context.run();
        // 3ms lies between the bucket bounds 0.0025 and 0.005, so the first must stay at 0 and the
        // second must hold every request.
        api->requestFinished({"POST", "/generate", 200, 10, 3ms, &reply});
      }
      // Not through a relay handler: the route is "other".
      api->requestFinished({"GET", "/", 0, 0, 20s, nullptr});
      // Threads 0 and 2 close their connection, 1 and 3 leave it open, so the gauge must end at 2.
      if (t % 2 == 0) api->connectionClosed();
    });
  }
  // Nothing is read before all threads have ended, so the sums below are final.
  for (auto& thread : threads) thread.join();

  layertest::prom::Parsed parsed = layertest::prom::parse(layer::observe::exposition());
  ASSERT_EQ(parsed.error, "");
  const layertest::prom::Exposition& e = parsed.exposition;
  const double total = kThreads * kRequests;
  // With a total of 2000, the auth calls split into 1800 with outcome "status" and 200 abandoned,
  // and the call duration count still takes in all 2000. The sum of durations is 2000 * 0.003 = 6
  // seconds. The four "other" requests of 20s miss the bucket le="15" and fall into le="30".
  const std::vector<std::pair<std::string, double>> expected{
      {R"(security_layer_requests_total{server="api",route="generate",status="200"})", total},
      {R"(security_layer_requests_total{server="api",route="other",status="0"})", kThreads},
      {R"(security_layer_request_duration_seconds_count{server="api",route="generate"})", total},
      {R"(security_layer_request_duration_seconds_bucket{server="api",route="generate",le="0.0025"})",
       0},
      {R"(security_layer_request_duration_seconds_bucket{server="api",route="generate",le="0.005"})",
       total},
      {R"(security_layer_request_duration_seconds_sum{server="api",route="generate"})",
       total * 0.003},
      {R"(security_layer_request_duration_seconds_bucket{server="api",route="other",le="15"})", 0},
      {R"(security_layer_request_duration_seconds_bucket{server="api",route="other",le="30"})",
       kThreads},
      {R"(security_layer_upstream_calls_total{peer="auth",operation="decrypt",outcome="status"})",
       total * 9 / 10},
      {R"(security_layer_upstream_calls_total{peer="auth",operation="decrypt",outcome="abandoned"})",
       total / 10},
      {R"(security_layer_upstream_call_duration_seconds_count{peer="auth",operation="decrypt"})",
       total},
      {R"(security_layer_open_connections{server="api"})", kThreads / 2},
      {R"(security_layer_open_connections{server="page"})", 0},
      {"security_layer_history_entries", 0},
      {"security_layer_history_bytes", 0},
  };
  for (const auto& [series, value] : expected) {
    // Stops here when the series is missing, since the next line dereferences the result.
    ASSERT_TRUE(e.value(series)) << series;
    // A tolerance, because 0.003 has no exact binary form and a sum of such values need not be
    // exactly 6.
    EXPECT_NEAR(*e.value(series), value, 1e-6) << series;
  }
  // No route nor status that was never counted.
  EXPECT_FALSE(e.value(R"(security_layer_requests_total{server="api",route="chat",status="200"})"));
}

}  // namespace
