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
  // A missing reply is reported first, because the checks below dereference the optional.
  if (!reply) return testing::AssertionFailure() << "no reply";
  // The content type sets a handler's 400 apart from one the HTTP server gives on its own. All
  // three parts must match exactly, and a mismatch prints the raw reply.
  if (reply->Status != status || reply->header("Content-Type") != "application/json" ||
      reply->Body != body) {
    return testing::AssertionFailure() << "reply\n" << reply->Raw;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult isRedirect(const std::optional<Reply>& reply, std::string_view location) {
  if (!reply) return testing::AssertionFailure() << "no reply";
  if (reply->Status != 301 || reply->header("Location") != location || !reply->Body.empty()) {
    return testing::AssertionFailure() << "reply\n" << reply->Raw;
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

// Takes a local stamp before and after start-up and expects each log line's stamp to lie between
// the two. The zone is changed for that span alone and is put back before anything is asserted.
TEST(StartUp, FourLinesInOrderStampedWithTheLocalTime) {
  // A zone far from UTC, so that a stamp in UTC would fall outside the bracket.
  const char* previous = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid after the setenv
  // below. The zone set there is five and a half hours ahead of UTC: 12:00 UTC is 17:30 local
  // time.
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "XST-05:30", 1);
  ::tzset();
  std::string before = localStampNow();
  std::optional<Layer> layer;
  // The layer is made after the zone is set and after the first stamp is taken, so its log lines
  // cannot be older than `before`.
  layer.emplace();
  // The result is kept rather than asserted here. A failing ASSERT returns from the test at once,
  // which would leave the changed TZ in place for later tests in this process.
  bool ready = layer->ready() && allListening(layer->ports());
  std::string after = localStampNow();
  // An unset TZ and an empty one are different settings, so a variable that was not there before
  // is removed again instead of being set to "".
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(ready) << layer->process().stderrText();

  const Ports& p = layer->ports();
  std::vector<LogLine> lines = logLines(layer->process().stderrText());
  std::vector<std::string> expected = {"Web server is running on port " + std::to_string(p.Page),
                                       "API server is running on port " + std::to_string(p.Api),
                                       "Auth server is running on port " + std::to_string(p.Auth),
                                       "Router is running on port " + std::to_string(p.Router)};
  // The counts must agree before the loop, which uses the index of a log line to read `expected`.
  // It also rules out any further line at start-up.
  ASSERT_EQ(lines.size(), expected.size()) << layer->process().stderrText();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Text, expected[i]);
    EXPECT_FALSE(lines[i].Stamp.empty()) << "line " << i << " has no date and time";
    // Both ends are inclusive because stamps have whole seconds, and start-up may begin and end
    // within the same one. A stamp in UTC would lie hours before `before` and fail here.
    EXPECT_LE(before, lines[i].Stamp);
    EXPECT_LE(lines[i].Stamp, after);
  }
  // The log goes to standard error alone; nothing may appear on standard output.
  EXPECT_EQ(layer->process().stdoutText(), "");
}

// One server with an empty port setting, the request that tells it works, and what it answers.
struct EmptyPortCase {
  const char* Name;
  // The name of the setting to be emptied; it must equal a key in standardSettings, or no server
  // is changed.
  std::string Key;
  // The whole start-up line, which ends with the blank after "port" because the empty setting is
  // printed as it stands.
  std::string Line;
  std::string Request;
  int Status;
  std::string Body;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of the type. Without it, a failure would show the raw bytes of the struct.
void PrintTo(const EmptyPortCase& c, std::ostream* out) {
  *out << c.Name;
}

class EmptyPortTest : public testing::TestWithParam<EmptyPortCase> {};

// The chosen port is found by subtraction: of the four ports the process listens on, the three
// configured ones are taken away, and the one left belongs to the server whose setting was empty.
TEST_P(EmptyPortTest, SystemChoosesThePortAndTheLineEndsAfterPort) {
  const EmptyPortCase& c = GetParam();
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  std::set<std::uint16_t> configured = {ports.Page, ports.Api, ports.Auth, ports.Router};
  for (auto& [key, value] : settings) {
    if (key == c.Key) {
      // The port is read from the setting before the setting is cleared, so that it leaves the set
      // of ports expected to be in use.
      configured.erase(static_cast<std::uint16_t>(std::stoi(value)));
      value = "";
    }
  }
  CustomLayer layer({.Config = settings});
  ASSERT_TRUE(layer.started()) << layer.process().stderrText();
  std::set<std::uint16_t> chosen;
  // Polls until four ports are open. The lambda keeps its last reading in `chosen`, which the
  // lines below go on to use.
  ASSERT_TRUE(eventually([&] {
    chosen = listeningPorts(layer.process().pid());
    return chosen.size() == 4;
  })) << layer.process().stderrText();
  for (std::uint16_t port : configured) chosen.erase(port);
  // Exactly one port must be left. Had a server ignored its setting and listened elsewhere, more
  // than one would remain.
  ASSERT_EQ(chosen.size(), 1u);

  std::vector<std::string> texts = logTexts(layer.process().stderrText());
  EXPECT_NE(std::find(texts.begin(), texts.end(), c.Line), texts.end())
      << layer.process().stderrText();
  harness::RawClient client;
  // A true result from connect means failure, hence ASSERT_FALSE here and ASSERT_TRUE for send.
  ASSERT_FALSE(client.connect(*chosen.begin()));
  ASSERT_TRUE(client.send(c.Request));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, c.Status);
  EXPECT_EQ(reply->Body, c.Body);
}

