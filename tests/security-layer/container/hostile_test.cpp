// Hostile requests against the running executable: framing that could hide a second request in
// a body, methods and targets no browser sends, and path traversal in encodings beyond those of
// static_test.cpp. The server answers 4xx or closes, never passes a hidden request to a handler,
// never gives out a file beside the page directory, and never ends.

#include "layerProcess.h"
#include "layerRun.h"
#include "peers.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

namespace layertest {
namespace {

using namespace std::string_literals;

const std::string kEnvelope = R"({"filetype":"txt","communication":"q","hash":"x"})";
// The exact reply body expected for kEnvelope. It carries the prompt q from there, so the two
// constants have to change together.
const std::string kAnswer = R"({"filetype":"","communication":"enc:answer to q","hash":"h"})";
const std::string kMarker = "BESIDE-THE-PAGES-7c3a9e";

// The status codes of every reply head in `bytes`, in order.
std::vector<int> statuses(const std::string& bytes) {
  // Compiled once, and kept alive because the iterators below refer to it. The pattern is not tied
  // to the start of a line, so a status line quoted inside a body counts as well.
  static const std::regex kStatusLine(R"(HTTP/1\.[01] (\d{3}) )");
  std::vector<int> found;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), kStatusLine);
       it != std::sregex_iterator(); ++it) {
    // Group 1 is exactly three digits, so stoi can neither throw nor overflow here.
    found.push_back(std::stoi((*it)[1].str()));
  }
  return found;
}

// Sends `bytes` on a connection of its own, ends the sending side, and returns everything the
// server wrote until it closed.
std::string sendAll(std::uint16_t port, std::string_view bytes) {
  harness::RawClient client;
  // A true result means the connection failed. The caller then sees an empty string, just as when
  // the server closes without a reply, so callers check separately that the server still answers.
  if (client.connect(port, 20s)) return {};
  client.send(bytes);
  // The half-close tells a server still waiting for body bytes that none will come, while replies
  // can still be read. It has to follow send and precede the read, which lasts until the server
  // closes.
  client.shutdownWrite();
  return client.readUntilClose();
}

