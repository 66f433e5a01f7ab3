// load-client: the benchmarks' own HTTP/1.1 client, for the figures wrk cannot take. Loopback
// only; every command stops by itself after its count or its time limit, whichever comes first.
//
//   seq       Timed sequences on kept-alive connections, one after another: each iteration
//             makes every --step in order; prints the p50, p99 and mean of the iterations.
//   fill      Bounded concurrent POSTs of one step (to fill the conversation history); any
//             status counts, only a broken round trip is an error.
//   hold      Opens N connections, makes one request on each, then holds them idle; reads the
//             summed VmRSS of --pids before and after.
//   inflight  Opens N connections and sends one request on each without waiting; one second
//             after the last is sent reads VmRSS and Threads of --pids, then waits for every
//             answer.
//   chat-body Prints the body the layer sends upstream for /chat with N equal history entries.
//
// A step is HOST:PORT,HOSTHEADER,PATH,BODYFILE (an empty BODYFILE makes it a GET).

#include "platform/json/json.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using IoError = boost::system::error_code;

// Every awaited operation yields its error code as the first tuple element instead of throwing.
// The coroutines below are spawned detached, which would drop an exception, so a failed connection
// would never reach the counters.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

constexpr const char* kUsage =
    "usage: load-client seq --step STEP [--step STEP ...] [--count N] [--seconds S] [--warmup N]\n"
    "       load-client fill --step STEP [--connections C] [--count N] [--seconds S]\n"
    "       load-client hold --step STEP --connections N [--pids P,...] [--hold-seconds S]\n"
    "       load-client inflight --step STEP --connections N [--pids P,...] [--seconds S]\n"
    "       load-client chat-body --entries N [--content TEXT] [--model M]\n"
    "STEP is HOST:PORT,HOSTHEADER,PATH,BODYFILE; an empty BODYFILE makes the request a GET.\n";

struct Step {
  tcp::endpoint endpoint;
  std::string target;   // HOST:PORT as given
  std::string request;  // the whole request, head and body
};

struct Options {
  std::string command;
  std::vector<std::string> steps;
  std::map<std::string, std::string> values;

  std::int64_t number(const std::string& name, std::int64_t fallback) const {
    auto it = values.find(name);
    if (it == values.end()) return fallback;
    return std::stoll(it->second);
  }
  std::string text(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

std::optional<Options> parseOptions(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return std::nullopt;
    name = name.substr(2);
    std::string value = argv[++i];
    if (name == "step") {
      options.steps.push_back(value);
    } else {
      options.values[name] = value;
    }
  }
  return options;
}

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece. parseStep
// relies on this, since a GET step ends in a comma and must still count four parts.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Opened in binary so that the bytes sent, and the Content-Length counted from them, are exactly
// those on disk.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<Step> parseStep(const std::string& text) {
  std::vector<std::string> parts = split(text, ',');
  if (parts.size() != 4) return std::nullopt;
  std::size_t colon = parts[0].rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  IoError ec;
  asio::ip::address address = asio::ip::make_address(parts[0].substr(0, colon), ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  Step step;
  step.endpoint =
      tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(parts[0].substr(colon + 1))));
  step.target = parts[0];
  std::string body;
  if (!parts[3].empty()) {
    std::optional<std::string> content = readFile(parts[3]);
    if (!content) return std::nullopt;
    body = std::move(*content);
  }
  std::string& request = step.request;
  request =
      (parts[3].empty() ? "GET " : "POST ") + parts[2] + " HTTP/1.1\r\nHost: " + parts[1] + "\r\n";
  if (!parts[3].empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return step;
}

std::optional<std::vector<Step>> parseSteps(const Options& options) {
  std::vector<Step> steps;
  for (const std::string& text : options.steps) {
    std::optional<Step> step = parseStep(text);
    if (!step) {
      std::cerr << "load-client: bad step (or not loopback, or unreadable body): " << text << "\n";
      return std::nullopt;
    }
    steps.push_back(std::move(*step));
  }
  if (steps.empty()) {
    std::cerr << "load-client: no --step given\n";
    return std::nullopt;
  }
  return steps;
}

