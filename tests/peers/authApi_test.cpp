// The auth-api executable over real loopback sockets.

#include "common/crypto.h"
#include "common/envelope.h"
#include "common/keyFile.h"
#include "helpers/tempDir.h"
#include "peerHttp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using peers::Envelope;

// The parameter structs here hold strings and functions that print badly. The constraint picks out
// those with a `name`, and GoogleTest then shows that name in a failure.
template <class Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// One auth-api with a fresh key for the whole suite; the tests only send requests.
class AuthApi : public testing::Test {
 protected:
  // GoogleTest also runs this for the suites derived from this class, so each of them gets its own
  // key and process. The key file has to exist before the tool starts, since no --create-key is
  // passed. A failed assertion returns early and leaves the later steps undone, which SetUp then
  // reports.
  static void SetUpTestSuite() {
    dir_.emplace("peer-auth");
    std::string keyFile = dir_->file("auth.key");
    ASSERT_FALSE(peers::createKeyFile(keyFile));
    keys_ = new peers::Keys;
    ASSERT_FALSE(peers::loadKeyFile(keyFile, *keys_));
    tool_ = new peertest::Started(peertest::startTool("auth-api", {"--key-file", keyFile}));
  }
  // The tool goes first, while its key file still exists; the directory goes last.
  static void TearDownTestSuite() {
    delete tool_;
    delete keys_;
    dir_.reset();
  }
  // Checks the pointer before the process, as `tool_` stays null in a first suite whose setup
  // stopped early. Without this, post() would dereference it.
  void SetUp() override { ASSERT_TRUE(tool_ && tool_->process) << "auth-api did not start"; }

  static std::optional<harness::Reply> post(std::string_view path, std::string_view body) {
    return peertest::send(tool_->port, "POST", path, body);
  }
  // Posts `request` and reads a 200 reply as an envelope.
  static Envelope call(std::string_view path, const Envelope& request) {
    std::optional<harness::Reply> reply = post(path, json::write(request));
    Envelope out;
    // EXPECT and not ASSERT, because the fatal macros work only in functions that return void. The
    // explicit return below keeps the missing reply from being dereferenced and hands back an
    // empty envelope.
    EXPECT_TRUE(reply);
    if (!reply) return out;
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    EXPECT_FALSE(json::read(reply->body, out)) << reply->body;
    return out;
  }

  // Optional, so that the directory is made in SetUpTestSuite and not during static
  // initialisation, and can be removed by reset().
  static inline std::optional<support::TempDir> dir_;
  static inline peers::Keys* keys_ = nullptr;
  static inline peertest::Started* tool_ = nullptr;
};

struct TextCase {
  const char* name;
  std::string plain;
  std::string filetype;
};

// These texts must survive JSON escaping, UTF-8 handling and sealing unchanged. The empty text and
// the empty filetype are valid input, not errors.
const TextCase kTextCases[] = {
    {"Plain", "What is the capital of France?", "txt"},
    {"JsonSpecialCharacters", "say \"hi\"\\\n\t<b>&amp;</b>", "txt"},
    {"Utf8", "Grüße, 世界 😀", "doc"},
    {"EmptyText", "", "img"},
    {"EmptyFiletype", "no kind", ""},
};

class AuthApiRoundTrip : public AuthApi, public testing::WithParamInterface<TextCase> {};

TEST_P(AuthApiRoundTrip, EncryptThenDecryptGivesBackTheText) {
  const TextCase& c = GetParam();
  // The request leaves the hash empty; the service fills it in, over the plain text, in its reply.
  Envelope sealed = call("/encrypt", {c.filetype, c.plain, ""});
  EXPECT_EQ(sealed.filetype, c.filetype);
  EXPECT_TRUE(peers::hashMatches(*keys_, c.plain, sealed.hash)) << sealed.hash;
  // What a client holding the key file sees.
  std::string local;
  // The filetype has to be the one used for sealing, since deciphering under another one fails.
  EXPECT_FALSE(peers::decipher(*keys_, sealed.communication, c.filetype, local));
  EXPECT_EQ(local, c.plain);

  // The /encrypt reply goes back unchanged: it is already a complete /decrypt request.
  Envelope opened = call("/decrypt", sealed);
  EXPECT_EQ(opened.filetype, c.filetype);
  EXPECT_EQ(opened.communication, c.plain);
  EXPECT_TRUE(peers::hashMatches(*keys_, c.plain, opened.hash)) << opened.hash;
}

TEST_P(AuthApiRoundTrip, DecryptsWhatAClientEnciphered) {
  const TextCase& c = GetParam();
  // Seals locally and leaves /encrypt out, so an error made alike in both endpoints could not hide
  // here as it could in a round trip.
  Envelope request{c.filetype, {}, peers::hashOf(*keys_, c.plain)};
  ASSERT_FALSE(peers::encipher(*keys_, c.plain, c.filetype, request.communication));
  Envelope opened = call("/decrypt", request);
  EXPECT_EQ(opened.filetype, c.filetype);
  EXPECT_EQ(opened.communication, c.plain);
}

