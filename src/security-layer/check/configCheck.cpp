/*
 * Judges a configuration file in two passes. The first decodes it through the platform reader into
 * a ConfigStructure and an OperatorSettings, from which the setting lines and the port, directory
 * and template checks work. The second parses the raw text again for its keys as written, since
 * spelling, letter case and repeats concern the keys and not the decoded values. The helpers share
 * no state: each appends sentences to the one warnings vector of the report, so the order of calls
 * in checkConfig is the order in which warnings are printed. The checks on values need the
 * decoding done first.
 */
#include "security-layer/check/configCheck.h"

#include "platform/config/config.h"
#include "platform/json/json.h"
#include "platform/router/hostTemplate.h"
#include "platform/text/ascii.h"
#include "security-layer/container/observe.h"
#include "security-layer/container/router.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <variant>

namespace layer::check {

namespace {

// Renders text through the JSON writer, so that a key, value or path in a warning looks as it
// would in the configuration file.
std::string quoted(std::string_view text) {
  std::string out;
  platform::json::writeString(out, text);
  return out;
}

// Changes ASCII letters only. Keys are folded with it before they are compared with knownKeys().
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = platform::text::lowerAscii(c);
  return out;
}

// The field lists point into the records they are built from, so two throwaway records are made
// just to get at the names. The keys are copied out before the records go away. A setting added to
// either field list is thereby known here too.
std::vector<std::string> knownKeys() {
  ConfigStructure record;
  OperatorSettings operatorRecord;
  std::vector<std::string> keys;
  for (const auto& field : configFields(record)) keys.push_back(field.key);
  for (const auto& field : operatorFields(operatorRecord)) keys.push_back(field.key);
  return keys;
}

// Levenshtein distance with a single row: before round i, row[j] is the cost of turning the first
// i - 1 bytes of a into the first j bytes of b. For "ab" and "b" the row goes from 0,1 to 1,1 to
// 2,1, and the result is 1, the one deletion.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the upper-left neighbour of the next column, so it must be saved before
      // the line below overwrites it.
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Words for a value that did not fit its setting. Only a string is shown with its content; the
// other kinds are just named.
std::string kindOf(const platform::config::Value& value) {
  using Kind = platform::config::Value::Kind;
  switch (value.type) {
    case Kind::array:
      return "an array";
    case Kind::object:
      return "an object";
    case Kind::string:
      return "the string " + quoted(value.string);
    case Kind::number:
      return "a number";
    case Kind::boolean:
      return "a boolean";
    case Kind::null:
      return "null";
  }
  // Reached only if type holds none of the enumerators. With no default in the switch, compilers
  // can point out a kind added later.
  return "a value";
}

// Reads through the field's pointer, so it shows what the record holds at the time of the call and
// belongs after decodeFields. A target is either a string or a bool; std::get would throw on a
// third kind.
std::string settingLine(const platform::config::Field& field) {
  if (const auto* text = std::get_if<std::string*>(&field.target)) {
    return field.key + " = " + quoted(**text);
  }
  return field.key + " = " + (*std::get<bool*>(field.target) ? "true" : "false");
}

// Decodes `fields` one by one, with a warning for each value that cannot be used.
void decodeFields(const platform::config::Reader& reader,
                  const std::vector<platform::config::Field>& fields,
                  std::vector<std::string>& warnings) {
  for (const platform::config::Field& field : fields) {
    // Decoding a single field at a time ties a conversion error to its key. Other results, success
    // included, give no warning here.
    if (reader.decode({field}) != platform::config::Error::conversion) continue;
    const platform::config::Value* value = reader.settings().find(field.key);
    warnings.push_back(field.key + ": " + (value ? kindOf(*value) : "the value") +
                       " cannot be used here; the setting stays " +
                       (std::holds_alternative<bool*>(field.target) ? "off" : "empty"));
  }
}

// The port a setting names, as the server reads it: digits, or a TCP service name.
std::optional<std::uint16_t> portOf(const std::string& text) {
  // An empty text also passes this test and would give 0, so checkPorts deals with empty settings
  // before it calls here.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so value cannot overflow however long the text is. "65536"
      // passes through 6, 65, 655 and 6553 and is refused at its last digit, while "0080" gives
      // 80.
      if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  // c_str() ends at the first NUL, so without this a name with one inside would be looked up by
  // its front part alone.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  servent entry{};
  servent* found = nullptr;
  // The entry's strings are stored in this buffer, which must therefore live as long as entry is
  // used.
  std::array<char, 4096> scratch{};
  // An unknown name can come back as a zero result with found left null, so both have to be
  // tested.
  if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  // s_port is in network byte order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// Binds the port as the server would, on every address (one dual-stack socket where the system
// has IPv6), and lets it go at once. Returns the failure, none when the port is free.
std::error_code tryBind(std::uint16_t port) {
  // Option values for setsockopt, which takes them by address: zero turns IPV6_V6ONLY off, so the
  // IPv6 socket covers IPv4 as well, and one turns SO_REUSEADDR on.
  int one = 1;
  int zero = 0;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int result = -1;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Neither address family gives a socket, so there is nothing to bind and nothing to close.
    if (fd < 0) return {errno, std::system_category()};
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::error_code failure;
  // errno has to be taken before close(), which may overwrite it.
  if (result != 0) failure = std::error_code(errno, std::system_category());
  ::close(fd);
  return failure;
}

// A setting's name beside a pointer to its text in one of the records, which must outlive it.
struct PortSetting {
  std::string key;
  const std::string* value;
};

// Gives at most one warning for each setting: every case that warns early also ends that setting's
// turn, so later tests can rely on a port from 1 to 65535.
void checkPorts(const ConfigStructure& record, const OperatorSettings& operatorRecord,
                std::vector<std::string>& warnings) {
  std::vector<PortSetting> ports{
      {"webpage_port", &record.WebpagePort},
      {"api_port", &record.APIPort},
      {"auth_port", &record.AuthPort},
      {"router_port", &record.RouterPort},
  };
  // Empty is the metrics server's off, nothing to warn about.
  if (!operatorRecord.metricsPort.empty()) {
    ports.push_back({"metrics_port", &operatorRecord.metricsPort});
  }
  // Ports already named, each with the first setting that named it. If three settings all say
  // 8080, the second and the third are both reported against the first.
  std::vector<std::pair<std::uint16_t, std::string>> taken;
  for (const PortSetting& setting : ports) {
    const std::string& text = *setting.value;
    if (text.empty()) {
      warnings.push_back(setting.key +
                         " is empty: the system chooses a port, a different one at each start");
      continue;
    }
    std::optional<std::uint16_t> port = portOf(text);
    if (!port) {
      warnings.push_back(setting.key + " " + quoted(text) +
                         " names no port (a number up to 65535 or a service name): that server "
                         "will not listen");
      continue;
    }
    if (*port == 0) {
      warnings.push_back(setting.key +
                         " is 0: the system chooses a port, a different one at each start");
      continue;
    }
    // Compares numbers and not texts, so "8080" and "08080" are the same port, as are a service
    // name and its number.
    auto same = std::find_if(taken.begin(), taken.end(),
                             [&](const auto& entry) { return entry.first == *port; });
    if (same != taken.end()) {
      warnings.push_back(same->second + " and " + setting.key + " both name port " +
                         std::to_string(*port) + ": one of the two servers will fail to listen");
      // The port was tried when its first setting came up, so a second try would only repeat that
      // result.
      continue;
    }
    taken.emplace_back(*port, setting.key);
    // tryBind closes its socket before it returns, so one setting's trial does not occupy the port
    // for the next. A layer already running on this machine shows up as a port in use.
    std::error_code bound = tryBind(*port);
    if (bound == std::errc::address_in_use) {
      warnings.push_back(setting.key + ": port " + std::to_string(*port) +
                         " is already in use on this machine");
    } else if (bound == std::errc::permission_denied) {
      warnings.push_back(setting.key + ": port " + std::to_string(*port) +
                         " needs a privilege to listen on (ports below 1024 do)");
    } else if (bound) {
      warnings.push_back(setting.key + ": cannot listen on port " + std::to_string(*port) + ": " +
                         bound.message());
    }
  }
}

void checkPageDirectory(const std::string& dir, std::vector<std::string>& warnings) {
  // stat() fails on an empty path, so the working directory has to be named as ".".
  const std::string path = dir.empty() ? "." : dir;
  const std::string named =
      dir.empty() ? "webpage_dir (empty: the working directory)" : "webpage_dir " + quoted(dir);
  // The word struct is needed because stat is also the name of the function. stat() follows
  // symbolic links, so a link to a directory passes the check below.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    std::error_code failure(errno, std::system_category());
    if (failure == std::errc::no_such_file_or_directory) {
      warnings.push_back(named + " does not exist: every page request gets 404");
    } else {
      warnings.push_back(named + " cannot be used: " + failure.message());
    }
    return;
  }
  if (!S_ISDIR(status.st_mode)) {
    warnings.push_back(named + " is not a directory: \"/\" gets 500 and every other path 404");
  }
}

// Compiles the template only to learn its error. The two kinds of error are kept apart because
// they have different consequences: with one the layer still serves, with the other it does not
// start.
void checkApiTemplate(const std::string& api, std::vector<std::string>& warnings) {
  if (api.empty()) {
    warnings.push_back("api is empty: only requests without a host reach /generate and /chat");
    return;
  }
  platform::http::HostTemplate compiled = platform::http::HostTemplate::compile(api);
  if (compiled.error() == platform::http::TemplateError::invalid) {
    warnings.push_back("api " + quoted(api) + " is no valid host template (" + compiled.message() +
                       "): the API server then answers /generate and /chat for every host");
  } else if (compiled.error() == platform::http::TemplateError::unsupported) {
    warnings.push_back("api " + quoted(api) + " cannot be used (" + compiled.message() +
                       "): the layer refuses to start");
  }
}

// Works on the keys in the order they stand in the file, repeats included. An unknown key is
// reported each time it occurs, since it never enters seen.
void checkKeys(std::string_view text, std::vector<std::string>& warnings) {
  const std::vector<std::string> known = knownKeys();
  std::vector<std::pair<std::string, std::string>> seen;  // lower-case key, as first written
  std::vector<std::string> written;
  platform::config::Value ignored;
  // A true result is a parse failure, and then there are no keys to judge. The parsed value itself
  // is not used.
  if (platform::config::parse(text, ignored, &written)) return;
  for (const std::string& key : written) {
    std::string folded = lower(key);
    if (std::find(known.begin(), known.end(), folded) == known.end()) {
      std::string warning = quoted(key) + " matches no setting";
      if (folded.find('.') != std::string::npos) warning += " (a key holding \".\" is never read)";
      std::string nearest = nearestKey(key);
      if (!nearest.empty()) warning += "; did you mean " + quoted(nearest) + "?";
      warnings.push_back(warning);
      continue;
    }
    auto earlier = std::find_if(seen.begin(), seen.end(),
                                [&](const auto& entry) { return entry.first == folded; });
    // For "API", "api", "API" in that order, the first gets the letter-case warning at the end of
    // the loop, the second is reported as differing only in case from "API", and the third as
    // given twice, because each is compared with the first spelling.
    if (earlier != seen.end()) {
      warnings.push_back(earlier->second == key
                             ? quoted(key) + " is given twice: the later value counts"
                             : quoted(earlier->second) + " and " + quoted(key) +
                                   " differ only in letter case: they are one setting, and the "
                                   "later one counts");
      continue;
    }
    seen.emplace_back(folded, key);
    if (key != folded) {
      warnings.push_back(quoted(key) + " differs from " + quoted(folded) +
                         " only in letter case: it is read as " + quoted(folded));
    }
  }
}

}  // namespace

