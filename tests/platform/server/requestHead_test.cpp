// The head checks from bytes alone: the parser is fed the head, then the checks decide between
// the handler and a refusal.

#include "platform/server/requestHead.h"

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::http::serving::refuseHead;
using platform::http::serving::RequestParser;
using platform::http::serving::statusForUnreadHead;

// The two fields are read together: unparsed with no status means the connection ends without an
// answer, unparsed with a status is a refusal for a head that could not be read, and parsed
// without a status means the handler would run.
struct Verdict {
  bool parsed = false;
  std::optional<unsigned> status;
};

// Parses `head` whole, as the connection does, and returns what the server would answer.
Verdict judge(const std::string& head, std::size_t headLimit = 1 << 20) {
  // The parser gets the same limit as the later check. Its own body limit is taken away, so that
  // no declared length can fail the parse here.
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(headLimit));
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(head), ec);
  // A head cut short is what a connection sees as the client going away in its middle.
  if (ec == boost::beast::http::error::need_more) ec = boost::beast::http::error::partial_message;
  // After a parse error only the error code chooses the answer, and refuseHead never sees the
  // half-filled parser.
  if (ec) return {false, statusForUnreadHead(ec)};
  // The count of bytes the parser took goes along, because the head's size can be judged only
  // against what was really consumed.
  return {true, refuseHead(parser, used, headLimit)};
}

TEST(RequestHead, ChecksDecideBetweenTheHandlerAndARefusal) {
  struct Case {
    const char* name;
    std::string head;
    bool parsed;
    std::optional<unsigned> status;
  };
  const std::string host = "Host: t\r\n";
  // The third column tells who refuses. Two Host fields parse and are then refused by the check
  // (true, 400), while disagreeing lengths already fail in the parser (false, 400).
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\n" + host + "\r\n", true, std::nullopt},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", true, std::nullopt},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", true, std::nullopt},
      {"IP literal with port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", true, std::nullopt},
      {"agreeing lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n", true,
       std::nullopt},
      {"chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", true,
       std::nullopt},
      {"missing Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", true, 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true, 400},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", true, 400},
      {"transfer coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       400},
      {"coding other than chunked",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", true, 400},
      {"two Transfer-Encoding fields",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, 400},
      {"length beside chunked",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, 400},
      {"lengths that disagree",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", false, 400},
      {"not a request line", "HELLO\r\n\r\n", false, 400},
      {"unknown version", "GET / HTTP/2.0\r\n" + host + "\r\n", false, 400},
      {"incomplete head", "GET / HTTP/1.1\r\nHo", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Verdict verdict = judge(c.head);
    EXPECT_EQ(verdict.parsed, c.parsed) << c.name;
    EXPECT_EQ(verdict.status, c.status) << c.name;
  }
}

TEST(RequestHead, TheWholeHeadSizeDecidesAgainstTheLimit) {
  const std::size_t limit = 4096;
  // The text around the fill is 37 bytes, so with a limit of 4096 the heads are 3896 + 37 = 3933
  // and 4296 + 37 = 4333 bytes, one on each side.
  auto sized = [](std::size_t fill) {
    return "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(fill, 'f') + "\r\n\r\n";
  };
  EXPECT_EQ(judge(sized(limit - 200), limit).status, std::nullopt);
  Verdict over = judge(sized(limit + 200), limit);
  // Whether the head parsed is left open here, since either step may be the one that yields 431.
  EXPECT_EQ(over.status, 431u);
}

}  // namespace
