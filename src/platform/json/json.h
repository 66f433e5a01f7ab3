#pragma once
// JSON for the records the system exchanges: one writer and two readers (whole text, stream).
//
// A record is described once by specialising `Describe`, listing (key, member) pairs in the
// order its members are written:
//
//   template <> struct platform::json::Describe<Envelope> {
//     static constexpr auto fields = std::make_tuple(field("filetype", &Envelope::filetype),
//                                                    field("body", &Envelope::body));
//   };
//
// Member types: std::string or memory::Text, bool, std::int64_t, std::vector<std::int64_t> or
// memory::Vector<std::int64_t>, a described record, std::vector of a described record.
//
// Writer: compact, every member in declared order; strings escaped so the text is safe to embed
// in HTML (<, >, & as \u003c \u003e \u0026; U+2028 and U+2029 escaped), other control characters
// as \b \f \n \r \t or \u00xx, each byte of invalid UTF-8 as \ufffd, everything else raw.
//
// Readers: a member's key matches a field exactly, else under Unicode simple case folding;
// unknown keys are skipped; a repeated key is applied each time. A value of the wrong type (or
// an integer with fraction, exponent, or outside 64 bits) leaves its field unchanged, reading
// goes on, and the first such failure is reported at the end. Null leaves a field unchanged but
// empties a list. A top-level value other than an object fails (null fills nothing and
// succeeds). Text that is not well-formed JSON fails and fills nothing. Invalid UTF-8 and
// unpaired surrogate escapes read as U+FFFD. Nesting depth never recurses on the call stack.

#include "platform/json/detail.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::json {

enum class Error {
  malformed = 1,  // not well-formed JSON, or the body ended inside the value
  notObject,      // a top-level value that is neither an object nor null
  wrongType,      // a member whose JSON type its field does not take
  outOfRange,     // a number an integer field cannot hold
};
const std::error_category& category();
std::error_code make_error_code(Error e);

template <class Record>
struct Describe;  // specialised per record, see above

template <class Record, class Member>
constexpr detail::Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// Appends `text` as a JSON string (with its quotes) under the writer's escaping rules.
void writeString(std::string& out, std::string_view text);
void writeString(memory::Text& out, std::string_view text);

// Appends `record` as one compact JSON object.
template <class Record>
void write(std::string& out, const Record& record) {
  detail::writeRecord(out, detail::infoOf<Record>(), &record);
}
template <class Record>
void write(memory::Text& out, const Record& record) {
  detail::writeRecord(out, detail::infoOf<Record>(), &record);
}

template <class Record>
std::string write(const Record& record) {
  std::string out;
  write(out, record);
  return out;
}

// Reads a complete text holding exactly one JSON value (white space around it allowed) into
// `record`, which should be fresh. On malformed text `record` is left as it was.
template <class Record>
std::error_code read(std::string_view text, Record& record) {
  return detail::readWhole(text, detail::infoOf<Record>(), &record);
}

// Reads the first JSON value of a body that arrives in pieces, in one pass over the bytes, and
// stops as soon as that value is complete; whatever follows it is ignored.
template <class Record>
class StreamReader {
 public:
  explicit StreamReader(Record& record) noexcept : parser_(detail::infoOf<Record>(), &record) {}
  // Feeds the next piece. Returns true once the first value is complete (or the read has
  // failed): no more input is needed.
  bool feed(std::string_view piece) { return parser_.feed(piece); }
  // The outcome, once the body has ended (or feed returned true). A body that ended before
  // the value was complete is malformed.
  std::error_code finish() { return parser_.finish(); }

 private:
  detail::StreamParser parser_;
};

}  // namespace platform::json

template <>
struct std::is_error_code_enum<platform::json::Error> : std::true_type {};
