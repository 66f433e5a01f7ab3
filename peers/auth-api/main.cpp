// auth-api: the reference internal auth API on loopback, for trying the layer end to end and
// for tests. See usage() for what it answers.

#include "auth-api/authService.h"
#include "common/args.h"
#include "common/keyFile.h"
#include "common/serve.h"
#include "platform/log/log.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: auth-api --key-file PATH [--create-key] [--port PORT]\n"
    "\n"
    "The reference internal auth API. It enciphers and deciphers message envelopes\n"
    "{\"filetype\",\"communication\",\"hash\"} with the keys in PATH:\n"
    "  POST /encrypt  communication = plain text; replies with base64(nonce || cipher || tag)\n"
    "  POST /decrypt  communication = base64(nonce || cipher || tag); replies with the plain text\n"
    "Both replies carry the same filetype (authenticated with the cipher text) and\n"
    "hash = hex(HMAC-SHA-256(plain text)). Refused input gets 400 {\"error\":\"...\"}.\n"
    "\n"
    "  --key-file PATH  64 bytes: the AES-256-GCM key, then the HMAC-SHA-256 key; only its\n"
    "                   owner may access it (mode 0600)\n"
    "  --create-key     if PATH does not exist, create it with 64 random bytes, mode 0600\n"
    "  --port PORT      port to listen on (default 1113)\n";

// Returns 2 for a bad command line; key file failures in main return 1.
int refuse(const std::string& message) {
  std::cerr << "auth-api: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  peers::ParsedArgs args =
      peers::parseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                       {{"key-file", true}, {"create-key", false}, {"port", true}});
  // Help is answered before the error is looked at, so --help followed by an unknown option still
  // prints the usage and exits with 0.
  if (args.help) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.error.empty()) return refuse(args.error);
  if (!args.positional.empty()) return refuse("unexpected argument " + args.positional.front());
  std::string keyFile = args.valueOr("key-file", "");
  // An omitted option and an explicit empty value, as in --key-file=, both end up here.
  if (keyFile.empty()) return refuse("--key-file is required");
  std::string port = args.valueOr("port", "1113");
  // The parsed number is only a range check; the port travels on as text. 65535 passes, while
  // 65536, -1 and an empty value are refused.
  if (!peers::parseNumber(port, 65535)) return refuse("--port needs a number from 0 to 65535");

  if (args.has("create-key")) {
    // An existing file is not a failure: the file_exists result falls through to the load below.
    // The same command line with --create-key can therefore be used for the first start and for
    // later ones.
    std::error_code ec = peers::createKeyFile(keyFile);
    if (!ec) {
      platform::log::line("created key file " + keyFile);
    } else if (ec != std::errc::file_exists) {
      std::cerr << "auth-api: cannot create key file " << keyFile << ": " << ec.message() << "\n";
      return 1;
    }
  }
  auto keys = std::make_shared<peers::Keys>();
  // Runs for a newly created file too, so created and existing keys pass through the same loading
  // checks.
  if (std::error_code ec = peers::loadKeyFile(keyFile, *keys)) {
    std::cerr << "auth-api: key file " << keyFile << ": " << ec.message()
              << (ec == std::errc::no_such_file_or_directory ? " (--create-key makes one)" : "")
              << "\n";
    return 1;
  }

  // The handlers share the keys read-only; they run until the last request has been served.
  std::shared_ptr<const peers::Keys> sharedKeys = std::move(keys);
  // Builds one route's handler from a plain function pointer. The outer lambda picks the
  // operation, and the inner one is what runs for each request, so both routes share a single key
  // object through the reference count.
  auto handler = [sharedKeys](peers::PeerReply (*operation)(const peers::Keys&, std::string_view)) {
    // The captures live in the lambda object, not in the coroutine's frame, so that object must
    // outlive the coroutine. body is taken by value and so belongs to the frame.
    return [sharedKeys, operation](std::string body) -> boost::asio::awaitable<peers::PeerReply> {
      co_return operation(*sharedKeys, body);
    };
  };
  // The exit status is whatever the serving call returns.
  return peers::serveUntilInterrupt(
      "auth-api", port,
      {{"/encrypt", handler(peers::encryptRequest)}, {"/decrypt", handler(peers::decryptRequest)}});
}
