// The access log and the metrics server against the running executable and fake peers: the line
// of each kind of request and failure, nothing secret in the log, the scrape read back by a
// strict parser, the metrics server's other replies and its loopback-only listener, and nothing
// at all while neither key is set.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"
#include "promText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace layertest {
namespace {

// Host name given to the standard settings and sent, with the API port, in the Host field of each
// post().
const std::string kHost = "api.test";
// The request body for tests where the content of the prompt does not matter.
const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";

// The layer with both keys set (or only those a test gives), on ports of its own.
class ObservedLayer {
 public:
  // A test cannot know the metrics port beforehand, so it writes "{metrics}" and the port picked
  // by this object is put in. The ports are usable here because the member initializers run before
  // the constructor's body. Leaving out `extra` turns the access log on; passing an empty
  // Settings{} sets neither key.
  explicit ObservedLayer(Settings extra = {{"access_log", "1"}}, bool shortLimits = false) {
    Settings settings = standardSettings(ports_, kHost);
    for (auto& setting : extra) {
      if (setting.second == "{metrics}") setting.second = std::to_string(metricsPort_);
      settings.push_back(setting);
    }
    // Created in the body, not as a plain member, because the settings must be complete before the
    // process is started with them.
    layer_ = std::make_unique<CustomLayer>(
        RunOptions{.config = settings, .noConfig = false, .shortLimits = shortLimits});
  }

  // Covers the ports in ports_ but not the metrics port; a test that scrapes soon after the start
  // waits for that one itself.
  bool ready() { return layer_->started() && allListening(ports_); }
  harness::Process& process() { return layer_->process(); }
  const Ports& ports() const { return ports_; }
  std::uint16_t metricsPort() const { return metricsPort_; }

  // `extraFields` holds whole header lines, each with its own \r\n, as the secrets test passes
  // them.
  std::optional<harness::Reply> post(const std::string& target, const std::string& body,
                                     const std::string& extraFields = "") {
    return requestOn(ports_.api,
                     support::jsonRequest("POST", target, kHost + ":" + std::to_string(ports_.api),
                                          body, extraFields));
  }

  // The access-log lines so far, once there are at least `count`.
  std::vector<std::string> accessLines(std::size_t count) {
    // The result of eventually() is dropped: when the wait runs out, the caller gets the lines
    // there are and has to check their number. More than `count` lines can come back too, which is
    // why the tests compare the size for equality.
    std::vector<std::string> lines;
    eventually([&] {
      // Assigned, not appended, since each try reads the whole log again.
      lines = logTextsStartingWith(process().stderrText(), "access ");
      return lines.size() >= count;
    });
    return lines;
  }

 private:
  Ports ports_;
  // Picked for every layer, but handed to the process only where a setting asks for "{metrics}".
  std::uint16_t metricsPort_ = harness::freePort();
  std::unique_ptr<CustomLayer> layer_;
};

// `pattern` with "{ms}" for any time in milliseconds; everything else literal.
bool matchesLine(const std::string& line, const std::string& pattern) {
  // Built up as a regular expression: "time={ms}" becomes "time=[0-9]+\.[0-9]{3}ms", which takes
  // time=12.034ms and refuses time=12.03ms.
  std::string re;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Tested before the escaping below, which would otherwise turn the brace of "{ms}" into a
    // literal. Near the end of the pattern compare() looks at the shorter remainder, so it does
    // not read past it.
    if (pattern.compare(i, 4, "{ms}") == 0) {
      re += "[0-9]+\\.[0-9]{3}ms";
      // Three here and one from the loop step over the four characters of "{ms}".
      i += 3;
    } else if (std::string_view("\\^$.|?*+()[]{}").find(pattern[i]) != std::string_view::npos) {
      re += '\\';
      re += pattern[i];
    } else {
      re += pattern[i];
    }
  }
  // The whole line has to match, so an unexpected extra field at the end, such as failed=, makes
  // it fail.
  return std::regex_match(line, std::regex(re));
}

// The defaults describe a /generate request that succeeds, and a case names only what differs.
// Designated initializers must follow the order of declaration, so moving a field here breaks the
// cases that set it.
struct LineCase {
  const char* name;
  std::string path = "/generate";
  // Run when the layer is already up and before the request is sent; it stops a peer or changes
  // its reply.
  std::function<void(Peers&)> script = [](Peers&) {};
  std::string body = kEnvelope;
  int status = 200;
  // The line after "bytes=N ", N being the reply's body length.
  std::string rest;
};