// The page server and the router give the same home page, so these two cases differ by their
// start-up line alone. The API case needs the configured host to get past the router, and its
// empty body then draws the handler's 400. The names become part of the test names, so they must
// be unique and made of letters, digits or underscores.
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
    [](const auto& info) { return std::string(info.param.Name); });

TEST(StartUp, NoConfigurationServesTheWorkingDirectoryOnChosenPorts) {
  CustomLayer layer({.NoConfig = true});
  // The marker is written into the layer's own directory before any request is made. Getting its
  // text back shows that the file servers fell back to the working directory.
  layer.dir().write("marker.txt", "working-directory-marker");
  ASSERT_TRUE(layer.started()) << layer.process().stderrText();
  // With no configuration all four port settings are empty, so each line ends in the blank after
  // "port". The order of the lines is checked as well.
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
  // The port numbers do not show which server is which, so every port gets the same three requests
  // and is sorted by its answers. With no host configured, the API server takes a request without
  // a Host and refuses one for "x".
  for (std::uint16_t port : ports) {
    auto file = requestOn(port, requestBytes("GET", "/marker.txt", "x"));
    auto api = requestOn(port, requestBytes("POST", "/generate", std::nullopt, "HTTP/1.0"));
    auto apiOtherHost = requestOn(port, requestBytes("POST", "/generate", "x"));
    ASSERT_TRUE(file && api && apiOtherHost) << port;
    // A file server is known by the marker file alone. Its answers to the two POST requests need
    // only exist.
    if (file->Status == 200) {
      EXPECT_EQ(file->Body, "working-directory-marker");
      kinds.insert("files");
    } else if (api->Status == 400) {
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
  // A multiset, because "files" must be counted twice, for the page server and the router; a plain
  // set would merge the two and hide a missing one.
  EXPECT_EQ(kinds, (std::multiset<std::string>{"api", "auth", "files", "files"}));
}

// A capturing group inside a template variable ends the process with status 2 before any start-up
// line is logged. The same alternatives in a group written "(?:a|b)" are accepted, as the
// NonCapturingGroup case below shows.
TEST(StartUp, HostTemplateWithCapturingGroupIsRefused) {
  Ports ports;
  CustomLayer layer({.Config = standardSettings(ports, "{h:(a|b)}.test")});
  EXPECT_EQ(layer.process().wait(), harness::Exit::exited(2));
  std::string log = layer.process().stderrText();
  // Some message must be written, but its wording is left open.
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("is running on port"), std::string::npos) << log;
}

// --- Listen failures -----------------------------------------------------------------------

// The servers that must still answer while another one failed, with a request each.
struct Probe {
  std::uint16_t Port;
  std::string Request;
};

// Builds one request for each server except the one whose setting is named, so any of the four
// port keys gives three probes. A key that matches none would give all four.
std::vector<Probe> probesExcept(const Ports& p, std::string_view failedKey) {
  std::vector<Probe> probes;
  if (failedKey != "webpage_port") probes.push_back({p.Page, requestBytes("GET", "/", "x")});
  if (failedKey != "api_port") {
    // The host must match the "api.test" given to standardSettings by the callers; the empty body
    // then gets a 400, which is enough to show that the server answers.
    probes.push_back({p.Api, requestBytes("POST", "/generate", "api.test")});
  }
  if (failedKey != "auth_port") probes.push_back({p.Auth, requestBytes("GET", "/", "x")});
  if (failedKey != "router_port") probes.push_back({p.Router, requestBytes("GET", "/", "x")});
  return probes;
}

// Start-up goes on when one of two servers cannot have its port: one failure is logged and the
// process keeps serving with the rest. Which of the two gets the port is left open, so the checks
// on it accept either.
TEST(ListenFailure, TwoServersOnOnePortOneFailsTheOtherServes) {
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  // The index relies on the order of standardSettings, where the auth port is the third entry.
  settings[2].second = std::to_string(ports.Page);  // the auth server on the page server's port
  CustomLayer layer({.Config = settings});
  ASSERT_TRUE(layer.started());
  ASSERT_TRUE(layer.process().waitForStderr("listen tcp")) << layer.process().stderrText();
  // The shared port is in this list too, since one of the two servers must hold it.
  for (std::uint16_t port : {ports.Page, ports.Api, ports.Router}) {
    ASSERT_TRUE(harness::waitForListening(port)) << port;
  }

  std::string log = layer.process().stderrText();
  auto failures = logTextsStartingWith(log, "listen tcp");
  ASSERT_EQ(failures.size(), 1u) << log;
  std::string prefix = "listen tcp 0.0.0.0:" + std::to_string(ports.Page) + ": bind: ";
  // Address, port and the word "bind" are fixed, while the system's own error text after them need
  // only be present.
  EXPECT_TRUE(failures[0].starts_with(prefix) && failures[0].size() > prefix.size()) << log;
  // Both start-up lines are written anyway.
  auto texts = logTexts(log);
  for (const std::string& line : {"Web server is running on port " + std::to_string(ports.Page),
                                  "Auth server is running on port " + std::to_string(ports.Page)}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
  }

  // Whichever won, the port answers: files for the page server, not found for the auth one.
  auto reply = requestOn(ports.Page, requestBytes("GET", "/", "x"));
  ASSERT_TRUE(reply);
  // A 200 means that the page server won, a not-found reply that the auth server did.
  EXPECT_TRUE(reply->Status == 200 || isNotFound(reply)) << reply->Raw;
  // Leaving out the auth server still leaves the page probe, so the shared port is asked once
  // more. Any reply passes here, because the auth server may be the one answering.
  for (const Probe& p : probesExcept(ports, "auth_port")) {
    EXPECT_TRUE(requestOn(p.Port, p.Request)) << p.Port;
  }
}

struct BadPortCase {
  const char* Name;
  std::string Key;
  // Put into the setting as it is, and expected unchanged in the error line.
  std::string Port;
};

void PrintTo(const BadPortCase& c, std::ostream* out) {
  *out << c.Name;
}

class BadPortTest : public testing::TestWithParam<BadPortCase> {};

// A port setting that cannot be used costs one server and one log line, and the other three go on
// answering. The probes leave out the server under test, found by its key.
TEST_P(BadPortTest, OneErrorLineAndTheOthersServe) {
  const BadPortCase& c = GetParam();
  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  for (auto& [key, value] : settings) {
    if (key == c.Key) value = c.Port;
  }
  CustomLayer layer({.Config = settings});
  ASSERT_TRUE(layer.started());
  // Waiting for the failure line first means that the log read further down already holds it.
  ASSERT_TRUE(layer.process().waitForStderr("listen tcp")) << layer.process().stderrText();

  std::vector<Probe> probes = probesExcept(ports, c.Key);
  for (const Probe& p : probes) {
    ASSERT_TRUE(harness::waitForListening(p.Port)) << p.Port;
    auto reply = requestOn(p.Port, p.Request);
    ASSERT_TRUE(reply) << p.Port;
    // The auth server's 404 and the API server's 400 count as working; only a server error would
    // fail.
    EXPECT_LT(reply->Status, 500) << reply->Raw;
  }
  std::string log = layer.process().stderrText();
  auto failures = logTextsStartingWith(log, "listen tcp");
  ASSERT_EQ(failures.size(), 1u) << log;
  std::string prefix = "listen tcp 0.0.0.0:" + c.Port + ": ";
  EXPECT_TRUE(failures[0].starts_with(prefix) && failures[0].size() > prefix.size()) << log;
  // Four start-up lines and one failure: the server that failed announces itself as well.
  EXPECT_EQ(logTexts(log).size(), 5u) << log;
  EXPECT_EQ(listeningPorts(layer.process().pid()).size(), 3u);
}

// Each case spoils a different server in a different way: a number above 65535, a name that no
// service has, a blank between digits, and a negative number.
INSTANTIATE_TEST_SUITE_P(Servers, BadPortTest,
                         testing::Values(BadPortCase{"OverRange", "api_port", "99999"},
                                         BadPortCase{"UnknownService", "webpage_port",
                                                     "no-such-service"},
                                         BadPortCase{"Blank", "auth_port", "8 0"},
                                         BadPortCase{"Negative", "router_port", "-1"}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ListenFailure, KnownServiceNameStandsForItsPort) {
  // x11 is 6000/tcp in the system's service table.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address stands for all interfaces, so the trial bind below fails if port 6000 is
  // taken on any of them.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6000);
  // The bind serves only to learn whether the port is free; the socket is closed again so that the
  // server can take it.
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  // The port is fixed by the service name and cannot be swapped for a free one, so the test is
  // skipped rather than failed on a machine that uses it.
  if (!free) GTEST_SKIP() << "port 6000 is in use";

  Ports ports;
  Settings settings = standardSettings(ports, "api.test");
  // The page port is the first entry of standardSettings.
  settings[0].second = "x11";
  CustomLayer layer({.Config = settings});
  ASSERT_TRUE(layer.started());
  ASSERT_TRUE(harness::waitForListening(6000)) << layer.process().stderrText();
  auto reply = requestOn(6000, requestBytes("GET", "/", "x"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "<!doctype html><title>home</title>");
  auto texts = logTexts(layer.process().stderrText());
  // The log repeats the setting as written, "x11", and not the number it was resolved to.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Web server is running on port x11"),
            texts.end());
}

// --- Routing on the API server ---------------------------------------------------------------

enum class RouteOutcome { kAnswered, kHandlerRefused, kNotFound, kRedirect };

// "{port}" in Host and Target stands for the API server's port.
struct RouteCase {
  const char* Name;
  // The defaults describe a request that is answered, so a case in the table names only what it
  // changes. Designated initializers must follow the order of these fields.
  std::string Method = "POST";
  std::string Target = "/generate";
  std::optional<std::string> Host = "api.test:{port}";
  std::string Version = "HTTP/1.1";
  std::string Body = kEnvelope;
  // Decides which checks the test makes. A case that should not be answered has to say so, since
  // the default expects the full answer.
  RouteOutcome Outcome = RouteOutcome::kAnswered;
  std::string Detail = "";  // Location of a redirect; body of a refusal
};

void PrintTo(const RouteCase& c, std::ostream* out) {
  *out << c.Name;
}

using ApiRoutingTest = RelayFixture<testing::TestWithParam<RouteCase>>;

// Sends one request and checks who replied: the handler with its answer or refusal, or the router
// with a not-found reply or a redirect.
TEST_P(ApiRoutingTest, ReachesTheHandlerOnlyOnExactPathAndMatchingHost) {
  const RouteCase& c = GetParam();
  std::string port = std::to_string(layer.ports().Api);
  std::optional<std::string> host = c.Host;
  // The port is known only once the layer exists, after the table was built, so the placeholder is
  // filled in here; the target and the expected location get the same treatment.
  if (host) host = replaceAll(*host, "{port}", port);
  auto reply = layer.request(
      layer.ports().Api,
      requestBytes(c.Method, replaceAll(c.Target, "{port}", port), host, c.Version, c.Body));
  switch (c.Outcome) {
    case RouteOutcome::kAnswered:
      // This answer takes both peers, so the case covers the whole way through the relay and not
      // just the route.
      EXPECT_TRUE(isHandlerReply(reply, 200, kAnswer));
      break;
    case RouteOutcome::kHandlerRefused:
      EXPECT_TRUE(isHandlerReply(reply, 400, c.Detail));
      break;
    case RouteOutcome::kNotFound:
      EXPECT_TRUE(isNotFound(reply));
      break;
    case RouteOutcome::kRedirect:
      EXPECT_TRUE(isRedirect(reply, replaceAll(c.Detail, "{port}", port)));
      break;
  }
  bool reached = c.Outcome == RouteOutcome::kAnswered || c.Outcome == RouteOutcome::kHandlerRefused;
  if (!reached) {
    // A request that the router turns away must cause no call to the auth peer. This catches a
    // handler that ran even though the client was given the right reply.
    EXPECT_TRUE(peers.auth().requests().empty());
  }
}

// The template "api.test" has no colon, so the port in Host plays no part and "api.test:1"
// matches. Paths are cleaned before hosts are compared, which is why "//generate" is redirected
// even for "other.test". Cleaning does not drop a trailing slash: "/generate/" is not found rather
// than redirected. In an absolute target the host of the target counts, and the Host field does
// not.
INSTANTIATE_TEST_SUITE_P(
    Table, ApiRoutingTest,
    testing::Values(
        RouteCase{.Name = "PostGenerate"}, RouteCase{.Name = "PostChat", .Target = "/chat"},
        RouteCase{.Name = "GetWithoutBody",
                  .Method = "GET",
                  .Body = "",
                  .Outcome = RouteOutcome::kHandlerRefused,
                  .Detail = kNotJson},
        RouteCase{.Name = "PutIsNotRefused", .Method = "PUT"},
        RouteCase{.Name = "QueryPlaysNoPart", .Target = "/generate?x=1"},
        RouteCase{.Name = "PercentEscapedLetter", .Target = "/%67enerate"},
        RouteCase{.Name = "Http10WithHost", .Version = "HTTP/1.0"},
        RouteCase{.Name = "HostWithoutPort", .Host = "api.test"},
        RouteCase{.Name = "HostWithOtherPort", .Host = "api.test:1"},
        RouteCase{
            .Name = "TrailingSlash", .Target = "/generate/", .Outcome = RouteOutcome::kNotFound},
        RouteCase{
            .Name = "PathInOtherCase", .Target = "/Generate", .Outcome = RouteOutcome::kNotFound},
        RouteCase{.Name = "LongerPath", .Target = "/generate2", .Outcome = RouteOutcome::kNotFound},
        RouteCase{.Name = "BelowChat", .Target = "/chat/x", .Outcome = RouteOutcome::kNotFound},
        RouteCase{.Name = "Root", .Target = "/", .Outcome = RouteOutcome::kNotFound},
        RouteCase{.Name = "HostInOtherCase",
                  .Host = "API.test:{port}",
                  .Outcome = RouteOutcome::kNotFound},
        RouteCase{
            .Name = "OtherHost", .Host = "other.test:{port}", .Outcome = RouteOutcome::kNotFound},
        RouteCase{
            .Name = "HostWithPrefix", .Host = "xapi.test", .Outcome = RouteOutcome::kNotFound},
        RouteCase{
            .Name = "HostWithSuffix", .Host = "api.test.x", .Outcome = RouteOutcome::kNotFound},
        RouteCase{.Name = "EmptyHost", .Host = "", .Outcome = RouteOutcome::kNotFound},
        RouteCase{.Name = "DoubleSlash",
                  .Target = "//generate",
                  .Outcome = RouteOutcome::kRedirect,
                  .Detail = "/generate"},
        RouteCase{.Name = "DotDot",
                  .Target = "/x/../generate",
                  .Outcome = RouteOutcome::kRedirect,
                  .Detail = "/generate"},
        RouteCase{.Name = "DotKeepsQuery",
                  .Target = "/./chat?a=1&b",
                  .Outcome = RouteOutcome::kRedirect,
                  .Detail = "/chat?a=1&b"},
        RouteCase{.Name = "RedirectWhateverTheHost",
                  .Method = "GET",
                  .Target = "//generate",
                  .Host = "other.test",
                  .Outcome = RouteOutcome::kRedirect,
                  .Detail = "/generate"},
        RouteCase{.Name = "AbsoluteFormUsesItsHost",
                  .Target = "http://api.test/generate",
                  .Host = "other.test"},
        RouteCase{.Name = "AbsoluteFormWithOtherHost",
                  .Target = "http://other.test/generate",
                  .Outcome = RouteOutcome::kNotFound},
        RouteCase{.Name = "AbsoluteFormRedirectKeepsSchemeAndHost",
                  .Target = "http://api.test:{port}//generate?x=1",
                  .Outcome = RouteOutcome::kRedirect,
                  .Detail = "http://api.test:{port}/generate?x=1"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Host templates other than a plain name, each with hosts that must and must not reach the
// handler. A reached handler refuses the empty body, so no peers are needed.
struct HostProbe {
  std::optional<std::string> Host;  // "{port}" stands for the API server's port
  std::string Version = "HTTP/1.1";
  // True by default, so a probe that gives just a host, such as {"a.test"}, expects to reach the
  // handler.
  bool Reaches = true;
};

struct TemplateCase {
  const char* Name;
  // The host template for the API server. "{port}" is filled in by the test before the server sees
  // it; other braces belong to the template.
  std::string Api;
  std::vector<HostProbe> Probes;
};

void PrintTo(const TemplateCase& c, std::ostream* out) {
  *out << c.Name;
}

class HostTemplateTest : public testing::TestWithParam<TemplateCase> {};

TEST_P(HostTemplateTest, OnlyMatchingHostsReachTheHandler) {
  const TemplateCase& c = GetParam();
  Ports ports;
  std::string port = std::to_string(ports.Api);
  // The port must be known before the layer starts, because it may be part of the template itself;
  // it comes from `ports`, which is made first.
  CustomLayer layer({.Config = standardSettings(ports, replaceAll(c.Api, "{port}", port))});
  ASSERT_TRUE(layer.started()) << layer.process().stderrText();
  ASSERT_TRUE(harness::waitForListening(ports.Api));
  for (const HostProbe& p : c.Probes) {
    std::optional<std::string> host = p.Host;
    if (host) host = replaceAll(*host, "{port}", port);
    // The body is empty on purpose: a host that matches gets the handler's JSON error, one that
    // does not gets the router's not-found reply, and no peer is involved either way.
    auto reply = requestOn(ports.Api, requestBytes("POST", "/generate", host, p.Version));
    // All probes of a case run in one test, so the label tells which host and version failed.
    std::string label = (host ? "Host \"" + *host + "\"" : "no Host") + " " + p.Version;
    if (p.Reaches) {
      EXPECT_TRUE(isHandlerReply(reply, 400, kNotJson)) << label;
    } else {
      EXPECT_TRUE(isNotFound(reply)) << label;
    }
  }
}

// A colon anywhere in the template brings the port into the comparison: "api.test:{port}" refuses
// a bare "api.test". A variable stands for one non-empty label, so "{sub}.test" takes "a.test" but
// neither "a.b.test" nor ".test". An empty template takes an empty or missing host and no other. A
// template with an unclosed brace does not stop the server, and then no host is refused.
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
    [](const auto& info) { return std::string(info.param.Name); });

// --- Routing on the other servers ----------------------------------------------------------

class OtherServersTest : public testing::Test {
 protected:
  // No peers are set up, since the requests in these tests are answered without a call to them.
  void SetUp() override { ASSERT_TRUE(layer.ready() && allListening(layer.ports())); }
  void TearDown() override {
    // The log is read here because the layer, a member of the fixture, is still alive in TearDown.
    if (HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }
  Layer layer;
};

TEST_F(OtherServersTest, PageAndRouterLookUpTheEndpointPathsAsFiles) {
  // The host is the one the API server accepts, so a not-found reply cannot be blamed on a host
  // that does not match.
  std::string host = layer.hostHeader();
  for (std::uint16_t port : {layer.ports().Page, layer.ports().Router}) {
    for (const char* path : {"/generate", "/chat"}) {
      EXPECT_TRUE(
          isNotFound(layer.request(port, requestBytes("POST", path, host, "HTTP/1.1", kEnvelope))))
          << port << path;
    }
  }
  // The same requests are repeated once files of these names exist. Getting their text back shows
  // that the paths are plain file names on both servers, and that a POST is served like a GET.
  layer.dir().write("www/generate", "a file named generate");
  layer.dir().write("www/chat", "a file named chat");
  for (std::uint16_t port : {layer.ports().Page, layer.ports().Router}) {
    for (const char* name : {"generate", "chat"}) {
      auto reply = layer.request(
          port, requestBytes("POST", std::string("/") + name, host, "HTTP/1.1", kEnvelope));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->Status, 200);
      EXPECT_EQ(reply->Body, std::string("a file named ") + name) << port;
    }
  }
}

TEST_F(OtherServersTest, AuthServerFindsNothingForAnyMethodOrHost) {
  struct AuthCase {
    const char* Method;
    const char* Target;
    std::optional<std::string> Host;
    const char* Version;
  };
  // Mixes hosts, methods and paths that mean something on the other servers, along with an
  // absolute target and a request without a Host.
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
        layer.request(layer.ports().Auth, requestBytes(c.Method, c.Target, c.Host, c.Version))))
        << c.Method << " " << c.Target;
  }
  // HEAD needs its own client: passing true to readReply says that no body follows, whatever
  // length the reply states. The lambda is run at once and uses EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  auto head = [&] {
    harness::RawClient client;
    EXPECT_FALSE(client.connect(layer.ports().Auth));
    client.send(requestBytes("HEAD", "/", "localhost"));
    return client.readReply(true);
  }();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 404);
}

