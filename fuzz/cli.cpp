// The option parser, set up with the system's one option (--config / -c), on an arbitrary
// command line: the input split at NUL bytes, one argument per piece. An independent reading
// of the grammar in cli.h predicts the outcome, the value, whether the option was given and
// the non-option arguments; for an accepted line the system's own start-up (parseCLI) must
// then settle on the same configuration file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/cli/cli.h"
#include "security-layer/container/router.h"
#include "utf8.h"

namespace {

using platform::cli::Outcome;

// Only kind carries meaning for a refusal or a help request; predict leaves the other members
// empty there.
struct Prediction {
  Outcome kind = Outcome::parsed;
  std::string value;
  bool changed = false;
  std::vector<std::string> nonOptions;
};

// Reads left to right. The first refusal or help request decides the outcome, while a later value
// replaces an earlier one: "-c a --config=b" gives b.
Prediction predict(const std::vector<std::string>& args, const std::string& defaultValue) {
  Prediction p;
  p.value = defaultValue;
  auto give = [&p](std::string value) {
    p.value = std::move(value);
    p.changed = true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is a non-option, even "--config"; the marker itself is dropped.
    if (a == "--") {
      p.nonOptions.insert(p.nonOptions.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // An empty argument and a lone "-" count as non-options. Reading continues, so options may
    // follow them.
    if (a.empty() || a == "-" || a.front() != '-') {
      p.nonOptions.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      // Only the first '=' separates: "--config=a=b" gives "a=b", and "--config=" gives an empty
      // value without taking the next argument.
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // The name excludes any "=value", so "--help=x" asks for help too.
      if (name == "help") return {Outcome::helpRequested, {}, {}, {}};
      if (name.empty() || name.front() == '-' || name != "config") {
        return {Outcome::refused, {}, {}, {}};
      }
      if (eq != std::string_view::npos) {
        give(std::string(body.substr(eq + 1)));
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--config --help" sets the value
        // to "--help".
        give(args[++i]);
      } else {
        return {Outcome::refused, {}, {}, {}};
      }
      continue;
    }
    // A lone "-" was handled above, so the group has at least one character and front() is valid.
    std::string_view group = std::string_view(a).substr(1);
    // Arguments such as "-test.v" are passed over: neither refused nor listed as non-options.
    if (group.starts_with("test.")) continue;
    if (group.front() == 'h') return {Outcome::helpRequested, {}, {}, {}};
    if (group.front() != 'c') return {Outcome::refused, {}, {}, {}};
    std::string_view rest = group.substr(1);
    if (rest.starts_with("=")) {
      // "-c=x" gives "x", but "-c=" gives "=" itself.
      give(rest.size() == 1 ? "=" : std::string(rest.substr(1)));
    } else if (!rest.empty()) {
      // The rest of the group is the value, so "-ch" sets "h" and does not ask for help.
      give(std::string(rest));
    } else if (i + 1 < args.size()) {
      give(args[++i]);
    } else {
      return {Outcome::refused, {}, {}, {}};
    }
  }
  return p;
}

// The default the system gives its option, found by starting it with no arguments.
const std::string& systemDefault() {
  // Worked out once and kept as a copy, because each accepted input makes parseCLI set CONFIG_FILE
  // again.
  static const std::string value = [] {
    layer::setProcessArguments({"security-layer"});
    layer::parseCLI();
    return layer::CONFIG_FILE;
  }();
  return value;
}

// Bytes from 0x80 up pass the loop, since they are parts of multi-byte characters whose form the
// UTF-8 check has already settled.
bool quotedSafely(std::string_view quoted) {
  if (!fuzz::isUtf8(quoted)) return false;
  for (unsigned char c : quoted) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return quoted.find("\xC2\x80") == std::string_view::npos;  // the first C1 control
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // Empty input stands for no arguments at all, not for one empty argument. Otherwise each NUL
  // separates two, so a trailing NUL adds an empty one.
  if (!input.empty()) {
    for (std::size_t at = 0;;) {
      std::size_t nul = input.find('\0', at);
      // Without a further NUL the length is huge, and substr cuts it to what remains.
      args.emplace_back(input.substr(at, nul - at));
      if (nul == std::string_view::npos) break;
      at = nul + 1;
    }
  }

  const std::string& fallback = systemDefault();
  // Built afresh for each input, so no value or changed mark carries over from the one before.
  platform::cli::OptionSet set("security-layer");
  fuzz::check(set.addText("config", 'c', fallback, "Configuration file."), "addText refused");
  platform::cli::ParseResult result = set.parse(args);
  Prediction expected = predict(args, fallback);

  if (result.kind != expected.kind) {
    fuzz::fail("outcome differs from the grammar's (message \"" + result.message + "\")", input);
  }
  auto listed = set.options();
  fuzz::check(listed.size() == 1 && listed[0].name == "config", "options() lost the option");
  switch (result.kind) {
    case Outcome::parsed:
      fuzz::check(result.message.empty(), "a parsed line carries a message", input);
      fuzz::check(set.value("config") == expected.value, "value is not the last one given", input);
      fuzz::check(listed[0].value == expected.value, "options() shows another value", input);
      fuzz::check(listed[0].changed == expected.changed, "Changed is wrong", input);
      fuzz::check(set.args() == expected.nonOptions, "non-option arguments differ", input);
      break;
    case Outcome::refused:
      fuzz::check(!result.message.empty(), "a refusal without a message", input);
      break;
    case Outcome::helpRequested:
      break;
  }
  platform::cli::FailureOutput output = platform::cli::failureOutput(set, result);
  // Compares two truth values, so it catches both a parsed line with error output and a refusal or
  // help request without any.
  fuzz::check((result.kind == Outcome::parsed) == output.standardError.empty(),
              "failure output present exactly when the parse did not succeed", input);
  for (const std::string& a : args) {
    fuzz::check(quotedSafely(platform::cli::quoteText(a)), "quoteText let a control through", a);
  }

  if (result.kind == Outcome::parsed) {
    // The program name goes first, as in systemDefault, so that start-up reads the same arguments
    // as set.parse.
    std::vector<std::string> process = {"security-layer"};
    process.insert(process.end(), args.begin(), args.end());
    layer::setProcessArguments(std::move(process));
    layer::parseCLI();
    fuzz::check(layer::CONFIG_FILE == expected.value,
                "start-up settled on another configuration file: " + layer::CONFIG_FILE, input);
  }
  return 0;
}
