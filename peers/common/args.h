#pragma once
// A small command-line reader for the peer tools, which need flags without values
// ("--create-key", "--chat") next to options with values ("--port 1113" or "--port=1113").
// "--help" and "-h" ask for help; "--" ends the options; everything else not starting with "-"
// is a positional argument. The last occurrence of an option wins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peers {

struct Option {
  std::string name;  // without the dashes
  bool takesValue = true;
};

struct ParsedArgs {
  std::map<std::string, std::string, std::less<>> values;  // flags map to ""
  std::vector<std::string> positional;
  bool help = false;
  std::string error;  // the first refused argument, empty when all were taken

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  std::string valueOr(std::string_view name, std::string fallback) const;
};

ParsedArgs parseArgs(const std::vector<std::string>& args, const std::vector<Option>& options);

// A decimal number from 0 to `max`, digits only.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max);

}  // namespace peers