TEST_F(OtherServersTest, EveryServerRedirectsToTheCanonicalPath) {
  const Ports& p = layer.ports();
  for (std::uint16_t port : {p.Page, p.Api, p.Auth, p.Router}) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      // The path is reduced step by step: "/a/./b//c/../d" loses its "." and the doubled slash,
      // giving "/a/b/c/../d", and ".." then takes "c" away, leaving "/a/b/d". The query is carried
      // over untouched, with "%20" still escaped. Host "x" is not the API server's, and the
      // redirect comes all the same.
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
    const char* Method;
    const char* Target;
    const char* Location;
  };
  // The slash is added in front of the whole target and the query stays: "generate?q=1" becomes
  // "/generate?q=1". Even a target that looks like a host and port is treated as a path.
  const std::vector<TargetCase> relative = {
      {"OPTIONS", "*", "/*"},
      {"GET", "foo", "/foo"},
      {"POST", "generate?q=1", "/generate?q=1"},
      {"GET", "127.0.0.1:1113", "/127.0.0.1:1113"},
  };
  for (std::uint16_t port : {p.Page, p.Api, p.Auth, p.Router}) {
    for (const TargetCase& c : relative) {
      auto reply = layer.request(port, requestBytes(c.Method, c.Target, layer.hostHeader()));
      EXPECT_TRUE(isRedirect(reply, c.Location)) << port << " " << c.Method << " " << c.Target;
    }
    // The first target has no scheme before its colon, the second a user name in front of its
    // host. Both get the HTTP server's plain 400 on every port, even from the auth server, which
    // answers 404 to well-formed requests.
    for (const char* target : {"://x/generate", "http://u@x/generate"}) {
      auto reply = layer.request(port, requestBytes("GET", target, layer.hostHeader()));
      ASSERT_TRUE(reply) << port << " " << target;
      EXPECT_EQ(reply->Status, 400) << port << " " << target << "\n" << reply->Raw;
      EXPECT_EQ(reply->Body, "400 Bad Request\n") << port << " " << target;
    }
  }
}

