#include "security-layer/container/router.h"

#include "platform/cli/cli.h"
#include "platform/client/client.h"
#include "platform/config/config.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/notify/notify.h"
#include "platform/router/hostTemplate.h"
#include "platform/router/router.h"
#include "platform/server/runtime.h"
#include "platform/server/server.h"
#include "security-layer/container/authentication.h"
#include "security-layer/container/limits.h"
#include "security-layer/container/observe.h"
#include "security-layer/container/readiness.h"
#include "security-layer/container/serveAPI.h"
#include "security-layer/container/servePage.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The layer's entry point and the two relays it serves: start-up from the command line and the
// configuration, the envelope and the auth API client, the replies to the client, the model
// records and model choice, the history, the handlers of /generate and /chat, and the servers'
// start and end. They stay in one file because each handler reads as one pass over the steps
// above it; the steps have no other caller, and keeping them beside the handler keeps every
// reply it can send in view. Generic parts live in the platform library (the history's block
// store, the server, the client), and the page and API servers in their own units.

namespace layer {

// ---- Start-up: command line and configuration ----

ConfigStructure config;
std::string CONFIG_FILE;

namespace {

constexpr const char* kNameWithoutArguments = "security-layer";
constexpr const char* kDefaultConfigFile = "/home/orvick/.config/quorvan/test.json";
constexpr const char* kConfigHelp = "Configuration file used in initializing Quorvan.";

std::vector<std::string> processArguments;
platform::cli::OptionSet options(kNameWithoutArguments);
platform::config::Reader reader;

sigset_t interruptSignal() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  return interrupt;
}

}  // namespace

void setProcessArguments(std::vector<std::string> arguments) {
  processArguments = std::move(arguments);
  options = platform::cli::OptionSet(processArguments.empty() ? std::string(kNameWithoutArguments)
                                                              : processArguments.front());
  reader = platform::config::Reader();
  config = ConfigStructure();
  operatorSettings = OperatorSettings();
  CONFIG_FILE.clear();
}

void parseCLI() {
  options.addText("config", 'c', kDefaultConfigFile, kConfigHelp);
  std::vector<std::string> args;
  if (!processArguments.empty()) args.assign(processArguments.begin() + 1, processArguments.end());
  platform::cli::exitOnFailure(options, options.parse(args));
  for (const auto& option : options.options()) {
    reader.bindOption(option.name, option.changed, option.value);
  }
  CONFIG_FILE = reader.getText("config");
}

std::vector<platform::config::Field> configFields(ConfigStructure& record) {
  return {
      {"text_model", &record.TextModel},
      {"image_model", &record.ImageModel},
      {"video_model", &record.VideoModel},
      {"doc_model", &record.DocModel},
      {"response_stream", &record.ResponseStream},
      {"domain", &record.Domain},
      {"router_port", &record.RouterPort},
      {"api", &record.API},
      {"api_port", &record.APIPort},
      {"auth_port", &record.AuthPort},
      {"webpage_dir", &record.WebpageDir},
      {"webpage_port", &record.WebpagePort},
  };
}

void parseConfig() {
  (void)reader.setFormat("json");
  if (!CONFIG_FILE.empty()) reader.setFilePath(CONFIG_FILE);
  // Configuration problems are silent: whatever could not be read stays empty.
  (void)reader.read();
  (void)reader.decode(configFields(config));
  (void)reader.decode(operatorFields(operatorSettings));
}

