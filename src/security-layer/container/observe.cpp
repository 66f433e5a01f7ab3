/*
 * Gathers what the servers and relay handlers do into access-log lines and a metrics text.
 * enable() sets the switches and has to run before observer() and routed(), which look at them
 * once, when servers and handlers are set up. For a relayed request, routed() opens a Trace on the
 * serving thread, startCall() and the call-ending functions fill it, and
 * ServerObserver::requestFinished() takes it out, counts it and logs it. Counts go to a slot owned
 * by the counting thread, and exposition() adds up the slots of all threads when metrics are asked
 * for.
 */
#include "security-layer/container/observe.h"

#include "platform/log/log.h"
#include "platform/router/router.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

namespace layer {

// enable() works from the record it is given, so a change made here later does not reach the
// switches.
OperatorSettings operatorSettings;

// The fields point into record, which must outlive them. The type of each member decides how its
// value is decoded: a bool for the log, a string for the port.
std::vector<platform::config::Field> operatorFields(OperatorSettings& record) {
  return {
      {"access_log", &record.accessLog},
      {"metrics_port", &record.metricsPort},
  };
}

}  // namespace layer

namespace layer::observe {

namespace {

namespace http = platform::http;

// Written once by enable(), before the servers' threads see them.
bool accessLogOn = false;
bool metricsOn = false;

// These sizes, the name tables and the enumerations belong together: index() turns an enumerator
// into an array position unchecked. A new server, route, call or outcome needs its size raised and
// its name added at the same position.
constexpr std::size_t kServers = 5;
constexpr std::size_t kRoutes = 3;
constexpr std::size_t kCalls = 4;
constexpr std::size_t kOutcomes = 5;
// 0 (no reply) and the statuses the server sends, 100 to 999.
constexpr std::size_t kStatuses = 1000;

constexpr std::array<std::string_view, kServers> kServerNames{"page", "api", "auth", "router",
                                                              "metrics"};
constexpr std::array<std::string_view, kRoutes> kRouteNames{"other", "generate", "chat"};
constexpr std::array<std::string_view, kCalls> kCallNames{"decrypt", "encrypt", "generate", "chat"};
// Parallel to kCallNames: the service that each call goes to.
constexpr std::array<std::string_view, kCalls> kCallPeers{"auth", "auth", "model", "model"};
constexpr std::array<std::string_view, kOutcomes> kOutcomeNames{"ok", "connect", "status",
                                                                "unreadable", "abandoned"};

// Upper bounds of the latency buckets, as label texts and in nanoseconds. The longest reach past
// the write limit: an upstream call is not bounded by it until the reply is abandoned.
constexpr std::array<std::string_view, 19> kBoundNames{
    "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1",
    "0.25",   "0.5",     "1",      "2.5",   "5",      "10",    "15",   "30",    "60"};
// Entry i is kBoundNames[i] in nanoseconds: "0.0001" seconds is 100'000. The two tables must
// change together, and the values must ascend because record() stops at the first bound that is
// not exceeded.
constexpr std::array<std::int64_t, 19> kBounds{
    100'000,        250'000,        500'000,        1'000'000,     2'500'000,
    5'000'000,      10'000'000,     25'000'000,     50'000'000,    100'000'000,
    250'000'000,    500'000'000,    1'000'000'000,  2'500'000'000, 5'000'000'000,
    10'000'000'000, 15'000'000'000, 30'000'000'000, 60'000'000'000};

std::size_t index(auto value) {
  return static_cast<std::size_t>(value);
}

// Written by its own thread only, so a relaxed load and store suffice; read by any thread.
template <class T>
class Cell {
 public:
  void add(T n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  T get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{0};
};

// Durations sorted into buckets, with their sum kept beside them. There is no separate total,
// because it is the sum of the buckets.
struct Histogram {
  std::array<Cell<std::uint64_t>, kBounds.size() + 1> buckets;  // not cumulative; last: +Inf
  Cell<std::uint64_t> nanos;