// --- Replies of the HTTP server itself --------------------------------------------------------

struct MalformedCase {
  const char* Name;
  // Sent as it stands, without requestBytes, which could not produce most of these faults.
  std::string Bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* out) {
  *out << c.Name;
}

class MalformedTest : public testing::TestWithParam<MalformedCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(layer.ready() && allListening(layer.ports())); }
  Layer layer;
};

// A request that cannot be parsed gets one 400, and the connection is then closed, because the
// server can no longer tell where a next request would begin.
TEST_P(MalformedTest, RefusedWith400AndClosed) {
  // The page server and the API server must behave alike, since the refusal comes before any
  // routing.
  for (std::uint16_t port : {layer.ports().Page, layer.ports().Api}) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(port));
    ASSERT_TRUE(client.send(GetParam().Bytes));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << port;
    EXPECT_EQ(reply->Status, 400) << reply->Raw;
    // Nothing may follow the first reply. Leftover bytes, such as the "x" after "{}" in
    // TwoDifferentLengths, must not be answered as a further request.
    EXPECT_EQ(client.readUntilClose(), "");
    EXPECT_TRUE(client.peerClosed());
  }
}

// Each entry breaks one rule of an otherwise valid request. The limits are shown by tests
// elsewhere: a missing Host is accepted in HTTP/1.0, and two equal lengths are taken as one. In
// "\x01 HTTP" the blank ends the escape; a hex digit right after it would be read as part of the
// number.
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
    [](const auto& info) { return std::string(info.param.Name); });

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
  // 1048576 + 4096 = 1052672 bytes, the largest head that is still accepted.
  constexpr std::size_t kLimit = (1u << 20) + 4096;
  struct SizeCase {
    const char* Name;
    std::size_t Size;
    int Status;
  };
  // The sizes are 1049600 and 1052672, which pass, then 1052673 and 1576960, which get 431. The
  // first shows that the limit is not one mebibyte alone, and the middle two pin it to the byte.
  for (const SizeCase& c :
       {SizeCase{"AboveOneMebibyte", (1u << 20) + 1024, 200}, SizeCase{"AtTheLimit", kLimit, 200},
        SizeCase{"OneByteOver", kLimit + 1, 431}, SizeCase{"FarOver", kLimit + (1u << 19), 431}}) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().Page));
    // Sending must succeed for the refused sizes too, and the 431 must still be readable
    // afterwards.
    ASSERT_TRUE(client.send(headOfSize(c.Size))) << c.Name;
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.Name;
    EXPECT_EQ(reply->Status, c.Status) << c.Name;
    if (c.Status == 200) {
      EXPECT_EQ(reply->Body, "<!doctype html><title>home</title>") << c.Name;
    }
  }
}

