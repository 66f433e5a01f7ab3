/*
 * Settings are resolved in two stages. Reading turns the file into a tree of values whose object
 * keys are lower-cased, sorted and unique; later queries look a key up in that tree and among the
 * bound options, then convert what they find to text or a boolean. An option set on the command
 * line beats the file, and the file beats an option that was not set. File keys, bound keys and
 * queried keys must pass through the same lower-casing, or they would not meet. Failures travel as
 * std::error_code, and a failed read keeps the settings already loaded.
 */
#include "platform/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

// The reader of the configuration file: the file read, a JSON parser of its own (config.h says
// why it keeps one) and the conversion of each value into its field. The three share the value
// type and the error codes and nothing else uses them, so they stay in one file past the usual
// length.

namespace platform::config {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "config"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::notFound:
        return "no configuration file was set";
      case Error::unsupportedFormat:
        return "unsupported configuration format";
      case Error::syntax:
        return "configuration file is not well-formed JSON";
      case Error::notAnObject:
        return "configuration file does not hold an object";
      case Error::tooDeep:
        return "configuration file nests too deeply";
      case Error::numberOutOfRange:
        return "number out of range";
      case Error::conversion:
        return "value cannot be converted for its field";
    }
    // Reached for a number that matches no enumerator, since an error_code can carry any int.
    return "unknown configuration error";
  }
};

// Folds ASCII letters and the two non-ASCII characters whose lower case is an ASCII letter; other
// bytes are left to lowerAscii one at a time. The index skips the rest of a matched sequence, so
// the result can be shorter than the key. substr clamps at the end, so a key cut off inside a
// sequence is not read past.
std::string lowerCase(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (key.substr(i, 2) == "\xC4\xB0") {  // U+0130, capital I with dot above
      out += 'i';
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A, Kelvin sign
      out += 'k';
      i += 2;
    } else {
      out += text::lowerAscii(c);
    }
  }
  return out;
}

// Recursive descent over RFC 8259's grammar; depth is bounded by kMaxDepth.
class Parser {
 public:
  Parser(std::string_view text, std::vector<std::string>* writtenKeys)
      : text_(text), writtenKeys_(writtenKeys) {}

  // The whole text must be one value with optional white space around it: "{} x" fails because the
  // position stops short of the end.
  std::error_code document(Value& out) {
    skipWhiteSpace();
    if (auto ec = value(out, 0)) return ec;
    skipWhiteSpace();
    if (pos_ != text_.size()) return Error::syntax;
    return {};
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skipWhiteSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Advances only on a full match. What follows is left to the caller, so "truex" passes here and
  // fails at the "x".
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `out` must be a fresh Value: strings, elements and members are appended to it, not assigned.
  // `depth` counts the objects and arrays already open around this value, both kinds together.
  std::error_code value(Value& out, int depth) {
    if (atEnd()) return Error::syntax;
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.type = Value::Kind::string;
        return string(out.string);
      case 't':
      case 'f':
        out.type = Value::Kind::boolean;
        out.boolean = peek() == 't';
        return literal(out.boolean ? "true" : "false") ? std::error_code{} : Error::syntax;
      case 'n':
        out.type = Value::Kind::null;
        return literal("null") ? std::error_code{} : Error::syntax;
      // Anything else must be a number, so a stray character, such as the "]" in "[1,]", is
      // reported as a syntax error from there.
      default:
        return number(out);
    }
  }

