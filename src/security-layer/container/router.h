#pragma once
// The system's own code, section by section: the entry point and its shared configuration; the
// envelope and the internal auth API client that deciphers and enciphers it; the client
// replies; the model process's records, model choice and request bodies; the conversation
// history; the API server's two request handlers; and, after the namespace, the records' JSON
// forms.
//
// Start-up runs once on the main thread: parseCLI() reads the one option (--config / -c, the
// configuration file's path) and ends the process with status 2 on a refused command line or
// a help request; parseConfig() reads that file into `config`, silently leaving whatever cannot
// be read empty; serve() runs the servers and never returns. `config` is read-only afterwards.

#include "platform/config/config.h"
#include "platform/json/json.h"
#include "platform/memory/blocks.h"
#include "platform/server/server.h"
#include "platform/store/appendLog.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace layer {

struct ConfigStructure {
  std::string TextModel;
  std::string ImageModel;
  std::string VideoModel;
  std::string DocModel;
  bool ResponseStream = false;
  std::string Domain;
  std::string RouterPort;
  std::string API;
  std::string APIPort;
  std::string AuthPort;
  std::string WebpageDir;
  std::string WebpagePort;
};

extern ConfigStructure config;
extern std::string CONFIG_FILE;

// The configuration file's keys with the members of `record` that they fill, in declared order;
// parseConfig() decodes into `config` with it, the configuration check into a record of its own.
std::vector<platform::config::Field> configFields(ConfigStructure& record);

// The entry point's hook: records the process arguments (program name first) that parseCLI()
// parses, and starts over as at process start: a fresh option set named after the program name
// ("security-layer" when the vector is empty), an empty configuration reader, an empty `config`
// and `CONFIG_FILE`. main() calls it first; tests call it to run start-up again in-process.
void setProcessArguments(std::vector<std::string> arguments);

void parseCLI();
void parseConfig();

// Starts the page, API, auth and router servers, then waits for the interrupt; after it, lets
// the requests in progress finish (30 s at most), writes "shutting down" and exits with
// status 0. Never returns.
[[noreturn]] void serve();

