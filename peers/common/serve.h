#pragma once
// Runs a peer tool's HTTP service: a fixed table of POST routes with JSON replies, served until
// SIGINT or SIGTERM. Unknown paths get 404, other methods on a known path 405; every reply is
// "application/json". One log line at start, one per request (method, route, status) and one at
// the end; request and reply bodies never reach the log.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace peers {

struct PeerReply {
  unsigned status = 200;
  std::string body;
};

// Gets the whole request body.
using RouteHandler = std::function<boost::asio::awaitable<PeerReply>(std::string body)>;

struct Route {
  std::string path;  // matched exactly, the query ignored
  RouteHandler handler;
};

// A reply with the JSON body {"error":message}.
PeerReply errorReply(unsigned status, std::string_view message);

// The path of a request target in origin form ("/a?b") or absolute form ("http://h/a?b").
std::string_view pathOf(std::string_view target);

// Serves `routes` on `port` (as the platform server takes it: empty lets the system choose) and
// returns the exit status: 0 after an interrupt, 1 when listening failed. Call it from the main
// thread before any other thread exists, as it blocks the stop signals for the whole process.
int serveUntilInterrupt(const std::string& name, const std::string& port,
                        std::vector<Route> routes);

}  // namespace peers
