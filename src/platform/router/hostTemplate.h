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
#include <system_error>

namespace re2 {
class RE2;
}

namespace platform::http {

// Why a template cannot be used; compile() gives the error with a message naming the template.
enum class TemplateError {
  // Unbalanced braces, an empty name or pattern, or a pattern that is no valid regular
  // expression. A route with such a template never matches; nothing is reported.
  invalid = 1,
  // A variable's pattern holds a capturing group. The template is refused; `message()` says
  // why, for the caller to report before it stops.
  unsupported,
};
const std::error_category& templateCategory();
std::error_code make_error_code(TemplateError e);

}  // namespace platform::http

template <>
struct std::is_error_code_enum<platform::http::TemplateError> : std::true_type {};

namespace platform::http {

class HostTemplate {
 public:
  // Always gives a template; `error()` says whether it can be used. invalid takes precedence
  // over unsupported.
  static HostTemplate compile(std::string_view source);

  // Empty when the template can be used.
  std::error_code error() const { return error_; }
  const std::string& source() const { return source_; }
  // Why the template cannot be used, naming it; empty when it can.
  const std::string& message() const { return message_; }
  // True when a ":" in the template makes the request's port part of the comparison.
  bool portTakesPart() const { return portTakesPart_; }

  // Whether `host` (a Host header value or the authority of an absolute-form target) matches.
  // Always false when `error()` is set. Thread-safe.
  bool matches(std::string_view host) const;

 private:
  HostTemplate() = default;

  std::string source_;
  std::error_code error_ = TemplateError::invalid;
  std::string message_;
  bool portTakesPart_ = false;
  std::shared_ptr<const re2::RE2> pattern_;
};

}  // namespace platform::http