// Blocks the interrupt (SIGINT) in the main thread, before anything else starts, so that one
// arriving during start-up waits for serve(); then records argv, parseCLI(), parseConfig(),
// serve(); does not return.
int main(int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// The envelope, and the internal auth API client that deciphers and enciphers it.

struct Communication {
  platform::memory::Text Filetype;
  platform::memory::Text Communication;
  platform::memory::Text Hash;
  // Qualified: the member of the same name hides the class name here.
  bool operator==(const layer::Communication&) const = default;
};

// How a call to the internal auth API ended. Anything but `ok` is refused to the client with
// authFailureText.
enum class AuthOutcome {
  ok,
  connectFailed,  // no connection, broken before the reply head, malformed HTTP, redirect loop
  badStatus,      // a final status outside 200-299
  badReply,       // a reply body that does not start with one readable JSON object (or null)
};
std::string_view authFailureText(AuthOutcome outcome);

struct AuthResult {
  Communication envelope;  // all-empty unless `outcome` is ok
  AuthOutcome outcome = AuthOutcome::ok;
  unsigned status = 0;  // the auth API's status, once its reply head was read
};

// Where the relay reaches the two services: "http://host:port", without a path. The defaults are
// their fixed loopback addresses, which the executable uses; tests point them at fakes.
struct Upstreams {
  std::string authApi = "http://127.0.0.1:1113";
  std::string model = "http://127.0.0.1:11434";
};

// Posts the envelope to the auth API's /decrypt; the result holds the kind tag, the plain text
// and the hash. Emitting the signal behind `cancel` abandons the call (its connection is
// closed): the outcome is then a failure. `upstreams` must outlive the call.
boost::asio::awaitable<AuthResult> decryptMessage(Communication envelope,
                                                  const Upstreams& upstreams,
                                                  boost::asio::cancellation_slot cancel = {});
// Posts the text to /encrypt; the result holds the cipher text and the hash, kind tag empty.
boost::asio::awaitable<AuthResult> encryptMessage(platform::memory::Text text,
                                                  const Upstreams& upstreams,
                                                  boost::asio::cancellation_slot cancel = {});

// ---------------------------------------------------------------------------------------------
// Client replies: 400 with the bare message, or 200 with the envelope as JSON; both labelled
// application/json and without a trailing newline.

boost::asio::awaitable<void> sendError(platform::http::Reply& reply, std::string_view message);
boost::asio::awaitable<void> sendResponse(platform::http::Reply& reply,
                                          const Communication& envelope);

// ---------------------------------------------------------------------------------------------
// The model process: records, model choice and request bodies.

struct Chat {
  platform::memory::Text Role;  // "user" in every history entry
  platform::memory::Text Content;
  bool operator==(const Chat&) const = default;
};

struct PromptWHistory {
  platform::memory::Text Model;
  std::vector<Chat> Messages;
  bool Stream = false;
  bool operator==(const PromptWHistory&) const = default;
};

struct Response {
  platform::memory::Text Model;
  platform::memory::Text CreatedAt;
  platform::memory::Text Response;
  bool Done = false;
  platform::memory::Text DoneReason;
  platform::memory::Vector<std::int64_t> Context;
  std::int64_t TotalDuration = 0;
  std::int64_t LoadDuration = 0;
  std::int64_t PromptEC = 0;
  std::int64_t PromptED = 0;
  std::int64_t EvalCount = 0;
  std::int64_t EvalDuration = 0;
  // Qualified: the member of the same name hides the class name here.
  bool operator==(const layer::Response&) const = default;
};

struct ResponseWHistory {
  platform::memory::Text Model;
  platform::memory::Text CreatedAt;
  Chat Message;
  bool Done = false;
  platform::memory::Text DoneReason;
  platform::memory::Vector<std::int64_t> Context;
  std::int64_t TotalDuration = 0;
  std::int64_t LoadDuration = 0;
  std::int64_t PromptEC = 0;
  std::int64_t PromptED = 0;
  std::int64_t EvalCount = 0;
  std::int64_t EvalDuration = 0;
  bool operator==(const ResponseWHistory&) const = default;
};

// The model names that a decrypted kind tag selects, for /generate and for /chat.
std::string_view generateModel(std::string_view filetype);
std::string_view chatModel(std::string_view filetype);

// The body of the single-prompt call, laid out as {"model": M, "prompt": P, "stream": false }.
platform::memory::Text singlePromptBody(std::string_view model, std::string_view prompt);

// ---------------------------------------------------------------------------------------------
// The conversation history: every accepted /chat prompt of the process, in the order the
// requests took the history lock. Appending and taking a snapshot cost the same whatever the
// history's length; a snapshot stays valid (and unchanged) while later entries are appended.

class History {
 public:
  using Snapshot = platform::store::AppendLog::Snapshot;

  // Appends the entry and returns the snapshot of the whole history that ends with it. Given a
  // temporary, the entry's text is released as soon as it has been written.
  Snapshot append(const Chat& entry);
  Snapshot append(Chat&& entry);
  std::size_t size() const { return log_.size(); }
  // The bytes of the entries as written JSON, with the commas between them.
  std::size_t bytes() const { return log_.bytes(); }
  // Appends to `out` the snapshot's entries as written JSON, comma-separated, oldest first.
  static void spans(const Snapshot& snapshot, std::vector<std::string_view>& out) {
    platform::store::AppendLog::spans(snapshot, out);
  }

 private:
  platform::store::AppendLog log_;
};

extern History chats;

// The two request handlers of the API server, calling the services at `upstreams` (which must
// outlive the call). Each sends at most one reply, through sendError or sendResponse. Once the
// reply can no longer be delivered, a handler cancels the upstream call in progress, makes no
// further one and ends, sending nothing.
boost::asio::awaitable<void> generate(platform::http::Request& request,
                                      platform::http::Reply& reply, const Upstreams& upstreams);
boost::asio::awaitable<void> chat(platform::http::Request& request, platform::http::Reply& reply,
                                  const Upstreams& upstreams);

}  // namespace layer

// The JSON forms of the records: members in declared order under their wire keys.
template <>
struct platform::json::Describe<layer::Communication> {
  static constexpr auto fields =
      std::make_tuple(field("filetype", &layer::Communication::Filetype),
                      field("communication", &layer::Communication::Communication),
                      field("hash", &layer::Communication::Hash));
};

template <>
struct platform::json::Describe<layer::Chat> {
  static constexpr auto fields =
      std::make_tuple(field("role", &layer::Chat::Role), field("content", &layer::Chat::Content));
};

template <>
struct platform::json::Describe<layer::PromptWHistory> {
  static constexpr auto fields =
      std::make_tuple(field("model", &layer::PromptWHistory::Model),
                      field("messages", &layer::PromptWHistory::Messages),
                      field("stream", &layer::PromptWHistory::Stream));
};

namespace layer {

// The members that the model's two replies share, with the answer (`answerKey`) third.
template <class R, class Answer>
constexpr auto modelReplyFields(std::string_view answerKey, Answer R::*answer) {
  using platform::json::field;
  return std::make_tuple(
      field("model", &R::Model), field("created_at", &R::CreatedAt), field(answerKey, answer),
      field("done", &R::Done), field("done_reason", &R::DoneReason), field("context", &R::Context),
      field("total_duration", &R::TotalDuration), field("load_duration", &R::LoadDuration),
      field("prompt_eval_count", &R::PromptEC), field("prompt_eval_duration", &R::PromptED),
      field("eval_count", &R::EvalCount), field("eval_duration", &R::EvalDuration));
}

}  // namespace layer

template <>
struct platform::json::Describe<layer::Response> {
  static constexpr auto fields = layer::modelReplyFields("response", &layer::Response::Response);
};

template <>
struct platform::json::Describe<layer::ResponseWHistory> {
  static constexpr auto fields =
      layer::modelReplyFields("message", &layer::ResponseWHistory::Message);
};