  // A duration equal to a bound counts in that bound's bucket. 300'000 ns exceeds 100'000 and
  // 250'000 but not 500'000, so it lands in bucket 2; anything above the last bound lands in
  // bucket 19. A negative duration counts as 0.
  void record(Clock::duration took) {
    const std::int64_t n = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    std::size_t bucket = 0;
    while (bucket < kBounds.size() && n > kBounds[bucket]) ++bucket;
    buckets[bucket].add(1);
    nanos.add(static_cast<std::uint64_t>(n));
  }
};

// One thread's counters, on cache lines of their own.
struct alignas(64) Slot {
  // One cell for each server, route and status, 15'000 in all. That makes a slot more than 100 kB
  // large, so it is allocated on the heap and reached through a pointer.
  std::array<std::array<std::array<Cell<std::uint64_t>, kStatuses>, kRoutes>, kServers> requests;
  std::array<std::array<Histogram, kRoutes>, kServers> requestTime;
  std::array<std::array<Cell<std::uint64_t>, kOutcomes>, kCalls> calls;
  std::array<Histogram, kCalls> callTime;
  // Signed, because a connection counted as opened on one thread may be counted as closed on
  // another. One slot can then be below zero; only the sum over all slots has a meaning.
  std::array<Cell<std::int64_t>, kServers> connections;  // opened less closed on this thread
};

// Every thread's slot, kept to the end of the process. The lock is taken once per thread, at its
// first count, and by each reading.
struct Slots {
  std::mutex lock;
  // Holds pointers, so a slot stays at its address when the vector grows and its thread can go on
  // counting without the lock.
  std::vector<std::unique_ptr<Slot>> all;
};

// Built at the first call, which the language makes safe between threads, and shared by all of
// them.
Slots& slots() {
  static Slots instance;
  return instance;
}

// The initializer runs once in each thread and registers the slot. Later calls only read the
// thread's own pointer and take no lock. The slot belongs to slots(), so its counts remain in the
// totals after the thread has ended.
Slot& mine() {
  thread_local Slot* slot = [] {
    auto made = std::make_unique<Slot>();
    Slot* raw = made.get();
    std::lock_guard guard(slots().lock);
    slots().all.push_back(std::move(made));
    return raw;
  }();
  return *slot;
}

// What a relay handler noted about its request until the server reports it finished.
struct Trace {
  // Serves as the key of the trace and is only compared, never followed.
  const http::Reply* reply = nullptr;
  Route route = Route::other;
  // Room for the calls that the access log can show. Further calls are still counted in the
  // metrics but not noted here.
  std::array<CallRecord, 3> calls{};
  std::size_t callCount = 0;
  // The call in progress, if any.
  bool calling = false;
  Call call = Call::decrypt;
  Clock::time_point callStarted{};
};

// Counts the call in progress of `trace` and, for the access log, notes it.
void endTraceCall(Trace& trace, CallOutcome outcome, unsigned status) {
  // With no call in progress nothing happens, so callers may end a call without asking first.
  // Clearing the flag right after keeps a call from being counted twice.
  if (!trace.calling) return;
  trace.calling = false;
  const Clock::duration took = Clock::now() - trace.callStarted;
  if (metricsOn) {
    Slot& slot = mine();
    slot.calls[index(trace.call)][index(outcome)].add(1);
    slot.callTime[index(trace.call)].record(took);
  }
  if (accessLogOn && trace.callCount < trace.calls.size()) {
    trace.calls[trace.callCount++] = {trace.call, outcome, status, took};
  }
}

// The requests in progress on this thread that reached a relay handler; a handful at a time.
std::vector<Trace>& traces() {
  // Local to the thread, so a trace can be found only on the thread that opened it; no lock is
  // needed.
  thread_local std::vector<Trace> open;
  return open;
}

// Returns null for a request that has no open trace. The pointer is good only until the vector
// next gains or loses an entry, so use it at once and do not keep it across a suspension.
Trace* traceOf(const http::Reply* reply) {
  std::vector<Trace>& open = traces();
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (it->reply == reply) return &*it;
  }
  return nullptr;
}

// Removes the trace and returns it by value. A request that never reached a relay handler gets a
// default trace: route other and no calls.
Trace takeTrace(const http::Reply* reply) {
  Trace taken;
  if (reply == nullptr) return taken;
  std::vector<Trace>& open = traces();
  auto it = std::find_if(open.begin(), open.end(),
                         [reply](const Trace& trace) { return trace.reply == reply; });
  if (it == open.end()) return taken;
  // Copied out first, because its place is then filled with the last entry. Removal this way moves
  // a single element but does not keep the order.
  taken = *it;
  *it = open.back();
  open.pop_back();
  return taken;
}

// One observer for each server; it differs from the others only in the name under which it counts.
// Counters and traces live outside it, per thread.
class ServerObserver final : public http::Observer {
 public:
  explicit ServerObserver(ServerName server) : server_(server) {}

