#pragma once
// Host templates: the host condition of a route. A template is literal text with variables in
// braces; compiling it gives a pattern that must match the whole request host.
//
//   literal text      matches itself exactly, letter case included
//   {name}            one or more characters other than "."
//   {name:pattern}    the regular expression `pattern` (RE2 syntax), as one non-capturing group
//
// Braces must balance. Inside a variable, nested braces are counted, so `{v:[a-z]{2}}` is one
// variable whose pattern is `[a-z]{2}`; this counting ignores regular-expression syntax, so a
// lone literal brace inside a pattern has to be written as \x7b or \x7d.
//
// Port rule: when neither the literal text nor any variable's pattern holds a ":" (the one that
// separates a name from its pattern does not count), the request host is cut at its first ":"
// before matching, so that any port matches; otherwise the port takes part in the comparison.
//
// Hosts are matched as UTF-8; a host holding bytes that are not UTF-8 matches no variable.

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace platform::http {

class HostTemplate {
 public:
  enum class Status {
    Ok,
    // Unbalanced braces, an empty name or pattern, or a pattern that is no valid regular
    // expression. A route with such a template never matches; nothing is reported.
    Invalid,
    // A variable's pattern holds a capturing group. The template is refused; `message()` says
    // why, for the caller to report before it stops.
    Unsupported,
  };

  // Never fails: the outcome is in `status()`. Invalid takes precedence over Unsupported.
  static HostTemplate compile(std::string_view source);

  Status status() const { return status_; }
  const std::string& source() const { return source_; }
  // Why the template is Invalid or Unsupported; empty when Ok.
  const std::string& message() const { return message_; }
  // True when a ":" in the template makes the request's port part of the comparison.
  bool portTakesPart() const { return portTakesPart_; }

  // Whether `host` (a Host header value or the authority of an absolute-form target) matches.
  // Always false unless the status is Ok. Thread-safe.
  bool matches(std::string_view host) const;

 private:
  HostTemplate() = default;

  std::string source_;
  Status status_ = Status::Invalid;
  std::string message_;
  bool portTakesPart_ = false;
  std::shared_ptr<const re2::RE2> pattern_;
};

}  // namespace platform::http
