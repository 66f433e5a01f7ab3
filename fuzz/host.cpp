// Host templates and the router's pure target check. The input gives a template, a host and a
// request target, in that order (FuzzedDataProvider strings).
//   - compile() never crashes, keeps its source, and gives a message exactly when not Ok;
//   - a template that is not Ok matches nothing;
//   - without a port in the template, only the host before its first ":" counts;
//   - a template without braces that is valid UTF-8 is Ok and matches exactly its own text;
//   - checkTarget() answers 400 exactly for a target that cannot be split or decoded, routes
//     exactly the canonical paths, and redirects the others to a Location free of control and
//     non-ASCII bytes that routes at once to the canonical path;
//   - requestHost() takes the authority of an absolute-form target, else the Host field.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/router/hostTemplate.h"
#include "platform/router/router.h"
#include "platform/url/url.h"
#include "utf8.h"

namespace {

namespace http = platform::http;
namespace url = platform::url;

std::string_view beforePort(std::string_view host) {
  return host.substr(0, host.find(':'));
}

void checkTemplate(std::string_view source, std::string_view host) {
  http::HostTemplate t = http::HostTemplate::compile(source);
  fuzz::check(t.source() == source, "source() differs from the template", source);
  fuzz::check(!t.error() == t.message().empty(),
              "a message must be given exactly when the template is not Ok", source);
  bool matched = t.matches(host);
  if (t.error()) {
    fuzz::check(!matched && !t.matches(source) && !t.matches(""),
                "a template that is not Ok matched", source);
    return;
  }
  if (!t.portTakesPart()) {
    fuzz::check(matched == t.matches(beforePort(host)), "the port took part in matching", source);
  }
  bool literal = source.find_first_of("{}") == std::string_view::npos;
  if (literal && fuzz::isUtf8(source)) {
    fuzz::check(t.matches(source), "a literal template does not match itself", source);
    std::string_view compared = t.portTakesPart() ? host : beforePort(host);
    fuzz::check(matched == (compared == source), "a literal template matched another host", source);
  }
}

void checkTargetCheck(std::string_view target, std::string_view hostHeader) {
  http::CheckedTarget checked = http::checkTarget(target);
  url::Target parts;
  std::optional<std::string> decoded;
  if (url::splitTarget(target, parts)) decoded = url::decodePercent(parts.rawPath);

  using Outcome = http::CheckedTarget::Outcome;
  if (!decoded) {
    fuzz::check(checked.result == Outcome::badRequest, "an unreadable target was not refused",
                target);
  } else if (*decoded == url::cleanPath(*decoded)) {
    fuzz::check(checked.result == Outcome::route, "a canonical path was not routed", target);
    fuzz::check(checked.path == *decoded, "the routed path is not the decoded path", target);
  } else {
    fuzz::check(checked.result == Outcome::redirect, "an unclean path was not redirected", target);
    for (unsigned char c : checked.location) {
      fuzz::check(c >= 0x21 && c < 0x7f, "Location holds an unsafe byte", target);
    }
    // Following the redirect reaches the canonical path at once: no loop, nothing lost.
    http::CheckedTarget followed = http::checkTarget(checked.location);
    fuzz::check(followed.result == Outcome::route, "the redirect does not lead to a route", target);
    fuzz::check(followed.path == url::cleanPath(*decoded), "the redirect leads elsewhere", target);
  }

  std::string_view host = http::requestHost(target, hostHeader);
  bool absolute = url::splitTarget(target, parts) && parts.absolute;
  fuzz::check(host == (absolute ? parts.host : hostHeader), "requestHost took the wrong host",
              target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string source = in.ConsumeRandomLengthString();
  std::string host = in.ConsumeRandomLengthString();
  std::string target = in.ConsumeRemainingBytesAsString();
  checkTemplate(source, host);
  checkTargetCheck(target, host);
  return 0;
}
