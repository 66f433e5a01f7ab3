// The system's two JSON readers (json::read into records, config::parse into a tree) against
// nlohmann/json, a separate, widely used parser, on the same bytes.
//
// nlohmann's parser is driven through its SAX interface, so that every member is seen in file
// order, repeated keys included. Where it refuses a text only because of invalid UTF-8 or an
// unpaired surrogate escape, the text with those replaced by U+FFFD is given to it instead (the
// system's rule); where it refuses a number beyond a double, the system's readers must still
// take the text as JSON (config::parse then fails with NumberOutOfRange). Those inputs are
// counted apart and the counts printed at exit. nlohmann skips a leading byte-order mark and
// stops at a NUL byte as at the end of the input; a text with either is invalid for the system.
//
// Properties: both readers agree with nlohmann on "one valid JSON value" versus "not"; on valid
// text config::parse gives nlohmann's tree with keys lower-cased and the later of equal keys
// kept, and json::read fills each string, boolean and integer member of layer::Communication
// and layer::Response with the value of the last member whose key matches under case folding,
// when that value has the member's type (an integer: one nlohmann reads as a 64-bit integer).

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/config/config.h"
#include "platform/json/json.h"
#include "platform/text/ascii.h"
#include "security-layer/container/router.h"
#include "utf8.h"

namespace {

// A JSON value as nlohmann saw it, members in file order.
struct Node {
  enum class Kind { null, boolean, integer, unsignedInteger, real, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double real = 0;
  std::string text;
  std::vector<std::unique_ptr<Node>> elements;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Node::Kind::null); }
  bool boolean(bool v) override {
    add(Node::Kind::boolean)->boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    add(Node::Kind::integer)->integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    add(Node::Kind::unsignedInteger)->unsignedInteger = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    add(Node::Kind::real)->real = v;
    return true;
  }
  bool string(string_t& v) override {
    add(Node::Kind::string)->text = v;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    open_.push_back(add(Node::Kind::object));
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(add(Node::Kind::array));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    // 406: a number beyond the range of a double; `position` is where its text ends.
    if (e.id == 406 && token.size() <= position) overflowAt_ = position - token.size();
    overflowLength_ = token.size();
    return false;
  }

  std::unique_ptr<Node> root;
  // Where the number beyond a double begins, when that stopped the parse.
  std::optional<std::size_t> overflowAt() const { return overflowAt_; }
  std::size_t overflowLength() const { return overflowLength_; }

 private:
  Node* add(Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    Node* raw = node.get();
    if (open_.empty()) {
      root = std::move(node);
    } else if (open_.back()->kind == Node::Kind::array) {
      open_.back()->elements.push_back(std::move(node));
    } else {
      open_.back()->members.emplace_back(key_, std::move(node));
    }
    return raw;
  }
  std::vector<Node*> open_;
  std::string key_;
  std::optional<std::size_t> overflowAt_;
  std::size_t overflowLength_ = 0;
};

struct Parsed {
  bool valid = false;
  bool overflow = false;  // a number beyond a double was read as 0
  std::unique_ptr<Node> root;
};

// nlohmann stops at the first number beyond a double; each such number is put back as 0 and the
// text parsed again, so that the rest of it is judged too.
Parsed nlohmannParse(std::string_view text) {
  Parsed out;
  std::string current(text);
  for (;;) {
    TreeBuilder builder;
    out.valid = nlohmann::json::sax_parse(current.begin(), current.end(), &builder,
                                          nlohmann::json::input_format_t::json, true);
    if (out.valid) {
      out.root = std::move(builder.root);
      return out;
    }
    if (!builder.overflowAt()) return out;
    out.overflow = true;
    // The space keeps what follows from joining the 0 as part of a number.
    current.replace(*builder.overflowAt(), builder.overflowLength(), "0 ");
  }
}