int main(int argc, char** argv) {
  // Blocked before anything else starts, so every thread inherits the block: an interrupt that
  // arrives during start-up stays pending until serve() takes it, and the shutdown stays orderly.
  const sigset_t interrupt = interruptSignal();
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // Blocks of 1 MiB and more (a large request body and the texts made from it) are mapped one by
  // one, so that each goes back to the system when it is freed. Under the allocator's adaptive
  // threshold, freed blocks of up to 32 MiB stayed resident, and one large request reached 2.7
  // times its body in resident memory instead of 2.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  setProcessArguments(std::vector<std::string>(argv, argv + argc));
  parseCLI();
  parseConfig();
  serve();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The envelope and the internal auth API client.

namespace {

// Frees a text's storage; assigning an empty text would keep it.
void release(platform::memory::Text& text) {
  platform::memory::Text().swap(text);
}

void release(Communication& envelope) {
  release(envelope.Filetype);
  release(envelope.Communication);
  release(envelope.Hash);
}

bool isSuccess(unsigned status) {
  return status >= 200 && status <= 299;
}

// A reply body larger than this is refused, so that a peer that never stops sending cannot
// exhaust the process's memory. It is far above any answer or envelope the services give.
constexpr std::size_t kMaxReplyBody = std::size_t{64} << 20;

// The /encrypt reply has no "filetype": one there matches no field and is skipped.
struct EncryptReply {
  platform::memory::Text communication;
  platform::memory::Text hash;
};

}  // namespace
}  // namespace layer

template <>
struct platform::json::Describe<layer::EncryptReply> {
  static constexpr auto fields =
      std::make_tuple(field("communication", &layer::EncryptReply::communication),
                      field("hash", &layer::EncryptReply::hash));
};

