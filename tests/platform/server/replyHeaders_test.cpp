// The headers a handler sets, as they reach the wire: its "Connection: close" ends the
// connection after the reply, its Date replaces the server's, framing headers stay the server's,
// a later value replaces an earlier one, and nothing set after the reply has started counts.
// Two requests arrive at once on one connection (a socket pair handed to the server), so that
// whether the connection stayed open shows as the second reply.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/server/runtime.h"
#include "platform/server/server.h"
#include "platform/text/ascii.h"

namespace {

namespace asio = boost::asio;
using platform::http::Reply;
using platform::http::Request;
using platform::http::Runtime;
using platform::http::Server;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HeaderCase {
  const char* name;
  Headers before;  // set before the reply
  Headers after;   // set once it is sent
  std::size_t replies;
  std::vector<std::string> present;  // lines of the first reply, each name there only once
  std::vector<std::string> absent;   // names not in the first reply
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
  *out << c.name;
}

struct WireReply {
  std::vector<std::string> lines;  // the header lines
  std::string body;
};

// The replies on the wire one after another, each framed by its Content-Length.
std::vector<WireReply> splitReplies(std::string_view wire) {
  std::vector<WireReply> replies;
  while (!wire.empty()) {
    std::size_t end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    WireReply reply;
    std::size_t length = 0;
    std::string_view head = wire.substr(0, end + 2);
    head.remove_prefix(head.find("\r\n") + 2);  // the status line
    while (!head.empty()) {
      std::string_view line = head.substr(0, head.find("\r\n"));
      head.remove_prefix(line.size() + 2);
      if (platform::text::equalsIgnoringCase(line.substr(0, 15), "Content-Length:")) {
        length = std::stoul(std::string(line.substr(15)));
      }
      reply.lines.emplace_back(line);
    }
    wire.remove_prefix(end + 4);
    reply.body = std::string(wire.substr(0, length));
    wire.remove_prefix(std::min(length, wire.size()));
    replies.push_back(std::move(reply));
  }
  return replies;
}

std::size_t countNamed(const WireReply& reply, std::string_view name) {
  std::size_t count = 0;
  for (const std::string& line : reply.lines) {
    std::string_view lineName = std::string_view(line).substr(0, line.find(':'));
    if (platform::text::equalsIgnoringCase(lineName, name)) ++count;
  }
  return count;
}

class ReplyHeaders : public testing::TestWithParam<HeaderCase> {};

TEST_P(ReplyHeaders, ReachTheWireAsTheHandlerMeantThem) {
  const HeaderCase& c = GetParam();
  Runtime runtime(1);
  runtime.start();
  Server server(runtime, "", [&c](Request&, Reply& reply) -> asio::awaitable<void> {
    for (const auto& [name, value] : c.before) reply.setHeader(name, value);
    co_await reply.send(200, "ok");
    for (const auto& [name, value] : c.after) reply.setHeader(name, value);
  });
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_FALSE(server.serveConnected(ends[1]));
  timeval wait{10, 0};
  ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string requests = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(ends[0], requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  ::shutdown(ends[0], SHUT_WR);
  std::string wire;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(ends[0], buffer, sizeof buffer, 0)) > 0) wire.append(buffer, n);
  ::close(ends[0]);
  ASSERT_EQ(n, 0) << "the server neither closed nor answered in time";

  std::vector<WireReply> replies = splitReplies(wire);
  ASSERT_EQ(replies.size(), c.replies) << wire;
  const WireReply& first = replies.front();
  EXPECT_EQ(first.body, "ok") << wire;
  for (const std::string& line : c.present) {
    EXPECT_NE(std::find(first.lines.begin(), first.lines.end(), line), first.lines.end())
        << line << " missing in\n"
        << wire;
    EXPECT_EQ(countNamed(first, line.substr(0, line.find(':'))), 1u) << line << " in\n" << wire;
  }
  for (const std::string& name : c.absent) EXPECT_EQ(countNamed(first, name), 0u) << wire;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyHeaders,
    testing::Values(
        HeaderCase{"HandlerCloses", {{"Connection", "close"}}, {}, 1, {"Connection: close"}, {}},
        HeaderCase{"CloseInAList",
                   {{"connection", "keep-alive, CLOSE"}},
                   {},
                   1,
                   {"Connection: close"},
                   {}},
        HeaderCase{"NoCloseToken", {{"Connection", "closed, x-close"}}, {}, 2, {}, {"Connection"}},
        HeaderCase{"OwnDate",
                   {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
                   {},
                   2,
                   {"Date: Thu, 01 Jan 1970 00:00:00 GMT"},
                   {}},
        HeaderCase{"FramingStaysTheServers",
                   {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}},
                   {},
                   2,
                   {"Content-Length: 2"},
                   {"Transfer-Encoding"}},
        HeaderCase{"LaterValueReplaces",
                   {{"X-A", "1"}, {"X-B", "b"}, {"x-a", "2"}},
                   {},
                   2,
                   {"x-a: 2"},
                   {}},
        HeaderCase{"SetAfterTheReplyIgnored",
                   {},
                   {{"X-Late", "yes"}, {"Connection", "close"}},
                   2,
                   {},
                   {"X-Late", "Connection"}}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

}  // namespace