  void connectionOpened() override {
    if (metricsOn) mine().connections[index(server_)].add(1);
  }
  void connectionClosed() override {
    if (metricsOn) mine().connections[index(server_)].add(-1);
  }
  void requestFinished(const http::FinishedRequest& request) override {
    // The trace is taken out even if only one of the two outputs is on, or the thread's list would
    // keep growing.
    Trace trace = takeTrace(request.reply);
    // Must come before the counting and logging below, so that a call cut off with its request
    // still appears as abandoned in both.
    endTraceCall(trace, CallOutcome::abandoned, 0);
    if (metricsOn) {
      Slot& slot = mine();
      // A status past the table is counted in its last cell instead of beyond the end.
      slot.requests[index(server_)][index(trace.route)]
                   [std::min<std::size_t>(request.status, kStatuses - 1)]
                       .add(1);
      slot.requestTime[index(server_)][index(trace.route)].record(request.took);
    }
    if (accessLogOn) {
      // The span points into the local trace. That is enough, because accessLine builds its string
      // before this statement ends.
      platform::log::line(accessLine(
          {server_, request.method, request.target, request.status, request.bodyBytes, request.took,
           std::span<const CallRecord>(trace.calls.data(), trace.callCount)}));
    }
  }

 private:
  ServerName server_;
};

// Keeps a value free of spaces and control bytes, so that it stays one field on one line. "%" is
// escaped too, which makes the result reversible: "a b%" becomes "a%20b%25".
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Bytes above 0x7f may be negative as char and would give wrong indexes into kHex.
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
}

// 1'234'567 ns is written as "1.235ms"; a negative duration as "0.000ms".
void appendMillis(std::string& out, Clock::duration took) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%.3fms", std::max(0.0, ms));
  // snprintf returns the length it wanted, which may exceed the buffer, or a negative number on
  // failure. The clamp keeps the append inside what was written.
  out.append(text, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

// to_chars writes the shortest form that reads back as the same number and ignores the locale:
// 1'500'000'000 becomes "1.5".
void appendSeconds(std::string& out, std::uint64_t nanos) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(nanos) / 1e9);
  out.append(text, ec == std::errc() ? static_cast<std::size_t>(end - text) : 0);
}

// The two lines that introduce a metric. Call it once for each name, ahead of that name's samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Label values here are fixed names and numbers, which need no escaping.
void sample(std::string& out, std::string_view name, std::string_view labels, std::int64_t value) {
  // labels comes as a ready comma-separated list without braces; when it is empty the braces are
  // left out too.
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

std::string label(std::string_view name, std::string_view value) {
  std::string text(name);
  text.append("=\"").append(value).append("\"");
  return text;
}

// One histogram series: `parts` are the same histogram of every thread. Nothing while empty.
void histogram(std::string& out, std::string_view name, const std::string& labels,
               const std::vector<const Histogram*>& parts) {
  std::array<std::uint64_t, kBounds.size() + 1> counts{};
  std::uint64_t nanos = 0;
  for (const Histogram* part : parts) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += part->buckets[i].get();
    nanos += part->nanos.get();
  }
  // The total is taken from the copied counts and not from a counter of its own, so _count equals
  // the +Inf bucket even while other threads go on recording.
  std::uint64_t total = 0;
  for (std::uint64_t c : counts) total += c;
  if (total == 0) return;
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Each le bucket includes the ones below it: counts of 2, 0 and 3 are written as 2, 2 and 5.
    cumulative += counts[i];
    // labels must not be empty here, since the comma is put after it unconditionally.
    sample(out, bucket, labels + "," + label("le", i < kBounds.size() ? kBoundNames[i] : "+Inf"),
           static_cast<std::int64_t>(cumulative));
  }
  out.append(name).append("_sum{").append(labels).append("} ");
  appendSeconds(out, nanos);
  out.append("\n");
  sample(out, std::string(name) + "_count", labels, static_cast<std::int64_t>(total));
}

