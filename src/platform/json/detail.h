#pragma once
// Plumbing behind json.h. `Describe<R>::fields` is turned at compile time into a table of
// type-erased fields (key, kind, member accessor, nested table); the writer (writer.cpp) and
// the readers (reader.cpp) walk these tables, so the engine is compiled once for all records.
//
// Decided here beyond json.h:
// - Field keys are ASCII; a description with another key does not compile.
// - A list field holds one element per array element, in order; an element of the wrong type, an
//   out-of-range number or null stays 0 or an empty record (and the first two fail the read).
// - Containers nested more than 10000 deep make the text malformed.
// - The stream reader reads a top-level value that is not an object to its end, so that broken
//   text reports malformed rather than notObject; a top-level number ends at the first byte that
//   cannot continue it, or at finish().
// - A member whose name is its record's (`Communication::Communication`) is described as usual:
//   `field("communication", &Communication::Communication)`.

#include "platform/memory/blocks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::json {

template <class Record>
struct Describe;

namespace detail {

// Never defined: reaching it while the field table is built at compile time stops the build.
void fieldKeysMustBeAscii();

constexpr bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One (key, member) pair of a description. Keys are ASCII so that the case-insensitive match in
// the readers only has to know the few non-ASCII characters that fold onto ASCII letters.
template <class Record, class Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;

  constexpr Field(std::string_view k, Member Record::*m) : key(k), member(m) {
    if (!isAscii(k)) fieldKeysMustBeAscii();
  }

  std::string_view key;
  Member Record::*member;
};

// `text` is a std::string member, `cachedText` a memory::Text one; `integers` a
// std::vector<std::int64_t>, `cachedIntegers` a memory::Vector<std::int64_t>.
enum class Kind : std::uint8_t {
  text,
  cachedText,
  boolean,
  integer,
  integers,
  cachedIntegers,
  record,
  records
};

struct RecordInfo;

struct FieldInfo {
  std::string_view key;
  bool plainKey;  // written as it is, with nothing to escape
  Kind kind;
  void* (*member)(void* record);  // the writer only reads through it
  const RecordInfo& (*nested)();  // record and records kinds only
};

// A record's field table plus the operations the engine needs on the record type itself.
struct RecordInfo {
  const FieldInfo* fields;
  std::size_t count;
  std::size_t size;
  std::size_t align;
  // Copy-constructs the record at `place` (size and align bytes); destroys one so made.
  void (*copyAt)(void* place, const void* record);
  void (*destroyAt)(void* record);
  void (*moveInto)(void* target, void* source);
  // On std::vector<Record>:
  std::size_t (*listSize)(const void* list);
  const void* (*listAt)(const void* list, std::size_t index);
  void* (*listAppend)(void* list);
  void (*listClear)(void* list);
};

template <class T>
concept Described = requires {
  Describe<T>::fields;
};

template <class T>
struct IsRecordList : std::false_type {};
template <Described T>
struct IsRecordList<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class Member>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<Member, std::string>) {
    return Kind::text;
  } else if constexpr (std::is_same_v<Member, memory::Text>) {
    return Kind::cachedText;
  } else if constexpr (std::is_same_v<Member, bool>) {
    return Kind::boolean;
  } else if constexpr (std::is_same_v<Member, std::int64_t>) {
    return Kind::integer;
  } else if constexpr (std::is_same_v<Member, std::vector<std::int64_t>>) {
    return Kind::integers;
  } else if constexpr (std::is_same_v<Member, memory::Vector<std::int64_t>>) {
    return Kind::cachedIntegers;
  } else if constexpr (Described<Member>) {
    return Kind::record;
  } else if constexpr (IsRecordList<Member>::value) {
    return Kind::records;
  } else {
    static_assert(sizeof(Member) == 0,
                  "a JSON member is std::string, memory::Text, bool, std::int64_t, "
                  "std::vector<std::int64_t>, memory::Vector<std::int64_t>, "
                  "a described record or a std::vector of one");
  }
}

template <class Record>
const RecordInfo& infoOf();

template <class Member>
constexpr auto nestedOf() -> const RecordInfo& (*)() {
  if constexpr (Described<Member>) {
    return &infoOf<Member>;
  } else if constexpr (IsRecordList<Member>::value) {
    return &infoOf<typename IsRecordList<Member>::Element>;
  } else {
    return nullptr;
  }
}

template <class Record>
using FieldsOf = std::remove_cvref_t<decltype(Describe<Record>::fields)>;

template <class Record, std::size_t I>
void* memberOf(void* record) {
  constexpr auto f = std::get<I>(Describe<Record>::fields);
  return &(static_cast<Record*>(record)->*f.member);
}

// Whether the writer writes a key as it is: no control character, quote, backslash or < > &.
constexpr bool isPlainKey(std::string_view key) {
  for (char c : key) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

template <class Record, std::size_t... I>
constexpr std::array<FieldInfo, sizeof...(I)> makeFields(std::index_sequence<I...>) {
  using Fields = FieldsOf<Record>;
  static_assert(
      (std::is_same_v<typename std::tuple_element_t<I, Fields>::RecordType, Record> && ...),
      "every field of Describe<R> must be a member of R");
  return {FieldInfo{
      std::get<I>(Describe<Record>::fields).key,
      isPlainKey(std::get<I>(Describe<Record>::fields).key),
      kindOf<typename std::tuple_element_t<I, Fields>::MemberType>(),
      &memberOf<Record, I>,
      nestedOf<typename std::tuple_element_t<I, Fields>::MemberType>(),
  }...};
}

template <class Record>
inline constexpr auto kFields =
    makeFields<Record>(std::make_index_sequence<std::tuple_size_v<FieldsOf<Record>>>{});

template <class Record>
inline constexpr RecordInfo kInfo{
    kFields<Record>.data(),
    kFields<Record>.size(),
    sizeof(Record),
    alignof(Record),
    [](void* place, const void* r) { new (place) Record(*static_cast<const Record*>(r)); },
    [](void* r) { static_cast<Record*>(r)->~Record(); },
    [](void* t, void* s) { *static_cast<Record*>(t) = std::move(*static_cast<Record*>(s)); },
    [](const void* l) { return static_cast<const std::vector<Record>*>(l)->size(); },
    [](const void* l, std::size_t i) -> const void* {
      return &(*static_cast<const std::vector<Record>*>(l))[i];
    },
    [](void* l) -> void* { return &static_cast<std::vector<Record>*>(l)->emplace_back(); },
    [](void* l) { static_cast<std::vector<Record>*>(l)->clear(); },
};

template <class Record>
const RecordInfo& infoOf() {
  return kInfo<Record>;
}

void writeRecord(std::string& out, const RecordInfo& info, const void* record);
void writeRecord(memory::Text& out, const RecordInfo& info, const void* record);

std::error_code readWhole(std::string_view text, const RecordInfo& info, void* record);

class Engine;

// Room for the engine (reader.cpp checks that it fits), kept in place so that a stream read
// allocates nothing of its own.
constexpr std::size_t kEngineRoom = 1024;

// The stream reader's state between pieces; the engine itself is defined in reader.cpp. It
// refers into itself, so it stays where it was made.
class StreamParser {
 public:
  StreamParser(const RecordInfo& info, void* record) noexcept;
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  bool feed(std::string_view piece);
  std::error_code finish();

 private:
  Engine& engine();

  alignas(std::max_align_t) unsigned char room_[kEngineRoom];
};

}  // namespace detail
}  // namespace platform::json
