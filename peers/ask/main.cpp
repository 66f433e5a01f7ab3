// ask: sends one prompt through the layer the way a client page does. The prompt is enciphered
// here with the key file shared with the auth API, posted as an envelope to the layer's
// /generate (or /chat), and the enciphered answer is deciphered and checked here too.

#include "common/args.h"
#include "common/crypto.h"
#include "common/envelope.h"
#include "common/keyFile.h"
#include "platform/client/client.h"
#include "platform/server/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: ask [--chat] [--type TYPE] [--key-file PATH] [--url URL] PROMPT\n"
    "\n"
    "Sends PROMPT through the security layer and prints the answer. The prompt is enciphered\n"
    "here with the key file that the auth API uses, posted to URL/generate (URL/chat with\n"
    "--chat), and the answer is deciphered and its hash checked here. On a reply other than\n"
    "200, or an answer that fails its checks, the status and the reply go to standard error\n"
    "and the exit status is 1.\n"
    "\n"
    "  --chat           add the prompt to the layer's conversation instead of asking alone\n"
    "  --type TYPE      the envelope's filetype (default txt): txt, img and doc choose their\n"
    "                   model, anything else the default model\n"
    "  --key-file PATH  the auth API's key file (default auth.key)\n"
    "  --url URL        the layer's API server (default http://127.0.0.1:8080); its host must\n"
    "                   be the one the layer's \"api\" setting names\n";

// Exit status 2 marks a command line that was refused, while the failures past that point return
// 1, so a script can tell the two apart.
int refuse(const std::string& message) {
  std::cerr << "ask: " << message << "\n\n" << kUsage;
  return 2;
}

// The whole exchange; its result is the exit status.
boost::asio::awaitable<int> askOnce(const peers::Keys& keys, std::string url, std::string body) {
  // The coroutine owns url and body by value because both are needed across suspensions. keys is
  // only a reference, so the caller has to keep it alive until the coroutine has finished.
  platform::http::OutgoingBody outgoing =
      platform::http::OutgoingBody::of(platform::memory::Text(body));
  platform::http::ClientReply reply = co_await platform::http::post(url, std::move(outgoing));
  if (reply.error) {
    std::cerr << "ask: no reply from " << url << ": " << reply.error.message() << "\n";
    co_return 1;
  }
  // The body is read before the status is looked at, so that fail can quote the server's own words
  // for a refusal as well as for a bad envelope.
  std::string text;
  if (std::error_code ec = co_await reply.body.readAll(text)) {
    std::cerr << "ask: reading the reply from " << url << " failed: " << ec.message() << "\n";
    co_return 1;
  }
  auto fail = [&](std::string_view reason) {
    std::cerr << "ask: " << reason << "\nstatus " << reply.status << ": " << text << "\n";
    return 1;
  };
  if (reply.status != 200) co_return fail("the layer refused the prompt");

  peers::Envelope answer;
  // A true result from read means failure, as with the error codes around it.
  if (platform::json::read(text, answer)) co_return fail("the reply is not an envelope");
  std::string plain;
  // The filetype passed here is the one in the answer, not the one that was sent. It is
  // authenticated along with the text, so an answer whose filetype was changed on the way fails
  // here instead of printing.
  if (std::error_code ec = peers::decipher(keys, answer.communication, answer.filetype, plain)) {
    co_return fail("the answer does not decipher: " + ec.message());
  }
  // The hash is taken over the plain text, so it can only be compared once deciphering has
  // succeeded.
  if (!peers::hashMatches(keys, plain, answer.hash)) {
    co_return fail("the answer's hash does not match its text");
  }
  std::cout << plain << "\n" << std::flush;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. With argc 0 both iterators are argv itself, which gives an empty list
  // instead of a range that runs backwards.
  peers::ParsedArgs args =
      peers::parseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                       {{"chat", false}, {"type", true}, {"key-file", true}, {"url", true}});
  if (args.help) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.error.empty()) return refuse(args.error);
  // The shell splits on spaces, so an unquoted prompt such as hello world arrives as two
  // positionals and is refused, not sent in part.
  if (args.positional.size() != 1) return refuse("give exactly one prompt");
  std::string url = args.valueOr("url", "http://127.0.0.1:8080");
  if (!url.starts_with("http://")) return refuse("--url must start with http://");
  while (url.ends_with('/')) url.pop_back();
  url += args.has("chat") ? "/chat" : "/generate";
  std::string filetype = args.valueOr("type", "txt");
  std::string keyFile = args.valueOr("key-file", "auth.key");

  peers::Keys keys;
  if (std::error_code ec = peers::loadKeyFile(keyFile, keys)) {
    std::cerr << "ask: key file " << keyFile << ": " << ec.message() << "\n";
    return 1;
  }
  // communication starts empty and is filled by encipher below. The same filetype goes into the
  // envelope and into the cipher's authenticated data; if they differed, the receiver could not
  // verify the tag.
  peers::Envelope prompt{filetype, {}, peers::hashOf(keys, args.positional.front())};
  if (std::error_code ec =
          peers::encipher(keys, args.positional.front(), filetype, prompt.communication)) {
    std::cerr << "ask: cannot encipher the prompt: " << ec.message() << "\n";
    return 1;
  }

  // The client is built to run on the runtime's threads; one thread is plenty for one call.
  platform::http::Runtime runtime(1);
  runtime.start();
  // use_future turns the coroutine's result, or an exception that escapes it, into a future that
  // this thread can wait on.
  auto outcome =
      boost::asio::co_spawn(runtime.context(0), askOnce(keys, url, platform::json::write(prompt)),
                            boost::asio::use_future);
  try {
    // Blocks until the exchange is over, which keeps keys alive for the coroutine's reference. An
    // exception thrown inside askOnce is rethrown here and becomes exit status 1.
    return outcome.get();
  } catch (const std::exception& e) {
    std::cerr << "ask: " << e.what() << "\n";
    return 1;
  }
}
