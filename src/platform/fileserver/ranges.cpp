/*
 * Turns a Range field into byte spans in two passes: planRanges first parses the comma-separated
 * list into RangeItems without looking at the size, then resolves each item against the size. A
 * syntax error thus discards the whole field before any range is judged unsatisfiable. The
 * remaining functions write the text around those spans, and contentRange relies on spans of at
 * least one byte, which is what planRanges produces.
 */
#include "platform/fileserver/ranges.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/text/ascii.h"

namespace platform::http {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// 1*DIGIT, saturating; nullopt when `text` is empty or holds anything else.
std::optional<std::uint64_t> parseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: with the value at 1844674407370955161, a digit 5
    // gives exactly the 64-bit maximum and a 6 saturates. Once saturated, the value stays so for
    // any further digit.
    value = value > (kSaturated - digit) / 10 ? kSaturated : value * 10 + digit;
  }
  return value;
}

// One range of the list (section 14.1.2). Suffix-ranges carry their length in `last`.
struct RangeItem {
  bool suffix = false;
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

std::optional<RangeItem> parseItem(std::string_view text) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = text.substr(0, dash);
  std::string_view after = text.substr(dash + 1);
  RangeItem item;
  // The first dash splits the item: "-500" is a suffix, a lone "-" fails in parseDigits on the
  // empty rest, and "1-2-3" fails on its second dash.
  if (before.empty()) {
    auto length = parseDigits(after);
    if (!length) return std::nullopt;
    item.suffix = true;
    item.last = *length;
    return item;
  }
  auto first = parseDigits(before);
  if (!first) return std::nullopt;
  item.first = *first;
  if (!after.empty()) {
    auto last = parseDigits(after);
    if (!last || *last < *first) return std::nullopt;
    item.last = *last;
  }
  return item;
}

}  // namespace

RangePlan planRanges(std::string_view field, std::uint64_t size) {
  RangePlan whole;
  field = text::trimOws(field);
  std::size_t eq = field.find('=');
  if (eq == std::string_view::npos || !text::equalsIgnoringCase(field.substr(0, eq), "bytes")) {
    return whole;
  }

  std::vector<RangeItem> items;
  std::string_view rest = field.substr(eq + 1);
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view element = text::trimOws(rest.substr(0, comma));
    // Empty list elements are tolerated (RFC 9110, section 5.6.1.2).
    if (!element.empty()) {
      if (items.size() == kMaxRanges) return whole;
      auto item = parseItem(element);
      if (!item) return whole;
      items.push_back(*item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.empty()) return whole;

  RangePlan plan;
  bool emptySelection = false;
  for (const RangeItem& item : items) {
    if (item.suffix) {
      if (*item.last == 0) continue;
      if (size == 0) {
        emptySelection = true;
        continue;
      }
      std::uint64_t length = std::min(*item.last, size);
      plan.ranges.push_back({size - length, length});
      continue;
    }
    // Past this test size is at least 1, so size - 1 cannot wrap. For size 1000, "900-4000"
    // becomes first 900, length 100.
    if (item.first >= size) continue;
    std::uint64_t last = item.last ? std::min(*item.last, size - 1) : size - 1;
    plan.ranges.push_back({item.first, last - item.first + 1});
  }

  if (plan.ranges.empty()) {
    if (emptySelection) return whole;
    plan.result = RangePlan::Outcome::unsatisfiable;
    return plan;
  }
  plan.result = RangePlan::Outcome::partial;
  if (plan.ranges.size() == 1) return plan;

  // Sorts a copy because the plan keeps the field's order. Once sorted, comparing neighbours finds
  // any overlap; 0-99 and 100-199 touch but pass.
  std::vector<ByteRange> sorted = plan.ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first < sorted[i - 1].first + sorted[i - 1].length) return whole;
    total += sorted[i].length;
  }
  // Disjoint ranges add up to at most size, so the total cannot wrap.
  if (total > kMaxMultipartBytes) return whole;
  return plan;
}

std::string contentRange(ByteRange range, std::uint64_t size) {
  // {950, 50} of 1000 gives "bytes 950-999/1000". The length must not be 0, or the last position
  // would fall before the first.
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

std::string multipartPartHead(std::string_view boundary, std::string_view contentType,
                              ByteRange range, std::uint64_t size, bool first) {
  // The CRLF in front of a later delimiter ends the previous part's body, so the body bytes need
  // no line end of their own.
  std::string head = first ? "--" : "\r\n--";
  head.append(boundary);
  head.append("\r\nContent-Type: ").append(contentType);
  head.append("\r\nContent-Range: ").append(contentRange(range, size));
  head.append("\r\n\r\n");
  return head;
}

std::string multipartClose(std::string_view boundary) {
  std::string close = "\r\n--";
  close.append(boundary).append("--\r\n");
  return close;
}

}  // namespace platform::http
