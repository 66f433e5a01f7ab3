#pragma once
// Command-line options: a named set of text options, each with a long name ("--name"), an
// optional one-letter short name ("-n"), a default and a help text.
//
// parse() takes the arguments after the program name, left to right:
//   - "", "-" and anything not starting with "-" are non-option arguments, kept in order;
//     "--" ends parsing and everything after it is a non-option argument;
//   - "--name=value" or "--name value" (the next argument, whatever it is); the name is matched
//     exactly; "--help" (any "=" part ignored) asks for help; "---x" and "--=x" are bad syntax;
//   - "-cVALUE", "-c=VALUE", "-c VALUE" for a short name c ("-c=" gives "="); "-h..." asks for
//     help; a group that begins with "test." is passed over;
//   - values are taken exactly as written; the last occurrence wins.
// Parsing stops at the first refused argument or help request and reports it as a value;
// exitOnFailure() turns such a result into the process-ending behaviour of a command-line tool.
//
// Quoting in messages (%q): a character is shown in single quotes, 'x'. A quote or backslash
// gets a backslash; \a \b \f \n \r \t \v are shown as those escapes; any other control
// character (below U+0020, U+007F, U+0080..U+009F) as \xHH for one byte or \u00HH for a
// two-byte sequence; a byte that does not begin valid UTF-8 as \xHH; any other character as
// its UTF-8 bytes. Texts (the default in the usage text) are quoted the same way in double
// quotes, where the double quote rather than the single quote takes the backslash.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cli {

enum class Outcome { parsed, refused, helpRequested };

struct ParseResult {
  Outcome kind = Outcome::parsed;
  std::string message;  // only for refused, without a line end
};

// One option as listed by OptionSet::options().
struct OptionInfo {
  std::string name;
  std::string type;      // "string"
  bool changed = false;  // given on the command line
  std::string value;     // the last value given, else the default
};

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Defines a text option. `shorthand` '\0' means none. False, and nothing defined, if the
  // long name is empty or either name is taken already.
  bool addText(std::string name, char shorthand, std::string defaultValue, std::string help);

  ParseResult parse(const std::vector<std::string>& args);

  // Non-option arguments of the last parse, in order.
  const std::vector<std::string>& args() const { return args_; }

  // The current value of an option, or nothing if no option has that long name.
  std::optional<std::string> value(std::string_view name) const;

  // The options, sorted by long name.
  std::vector<OptionInfo> options() const;

  // "Usage of <name>:\n" and one line per option, sorted by long name:
  //   "  -c, --config string   <help> (default \"<default>\")\n"
  // Options without a short name start "      --"; names and types are padded to one column,
  // three blanks before the help text; an empty default is not shown.
  std::string usage() const;

 private:
  struct Option {
    std::string name;
    char shorthand;
    std::string defaultValue;
    std::string help;
    std::string value;
    bool changed;
  };
  Option* findLong(std::string_view name);
  Option* findShort(char letter);
  void set(Option& option, std::string value);

  std::string name_;
  std::vector<Option> options_;  // kept sorted by long name
  std::vector<std::string> args_;
};

// What a tool writes for a refusal or a help request: for a refusal the message and a line end,
// then the usage text, on standard error, and the message and a line end on standard output;
// for help the usage text on standard error and "help requested\n" on standard output.
// Both empty for a successful parse.
struct FailureOutput {
  std::string standardError;
  std::string standardOutput;
};
FailureOutput failureOutput(const OptionSet& set, const ParseResult& result);

// Returns if the parse succeeded; otherwise writes failureOutput() (standard error first) and
// ends the process with exit status 2, for a help request too.
void exitOnFailure(const OptionSet& set, const ParseResult& result);

// Writes `message` and a line end on standard error and ends the process with exit status 2:
// how a tool refuses, before it starts, a setting that did not come from its command line.
[[noreturn]] void exitRefused(std::string_view message);

// The quoting of %q described above.
std::string quoteChar(std::string_view character);
std::string quoteText(std::string_view text);

}  // namespace platform::cli