// One kept-alive connection used by blocking calls; reconnects when the peer announced close.
class SyncConnection {
 public:
  // Nothing is connected yet; the first exchange does that, and so pays for the handshake.
  SyncConnection(asio::io_context& io, tcp::endpoint endpoint) : socket_(io), endpoint_(endpoint) {}

  // Sends `request` and reads the reply; returns its status, 0 on a broken round trip.
  unsigned roundTrip(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      IoError ec;
      if (!socket_.is_open()) {
        socket_.connect(endpoint_, ec);
        if (ec) {
          socket_.close(ec);
          return 0;
        }
        socket_.set_option(tcp::no_delay(true), ec);
      }
      asio::write(socket_, asio::buffer(request), ec);
      if (!ec) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(socket_, buffer_, parser, ec);
        if (!ec) {
          if (!parser.get().keep_alive()) socket_.close(ec);
          return parser.get().result_int();
        }
      }
      // A kept-alive connection the peer has just closed: once more on a new one.
      socket_.close(ec);
      buffer_.clear();
    }
    return 0;
  }

 private:
  tcp::socket socket_;
  tcp::endpoint endpoint_;
  beast::flat_buffer buffer_;
};

double percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int runSeq(const Options& options) {
  std::optional<std::vector<Step>> steps = parseSteps(options);
  if (!steps) return 2;
  const std::int64_t count = options.number("count", 10'000);
  const std::int64_t warmup = options.number("warmup", 100);
  const auto until = Clock::now() + std::chrono::seconds(options.number("seconds", 10));

  asio::io_context io;
  // One connection per peer, shared by the steps that go to it, as the layer's pool does.
  std::map<std::string, std::unique_ptr<SyncConnection>> connections;
  std::vector<SyncConnection*> byStep;
  for (const Step& step : *steps) {
    auto& slot = connections[step.target];
    if (!slot) slot = std::make_unique<SyncConnection>(io, step.endpoint);
    byStep.push_back(slot.get());
  }

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < warmup + count && Clock::now() < until; ++i) {
    const auto start = Clock::now();
    for (std::size_t s = 0; s < steps->size(); ++s) {
      unsigned status = byStep[s]->roundTrip((*steps)[s].request);
      if (status != 200) {
        std::cerr << "load-client: step " << s + 1 << " answered status " << status << "\n";
        return 1;
      }
    }
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    if (i >= warmup) micros.push_back(took.count());
  }
  if (micros.empty()) {
    std::cerr << "load-client: no timed iteration within the time limit\n";
    return 1;
  }
  double sum = 0;
  for (double m : micros) sum += m;
  std::sort(micros.begin(), micros.end());
  std::printf("iterations=%zu p50_us=%.1f p99_us=%.1f mean_us=%.1f max_us=%.1f\n", micros.size(),
              percentile(micros, 0.50), percentile(micros, 0.99),
              sum / static_cast<double>(micros.size()), micros.back());
  return 0;
}

int runFill(const Options& options) {
  std::optional<std::vector<Step>> steps = parseSteps(options);
  if (!steps) return 2;
  const Step& step = steps->front();
  const std::int64_t count = options.number("count", 1000);
  const auto threads = static_cast<int>(options.number("connections", 16));
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(options.number("seconds", 60));

  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> byClass[6] = {};  // [0] broken round trips, [n] status n00-n99
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      asio::io_context io;
      SyncConnection connection(io, step.endpoint);
      while (next.fetch_add(1) < count && Clock::now() < until) {
        unsigned status = connection.roundTrip(step.request);
        byClass[status >= 100 && status < 600 ? status / 100 : 0]++;
        if (status == 0) return;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  std::int64_t done = 0;
  for (int c = 1; c < 6; ++c) done += byClass[c];
  std::printf("requests=%lld seconds=%.2f 2xx=%lld 4xx=%lld 5xx=%lld broken=%lld\n",
              static_cast<long long>(done), took.count(), static_cast<long long>(byClass[2].load()),
              static_cast<long long>(byClass[4].load()), static_cast<long long>(byClass[5].load()),
              static_cast<long long>(byClass[0].load()));
  return byClass[0] == 0 && done == count ? 0 : 1;
}

// ---- Many connections at once: hold and inflight ----

struct ProcessTotals {
  long long rssKb = 0;
  long long threads = 0;
};

// The summed VmRSS and Threads of the given processes, from /proc/PID/status.
ProcessTotals readTotals(const std::vector<std::string>& pids) {
  ProcessTotals totals;
  for (const std::string& pid : pids) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string name;
      long long value = 0;
      fields >> name >> value;
      if (name == "VmRSS:") totals.rssKb += value;
      if (name == "Threads:") totals.threads += value;
    }
  }
  return totals;
}