namespace layer {

std::string_view authFailureText(AuthOutcome outcome) {
  switch (outcome) {
    case AuthOutcome::ok:
      return {};
    case AuthOutcome::connectFailed:
      return "Error connecting to internal auth API.";
    case AuthOutcome::badStatus:
      return "Error status from internal auth API.";
    case AuthOutcome::badReply:
      return "Error decoding JSON response from internal auth API.";
  }
  return {};
}

namespace {

// The URL of `path` at `base`, in a buffer of the thread's that every call reuses, so that no
// URL is allocated per call: the client reads it as the call starts, before it first waits and
// so before any other task of the thread can run.
std::string_view upstreamUrl(std::string_view base, std::string_view path) {
  thread_local std::string url;
  url.assign(base);
  url.append(path);
  return url;
}

// What a reply read in full gives the result: the whole envelope from /decrypt, the cipher text
// and the hash from /encrypt.
void takeRecord(AuthResult& result, Communication& record) {
  result.envelope = std::move(record);
}

void takeRecord(AuthResult& result, EncryptReply& record) {
  result.envelope.Communication = std::move(record.communication);
  result.envelope.Hash = std::move(record.hash);
}

AuthResult failedWith(AuthOutcome outcome, unsigned status) {
  AuthResult result;
  result.outcome = outcome;
  result.status = status;
  return result;
}

// Posts `envelope` to `path` of the auth API and reads the first JSON value of the reply into a
// Record, which then fills the result. The envelope is released once written, so that its text
// and the request are not both held. The one coroutine of an auth call, besides the client's.
template <class Record>
boost::asio::awaitable<AuthResult> callAuth(Communication envelope, const Upstreams& upstreams,
                                            std::string_view path,
                                            boost::asio::cancellation_slot cancel) {
  platform::memory::Text written;
  written.reserve(envelope.Filetype.size() + envelope.Communication.size() + envelope.Hash.size() +
                  64);
  platform::json::write(written, envelope);
  release(envelope);
  platform::http::ClientReply reply =
      co_await platform::http::post(upstreamUrl(upstreams.authApi, path),
                                    platform::http::OutgoingBody::of(std::move(written)), cancel);
  if (reply.error) co_return failedWith(AuthOutcome::connectFailed, 0);
  const unsigned status = reply.status;
  if (!isSuccess(status)) co_return failedWith(AuthOutcome::badStatus, status);

  Record record;
  // Held in the call's frame, the reader (about 1 KiB) would make the frame larger than those the
  // thread recycles, and every call would allocate it afresh.
  platform::memory::Owned<platform::json::StreamReader<Record>> kept =
      platform::memory::make<platform::json::StreamReader<Record>>(record);
  platform::json::StreamReader<Record>& reader = *kept;
  bool complete = false;
  std::size_t received = 0;
  while (!complete) {
    std::string_view piece;
    std::error_code failed;
    // A small reply has arrived with its head: read without a coroutine of its own.
    if (!reply.body.readArrived(piece, failed)) failed = co_await reply.body.read(piece, cancel);
    if (failed) co_return failedWith(AuthOutcome::badReply, status);
    if (piece.empty()) break;
    received += piece.size();
    if (received > kMaxReplyBody) co_return failedWith(AuthOutcome::badReply, status);
    complete = reader.feed(piece);
  }
  // Whatever follows the first value is not waited for; dropping the body closes its connection
  // unless it had already ended.
  if (reader.finish()) co_return failedWith(AuthOutcome::badReply, status);
  AuthResult result;
  result.status = status;
  takeRecord(result, record);
  co_return result;
}

}  // namespace

// Both return the auth call itself, so that no frame of their own waits on it.
boost::asio::awaitable<AuthResult> decryptMessage(Communication envelope,
                                                  const Upstreams& upstreams,
                                                  boost::asio::cancellation_slot cancel) {
  return callAuth<Communication>(std::move(envelope), upstreams, "/decrypt", cancel);
}

boost::asio::awaitable<AuthResult> encryptMessage(platform::memory::Text text,
                                                  const Upstreams& upstreams,
                                                  boost::asio::cancellation_slot cancel) {
  return callAuth<EncryptReply>(Communication{{}, std::move(text), {}}, upstreams, "/encrypt",
                                cancel);
}

// ---------------------------------------------------------------------------------------------
// Client replies.

boost::asio::awaitable<void> sendError(platform::http::Reply& reply, std::string_view message) {
  reply.setHeader("Content-Type", "application/json");
  co_await reply.send(400, platform::memory::Text(message));
}

boost::asio::awaitable<void> sendResponse(platform::http::Reply& reply,
                                          const Communication& envelope) {
  reply.setHeader("Content-Type", "application/json");
  // Room for the members and the keys at once, so that the text does not grow as it is written.
  platform::memory::Text body;
  body.reserve(envelope.Filetype.size() + envelope.Communication.size() + envelope.Hash.size() +
               64);
  platform::json::write(body, envelope);
  co_await reply.send(200, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Model choice.

std::string_view generateModel(std::string_view filetype) {
  if (filetype == "doc") return "omniparser";
  if (filetype == "img") return "llava";
  if (filetype == "txt") return "qwen:1.5b";
  return "qwen2:1.5b";
}

std::string_view chatModel(std::string_view filetype) {
  if (filetype == "doc") return "omniparser";
  if (filetype == "img") return "llava";
  return "qwen2:1.5b";
}

platform::memory::Text singlePromptBody(std::string_view model, std::string_view prompt) {
  platform::memory::Text body;
  body.reserve(prompt.size() + prompt.size() / 8 + 64);
  body.append("{\"model\": ");
  platform::json::writeString(body, model);
  body.append(", \"prompt\": ");
  platform::json::writeString(body, prompt);
  body.append(", \"stream\": false }");
  return body;
}

// ---------------------------------------------------------------------------------------------
// The conversation history.
//
// Entries are kept in their written JSON form in an append log, comma-separated, so that a
// request body is the fixed head, the snapshot's spans of the log and the fixed tail, sent
// without being joined.

namespace {

std::string writtenEntry(const Chat& entry) {
  std::string written;
  written.reserve(entry.Role.size() + entry.Content.size() + 32);
  platform::json::write(written, entry);
  return written;
}

}  // namespace

// The entry is written before the log's lock is taken; under the lock it is only copied in.
History::Snapshot History::append(const Chat& entry) {
  return log_.append(",", writtenEntry(entry));
}

// The text is released before it is copied in, so that a large prompt is held twice at most.
History::Snapshot History::append(Chat&& entry) {
  std::string written = writtenEntry(entry);
  release(entry.Content);
  return log_.append(",", written);
}

History chats;

namespace {

platform::memory::Text chatHead(std::string_view model) {
  platform::memory::Text head = "{\"model\":";
  platform::json::writeString(head, model);
  head.append(",\"messages\":[");
  return head;
}

constexpr std::string_view kChatTail = "],\"stream\":false}";

// The body of the conversation call: what the JSON writer makes of a PromptWHistory holding
// the snapshot, without copying the history's bytes.
platform::http::OutgoingBody chatBody(std::string_view model, const History::Snapshot& snapshot) {
  platform::http::OutgoingBody body;
  body.text = chatHead(model);
  body.parts.reserve(8);
  History::spans(snapshot, body.parts);
  body.parts.emplace_back(kChatTail);
  return body;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The request handlers.

namespace {

// What a relay step gives its handler: the value it made, or the message that refuses the
// client. The step sends nothing itself; the handler makes the one reply. A step that finds the
// reply abandoned ends early with neither, and the handler, which checks after every step, ends.
template <class Value>
struct Step {
  Value value{};
  std::string_view refusal;  // empty when the step succeeded
};

// Reads the client's envelope and has it deciphered.
boost::asio::awaitable<Step<Communication>> receivePrompt(platform::http::Request& request,
                                                          platform::http::Reply& reply,
                                                          const Upstreams& upstreams) {
  Communication envelope;
  {
    platform::memory::Text body;
    if (co_await request.readBody(body)) {
      co_return Step<Communication>{.refusal = "Error reading request."};
    }
    // The raw body is released once decoded (at the end of this block), before the envelope is
    // written out again for the auth API.
    if (platform::json::read(body, envelope)) {
      co_return Step<Communication>{.refusal = "Error unmarshaling JSON."};
    }
  }
  if (reply.abandoned()) co_return Step<Communication>{};
  observe::callStarted(reply, observe::Call::decrypt);
  AuthResult decrypted =
      co_await decryptMessage(std::move(envelope), upstreams, reply.abandonSlot());
  if (!reply.abandoned()) observe::callEnded(reply, decrypted.outcome, decrypted.status);
  co_return Step<Communication>{std::move(decrypted.envelope), authFailureText(decrypted.outcome)};
}

// Posts `body` to `path` of the model and reads the whole reply body. A reply read in full
// leaves the end of the observed call to the handler, which decodes it.
boost::asio::awaitable<Step<platform::memory::Text>> callModel(platform::http::Reply& reply,
                                                               const Upstreams& upstreams,
                                                               std::string_view path,
                                                               platform::http::OutgoingBody body) {
  Step<platform::memory::Text> answer;
  if (reply.abandoned()) co_return answer;
  platform::http::ClientReply called = co_await platform::http::post(
      upstreamUrl(upstreams.model, path), std::move(body), reply.abandonSlot());
  if (reply.abandoned()) co_return answer;
  if (called.error) {
    observe::callEnded(reply, observe::CallOutcome::connectFailed);
    answer.refusal = "Error connecting to local process.";
    co_return answer;
  }
  if (!isSuccess(called.status)) {
    observe::callEnded(reply, observe::CallOutcome::badStatus, called.status);
    answer.refusal = "Error status from local process.";
    co_return answer;
  }
  for (;;) {
    std::string_view piece;
    std::error_code error;
    if (!called.body.readArrived(piece, error)) {
      error = co_await called.body.read(piece, reply.abandonSlot());
    }
    const bool failed = static_cast<bool>(error);
    if (reply.abandoned() || (!failed && piece.empty())) co_return answer;
    if (failed || answer.value.size() + piece.size() > kMaxReplyBody) {
      observe::callEnded(reply, observe::CallOutcome::unreadable);
      answer.refusal = "Error reading local process communication.";
      co_return answer;
    }
    answer.value.append(piece);
  }
}

// Has the answer enciphered: the envelope for the client.
boost::asio::awaitable<Step<Communication>> encryptAnswer(platform::http::Reply& reply,
                                                          platform::memory::Text answer,
                                                          const Upstreams& upstreams) {
  if (reply.abandoned()) co_return Step<Communication>{};
  observe::callStarted(reply, observe::Call::encrypt);
  AuthResult encrypted = co_await encryptMessage(std::move(answer), upstreams, reply.abandonSlot());
  if (!reply.abandoned()) observe::callEnded(reply, encrypted.outcome, encrypted.status);
  co_return Step<Communication>{std::move(encrypted.envelope), authFailureText(encrypted.outcome)};
}

}  // namespace

boost::asio::awaitable<void> generate(platform::http::Request& request,
                                      platform::http::Reply& reply, const Upstreams& upstreams) {
  Step<Communication> prompt = co_await receivePrompt(request, reply, upstreams);
  if (reply.abandoned()) co_return;
  if (!prompt.refusal.empty()) co_return co_await sendError(reply, prompt.refusal);

  std::string_view model = generateModel(prompt.value.Filetype);
  platform::http::OutgoingBody body =
      platform::http::OutgoingBody::of(singlePromptBody(model, prompt.value.Communication));
  // The request holds the prompt now.
  release(prompt.value);
  observe::callStarted(reply, observe::Call::generate);
  Step<platform::memory::Text> answerBody =
      co_await callModel(reply, upstreams, "/api/generate", std::move(body));
  if (reply.abandoned()) co_return;
  if (!answerBody.refusal.empty()) co_return co_await sendError(reply, answerBody.refusal);

  Response answer;
  const std::error_code decoded = platform::json::read(answerBody.value, answer);
  release(answerBody.value);
  observe::callEnded(reply, decoded ? observe::CallOutcome::unreadable : observe::CallOutcome::ok);
  if (decoded) co_return co_await sendError(reply, "Error unmarshaling local process JSON.");

  Step<Communication> encrypted =
      co_await encryptAnswer(reply, std::move(answer.Response), upstreams);
  if (reply.abandoned()) co_return;
  if (!encrypted.refusal.empty()) co_return co_await sendError(reply, encrypted.refusal);
  co_await sendResponse(reply, encrypted.value);
}

boost::asio::awaitable<void> chat(platform::http::Request& request, platform::http::Reply& reply,
                                  const Upstreams& upstreams) {
  Step<Communication> prompt = co_await receivePrompt(request, reply, upstreams);
  if (reply.abandoned()) co_return;
  if (!prompt.refusal.empty()) co_return co_await sendError(reply, prompt.refusal);

  std::string_view model = chatModel(prompt.value.Filetype);
  History::Snapshot snapshot = chats.append(Chat{"user", std::move(prompt.value.Communication)});
  release(prompt.value);
  observe::callStarted(reply, observe::Call::chat);
  Step<platform::memory::Text> answerBody =
      co_await callModel(reply, upstreams, "/api/chat", chatBody(model, snapshot));
  if (reply.abandoned()) co_return;
  if (!answerBody.refusal.empty()) co_return co_await sendError(reply, answerBody.refusal);

  // Members of an unexpected type are passed over; only a reply that is not a JSON object (or
  // null) is refused.
  ResponseWHistory answer;
  const std::error_code decoded = platform::json::read(answerBody.value, answer);
  release(answerBody.value);
  const bool unreadable =
      decoded == platform::json::Error::malformed || decoded == platform::json::Error::notObject;
  observe::callEnded(reply,
                     unreadable ? observe::CallOutcome::unreadable : observe::CallOutcome::ok);
  if (unreadable) co_return co_await sendError(reply, "Error unmarshaling local process JSON.");

  Step<Communication> encrypted =
      co_await encryptAnswer(reply, std::move(answer.Message.Content), upstreams);
  if (reply.abandoned()) co_return;
  if (!encrypted.refusal.empty()) co_return co_await sendError(reply, encrypted.refusal);
  co_await sendResponse(reply, encrypted.value);
}

// ---------------------------------------------------------------------------------------------
// The servers and the process's end.

namespace {

// The executable's handlers reach the services at their fixed addresses.
const Upstreams kFixedUpstreams;

// How long the requests in progress at the interrupt get to deliver their replies.
constexpr std::chrono::seconds kShutdownGrace{30};

// Counts the running router-server tasks.
class WaitGroup {
 public:
  void add() {
    std::lock_guard guard(lock_);
    ++count_;
  }
  void done() {
    std::lock_guard guard(lock_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock guard(lock_);
    zero_.wait(guard, [&] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace

void serve() {
  // A host template that holds a capturing group is not supported: refuse it before anything
  // listens.
  platform::http::HostTemplate api = platform::http::HostTemplate::compile(config.API);
  if (api.error() == platform::http::TemplateError::unsupported) {
    platform::cli::exitRefused(api.message());
  }

  using observe::ServerName;
  observe::enable(operatorSettings);
  WaitGroup waitGroup;
  const std::vector<std::string> endpoint{"/generate", "/chat"};
  const std::vector<platform::http::Handler> function{
      observe::routed(observe::Route::generate,
                      [](platform::http::Request& request, platform::http::Reply& reply) {
                        return generate(request, reply, kFixedUpstreams);
                      }),
      observe::routed(observe::Route::chat,
                      [](platform::http::Request& request, platform::http::Reply& reply) {
                        return chat(request, reply, kFixedUpstreams);
                      })};

  platform::http::Runtime runtime;
  runtime.start();
  platform::http::Router router;
  const platform::http::Limits limits = serverLimits();

  std::vector<std::unique_ptr<platform::http::Server>> servers;
  servers.push_back(ServePage(runtime, router, config.WebpageDir, "/", config.WebpagePort, limits,
                              observe::observer(ServerName::page)));
  servers.push_back(ServeApi(runtime, router, config.API, endpoint, function, config.APIPort,
                             limits, observe::observer(ServerName::api)));
  servers.push_back(ServeAuthentication(runtime, router, config.AuthPort, limits,
                                        observe::observer(ServerName::auth)));

  auto routerServer = std::make_unique<platform::http::Server>(
      runtime, config.RouterPort, router.handler(), limits, platform::http::Scope::everyAddress,
      observe::observer(ServerName::router));
  waitGroup.add();
  routerServer->start([&waitGroup] { waitGroup.done(); });
  platform::log::line("Router is running on port " + config.RouterPort);
  servers.push_back(std::move(routerServer));

  std::vector<Listener> listeners{{"page", config.WebpagePort, servers[0].get()},
                                  {"API", config.APIPort, servers[1].get()},
                                  {"auth", config.AuthPort, servers[2].get()},
                                  {"router", config.RouterPort, servers[3].get()}};
  // Opt-in, and on the loopback address only: the counts are for this machine's operator.
  const std::string& metricsPort = operatorSettings.metricsPort;
  if (!metricsPort.empty()) {
    servers.push_back(std::make_unique<platform::http::Server>(
        runtime, metricsPort, observe::metricsHandler(), limits, platform::http::Scope::loopback,
        observe::observer(ServerName::metrics)));
    servers.back()->start();
    platform::log::line("Metrics server is running on 127.0.0.1 port " + metricsPort);
    listeners.push_back({"metrics", metricsPort, servers.back().get()});
  }

  // main() blocked the interrupt in every thread, so it is taken here only: the first one, even
  // one that arrived during start-up, starts the shutdown; later ones stay pending, never read.
  const sigset_t interrupt = interruptSignal();
  notifyReady(listeners);
  int received = 0;
  while (sigwait(&interrupt, &received) != 0) {
  }

  // Every server stops accepting and closes its idle connections; the requests in progress get
  // the grace period to deliver their replies.
  platform::notify::send("STOPPING=1");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  for (auto& server : servers) server->shutdown();
  for (auto& server : servers) server->waitDrained(deadline);
  platform::log::line("shutting down");
  waitGroup.wait();
  // Handlers past the grace period may still hold the servers; end without tearing them down.
  std::_Exit(0);
}

}  // namespace layer
