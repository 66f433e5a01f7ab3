/*
 * Gathers each server's listen outcome, blocking on one server after another, and folds them into
 * a single status text that goes out in one notice with the ready flag.
 */
#include "security-layer/container/readiness.h"

#include "platform/notify/notify.h"

namespace layer {

namespace {

void appendPort(std::string& out, std::string_view port) {
  for (char c : port) {
    // Compared unsigned, since where char is signed a UTF-8 byte such as 0xC3 would be negative
    // and turn into "?".
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
}

}  // namespace

std::string readinessStatus(const std::vector<ListenOutcome>& outcomes) {
  std::string listening;
  std::string failed;
  for (const ListenOutcome& outcome : outcomes) {
    std::string& list = outcome.boundPort != 0 ? listening : failed;
    if (!list.empty()) list.append(", ");
    list.append(outcome.name).push_back(' ');
    if (outcome.boundPort != 0) {
      list.append(std::to_string(outcome.boundPort));
    } else {
      appendPort(list, outcome.port);
    }
  }
  // With two failures and nothing bound this gives "Listening: none; failed to listen: page 8000,
  // API 8081".
  std::string status = "Listening: " + (listening.empty() ? std::string("none") : listening);
  if (!failed.empty()) status.append("; failed to listen: ").append(failed);
  return status;
}

void notifyReady(const std::vector<Listener>& listeners) {
  if (!platform::notify::wanted()) return;
  std::vector<ListenOutcome> outcomes;
  outcomes.reserve(listeners.size());
  for (const Listener& listener : listeners) {
    outcomes.push_back({listener.name, listener.port, listener.server->waitListenTried()});
  }
  platform::notify::send("READY=1\nSTATUS=" + readinessStatus(outcomes));
}

}  // namespace layer