INSTANTIATE_TEST_SUITE_P(Texts, AuthApiRoundTrip, testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A good sealing of "secret" under "txt", so that a case can spoil one part of it.
std::string sealedSecret(const peers::Keys& keys) {
  std::string sealed;
  EXPECT_FALSE(peers::encipher(keys, "secret", "txt", sealed));
  return sealed;
}

// Leaves the hash empty, so the cases built with this differ only in filetype and communication.
std::string decryptBody(std::string filetype, std::string communication) {
  return json::write(Envelope{std::move(filetype), std::move(communication), ""});
}

struct RefusalCase {
  const char* name;
  const char* path;
  // Called with the suite's keys when the test runs, as the table itself is built before there are
  // any.
  std::function<std::string(const peers::Keys&)> body;
};

// The first five bodies cannot be read as an envelope at all. The others are well-formed envelopes
// whose communication cannot be opened, and both kinds must end in the same 400.
const RefusalCase kRefusalCases[] = {
    {"EncryptNotJson", "/encrypt", [](const peers::Keys&) { return "hello"; }},
    {"DecryptNotJson", "/decrypt", [](const peers::Keys&) { return "{\"filetype\":"; }},
    {"DecryptEmptyBody", "/decrypt", [](const peers::Keys&) { return ""; }},
    {"DecryptArray", "/decrypt", [](const peers::Keys&) { return "[]"; }},
    {"EncryptCommunicationNotText", "/encrypt",
     [](const peers::Keys&) { return "{\"filetype\":\"txt\",\"communication\":5}"; }},
    {"DecryptBadBase64", "/decrypt",
     [](const peers::Keys&) { return decryptBody("txt", "not base64!"); }},
    {"DecryptEmptyCommunication", "/decrypt",
     [](const peers::Keys&) { return decryptBody("txt", ""); }},
    {"DecryptTooShort", "/decrypt",
     [](const peers::Keys&) {
       // Encoded properly, so the base64 check passes and the refusal has to come from what the 27
       // bytes hold.
       return decryptBody("txt", peers::base64Encode(std::string(27, 'x')));
     }},
    {"DecryptWrongTag", "/decrypt",
     [](const peers::Keys& keys) {
       std::string raw = *peers::base64Decode(sealedSecret(keys));
       // Flips the lowest bit of the last byte, which belongs to the tag. The bytes are encoded
       // again afterwards, so the text stays valid base64 and only the tag check can object.
       raw.back() ^= 1;
       return decryptBody("txt", peers::base64Encode(raw));
     }},
    {"DecryptOtherFiletype", "/decrypt",
     [](const peers::Keys& keys) { return decryptBody("img", sealedSecret(keys)); }},
    {"DecryptOtherKey", "/decrypt",
     [](const peers::Keys&) {
       peers::Keys other;
       // Every byte is 1, which differs from the random key of the suite; the sealing itself is
       // sound.
       other.cipher.fill(1);
       return decryptBody("txt", sealedSecret(other));
     }},
};

class AuthApiRefusal : public AuthApi, public testing::WithParamInterface<RefusalCase> {};

TEST_P(AuthApiRefusal, Answers400WithJsonError) {
  std::optional<harness::Reply> reply = post(GetParam().path, GetParam().body(*keys_));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_NE(peertest::errorText(*reply), "") << reply->body;
  // "secret" is the plain text of the sealed cases, so an error message may not quote it.
  EXPECT_EQ(reply->body.find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Inputs, AuthApiRefusal, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthApi, UnknownPathIs404AndOtherMethods405) {
  // The path begins with a known one, which shows that a matching prefix is not enough to be
  // routed.
  std::optional<harness::Reply> unknown = post("/encrypt/more", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_NE(peertest::errorText(*unknown), "");

  std::optional<harness::Reply> get = peertest::send(tool_->port, "GET", "/decrypt", "");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // HTTP requires a 405 reply to name the permitted methods in this header.
  EXPECT_EQ(get->header("Allow"), "POST");
  EXPECT_NE(peertest::errorText(*get), "");
}

TEST_F(AuthApi, LogsNoTextAndNoKey) {
  ASSERT_TRUE(post("/encrypt", json::write(Envelope{"txt", "very private words", ""})));
  // Takes the raw key bytes as a string, so that they can be searched for below in both hex and
  // base64 form.
  std::string key(reinterpret_cast<const char*>(keys_->cipher.data()), keys_->cipher.size());
  // The request's log line comes after its reply.
  EXPECT_TRUE(tool_->process->waitForStderr("POST /encrypt 200"));
  std::string log = tool_->process->stderrText();
  EXPECT_EQ(log.find("private"), std::string::npos) << log;
  EXPECT_EQ(log.find(peers::hexEncode(key)), std::string::npos);
  EXPECT_EQ(log.find(peers::base64Encode(key)), std::string::npos);
}

// Starting up: each case runs its own auth-api.
class AuthApiStartup : public testing::Test {
 protected:
  // Only names a path; nothing is created, so a test can also pass a file that does not exist.
  std::string path(const char* name) const { return dir_.file(name); }

  support::TempDir dir_{"peer-auth"};
};

struct KeyFileCase {
  const char* name;
  std::size_t size;  // 0: no file at all
  mode_t mode;
  bool createKey;
  const char* says;
};

// The sizes 63 and 65 sit on either side of the required 64. 0640 and 0604 each add one read bit
// to 0600, and --create-key must not make such an existing file acceptable.
const KeyFileCase kKeyFileCases[] = {
    {"GroupReadable", 64, 0640, false, "group or others"},
    {"OthersReadable", 64, 0604, false, "group or others"},
    {"GroupReadableEvenWithCreateKey", 64, 0640, true, "group or others"},
    {"TooShort", 63, 0600, false, "64 bytes"},
    {"TooLong", 65, 0600, false, "64 bytes"},
    {"MissingWithoutCreateKey", 0, 0600, false, "--create-key"},
};

class AuthApiKeyFile : public AuthApiStartup, public testing::WithParamInterface<KeyFileCase> {};

TEST_P(AuthApiKeyFile, IsRefusedAtStart) {
  const KeyFileCase& c = GetParam();
  std::string keyFile = path("auth.key");
  if (c.size > 0) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are on file
    // before the mode changes and the tool starts.
    std::ofstream(keyFile, std::ios::binary) << std::string(c.size, 'k');
    // chmod ignores the umask, so the file has exactly the mode of the case.
    ASSERT_EQ(::chmod(keyFile.c_str(), c.mode), 0);
  }
  std::vector<std::string> args = {"--key-file", keyFile, "--port",
                                   std::to_string(harness::freePort())};
  if (c.createKey) args.push_back("--create-key");
  harness::Process tool(peertest::toolPath("auth-api"), args);
  ASSERT_TRUE(tool.started());
  EXPECT_EQ(tool.wait(), harness::Exit::exited(1));
  EXPECT_NE(tool.stderrText().find(c.says), std::string::npos) << tool.stderrText();
  // The tool must give up before it announces that it listens.
  EXPECT_EQ(tool.stderrText().find("listening"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, AuthApiKeyFile, testing::ValuesIn(kKeyFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthApiStartup, KeyFileIsRequired) {
  harness::Process tool(peertest::toolPath("auth-api"), {"--port", "0"});
  ASSERT_TRUE(tool.started());
  // A missing option is a usage error with exit 2, unlike the exit 1 for a key file that is
  // refused.
  EXPECT_EQ(tool.wait(), harness::Exit::exited(2));
  EXPECT_NE(tool.stderrText().find("usage: auth-api"), std::string::npos);
}

TEST_F(AuthApiStartup, CreatesAnOwnerOnlyKeyUsesItAndKeepsIt) {
  std::string keyFile = path("new.key");
  peertest::Started first =
      peertest::startTool("auth-api", {"--key-file", keyFile, "--create-key"});
  ASSERT_TRUE(first.process);
  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits; none but owner
  // read and write may be set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 64);

  peers::Keys keys;
  ASSERT_FALSE(peers::loadKeyFile(keyFile, keys));
  // True only if the service on `port` seals with exactly these keys. The read and decipher calls
  // return an error on failure, hence the negations, and the chain stops at the first step that
  // fails.
  auto encryptWith = [&keys](std::uint16_t port) {
    std::optional<harness::Reply> reply =
        peertest::send(port, "POST", "/encrypt", json::write(Envelope{"txt", "hello", ""}));
    Envelope sealed;
    std::string plain;
    return reply && reply->status == 200 && !json::read(reply->body, sealed) &&
           !peers::decipher(keys, sealed.communication, "txt", plain) && plain == "hello";
  };
  EXPECT_TRUE(encryptWith(first.port));

  // Ends the first process and waits for it, so the second start depends only on the file left
  // behind. An interrupt counts as a normal end, with exit 0.
  ASSERT_TRUE(first.process->signal(SIGINT));
  EXPECT_EQ(first.process->wait(), harness::Exit::exited(0));

  // A second start with --create-key finds the file and must not replace it.
  peertest::Started second =
      peertest::startTool("auth-api", {"--key-file", keyFile, "--create-key"});
  ASSERT_TRUE(second.process);
  // `keys` still holds what was loaded during the first run. Had the second start written a new
  // key, deciphering would fail here.
  EXPECT_TRUE(encryptWith(second.port));
}

}  // namespace