// The path is tested before the method, so a wrong path gets 404 whatever the method is.
boost::asio::awaitable<void> serveMetrics(http::Request& request, http::Reply& reply) {
  if (pathOf(request.target()) != "/metrics") {
    co_await http::sendNotFound(reply);
    co_return;
  }
  if (request.method() != "GET" && request.method() != "HEAD") {
    reply.setHeader("Allow", "GET, HEAD");
    co_await http::sendPlainError(reply, 405, "405 method not allowed");
    co_return;
  }
  reply.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  // exposition() has returned, and released its lock, before the send can suspend, so a slow
  // reader of the metrics holds up no thread that wants to register its slot.
  co_await reply.send(200, platform::memory::Text(exposition()));
}

}  // namespace

// True when either output is on. While it is false, no observers are made and handlers are not
// wrapped.
bool observing = false;

void enable(const OperatorSettings& settings) {
  accessLogOn = settings.accessLog;
  // There is no separate switch for metrics: naming a port turns the counting on.
  metricsOn = !settings.metricsPort.empty();
  observing = accessLogOn || metricsOn;
}

std::shared_ptr<http::Observer> observer(ServerName server) {
  if (!observing) return nullptr;
  return std::make_shared<ServerObserver>(server);
}

// With observation off the handler is returned as it came, so requests pay nothing for it.
http::Handler routed(Route route, http::Handler inner) {
  if (!observing) return inner;
  return [route, inner = std::move(inner)](http::Request& request, http::Reply& reply) {
    // Opened before the inner handler runs, because startCall() ignores a reply without a trace.
    // It stays in the list until requestFinished() takes it out, so the server running this
    // handler needs an observer.
    traces().push_back(Trace{.reply = &reply, .route = route});
    return inner(request, reply);
  };
}

void startCall(const http::Reply& reply, Call call) {
  Trace* trace = traceOf(&reply);
  if (trace == nullptr) return;
  // A trace holds one call in progress. One that was never ended is closed as abandoned here,
  // before its fields are overwritten.
  endTraceCall(*trace, CallOutcome::abandoned, 0);
  trace->calling = true;
  trace->call = call;
  trace->callStarted = Clock::now();
}

// Does nothing when the reply has no trace or no call is in progress, so it may follow a call that
// has already been ended.
void endCall(const http::Reply& reply, CallOutcome outcome, unsigned status) {
  if (Trace* trace = traceOf(&reply)) endTraceCall(*trace, outcome, status);
}

// Translates the auth client's outcomes into those of the metrics. The status is passed on for
// badStatus alone.
void callEnded(const http::Reply& reply, AuthOutcome outcome, unsigned status) {
  switch (outcome) {
    case AuthOutcome::ok:
      callEnded(reply, CallOutcome::ok);
      return;
    case AuthOutcome::connectFailed:
      callEnded(reply, CallOutcome::connectFailed);
      return;
    case AuthOutcome::badStatus:
      callEnded(reply, CallOutcome::badStatus, status);
      return;
    case AuthOutcome::badReply:
      callEnded(reply, CallOutcome::unreadable);
      return;
  }
}

