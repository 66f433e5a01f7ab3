/*
 * Sorts a command line into named values and positionals in one left-to-right walk. The walk ends
 * at the first refusal and returns what was gathered so far with error set, so callers check error
 * before they rely on the rest. Number parsing is separate and is applied by callers to the text
 * of a value.
 */
#include "common/args.h"

namespace peers {

std::string ParsedArgs::valueOr(std::string_view name, std::string fallback) const {
  // A flag that was given yields its stored empty string, not the fallback.
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<Option>& options) {
  ParsedArgs parsed;
  auto refuse = [&parsed](std::string message) {
    parsed.error = std::move(message);
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      parsed.positional.insert(parsed.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    // A lone "-" and an empty argument count as positionals.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.positional.emplace_back(arg);
      continue;
    }
    if (arg[1] != '-') return refuse("unknown option " + std::string(arg));
    std::string_view body = arg.substr(2);
    std::size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    const Option* option = nullptr;
    for (const Option& candidate : options) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) return refuse("unknown option --" + std::string(name));
    std::string value;
    if (!option->takesValue) {
      if (equals != std::string_view::npos) {
        return refuse("option --" + option->name + " takes no value");
      }
    } else if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like: --type --chat sets type to "--chat".
      value = args[++i];
    } else {
      return refuse("option --" + option->name + " needs a value");
    }
    parsed.values[option->name] = std::move(value);
  }
  return parsed;
}

std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never overflows or passes max. With max 65535 and value
    // 6553, digit 5 is accepted (65530 / 10 = 6553) and digit 6 is refused (65529 / 10 = 6552).
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace peers