// GoogleTest finds this overload through the namespace of LineCase and prints the case's name in
// place of its raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.name;
}

// Gives the same reply to every request. The spec is captured by value because the script is used
// after this function has returned.
support::peer::Script fixed(support::peer::ReplySpec reply) {
  return [reply](const support::peer::RecordedRequest&) { return reply; };
}

// The order of the members matters: the peers are built before the layer and destroyed after it,
// so the process does not outlive the servers it calls. Both exist before SetUp, which only checks
// that they came up.
class AccessLineTest : public testing::TestWithParam<LineCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  }
  void TearDown() override {
    // The server's log is printed for failed tests only, while the process object still exists.
    if (HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }
  Peers peers;
  ObservedLayer layer;
};

TEST_P(AccessLineTest, OneLinePerRequestNamesEachCallAndTheFailure) {
  const LineCase& c = GetParam();
  c.script(peers);
  auto reply = layer.post(c.path, c.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  // The line can appear after the client already has its reply, so it is waited for.
  std::vector<std::string> lines = layer.accessLines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The byte count comes from the reply actually received, so the table need not repeat the error
  // texts. The status is checked twice, once in the reply and once in the line.
  const std::string expected = "access server=api method=POST path=" + c.path +
                               " status=" + std::to_string(c.status) +
                               " bytes=" + std::to_string(reply->body.size()) + " " + c.rest;
  EXPECT_TRUE(matchesLine(lines[0], expected)) << lines[0] << "\nexpected: " << expected;
}

// A successful request calls decrypt, then the model, then encrypt. The first failure ends the
// chain, so the line stops at the failed call, and the client gets 400 whatever the peer said: in
// DecryptStatus auth answers 503, the reply is 400 and the line ends in decrypt:status-503.
// ChatReplyNotJson sends [1], which is JSON but no object, and must still count as unreadable. The
// names become part of the test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessLineTest,
    testing::Values(
        LineCase{.name = "GenerateAnswered",
                 .rest = "time={ms} decrypt={ms} generate={ms} encrypt={ms}"},
        LineCase{.name = "ChatAnswered",
                 .path = "/chat",
                 .rest = "time={ms} decrypt={ms} chat={ms} encrypt={ms}"},
        LineCase{.name = "BodyNotJsonMakesNoCall",
                 .body = "not json",
                 .status = 400,
                 .rest = "time={ms}"},
        LineCase{.name = "AuthUnreachable",
                 .script = [](Peers& p) { p.stop(Side::auth); },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} failed=decrypt:connect"},
        LineCase{.name = "DecryptStatus",
                 .script = [](Peers& p) { p.auth().on("/decrypt", fixed({.status = 503})); },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} failed=decrypt:status-503"},
        LineCase{.name = "DecryptUnreadable",
                 .script = [](Peers& p) { p.auth().on("/decrypt", fixed({.body = "<html>"})); },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} failed=decrypt:unreadable"},
        LineCase{.name = "ModelUnreachable",
                 .script = [](Peers& p) { p.stop(Side::model); },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} generate={ms} failed=generate:connect"},
        LineCase{.name = "ModelStatus",
                 .script = [](Peers& p) { p.model().on("/api/generate", fixed({.status = 500})); },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} generate={ms} failed=generate:status-500"},
        LineCase{.name = "ModelReplyCut",
                 .script =
                     [](Peers& p) {
                       // The body would be valid JSON if it arrived whole, so the cut alone makes
                       // it unreadable. The connection was made and the status is not an error,
                       // hence neither "connect" nor "status".
                       p.model().on("/api/generate", fixed({.body = "{\"response\":\"abcdef\"}",
                                                            .cutAt = support::peer::Cut::midBody}));
                     },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} generate={ms} failed=generate:unreadable"},
        LineCase{.name = "ChatReplyNotJson",
                 .path = "/chat",
                 .script = [](Peers& p) { p.model().on("/api/chat", fixed({.body = "[1]"})); },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} chat={ms} failed=chat:unreadable"},
        LineCase{.name = "EncryptStatus",
                 .script = [](Peers& p) { p.auth().on("/encrypt", fixed({.status = 404})); },
                 .status = 400,
                 .rest = "time={ms} decrypt={ms} generate={ms} encrypt={ms} "
                         "failed=encrypt:status-404"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Holds only the peers; each test builds its own layer, because the settings differ from test to
// test.
class ObserveTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
  }
  Peers peers;
};

// Every planted value contains the word SECRET, so a single search at the end covers the query,
// prompt, hash, header fields and the model's answer.
TEST_F(ObserveTest, LogHoldsNoPromptAnswerEnvelopeHeaderOrQuery) {
  ObservedLayer layer;
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  auto reply =
      layer.post("/generate?token=SECRET-QUERY",
                 R"({"filetype":"txt","communication":"SECRET-PROMPT","hash":"SECRET-HASH"})",
                 "Authorization: Bearer SECRET-HEADER\r\nCookie: SECRET-COOKIE\r\n");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  // Shows that the prompt reached the model and came back in the answer; without this, its absence
  // from the log would prove little.
  ASSERT_NE(reply->body.find("answer to SECRET-PROMPT"), std::string::npos);
  // A line is written after its reply has gone out, so a second request sent at once may log
  // first: wait for the first line to keep the order.
  ASSERT_EQ(layer.accessLines(1).size(), 1u);
  auto page = requestOn(layer.ports().page,
                        "GET /missing?q=SECRET-PAGE-QUERY HTTP/1.1\r\nHost: x\r\n"
                        "Referer: SECRET-REFERER\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);

  std::vector<std::string> lines = layer.accessLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(matchesLine(lines[0],
                          "access server=api method=POST path=/generate status=200 "
                          "bytes=" +
                              std::to_string(reply->body.size()) +
                              " time={ms} decrypt={ms} generate={ms} encrypt={ms}"))
      << lines[0];
  EXPECT_TRUE(matchesLine(lines[1],
                          "access server=page method=GET path=/missing status=404 bytes=19 "
                          "time={ms}"))
      << lines[1];
  // Searches everything the process wrote to stderr, not just the access lines.
  EXPECT_EQ(layer.process().stderrText().find("SECRET"), std::string::npos)
      << layer.process().stderrText();
}

TEST_F(ObserveTest, RefusedHeadAndUnreadablePathAreLoggedSafely) {
  ObservedLayer layer;
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  // The server's own refusal of a request it cannot parse, and a path with bytes that must not
  // reach the log raw.
  auto refused = requestOn(layer.ports().auth, "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
  ASSERT_TRUE(refused);
  // This request has two Host fields and is refused before a method or path is known, so its line
  // must show "-" for both.
  ASSERT_EQ(layer.accessLines(1).size(), 1u);  // the first line first, as above
  auto odd = requestOn(layer.ports().auth, "GET /a%0Ab\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(odd);
  std::vector<std::string> lines = layer.accessLines(2);
  ASSERT_EQ(lines.size(), 2u);
  // Status and length are taken from the reply, so the test does not fix how the server words its
  // refusal.
  EXPECT_TRUE(matchesLine(
      lines[0], "access server=auth method=- path=- status=" + std::to_string(refused->status) +
                    " bytes=" + std::to_string(refused->body.size()) + " time={ms}"))
      << lines[0];
  // The path is logged as it was sent, not decoded. Its own percent sign is escaped, so %0A reads
  // %250A, and the two raw bytes become %C3%A9.
  EXPECT_TRUE(matchesLine(lines[1], "access server=auth method=GET path=/a%250Ab%C3%A9 status=" +
                                        std::to_string(odd->status) + " bytes=" +
                                        std::to_string(odd->body.size()) + " time={ms}"))
      << lines[1];
}

// Sends no body, whatever the method. The result is empty when no reply came back.
std::optional<harness::Reply> scrape(std::uint16_t port, const std::string& method = "GET",
                                     const std::string& path = "/metrics") {
  return requestOn(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(ObserveTest, ReplyLostAtTheWriteLimitShowsStatusZeroAndTheAbandonedCall) {
  // Write limit 1.5 s; the model never answers.
  ObservedLayer layer(Settings{{"access_log", "1"}, {"metrics_port", "{metrics}"}}, true);
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  // The model takes the request but sends not even a head, so the generate call is still open when
  // the write limit ends the request.
  peers.model().on("/api/generate", fixed({.stallAt = support::peer::Stall::beforeHead}));
  auto reply = layer.post("/generate", kEnvelope);
  // The client gets no reply at all, which is what status=0 and bytes=0 stand for in the line.
  EXPECT_FALSE(reply);
  std::vector<std::string> lines = layer.accessLines(1);
  ASSERT_EQ(lines.size(), 1u) << layer.process().stderrText();
  EXPECT_TRUE(matchesLine(lines[0],
                          "access server=api method=POST path=/generate status=0 "
                          "bytes=0 time={ms} decrypt={ms} generate={ms} "
                          "failed=generate:abandoned"))
      << lines[0];
  // This scrape is made once, without retries, so it comes after the wait for the access line, by
  // which time the request is over.
  auto metrics = scrape(layer.metricsPort());
  ASSERT_TRUE(metrics);
  prom::Parsed parsed = prom::parse(metrics->body);
  ASSERT_EQ(parsed.error, "");
  // A missing series compares unequal to 1.0, so it fails the check without being dereferenced.
  EXPECT_EQ(parsed.exposition.value(
                R"(security_layer_requests_total{server="api",route="generate",status="0"})"),
            1.0);
  EXPECT_EQ(
      parsed.exposition.value(
          R"(security_layer_upstream_calls_total{peer="model",operation="generate",outcome="abandoned"})"),
      1.0);
}

TEST_F(ObserveTest, MetricsCountRequestsCallsConnectionsAndHistory) {
  ObservedLayer layer(Settings{{"metrics_port", "{metrics}"}});
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  ASSERT_TRUE(harness::waitForListening(layer.metricsPort()));

  // Tally for the table below: two /generate and one /chat succeed, then one /generate fails at
  // the model.
  ASSERT_EQ(layer.post("/generate", kEnvelope)->status, 200);
  ASSERT_EQ(layer.post("/generate", kEnvelope)->status, 200);
  ASSERT_EQ(layer.post("/chat", R"({"filetype":"txt","communication":"hello","hash":""})")->status,
            200);
  // From here on the model answers 500. The next request is decrypted but never encrypted, which
  // gives 4 decrypt calls against 3 encrypt calls.
  peers.model().on("/api/generate", fixed({.status = 500}));
  ASSERT_EQ(layer.post("/generate", kEnvelope)->status, 400);
  ASSERT_EQ(requestOn(layer.ports().page, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")->status, 404);
  // One connection held open on the router server.
  harness::RawClient held;
  // connect() returns an error value, so false means connected. The client lives until the end of
  // the test and keeps the router's gauge at 1.
  ASSERT_FALSE(held.connect(layer.ports().router));

  const std::string api = R"(server="api",route=)";
  prom::Parsed parsed;
  // Connections are opened and closed on the server's own time, so the scrape is repeated until
  // the router shows the held connection and the API server shows none. `parsed` keeps the last
  // scrape, and all later checks read that one.
  ASSERT_TRUE(eventually([&] {
    auto reply = scrape(layer.metricsPort());
    if (!reply || reply->status != 200) return false;
    parsed = prom::parse(reply->body);
    return parsed.error.empty() &&
           parsed.exposition.value(R"(security_layer_open_connections{server="router"})") == 1.0 &&
           parsed.exposition.value(R"(security_layer_open_connections{server="api"})") == 0.0;
  })) << parsed.error;
  const prom::Exposition& e = parsed.exposition;
  EXPECT_EQ(e.types.at("security_layer_requests_total"), "counter");
  EXPECT_EQ(e.types.at("security_layer_request_duration_seconds"), "histogram");
  EXPECT_EQ(e.types.at("security_layer_upstream_calls_total"), "counter");
  EXPECT_EQ(e.types.at("security_layer_upstream_call_duration_seconds"), "histogram");
  EXPECT_EQ(e.types.at("security_layer_open_connections"), "gauge");

  // The metrics server counts 1 connection because the scrape's own is open while its reply is
  // made. Only /chat adds to the history: one entry, sized as the JSON text of the user's message,
  // 33 bytes for "hello". The duration count for the model's generate call is 3, as the failed
  // call is timed too.
  const std::vector<std::pair<std::string, double>> expected{
      {"security_layer_requests_total{" + api + R"("generate",status="200"})", 2},
      {"security_layer_requests_total{" + api + R"("generate",status="400"})", 1},
      {"security_layer_requests_total{" + api + R"("chat",status="200"})", 1},
      {R"(security_layer_requests_total{server="page",route="other",status="404"})", 1},
      {"security_layer_request_duration_seconds_count{" + api + R"("generate"})", 3},
      {"security_layer_request_duration_seconds_bucket{" + api + R"("generate",le="+Inf"})", 3},
      {R"(security_layer_upstream_calls_total{peer="auth",operation="decrypt",outcome="ok"})", 4},
      {R"(security_layer_upstream_calls_total{peer="auth",operation="encrypt",outcome="ok"})", 3},
      {R"(security_layer_upstream_calls_total{peer="model",operation="generate",outcome="ok"})", 2},
      {R"(security_layer_upstream_calls_total{peer="model",operation="generate",outcome="status"})",
       1},
      {R"(security_layer_upstream_calls_total{peer="model",operation="chat",outcome="ok"})", 1},
      {R"(security_layer_upstream_call_duration_seconds_count{peer="model",operation="generate"})",
       3},
      {R"(security_layer_open_connections{server="page"})", 0},
      {R"(security_layer_open_connections{server="metrics"})", 1},
      {"security_layer_history_entries", 1},
      {"security_layer_history_bytes",
       static_cast<double>(std::string(R"({"role":"user","content":"hello"})").size())},
  };
  for (const auto& [series, value] : expected) {
    // Whole numbers, so they are compared exactly; a series that is missing fails here as well.
    EXPECT_EQ(e.value(series), value) << series;
  }
  // The scrape itself and the access log, which is off here.
  EXPECT_TRUE(logTextsStartingWith(layer.process().stderrText(), "access ").empty());
}

TEST_F(ObserveTest, MetricsServerAnswersOnlyMetricsAndOnlyOnLoopback) {
  ObservedLayer layer(Settings{{"metrics_port", "{metrics}"}});
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  ASSERT_TRUE(harness::waitForListening(layer.metricsPort()));

  auto metrics = scrape(layer.metricsPort());
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(prom::parse(metrics->body).error, "");
  // The query plays no part in choosing the reply.
  auto withQuery = scrape(layer.metricsPort(), "GET", "/metrics?x=1");
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->status, 200);
  // Near misses on purpose: the path must match exactly, so neither a trailing slash nor a shorter
  // name is accepted.
  for (const char* path : {"/", "/metrics/", "/metric", "/generate"}) {
    auto other = scrape(layer.metricsPort(), "GET", path);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404) << path;
    EXPECT_EQ(other->body, "404 page not found\n") << path;
  }
  // The right path with the wrong method gets 405 and the list of allowed methods, not the 404 of
  // an unknown path.
  auto post = scrape(layer.metricsPort(), "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header("Allow"), "GET, HEAD");

  // Another loopback address reaches every other server, but not this one.
  auto connects = [](const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    // connect() blocks here and returns 0 only when the connection is made. The result is kept so
    // that the socket can be closed before returning.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(connects("127.0.0.2", layer.ports().page));
  EXPECT_TRUE(connects("127.0.0.1", layer.metricsPort()));
  EXPECT_FALSE(connects("127.0.0.2", layer.metricsPort()));
}

TEST_F(ObserveTest, NeitherKeySetAddsNothing) {
  // The empty Settings{} must be written out, since the default argument would turn the access log
  // on.
  ObservedLayer layer(Settings{});
  ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  // Two requests are served first, so that there would be something to log if logging were on.
  ASSERT_EQ(layer.post("/generate", kEnvelope)->status, 200);
  ASSERT_EQ(requestOn(layer.ports().page, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")->status, 200);
  const Ports& ports = layer.ports();
  // Compares the full set of ports the process listens on, so one extra listener is enough to
  // fail.
  EXPECT_EQ(listeningPorts(layer.process().pid()),
            (std::set<std::uint16_t>{ports.page, ports.api, ports.auth, ports.router}));
  // The process is stopped and waited for before its log is read; only then is the log complete,
  // including the last line "shutting down".
  ASSERT_TRUE(layer.process().signal(SIGINT));
  ASSERT_TRUE(layer.process().wait());
  const std::vector<std::string> expected{
      "Web server is running on port " + std::to_string(layer.ports().page),
      "API server is running on port " + std::to_string(layer.ports().api),
      "Auth server is running on port " + std::to_string(layer.ports().auth),
      "Router is running on port " + std::to_string(layer.ports().router), "shutting down"};
  // Compares the entire log in order, so any additional line fails the test, whatever its prefix.
  EXPECT_EQ(logTexts(layer.process().stderrText()), expected);
}

}  // namespace
}  // namespace layertest
