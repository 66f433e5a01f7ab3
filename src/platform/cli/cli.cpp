/*
 * Parses arguments into a sorted list of text options and reports the outcome as a value, leaving
 * it to exitOnFailure to end the process. Options are defined with addText first; parse then looks
 * them up and stores values in place, and value, options and usage read the same list. Messages
 * and defaults pass through quoted, which splits text into characters and escapes them one at a
 * time.
 */
#include "platform/cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/text/utf8.h"

namespace platform::cli {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// The first character of `text`: a valid UTF-8 sequence, else one byte.
std::string_view firstCharacter(std::string_view text) {
  // The minimum of 1 turns an invalid sequence into a single byte, which also guarantees that the
  // loop in quoted moves forward. An empty text gives an empty view.
  return text.substr(0, static_cast<std::size_t>(std::max(text::sequenceLength(text), 1)));
}

void appendHexByte(std::string& out, char prefix, unsigned char value) {
  out += '\\';
  out += prefix;
  if (prefix == 'u') out += "00";
  out += kHexDigits[value >> 4];
  out += kHexDigits[value & 0x0F];
}

// Appends one character (as split by firstCharacter) escaped for a text quoted with `quote`.
void appendEscaped(std::string& out, std::string_view character, char quote) {
  auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) {
    switch (lead) {
      case '\a':
        out += "\\a";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\v':
        out += "\\v";
        return;
      case '\\':
        out += "\\\\";
        return;
      default:
        break;
    }
    if (lead == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
      return;
    }
    if (lead < 0x20 || lead >= 0x7F) {  // a control character, or a byte that is not UTF-8
      appendHexByte(out, 'x', lead);
      return;
    }
  } else if (lead == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) {
    appendHexByte(out, 'u', static_cast<unsigned char>(character[1]));  // U+0080..U+009F
    return;
  }
  out += character;
}

std::string quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  while (!text.empty()) {
    std::string_view character = firstCharacter(text);
    appendEscaped(out, character, quote);
    text.remove_prefix(character.size());
  }
  out += quote;
  return out;
}

}  // namespace

std::string quoteChar(std::string_view character) {
  return quoted(character, '\'');
}

std::string quoteText(std::string_view text) {
  return quoted(text, '"');
}

bool OptionSet::addText(std::string name, char shorthand, std::string defaultValue,
                        std::string help) {
  // The absent short name is not checked for duplicates, since several options may go without one.
  if (name.empty() || findLong(name) != nullptr ||
      (shorthand != '\0' && findShort(shorthand) != nullptr)) {
    return false;
  }
  // The default is stored twice, so value() needs no fallback for an option that was not given and
  // usage() can still show the default after a change. name is copied, not moved, because the
  // search below still needs it.
  Option option{name, shorthand, defaultValue, std::move(help), defaultValue, false};
  auto at = std::lower_bound(options_.begin(), options_.end(), name,
                             [](const Option& o, const std::string& n) { return o.name < n; });
  options_.insert(at, std::move(option));
  return true;
}