// The code unit of a "\uXXXX" escape at `at` (the backslash), or -1.
int escapeAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int d = platform::text::hexValue(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The text under the system's U+FFFD rule: invalid UTF-8 anywhere, and unpaired surrogate
// escapes inside strings, replaced.
std::string replaced(std::string_view text) {
  std::string valid = fuzz::replaceInvalid(text);
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
    } else if (c != '\\') {
      out.push_back(c);
    } else if (int unit = escapeAt(valid, i); unit >= 0xD800 && unit <= 0xDFFF) {
      int low = unit < 0xDC00 ? escapeAt(valid, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(valid.substr(i, 12));
        i += 11;
      } else {
        out.append("\\uFFFD");
        i += 5;
      }
    } else if (i + 1 < valid.size()) {
      out.append(valid.substr(i, 2));
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A-Z to a-z, the Kelvin sign to k, and `twoByte` (a two-byte UTF-8 letter) to `asciiOf`.
std::string lowered(std::string_view key, std::string_view twoByte, char asciiOf) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == twoByte) {
      out += asciiOf;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// config.h's lower-casing of keys: A-Z, U+0130 (dotted capital I) and U+212A (Kelvin sign).
std::string lowerCase(std::string_view key) {
  return lowered(key, "\xC4\xB0", 'i');
}

// Simple case folding, as far as it can make one of the records' (ASCII) keys: A-Z, U+017F
// (long s) and U+212A (Kelvin sign).
std::string folded(std::string_view key) {
  return lowered(key, "\xC5\xBF", 's');
}

std::size_t depthOf(const Node& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Node*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->kind != Node::Kind::array && node->kind != Node::Kind::object) continue;
    deepest = std::max(deepest, depth);
    for (const auto& e : node->elements) stack.emplace_back(e.get(), depth + 1);
    for (const auto& m : node->members) stack.emplace_back(m.second.get(), depth + 1);
  }
  return deepest;
}

// config::parse's tree against nlohmann's: keys lower-cased, the later of equal keys kept,
// members sorted by key.
void sameTree(const platform::config::Value& got, const Node& want, std::string_view input) {
  using Kind = platform::config::Value::Kind;
  switch (want.kind) {
    case Node::Kind::null:
      fuzz::check(got.type == Kind::null, "config: not null", input);
      return;
    case Node::Kind::boolean:
      fuzz::check(got.type == Kind::boolean && got.boolean == want.boolean, "config: boolean",
                  input);
      return;
    case Node::Kind::integer:
    case Node::Kind::unsignedInteger:
    case Node::Kind::real: {
      double number = want.kind == Node::Kind::integer ? static_cast<double>(want.integer)
                      : want.kind == Node::Kind::unsignedInteger
                          ? static_cast<double>(want.unsignedInteger)
                          : want.real;
      fuzz::check(got.type == Kind::number && got.number == number,
                  "config: number " + std::to_string(got.number) + " for " + std::to_string(number),
                  input);
      return;
    }
    case Node::Kind::string:
      fuzz::check(got.type == Kind::string && got.string == want.text,
                  "config: string \"" + fuzz::printable(got.string) + "\" for \"" +
                      fuzz::printable(want.text) + "\"",
                  input);
      return;
    case Node::Kind::array:
      fuzz::check(got.type == Kind::array && got.array.size() == want.elements.size(),
                  "config: array", input);
      for (std::size_t i = 0; i < want.elements.size(); ++i) {
        sameTree(got.array[i], *want.elements[i], input);
      }
      return;
    case Node::Kind::object: {
      fuzz::check(got.type == Kind::object, "config: not an object", input);
      std::map<std::string, const Node*> last;
      for (const auto& [key, value] : want.members) last[lowerCase(key)] = value.get();
      fuzz::check(got.object.size() == last.size(), "config: member count", input);
      std::size_t i = 0;
      for (const auto& [key, value] : last) {
        fuzz::check(got.object[i].key == key,
                    "config: key \"" + fuzz::printable(got.object[i].key) + "\" for \"" +
                        fuzz::printable(key) + "\"",
                    input);
        sameTree(got.object[i].setting, *value, input);
        ++i;
      }
      return;
    }
  }
}

void checkText(const Node& root, std::string_view key, std::string_view got,
               const std::string& seed, std::string_view input) {
  // json.h applies each matching member in turn, and one of another type leaves the member
  // as it was: the last string among them wins.
  std::string want = seed;
  for (const auto& [k, value] : root.members) {
    if (folded(k) == key && value->kind == Node::Kind::string) want = value->text;
  }
  fuzz::check(got == want,
              "json: member " + std::string(key) + " is \"" + fuzz::printable(got) +
                  "\", nlohmann \"" + fuzz::printable(want) + "\"",
              input);
}

void checkInteger(const Node& root, std::string_view key, std::int64_t got, std::int64_t seed,
                  std::string_view input) {
  std::int64_t want = seed;
  for (const auto& [k, value] : root.members) {
    if (folded(k) != key) continue;
    if (value->kind == Node::Kind::integer) want = value->integer;
    if (value->kind == Node::Kind::unsignedInteger &&
        value->unsignedInteger <= static_cast<std::uint64_t>(INT64_MAX)) {
      want = static_cast<std::int64_t>(value->unsignedInteger);
    }
  }
  fuzz::check(got == want,
              "json: integer member " + std::string(key) + " is " + std::to_string(got) +
                  ", nlohmann " + std::to_string(want),
              input);
}

