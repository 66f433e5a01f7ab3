/*
 * Drives a Router in process: a test registers routes, runs the handler from router.handler() on a
 * made-up request and compares the recorded status, headers and body. The route handlers mostly
 * answer with their own name, so the body tells which route was taken. Requests enter either
 * through the main router or straight through a subrouter made by addHostRouter, and several tests
 * compare the two. The tests pin down the order of decisions: a malformed target gets 400, an
 * unclean path gets a 301, and only then do the routes count, first registered first, with 404
 * when none matches. The last test adds routes on one thread while another dispatches.
 */
#include "platform/router/router.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/fakeExchange.h"

namespace platform::http {
namespace {

using support::exchange::FakeRequest;
using support::exchange::Recorded;

// Runs `handler` to its end; a handler that throws fails the test instead of passing on a
// half-written reply.
Recorded replyTo(const Handler& handler, FakeRequest& request) {
  Recorded reply = support::exchange::run(handler, request);
  // Non-fatal on purpose of the return type: an ASSERT_ macro can only be used in a function
  // returning void. The caller therefore still gets the reply and its own checks run as well.
  EXPECT_FALSE(reply.threw) << "the handler threw";
  return reply;
}

// A request for `target`, with a Host header when `host` is given.
FakeRequest requestFor(std::string target, const char* host = nullptr, std::string method = "GET") {
  FakeRequest request;
  request.requestTarget = std::move(target);
  request.httpMethod = std::move(method);
  // Null and "" differ: null leaves the header out, while "" sends a Host header with an empty
  // value. The empty-template test uses both.
  if (host != nullptr) request.headers.emplace_back("Host", host);
  return request;
}

// A handler that answers 200 with its own name, so a test sees which route was taken.
Handler named(std::string name) {
  // The name is captured by value because the parameter is gone once this returns. A coroutine
  // lambda reaches its captures through the closure and not through its own frame, so the Handler
  // holding the closure must outlive the run.
  return [name](Request&, Reply& reply) -> boost::asio::awaitable<void> {
    co_await reply.send(200, platform::memory::Text(name));
  };
}

// Accepts printable ASCII only, 0x20 to 0x7e. A raw CR (0x0d) or a byte of "é" fails, while the
// escaped form "%0D" passes because it consists of plain characters. An empty value passes.
bool headerSafe(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Checks the whole not-found reply, including the final newline and that exactly one reply was
// made. Failures are reported at the lines in here, so callers that loop add a SCOPED_TRACE to
// show which round failed.
void expectNotFound(const Recorded& reply) {
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_EQ(reply.replies, 1);
}

TEST(NotFound, ExactReply) {
  Router router;
  FakeRequest request = requestFor("/anything", "api.test");
  Recorded reply = replyTo(router.handler(), request);
  expectNotFound(reply);
  // A header added to the not-found reply breaks this count even when the two expected ones are
  // still right.
  EXPECT_EQ(reply.headers.size(), 2u);
}

// Runs sendPlainError without a router, so the headers must come from the function itself. The
// text is passed without a newline and the reply ends with one.
TEST(PlainError, SameFormAsNotFound) {
  Handler forbidden = [](Request&, Reply& reply) -> boost::asio::awaitable<void> {
    co_await sendPlainError(reply, 403, "403 Forbidden");
  };
  FakeRequest request = requestFor("/");
  Recorded reply = replyTo(forbidden, request);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, "403 Forbidden\n");
}

// One target and the route it should reach. The name becomes the suffix of the test name, so it
// must be unique in its table and hold only letters, digits or underscores. The stream operator
// makes a failure print that name instead of the raw bytes of the struct.
struct RouteCase {
  const char* name;
  std::string target;
  const char* body;  // the route expected, or nullptr for the not-found reply
  friend std::ostream& operator<<(std::ostream& out, const RouteCase& c) { return out << c.name; }
};

class PathTemplateTest : public testing::TestWithParam<RouteCase> {};

// A path route compares the whole decoded path, byte by byte. "/gen%65rate" decodes to "/generate"
// and matches, while "/generate/" and "/Generate" are different paths and get the not-found reply,
// not a redirect.
TEST_P(PathTemplateTest, MatchesDecodedPathExactly) {
  Router router;
  router.addPath("/generate", named("generate"));
  router.addPath("/chat", named("chat"));
  FakeRequest request = requestFor(GetParam().target, "api.test");
  Recorded reply = replyTo(router.handler(), request);
  if (GetParam().body == nullptr) {
    expectNotFound(reply);
  } else {
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, GetParam().body);
  }
}

// The query takes no part in matching and its escapes are not checked: "?x=%zz" still reaches the
// route, though the same bad escape in a path is answered with 400 in BadTargetTest.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathTemplateTest,
    testing::Values(RouteCase{"Exact", "/generate", "generate"},
                    RouteCase{"SecondRoute", "/chat", "chat"},
                    RouteCase{"QueryIgnored", "/generate?stream=1&x", "generate"},
                    RouteCase{"MalformedQueryEscapeIgnored", "/generate?x=%zz", "generate"},
                    RouteCase{"EmptyQueryIgnored", "/generate?", "generate"},
                    RouteCase{"EscapedLetterDecoded", "/gen%65rate", "generate"},
                    RouteCase{"AbsoluteForm", "http://api.test/generate", "generate"},
                    RouteCase{"TrailingSlashNotTolerated", "/generate/", nullptr},
                    RouteCase{"LetterCaseCounts", "/Generate", nullptr},
                    RouteCase{"NoPrefixMatch", "/generatex", nullptr},
                    RouteCase{"NoLongerPath", "/generate/x", nullptr},
                    RouteCase{"Root", "/", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct RedirectCase {
  const char* name;
  std::string target;
  std::string location;
  friend std::ostream& operator<<(std::ostream& out, const RedirectCase& c) {
    return out << c.name;
  }
};

class PathCleaningTest : public testing::TestWithParam<RedirectCase> {};

// The "/" prefix would take any clean path, so a target that slipped past the cleaning would show
// up as 200 "page". The 301 thus proves that cleaning comes before routing.
TEST_P(PathCleaningTest, RedirectsToCanonicalPath) {
  Router router;
  router.addPrefix("/", named("page"));
  FakeRequest request = requestFor(GetParam().target, "api.test");
  Recorded reply = replyTo(router.handler(), request);
  EXPECT_EQ(reply.status, 301u);
  EXPECT_EQ(reply.header("Location"), GetParam().location);
  // Also guards the table: an expected location written with a raw control byte would pass the
  // comparison above but fail here.
  EXPECT_TRUE(headerSafe(reply.header("Location"))) << reply.header("Location");
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.replies, 1);
}

// The path is decoded, cleaned and escaped again: "/x/%2e%2e/generate" becomes "/x/../generate",
// then "/generate". A decoded "?" must go back to "%3F", or it would start a query. The query
// keeps its escapes ("%41" stays), but raw CR, LF and spaces in it are escaped so they cannot
// split the Location header. The literal with the control byte is in two pieces because "b" is a
// hex digit: "\x01b" would be the single byte 0x1b.
INSTANTIATE_TEST_SUITE_P(
    Targets, PathCleaningTest,
    testing::Values(
        RedirectCase{"DoubleSlash", "//generate", "/generate"},
        RedirectCase{"DotDot", "/x/../generate", "/generate"}, RedirectCase{"Dot", "/./a", "/a"},
        RedirectCase{"DotDotAboveRoot", "/../a", "/a"},
        RedirectCase{"EncodedDotDot", "/x/%2e%2e/generate", "/generate"},
        RedirectCase{"EncodedSlashes", "/a%2F%2Fb", "/a/b"},
        RedirectCase{"TrailingSlashKept", "/a//b/", "/a/b/"},
        RedirectCase{"QueryKept", "//generate?a=1&b=%41", "/generate?a=1&b=%41"},
        RedirectCase{"EmptyQueryKept", "//a?", "/a?"},
        RedirectCase{"AbsoluteKeepsSchemeAndHost", "http://api.test:8080//generate?q",
                     "http://api.test:8080/generate?q"},
        RedirectCase{"AbsoluteEmptyPath", "http://api.test", "http://api.test/"},
        RedirectCase{"AbsoluteEmptyPathWithQuery", "http://api.test?q", "http://api.test/?q"},
        RedirectCase{"NonAsciiReEscaped", "//caf%C3%A9", "/caf%C3%A9"},
        RedirectCase{"EncodedQuestionMarkStaysInPath", "//a%3Fb", "/a%3Fb"},
        RedirectCase{"EncodedCrLfInPath", "//a%0D%0ASet-Cookie:%20x", "/a%0D%0ASet-Cookie:%20x"},
        RedirectCase{"RawControlByteInPath",
                     "//a\x01"
                     "b",
                     "/a%01b"},
        RedirectCase{"RawCrLfInQuery", "//a?x\r\nSet-Cookie: y", "/a?x%0D%0ASet-Cookie:%20y"},
        RedirectCase{"RawCrLfInAbsoluteHost", "http://h\r\nX: y//a", "http://h%0D%0AX:%20y/a"},
        // A path that does not begin with "/" gets one in front.
        RedirectCase{"Asterisk", "*", "/*"}, RedirectCase{"RelativeName", "foo", "/foo"},
        RedirectCase{"RelativeNameWithQuery", "foo/../bar?q=1", "/bar?q=1"},
        RedirectCase{"AuthorityForm", "api.test:443", "/api.test:443"},
        RedirectCase{"SchemeWithoutSlashes", "http:a", "/http:a"},
        RedirectCase{"EscapedRelativeName", "%2e%2e/a", "/a"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string target;
  friend std::ostream& operator<<(std::ostream& out, const BadCase& c) { return out << c.name; }
};

class BadTargetTest : public testing::TestWithParam<BadCase> {};

// The catch-all prefix is registered here too, so a 400 shows that the target was refused before
// any route was tried.
TEST_P(BadTargetTest, Answers400) {
  Router router;
  router.addPrefix("/", named("page"));
  FakeRequest request = requestFor(GetParam().target, "api.test");
  Recorded reply = replyTo(router.handler(), request);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, "400 Bad Request\n");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, BadTargetTest,
    testing::Values(BadCase{"Empty", ""}, BadCase{"NoScheme", "://api.test/generate"},
                    BadCase{"Userinfo", "http://me@api.test/generate"},
                    BadCase{"UserinfoHidingTheHost", "http://api.test:1@other.test/generate"},
                    BadCase{"BadHexInPath", "/a%zz"}, BadCase{"TruncatedEscape", "/a%4"},
                    BadCase{"LonePercent", "/a%"},
                    BadCase{"BadEscapeInAbsolutePath", "http://h/%g0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tries the three outcomes, match, redirect and not found, with each method. "BREW" stands for a
// method the router cannot know, and the redirect stays a 301 even for POST.
TEST(Dispatch, NoRouteLooksAtTheMethod) {
  Router router;
  router.addPath("/generate", named("generate"));
  for (const char* method : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"}) {
    SCOPED_TRACE(method);
    FakeRequest exact = requestFor("/generate", "api.test", method);
    EXPECT_EQ(replyTo(router.handler(), exact).body, "generate");
    FakeRequest unclean = requestFor("//generate", "api.test", method);
    Recorded moved = replyTo(router.handler(), unclean);
    EXPECT_EQ(moved.status, 301u);
    EXPECT_EQ(moved.header("Location"), "/generate");
    FakeRequest missing = requestFor("/none", "api.test", method);
    expectNotFound(replyTo(router.handler(), missing));
  }
}

// Decoding serves the matching only. The route is found as "/generate", yet the handler reads the
// target with "%65" and "%41" still escaped.
TEST(Dispatch, HandlerSeesTheRequestAsSent) {
  Router router;
  router.addPath("/generate", [](Request& request, Reply& reply) -> boost::asio::awaitable<void> {
    co_await reply.send(200, platform::memory::Text(std::string(request.method()) + " " +
                                                    std::string(request.target()) + " " +
                                                    std::string(request.header("Host"))));
  });
  FakeRequest request = requestFor("/gen%65rate?x=%41", "api.test", "POST");
  EXPECT_EQ(replyTo(router.handler(), request).body, "POST /gen%65rate?x=%41 api.test");
}

// The first matching route wins, not the most specific one: the host route for api.test fits some
// of these requests better but was added after the "/" prefix, so it is never reached.
TEST(RouteOrder, PrefixRootFirstCatchesEverything) {
  Router router;
  router.addPrefix("/", named("page"));
  Router& api = router.addHostRouter("api.test");
  api.addPath("/generate", named("generate"));
  for (const char* target : {"/generate", "/chat", "/", "/a/b/", "http://api.test/generate"}) {
    SCOPED_TRACE(target);
    FakeRequest request = requestFor(target, "api.test");
    EXPECT_EQ(replyTo(router.handler(), request).body, "page");
  }
}

// A host route whose subrouter has no match does not end the search. "/chat" at api.test passes
// the host check, finds only "/generate" in the subrouter, and goes on to the "/" prefix added
// later. Registering that prefix first would hide the subrouter.
TEST(RouteOrder, HostRouteFirstFallsThroughWhenSubrouterHasNoMatch) {
  Router router;
  Router& api = router.addHostRouter("api.test");
  api.addPath("/generate", named("generate"));
  router.addPrefix("/", named("page"));
  struct {
    const char* target;
    const char* host;
    const char* body;
  } cases[] = {{"/generate", "api.test", "generate"},
               {"/chat", "api.test", "page"},
               {"/generate", "other.test", "page"},
               {"/generate", "api.test:8080", "generate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " at " + c.host);
    FakeRequest request = requestFor(c.target, c.host);
    EXPECT_EQ(replyTo(router.handler(), request).body, c.body);
  }
}

// The prefix is compared with the decoded path, including its final slash. "/static" is one byte
// short of "/static/", so it falls to "page" with no redirect, while "/st%61tic/a" decodes to
// "/static/a" and matches.
TEST(RouteOrder, PrefixMatchesByBytes) {
  Router router;
  router.addPrefix("/static/", named("static"));
  router.addPrefix("/", named("page"));
  struct {
    const char* target;
    const char* body;
  } cases[] = {{"/static/a.css", "static"},
               {"/static/", "static"},
               {"/static", "page"},
               {"/staticx", "page"},
               {"/st%61tic/a", "static"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeRequest request = requestFor(c.target, "api.test");
    EXPECT_EQ(replyTo(router.handler(), request).body, c.body);
  }
}

struct HostCase {
  const char* name;
  std::string target;
  const char* host;  // Host header, nullptr for none
  const char* body;  // nullptr for the not-found reply
  friend std::ostream& operator<<(std::ostream& out, const HostCase& c) { return out << c.name; }
};

class SubrouterHostTest : public testing::TestWithParam<HostCase> {};

// The API server's view: the subrouter is the server's handler, so it must check the host by
// itself; the main router must give the same answers through its host route.
TEST_P(SubrouterHostTest, ChecksHostItself) {
  Router router;
  Router& api = router.addHostRouter("api.test");
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(api.hostTemplate(), nullptr);
  EXPECT_FALSE(api.hostTemplate()->error());
  api.addPath("/generate", named("generate"));
  api.addPath("/chat", named("chat"));
  const HostCase& c = GetParam();
  // Both entry points must agree: served directly, the subrouter has no host route in front of it
  // and must refuse a foreign host on its own.
  for (Router* serving : {&api, &router}) {
    SCOPED_TRACE(serving == &api ? "subrouter" : "main router");
    FakeRequest request = requestFor(c.target, c.host);
    Recorded reply = replyTo(serving->handler(), request);
    if (c.body == nullptr) {
      expectNotFound(reply);
    } else {
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// The host in an absolute target outranks the Host header, in both directions. A template without
// a port accepts any port, and letter case counts, so "API.TEST" is not found.
INSTANTIATE_TEST_SUITE_P(
    Hosts, SubrouterHostTest,
    testing::Values(HostCase{"MatchingHost", "/generate", "api.test", "generate"},
                    HostCase{"SecondRoute", "/chat", "api.test", "chat"},
                    HostCase{"AnyPort", "/generate", "api.test:8080", "generate"},
                    HostCase{"OtherHost", "/generate", "other.test", nullptr},
                    HostCase{"LetterCase", "/generate", "API.TEST", nullptr},
                    HostCase{"NoHostHeader", "/generate", nullptr, nullptr},
                    HostCase{"MatchingHostUnknownPath", "/other", "api.test", nullptr},
                    HostCase{"AbsoluteHostWinsOverHeader", "http://api.test/generate", "other.test",
                             "generate"},
                    HostCase{"AbsoluteOtherHostLoses", "http://other.test/generate", "api.test",
                             nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Asks the subrouter directly, so no main router has cleaned the path beforehand.
TEST(Subrouter, CleansPathsWhenServingDirectly) {
  Router router;
  Router& api = router.addHostRouter("api.test");
  api.addPath("/generate", named("generate"));
  for (const char* target : {"//generate", "/x/../generate"}) {
    SCOPED_TRACE(target);
    // The redirect comes before any host check.
    FakeRequest request = requestFor(target, "other.test", "POST");
    Recorded reply = replyTo(api.handler(), request);
    EXPECT_EQ(reply.status, 301u);
    EXPECT_EQ(reply.header("Location"), "/generate");
    EXPECT_EQ(reply.body, "");
  }
}

// A port in the template makes the port part of the match: "api.test:8080" matches only with that
// port, and a Host without a port is not enough. Compare the AnyPort case above, where the
// template names none.
TEST(Subrouter, PortTemplateNeedsThatPort) {
  Router router;
  Router& api = router.addHostRouter("api.test:8080");
  api.addPath("/generate", named("generate"));
  struct {
    const char* host;
    bool routed;
  } cases[] = {{"api.test:8080", true}, {"api.test:9090", false}, {"api.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    FakeRequest request = requestFor("/generate", c.host);
    EXPECT_EQ(replyTo(api.handler(), request).status, c.routed ? 200u : 404u);
  }
}

// An empty template is still a host check, not a wildcard: it matches a missing or an empty Host
// and refuses a named one.
TEST(Subrouter, EmptyTemplateMatchesOnlyEmptyHost) {
  Router router;
  Router& api = router.addHostRouter("");
  api.addPath("/generate", named("generate"));

  FakeRequest withoutHost = requestFor("/generate");
  // HTTP/1.0 allows a request without a Host header; HTTP/1.1 requires one.
  withoutHost.httpVersion = 10;
  EXPECT_EQ(replyTo(api.handler(), withoutHost).body, "generate");
  FakeRequest emptyHost = requestFor("/generate", "");
  EXPECT_EQ(replyTo(api.handler(), emptyHost).body, "generate");
  FakeRequest withName = requestFor("/generate", "api.test");
  expectNotFound(replyTo(api.handler(), withName));
}

TEST(Subrouter, WithoutRoutesAnswersNotFound) {
  // The auth server's arrangement: a template that no request host can match, and no routes.
  Router router;
  Router& auth = router.addHostRouter("http://localhost");
  // The template counts as valid, unlike those in InvalidTemplateTest, where the subrouter answers
  // on the path alone.
  EXPECT_FALSE(auth.hostTemplate()->error());
  for (const char* host : {"localhost", "http://localhost", "", "api.test"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " at " + host);
      FakeRequest request = requestFor("/", host, method);
      expectNotFound(replyTo(auth.handler(), request));
    }
  }
}

struct InvalidCase {
  const char* name;
  const char* source;
  friend std::ostream& operator<<(std::ostream& out, const InvalidCase& c) { return out << c.name; }
};

class InvalidTemplateTest : public testing::TestWithParam<InvalidCase> {};

// An invalid template has opposite effects at the two entry points. Through the main router its
// host route never matches, so the request is not found; served directly, the subrouter answers
// for any host tried here and only the path decides.
TEST_P(InvalidTemplateTest, HostRouteNeverMatchesSubrouterMatchesOnPath) {
  Router router;
  Router& api = router.addHostRouter(GetParam().source);
  ASSERT_NE(api.hostTemplate(), nullptr);
  EXPECT_EQ(api.hostTemplate()->error(), TemplateError::invalid);
  api.addPath("/generate", named("generate"));

  // The template's own text is among the hosts, which shows that a broken template is not compared
  // literally either.
  for (const char* host : {GetParam().source, "api.test", ""}) {
    SCOPED_TRACE(host);
    FakeRequest throughMain = requestFor("/generate", host);
    expectNotFound(replyTo(router.handler(), throughMain));
    FakeRequest direct = requestFor("/generate", host);
    EXPECT_EQ(replyTo(api.handler(), direct).body, "generate");
    FakeRequest otherPath = requestFor("/chat", host);
    expectNotFound(replyTo(api.handler(), otherPath));
  }
}

// Two cases break the braces, one leaves out the name, one leaves the pattern after the colon
// empty, and "[z-a]" is a range that runs backwards.
INSTANTIATE_TEST_SUITE_P(Templates, InvalidTemplateTest,
                         testing::Values(InvalidCase{"UnbalancedOpen", "{api.test"},
                                         InvalidCase{"UnbalancedClose", "api}.test"},
                                         InvalidCase{"EmptyName", "{}.test"},
                                         InvalidCase{"EmptyPattern", "{v:}.test"},
                                         InvalidCase{"BadRegex", "{v:[z-a]}.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike an invalid template, an unsupported one also blocks the subrouter when it is served
// directly. "a.test" fits "(a|b)" read as a regular expression and "c.test" does not, yet both get
// the not-found reply.
TEST(Subrouter, UnsupportedTemplateMatchesNothing) {
  Router router;
  Router& api = router.addHostRouter("{v:(a|b)}.test");
  ASSERT_NE(api.hostTemplate(), nullptr);
  EXPECT_EQ(api.hostTemplate()->error(), TemplateError::unsupported);
  EXPECT_FALSE(api.hostTemplate()->message().empty());
  api.addPath("/generate", named("generate"));
  for (const char* host : {"a.test", "c.test", ""}) {
    SCOPED_TRACE(host);
    FakeRequest direct = requestFor("/generate", host);
    expectNotFound(replyTo(api.handler(), direct));
    FakeRequest throughMain = requestFor("/generate", host);
    expectNotFound(replyTo(router.handler(), throughMain));
  }
}

// A null template marks a router that was not made by addHostRouter, so callers must test the
// pointer before reading error() or message().
TEST(Router, MadeDirectlyHasNoTemplate) {
  Router router;
  EXPECT_EQ(router.hostTemplate(), nullptr);
}

// Routes are added on this thread while another dispatches; each new list is published whole,
// so the reader sees every route once added, with its own handler, and never loses one.
TEST(Concurrency, RoutesGrowWhileDispatching) {
  constexpr int kRoutes = 200;
  Router router;
  // The waits follow the writer's order, "/rN" before "/sN". "/r" paths are routes of the main
  // router, "/s" paths go through the host route to the subrouter, so both lists are read while
  // they grow.
  std::thread reader([&router] {
    for (int k = 0; k < kRoutes; ++k) {
      for (const std::string prefix : {"/r", "/s"}) {
        std::string path = prefix + std::to_string(k);
        Recorded reply;
        do {
          FakeRequest request = requestFor(path, "api.test");
          reply = replyTo(router.handler(), request);
          // A 404 here means the route is not added yet. The loop ends only on another status, so
          // the writer must add every path the reader waits for.
          if (reply.status == 404) std::this_thread::yield();
        } while (reply.status == 404);
        EXPECT_EQ(reply.status, 200u) << path;
        // Dropping the slash gives the handler's name: "/r7" must answer "r7", so a route paired
        // with another's handler is caught.
        EXPECT_EQ(reply.body, path.substr(1));
      }
      // Asked once per round without a retry: "/s0" was seen in the first round, so a single 404
      // now means that a later addition lost it.
      FakeRequest first = requestFor("/s0", "api.test");
      EXPECT_EQ(replyTo(router.handler(), first).body, "s0");
    }
  });
  // The reference is used in each round below while the main router gains more routes, so growing
  // that list must not move or destroy the subrouter.
  Router& api = router.addHostRouter("api.test");
  for (int k = 0; k < kRoutes; ++k) {
    router.addPath("/r" + std::to_string(k), named("r" + std::to_string(k)));
    api.addPath("/s" + std::to_string(k), named("s" + std::to_string(k)));
    // These hosts never match "api.test"; they lengthen the list, so a search for a later "/r"
    // path has to pass over them.
    router.addHostRouter("h" + std::to_string(k) + ".test");
  }
  // The reader uses the local router by reference, so it must finish before the router is
  // destroyed. Destroying a thread that was not joined would also end the program.
  reader.join();
}

}  // namespace
}  // namespace platform::http