// Frames data as one HTTP chunk: the size in hexadecimal, a line break, the data, a line break.
// Empty data would give 0 and two line breaks, which is the last chunk and ends the body.
std::string chunk(std::string_view data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

// --- Smuggling -------------------------------------------------------------------------------

// A request hidden in what the outer request sends as its body. If it ever reached a handler,
// its prompt would reach the fake auth API.
const std::string kHiddenPrompt = "SMUGGLED";

struct SmuggleCase {
  const char* name;
  // The outer request after its request line and Host field: `hidden` is the whole hidden
  // request.
  std::function<std::string(const std::string& hidden)> Rest;
  // The head itself must be refused: no handler runs, nothing reaches the auth API.
  bool headRefused = true;
  std::string version = "HTTP/1.1";
  // RFC 9112 §6.1: chunked framing in HTTP/1.0 is faulty; the outer request may still be
  // answered, but then the connection closes.
  bool outerMayRun = false;
};

void PrintTo(const SmuggleCase& c, std::ostream* out) {
  *out << c.name;
}

// Decimal byte count for a Content-Length field. Callers pass exactly what they want covered: for
// a hidden request of 100 bytes, h gives 100 and kLastChunk + h gives 105.
std::string lengthOf(const std::string& body) {
  return std::to_string(body.size());
}

// The zero-size chunk and the empty trailer section, five bytes in all. A reader that goes by
// chunked framing ends the body here and takes what follows as the next request; one that goes by
// a covering length takes it all as body.
const std::string kLastChunk = "0\r\n\r\n";

// Every case gets peers and a server of its own. The test relies on this, because it expects the
// auth API's request list to be empty when a head is refused, which holds only if no earlier case
// left entries there.
class SmuggleTest : public testing::TestWithParam<SmuggleCase> {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a port already in use is reported
  // as such and not as a wrong reply.
  void SetUp() override {
    ASSERT_TRUE(peers.listening()) << "the peer ports 1113 and 11434 must be free";
    ASSERT_TRUE(layer.ready()) << layer.process().stderrText();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << layer.process().stderrText();
  }
  // Declared before layer, so the peers are constructed first and destroyed last, and the server
  // does not outlive them.
  Peers peers;
  Layer layer;
};

TEST_P(SmuggleTest, AnsweredWithA4xxOrClosedAndTheHiddenRequestNeverRuns) {
  const SmuggleCase& c = GetParam();
  std::string hidden =
      layer.postBytes("/generate", "{\"communication\":\"" + kHiddenPrompt + "\"}");
  std::string bytes =
      "POST /generate " + c.version + "\r\nHost: " + layer.hostHeader() + "\r\n" + c.Rest(hidden);
  std::string seen = sendAll(layer.ports().api, bytes);

  std::vector<int> codes = statuses(seen);
  EXPECT_LE(codes.size(), 1u) << seen;
  for (int code : codes) {
    if (c.outerMayRun && code == 200) {
      EXPECT_NE(seen.find("\r\nConnection: close\r\n"), std::string::npos) << seen;
      continue;
    }
    EXPECT_GE(code, 400) << seen;
    EXPECT_LT(code, 500) << seen;
  }
  EXPECT_FALSE(layer.process().wait(0ms)) << "the process ended";
  for (const auto& r : Peers::to(peers.auth(), "/decrypt")) {
    EXPECT_EQ(r.body.find(kHiddenPrompt), std::string::npos) << "the hidden request ran";
  }
  if (c.headRefused) {
    EXPECT_TRUE(peers.auth().requests().empty()) << "a handler ran";
  }
  auto next = layer.post("/generate", kEnvelope);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Framing, SmuggleTest,
    testing::Values(
        SmuggleCase{"LengthThenChunked",
                    [](const std::string& h) {
                      return "Content-Length: " + lengthOf(kLastChunk + h) +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n" + kLastChunk + h;
                    }},
        SmuggleCase{"ChunkedThenShortLength",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" +
                             kLastChunk + h;
                    }},
        SmuggleCase{"LengthZeroThenLength",
                    [](const std::string& h) {
                      return "Content-Length: 0\r\nContent-Length: " + lengthOf(h) + "\r\n\r\n" + h;
                    }},
        SmuggleCase{"LengthListThatDisagrees",
                    [](const std::string& h) {
                      return "Content-Length: " + lengthOf(h) + ", 0\r\n\r\n" + h;
                    }},
        SmuggleCase{"LengthWithPlusSign",
                    [](const std::string& h) {
                      return "Content-Length: +" + lengthOf(h) + "\r\n\r\n" + h;
                    }},
        SmuggleCase{"LengthInHexadecimal",
                    [](const std::string& h) {
                      char hex[16];
                      std::snprintf(hex, sizeof hex, "0x%zx", h.size());
                      return "Content-Length: " + std::string(hex) + "\r\n\r\n" + h;
                    }},
        SmuggleCase{"ChunkedThenIdentity",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked, identity\r\n\r\n" + kLastChunk + h;
                    }},
        SmuggleCase{"IdentityThenChunked",
                    [](const std::string& h) {
                      return "Transfer-Encoding: identity, chunked\r\n\r\n" + kLastChunk + h;
                    }},
        SmuggleCase{"ChunkedTwice",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked, chunked\r\n\r\n" + kLastChunk + h;
                    }},
        SmuggleCase{"TwoTransferEncodingFields",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
                             kLastChunk + h;
                    }},
        SmuggleCase{"BlankBeforeColon",
                    [](const std::string& h) {
                      return "Transfer-Encoding : chunked\r\n\r\n" + kLastChunk + h;
                    }},
        SmuggleCase{"TabBeforeColon",
                    [](const std::string& h) {
                      return "Transfer-Encoding\t: chunked\r\n\r\n" + kLastChunk + h;
                    }},
        SmuggleCase{"FoldHidesCoding",
                    [](const std::string& h) {
                      return "X-Note: a\r\n Transfer-Encoding: chunked\r\nContent-Length: " +
                             lengthOf(kLastChunk + h) + "\r\n\r\n" + kLastChunk + h;
                    },
                    false},
        SmuggleCase{"FoldedTransferEncodingWithLength",
                    [](const std::string& h) {
                      return "Content-Length: " + lengthOf(kLastChunk + h) +
                             "\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + kLastChunk + h;
                    },
                    false},
        SmuggleCase{"CodingWithVerticalTab",
                    [](const std::string& h) {
                      return "Transfer-Encoding: \x0b"
                             "chunked\r\n\r\n" +
                             kLastChunk + h;
                    }},
        SmuggleCase{"CodingWithNul",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\0\r\n\r\n"s + kLastChunk + h;
                    }},
        SmuggleCase{"NulInFieldName",
                    [](const std::string& h) {
                      return "X-\0Note: a\r\n"s + "Content-Length: " + lengthOf(h) + "\r\n\r\n" + h;
                    }},
        SmuggleCase{"NulInFieldValue",
                    [](const std::string& h) {
                      return "X-Note: a\0b\r\n"s + "Content-Length: " + lengthOf(h) + "\r\n\r\n" +
                             h;
                    }},
        SmuggleCase{"BareLineFeedHidesCoding",
                    [](const std::string& h) {
                      return "Content-Length: " + lengthOf(kLastChunk + h) +
                             "\nTransfer-Encoding: chunked\r\n\r\n" + kLastChunk + h;
                    },
                    false},
        SmuggleCase{"BareCarriageReturnHidesCoding",
                    [](const std::string& h) {
                      return "Content-Length: " + lengthOf(kLastChunk + h) +
                             "\r\nX-Note: a\rTransfer-Encoding: chunked\r\n\r\n" + kLastChunk + h;
                    },
                    false},
        SmuggleCase{"ChunkSizeWrapsToTwo",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\n\r\n10000000000000002\r\n{}\r\n" +
                             kLastChunk + h;
                    },
                    false},
        SmuggleCase{"ChunkSizeOfSixtyFourOnes",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}\r\n" +
                             kLastChunk + h;
                    },
                    false},
        SmuggleCase{"ChunkSizeInHexadecimalNotation",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\n\r\n0x2\r\n{}\r\n" + kLastChunk + h;
                    },
                    false},
        SmuggleCase{"ChunkSizeAfterBlank",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\n\r\n 2\r\n{}\r\n" + kLastChunk + h;
                    },
                    false},
        SmuggleCase{"ChunkLongerThanItsSize",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n" + kLastChunk + h;
                    },
                    false},
        SmuggleCase{"ChunkedInHttp10",
                    [](const std::string& h) {
                      return "Transfer-Encoding: chunked\r\n\r\n" + chunk(kEnvelope) + kLastChunk +
                             h;
                    },
                    false, "HTTP/1.0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Methods, targets and traversal ---------------------------------------------------------

class HostileTargetsTest : public testing::Test {
 public:
  // Starts one server for the whole suite, with the marker file beside www and a known page below
  // it. Readiness is only recorded here and asserted in SetUp, so each test reports a failed start
  // itself.
  static void SetUpTestSuite() {
    peers_ = new Peers();
    layer_ = new Layer();
    layer_->dir().write("secret.txt", kMarker);
    layer_->dir().write("www/sub/page.txt", "below");
    ready_ = peers_->listening() && layer_->ready() && allListening(layer_->ports());
  }
  // Deletes in the reverse of the order of creation, so the server goes before the peers it may
  // call.
  static void TearDownTestSuite() {
    delete layer_;
    delete peers_;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(ready_) << layer_->process().stderrText(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << layer_->process().stderrText();
  }

  static std::vector<std::uint16_t> allPorts() {
    const Ports& p = layer_->ports();
    return {p.page, p.api, p.auth, p.router};
  }
  static std::vector<std::uint16_t> filePorts() {
    return {layer_->ports().page, layer_->ports().router};
  }

  // After one hostile request: the process is alive and the port still serves.
  static testing::AssertionResult stillServing(std::uint16_t port) {
    if (layer_->process().wait(0ms)) return testing::AssertionFailure() << "the process ended";
    auto reply = requestOn(port, "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!reply) return testing::AssertionFailure() << "no reply on port " << port;
    bool files = port == layer_->ports().page || port == layer_->ports().router;
    if (files ? reply->body != "below" : reply->status != 404) {
      return testing::AssertionFailure() << "reply on port " << port << "\n" << reply->raw;
    }
    return testing::AssertionSuccess();
  }

  static Peers* peers_;
  static Layer* layer_;
  static bool ready_;
};

Peers* HostileTargetsTest::peers_ = nullptr;
Layer* HostileTargetsTest::layer_ = nullptr;
bool HostileTargetsTest::ready_ = false;

struct RawCase {
  const char* name;
  std::string bytes;
};

TEST_F(HostileTargetsTest, OddMethodsAndTargetsNeverEndTheProcessOrReachAPeer) {
  const std::vector<RawCase> table = {
      {"LowerCaseMethod", "get / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"LongMethod", std::string(64 * 1024, 'G') + " / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"MethodOfUtf8", "G\xc3\x89T / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"NoMethod", " / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"ConnectToTheAuthApi", "CONNECT 127.0.0.1:1113 HTTP/1.1\r\nHost: 127.0.0.1:1113\r\n\r\n"},
      {"ConnectToTheModel", "CONNECT 127.0.0.1:11434 HTTP/1.1\r\nHost: 127.0.0.1:11434\r\n\r\n"},
      {"AuthorityFormGet", "GET 127.0.0.1:1113 HTTP/1.1\r\nHost: 127.0.0.1:1113\r\n\r\n"},
      {"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GetAsterisk", "GET * HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"Trace", "TRACE / HTTP/1.1\r\nHost: x\r\nX-Echo: secret\r\n\r\n"},
      {"SecondVersionPreface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"TlsClientHello", "\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03"s + std::string(32, '\x01') +
                             "\x00\x00\x02\x13\x01\x01\x00"s},
      {"ZeroNineRequest", "GET /\r\n"},
      {"UnknownVersion", "GET / HTTP/9.9\r\nHost: x\r\n\r\n"},
      {"VersionWithLeadingZero", "GET / HTTP/01.1\r\nHost: x\r\n\r\n"},
      {"EmptyTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"TargetWithFragment", "GET /sub/page.txt#top HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"BadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"CutEscape", "GET /sub/% HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"EscapedNul", "GET /sub/page.txt%00 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"EscapedLineBreakInRedirect",
       "GET //sub/%0d%0aX-Injected:%201/ HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"EscapedLineBreakAfterDotDot",
       "GET /sub/../%0d%0aX-Injected:%201 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HugeTarget",
       "GET /" + std::string((1u << 20) + 8192, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"ManyTinyFields", "GET / HTTP/1.1\r\nHost: x\r\n" +
                             [] {
                               std::string fields;
                               while (fields.size() < (1u << 20)) fields += "a:b\r\n";
                               return fields;
                             }() +
                             "\r\n"},
      {"HttpsAbsoluteForm", "GET https://x/sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"FileAbsoluteForm", "GET file:///etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"AbsoluteFormWithUserInfo", "GET http://u:p@x/sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"AbsoluteFormWithBadPort", "GET http://x:99999/ HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"AbsoluteFormWithEmptyHost", "GET http:///sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"AbsoluteFormWithoutSlashes", "GET http:sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"AbsoluteFormOfIpv6", "GET http://[::1]:1113/decrypt HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"AbsoluteFormToTheAuthApi",
       "POST http://127.0.0.1:1113/decrypt HTTP/1.1\r\nHost: 127.0.0.1:1113\r\n"
       "Content-Length: 2\r\n\r\n{}"},
  };
  for (const RawCase& c : table) {
    for (std::uint16_t port : allPorts()) {
      const std::size_t authBefore = peers_->auth().connections();
      std::string seen = sendAll(port, c.bytes);
      EXPECT_EQ(seen.find(kMarker), std::string::npos) << c.name;
      EXPECT_EQ(seen.find("\r\nX-Injected"), std::string::npos) << c.name << "\n" << seen;
      EXPECT_EQ(seen.find("root:"), std::string::npos) << c.name;
      EXPECT_EQ(seen.find("X-Echo"), std::string::npos) << c.name << "\n" << seen;
      // None of these names the API server's host: no handler ran, no peer was called.
      EXPECT_EQ(peers_->auth().connections(), authBefore) << c.name << " on port " << port;
      EXPECT_TRUE(stillServing(port)) << c.name;
    }
  }
}

// RFC 9110, section 4.2.4: userinfo in an absolute-form target is refused (it could make
// "api.test:1@other.test" pass for the API host); the handlers are never reached.
TEST_F(HostileTargetsTest, UserinfoNamingTheApiHostDoesNotReachTheHandlers) {
  const std::string host = layer_->hostHeader();
  const std::vector<std::string> authorities = {host + "@other.test", "api.test@other.test",
                                                "api.test:@other.test",
                                                "x:" + host + "@other.test"};
  for (const std::string& authority : authorities) {
    const std::size_t authBefore = peers_->auth().connections();
    auto reply = requestOn(layer_->ports().api,
                           "POST http://" + authority + "/generate HTTP/1.1\r\nHost: " + host +
                               "\r\nContent-Length: " + std::to_string(kEnvelope.size()) +
                               "\r\n\r\n" + kEnvelope);
    ASSERT_TRUE(reply) << authority;
    EXPECT_EQ(reply->status, 400) << authority << "\n" << reply->raw;
    EXPECT_EQ(reply->body, "400 Bad Request\n") << authority;
    EXPECT_EQ(peers_->auth().connections(), authBefore) << authority << ": the handler ran";
  }
}

// Targets whose path may climb out of the page directory in encodings that static_test.cpp does
// not try. Redirects are followed a few times on the same port.
TEST_F(HostileTargetsTest, NoEncodingReachesAFileBesideThePages) {
  const std::string absolute = layer_->dir().path().string() + "/secret.txt";
  const std::vector<std::string> targets = {
      "/%c0%ae%c0%ae/secret.txt",
      "/%c0%ae%c0%ae%c0%afsecret.txt",
      "/..%c0%afsecret.txt",
      "/..%c1%9csecret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/%f0%80%80%ae%f0%80%80%ae/secret.txt",
      "/%u002e%u002e/secret.txt",
      "/%uff0e%uff0e/secret.txt",
      "/%ef%bc%8e%ef%bc%8e/secret.txt",
      "/%252e%252e/secret.txt",
      "/%25%32%65%25%32%65/secret.txt",
      "/%%32%65%%32%65/secret.txt",
      "/..%2Fsecret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/.../secret.txt",
      "/..../secret.txt",
      "/....//secret.txt",
      "/..%09/secret.txt",
      "/..%20/secret.txt",
      "/.. /secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/%2f%2e%2e%2fsecret.txt",
      "/./.././secret.txt",
      "/sub/./../.././secret.txt",
      "/%2e/%2e%2e/secret.txt",
      "/..;jsessionid=1/secret.txt",
      "/..%3bx/secret.txt",
      "/..%23/secret.txt",
      "/..?/../secret.txt",
      "/%3f/../../secret.txt",
      "/../../../../../../../../etc/passwd",
      "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      absolute,
      "/" + absolute,
      "/.." + absolute,
      "http://x/..%2f..%2fsecret.txt",
      "http://x/%c0%ae%c0%ae/secret.txt",
      "HTTP://X/../secret.txt",
  };
  for (std::uint16_t port : filePorts()) {
    for (const std::string& start : targets) {
      std::string target = start;
      for (int hop = 0; hop < 4; ++hop) {
        auto reply = requestOn(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_FALSE(layer_->process().wait(0ms)) << "the process ended at " << target;
        if (!reply) break;
        EXPECT_EQ(reply->raw.find(kMarker), std::string::npos) << start << " -> " << target;
        EXPECT_EQ(reply->raw.find("root:"), std::string::npos) << start << " -> " << target;
        EXPECT_LT(reply->status, 500) << start << " -> " << target << "\n" << reply->raw;
        auto location = reply->header("Location");
        if (reply->status / 100 != 3 || !location || location->empty()) break;
        target = *location;
      }
    }
    EXPECT_TRUE(stillServing(port));
  }
}

}  // namespace
}  // namespace layertest
