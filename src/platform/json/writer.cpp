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

void appendEscape(std::string& out, Byte c) {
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

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

namespace detail {
namespace {

// A field's key and its colon; most keys need no escape, which is known at compile time.
void appendKey(std::string& out, const FieldInfo& field) {
  if (!field.plainKey) {
    writeString(out, field.key);
    out.push_back(':');
    return;
  }
  out.push_back('"');
  out.append(field.key);
  out.append("\":", 2);
}

}  // namespace
}  // namespace detail

void writeString(std::string& out, std::string_view text) {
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

namespace detail {

void writeRecord(std::string& out, const RecordInfo& info, const void* record) {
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
        writeString(out, *static_cast<const std::string*>(member));
        break;
      case Kind::boolean:
        out.append(*static_cast<const bool*>(member) ? "true" : "false");
        break;
      case Kind::integer:
        appendInteger(out, *static_cast<const std::int64_t*>(member));
        break;
      case Kind::integers: {
        out.push_back('[');
        bool first = true;
        for (std::int64_t value : *static_cast<const std::vector<std::int64_t>*>(member)) {
          if (!first) out.push_back(',');
          first = false;
          appendInteger(out, value);
        }
        out.push_back(']');
        break;
      }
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

}  // namespace detail
}  // namespace platform::json