  std::error_code object(Value& out, int depth) {
    // Checked before any recursion, so that hostile or broken nesting ends in an error and not in
    // an exhausted stack. Exactly kMaxDepth levels are still accepted.
    if (depth > kMaxDepth) return Error::tooDeep;
    out.type = Value::Kind::object;
    ++pos_;
    skipWhiteSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipWhiteSpace();
      // Also refuses a trailing comma: in {"a":1,} the loop comes back here and finds "}" where a
      // key must start.
      if (atEnd() || peek() != '"') return Error::syntax;
      Value::Member member;
      if (auto ec = string(member.key)) return ec;
      // Depth 1 is only the outermost object, because document() starts at 0. The key is recorded
      // before lower-casing, and duplicates are recorded too.
      if (depth == 1 && writtenKeys_ != nullptr) writtenKeys_->push_back(member.key);
      member.key = lowerCase(member.key);
      skipWhiteSpace();
      if (atEnd() || peek() != ':') return Error::syntax;
      ++pos_;
      skipWhiteSpace();
      if (auto ec = value(member.setting, depth)) return ec;
      out.object.push_back(std::move(member));
      skipWhiteSpace();
      if (atEnd()) return Error::syntax;
      if (peek() == '}') break;
      if (peek() != ',') return Error::syntax;
      ++pos_;
    }
    ++pos_;
    // One entry per key, the last in file order: a stable sort keeps equal keys in file order.
    auto& members = out.object;
    // Value::find does a binary search, so the members must end up ordered by the bytes of their
    // lower-cased keys.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    auto kept = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
      // An entry is dropped when its right neighbour has the same key. With {"Port":1,"port":2}
      // both keys become "port", the first is skipped and 2 survives. The neighbour is still
      // intact, since only entries up to `it` have been moved from.
      if (std::next(it) != members.end() && std::next(it)->key == it->key) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    members.erase(kept, members.end());
    return {};
  }

  std::error_code array(Value& out, int depth) {
    if (depth > kMaxDepth) return Error::tooDeep;
    out.type = Value::Kind::array;
    ++pos_;
    skipWhiteSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skipWhiteSpace();
      // The element is built in place and filled through back(); the recursion appends only to the
      // element's own vectors, so the reference stays valid.
      out.array.emplace_back();
      if (auto ec = value(out.array.back(), depth)) return ec;
      skipWhiteSpace();
      if (atEnd()) return Error::syntax;
      if (peek() == ']') break;
      if (peek() != ',') return Error::syntax;
      ++pos_;
    }
    ++pos_;
    return {};
  }

  // Consumes a run of decimal digits and tells whether there was at least one.
  bool digits() {
    std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the JSON grammar by hand first, because from_chars alone would accept forms JSON
  // forbids, such as "1." or "inf". The token found is then converted as a whole.
  std::error_code number(Value& out) {
    std::size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return Error::syntax;
    // A leading zero stands alone: "01" ends the token after "0", and the caller then fails on the
    // "1".
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return Error::syntax;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return Error::syntax;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return Error::syntax;
    }
    std::string_view token = text_.substr(start, pos_ - start);
    out.type = Value::Kind::number;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out.number);
    // from_chars leaves the number unset when out of range, without telling which way. strtod does
    // tell: 1e-400 comes back as zero or close to it and is kept, 1e400 comes back infinite and is
    // refused.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest double (zero at worst); only overflow fails.
      out.number = std::strtod(std::string(token).c_str(), nullptr);
      if (std::isinf(out.number)) return Error::numberOutOfRange;
    } else if (ec != std::errc{} || end != token.data() + token.size()) {
      return Error::syntax;
    }
    return {};
  }

  // Reads exactly four hex digits. The position may have moved on failure, which is harmless as
  // callers then abandon the whole parse.
  bool hex4(char32_t& out) {
    if (text_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = text::hexValue(text_[pos_++]);
      if (digit < 0) return false;
      out = out * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  // A \u escape after the backslash and 'u': one code point, a surrogate pair, or U+FFFD for
  // an unpaired surrogate.
  bool unicodeEscape(std::string& out) {
    char32_t first;
    if (!hex4(first)) return false;
    if (text::isHighSurrogate(first) && text_.substr(pos_, 2) == "\\u") {
      std::size_t save = pos_;
      pos_ += 2;
      char32_t second;
      if (!hex4(second)) return false;
      if (text::isLowSurrogate(second)) {
        text::appendUtf8(out, text::joinSurrogates(first, second));
        return true;
      }
      pos_ = save;  // the next escape stands on its own
    }
    text::appendUtf8(out, text::isHighSurrogate(first) || text::isLowSurrogate(first)
                              ? text::kReplacement
                              : first);
    return true;
  }

  // Expects the position on the opening quotation mark and leaves it just after the closing one.
  // Text is appended to `out`, which callers pass in empty.
  std::error_code string(std::string& out) {
    ++pos_;  // the opening quotation mark
    for (;;) {
      if (atEnd()) return Error::syntax;
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return {};
      }
      // Raw control characters, line breaks included, must be written as escapes in JSON.
      if (c < 0x20) return Error::syntax;
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return Error::syntax;
        char escape = text_[pos_++];
        switch (escape) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u':
            if (!unicodeEscape(out)) return Error::syntax;
            break;
          default:
            return Error::syntax;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // Multi-byte UTF-8 is copied whole when well-formed. Otherwise one byte becomes U+FFFD and
      // reading resumes at the next byte, so malformed text never fails the parse and the stored
      // string gets no broken sequence from it.
      int length = text::sequenceLength(text_.substr(pos_));
      if (length <= 0) {
        text::appendUtf8(out, text::kReplacement);
        ++pos_;
      } else {
        out.append(text_.substr(pos_, length));
        pos_ += length;
      }
    }
  }

  std::string_view text_;
  std::vector<std::string>* writtenKeys_;  // the top level's keys as written, when wanted
  std::size_t pos_ = 0;
};