// State shared by all the coroutines of one run. A single thread runs io, so the counters need
// neither locks nor atomics. io is declared first and therefore destroyed last, after the sockets
// that use it.
struct Crowd {
  asio::io_context io{1};
  Step step;
  std::int64_t total = 0;
  bool waitEach = false;  // hold: read each reply before the next connection
  std::int64_t next = 0;
  std::int64_t sent = 0;
  std::int64_t answered = 0;  // status 200
  std::int64_t failed = 0;
  Clock::time_point firstSent;
  Clock::time_point lastAnswer;
  // Held by pointer because coroutines keep references to the sockets while the vector may grow.
  std::vector<std::unique_ptr<tcp::socket>> open;

  // A failed connect, a failed write and a finished read each add to one of the two counters, so
  // their sum shows when nothing is pending.
  bool allSettled() const { return answered + failed == total; }
};

// The buffer can be local here, since each connection carries only one reply.
asio::awaitable<void> readReply(Crowd& crowd, tcp::socket& socket) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, kToken);
  if (!ec && parser.get().result_int() == 200) {
    ++crowd.answered;
  } else {
    ++crowd.failed;
  }
  // Set for failures too, so runCrowd must read it before it cancels any reads.
  crowd.lastAnswer = Clock::now();
}

asio::awaitable<void> awaitReply(Crowd& crowd, tcp::socket& socket) {
  co_await readReply(crowd, socket);
}

// Opens connections one after another and sends the request on each; several of these run at
// once, so that connecting is paced and never floods the listen queue.
asio::awaitable<void> opener(Crowd& crowd) {
  while (crowd.next < crowd.total) {
    ++crowd.next;
    auto socket = std::make_unique<tcp::socket>(crowd.io);
    auto [connectError] = co_await socket->async_connect(crowd.step.endpoint, kToken);
    if (connectError) {
      ++crowd.failed;
      continue;
    }
    auto [writeError, n] =
        co_await asio::async_write(*socket, asio::buffer(crowd.step.request), kToken);
    if (writeError) {
      ++crowd.failed;
      continue;
    }
    if (crowd.sent++ == 0) crowd.firstSent = Clock::now();
    tcp::socket& held = *socket;
    crowd.open.push_back(std::move(socket));
    if (crowd.waitEach) {
      co_await readReply(crowd, held);
    } else {
      asio::co_spawn(crowd.io, awaitReply(crowd, held), asio::detached);
    }
  }
}

// Closes with a reset, so that thousands of connections leave no TIME_WAIT behind them.
void resetAll(Crowd& crowd) {
  for (auto& socket : crowd.open) {
    IoError ec;
    socket->set_option(asio::socket_base::linger(true, 0), ec);
    socket->close(ec);
  }
  crowd.open.clear();
}

// Runs the context in short slices so that the predicate and the deadline are looked at again even
// when no event arrives. It returns the same way in both cases, so callers learn the outcome from
// the counters.
void waitUntil(Crowd& crowd, Clock::time_point deadline, bool (*done)(const Crowd&)) {
  while (!done(crowd) && Clock::now() < deadline) {
    crowd.io.run_for(std::chrono::milliseconds(20));
  }
}

