// The fault soak (see README.md): the built server, normal traffic, peer faults drawn at random and
// hostile clients, for a minute of warm-up and then a given number of minutes; then a check that
// the history, the descriptors and the resident memory are where they should be.
//
// The fake auth API and model service on the fixed ports pick each request's fault from its
// prompt ("<fault> <number>"), so that concurrent requests each get their own fault and each
// reply can be checked against the one defined for it. A peer that is down cannot be chosen per
// request: those rounds run alone, with every other worker waiting.
//
//   fault-soak [MINUTES]     (default 1; the server under test is the one built next to it)

#include "layerProcess.h"
#include "peers.h"
#include "processFigures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace layertest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using support::peer::Cut;
using support::peer::Framing;

// Runs eight request workers, a thread that takes one peer down now and then, and two slow clients
// against one server, and scores the replies in a shared tally. A prompt goes from the server to
// the fake decrypt script, then the model script, then the encrypt script; each looks up its first
// word in the fault table and misbehaves only if the row names its own place, while the worker
// judges the reply by the same row. A single-threaded warm-up comes first and sets the descriptor
// baseline. The last conversation call must wait until the threads are joined, because it shows
// how many history entries the server kept.
const std::string kPage = "<!doctype html><title>home</title>";
// The s suffix keeps the whole literal: it holds a zero byte, and a string built from a plain char
// pointer would stop there after three bytes.
const std::string kNotHttp = "\x16\x03\x01\x00\x05hello, this is not HTTP\r\n\r\n"s;
// These six texts are compared with the reply body in full, so a change of wording in the server
// has to be repeated here.
const std::string kAuthConnect = "Error connecting to internal auth API.";
const std::string kAuthDecode = "Error decoding JSON response from internal auth API.";
const std::string kAuthStatus = "Error status from internal auth API.";
const std::string kModelConnect = "Error connecting to local process.";
const std::string kModelRead = "Error reading local process communication.";
const std::string kModelStatus = "Error status from local process.";

// The step of a request at which a fault strikes. The first two are both paths of the auth peer;
// the third covers both model paths.
enum class Where { decrypt, encrypt, model };

// A peer fault and the reply it must give: 400 with `body`, or (when `answered`) the normal
// answer; `mayClose` allows a closed connection without a reply instead (the write limit).
struct Fault {
  // Also the first word of the prompt and the key in the tally. It must be unique and hold no
  // space, because the lookup cuts the prompt at the first space and takes the first match.
  const char* name;
  Where where;
  // Gets the path that was called, which only the redirect needs in order to point back at itself.
  ReplySpec (*reply)(const std::string& modelPath);
  std::string body;
  bool answered = false;
  bool mayClose = false;
  // Whether the history gains the prompt: every fault after the prompt was deciphered.
  bool accepted() const { return where != Where::decrypt || answered; }
};

ReplySpec cutMidHead(const std::string&) {
  return {.body = R"({"communication":"q"})", .cutAt = Cut::midHead};
}
ReplySpec cutMidBody(const std::string&) {
  return {.body = R"({"communication":"q","response":"a","message":{"content":"a"}})",
          .cutAt = Cut::midBody};
}
ReplySpec notHttp(const std::string&) {
  return {.raw = kNotHttp};
}
ReplySpec endless(const std::string&) {
  return {.endless = true};
}
ReplySpec endlessChunked(const std::string&) {
  return {.frame = Framing::chunked, .endless = true};
}
ReplySpec falseGzip(const std::string&) {
  return {.headers = {{"Content-Encoding", "gzip"}}, .body = R"({"communication":"q"})"};
}
ReplySpec redirectLoop(const std::string& path) {
  return {.status = 307, .location = path};
}
ReplySpec status500(const std::string&) {
  return {.status = 500, .body = "inner trouble"};
}
ReplySpec slow(const std::string&) {
  return {.delay = 300ms};
}