void checkBoolean(const Node& root, std::string_view key, bool got, bool seed,
                  std::string_view input) {
  bool want = seed;
  for (const auto& [k, value] : root.members) {
    if (folded(k) == key && value->kind == Node::Kind::boolean) want = value->boolean;
  }
  fuzz::check(got == want, "json: boolean member " + std::string(key), input);
}

struct Counts {
  std::size_t inputs = 0;
  std::size_t validAsSent = 0;
  std::size_t validAfterReplacement = 0;
  std::size_t numberOverflow = 0;
  std::size_t tooDeepForConfig = 0;
  ~Counts() {
    std::fprintf(stderr,
                 "json_differential: %zu inputs, %zu valid as sent, %zu valid only with U+FFFD "
                 "for bad UTF-8 or lone surrogates, %zu with a number beyond a double, %zu "
                 "deeper than the configuration allows\n",
                 inputs, validAsSent, validAfterReplacement, numberOverflow, tooDeepForConfig);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Counts counts;
  ++counts.inputs;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // nlohmann skips a leading byte-order mark, which RFC 8259 allows, and ends the text at a NUL
  // byte, which RFC 8259 allows nowhere in a text; the system's readers refuse both.
  const bool judged =
      !input.starts_with("\xEF\xBB\xBF") && input.find('\0') == std::string_view::npos;
  Parsed reference = judged ? nlohmannParse(input) : Parsed{};
  if (reference.valid) {
    ++counts.validAsSent;
  } else if (judged) {
    std::string fixed = replaced(input);
    if (fixed != input) {
      Parsed again = nlohmannParse(fixed);
      if (again.valid) {
        ++counts.validAfterReplacement;
        reference = std::move(again);
      }
    }
  }
  const bool valid = reference.valid;
  if (valid && reference.overflow) ++counts.numberOverflow;

  layer::Communication envelope{"seed-type", "seed-body", "seed-hash"};
  std::error_code envelopeError = platform::json::read(input, envelope);
  bool envelopeValid = envelopeError != platform::json::Error::malformed;
  fuzz::check(
      envelopeValid == valid,
      valid ? "json::read refuses what nlohmann takes" : "json::read takes what nlohmann refuses",
      input);

  platform::config::Value tree;
  std::error_code treeError = platform::config::parse(input, tree);
  using ConfigError = platform::config::Error;
  if (valid && reference.overflow) {
    fuzz::check(treeError == ConfigError::numberOutOfRange || treeError == ConfigError::tooDeep,
                "config: a number beyond a double without NumberOutOfRange", input);
    return 0;
  }
  if (!valid) {
    // config::parse reports the first problem it meets, which may come before the syntax error.
    fuzz::check(treeError == ConfigError::syntax || treeError == ConfigError::tooDeep ||
                    treeError == ConfigError::numberOutOfRange,
                "config::parse takes what nlohmann refuses", input);
    return 0;
  }
  if (depthOf(*reference.root) > platform::config::kMaxDepth) {
    ++counts.tooDeepForConfig;
    fuzz::check(treeError == ConfigError::tooDeep, "config: too deep without TooDeep", input);
  } else {
    fuzz::check(!treeError, "config::parse refuses what nlohmann takes: " + treeError.message(),
                input);
    sameTree(tree, *reference.root, input);
  }

  const Node& root = *reference.root;
  if (root.kind != Node::Kind::object) {
    fuzz::check(root.kind == Node::Kind::null ? !envelopeError
                                              : envelopeError == platform::json::Error::notObject,
                "json: top level that is not an object", input);
    return 0;
  }
  checkText(root, "filetype", envelope.Filetype, "seed-type", input);
  checkText(root, "communication", envelope.Communication, "seed-body", input);
  checkText(root, "hash", envelope.Hash, "seed-hash", input);

  layer::Response answer{.Model = "seed",
                         .Response = "seed-response",
                         .Done = true,
                         .TotalDuration = -7,
                         .PromptEC = 77};
  platform::json::read(input, answer);
  checkText(root, "model", answer.Model, "seed", input);
  checkText(root, "response", answer.Response, "seed-response", input);
  checkText(root, "done_reason", answer.DoneReason, "", input);
  checkBoolean(root, "done", answer.Done, true, input);
  checkInteger(root, "total_duration", answer.TotalDuration, -7, input);
  checkInteger(root, "prompt_eval_count", answer.PromptEC, 77, input);
  return 0;
}