TEST_F(ServerRepliesTest, RequestsOnOneConnectionAreAnsweredInOrder) {
  layer.dir().write("www/a.txt", "first");
  layer.dir().write("www/b.txt", "second");
  harness::RawClient client;
  ASSERT_FALSE(client.connect(layer.ports().Page));
  // One by one, then pipelined in a single write, with a HEAD between two bodies.
  for (const char* name : {"a", "b", "a"}) {
    ASSERT_TRUE(client.send(requestBytes("GET", std::string("/") + name + ".txt", "x")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, std::string(name) == "a" ? "first" : "second");
  }
  // All four requests are written before any reply is read. The server has to consume the POST's
  // body although it makes no use of it; otherwise "ignored body" would be taken for the start of
  // the fourth request.
  ASSERT_TRUE(client.send(requestBytes("GET", "/b.txt", "x") + requestBytes("HEAD", "/a.txt", "x") +
                          requestBytes("POST", "/a.txt", "x", "HTTP/1.1", "ignored body") +
                          requestBytes("GET", "/b.txt", "x")));
  auto first = client.readReply();
  // The HEAD reply states a length of 5 for "first" but has no body. Without the argument the
  // client would take those five bytes from the reply that follows.
  auto head = client.readReply(true);
  auto third = client.readReply();
  auto fourth = client.readReply();
  ASSERT_TRUE(first && head && third && fourth);
  EXPECT_EQ(first->Body, "second");
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->header("Content-Length"), "5");
  EXPECT_EQ(third->Body, "first");
  EXPECT_EQ(fourth->Body, "second");
  // HTTP/1.1 connections stay open by default, so the server adds no Connection field to say so.
  EXPECT_EQ(fourth->header("Connection"), std::nullopt);
}

