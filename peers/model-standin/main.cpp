// model-standin: a stand-in for a local model service, for trying the layer end to end and for
// tests. It runs no model; see kUsage for what it answers.

#include "common/args.h"
#include "common/serve.h"
#include "model-standin/standin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Turns the command line into a port and a delay, then serves two routes until a stop signal. main
// checks the settings one after another and leaves through refuse at the first problem, so nothing
// listens before they are valid. delayed wraps an answer function in a coroutine that waits, reads
// the clocks and only then calls it with a Timing. The answer functions themselves are not
// involved in the waiting.
constexpr const char* kUsage =
    "usage: model-standin [--port PORT] [--delay-ms N]\n"
    "\n"
    "A stand-in for a local model service. It runs no model: every answer is made up from\n"
    "the request, so that a test can see exactly what arrived.\n"
    "  POST /api/generate {\"model\":M,\"prompt\":P,\"stream\":false}\n"
    "       answers \"response\": \"[M] you said: P\"\n"
    "  POST /api/chat "
    "{\"model\":M,\"messages\":[{\"role\":...,\"content\":C1},...],\"stream\":false}\n"
    "       answers \"message\": {\"role\":\"assistant\",\n"
    "                           \"content\":\"[M] N messages; you said: C1 | ... | CN\"}\n"
    "Each reply is one JSON object with done true and done_reason \"stop\"; counts are in\n"
    "bytes, durations in nanoseconds. A body that is not a JSON request gets 400\n"
    "{\"error\":\"...\"}.\n"
    "\n"
    "  --port PORT    port to listen on (default 11434)\n"
    "  --delay-ms N   wait N milliseconds before each answer, like a slow model (default 0)\n";

int refuse(const std::string& message) {
  std::cerr << "model-standin: " << message << "\n\n" << kUsage;
  return 2;
}

using Answer = peers::PeerReply (*)(std::string_view, const peers::Timing&);

// The coroutine owns body, so the view given to answer stays valid until the reply is built.
// answer lives in the returned handler instead and is read after the wait, so the handler must
// outlive its running calls.
peers::RouteHandler delayed(Answer answer, std::chrono::milliseconds delay) {
  return [answer, delay](std::string body) -> boost::asio::awaitable<peers::PeerReply> {
    auto arrived = std::chrono::steady_clock::now();
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      // as_tuple hands back a wait error as a value, which is dropped here, so a cancelled wait
      // leads on to the answer and not to an exception.
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // The steady clock does not follow wall-clock changes. A completed wait of 250 ms gives at
    // least 250000000 nanoseconds here.
    auto elapsed = std::chrono::steady_clock::now() - arrived;
    peers::Timing timing{peers::rfc3339(std::chrono::system_clock::now()),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()};
    co_return answer(body, timing);
  };
}

}  // namespace

int main(int argc, char** argv) {
  peers::ParsedArgs args =
      peers::parseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                       {{"port", true}, {"delay-ms", true}});
  if (args.help) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.error.empty()) return refuse(args.error);
  if (!args.positional.empty()) return refuse("unexpected argument " + args.positional.front());
  std::string port = args.valueOr("port", "11434");
  if (!peers::parseNumber(port, 65535)) return refuse("--port needs a number from 0 to 65535");
  // A day at most, so that the value always fits the timer.
  auto delayMs = peers::parseNumber(args.valueOr("delay-ms", "0"), 86'400'000);
  if (!delayMs) return refuse("--delay-ms needs a number of milliseconds (at most 86400000)");
  std::chrono::milliseconds delay(static_cast<std::int64_t>(*delayMs));

  return peers::serveUntilInterrupt("model-standin", port,
                                    {{"/api/generate", delayed(peers::answerGenerate, delay)},
                                     {"/api/chat", delayed(peers::answerChat, delay)}});
}
