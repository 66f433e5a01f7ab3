/*
 * Drives ReplyParser with literal HTTP replies and checks what ends up in the ReplyHead, in the
 * body and in the error code. The parse() helper plays the connection's part: it calls start(),
 * then alternates offer() and put() until the reply is done, fails or runs out, and may finish
 * with putEof(). Two tables of cases run through it, one for replies that must be accepted and one
 * for replies that must be refused with a given Beast error. The tests after them cover early
 * refusal, reuse of one parser and head, and the end of the stream.
 */
#include "platform/client/replyHead.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

// Largest head the parser is told to accept. The headOverTheLimit case builds a value of this
// length, so that head goes over whatever the number is.
constexpr std::size_t kLimit = 8192;

// What one run of parse() saw. With no error and done false, the bytes ran out before the reply
// was complete.
struct Parsed {
  boost::system::error_code error;  // the first that is not need_more or need_buffer
  bool headDone = false;
  bool done = false;
  // Read from the parser only once the reply is done, so false on an unfinished reply says nothing
  // about the connection.
  bool keepAlive = false;
  std::string body;
};

// Feeds `reply` a byte at a time, as slowly as a peer may send it, into pieces of 3 bytes; then
// the end of the stream when `closed`.
Parsed parse(ReplyParser& parser, ReplyHead& head, std::string_view reply, bool closed = false) {
  Parsed out;
  parser.start(head, kLimit);
  // Bytes handed over but not yet consumed. They pile up while put() takes nothing, so a token
  // split between bytes is shown again from its start with one byte more.
  std::string pending;
  std::size_t at = 0;
  char piece[3];
  for (;;) {
    // Offered anew before each put(), so sizeof piece minus room() is what this put() alone wrote:
    // with room() at 2, one byte is appended.
    parser.offer(piece, sizeof piece);
    boost::system::error_code ec;
    const std::size_t used = pending.empty() ? 0 : parser.put(pending, ec);
    out.body.append(piece, sizeof piece - parser.room());
    pending.erase(0, used);
    // need_more and need_buffer only ask for more input or more room, so the loop goes on;
    // anything else ends the reply.
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      out.error = ec;
      break;
    }
    // Checked before more input is fed, so a reply complete by its own framing ends without the
    // end of the stream.
    if (parser.done()) break;
    // The rest of pending may be usable already, so it is tried again before a byte is added. Each
    // turn thus either shrinks pending or moves on in reply, which keeps the loop finite.
    if (used > 0) continue;
    if (at == reply.size()) {
      // With nothing received there is no reply to end, so putEof() is not called and error stays
      // clear.
      if (closed && parser.gotSome()) {
        parser.offer(piece, sizeof piece);
        parser.putEof(ec);
        // Kept unfiltered, unlike the errors of put().
        out.error = ec;
      }
      break;
    }
    pending.push_back(reply[at++]);
  }
  out.headDone = parser.headDone();
  out.done = parser.done();
  if (out.done) out.keepAlive = parser.keepAlive();
  return out;
}

struct TakenCase {
  const char* name;
  std::string reply;
  unsigned status;
  std::string body;
  bool keepAlive;
  bool gzipped = false;
  // Null means that no Location is expected: hasLocation must then be false and the text empty.
  const char* location = nullptr;
  // Set for replies with neither a length nor a final chunked coding, which can finish only
  // through putEof().
  bool closed = false;
};

class Taken : public testing::TestWithParam<TakenCase> {};

TEST_P(Taken, KeepsWhatTheClientActsOn) {
  const TakenCase& c = GetParam();
  ReplyParser parser;
  ReplyHead head;
  Parsed out = parse(parser, head, c.reply, c.closed);
  // Comes before the check on done so that a refused reply reports the parser's message.
  ASSERT_FALSE(out.error) << out.error.message();
  ASSERT_TRUE(out.done);
  EXPECT_EQ(head.status, c.status);
  EXPECT_EQ(out.body, c.body);
  EXPECT_EQ(out.keepAlive, c.keepAlive);
  EXPECT_EQ(head.gzipped, c.gzipped);
  EXPECT_EQ(head.hasLocation, c.location != nullptr);
  EXPECT_EQ(head.location, c.location ? c.location : "");
}