TEST_F(ServerRepliesTest, PersistenceFollowsVersionAndConnectionField) {
  struct PersistCase {
    const char* Name;
    std::string Request;
    bool KeptOpen;
  };
  // HTTP/1.0 closes unless the client asks for keep-alive, and HTTP/1.1 stays open unless it asks
  // for close. The HTTP/1.0 requests also show that no Host is needed there.
  const std::vector<PersistCase> table = {
      {"Http10", "GET / HTTP/1.0\r\n\r\n", false},
      {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"Http11", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"Http11Close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
  };
  for (const PersistCase& c : table) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().Page));
    ASSERT_TRUE(client.send(c.Request));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << c.Name;
    EXPECT_EQ(reply->Status, 200) << c.Name;
    EXPECT_EQ(reply->Body, "<!doctype html><title>home</title>") << c.Name;
    if (c.KeptOpen) {
      // An open connection is proved by using it: the same request is sent again on the same
      // client and must be answered.
      ASSERT_TRUE(client.send(c.Request));
      auto again = client.readReply();
      ASSERT_TRUE(again) << c.Name;
      EXPECT_EQ(again->Status, 200) << c.Name;
    } else {
      // No bytes may come between the reply and the close.
      EXPECT_EQ(client.readUntilClose(), "") << c.Name;
      EXPECT_TRUE(client.peerClosed()) << c.Name;
    }
  }
}

