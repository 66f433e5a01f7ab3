// The four servers as a client and an operator meet them: start-up lines, listen failures,
// which server routes what to whom, and the replies the HTTP server gives on its own.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"
#include "relayFixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

namespace layertest {
namespace {

using harness::Reply;

// The body the routing tests send by default. Its communication "q" comes back inside kAnswer,
// which ties an answer to this request.
const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";
// The reply expected to kEnvelope. File type and hash differ from the request's "txt" and "x", so
// a server that echoed its input would not pass.
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";
// The refusal of a body that is not JSON. An empty body is enough to draw it, so tests use it as a
// sign that a request got past the router to the handler, without any peer at work.
const std::string kNotJson = "Error unmarshaling JSON.";

// A request with exact bytes. No Host header when `host` is empty-optional; an empty Host value
// gives the line "Host:".
std::string requestBytes(std::string_view method, std::string_view target,
                         std::optional<std::string> host, std::string_view version = "HTTP/1.1",
                         std::string_view body = "", std::string_view extra = "") {
  // Method, target and version go in as given, with no escaping or check, so that tests can send
  // relative, absolute and unsplittable targets.
  std::string bytes =
      std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n";
  // The tests pair a left-out host with HTTP/1.0, because the server refuses an HTTP/1.1 request
  // without a Host field (see MissingHostInHttp11).
  if (host) bytes += host->empty() ? "Host:\r\n" : "Host: " + *host + "\r\n";
  // `extra` stands before the empty line that ends the head, so it must consist of whole field
  // lines, each with its own CRLF.
  bytes += extra;
  // POST and PUT state a length even for an empty body: requestBytes("POST", "/generate", "x")
  // carries "Content-Length: 0". A GET without a body carries no length field.
  if (!body.empty() || method == "POST" || method == "PUT") {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  bytes += "\r\n";
  bytes += body;
  return bytes;
}

// The handler's own replies carry application/json; the router's never do.
testing::AssertionResult isHandlerReply(const std::optional<Reply>& reply, int status,
                                        std::string_view body) {
  if (!reply) return testing::AssertionFailure() << "no reply";
  if (reply->status != status || reply->header("Content-Type") != "application/json" ||
      reply->body != body) {
    return testing::AssertionFailure() << "reply\n" << reply->raw;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult isRedirect(const std::optional<Reply>& reply, std::string_view location) {
  if (!reply) return testing::AssertionFailure() << "no reply";
  if (reply->status != 301 || reply->header("Location") != location || !reply->body.empty()) {
    return testing::AssertionFailure() << "reply\n" << reply->raw;
  }
  return testing::AssertionSuccess();
}

// --- Start-up ----------------------------------------------------------------------------

// "YYYY/MM/DD HH:MM:SS" of the local time now, in the test's own time zone.
std::string localStampNow() {
  // The conversion uses the process's current time zone, so a caller that changes TZ has to call
  // tzset before this.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  // The fields have fixed widths, are padded with zeros and run from year to second. Comparing two
  // stamps as strings therefore orders them by time: "09:59:59" sorts before "10:00:00".
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

TEST(StartUp, FourLinesInOrderStampedWithTheLocalTime) {
  // A zone far from UTC, so that a stamp in UTC would fall outside the bracket.
  const char* previous = std::getenv("TZ");
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "XST-05:30", 1);
  ::tzset();
  std::string before = localStampNow();
  std::optional<Layer> layer;
  layer.emplace();
  bool ready = layer->ready() && allListening(layer->ports());
  std::string after = localStampNow();
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(ready) << layer->process().stderrText();

  const Ports& p = layer->ports();
  std::vector<LogLine> lines = logLines(layer->process().stderrText());
  std::vector<std::string> expected = {"Web server is running on port " + std::to_string(p.page),
                                       "API server is running on port " + std::to_string(p.api),
                                       "Auth server is running on port " + std::to_string(p.auth),
                                       "Router is running on port " + std::to_string(p.router)};
  ASSERT_EQ(lines.size(), expected.size()) << layer->process().stderrText();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i]);
    EXPECT_FALSE(lines[i].stamp.empty()) << "line " << i << " has no date and time";
    EXPECT_LE(before, lines[i].stamp);
    EXPECT_LE(lines[i].stamp, after);
  }
  EXPECT_EQ(layer->process().stdoutText(), "");
}

// One server with an empty port setting, the request that tells it works, and what it answers.
struct EmptyPortCase {
  const char* name;
  std::string key;
  std::string line;
  std::string request;
  int status;
  std::string body;
};

void PrintTo(const EmptyPortCase& c, std::ostream* out) {
  *out << c.name;
}

class EmptyPortTest : public testing::TestWithParam<EmptyPortCase> {};

TEST_P(EmptyPortTest, SystemChoosesThePortAndTheLineEndsAfterPort) {
  const EmptyPortCase& c = GetParam();
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  std::set<std::uint16_t> configured = {ports.page, ports.api, ports.auth, ports.router};
  for (auto& [key, value] : settings) {
    if (key == c.key) {
      configured.erase(static_cast<std::uint16_t>(std::stoi(value)));
      value = "";
    }
  }
  CustomLayer layer({.config = settings});
  ASSERT_TRUE(layer.started()) << layer.process().stderrText();
  std::set<std::uint16_t> chosen;
  ASSERT_TRUE(eventually([&] {
    chosen = listeningPorts(layer.process().pid());
    return chosen.size() == 4;
  })) << layer.process().stderrText();
  for (std::uint16_t port : configured) chosen.erase(port);
  ASSERT_EQ(chosen.size(), 1u);

  std::vector<std::string> texts = logTexts(layer.process().stderrText());
  EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end())
      << layer.process().stderrText();
  harness::RawClient client;
  ASSERT_FALSE(client.connect(*chosen.begin()));
  ASSERT_TRUE(client.send(c.request));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, EmptyPortTest,
    testing::Values(EmptyPortCase{"Page", "webpage_port", "Web server is running on port ",
                                  requestBytes("GET", "/", "x"), 200,
                                  "<!doctype html><title>home</title>"},
                    EmptyPortCase{"Api", "api_port", "API server is running on port ",
                                  requestBytes("POST", "/generate", "api.test"), 400, kNotJson},
                    EmptyPortCase{"Auth", "auth_port", "Auth server is running on port ",
                                  requestBytes("GET", "/", "x"), 404, "404 page not found\n"},
                    EmptyPortCase{"Router", "router_port", "Router is running on port ",
                                  requestBytes("GET", "/", "x"), 200,
                                  "<!doctype html><title>home</title>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartUp, NoConfigurationServesTheWorkingDirectoryOnChosenPorts) {
  CustomLayer layer({.noConfig = true});
  layer.dir().write("marker.txt", "working-directory-marker");
  ASSERT_TRUE(layer.started()) << layer.process().stderrText();
  EXPECT_EQ(
      logTexts(layer.process().stderrText()),
      (std::vector<std::string>{"Web server is running on port ", "API server is running on port ",
                                "Auth server is running on port ", "Router is running on port "}));

  std::set<std::uint16_t> ports;
  ASSERT_TRUE(eventually([&] {
    ports = listeningPorts(layer.process().pid());
    return ports.size() == 4;
  })) << layer.process().stderrText();

  // Tell the servers apart by what they answer: two serve files, the API server takes an
  // empty host only, the auth server finds nothing.
  std::multiset<std::string> kinds;
  for (std::uint16_t port : ports) {
    auto file = requestOn(port, requestBytes("GET", "/marker.txt", "x"));
    auto api = requestOn(port, requestBytes("POST", "/generate", std::nullopt, "HTTP/1.0"));
    auto apiOtherHost = requestOn(port, requestBytes("POST", "/generate", "x"));
    ASSERT_TRUE(file && api && apiOtherHost) << port;
    if (file->status == 200) {
      EXPECT_EQ(file->body, "working-directory-marker");
      kinds.insert("files");
    } else if (api->status == 400) {
      EXPECT_TRUE(isHandlerReply(api, 400, kNotJson));
      EXPECT_TRUE(isNotFound(file));
      EXPECT_TRUE(isNotFound(apiOtherHost));
      kinds.insert("api");
    } else {
      EXPECT_TRUE(isNotFound(file));
      EXPECT_TRUE(isNotFound(api));
      kinds.insert("auth");
    }
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"api", "auth", "files", "files"}));
}

TEST(StartUp, HostTemplateWithCapturingGroupIsRefused) {
  Ports ports;
  CustomLayer layer({.config = standardSettings(ports, "{h:(a|b)}.test")});
  EXPECT_EQ(layer.process().wait(), harness::Exit::exited(2));
  std::string log = layer.process().stderrText();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("is running on port"), std::string::npos) << log;
}

