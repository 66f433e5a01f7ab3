/*
 * Translates a host template into one RE2 expression and tests request hosts against it. compile()
 * walks the source once, appending escaped literals and wrapped variable patterns to a growing
 * expression and noting any colon that counts for the port. A syntax fault ends the walk at once,
 * while a capturing group is only remembered until the end. matches() reads just the error, the
 * colon flag and the compiled expression.
 */
#include "platform/router/hostTemplate.h"

#include <re2/re2.h>

#include <utility>

namespace platform::http {

namespace {

// Keeps RE2 from writing its own lines to standard error, which belongs to the log.
RE2::Options quietOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

re2::StringPiece piece(std::string_view text) {
  return re2::StringPiece(text.data(), text.size());
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "host template"; }
  std::string message(int code) const override {
    switch (static_cast<TemplateError>(code)) {
      case TemplateError::invalid:
        return "invalid host template";
      case TemplateError::unsupported:
        return "unsupported host template";
    }
    return "unknown host template error";
  }
};

}  // namespace

// Error categories compare by address, so every code must refer to this one instance.
const std::error_category& templateCategory() {
  static const Category instance;
  return instance;
}

std::error_code make_error_code(TemplateError e) {
  return {static_cast<int>(e), templateCategory()};
}

HostTemplate HostTemplate::compile(std::string_view source) {
  HostTemplate out;
  out.source_ = std::string(source);
  // Moves `out` away, so each use has to return straight after it.
  auto invalid = [&out](std::string why) {
    out.error_ = TemplateError::invalid;
    out.message_ = "host template " + quoted(out.source_) + " is invalid: " + std::move(why);
    return std::move(out);
  };

  const RE2::Options options = quietOptions();
  std::string regex;
  std::string capturingPattern;
  bool colon = false;
  std::size_t i = 0;
  while (i < source.size()) {
    if (source[i] == '}') return invalid("unbalanced \"}\"");
    if (source[i] != '{') {
      std::size_t end = source.find_first_of("{}", i);
      if (end == std::string_view::npos) end = source.size();
      std::string_view literal = source.substr(i, end - i);
      colon = colon || literal.find(':') != std::string_view::npos;
      regex += RE2::QuoteMeta(piece(literal));
      i = end;
      continue;
    }

    // A variable runs to the brace that balances this one.
    std::size_t depth = 1;
    std::size_t j = i + 1;
    for (; j < source.size() && depth > 0; ++j) {
      if (source[j] == '{') ++depth;
      if (source[j] == '}') --depth;
    }
    if (depth > 0) return invalid("unbalanced \"{\"");
    // Here j is one past the closing brace: `{v:[a-z]{2}}` at i = 0 ends with j = 12, and the 10
    // characters from 1 are `v:[a-z]{2}`.
    std::string_view body = source.substr(i + 1, j - i - 2);
    i = j;

    std::size_t separator = body.find(':');
    // Without a colon the whole body is the name, so `{}` and `{:x}` both stop here.
    if (body.substr(0, separator).empty()) return invalid("a variable has an empty name");
    if (separator == std::string_view::npos) {
      regex += "[^.]+";
      continue;
    }
    std::string_view pattern = body.substr(separator + 1);
    if (pattern.empty()) return invalid("a variable has an empty pattern");
    colon = colon || pattern.find(':') != std::string_view::npos;

    // The pattern must be a regular expression on its own and also once wrapped, so that it
    // can neither close the group around it early (")(") nor swallow the closing parenthesis
    // (an unterminated \Q or a trailing backslash).
    std::string wrapped = "(?:" + std::string(pattern) + ")";
    RE2 alone(piece(pattern), options);
    RE2 inGroup(wrapped, options);
    if (!alone.ok()) return invalid("pattern " + quoted(pattern) + ": " + alone.error());
    if (!inGroup.ok()) return invalid("pattern " + quoted(pattern) + ": " + inGroup.error());
    if (alone.NumberOfCapturingGroups() > 0 && capturingPattern.empty()) {
      capturingPattern = std::string(pattern);
    }
    regex += wrapped;
  }

  // Waits for the end of the walk so that a syntax fault in a later variable still wins.
  if (!capturingPattern.empty()) {
    out.error_ = TemplateError::unsupported;
    out.message_ = "host template " + quoted(out.source_) + " is not supported: the pattern " +
                   quoted(capturingPattern) +
                   " holds a capturing group; write each group as (?:...) instead";
    return out;
  }

  // Pieces that compile singly can still fail together, for instance by exceeding RE2's memory
  // budget. Copies of the template share this one immutable expression.
  auto compiled = std::make_shared<const RE2>(regex, options);
  if (!compiled->ok()) return invalid(compiled->error());
  out.error_.clear();
  out.portTakesPart_ = colon;
  out.pattern_ = std::move(compiled);
  return out;
}

bool HostTemplate::matches(std::string_view host) const {
  // pattern_ is null whenever an error is set, so this test must precede its use.
  if (error_) return false;
  // Turns "a.example:8080" into "a.example"; a host without a colon stays whole, since find() then
  // gives npos.
  if (!portTakesPart_) host = host.substr(0, host.find(':'));
  return RE2::FullMatch(piece(host), *pattern_);
}

}  // namespace platform::http
