#pragma once
// Settings read from one JSON file, combined with bound command-line options, and decoded into
// a plain record by key. The reader writes nothing anywhere: every problem is a returned error.
//
// Reading (read()): the file at the set path is read whole, with no size limit, and parsed as
// strict JSON (RFC 8259): one value with only white space around it, no comments, no trailing
// commas, no byte-order mark; the top level must be an object. Numbers are doubles; a number
// too large for a double fails the read. Invalid UTF-8 and unpaired surrogate escapes in
// strings read as U+FFFD. Nesting deeper than kMaxDepth fails the read (RFC 8259 section 9).
// Every object key, at every depth, is put in lower case (A-Z, and the two non-ASCII capitals
// whose lower case is ASCII, U+0130 and U+212A; other characters stay as they are). Keys that
// are equal after lower-casing are one key: within one object the later one in file order wins,
// whatever its original letter case. The settings are replaced only when all of this succeeds.
// With no path set, read() fails with Error::notFound and touches no file system at all.
//
// Lookup (getText(), decode()): the key is lower-cased; a bound option given on the command line
// comes first, then the file's top-level value, then a bound option's default. Nested objects
// are never searched, and a key containing "." names nothing: a top-level file key like
// "api.port" is kept in the settings but never found, and never displaces the value of "api".
//
// Decoding: each field on its own, the first error returned, fields that decoded staying set.
// An absent key, null and an empty object leave a field untouched.
//   text field:    string as is; number as the shortest decimal that reads back as the same
//                  double, never with an exponent (8080.0 -> "8080", 1e3 -> "1000");
//                  true/false -> "1"/"0"; array or non-empty object -> Error::conversion.
//   boolean field: true/false; number -> not zero; "1" "t" "T" "TRUE" "true" "True" -> true;
//                  "0" "f" "F" "FALSE" "false" "False" "" -> false; anything else ->
//                  Error::conversion.
//
// Why this unit has a JSON parser of its own beside json/: that engine fills records whose
// fields are fixed at compile time and skips every other key, holds integers only, and folds
// keys for matching rather than keeping them. The settings are a tree of any shape, kept whole
// (arrays, nested objects, null, numbers as doubles whose overflow fails the read), with keys
// lower-cased by a rule of their own (U+0130 folds to "i", which the JSON readers leave alone)
// and looked up at run time by keys that options bind later. A tree on that engine would need
// a kind of field that holds any value, in the reader the relay runs for every request; the
// text rules both share (hex digits, UTF-8, surrogates) come from text/.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace platform::config {

enum class Error {
  notFound = 1,       // no file path was set
  unsupportedFormat,  // setFormat() with anything but "json"
  syntax,             // not one well-formed JSON text
  notAnObject,        // the top level is not an object
  tooDeep,            // nesting beyond kMaxDepth
  numberOutOfRange,   // a number beyond the range of a double
  conversion,         // a value that its field cannot take
};
const std::error_category& errorCategory();
std::error_code make_error_code(Error e);

inline constexpr int kMaxDepth = 1000;

// A parsed JSON value. Object members are sorted by (lower-case) key, each key once.
struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  // A key and its value. A struct of its own rather than a pair: a pair's members must be
  // complete where Value is declared.
  struct Member;

  Kind type = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;

  // The member with this exact key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Value::Member {
  std::string key;
  Value setting;
};

// Parses one JSON text under the rules above (keys lower-cased, later duplicates winning). On
// success, `writtenKeys` (when given) receives the top-level object's keys as written: escapes
// decoded, letter case kept, in file order, repeated keys each time. `out` and `writtenKeys`
// are left alone on failure.
std::error_code parse(std::string_view text, Value& out,
                      std::vector<std::string>* writtenKeys = nullptr);

// The shortest decimal text, without exponent, that reads back as `number`.
std::string formatNumber(double number);

// One member of a record to decode into, by its key.
struct Field {
  std::string key;
  std::variant<std::string*, bool*> target;
};

class Reader {
 public:
  // Starts with no settings: an empty top-level object.
  Reader();

  // Binds one option under `key`: its value counts when `setOnCommandLine`, else only when the
  // file has no value for the key.
  void bindOption(std::string key, bool setOnCommandLine, std::string value);

  // The setting as text (text conversion above); empty if absent or not convertible.
  std::string getText(std::string_view key) const;

  std::error_code setFormat(std::string_view format);
  void setFilePath(std::string path);

  std::error_code read();

  std::error_code decode(const std::vector<Field>& fields) const;

  // The top-level object of the last successful read; empty before one.
  const Value& settings() const { return settings_; }

 private:
  struct Bound {
    std::string key;
    bool changed;
    std::string value;
  };
  // The value for a lower-cased key, per the lookup order above: a file value or a bound
  // option's text. `holder` backs an option's text while the result is used.
  const Value* lookup(std::string_view key, Value& holder) const;
  std::vector<Bound> bound_;
  std::string path_;
  bool hasPath_ = false;
  Value settings_;
};

}  // namespace platform::config

template <>
struct std::is_error_code_enum<platform::config::Error> : std::true_type {};
