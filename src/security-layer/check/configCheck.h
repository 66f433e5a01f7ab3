#pragma once
// The configuration check behind `security-layer-config FILE`: reads FILE with the layer's own
// reader and decoding, and reports the settings the layer would run with and what in the file
// will not do what its author likely meant. The layer itself stays silent about all of it.

#include <string>
#include <vector>

namespace layer::check {

struct Report {
  // "key = value", one per setting, in the order of the configuration record.
  std::vector<std::string> settings;
  // One sentence each; none when the file is sound.
  std::vector<std::string> warnings;
};

// Never fails: every problem, reading the file included, is a warning. Looks at this machine for
// ports in use and for the page directory, relative paths taken from the working directory.
Report checkConfig(const std::string& path);

// The known key nearest to `key` by edit distance, or empty when none is near.
std::string nearestKey(const std::string& key);

}  // namespace layer::check
