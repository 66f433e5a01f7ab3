#include "platform/json/json.h"

#include <charconv>
#include <cstring>

#include "platform/json/frames.h"
#include "platform/json/scan.h"
#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

// The two readers (whole text and stream) over one engine, and the error category they report
// with. The file is long on purpose: the engine is one state machine whose fast paths (keys,
// strings and escapes read where they stand) and byte-at-a-time states must give the same
// results, and they are easiest to check against each other side by side. Nothing outside the
// two readers uses its parts, so they stay out of any header.

namespace platform::json {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "json"; }
  std::string message(int code) const override {
    switch (static_cast<Error>(code)) {
      case Error::malformed:
        return "not well-formed JSON";
      case Error::notObject:
        return "JSON value is not an object";
      case Error::wrongType:
        return "JSON value of the wrong type for its field";
      case Error::outOfRange:
        return "JSON number does not fit an integer field";
    }
    return "unknown JSON error";
  }
};

using scan::Byte;
using scan::sequenceLength;

const Byte* skipReaderRun(const Byte* p, const Byte* end) {
  return scan::skipRun(
      p, end,
      [](std::uint64_t w) {
        return (w & scan::kHighs) | scan::anyBelow(w, 0x20) | scan::anyEqual(w, '"') |
               scan::anyEqual(w, '\\');
      },
      scan::kReaderStops);
}

}  // namespace

const std::error_category& category() {
  static const Category instance;
  return instance;
}

std::error_code make_error_code(Error e) {
  return {static_cast<int>(e), category()};
}

