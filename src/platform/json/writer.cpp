#include "platform/json/json.h"

#include <charconv>
#include "platform/json/frames.h"
#include "platform/json/scan.h"

// The writer: compact text in declared member order, strings escaped for embedding in HTML.

namespace platform::json {
namespace {

using scan::Byte;

// The writer also stops at < > &, which it escapes.
constexpr auto kWriterStops = [] {
  std::array<bool, 256> stops = scan::kReaderStops;
  stops['<'] = stops['>'] = stops['&'] = true;
  return stops;
}();

const Byte* skipWriterRun(const Byte* p, const Byte* end) {
  return scan::skipRun(
      p, end,
      [](std::uint64_t w) {
        return (w & scan::kHighs) | scan::anyBelow(w, 0x20) | scan::anyEqual(w, '"') |
               scan::anyEqual(w, '\\') | scan::anyEqual(w, '<') | scan::anyEqual(w, '>') |
               scan::anyEqual(w, '&');
      },
      kWriterStops);
}

template <class Out>
void appendEscape(Out& out, Byte c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

template <class Out>
void appendInteger(Out& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

template <class Out, class List>
void appendIntegers(Out& out, const List& list) {
  out.push_back('[');
  bool first = true;
  for (std::int64_t value : list) {
    if (!first) out.push_back(',');
    first = false;
    appendInteger(out, value);
  }
  out.push_back(']');
}

}  // namespace

namespace detail {
namespace {

template <class Out>
void writeStringTo(Out& out, std::string_view text);

// A field's key and its colon; most keys need no escape, which is known at compile time.
template <class Out>
void appendKey(Out& out, const FieldInfo& field) {
  if (!field.plainKey) {
    writeStringTo(out, field.key);
    out.push_back(':');
    return;
  }
  out.push_back('"');
  out.append(field.key);
  out.append("\":", 2);
}

template <class Out>
void writeStringTo(Out& out, std::string_view text) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  const Byte* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (;;) {
    p = skipWriterRun(p, end);
    if (p == end) break;
    if (*p < 0x80) {
      flush();
      appendEscape(out, *p);
      run = ++p;
      continue;
    }
    const int length = scan::sequenceLength(p, end);
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in script code, so they are escaped.
    if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = p += 3;
    } else if (length > 0) {
      p += length;
    } else {
      flush();
      out.append("\\ufffd");
      run = ++p;
    }
  }
  flush();
  out.push_back('"');
}

template <class Out>
void writeRecordTo(Out& out, const RecordInfo& info, const void* record) {
  // An explicit stack, so that deep data never deepens the call stack.
  struct Frame {
    const RecordInfo* info;
    const void* object;  // a record, or for `list` a std::vector of them
    std::size_t next;    // next field, or next element
    bool list;
  };
  FrameStack<Frame> stack;
  stack.push({&info, record, 0, false});
  out.push_back('{');
  while (!stack.empty()) {
    const Frame top = stack.top();
    stack.top().next++;
    if (top.list) {
      if (top.next == top.info->listSize(top.object)) {
        out.push_back(']');
        stack.pop();
        continue;
      }
      if (top.next > 0) out.push_back(',');
      out.push_back('{');
      stack.push({top.info, top.info->listAt(top.object, top.next), 0, false});
      continue;
    }
    if (top.next == top.info->count) {
      out.push_back('}');
      stack.pop();
      continue;
    }
    const FieldInfo& field = top.info->fields[top.next];
    if (top.next > 0) out.push_back(',');
    appendKey(out, field);
    const void* member = field.member(const_cast<void*>(top.object));
    switch (field.kind) {
      case Kind::text:
        writeStringTo(out, *static_cast<const std::string*>(member));
        break;
      case Kind::cachedText:
        writeStringTo(out, *static_cast<const memory::Text*>(member));
        break;
      case Kind::boolean:
        out.append(*static_cast<const bool*>(member) ? "true" : "false");
        break;
      case Kind::integer:
        appendInteger(out, *static_cast<const std::int64_t*>(member));
        break;
      case Kind::integers:
        appendIntegers(out, *static_cast<const std::vector<std::int64_t>*>(member));
        break;
      case Kind::cachedIntegers:
        appendIntegers(out, *static_cast<const memory::Vector<std::int64_t>*>(member));
        break;
      case Kind::record:
        out.push_back('{');
        stack.push({&field.nested(), member, 0, false});
        break;
      case Kind::records:
        out.push_back('[');
        stack.push({&field.nested(), member, 0, true});
        break;
    }
  }
}

}  // namespace

void writeRecord(std::string& out, const RecordInfo& info, const void* record) {
  writeRecordTo(out, info, record);
}

void writeRecord(memory::Text& out, const RecordInfo& info, const void* record) {
  writeRecordTo(out, info, record);
}

}  // namespace detail

void writeString(std::string& out, std::string_view text) {
  detail::writeStringTo(out, text);
}

void writeString(memory::Text& out, std::string_view text) {
  detail::writeStringTo(out, text);
}

}  // namespace platform::json