// What a conversion into a field did.
enum class Converted { stored, untouched, refused };

// The text conversion of a value; `out` is set only when stored.
Converted toText(const Value& value, std::string& out) {
  switch (value.type) {
    case Value::Kind::null:
      return Converted::untouched;
    case Value::Kind::string:
      out = value.string;
      return Converted::stored;
    case Value::Kind::number:
      out = formatNumber(value.number);
      return Converted::stored;
    case Value::Kind::boolean:
      out = value.boolean ? "1" : "0";
      return Converted::stored;
    case Value::Kind::array:
      return Converted::refused;
    case Value::Kind::object:
      // An empty object counts as not given, like null, whereas an array is refused even when
      // empty.
      return value.object.empty() ? Converted::untouched : Converted::refused;
  }
  return Converted::refused;
}

// Follows toText() for null, arrays and objects. Strings must match one of the listed spellings
// exactly, so "tRUE" is refused; for numbers anything but zero is true, 0.5 included.
Converted toBoolean(const Value& value, bool& out) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 7> kFalse = {"0",     "f",     "F", "FALSE",
                                                             "false", "False", ""};
  switch (value.type) {
    case Value::Kind::null:
      return Converted::untouched;
    case Value::Kind::boolean:
      out = value.boolean;
      return Converted::stored;
    case Value::Kind::number:
      out = value.number != 0;
      return Converted::stored;
    case Value::Kind::string:
      if (std::find(kTrue.begin(), kTrue.end(), value.string) != kTrue.end()) {
        out = true;
        return Converted::stored;
      }
      if (std::find(kFalse.begin(), kFalse.end(), value.string) != kFalse.end()) {
        out = false;
        return Converted::stored;
      }
      return Converted::refused;
    case Value::Kind::array:
      return Converted::refused;
    case Value::Kind::object:
      return value.object.empty() ? Converted::untouched : Converted::refused;
  }
  return Converted::refused;
}

}  // namespace

const std::error_category& errorCategory() {
  // One instance for the whole program, because error categories are compared by address.
  static const Category category;
  return category;
}

// Lets the functions here return an Error where a std::error_code is expected.
std::error_code make_error_code(Error e) {
  return {static_cast<int>(e), errorCategory()};
}