// Some expectations rest on small differences. The first Location and the first Content-Encoding
// win, so x-gzip followed by identity still counts as gzipped, while gzip in Transfer-Encoding
// leaves the flag false. Each fold, with the blanks around it, becomes one space: "/a", " \t b "
// and "\tc" give "/a b c". Chunks of 4 and 5 bytes join to "wikipedia", without the extension or
// trailer. When chunked is not the last coding, "0\r\n\r\n" is plain body up to the end of the
// stream. A 204 is done at its head despite Content-Length: 9.
INSTANTIATE_TEST_SUITE_P(
    Replies, Taken,
    testing::Values(
        TakenCase{"lengthAndKeepAlive",
                  "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5\r\n"
                  "Connection: keep-alive\r\n\r\nhello",
                  200, "hello", true},
        TakenCase{"namesInAnyCase",
                  "HTTP/1.1 301 Moved\r\nlOcAtIoN: /next\r\ncontent-LENGTH: 0\r\n\r\n", 301, "",
                  true, false, "/next"},
        TakenCase{
            "firstLocationAndEncodingCount",
            "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nContent-Encoding: x-gzip\r\n"
            "Content-Encoding: identity\r\nContent-Length: 0\r\n\r\n",
            302, "", true, true, "/a"},
        TakenCase{
            "foldedLocationIsOneLine",
            "HTTP/1.1 302 Found\r\nLocation: /a\r\n \t b \r\n\tc\r\nContent-Length: 0\r\n\r\n", 302,
            "", true, false, "/a b c"},
        TakenCase{"equalLengthsInAList",
                  "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", 200,
                  "abc", true},
        TakenCase{"closeAmongTokens",
                  "HTTP/1.1 200 OK\r\nConnection: foo, , CLOSE\r\nContent-Length: 1\r\n\r\nx", 200,
                  "x", false},
        TakenCase{"proxyConnectionCounts",
                  "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 1\r\n\r\nx", 200,
                  "x", false},
        TakenCase{"http10KeptOnlyWhenAsked",
                  "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", 200,
                  "x", true},
        TakenCase{"http10ClosedByDefault", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200,
                  "x", false},
        TakenCase{"noLengthRunsToTheEnd", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "all of it",
                  false, false, nullptr, true},
        TakenCase{"chunkedWithTrailer",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                  "4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Trailer: y\r\n\r\n",
                  200, "wikipedia", true},
        TakenCase{"chunkedNotLastIsNoFraming",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 200,
                  "0\r\n\r\n", false, false, nullptr, true},
        TakenCase{
            "trailerCloseEndsTheConnection",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nConnection: close\r\n\r\n",
            200, "", false},
        TakenCase{"noBodyAfter204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "",
                  true},
        TakenCase{"emptyReason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", 200, "", true},
        TakenCase{"obsTextInReasonAndValue",
                  "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nX-Name: caf\xc3\xa9\tbar\r\nContent-Length: "
                  "0\r\n\r\n",
                  200, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string reply;
  bhttp::error error;
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithBeastsError) {
  ReplyParser parser;
  ReplyHead head;
  // The stream is not closed here, so the error has to come from the bytes themselves; a reply
  // that merely ran out would leave error clear and fail the comparison.
  Parsed out = parse(parser, head, GetParam().reply);
  EXPECT_EQ(out.error, GetParam().error);
  EXPECT_FALSE(out.done);
}

// Neighbouring cases fix which error wins. When a length and a transfer coding meet, the error
// names the later header. An empty element is refused in Content-Length, though the accepted cases
// allow one in Connection. 18446744073709551616 is 2^64, one more than 64 unsigned bits hold. In
// foldOverItsLimit the joined value is about 4200 characters, well under kLimit, so header_limit
// there comes from a smaller limit on folded values.
INSTANTIATE_TEST_SUITE_P(
    Replies, Refused,
    testing::Values(
        RefusedCase{"notHttp", "HELLO THERE\r\n\r\n", bhttp::error::bad_version},
        RefusedCase{"version20", "HTTP/2.0 200 OK\r\n\r\n", bhttp::error::bad_version},
        RefusedCase{"statusWithoutSpace", "HTTP/1.1 200\r\n\r\n", bhttp::error::bad_status},
        RefusedCase{"fourDigitStatus", "HTTP/1.1 2000 OK\r\n\r\n", bhttp::error::bad_status},
        RefusedCase{"controlInReason", "HTTP/1.1 200 O\x01K\r\n\r\n", bhttp::error::bad_reason},
        RefusedCase{"bareCr", "HTTP/1.1 200 OK\rX\r\n\r\n", bhttp::error::bad_line_ending},
        RefusedCase{"spaceBeforeColon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n",
                    bhttp::error::bad_field},
        RefusedCase{"emptyName", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", bhttp::error::bad_field},
        RefusedCase{"foldAsFirstLine", "HTTP/1.1 200 OK\r\n X: v\r\n\r\n", bhttp::error::bad_field},
        RefusedCase{"controlInValue", "HTTP/1.1 200 OK\r\nX: a\x7f\r\n\r\n",
                    bhttp::error::bad_value},
        RefusedCase{"badConnectionList", "HTTP/1.1 200 OK\r\nConnection: a b\r\n\r\n",
                    bhttp::error::bad_value},
        RefusedCase{"lengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
                    bhttp::error::bad_content_length},
        RefusedCase{"emptyLengthElement", "HTTP/1.1 200 OK\r\nContent-Length: 3,,3\r\n\r\n",
                    bhttp::error::bad_content_length},
        RefusedCase{"lengthOverflows",
                    "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
                    bhttp::error::bad_content_length},
        RefusedCase{"twoLengths",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                    bhttp::error::multiple_content_length},
        RefusedCase{"unequalLengthsInAList", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n",
                    bhttp::error::multiple_content_length},
        RefusedCase{"listUnequalToAnEarlierLength",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4, 4\r\n\r\n",
                    bhttp::error::multiple_content_length},
        RefusedCase{"lengthAfterChunked",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
                    bhttp::error::bad_content_length},
        RefusedCase{"codingAfterLength",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n",
                    bhttp::error::bad_transfer_encoding},
        RefusedCase{"foldOverItsLimit",
                    "HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'a') + "\r\n " +
                        std::string(1200, 'b') + "\r\n\r\n",
                    bhttp::error::header_limit},
        RefusedCase{"headOverTheLimit",
                    "HTTP/1.1 200 OK\r\nX: " + std::string(kLimit, 'a') + "\r\n\r\n",
                    bhttp::error::header_limit},
        RefusedCase{"badChunkSize",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
                    bhttp::error::bad_chunk}),
    [](const auto& info) { return std::string(info.param.name); });

// A head that is not HTTP is refused from its first bytes, without waiting for its end.
TEST(ReplyParser, RefusesWhatIsNotHttpBeforeTheHeadEnds) {
  ReplyParser parser;
  ReplyHead head;
  parser.start(head, kLimit);
  boost::system::error_code ec;
  // The input has no blank line, so the head is still open when the refusal comes. A refused put()
  // reports 0 bytes consumed.
  EXPECT_EQ(parser.put("HTTX/1.1 200 OK\r\nServer: x\r\n", ec), 0u);
  EXPECT_EQ(ec, bhttp::error::bad_version);
}

// A connection keeps its parser: nothing of one reply shows in the next.
TEST(ReplyParser, StartsEachReplyAfresh) {
  ReplyParser parser;
  ReplyHead head;
  // This reply sets what the next one must not inherit: a location, the gzip flag, chunked framing
  // and a closing connection.
  Parsed first =
      parse(parser, head,
            "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Encoding: gzip\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.body, "abc");
  EXPECT_FALSE(first.keepAlive);
  // Same parser and same head: the start() inside parse() is the only reset between the two
  // replies.
  Parsed second = parse(parser, head, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(second.done);
  EXPECT_EQ(head.status, 200u);
  EXPECT_FALSE(head.hasLocation);
  EXPECT_FALSE(head.gzipped);
  EXPECT_TRUE(second.keepAlive);
  EXPECT_EQ(second.body, "ok");
}

// A body that runs to the end of the stream is only complete at the end; a shorter one than
// its length is broken.
TEST(ReplyParser, TheEndOfTheStreamEndsOnlyAnUnframedBody) {
  ReplyParser parser;
  ReplyHead head;
  // Two of the five promised bytes arrive before the end.
  Parsed cut = parse(parser, head, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true);
  EXPECT_EQ(cut.error, bhttp::error::partial_message);
  // Begins on a parser that has just failed, so start() must clear an error state too. The stream
  // ends inside a header name.
  Parsed cutHead = parse(parser, head, "HTTP/1.1 200 OK\r\nContent-", true);
  EXPECT_EQ(cutHead.error, bhttp::error::partial_message);
  EXPECT_FALSE(cutHead.headDone);
}

}  // namespace
}  // namespace platform::http