// --- Listen failures -----------------------------------------------------------------------

// The servers that must still answer while another one failed, with a request each.
struct Probe {
  std::uint16_t port;
  std::string request;
};

std::vector<Probe> probesExcept(const Ports& p, std::string_view failedKey) {
  std::vector<Probe> probes;
  if (failedKey != "webpage_port") probes.push_back({p.page, requestBytes("GET", "/", "x")});
  if (failedKey != "api_port") {
    probes.push_back({p.api, requestBytes("POST", "/generate", "api.test")});
  }
  if (failedKey != "auth_port") probes.push_back({p.auth, requestBytes("GET", "/", "x")});
  if (failedKey != "router_port") probes.push_back({p.router, requestBytes("GET", "/", "x")});
  return probes;
}

TEST(ListenFailure, TwoServersOnOnePortOneFailsTheOtherServes) {
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  settings[2].second = std::to_string(ports.page);  // the auth server on the page server's port
  CustomLayer layer({.config = settings});
  ASSERT_TRUE(layer.started());
  ASSERT_TRUE(layer.process().waitForStderr("listen tcp")) << layer.process().stderrText();
  for (std::uint16_t port : {ports.page, ports.api, ports.router}) {
    ASSERT_TRUE(harness::waitForListening(port)) << port;
  }

  std::string log = layer.process().stderrText();
  auto failures = logTextsStartingWith(log, "listen tcp");
  ASSERT_EQ(failures.size(), 1u) << log;
  std::string prefix = "listen tcp 0.0.0.0:" + std::to_string(ports.page) + ": bind: ";
  EXPECT_TRUE(failures[0].starts_with(prefix) && failures[0].size() > prefix.size()) << log;
  // Both start-up lines are written anyway.
  auto texts = logTexts(log);
  for (const std::string& line : {"Web server is running on port " + std::to_string(ports.page),
                                  "Auth server is running on port " + std::to_string(ports.page)}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
  }

  // Whichever won, the port answers: files for the page server, not found for the auth one.
  auto reply = requestOn(ports.page, requestBytes("GET", "/", "x"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->status == 200 || isNotFound(reply)) << reply->raw;
  for (const Probe& p : probesExcept(ports, "auth_port")) {
    EXPECT_TRUE(requestOn(p.port, p.request)) << p.port;
  }
}

struct BadPortCase {
  const char* name;
  std::string key;
  std::string port;
};

void PrintTo(const BadPortCase& c, std::ostream* out) {
  *out << c.name;
}

class BadPortTest : public testing::TestWithParam<BadPortCase> {};

TEST_P(BadPortTest, OneErrorLineAndTheOthersServe) {
  const BadPortCase& c = GetParam();
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  for (auto& [key, value] : settings) {
    if (key == c.key) value = c.port;
  }
  CustomLayer layer({.config = settings});
  ASSERT_TRUE(layer.started());
  ASSERT_TRUE(layer.process().waitForStderr("listen tcp")) << layer.process().stderrText();

  std::vector<Probe> probes = probesExcept(ports, c.key);
  for (const Probe& p : probes) {
    ASSERT_TRUE(harness::waitForListening(p.port)) << p.port;
    auto reply = requestOn(p.port, p.request);
    ASSERT_TRUE(reply) << p.port;
    EXPECT_LT(reply->status, 500) << reply->raw;
  }
  std::string log = layer.process().stderrText();
  auto failures = logTextsStartingWith(log, "listen tcp");
  ASSERT_EQ(failures.size(), 1u) << log;
  std::string prefix = "listen tcp 0.0.0.0:" + c.port + ": ";
  EXPECT_TRUE(failures[0].starts_with(prefix) && failures[0].size() > prefix.size()) << log;
  EXPECT_EQ(logTexts(log).size(), 5u) << log;
  EXPECT_EQ(listeningPorts(layer.process().pid()).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Servers, BadPortTest,
                         testing::Values(BadPortCase{"OverRange", "api_port", "99999"},
                                         BadPortCase{"UnknownService", "webpage_port",
                                                     "no-such-service"},
                                         BadPortCase{"Blank", "auth_port", "8 0"},
                                         BadPortCase{"Negative", "router_port", "-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListenFailure, KnownServiceNameStandsForItsPort) {
  // x11 is 6000/tcp in the system's service table.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6000);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (!free) GTEST_SKIP() << "port 6000 is in use";

  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  settings[0].second = "x11";
  CustomLayer layer({.config = settings});
  ASSERT_TRUE(layer.started());
  ASSERT_TRUE(harness::waitForListening(6000)) << layer.process().stderrText();
  auto reply = requestOn(6000, requestBytes("GET", "/", "x"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "<!doctype html><title>home</title>");
  auto texts = logTexts(layer.process().stderrText());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Web server is running on port x11"),
            texts.end());
}

// --- Routing on the API server ---------------------------------------------------------------

enum class RouteOutcome { kAnswered, kHandlerRefused, kNotFound, kRedirect };

// "{port}" in Host and Target stands for the API server's port.
struct RouteCase {
  const char* name;
  std::string method = "POST";
  std::string target = "/generate";
  std::optional<std::string> host = "api.test:{port}";
  std::string version = "HTTP/1.1";
  std::string body = kEnvelope;
  RouteOutcome outcome = RouteOutcome::kAnswered;
  std::string detail = "";  // Location of a redirect; body of a refusal
};

void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << c.name;
}

using ApiRoutingTest = RelayFixture<testing::TestWithParam<RouteCase>>;

TEST_P(ApiRoutingTest, ReachesTheHandlerOnlyOnExactPathAndMatchingHost) {
  const RouteCase& c = GetParam();
  std::string port = std::to_string(layer.ports().api);
  std::optional<std::string> host = c.host;
  if (host) host = replaceAll(*host, "{port}", port);
  auto reply = layer.request(
      layer.ports().api,
      requestBytes(c.method, replaceAll(c.target, "{port}", port), host, c.version, c.body));
  switch (c.outcome) {
    case RouteOutcome::kAnswered:
      EXPECT_TRUE(isHandlerReply(reply, 200, kAnswer));
      break;
    case RouteOutcome::kHandlerRefused:
      EXPECT_TRUE(isHandlerReply(reply, 400, c.detail));
      break;
    case RouteOutcome::kNotFound:
      EXPECT_TRUE(isNotFound(reply));
      break;
    case RouteOutcome::kRedirect:
      EXPECT_TRUE(isRedirect(reply, replaceAll(c.detail, "{port}", port)));
      break;
  }
  bool reached = c.outcome == RouteOutcome::kAnswered || c.outcome == RouteOutcome::kHandlerRefused;
  if (!reached) {
    EXPECT_TRUE(peers.auth().requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiRoutingTest,
    testing::Values(
        RouteCase{.name = "PostGenerate"}, RouteCase{.name = "PostChat", .target = "/chat"},
        RouteCase{.name = "GetWithoutBody",
                  .method = "GET",
                  .body = "",
                  .outcome = RouteOutcome::kHandlerRefused,
                  .detail = kNotJson},
        RouteCase{.name = "PutIsNotRefused", .method = "PUT"},
        RouteCase{.name = "QueryPlaysNoPart", .target = "/generate?x=1"},
        RouteCase{.name = "PercentEscapedLetter", .target = "/%67enerate"},
        RouteCase{.name = "Http10WithHost", .version = "HTTP/1.0"},
        RouteCase{.name = "HostWithoutPort", .host = "api.test"},
        RouteCase{.name = "HostWithOtherPort", .host = "api.test:1"},
        RouteCase{
            .name = "TrailingSlash", .target = "/generate/", .outcome = RouteOutcome::kNotFound},
        RouteCase{
            .name = "PathInOtherCase", .target = "/Generate", .outcome = RouteOutcome::kNotFound},
        RouteCase{.name = "LongerPath", .target = "/generate2", .outcome = RouteOutcome::kNotFound},
        RouteCase{.name = "BelowChat", .target = "/chat/x", .outcome = RouteOutcome::kNotFound},
        RouteCase{.name = "Root", .target = "/", .outcome = RouteOutcome::kNotFound},
        RouteCase{.name = "HostInOtherCase",
                  .host = "API.test:{port}",
                  .outcome = RouteOutcome::kNotFound},
        RouteCase{
            .name = "OtherHost", .host = "other.test:{port}", .outcome = RouteOutcome::kNotFound},
        RouteCase{
            .name = "HostWithPrefix", .host = "xapi.test", .outcome = RouteOutcome::kNotFound},
        RouteCase{
            .name = "HostWithSuffix", .host = "api.test.x", .outcome = RouteOutcome::kNotFound},
        RouteCase{.name = "EmptyHost", .host = "", .outcome = RouteOutcome::kNotFound},
        RouteCase{.name = "DoubleSlash",
                  .target = "//generate",
                  .outcome = RouteOutcome::kRedirect,
                  .detail = "/generate"},
        RouteCase{.name = "DotDot",
                  .target = "/x/../generate",
                  .outcome = RouteOutcome::kRedirect,
                  .detail = "/generate"},
        RouteCase{.name = "DotKeepsQuery",
                  .target = "/./chat?a=1&b",
                  .outcome = RouteOutcome::kRedirect,
                  .detail = "/chat?a=1&b"},
        RouteCase{.name = "RedirectWhateverTheHost",
                  .method = "GET",
                  .target = "//generate",
                  .host = "other.test",
                  .outcome = RouteOutcome::kRedirect,
                  .detail = "/generate"},
        RouteCase{.name = "AbsoluteFormUsesItsHost",
                  .target = "http://api.test/generate",
                  .host = "other.test"},
        RouteCase{.name = "AbsoluteFormWithOtherHost",
                  .target = "http://other.test/generate",
                  .outcome = RouteOutcome::kNotFound},
        RouteCase{.name = "AbsoluteFormRedirectKeepsSchemeAndHost",
                  .target = "http://api.test:{port}//generate?x=1",
                  .outcome = RouteOutcome::kRedirect,
                  .detail = "http://api.test:{port}/generate?x=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Host templates other than a plain name, each with hosts that must and must not reach the
// handler. A reached handler refuses the empty body, so no peers are needed.
struct HostProbe {
  std::optional<std::string> host;  // "{port}" stands for the API server's port
  std::string version = "HTTP/1.1";
  bool reaches = true;
};

struct TemplateCase {
  const char* name;
  std::string api;
  std::vector<HostProbe> probes;
};

void PrintTo(const TemplateCase& c, std::ostream* out) {
  *out << c.name;
}

class HostTemplateTest : public testing::TestWithParam<TemplateCase> {};

TEST_P(HostTemplateTest, OnlyMatchingHostsReachTheHandler) {
  const TemplateCase& c = GetParam();
  Ports ports;
  std::string port = std::to_string(ports.api);
  CustomLayer layer({.config = standardSettings(ports, replaceAll(c.api, "{port}", port))});
  ASSERT_TRUE(layer.started()) << layer.process().stderrText();
  ASSERT_TRUE(harness::waitForListening(ports.api));
  for (const HostProbe& p : c.probes) {
    std::optional<std::string> host = p.host;
    if (host) host = replaceAll(*host, "{port}", port);
    auto reply = requestOn(ports.api, requestBytes("POST", "/generate", host, p.version));
    std::string label = (host ? "Host \"" + *host + "\"" : "no Host") + " " + p.version;
    if (p.reaches) {
      EXPECT_TRUE(isHandlerReply(reply, 400, kNotJson)) << label;
    } else {
      EXPECT_TRUE(isNotFound(reply)) << label;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Api, HostTemplateTest,
    testing::Values(TemplateCase{"NameAndPort",
                                 "api.test:{port}",
                                 {{"api.test:{port}"},
                                  {"api.test", "HTTP/1.1", false},
                                  {"api.test:1", "HTTP/1.1", false},
                                  {"", "HTTP/1.1", false}}},
                    TemplateCase{"Empty",
                                 "",
                                 {{std::nullopt, "HTTP/1.0"},
                                  {"", "HTTP/1.1"},
                                  {"", "HTTP/1.0"},
                                  {"api.test", "HTTP/1.0", false},
                                  {"x", "HTTP/1.1", false}}},
                    TemplateCase{"Variable",
                                 "{sub}.test",
                                 {{"a.test:{port}"},
                                  {"a.b.test", "HTTP/1.1", false},
                                  {".test", "HTTP/1.1", false},
                                  {"a.TEST", "HTTP/1.1", false}}},
                    // The ":" of "(?:" counts: the port takes part in the comparison.
                    TemplateCase{"NonCapturingGroup",
                                 "{h:(?:a|b)}.test",
                                 {{"a.test"},
                                  {"b.test"},
                                  {"b.test:{port}", "HTTP/1.1", false},
                                  {"c.test", "HTTP/1.1", false}}},
                    TemplateCase{"PatternWithColonComparesThePort",
                                 "{h:api\\.test:[0-9]+}",
                                 {{"api.test:{port}"}, {"api.test", "HTTP/1.1", false}}},
                    TemplateCase{"InvalidTemplateMatchesOnPathAlone",
                                 "{api.test",
                                 {{"api.test"}, {"anything"}, {std::nullopt, "HTTP/1.0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Routing on the other servers ----------------------------------------------------------

class OtherServersTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(layer.ready() && allListening(layer.ports())); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }
  Layer layer;
};

TEST_F(OtherServersTest, PageAndRouterLookUpTheEndpointPathsAsFiles) {
  std::string host = layer.hostHeader();
  for (std::uint16_t port : {layer.ports().page, layer.ports().router}) {
    for (const char* path : {"/generate", "/chat"}) {
      EXPECT_TRUE(
          isNotFound(layer.request(port, requestBytes("POST", path, host, "HTTP/1.1", kEnvelope))))
          << port << path;
    }
  }
  layer.dir().write("www/generate", "a file named generate");
  layer.dir().write("www/chat", "a file named chat");
  for (std::uint16_t port : {layer.ports().page, layer.ports().router}) {
    for (const char* name : {"generate", "chat"}) {
      auto reply = layer.request(
          port, requestBytes("POST", std::string("/") + name, host, "HTTP/1.1", kEnvelope));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, std::string("a file named ") + name) << port;
    }
  }
}

TEST_F(OtherServersTest, AuthServerFindsNothingForAnyMethodOrHost) {
  struct AuthCase {
    const char* method;
    const char* target;
    std::optional<std::string> host;
    const char* version;
  };
  const std::vector<AuthCase> table = {
      {"GET", "/", "localhost", "HTTP/1.1"},
      {"POST", "/generate", layer.hostHeader(), "HTTP/1.1"},
      {"POST", "/chat", "api.test", "HTTP/1.1"},
      {"DELETE", "/index.html", "127.0.0.1", "HTTP/1.1"},
      {"GET", "http://localhost/", "localhost", "HTTP/1.1"},
      {"OPTIONS", "/decrypt", "localhost:1113", "HTTP/1.1"},
      {"GET", "/", std::nullopt, "HTTP/1.0"},
  };
  for (const AuthCase& c : table) {
    EXPECT_TRUE(isNotFound(
        layer.request(layer.ports().auth, requestBytes(c.method, c.target, c.host, c.version))))
        << c.method << " " << c.target;
  }
  auto head = [&] {
    harness::RawClient client;
    EXPECT_FALSE(client.connect(layer.ports().auth));
    client.send(requestBytes("HEAD", "/", "localhost"));
    return client.readReply(true);
  }();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

TEST_F(OtherServersTest, EveryServerRedirectsToTheCanonicalPath) {
  const Ports& p = layer.ports();
  for (std::uint16_t port : {p.page, p.api, p.auth, p.router}) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto reply = layer.request(port, requestBytes(method, "/a/./b//c/../d?q=%20", "x"));
      EXPECT_TRUE(isRedirect(reply, "/a/b/d?q=%20")) << port << " " << method;
    }
  }
}

// A target that does not begin with "/" is a path without its "/"; one that cannot be split is
// refused before any route is tried.
TEST_F(OtherServersTest, EveryServerPutsASlashBeforeARelativeTarget) {
  const Ports& p = layer.ports();
  struct TargetCase {
    const char* method;
    const char* target;
    const char* location;
  };
  const std::vector<TargetCase> relative = {
      {"OPTIONS", "*", "/*"},
      {"GET", "foo", "/foo"},
      {"POST", "generate?q=1", "/generate?q=1"},
      {"GET", "127.0.0.1:1113", "/127.0.0.1:1113"},
  };
  for (std::uint16_t port : {p.page, p.api, p.auth, p.router}) {
    for (const TargetCase& c : relative) {
      auto reply = layer.request(port, requestBytes(c.method, c.target, layer.hostHeader()));
      EXPECT_TRUE(isRedirect(reply, c.location)) << port << " " << c.method << " " << c.target;
    }
    for (const char* target : {"://x/generate", "http://u@x/generate"}) {
      auto reply = layer.request(port, requestBytes("GET", target, layer.hostHeader()));
      ASSERT_TRUE(reply) << port << " " << target;
      EXPECT_EQ(reply->status, 400) << port << " " << target << "\n" << reply->raw;
      EXPECT_EQ(reply->body, "400 Bad Request\n") << port << " " << target;
    }
  }
}

// --- Replies of the HTTP server itself --------------------------------------------------------

struct MalformedCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
  *out << c.name;
}

class MalformedTest : public testing::TestWithParam<MalformedCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(layer.ready() && allListening(layer.ports())); }
  Layer layer;
};

TEST_P(MalformedTest, RefusedWith400AndClosed) {
  for (std::uint16_t port : {layer.ports().page, layer.ports().api}) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(port));
    ASSERT_TRUE(client.send(GetParam().bytes));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << port;
    EXPECT_EQ(reply->status, 400) << reply->raw;
    EXPECT_EQ(client.readUntilClose(), "");
    EXPECT_TRUE(client.peerClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Server, MalformedTest,
    testing::Values(
        MalformedCase{"MissingHostInHttp11", "GET / HTTP/1.1\r\n\r\n"},
        MalformedCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
        MalformedCase{"HostWithBlank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
        MalformedCase{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n"},
        MalformedCase{"LengthAndChunked",
                      "POST /generate HTTP/1.1\r\nHost: api.test\r\nContent-Length: 5\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        MalformedCase{"TwoDifferentLengths",
                      "POST /generate HTTP/1.1\r\nHost: api.test\r\nContent-Length: 2\r\n"
                      "Content-Length: 3\r\n\r\n{}x"},
        MalformedCase{"LengthNotANumber",
                      "POST /generate HTTP/1.1\r\nHost: api.test\r\nContent-Length: 2x\r\n\r\n{}"},
        MalformedCase{"MethodWithParenthesis", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n"},
        MalformedCase{"TargetWithControlByte", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n"},
        MalformedCase{"TargetWithBlank", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n"},
        MalformedCase{"NoVersion", "GET /\r\nHost: a\r\n\r\n"},
        MalformedCase{"VersionNotHttp", "GET / FTP/1.1\r\nHost: a\r\n\r\n"},
        MalformedCase{"FieldWithoutColon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n"},
        MalformedCase{"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class ServerRepliesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(layer.ready() && allListening(layer.ports())); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }
  Layer layer;
};

// A GET of "/" whose head is exactly `size` bytes.
std::string headOfSize(std::size_t size) {
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  std::string end = "\r\n\r\n";
  // `size` must be at least 37, the 33 bytes of `start` and the 4 of `end`; a smaller value would
  // wrap round, as the type is unsigned. For 1000 the fill is 963 bytes long.
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

// The head counts from the request line through the empty line that ends it.
TEST_F(ServerRepliesTest, HeadSizeLimitIsOneMebibyteAndFourKibibytes) {
  constexpr std::size_t kLimit = (1u << 20) + 4096;
  struct SizeCase {
    const char* name;
    std::size_t size;
    int status;
  };
  for (const SizeCase& c :
       {SizeCase{"AboveOneMebibyte", (1u << 20) + 1024, 200}, SizeCase{"AtTheLimit", kLimit, 200},
        SizeCase{"OneByteOver", kLimit + 1, 431}, SizeCase{"FarOver", kLimit + (1u << 19), 431}}) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().page));
    ASSERT_TRUE(client.send(headOfSize(c.size))) << c.name;
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "<!doctype html><title>home</title>") << c.name;
    }
  }
}

TEST_F(ServerRepliesTest, RequestsOnOneConnectionAreAnsweredInOrder) {
  layer.dir().write("www/a.txt", "first");
  layer.dir().write("www/b.txt", "second");
  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().page));
  // One by one, then pipelined in a single write, with a HEAD between two bodies.
  for (const char* name : {"a", "b", "a"}) {
    ASSERT_TRUE(client.send(requestBytes("GET", std::string("/") + name + ".txt", "x")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::string(name) == "a" ? "first" : "second");
  }
  ASSERT_TRUE(client.send(requestBytes("GET", "/b.txt", "x") + requestBytes("HEAD", "/a.txt", "x") +
                          requestBytes("POST", "/a.txt", "x", "HTTP/1.1", "ignored body") +
                          requestBytes("GET", "/b.txt", "x")));
  auto first = client.readReply();
  auto head = client.readReply(true);
  auto third = client.readReply();
  auto fourth = client.readReply();
  ASSERT_TRUE(first && head && third && fourth);
  EXPECT_EQ(first->body, "second");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "5");
  EXPECT_EQ(third->body, "first");
  EXPECT_EQ(fourth->body, "second");
  EXPECT_EQ(fourth->header("Connection"), std::nullopt);
}

TEST_F(ServerRepliesTest, PersistenceFollowsVersionAndConnectionField) {
  struct PersistCase {
    const char* name;
    std::string request;
    bool keptOpen;
  };
  const std::vector<PersistCase> table = {
      {"Http10", "GET / HTTP/1.0\r\n\r\n", false},
      {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"Http11", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"Http11Close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
  };
  for (const PersistCase& c : table) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().page));
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->body, "<!doctype html><title>home</title>") << c.name;
    if (c.keptOpen) {
      ASSERT_TRUE(client.send(c.request));
      auto again = client.readReply();
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->status, 200) << c.name;
    } else {
      EXPECT_EQ(client.readUntilClose(), "") << c.name;
      EXPECT_TRUE(client.peerClosed()) << c.name;
    }
  }
}

TEST_F(ServerRepliesTest, AgreeingDuplicateLengthsAreTaken) {
  layer.dir().write("www/a.txt", "file");
  auto reply = layer.request(layer.ports().page,
                             "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                             "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "file");
}

class ApiBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  }
  // The peers are declared before the layer, so they are built first and destroyed last, and exist
  // for as long as the server may call them.
  Peers peers;
  Layer layer;
};

TEST_F(ApiBodyTest, ChunkedBodyIsDecodedAndABadChunkNeverReachesThePeers) {
  std::string head = "POST /generate HTTP/1.1\r\nHost: " + layer.hostHeader() +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunked;
  for (std::size_t at = 0; at < kEnvelope.size(); at += 7) {
    std::string piece = kEnvelope.substr(at, 7);
    char size[8];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  EXPECT_TRUE(
      isHandlerReply(layer.request(layer.ports().api, head + chunked + "0\r\n\r\n"), 200, kAnswer));
  ASSERT_EQ(Peers::to(peers.auth(), "/decrypt").size(), 1u);

  for (const char* bad : {"zz\r\n{}\r\n0\r\n\r\n", "-2\r\n{}\r\n0\r\n\r\n",
                          "2;\x01\r\n{}\r\n0\r\n\r\n", "2\r\n{}XX0\r\n\r\n"}) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().api));
    ASSERT_TRUE(client.send(head + bad));
    auto reply = client.readReply();
    if (reply) {
      EXPECT_GE(reply->status, 400) << reply->raw;
      EXPECT_LT(reply->status, 500) << reply->raw;
    } else {
      EXPECT_TRUE(client.peerClosed());
    }
  }
  EXPECT_EQ(Peers::to(peers.auth(), "/decrypt").size(), 1u);
}

}  // namespace
}  // namespace layertest