// Returns a view into target, so it lives no longer than target does. "/a?b" gives "/a", and "*"
// stays as it is.
std::string_view pathOf(std::string_view target) {
  if (!target.starts_with("/")) {
    const std::size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const std::size_t slash = target.find('/', scheme + 3);
      const std::size_t query = target.find_first_of("?#", scheme + 3);
      if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
        return "/";
      }
      target.remove_prefix(slash);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Writes fields in a fixed order, each as name=value, with "-" for an empty method or path so that
// no field is blank. The query string is left out. The calls follow in the order they ended, for
// example "decrypt=1.235ms chat=20.000ms".
std::string accessLine(const RequestRecord& record) {
  std::string line = "access server=";
  line.append(kServerNames[index(record.server)]).append(" method=");
  if (record.method.empty()) {
    line.append("-");
  } else {
    appendEscaped(line, record.method);
  }
  line.append(" path=");
  const std::string_view path = pathOf(record.target);
  if (path.empty()) {
    line.append("-");
  } else {
    appendEscaped(line, path);
  }
  line.append(" status=").append(std::to_string(record.status));
  line.append(" bytes=").append(std::to_string(record.bytes));
  line.append(" time=");
  appendMillis(line, record.took);
  const CallRecord* failed = nullptr;
  for (const CallRecord& call : record.calls) {
    line.append(" ").append(kCallNames[index(call.call)]).append("=");
    appendMillis(line, call.took);
    // Overwritten by each later failure, so the line names the last call that failed.
    if (call.outcome != CallOutcome::ok) failed = &call;
  }
  if (failed != nullptr) {
    line.append(" failed=").append(kCallNames[index(failed->call)]).append(":");
    line.append(kOutcomeNames[index(failed->outcome)]);
    // The peer's status is added only if the status was the failure, as in
    // "failed=decrypt:status-500".
    if (failed->outcome == CallOutcome::badStatus) {
      line.append("-").append(std::to_string(failed->status));
    }
  }
  return line;
}

std::string exposition() {
  std::string out;
  // Keeps the list of slots from changing during the reading. It does not stop the counting:
  // threads that have a slot go on, so the numbers are not all from the same instant. Only a
  // thread making its first count has to wait.
  std::lock_guard guard(slots().lock);
  const auto& all = slots().all;

  family(out, "security_layer_requests_total", "counter",
         "Requests finished, by server, the route they reached and status (0: no reply "
         "delivered).");
  for (std::size_t s = 0; s < kServers; ++s) {
    for (std::size_t r = 0; r < kRoutes; ++r) {
      for (std::size_t status = 0; status < kStatuses; ++status) {
        std::uint64_t total = 0;
        for (const auto& slot : all) total += slot->requests[s][r][status].get();
        // Most combinations never occur, and leaving out the zeros keeps the text short. A series
        // therefore appears with its first count.
        if (total == 0) continue;
        sample(out, "security_layer_requests_total",
               label("server", kServerNames[s]) + "," + label("route", kRouteNames[r]) + "," +
                   label("status", std::to_string(status)),
               static_cast<std::int64_t>(total));
      }
    }
  }

  family(out, "security_layer_request_duration_seconds", "histogram",
         "Time from the start of reading a request to the end of its reply.");
  for (std::size_t s = 0; s < kServers; ++s) {
    for (std::size_t r = 0; r < kRoutes; ++r) {
      std::vector<const Histogram*> parts;
      // Pointers only; histogram() adds the threads together and writes nothing if they are all
      // empty.
      for (const auto& slot : all) parts.push_back(&slot->requestTime[s][r]);
      histogram(out, "security_layer_request_duration_seconds",
                label("server", kServerNames[s]) + "," + label("route", kRouteNames[r]), parts);
    }
  }

  family(out, "security_layer_upstream_calls_total", "counter",
         "Calls to the internal auth API and the model service, by peer, operation and outcome.");
  for (std::size_t c = 0; c < kCalls; ++c) {
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      std::uint64_t total = 0;
      for (const auto& slot : all) total += slot->calls[c][o].get();
      if (total == 0) continue;
      sample(out, "security_layer_upstream_calls_total",
             label("peer", kCallPeers[c]) + "," + label("operation", kCallNames[c]) + "," +
                 label("outcome", kOutcomeNames[o]),
             static_cast<std::int64_t>(total));
    }
  }

  family(out, "security_layer_upstream_call_duration_seconds", "histogram",
         "Time of each call to the internal auth API and the model service, its reply read.");
  for (std::size_t c = 0; c < kCalls; ++c) {
    std::vector<const Histogram*> parts;
    for (const auto& slot : all) parts.push_back(&slot->callTime[c]);
    histogram(out, "security_layer_upstream_call_duration_seconds",
              label("peer", kCallPeers[c]) + "," + label("operation", kCallNames[c]), parts);
  }

  family(out, "security_layer_open_connections", "gauge", "Connections open now, by server.");
  for (std::size_t s = 0; s < kServers; ++s) {
    // Unlike the counters, this is written at zero too, so each server has a line from the start.
    std::int64_t open = 0;
    for (const auto& slot : all) open += slot->connections[s].get();
    sample(out, "security_layer_open_connections", label("server", kServerNames[s]), open);
  }

  family(out, "security_layer_history_entries", "gauge", "Entries in the conversation history.");
  // The history is read directly at each request for metrics, not counted in the slots, and these
  // two gauges carry no labels.
  sample(out, "security_layer_history_entries", "", static_cast<std::int64_t>(chats.size()));
  family(out, "security_layer_history_bytes", "gauge",
         "Bytes of the conversation history, as written JSON.");
  sample(out, "security_layer_history_bytes", "", static_cast<std::int64_t>(chats.bytes()));
  return out;
}

http::Handler metricsHandler() {
  return serveMetrics;
}

}  // namespace layer::observe