// The pointer refers into the vector, so it holds only until the next addText, which may move the
// elements.
OptionSet::Option* OptionSet::findLong(std::string_view name) {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [&](const Option& o) { return o.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

OptionSet::Option* OptionSet::findShort(char letter) {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [&](const Option& o) { return o.shorthand == letter; });
  return it == options_.end() ? nullptr : &*it;
}

void OptionSet::set(Option& option, std::string value) {
  option.value = std::move(value);
  option.changed = true;
}

ParseResult OptionSet::parse(const std::vector<std::string>& args) {
  // Only the non-option arguments start afresh; option values and their changed marks carry over
  // from an earlier call. Options set before a refusal keep their new values too.
  args_.clear();
  auto refuse = [](std::string message) { return ParseResult{Outcome::refused, message}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasNext = i + 1 < args.size();

    if (arg.size() < 2 || arg[0] != '-') {
      args_.push_back(arg);
      continue;
    }
    // Has to precede the long-name branch, where rest.front() needs a character after the two
    // dashes.
    if (arg == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }

    if (arg[1] == '-') {
      std::string_view rest = std::string_view(arg).substr(2);
      if (rest.front() == '-' || rest.front() == '=') return refuse("bad flag syntax: " + arg);
      // The first equals sign splits, so --filter=a=b sets filter to "a=b" and --filter= sets it
      // to an empty text. Without one, substr takes the whole rest as the name.
      std::size_t equals = rest.find('=');
      std::string_view name = rest.substr(0, equals);
      // Looked up before the built-in help, so a defined option called help takes precedence. The
      // short h below works the same way.
      if (Option* option = findLong(name)) {
        if (equals != std::string_view::npos) {
          set(*option, std::string(rest.substr(equals + 1)));
        } else if (hasNext) {
          set(*option, args[++i]);
        } else {
          return refuse("flag needs an argument: " + arg);
        }
      } else if (name == "help") {
        return {Outcome::helpRequested, {}};
      } else {
        return refuse("unknown flag: --" + std::string(name));
      }
      continue;
    }

    std::string_view group = std::string_view(arg).substr(1);
    // Tested before the short-name lookup, so -test.v sets nothing even when t is a defined short
    // name.
    if (group.starts_with("test.")) continue;
    std::string_view decider = firstCharacter(group);
    // A short name is one char, so a multi-byte character cannot match; the message below still
    // shows it whole.
    Option* option = decider.size() == 1 ? findShort(decider[0]) : nullptr;
    if (option != nullptr) {
      // The length test keeps -c= out of this branch: its group "c=" has two characters, so the
      // next branch stores "=". With -c=v the group has three and the value is "v"; with -cv the
      // next branch stores "v".
      if (group.size() >= 3 && group[1] == '=') {
        set(*option, std::string(group.substr(2)));
      } else if (group.size() > 1) {
        set(*option, std::string(group.substr(1)));
      } else if (hasNext) {
        set(*option, args[++i]);
      } else {
        return refuse("flag needs an argument: " + quoteChar(decider) + " in -" +
                      std::string(group));
      }
    } else if (decider == "h") {
      return {Outcome::helpRequested, {}};
    } else {
      return refuse("unknown shorthand flag: " + quoteChar(decider) + " in -" + std::string(group));
    }
  }
  return {};
}

std::optional<std::string> OptionSet::value(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return o.value;
  }
  return std::nullopt;
}

std::vector<OptionInfo> OptionSet::options() const {
  std::vector<OptionInfo> list;
  for (const Option& o : options_) list.push_back({o.name, "string", o.changed, o.value});
  return list;
}

std::string OptionSet::usage() const {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Option& o : options_) {
    // Both forms put the long name at column 8, so names line up with or without a short one.
    std::string head = o.shorthand != '\0' ? std::string("  -") + o.shorthand + ", --" : "      --";
    head += o.name + " string";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string text = "Usage of " + name_ + ":\n";
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // width is the longest head, so the subtraction cannot wrap. With heads of 21 and 18
    // characters the gaps are 3 and 6 blanks, and both help texts begin at column 24.
    text += heads[i] + std::string(width - heads[i].size() + 3, ' ') + options_[i].help;
    if (!options_[i].defaultValue.empty())
      text += " (default " + quoteText(options_[i].defaultValue) + ")";
    text += '\n';
  }
  return text;
}

FailureOutput failureOutput(const OptionSet& set, const ParseResult& result) {
  switch (result.kind) {
    case Outcome::refused:
      return {result.message + "\n" + set.usage(), result.message + "\n"};
    case Outcome::helpRequested:
      return {set.usage(), "help requested\n"};
    case Outcome::parsed:
      break;
  }
  return {};
}

void exitOnFailure(const OptionSet& set, const ParseResult& result) {
  if (result.kind == Outcome::parsed) return;
  FailureOutput output = failureOutput(set, result);
  std::fwrite(output.standardError.data(), 1, output.standardError.size(), stderr);
  // Flushed before standard output is written, which keeps the two in order when both lead to the
  // same place.
  std::fflush(stderr);
  std::fwrite(output.standardOutput.data(), 1, output.standardOutput.size(), stdout);
  std::fflush(stdout);
  // std::exit does not run destructors of local objects in the callers, so cleanup that must
  // happen cannot depend on them.
  std::exit(2);
}

void exitRefused(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  // The declaration promises no return, so this function must not be left in the ordinary way.
  std::exit(2);
}

}  // namespace platform::cli