// On equal distances the key that comes first in knownKeys() wins. The limit grows with the known
// key: "metrics_port" has 12 characters and allows 3 edits, "access_log" has 10 and still gets the
// minimum of 2.
std::string nearestKey(const std::string& key) {
  std::string folded = lower(key);
  std::string best;
  std::size_t bestDistance = 0;
  for (const std::string& known : knownKeys()) {
    std::size_t distance = editDistance(folded, known);
    if (best.empty() || distance < bestDistance) {
      best = known;
      bestDistance = distance;
    }
  }
  // Near: a slip or two, or a quarter of the key's letters.
  return bestDistance <= std::max<std::size_t>(2, best.size() / 4) ? best : std::string();
}

Report checkConfig(const std::string& path) {
  Report report;
  platform::config::Reader reader;
  (void)reader.setFormat("json");
  reader.setFilePath(path);
  std::error_code read = reader.read();
  // A system error means the file could not be read. Any other category is taken as a complaint
  // about its content.
  if (read && read.category() == std::system_category()) {
    report.warnings.push_back("cannot read " + quoted(path) + ": " + read.message() +
                              "; the layer would run with every setting empty");
  } else if (read) {
    report.warnings.push_back(quoted(path) + " is not one JSON object (" + read.message() +
                              "); the layer would run with every setting empty");
  }

  ConfigStructure record;
  OperatorSettings operatorRecord;
  decodeFields(reader, configFields(record), report.warnings);
  decodeFields(reader, operatorFields(operatorRecord), report.warnings);
  // Must follow decodeFields, since the new field list points at the same record and settingLine
  // prints what is in it now.
  for (const platform::config::Field& field : configFields(record)) {
    report.settings.push_back(settingLine(field));
  }
  // The opt-in settings are listed only when the file gives them.
  for (const platform::config::Field& field : operatorFields(operatorRecord)) {
    if (reader.settings().find(field.key) != nullptr) report.settings.push_back(settingLine(field));
  }

  // The file is read a second time as raw text, and only when the first read succeeded; a failed
  // one has its own warning already.
  if (!read) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    checkKeys(text, report.warnings);
  }
  // These three look at the decoded records, so they run after a failed read as well and then
  // judge the values the records were left with.
  checkPorts(record, operatorRecord, report.warnings);
  checkPageDirectory(record.WebpageDir, report.warnings);
  checkApiTemplate(record.API, report.warnings);
  return report;
}

}  // namespace layer::check