// Two Content-Length fields with the same value count as one, so the two bytes "{}" are read as
// the body and the file is served. Different values are refused, as TwoDifferentLengths shows.
TEST_F(ServerRepliesTest, AgreeingDuplicateLengthsAreTaken) {
  layer.dir().write("www/a.txt", "file");
  auto reply = layer.request(layer.ports().Page,
                             "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                             "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body, "file");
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
  // The 49 bytes of kEnvelope make seven chunks of seven bytes, with cuts inside names and values,
  // so the handler gets valid JSON only if the pieces are joined without gaps.
  for (std::size_t at = 0; at < kEnvelope.size(); at += 7) {
    std::string piece = kEnvelope.substr(at, 7);
    char size[8];
    // Chunk sizes are written in hexadecimal; for these pieces that is the single digit 7.
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  EXPECT_TRUE(
      isHandlerReply(layer.request(layer.ports().Api, head + chunked + "0\r\n\r\n"), 200, kAnswer));
  // One call to the auth peer is the starting count for the check at the end of the test.
  ASSERT_EQ(Peers::to(peers.auth(), "/decrypt").size(), 1u);

  // In turn: a size that is not hexadecimal, a negative size, a control byte in the chunk
  // extension, and data with "XX" where the CRLF after two bytes belongs.
  for (const char* bad : {"zz\r\n{}\r\n0\r\n\r\n", "-2\r\n{}\r\n0\r\n\r\n",
                          "2;\x01\r\n{}\r\n0\r\n\r\n", "2\r\n{}XX0\r\n\r\n"}) {
    harness::RawClient client;
    ASSERT_FALSE(client.connect(layer.ports().Api));
    ASSERT_TRUE(client.send(head + bad));
    auto reply = client.readReply();
    // Both a 4xx reply and a close without any reply are accepted; an answer or a server error is
    // not.
    if (reply) {
      EXPECT_GE(reply->Status, 400) << reply->Raw;
      EXPECT_LT(reply->Status, 500) << reply->Raw;
    } else {
      EXPECT_TRUE(client.peerClosed());
    }
  }
  // The peer's record keeps growing over the whole test, so a count that is still one means that
  // none of the bad bodies was passed on.
  EXPECT_EQ(Peers::to(peers.auth(), "/decrypt").size(), 1u);
}

}  // namespace
}  // namespace layertest