namespace detail {

namespace {

// Containers nested deeper than this make the text malformed. The records of this system nest a
// few levels; the limit bounds the memory one read can hold for its stack.
constexpr std::size_t kMaxDepth = 10000;
// The copy of a record being filled is kept in the engine up to this size: every record of this
// system fits, so a read takes no memory for it.
constexpr std::size_t kCopyRoom = 512;

bool isSpace(Byte c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(Byte c) {
  return c >= '0' && c <= '9';
}

const Byte* skipSpace(const Byte* p, const Byte* end) {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

// The value of four hex digits at p, or -1 when they are not all there or not all hex.
int hex4(const Byte* p, const Byte* end) {
  if (end - p < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = text::hexValue(static_cast<char>(p[i]));
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// How far the string that starts at p reaches within [p, end): up to its closing quote, else to
// the end of the piece. A text field is sized by it up front (the decoded text is about as long),
// so that a long text does not grow through rounds of copying.
std::size_t stringExtent(const Byte* p, const Byte* end) {
  for (const Byte* from = p;;) {
    const void* found = std::memchr(from, '"', end - from);
    if (found == nullptr) return end - p;
    const Byte* quote = static_cast<const Byte*>(found);
    const Byte* run = quote;  // an odd run of backslashes before it escapes the quote
    while (run != p && run[-1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote - p;
    from = quote + 1;
  }
}

// Equality under Unicode simple case folding of a decoded key (valid UTF-8) and an ASCII field
// key. Besides the ASCII letters only U+212A KELVIN SIGN (folds to k) and U+017F LATIN SMALL
// LETTER LONG S (folds to s) fold onto ASCII, so every other non-ASCII character differs.
bool equalFolded(std::string_view key, std::string_view fieldKey) {
  std::size_t i = 0;
  for (char expected : fieldKey) {
    if (i == key.size()) return false;
    Byte folded = static_cast<Byte>(key[i]);
    if (folded < 0x80) {
      folded = static_cast<Byte>(text::lowerAscii(static_cast<char>(folded)));
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != static_cast<Byte>(text::lowerAscii(expected))) return false;
  }
  return i == key.size();
}

int findField(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.count; ++i) {
    if (info.fields[i].key == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < info.count; ++i) {
    if (equalFolded(key, info.fields[i].key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// The reader: a byte-driven state machine with its own stack of open containers. It fills a
// copy of the caller's record, which replaces the record only once the value is complete, so
// that malformed text leaves the record as it was.
class Engine {
 public:
  Engine(const RecordInfo& info, void* record) noexcept : info_(info), record_(record) {}
  ~Engine() { dropCopy(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Reads from [begin, end) until the value is complete, the text turns out malformed, or the
  // bytes run out; returns how many were consumed. A number is complete only at the byte after
  // it, which is not consumed.
  std::size_t consume(const Byte* begin, const Byte* end);

  // The input has ended: a pending top-level number is complete, any other unfinished value is
  // malformed.
  void endOfInput() {
    if (state_ == State::zero || state_ == State::integer || state_ == State::fraction ||
        state_ == State::exponentDigits) {
      numberDone();
    }
    if (!finished()) fail();
  }

  bool complete() const { return state_ == State::done; }
  bool finished() const { return state_ == State::done || state_ == State::failed; }

  // Hands the filled copy over to the caller's record; only once the value is complete.
  void commit() {
    if (copy_ != nullptr) info_.moveInto(record_, copy_);
    dropCopy();
  }

  std::error_code outcome() const {
    if (state_ != State::done) return Error::malformed;
    if (error_ != Error{}) return error_;
    return {};
  }

 private:
  enum class State : std::uint8_t {
    value,           // a value is due (white space first)
    string,          // inside a string
    escape,          // after a backslash
    hex,             // inside the four digits of \u
    lowBackslash,    // after a high surrogate escape: a low one may follow
    lowU,            // ... its backslash seen
    literal,         // inside true, false or null
    minus,           // number: after the minus sign
    zero,            // after a leading zero
    integer,         // in the integer digits
    dot,             // after the decimal point
    fraction,        // in the fraction digits
    exponent,        // after e or E
    exponentSign,    // after the exponent's sign
    exponentDigits,  // in the exponent digits
    objectStart,     // after {: a key or }
    key,             // after a comma in an object: a key
    colon,           // after a key
    afterValue,      // a comma or the closing bracket of the open container
    arrayStart,      // after [: a value or ]
    done,
    failed,
  };

  // Where the value being read goes.
  enum class Slot : std::uint8_t {
    skip,
    root,
    text,
    cachedText,
    boolean,
    integer,
    integers,
    cachedIntegers,
    cachedInteger,  // only as an array's element: an integer of a memory::Vector
    record,
    records
  };

  // The string a value or a key is read into, of either kind; none when it is only checked.
  class TextSink {
   public:
    TextSink() = default;
    explicit TextSink(std::string* text) : plain_(text) {}
    explicit TextSink(memory::Text* text) : cached_(text) {}
    // Applies `edit` to the string, if there is one.
    template <class Edit>
    void apply(Edit&& edit) {
      if (plain_ != nullptr) {
        edit(*plain_);
      } else if (cached_ != nullptr) {
        edit(*cached_);
      }
    }

   private:
    std::string* plain_ = nullptr;
    memory::Text* cached_ = nullptr;
  };
  struct Target {
    Slot slot;
    void* place;             // the field, list element or record
    const RecordInfo* info;  // record and records slots
  };

  struct Frame {
    void* object;            // the record, or the std::vector of an array; null when skipped
    const RecordInfo* info;  // the record's table, or the element's for an array of records
    bool array;
    Slot element;  // arrays: integer, cachedInteger, record or skip
  };

  void fail() {
    state_ = State::failed;
    frames_.clear();
    dropCopy();
  }

  // A copy of the caller's record, in the engine's room when it fits.
  void* makeCopy() {
    void* place = copyRoom_;
    if (info_.size > kCopyRoom || info_.align > alignof(std::max_align_t)) {
      place = ::operator new(info_.size, std::align_val_t(info_.align));
    }
    try {
      info_.copyAt(place, record_);
    } catch (...) {
      if (place != copyRoom_) ::operator delete(place, std::align_val_t(info_.align));
      throw;
    }
    return place;
  }

  void dropCopy() {
    if (copy_ == nullptr) return;
    info_.destroyAt(copy_);
    if (copy_ != copyRoom_) ::operator delete(copy_, std::align_val_t(info_.align));
    copy_ = nullptr;
  }

  void report(Error e) {
    if (error_ == Error{}) error_ = e;
  }

  // The value does not suit its slot: report it and read the value without storing it.
  void mismatch() {
    if (target_.slot == Slot::skip) return;
    report(target_.slot == Slot::root ? Error::notObject : Error::wrongType);
    target_.slot = Slot::skip;
  }

  void beginValue(const Byte* p);
  void beginObject();
  void beginArray();
  void beginString(TextSink text, bool key) {
    text_ = text;
    inKey_ = key;
    state_ = State::string;
  }
  void beginLiteral(std::string_view word) {
    literal_ = word;
    literalAt_ = 1;
    state_ = State::literal;
  }
  void beginNumber(bool negative) {
    if (target_.slot != Slot::integer) mismatch();
    negative_ = negative;
    magnitude_ = 0;
    overflow_ = false;
    notInteger_ = false;
  }
  void beginKeyString() {
    Frame& top = frames_.top();
    if (top.object != nullptr) {
      key_.clear();
      beginString(TextSink(&key_), true);
    } else {
      beginString(TextSink(), true);
    }
  }

  void addDigit(Byte c) {
    const std::uint64_t digit = c - '0';
    const std::uint64_t limit = negative_ ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (overflow_ || magnitude_ > (limit - digit) / 10) {
      overflow_ = true;
    } else {
      magnitude_ = magnitude_ * 10 + digit;
    }
  }

  void valueDone() { state_ = frames_.empty() ? State::done : State::afterValue; }

  void numberDone() {
    if (target_.slot == Slot::integer) {
      if (overflow_ || notInteger_) {
        report(Error::outOfRange);
      } else {
        // Wraps to the negative value, 2^63 included.
        *static_cast<std::int64_t*>(target_.place) =
            static_cast<std::int64_t>(negative_ ? 0 - magnitude_ : magnitude_);
      }
    }
    valueDone();
  }

  void literalDone() {
    if (literal_ == "null") {
      if (target_.slot == Slot::integers) {
        static_cast<std::vector<std::int64_t>*>(target_.place)->clear();
      } else if (target_.slot == Slot::cachedIntegers) {
        static_cast<memory::Vector<std::int64_t>*>(target_.place)->clear();
      } else if (target_.slot == Slot::records) {
        target_.info->listClear(target_.place);
      }
    } else if (target_.slot == Slot::boolean) {
      *static_cast<bool*>(target_.place) = literal_ == "true";
    }
    valueDone();
  }

  void stringDone() {
    if (!inKey_) return valueDone();
    const Frame& top = frames_.top();
    field_ = top.object != nullptr ? findField(*top.info, key_) : -1;
    state_ = State::colon;
  }

  Target memberTarget() const {
    const Frame& top = frames_.top();
    if (top.object == nullptr || field_ < 0) return {Slot::skip, nullptr, nullptr};
    const FieldInfo& field = top.info->fields[field_];
    const RecordInfo* nested = field.nested != nullptr ? &field.nested() : nullptr;
    static constexpr Slot kSlots[] = {Slot::text,    Slot::cachedText, Slot::boolean,
                                      Slot::integer, Slot::integers,   Slot::cachedIntegers,
                                      Slot::record,  Slot::records};
    return {kSlots[static_cast<int>(field.kind)], field.member(top.object), nested};
  }

  // Every element of a list field gets its place first and is then read like a field, so an
  // element of the wrong type stays 0 or an empty record.
  Target elementTarget() const {
    const Frame& top = frames_.top();
    switch (top.element) {
      case Slot::integer: {
        auto& list = *static_cast<std::vector<std::int64_t>*>(top.object);
        return {Slot::integer, &list.emplace_back(0), nullptr};
      }
      case Slot::cachedInteger: {
        auto& list = *static_cast<memory::Vector<std::int64_t>*>(top.object);
        return {Slot::integer, &list.emplace_back(0), nullptr};
      }
      case Slot::record:
        return {Slot::record, top.info->listAppend(top.object), top.info};
      default:
        return {Slot::skip, nullptr, nullptr};
    }
  }

  void appendBytes(const Byte* from, const Byte* to) {
    text_.apply([&](auto& text) { text.append(reinterpret_cast<const char*>(from), to - from); });
  }
  void appendChar(char c) {
    text_.apply([c](auto& text) { text.push_back(c); });
  }
  void appendUnit(std::uint32_t cp) {
    text_.apply([cp](auto& text) { text::appendUtf8(text, cp); });
  }

  const Byte* beginKey(const Byte* p, const Byte* end);
  const Byte* beginText(const Byte* p, const Byte* end);
  const Byte* readString(const Byte* p, const Byte* end);
  const Byte* decodeEscape(const Byte* p, const Byte* end);
  const Byte* continueSequence(const Byte* p);
  void unitDone();

  const RecordInfo& info_;
  void* record_;
  void* copy_ = nullptr;  // the record being filled
  State state_ = State::value;
  Target target_{Slot::root, nullptr, nullptr};
  Error error_{};
  FrameStack<Frame> frames_;
  alignas(std::max_align_t) unsigned char copyRoom_[kCopyRoom];

  std::string key_;
  int field_ = -1;  // field matched by the last key, -1 for none
  TextSink text_;   // receives the string being read
  bool inKey_ = false;
  Byte pending_[4] = {};  // an unfinished UTF-8 sequence at the end of a piece
  int pendingLength_ = 0;
  std::uint32_t unit_ = 0;  // the \u escape being read
  int hexDigits_ = 0;
  std::uint32_t high_ = 0;  // a high surrogate waiting for its low half
  bool lowExpected_ = false;

  std::string_view literal_;
  std::size_t literalAt_ = 0;

  std::uint64_t magnitude_ = 0;
  bool negative_ = false;
  bool overflow_ = false;
  bool notInteger_ = false;  // fraction or exponent seen
};

// Starts the value other than a string whose first byte is at p.
void Engine::beginValue(const Byte* p) {
  const Byte c = *p;
  switch (c) {
    case '{':
      return beginObject();
    case '[':
      return beginArray();
    case 't':
    case 'f':
      if (target_.slot != Slot::boolean) mismatch();
      return beginLiteral(c == 't' ? "true" : "false");
    case 'n':
      return beginLiteral("null");
    case '-':
      beginNumber(true);
      state_ = State::minus;
      return;
    default:
      if (!isDigit(c)) return fail();
      beginNumber(false);
      addDigit(c);
      state_ = c == '0' ? State::zero : State::integer;
  }
}

void Engine::beginObject() {
  if (frames_.size() >= kMaxDepth) return fail();
  switch (target_.slot) {
    case Slot::root:
      copy_ = makeCopy();
      frames_.push({copy_, &info_, false, Slot::skip});
      break;
    case Slot::record:
      frames_.push({target_.place, target_.info, false, Slot::skip});
      break;
    default:
      mismatch();
      frames_.push({nullptr, nullptr, false, Slot::skip});
  }
  state_ = State::objectStart;
}

void Engine::beginArray() {
  if (frames_.size() >= kMaxDepth) return fail();
  switch (target_.slot) {
    case Slot::integers:
      static_cast<std::vector<std::int64_t>*>(target_.place)->clear();
      frames_.push({target_.place, nullptr, true, Slot::integer});
      break;
    case Slot::cachedIntegers:
      static_cast<memory::Vector<std::int64_t>*>(target_.place)->clear();
      frames_.push({target_.place, nullptr, true, Slot::cachedInteger});
      break;
    case Slot::records:
      target_.info->listClear(target_.place);
      frames_.push({target_.place, target_.info, true, Slot::record});
      break;
    default:
      mismatch();
      frames_.push({nullptr, nullptr, true, Slot::skip});
  }
  state_ = State::arrayStart;
}

// The key that starts at p, after its quote. A key of plain ASCII that the piece holds whole is
// matched where it stands; any other goes through the string states into key_.
const Byte* Engine::beginKey(const Byte* p, const Byte* end) {
  const Byte* const stop = skipReaderRun(p, end);
  if (stop == end || *stop != '"') {
    beginKeyString();
    return p;
  }
  const Frame& top = frames_.top();
  field_ = top.object != nullptr
               ? findField(*top.info, std::string_view(reinterpret_cast<const char*>(p), stop - p))
               : -1;
  state_ = State::colon;
  return stop + 1;
}

// The string value that starts at p, after its quote. One of plain ASCII that the piece holds
// whole is taken in one step; any other goes through the string states.
const Byte* Engine::beginText(const Byte* p, const Byte* end) {
  TextSink text;
  if (target_.slot == Slot::text) {
    text = TextSink(static_cast<std::string*>(target_.place));
  } else if (target_.slot == Slot::cachedText) {
    text = TextSink(static_cast<memory::Text*>(target_.place));
  } else {
    mismatch();
  }
  const Byte* const stop = skipReaderRun(p, end);
  if (stop != end && *stop == '"') {
    text.apply([&](auto& t) { t.assign(reinterpret_cast<const char*>(p), stop - p); });
    valueDone();
    return stop + 1;
  }
  const std::size_t extent = stringExtent(p, end);
  text.apply([extent](auto& t) {
    t.clear();
    t.reserve(extent);
  });
  beginString(text, false);
  return p;
}

// The hot path: runs of plain bytes and of valid UTF-8 are appended whole.
const Byte* Engine::readString(const Byte* p, const Byte* end) {
  const Byte* run = p;
  for (;;) {
    p = skipReaderRun(p, end);
    if (p == end) break;
    if (*p < 0x80) {
      if (*p != '\\') break;
      appendBytes(run, p);
      run = p;
      const Byte* next = decodeEscape(p, end);
      if (next == nullptr) break;
      run = p = next;
      continue;
    }
    const int length = sequenceLength(p, end);
    if (length > 0) {
      p += length;
      continue;
    }
    appendBytes(run, p);
    if (length < 0) {  // the piece ends inside the sequence
      pendingLength_ = static_cast<int>(end - p);
      std::memcpy(pending_, p, pendingLength_);
      return end;
    }
    appendUnit(text::kReplacement);
    run = ++p;
  }
  appendBytes(run, p);
  if (p == end) return p;
  const Byte c = *p++;
  if (c == '"') {
    stringDone();
  } else if (c == '\\') {
    state_ = State::escape;
  } else {
    fail();  // a control character
  }
  return p;
}

// Decodes the escape at p when the piece holds all that decides it, and returns the byte after
// it; otherwise returns null and the escape is left to the state machine, which also reports
// invalid ones. Same results as the state machine, only without a round per byte.
const Byte* Engine::decodeEscape(const Byte* p, const Byte* end) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      appendChar(static_cast<char>(p[1]));
      return p + 2;
    case 'b':
      appendChar('\b');
      return p + 2;
    case 'f':
      appendChar('\f');
      return p + 2;
    case 'n':
      appendChar('\n');
      return p + 2;
    case 'r':
      appendChar('\r');
      return p + 2;
    case 't':
      appendChar('\t');
      return p + 2;
    case 'u':
      break;
    default:
      return nullptr;
  }
  const int unit = hex4(p + 2, end);
  if (unit < 0) return nullptr;
  if (unit < 0xD800 || unit > 0xDFFF) {
    appendUnit(unit);
    return p + 6;
  }
  if (unit >= 0xDC00) {
    appendUnit(text::kReplacement);
    return p + 6;
  }
  // A high surrogate: paired only by an escaped low one right after it.
  if (end - p < 8) return nullptr;
  if (p[6] != '\\' || p[7] != 'u') {
    appendUnit(text::kReplacement);
    return p + 6;
  }
  const int low = hex4(p + 8, end);
  if (low < 0) return nullptr;
  if (low < 0xDC00 || low > 0xDFFF) {
    appendUnit(text::kReplacement);
    return p + 6;
  }
  appendUnit(text::joinSurrogates(unit, low));
  return p + 12;
}

// Takes one more byte into a UTF-8 sequence begun in an earlier piece.
const Byte* Engine::continueSequence(const Byte* p) {
  pending_[pendingLength_++] = *p;
  const int length = sequenceLength(pending_, pending_ + pendingLength_);
  if (length < 0) return p + 1;
  if (length > 0) {
    appendBytes(pending_, pending_ + length);
    pendingLength_ = 0;
    return p + 1;
  }
  // The new byte breaks the sequence: each byte before it is an error of its own (the ones
  // after the lead are continuation bytes), and the new byte is read afresh.
  for (int i = 0; i + 1 < pendingLength_; ++i) appendUnit(text::kReplacement);
  pendingLength_ = 0;
  return p;
}

void Engine::unitDone() {
  state_ = State::string;
  const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
  if (lowExpected_) {
    lowExpected_ = false;
    if (low) return appendUnit(text::joinSurrogates(high_, unit_));
    appendUnit(text::kReplacement);  // the high half stays unpaired; this unit stands on its own
  }
  if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
    high_ = unit_;
    state_ = State::lowBackslash;
    return;
  }
  appendUnit(low ? text::kReplacement : unit_);
}

std::size_t Engine::consume(const Byte* const begin, const Byte* const end) {
  const Byte* p = begin;
  while (p != end && !finished()) {
    switch (state_) {
      case State::value:
        p = skipSpace(p, end);
        if (p == end) break;
        if (*p == '"') {
          p = beginText(p + 1, end);
        } else {
          beginValue(p++);
        }
        break;
      case State::string:
        p = pendingLength_ > 0 ? continueSequence(p) : readString(p, end);
        break;
      case State::escape: {
        const Byte c = *p++;
        state_ = State::string;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            appendChar(static_cast<char>(c));
            break;
          case 'b':
            appendChar('\b');
            break;
          case 'f':
            appendChar('\f');
            break;
          case 'n':
            appendChar('\n');
            break;
          case 'r':
            appendChar('\r');
            break;
          case 't':
            appendChar('\t');
            break;
          case 'u':
            unit_ = 0;
            hexDigits_ = 0;
            state_ = State::hex;
            break;
          default:
            fail();
        }
        break;
      }
      case State::hex: {
        const int digit = text::hexValue(static_cast<char>(*p++));
        if (digit < 0) {
          fail();
          break;
        }
        unit_ = unit_ * 16 + digit;
        if (++hexDigits_ == 4) unitDone();
        break;
      }
      case State::lowBackslash:
        if (*p == '\\') {
          ++p;
          state_ = State::lowU;
        } else {
          appendUnit(text::kReplacement);
          state_ = State::string;
        }
        break;
      case State::lowU:
        if (*p == 'u') {
          ++p;
          lowExpected_ = true;
          unit_ = 0;
          hexDigits_ = 0;
          state_ = State::hex;
        } else {
          appendUnit(text::kReplacement);
          state_ = State::escape;  // the backslash begins some other escape
        }
        break;
      case State::literal:
        if (*p++ != static_cast<Byte>(literal_[literalAt_])) {
          fail();
        } else if (++literalAt_ == literal_.size()) {
          literalDone();
        }
        break;
      case State::minus:
        if (*p == '0') {
          state_ = State::zero;
        } else if (isDigit(*p)) {
          addDigit(*p);
          state_ = State::integer;
        } else {
          fail();
          break;
        }
        ++p;
        break;
      case State::integer:
        while (p != end && isDigit(*p)) addDigit(*p++);
        if (p == end) break;
        [[fallthrough]];
      case State::zero:
        if (*p == '.') {
          notInteger_ = true;
          state_ = State::dot;
          ++p;
        } else if (*p == 'e' || *p == 'E') {
          notInteger_ = true;
          state_ = State::exponent;
          ++p;
        } else if (isDigit(*p)) {
          fail();  // a leading zero
        } else {
          numberDone();
        }
        break;
      case State::dot:
        if (!isDigit(*p++)) {
          fail();
          break;
        }
        state_ = State::fraction;
        break;
      case State::fraction:
        while (p != end && isDigit(*p)) ++p;
        if (p == end) break;
        if (*p == 'e' || *p == 'E') {
          state_ = State::exponent;
          ++p;
        } else {
          numberDone();
        }
        break;
      case State::exponent:
        if (*p == '+' || *p == '-') {
          state_ = State::exponentSign;
        } else if (isDigit(*p)) {
          state_ = State::exponentDigits;
        } else {
          fail();
          break;
        }
        ++p;
        break;
      case State::exponentSign:
        if (!isDigit(*p++)) {
          fail();
          break;
        }
        state_ = State::exponentDigits;
        break;
      case State::exponentDigits:
        while (p != end && isDigit(*p)) ++p;
        if (p != end) numberDone();
        break;
      case State::objectStart:
      case State::key: {
        p = skipSpace(p, end);
        if (p == end) break;
        const Byte c = *p++;
        if (c == '"') {
          p = beginKey(p, end);
        } else if (c == '}' && state_ == State::objectStart) {
          frames_.pop();
          valueDone();
        } else {
          fail();
        }
        break;
      }
      case State::colon:
        p = skipSpace(p, end);
        if (p == end) break;
        if (*p++ != ':') {
          fail();
          break;
        }
        target_ = memberTarget();
        state_ = State::value;
        break;
      case State::arrayStart:
        p = skipSpace(p, end);
        if (p == end) break;
        if (*p == ']') {
          ++p;
          frames_.pop();
          valueDone();
        } else {
          target_ = elementTarget();
          state_ = State::value;
        }
        break;
      case State::afterValue: {
        p = skipSpace(p, end);
        if (p == end) break;
        const Byte c = *p++;
        const bool array = frames_.top().array;
        if (c == ',') {
          if (array) {
            target_ = elementTarget();
            state_ = State::value;
          } else {
            state_ = State::key;
          }
        } else if (c == static_cast<Byte>(array ? ']' : '}')) {
          frames_.pop();
          valueDone();
        } else {
          fail();
        }
        break;
      }
      case State::done:
      case State::failed:
        break;
    }
  }
  return static_cast<std::size_t>(p - begin);
}

std::error_code readWhole(std::string_view text, const RecordInfo& info, void* record) {
  const Byte* const begin = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = begin + text.size();
  Engine engine(info, record);
  const Byte* p = begin + engine.consume(begin, end);
  if (!engine.finished()) engine.endOfInput();
  if (!engine.complete() || skipSpace(p, end) != end) return Error::malformed;
  engine.commit();
  return engine.outcome();
}

static_assert(sizeof(Engine) <= kEngineRoom && alignof(Engine) <= alignof(std::max_align_t),
              "kEngineRoom must hold the engine");

Engine& StreamParser::engine() {
  return *std::launder(reinterpret_cast<Engine*>(room_));
}

StreamParser::StreamParser(const RecordInfo& info, void* record) noexcept {
  new (room_) Engine(info, record);
}
StreamParser::~StreamParser() {
  engine().~Engine();
}

bool StreamParser::feed(std::string_view piece) {
  Engine& engine = this->engine();
  if (!engine.finished()) {
    const Byte* const begin = reinterpret_cast<const Byte*>(piece.data());
    engine.consume(begin, begin + piece.size());
    if (engine.complete()) engine.commit();
  }
  return engine.finished();
}

std::error_code StreamParser::finish() {
  Engine& engine = this->engine();
  if (!engine.finished()) {
    engine.endOfInput();
    if (engine.complete()) engine.commit();
  }
  return engine.outcome();
}

}  // namespace detail
}  // namespace platform::json