const std::vector<Fault>& faults() {
  // Built once, on first use, and only read afterwards, so workers and peer scripts can share it
  // and keep pointers into it.
  static const std::vector<Fault> table = {
      {"DecryptSlow", Where::decrypt, slow, "", true},
      {"DecryptCutMidHead", Where::decrypt, cutMidHead, kAuthConnect},
      {"DecryptCutMidBody", Where::decrypt, cutMidBody, kAuthDecode},
      {"DecryptNotHttp", Where::decrypt, notHttp, kAuthConnect},
      {"DecryptEndless", Where::decrypt, endless, kAuthDecode},
      {"DecryptEndlessChunked", Where::decrypt, endlessChunked, kAuthDecode},
      {"DecryptFalseGzip", Where::decrypt, falseGzip, kAuthDecode},
      {"DecryptRedirectLoop", Where::decrypt, redirectLoop, kAuthConnect},
      {"DecryptStatus500", Where::decrypt, status500, kAuthStatus},
      {"EncryptCutMidHead", Where::encrypt, cutMidHead, kAuthConnect},
      {"EncryptNotHttp", Where::encrypt, notHttp, kAuthConnect},
      {"EncryptEndless", Where::encrypt, endless, kAuthDecode},
      {"EncryptRedirectLoop", Where::encrypt, redirectLoop, kAuthConnect},
      {"EncryptStatus500", Where::encrypt, status500, kAuthStatus},
      {"ModelSlow", Where::model, slow, "", true},
      {"ModelCutMidHead", Where::model, cutMidHead, kModelConnect},
      {"ModelCutMidBody", Where::model, cutMidBody, kModelRead},
      {"ModelNotHttp", Where::model, notHttp, kModelConnect},
      {"ModelEndless", Where::model, endless, kModelRead, false, true},
      {"ModelFalseGzip", Where::model, falseGzip, kModelRead},
      {"ModelRedirectLoop", Where::model, redirectLoop, kModelConnect},
      {"ModelStatus500", Where::model, status500, kModelStatus},
  };
  return table;
}

