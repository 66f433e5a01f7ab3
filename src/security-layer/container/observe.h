#pragma once
// What operators can see of the traffic, each off unless configured: one access-log line per
// finished request ("access_log"), and the counters behind the metrics server ("metrics_port").
//
// The servers report connections and finished requests through an observer of their own; the
// relay's two handlers are registered marked with their route (routed()) and time their upstream
// calls (callStarted(), callEnded()). All of it is kept per thread: a request and the calls it
// makes stay on one thread, so its notes need no lock, and each thread's counters are written by
// that thread alone and summed when read (a thread takes the lock of the list of counters once, at
// its first count). Nothing of a request's query, headers or body, nor of a prompt or an answer, is
// kept.

#include "platform/config/config.h"
#include "platform/server/server.h"
#include "security-layer/container/router.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace layer {

// The opt-in settings, read from the configuration file beside `config`; all off when absent.
struct OperatorSettings {
  bool accessLog = false;   // "access_log"
  std::string metricsPort;  // "metrics_port"; empty: no metrics server
};

extern OperatorSettings operatorSettings;

// Their keys with the members of `record` they fill.
std::vector<platform::config::Field> operatorFields(OperatorSettings& record);

}  // namespace layer

namespace layer::observe {

using Clock = std::chrono::steady_clock;

enum class ServerName { page, api, auth, router, metrics };
// The handler a request reached: one of the relay's two, or anything else.
enum class Route { other, generate, chat };
// The upstream calls: /decrypt and /encrypt on the auth API, /api/generate and /api/chat on the
// model service.
enum class Call { decrypt, encrypt, generate, chat };
enum class CallOutcome { ok, connectFailed, badStatus, unreadable, abandoned };

// Called once, before any server starts.
void enable(const OperatorSettings& settings);

// The observer of one server; null while both are off, so that the server does nothing more.
std::shared_ptr<platform::http::Observer> observer(ServerName server);

// `inner` itself while both are off; else `inner`, with its requests marked as `route`.
platform::http::Handler routed(Route route, platform::http::Handler inner);

// True while the access log or the metrics are on; set once by enable().
extern bool observing;

void startCall(const platform::http::Reply& reply, Call call);
void endCall(const platform::http::Reply& reply, CallOutcome outcome, unsigned status);

// The upstream calls of the request that `reply` answers, one at a time: started just before the
// call, ended with its outcome (`status` is the peer's, for badStatus). A call started and not
// ended when the request finishes (the reply was abandoned meanwhile) counts as abandoned; ending
// one that is not in progress does nothing. Each costs one test of a flag while both are off.
inline void callStarted(const platform::http::Reply& reply, Call call) {
  if (observing) startCall(reply, call);
}
inline void callEnded(const platform::http::Reply& reply, CallOutcome outcome,
                      unsigned status = 0) {
  if (observing) endCall(reply, outcome, status);
}
void callEnded(const platform::http::Reply& reply, AuthOutcome outcome, unsigned status);

struct CallRecord {
  Call call = Call::decrypt;
  CallOutcome outcome = CallOutcome::ok;
  unsigned status = 0;
  Clock::duration took{};
};

struct RequestRecord {
  ServerName server = ServerName::page;
  std::string_view method;  // empty: the head could not be read
  std::string_view target;  // as sent; the line keeps its path only
  unsigned status = 0;      // 0: no reply delivered
  std::uint64_t bytes = 0;
  Clock::duration took{};
  std::span<const CallRecord> calls;
};

// The access-log line of one request, e.g.
// "access server=api method=POST path=/generate status=200 bytes=96 time=1.234ms
// decrypt=0.210ms generate=0.800ms encrypt=0.150ms", with "failed=generate:status-500" (or
// ":connect", ":unreadable", ":abandoned") after the calls when one failed. Bytes of the method
// and the path outside printable ASCII, and "%", are written as %XX.
std::string accessLine(const RequestRecord& record);

// The path of an origin-form or absolute-form target, without its query or fragment.
std::string_view pathOf(std::string_view target);

// Everything counted so far, in the Prometheus text format 0.0.4.
std::string exposition();

// The metrics server's handler: GET or HEAD /metrics gives the exposition, any other path the
// not-found reply, another method on /metrics 405.
platform::http::Handler metricsHandler();

}  // namespace layer::observe