// `key` must already be lower-cased, and the members sorted as the parser leaves them. The pointer
// refers into this value and lasts only until its members change.
const Value* Value::find(std::string_view key) const {
  auto it = std::lower_bound(object.begin(), object.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return (it != object.end() && it->key == key) ? &it->setting : nullptr;
}

// Works on local copies and hands them over at the end, so on failure neither `out` nor
// `writtenKeys` is touched.
std::error_code parse(std::string_view text, Value& out, std::vector<std::string>* writtenKeys) {
  Value parsed;
  std::vector<std::string> keys;
  if (auto ec = Parser(text, writtenKeys != nullptr ? &keys : nullptr).document(parsed)) return ec;
  out = std::move(parsed);
  if (writtenKeys != nullptr) *writtenKeys = std::move(keys);
  return {};
}

std::string formatNumber(double number) {
  // Scientific notation without a precision carries the shortest digits that read back as
  // `number` ("1.2345678901234569e+23"); they are written out in plain notation. Fixed notation
  // without a precision would give the binary value's exact digits instead.
  std::array<char, 32> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                 std::chars_format::scientific);
  if (ec != std::errc{}) return {};
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  // Neither carries an exponent; a minus sign has already been written.
  if (e == std::string_view::npos) return out.append(text);  // inf or nan

  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the "." after the first digit
  // Skips the "e" and its sign, as from_chars does not accept a leading "+"; the sign is applied
  // below.
  std::string_view exponentText = text.substr(e + 2);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  // Digits before the decimal point.
  int whole = exponent + 1;
  auto count = static_cast<int>(digits.size());
  // The three cases by example: 2.5e-04 has whole = -3 and gives "0." + "000" + "25"; 1.5e+03 has
  // whole = 4 with two digits and gives "15" + "00"; 1.25e+01 has whole = 2 with three digits and
  // gives "12" + "." + "5".
  if (whole <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-whole), '0').append(digits);
  } else if (whole >= count) {
    out.append(digits).append(static_cast<std::size_t>(whole - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(whole))
        .append(".")
        .append(digits, static_cast<std::size_t>(whole));
  }
  return out;
}

Reader::Reader() {
  settings_.type = Value::Kind::object;
}

// If a key is bound twice, the first binding is the one lookup() finds.
void Reader::bindOption(std::string key, bool setOnCommandLine, std::string value) {
  bound_.push_back({lowerCase(key), setOnCommandLine, std::move(value)});
}

// `key` must be lower-cased. The result points either into the settings or to `holder`, which
// receives an option's text, so `holder` must outlive its use. A key containing a dot finds
// nothing, whether in the file or among the options.
const Value* Reader::lookup(std::string_view key, Value& holder) const {
  if (key.find('.') != std::string_view::npos) return nullptr;
  auto option =
      std::find_if(bound_.begin(), bound_.end(), [&](const Bound& b) { return b.key == key; });
  auto optionText = [&] {
    holder.type = Value::Kind::string;
    holder.string = option->value;
    return &holder;
  };
  if (option != bound_.end() && option->changed) return optionText();
  if (const Value* fromFile = settings_.find(key)) return fromFile;
  if (option != bound_.end()) return optionText();
  return nullptr;
}

std::string Reader::getText(std::string_view key) const {
  Value holder;
  const Value* value = lookup(lowerCase(key), holder);
  std::string text;
  // The conversion's outcome is dropped on purpose of the return type: a missing, null or refused
  // value all read as empty text.
  if (value != nullptr) toText(*value, text);
  return text;
}

// Only checks the name, case-sensitively; nothing is stored.
std::error_code Reader::setFormat(std::string_view format) {
  return format == "json" ? std::error_code{} : Error::unsupportedFormat;
}

void Reader::setFilePath(std::string path) {
  path_ = std::move(path);
  hasPath_ = true;
}

std::error_code Reader::read() {
  if (!hasPath_) return Error::notFound;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::string contents;
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a directory fails here with EISDIR
      // errno is saved before close(), which may overwrite it.
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    contents.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);

  Value parsed;
  if (auto ec = parse(contents, parsed)) return ec;
  if (parsed.type != Value::Kind::object) return Error::notAnObject;
  // Replaced only once the file has been read, parsed and found to be an object, so every earlier
  // return keeps the old settings.
  settings_ = std::move(parsed);
  return {};
}

// A refused field does not stop the rest: the remaining fields are still converted, and the first
// error is returned at the end. Fields with no value found keep what they hold.
std::error_code Reader::decode(const std::vector<Field>& fields) const {
  std::error_code first;
  for (const Field& field : fields) {
    Value holder;
    const Value* value = lookup(lowerCase(field.key), holder);
    if (value == nullptr) continue;
    // The field's target is a variant of pointers; bool takes the boolean conversion and any other
    // target the text conversion.
    Converted result = std::visit(
        [&](auto* target) {
          using Target = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<Target, bool>) {
            return toBoolean(*value, *target);
          } else {
            return toText(*value, *target);
          }
        },
        field.target);
    if (result == Converted::refused && !first) first = Error::conversion;
  }
  return first;
}

}  // namespace platform::config