const Fault* faultNamed(std::string_view prompt) {
  // "ModelSlow 1042" gives "ModelSlow". Without a space, find returns npos and the whole prompt is
  // the name. "plain 1042" matches no row and gives null, which means no fault.
  std::string_view name = prompt.substr(0, prompt.find(' '));
  for (const Fault& f : faults()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The answer the fake peers give a prompt that meets no fault.
std::string answerBody(const std::string& prompt) {
  // Compared as text, so field order and spacing count. For the prompt "plain 7" the communication
  // is "enc:answer to plain 7": the model's answer with the mark of the encrypt step in front.
  return R"({"filetype":"","communication":)" + jsonString("enc:answer to " + prompt) +
         R"(,"hash":"h"})";
}

std::string promptOfModelCall(const RecordedRequest& request, std::size_t* messages) {
  ChatRequest chat;
  if (!platform::json::read(request.body, chat) && !chat.Messages.empty()) {
    if (messages) *messages = chat.Messages.size();
    return std::string(chat.Messages.back().Content);
  }
  GenerateRequest single;
  if (!platform::json::read(request.body, single)) return single.prompt;
  return {};
}

// The fake peers, each script checking the prompt for a fault of its own place.
class SoakPeers {
 public:
  SoakPeers() { start(true), start(false); }

  bool listening() const { return auth_ && auth_->listening() && model_ && model_->listening(); }
  void stop(bool auth) { (auth ? auth_ : model_).reset(); }
  bool start(bool auth) {
    std::unique_ptr<FakePeer>& peer = auth ? auth_ : model_;
    for (int i = 0; i < 50; ++i) {
      peer = std::make_unique<FakePeer>(auth ? 1113 : 11434);
      if (peer->listening()) break;
      std::this_thread::sleep_for(100ms);
    }
    if (auth) {
      auth_->on("/decrypt", [this](const RecordedRequest& r) {
        layer::Communication sent;
        platform::json::read(r.body, sent);
        if (sent.Communication.starts_with("smuggled ")) ++smuggledSeen;
        return withFault(Where::decrypt, std::string(sent.Communication), "/decrypt",
                         echoDecrypt(r));
      });
      auth_->on("/encrypt", [](const RecordedRequest& r) {
        layer::Communication sent;
        platform::json::read(r.body, sent);
        std::string_view prompt = sent.Communication;
        if (prompt.starts_with("answer to "))
          prompt.remove_prefix(std::string_view("answer to ").size());
        return withFault(Where::encrypt, std::string(prompt), "/encrypt", markEncrypt(r));
      });
    } else {
      for (const char* path : {"/api/generate", "/api/chat"}) {
        model_->on(path, [this, path](const RecordedRequest& r) {
          std::size_t messages = 0;
          std::string prompt = promptOfModelCall(r, &messages);
          if (prompt.starts_with("final ")) lastMessages = messages;
          bool chat = std::string_view(path) == "/api/chat";
          return withFault(Where::model, prompt, path, chat ? answerChat(r) : answerGenerate(r));
        });
      }
    }
    return peer->listening();
  }
  void forget() {
    if (auth_) auth_->forgetRequests();
    if (model_) model_->forgetRequests();
  }
  void closeIdle() {
    if (auth_) auth_->closeIdle();
    if (model_) model_->closeIdle();
  }

  // The number of messages in the conversation call of the prompt "final ...".
  std::atomic<std::size_t> lastMessages{0};
  // Requests hidden in another's body that reached the auth API: there must be none.
  std::atomic<std::size_t> smuggledSeen{0};

 private:
  static ReplySpec withFault(Where where, const std::string& prompt, const std::string& path,
                             ReplySpec normal) {
    const Fault* f = faultNamed(prompt);
    if (f == nullptr || f->where != where) return normal;
    ReplySpec faulty = f->reply(path);
    if (f->answered) {
      normal.delay = faulty.delay;
      return normal;
    }
    return faulty;
  }

  // Null between stop() and start(), which is why the other methods test both pointers.
  std::unique_ptr<FakePeer> auth_;
  std::unique_ptr<FakePeer> model_;
};

struct Tally {
  // Guards the fields below while threads are running. run() reads them directly only after it has
  // joined every thread.
  std::mutex lock;
  std::map<std::string, std::size_t> sent;
  std::map<std::string, std::size_t> wrong;
  std::size_t requests = 0;
  std::size_t faults = 0;
  std::size_t hostile = 0;
  std::size_t acceptedChats = 0;
  std::vector<std::string> examples;

  // `fault` and `hostileClient` only choose which totals grow; `ok` alone decides whether the
  // reply counts as wrong. At most 20 examples are kept, so a run that fails throughout does not
  // pile up text.
  void record(const std::string& kind, bool ok, bool fault, bool hostileClient,
              const std::string& detail) {
    std::lock_guard guard(lock);
    ++requests;
    ++sent[kind];
    if (fault) ++faults;
    if (hostileClient) ++hostile;
    if (!ok) {
      ++wrong[kind];
      if (examples.size() < 20) examples.push_back(kind + ": " + detail);
    }
  }
  // Takes the lock itself, so a caller must not already hold it.
  std::size_t unexpected() {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (auto& [k, v] : wrong) n += v;
    return n;
  }
};

std::string shown(const std::optional<harness::Reply>& reply) {
  if (!reply) return "no reply";
  std::string raw = reply->raw.substr(0, 300);
  for (char& c : raw) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return raw;
}

bool isError(const std::optional<harness::Reply>& reply, const std::string& body) {
  return reply && reply->status == 400 && reply->body == body &&
         reply->header("Content-Type") == "application/json";
}

class Soak {
 public:
  explicit Soak(Layer& layer, SoakPeers& peers, Tally& tally)
      : layer_(layer), peers_(peers), tally_(tally) {}

  // One request of a random kind.
  void once(std::mt19937& random, std::size_t number) {
    // A reader-preferring lock would starve the rounds alone: they ask first, and wait.
    while (aloneWanted_ > 0) std::this_thread::sleep_for(10ms);
    std::shared_lock round(alone_);
    unsigned pick = random() % 100;
    bool chat = random() % 2 == 0;
    std::string path = chat ? "/chat" : "/generate";
    if (pick < 25) {
      std::string prompt = "plain " + std::to_string(number);
      auto reply = layer_.post(path, envelope(prompt));
      bool ok = reply && reply->status == 200 && reply->body == answerBody(prompt);
      if (chat) countChat(true);
      tally_.record(chat ? "chat" : "generate", ok, false, false, shown(reply));
    } else if (pick < 45) {
      auto reply = layer_.request(layer_.ports().page, "GET / HTTP/1.1\r\nHost: page.test\r\n\r\n");
      tally_.record("static", reply && reply->status == 200 && reply->body == kPage, false, false,
                    shown(reply));
    } else if (pick < 90) {
      const Fault& f = faults()[random() % faults().size()];
      std::string prompt = std::string(f.name) + " " + std::to_string(number);
      harness::RawClient client;
      std::optional<harness::Reply> reply;
      bool closed = false;
      if (!client.connect(layer_.ports().api, 40s) &&
          client.send(layer_.postBytes(path, envelope(prompt)))) {
        reply = client.readReply();
        closed = !reply && client.peerClosed();
      }
      bool ok = f.answered ? reply && reply->status == 200 && reply->body == answerBody(prompt)
                           : isError(reply, f.body) || (f.mayClose && closed);
      if (chat) countChat(f.accepted());
      tally_.record(f.name, ok, true, false, shown(reply));
    } else {
      hostile(random, number);
    }
  }

  // Held, it lets no worker have a request in flight: they wait until it is released.
  std::unique_lock<std::shared_mutex> alone() {
    ++aloneWanted_;
    std::unique_lock round(alone_);
    --aloneWanted_;
    return round;
  }

  // A peer that is down, for a few requests while nothing else runs.
  void downRound(bool auth, std::mt19937& random, std::size_t number) {
    auto round = alone();
    peers_.stop(auth);
    for (int i = 0; i < 4; ++i) {
      bool chat = random() % 2 == 0;
      auto reply =
          layer_.post(chat ? "/chat" : "/generate",
                      envelope("down " + std::to_string(number) + "." + std::to_string(i)));
      if (chat) countChat(!auth);
      tally_.record(auth ? "AuthDown" : "ModelDown",
                    isError(reply, auth ? kAuthConnect : kModelConnect), true, false, shown(reply));
    }
    if (!peers_.start(auth)) {
      std::cerr << "fault-soak: the " << (auth ? "auth" : "model")
                << " peer could not listen again\n";
      std::exit(2);
    }
  }

  std::size_t chatsAccepted() const { return chats_.load(); }

  static std::string envelope(const std::string& prompt) {
    return R"({"filetype":"txt","communication":)" + jsonString(prompt) + R"(,"hash":"x"})";
  }
  void countChat(bool accepted) {
    if (accepted) ++chats_;
  }

  // Slowloris: a head that never ends, a byte a second; the server must end it at the read
  // limit, with 408 or without a reply.
  void slowloris() {
    harness::RawClient client;
    bool ok = false;
    std::string seen;
    if (!client.connect(layer_.ports().page, 40s) &&
        client.send("GET / HTTP/1.1\r\nHost: page.test\r\n")) {
      auto started = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - started < 40s) {
        std::this_thread::sleep_for(1s);
        if (!client.send("X")) break;
      }
      seen = client.readUntilClose();
      ok = client.peerClosed() && (seen.empty() || seen.starts_with("HTTP/1.1 408 ")) &&
           std::chrono::steady_clock::now() - started < 35s;
    }
    tally_.record("Slowloris", ok, false, true, seen.substr(0, 200));
  }

 private:
  void hostile(std::mt19937& random, std::size_t number) {
    switch (random() % 2) {
      case 0: {
        // A head larger than the server takes.
        std::string bytes =
            "GET / HTTP/1.1\r\nHost: page.test\r\nX-Big: " + std::string((1u << 20) + 8192, 'a') +
            "\r\n\r\n";
        harness::RawClient client;
        std::optional<harness::Reply> reply;
        if (!client.connect(layer_.ports().page, 20s)) {
          client.send(bytes);
          reply = client.readReply();
        }
        tally_.record("OversizedHead", reply && reply->status == 431, false, true, shown(reply));
        break;
      }
      default: {
        // A length and a chunked coding together, a hidden request in the body.
        std::string hidden =
            layer_.postBytes("/generate", envelope("smuggled " + std::to_string(number)));
        std::string body = "0\r\n\r\n" + hidden;
        std::string bytes = "POST /generate HTTP/1.1\r\nHost: " + layer_.hostHeader() +
                            "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
        harness::RawClient client;
        std::string seen;
        if (!client.connect(layer_.ports().api, 20s) && client.send(bytes)) {
          seen = client.readUntilClose();
        }
        bool ok =
            seen.starts_with("HTTP/1.1 400 ") && seen.find("HTTP/1.1", 1) == std::string::npos;
        tally_.record("Smuggling", ok, false, true, seen.substr(0, 200));
        break;
      }
    }
  }

  Layer& layer_;
  SoakPeers& peers_;
  Tally& tally_;
  std::shared_mutex alone_;
  std::atomic<int> aloneWanted_{0};
  std::atomic<std::size_t> chats_{0};
};

struct Figures {
  std::size_t descriptors = 0;
  std::size_t residentKib = 0;
};

// After the peers close their idle connections, the descriptors a moment later.
Figures settled(int pid, SoakPeers& peers, std::size_t level) {
  peers.closeIdle();
  Figures f;
  f.descriptors = descriptorsSettled(pid, level);
  // A figure that cannot be read counts as 0.
  f.residentKib = residentKib(pid).value_or(0);
  return f;
}

// Resident memory must come back to its level once the faults stop, and must not creep up while
// they go on.
//
// The level, the baseline, is read at rest after a minute of the same mix, not at an empty start:
// by then the sanitizer's allocator holds its per-thread caches and, per size class, the chunks
// of the busiest moment so far (it gives free pages back to the system at most every 5 s), and
// the client pools and the runtime's buffers have their size. Its quarantine is off (see run).
//
// A leak of a few hundred bytes a request is 15 MiB or more over a 30-minute run (57,000 requests
// on a busy machine, several times that on a quiet one, and the sanitizer's redzones on top). The
// bounds are of that order on a busy machine and well under it on a quiet one, and well above
// what the allocator's caches move by (a few MiB, once):
// - after the faults stop: at most the baseline + max(8 MiB, a quarter of it) + the history's
//   growth;
// - at rest at the end of every minute: the least figure of the last third of the minutes at
//   most 4 MiB + the history's growth above the least of the first third. A leak grows with the
//   requests and puts at least a third of its growth between the two; the least of a third
//   leaves out a rest read before such memory went back (see residentSettled).
// The history grows by design: an entry is its prompt as written JSON, under 64 bytes, in 1 MiB
// blocks, so 128 bytes an entry bound it.
constexpr std::size_t kEndSlackKib = 8 * 1024;
constexpr std::size_t kTrendSlackKib = 4 * 1024;
constexpr std::size_t kHistoryEntryBytes = 128;
constexpr std::size_t kTrendMinutes = 3;  // with fewer rests there is no trend to judge

std::size_t historyKib(std::size_t entries) {
  return (entries * kHistoryEntryBytes + 1023) / 1024;
}

// Reads resident memory a moment apart until it is at most `boundKib`, for at most 10 s; returns
// the last figure read (0 when it cannot be read). Memory of the last requests can take a moment
// to go back after their replies (a rest once read 135 MiB between rests of 63 MiB).
std::size_t residentSettled(int pid, std::size_t boundKib) {
  std::size_t kib = 0;
  for (int i = 0; i < 100; ++i) {
    kib = residentKib(pid).value_or(0);
    if (kib != 0 && kib <= boundKib) break;
    std::this_thread::sleep_for(100ms);
  }
  return kib;
}

// The least of the rests in the first third of the minutes and in the last; nothing when there
// are too few of them.
std::optional<std::pair<std::size_t, std::size_t>> leastOfThirds(
    const std::vector<std::size_t>& rests) {
  if (rests.size() < kTrendMinutes) return std::nullopt;
  auto third = static_cast<std::ptrdiff_t>(rests.size() / 3);
  return std::pair{*std::min_element(rests.begin(), rests.begin() + third),
                   *std::min_element(rests.end() - third, rests.end())};
}

constexpr int kWorkers = 8;
constexpr std::size_t kSlowClients = 2;

// The mix until `end`: the workers, a peer down every 20 s and the slow clients, each drawing
// from its own seed after `seed`; returns when all of them have ended.
void mix(Soak& soak, std::chrono::steady_clock::time_point end, unsigned seed,
         std::atomic<std::size_t>& number) {
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(seed + static_cast<unsigned>(w));
      while (std::chrono::steady_clock::now() < end) soak.once(random, number++);
    });
  }
  threads.emplace_back([&] {
    std::mt19937 random(seed + kWorkers);
    auto next = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      if (std::chrono::steady_clock::now() < next) continue;
      soak.downRound(random() % 2 == 0, random, number++);
      next = std::chrono::steady_clock::now() + 20s;
    }
  });
  for (std::size_t i = 0; i < kSlowClients; ++i) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) soak.slowloris();
    });
  }
  for (auto& t : threads) t.join();
}

