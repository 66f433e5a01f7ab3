// security-layer-config FILE: prints the settings the layer would run with, then warnings.
// Exit status 0 with nothing to warn about, 1 otherwise, 2 for a wrong command line.

#include "security-layer/check/configCheck.h"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "security-layer-config";
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf("Usage: %s FILE\nChecks the security layer's configuration file FILE.\n", name);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s FILE\n", name);
    return 2;
  }
  layer::check::Report report = layer::check::checkConfig(argv[1]);
  for (const std::string& line : report.settings) std::printf("%s\n", line.c_str());
  for (const std::string& line : report.warnings) std::printf("warning: %s\n", line.c_str());
  return report.warnings.empty() ? 0 : 1;
}