int runCrowd(const Options& options, bool hold) {
  std::optional<std::vector<Step>> steps = parseSteps(options);
  if (!steps) return 2;
  std::vector<std::string> pids;
  if (options.values.contains("pids")) pids = split(options.values.at("pids"), ',');

  Crowd crowd;
  crowd.step = steps->front();
  crowd.total = options.number("connections", 1000);
  crowd.waitEach = hold;
  crowd.open.reserve(static_cast<std::size_t>(crowd.total));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(options.number("seconds", 60));

  const ProcessTotals before = readTotals(pids);
  const auto parallel = std::min<std::int64_t>(options.number("parallel", 128), crowd.total);
  for (std::int64_t i = 0; i < parallel; ++i) {
    asio::co_spawn(crowd.io, opener(crowd), asio::detached);
  }

  ProcessTotals after;
  if (hold) {
    waitUntil(crowd, deadline, [](const Crowd& c) { return c.allSettled(); });
    // Give the servers a moment to finish with the replies before their memory is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    crowd.io.poll();
    after = readTotals(pids);
  } else {
    waitUntil(crowd, deadline,
              [](const Crowd& c) { return c.sent + c.failed == c.total || c.allSettled(); });
    waitUntil(crowd, std::min(deadline, Clock::now() + std::chrono::seconds(1)),
              [](const Crowd& c) { return c.allSettled(); });
    after = readTotals(pids);
  }
  const double sampledAfter = std::chrono::duration<double>(Clock::now() - crowd.firstSent).count();
  const std::int64_t answeredAtSample = crowd.answered;

  if (hold) {
    const auto holdUntil =
        std::min(deadline, Clock::now() + std::chrono::seconds(options.number("hold-seconds", 2)));
    while (Clock::now() < holdUntil) crowd.io.run_for(std::chrono::milliseconds(50));
  } else {
    waitUntil(crowd, deadline, [](const Crowd& c) { return c.allSettled(); });
  }
  const double answeredIn =
      crowd.answered > 0 ? std::chrono::duration<double>(crowd.lastAnswer - crowd.firstSent).count()
                         : 0.0;
  resetAll(crowd);
  crowd.io.poll();

  const long long delta = after.rssKb - before.rssKb;
  std::printf(
      "connections=%lld answered=%lld failed=%lld rss_before_kb=%lld rss_after_kb=%lld "
      "bytes_per_connection=%.0f threads=%lld sampled_after_s=%.2f answered_at_sample=%lld "
      "last_answer_s=%.2f\n",
      static_cast<long long>(crowd.total), static_cast<long long>(crowd.answered),
      static_cast<long long>(crowd.failed), before.rssKb, after.rssKb,
      crowd.total > 0 ? static_cast<double>(delta) * 1024.0 / static_cast<double>(crowd.total)
                      : 0.0,
      after.threads, sampledAfter, static_cast<long long>(answeredAtSample), answeredIn);
  return crowd.answered == crowd.total ? 0 : 1;
}

// ---- chat-body ----

int runChatBody(const Options& options) {
  const std::int64_t entries = options.number("entries", 1000);
  const std::string content = options.text("content", "Hello, who are you?");
  std::string body = "{\"model\":";
  platform::json::writeString(body, options.text("model", "qwen2:1.5b"));
  body += ",\"messages\":[";
  std::string entry = "{\"role\":";
  platform::json::writeString(entry, "user");
  entry += ",\"content\":";
  platform::json::writeString(entry, content);
  entry += "}";
  // One extra byte per entry covers its comma, and 32 covers the 17-byte ending, so the body is
  // not reallocated while it grows.
  body.reserve(body.size() + static_cast<std::size_t>(entries) * (entry.size() + 1) + 32);
  for (std::int64_t i = 0; i < entries; ++i) {
    if (i > 0) body.push_back(',');
    body += entry;
  }
  body += "],\"stream\":false}";
  // Written without a trailing newline, so redirected output can serve as a BODYFILE with exactly
  // these bytes.
  std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}

int run(int argc, char** argv) {
  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& command = options->command;
  if (command == "seq") return runSeq(*options);
  if (command == "fill") return runFill(*options);
  if (command == "hold") return runCrowd(*options, true);
  if (command == "inflight") return runCrowd(*options, false);
  if (command == "chat-body") return runChatBody(*options);
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Bad numbers in options, and allocation failures, end here as a refusal.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "load-client: " << e.what() << "\n";
    return 2;
  }
}