int run(int minutes) {
  SoakPeers peers;
  if (!peers.listening()) {
    std::cerr << "fault-soak: the peer ports 1113 and 11434 must be free\n";
    return 2;
  }
  // AddressSanitizer's quarantine would make resident memory grow with every request.
  const char* options = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS",
           (std::string(options ? options : "") +
            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
               .c_str(),
           1);
  Layer layer;
  if (!layer.ready()) {
    std::cerr << "fault-soak: the server did not start\n" << layer.process().stderrText();
    return 2;
  }
  const int pid = layer.process().pid();
  const std::size_t descriptorsAtStart = openDescriptors(pid).value_or(0);
  Tally tally;
  Soak soak(layer, peers, tally);
  std::atomic<std::size_t> number{0};

  mix(soak, std::chrono::steady_clock::now() + 1min, 1, number);
  Figures before = settled(pid, peers, descriptorsAtStart);
  const std::size_t chatsBefore = soak.chatsAccepted();
  std::cout << "fault-soak: " << minutes << " min; descriptors " << before.descriptors
            << ", resident " << before.residentKib
            << " KiB after the warm-up (a minute of the same mix), the baseline" << std::endl;

  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  std::vector<std::size_t> rests;  // resident memory at rest at the end of every minute
  std::thread report([&] {
    auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 60 && std::chrono::steady_clock::now() < end; ++i) {
        std::this_thread::sleep_for(1s);
      }
      peers.forget();
      std::size_t requests;
      {
        std::lock_guard guard(tally.lock);
        requests = tally.requests;
      }
      std::size_t descriptors = openDescriptors(pid).value_or(0);
      std::size_t resident = residentKib(pid).value_or(0);
      {
        auto round = soak.alone();
        rests.push_back(settled(pid, peers, before.descriptors + kSlowClients).residentKib);
      }
      std::cout << "["
                << std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - started)
                       .count()
                << " s] requests " << requests << ", unexpected " << tally.unexpected()
                << ", descriptors " << descriptors << ", resident " << resident << " KiB, at rest "
                << rests.back() << " KiB" << std::endl;
    }
  });
  mix(soak, end, 100, number);
  report.join();

  // The faults have stopped: the history must hold one entry per accepted conversation call,
  // which the last call shows (its own prompt included).
  auto last = layer.post("/chat", R"({"filetype":"txt","communication":"final call","hash":"x"})");
  std::size_t expected = soak.chatsAccepted() + 1;
  bool historyOk = last && last->status == 200 && peers.lastMessages == expected;
  Figures after = settled(pid, peers, before.descriptors);

  const std::size_t historyGrowthKib = historyKib(expected - chatsBefore);
  const std::size_t endBoundKib =
      before.residentKib + std::max(kEndSlackKib, before.residentKib / 4) + historyGrowthKib;
  after.residentKib = residentSettled(pid, endBoundKib);
  bool residentOk =
      before.residentKib > 0 && after.residentKib > 0 && after.residentKib <= endBoundKib;
  auto thirds = leastOfThirds(rests);
  const std::size_t trendBoundKib = thirds ? thirds->first + kTrendSlackKib + historyGrowthKib : 0;
  bool trendOk = !thirds || thirds->second <= trendBoundKib;

  std::string log = layer.process().stderrText();
  bool sanitizerClean = log.find("ERROR: AddressSanitizer") == std::string::npos &&
                        log.find("runtime error:") == std::string::npos &&
                        log.find("ERROR: LeakSanitizer") == std::string::npos;
  bool alive = !layer.process().wait(0ms);

  std::cout << "fault-soak: requests " << tally.requests << ", peer faults " << tally.faults
            << ", hostile clients " << tally.hostile << ", unexpected replies "
            << tally.unexpected() << "\n";
  for (auto& [kind, n] : tally.sent) {
    std::cout << "  " << kind << " " << n;
    if (tally.wrong.count(kind)) std::cout << " (unexpected " << tally.wrong[kind] << ")";
    std::cout << "\n";
  }
  for (auto& e : tally.examples) std::cout << "  unexpected: " << e << "\n";
  std::cout << "fault-soak: history " << peers.lastMessages << " entries, " << expected
            << " expected (accepted conversation calls and the last one)\n";
  std::cout << "fault-soak: hidden requests that ran " << peers.smuggledSeen << "\n";
  std::cout << "fault-soak: descriptors " << before.descriptors << " before, " << after.descriptors
            << " after; resident " << before.residentKib << " KiB before (the baseline), "
            << after.residentKib << " KiB after (at most " << endBoundKib << ")\n";
  if (thirds) {
    std::cout << "fault-soak: resident at rest, least of the first " << rests.size() / 3
              << " minutes " << thirds->first << " KiB, of the last " << rests.size() / 3 << " "
              << thirds->second << " KiB (at most " << trendBoundKib << ")\n";
  } else {
    std::cout << "fault-soak: resident at rest read " << rests.size()
              << " times, too few for a trend\n";
  }
  std::cout << "fault-soak: sanitizer findings " << (sanitizerClean ? 0 : 1) << ", server "
            << (alive ? "still serving" : "ended") << std::endl;
  if (!sanitizerClean) std::cout << log.substr(log.find("ERROR")).substr(0, 4000) << "\n";
  if (tally.unexpected() > 0 || !historyOk) {
    std::cout << "server log, the end:\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  bool ok = tally.unexpected() == 0 && historyOk && peers.smuggledSeen == 0 && sanitizerClean &&
            alive && after.descriptors <= before.descriptors && residentOk && trendOk;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace layertest

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is turned away by the range check below.
  int minutes = argc > 1 ? std::atoi(argv[1]) : 1;
  if (minutes < 1 || minutes > 600) {
    std::cerr << "usage: fault-soak [MINUTES]  (1 to 600, default 1)\n";
    return 2;
  }
  return layertest::run(minutes);
}
