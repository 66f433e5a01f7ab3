// The file server's pure helpers on arbitrary request fields and file heads: Range planning,
// HTTP dates and preconditions, content types. Inputs come from a FuzzedDataProvider: a
// representation size, a Range value, a date text, a clock reading, the precondition fields
// and, last, the head of a file.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/fileserver/conditional.h"
#include "platform/fileserver/contentType.h"
#include "platform/fileserver/ranges.h"
#include "platform/fileserver/sniff.h"
#include "platform/text/httpDate.h"

namespace {

namespace http = platform::http;
namespace text = platform::text;

// 9999-12-31T23:59:59Z, the last second an IMF-fixdate's four-digit year can show.
constexpr std::int64_t kLastFourDigitYear = 253402300799;

// Holds a plan to what can be judged without parsing the field again: its ranges lie inside the
// representation, their Content-Range text is right, and several ranges together stay within the
// limits.
void checkRanges(std::string_view field, std::uint64_t size) {
  http::RangePlan plan = http::planRanges(field, size);
  using Outcome = http::RangePlan::Outcome;
  if (plan.result != Outcome::partial) {
    fuzz::check(plan.ranges.empty(), "ranges given without a partial answer", field);
    return;
  }
  fuzz::check(!plan.ranges.empty(), "a partial answer without ranges", field);
  std::uint64_t total = 0;
  for (const http::ByteRange& r : plan.ranges) {
    // Subtracting from size avoids the sum first + length, which could wrap for sizes near 2^64.
    // With size 10 and first 7, a length of 3 passes and 4 fails; r.first < size is tested before
    // the subtraction, so that cannot wrap either.
    fuzz::check(r.length > 0 && r.first < size && r.length <= size - r.first,
                "a range outside the representation", field);
    total += r.length;
    std::string text = http::contentRange(r, size);
    // The last position is inclusive: first 7 and length 3 of 10 bytes must give "bytes 7-9/10".
    fuzz::check(text == "bytes " + std::to_string(r.first) + "-" +
                            std::to_string(r.first + r.length - 1) + "/" + std::to_string(size),
                "Content-Range does not describe the range", field);
  }
  // The limits on count and total apply only to several ranges; a single one may cover a
  // representation of whatever size.
  if (plan.ranges.size() > 1) {
    fuzz::check(plan.ranges.size() <= http::kMaxRanges, "too many ranges served", field);
    fuzz::check(total <= http::kMaxMultipartBytes, "multipart body over its bound", field);
    for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
      for (std::size_t j = i + 1; j < plan.ranges.size(); ++j) {
        const http::ByteRange& a = plan.ranges[i];
        const http::ByteRange& b = plan.ranges[j];
        // Ranges are compared as half-open intervals, so neighbours may touch: 0-4 and 5-9 pass
        // because 0 + 5 <= 5, while 0-5 and 5-9 fail. Each pair is tested, so the order of the
        // ranges does not matter.
        fuzz::check(a.first + a.length <= b.first || b.first + b.length <= a.first,
                    "overlapping ranges served", field);
      }
    }
  }
}

void checkDates(std::string_view text, std::int64_t now, std::int64_t seconds) {
  (void)text::formatHttpDate(seconds);
  // Outside these bounds formatting only has to return; the round trip is required from 1970 to
  // the end of year 9999.
  if (seconds >= 0 && seconds <= kLastFourDigitYear) {
    std::string formatted = text::formatHttpDate(seconds);
    fuzz::check(text::parseHttpDate(formatted, now) == seconds, "a written date reads back wrong",
                formatted);
    fuzz::check(text::parseHttpDate(" \t" + formatted + "\t ", now) == seconds,
                "blanks around a date are not allowed", formatted);
    fuzz::check(http::rangeConditionHolds(formatted, seconds, now),
                "If-Range with the exact date does not hold", formatted);
  }
  // Arbitrary text may be refused. When it is accepted, seconds are compared and not text, since
  // the same moment may have been written in another form than the one formatHttpDate gives.
  if (std::optional<std::int64_t> read = text::parseHttpDate(text, now)) {
    if (*read >= 0 && *read <= kLastFourDigitYear) {
      fuzz::check(text::parseHttpDate(text::formatHttpDate(*read), now) == *read,
                  "a date read and written again reads differently", text);
    }
  }
}

// Takes its strings from the provider in a fixed order, so moving a line changes what a stored
// input means. The same fields are then evaluated in several variants and the outcomes compared,
// with no second implementation of the rules.
void checkPreconditions(FuzzedDataProvider& in, std::int64_t lastModified, std::int64_t now) {
  std::string method = in.ConsumeRandomLengthString(16);
  std::string ifMatch = in.ConsumeRandomLengthString(64);
  std::string ifNoneMatch = in.ConsumeRandomLengthString(64);
  std::string ifModifiedSince = in.ConsumeRandomLengthString(64);
  std::string ifUnmodifiedSince = in.ConsumeRandomLengthString(64);
  std::string ifRange = in.ConsumeRandomLengthString(64);
  http::Preconditions request{method, ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince};
  http::Precondition result = http::evaluatePreconditions(request, lastModified, now);
  // The same request with both entity-tag fields empty, which shows what the dates alone decide.
  http::Preconditions datesOnly{method, {}, {}, ifModifiedSince, ifUnmodifiedSince};
  http::Precondition byDates = http::evaluatePreconditions(datesOnly, lastModified, now);
  if (method == "CONNECT" || method == "OPTIONS" || method == "TRACE") {
    fuzz::check(result == byDates, "an entity tag counted for a method that ignores them", method);
  }
  // Only the method differs from datesOnly, so the outcome of the date fields must not depend on
  // it, even for a random or empty method.
  http::Preconditions asGet{"GET", {}, {}, ifModifiedSince, ifUnmodifiedSince};
  fuzz::check(byDates == http::evaluatePreconditions(asGet, lastModified, now),
              "the modification-time fields weigh differently than for GET", method);
  http::Preconditions none{method, {}, {}, {}, {}};
  fuzz::check(http::evaluatePreconditions(none, lastModified, now) == http::Precondition::proceed,
              "a request without preconditions was held back", method);
  (void)http::rangeConditionHolds(ifRange, lastModified, now);
  fuzz::check(http::rangeConditionHolds("", lastModified, now), "an absent If-Range failed");
}

// The same bytes serve twice, as the head of a file to sniff and as the text of a MIME table, so
// one input exercises both parsers.
void checkContentTypes(std::string_view name, std::string_view head) {
  std::string sniffed = http::sniffContentType(head);
  fuzz::check(!sniffed.empty(), "sniffing gave no type", head);
  // substr stops at the end of a shorter head, so this compares the whole head with itself there;
  // only longer heads test the limit.
  fuzz::check(http::sniffContentType(head.substr(0, http::kSniffLength)) == sniffed,
              "sniffing looked past its length", head);

  http::MimeTable table = http::parseMimeTypes(head);
  for (const auto& [extension, type] : table) {
    for (char c : extension) {
      fuzz::check(c < 'A' || c > 'Z', "an extension kept upper case", head);
    }
  }
  std::string typed = http::typeForName(table, name);
  // An empty answer is allowed and means no type was found. Otherwise the type must be one of the
  // table's values; whether its extension fits the name is not tested.
  if (!typed.empty()) {
    bool listed = false;
    for (const auto& [extension, type] : table) listed = listed || type == typed;
    fuzz::check(listed, "a type not in the table", name);
  }
  std::string charset = http::withCharset(typed);
  fuzz::check(charset == typed || charset == typed + "; charset=utf-8",
              "withCharset changed the type", typed);
  // A second pass must add nothing, so a type that already carries the charset keeps a single copy
  // of it.
  fuzz::check(http::withCharset(charset) == charset, "withCharset is not idempotent", typed);
}

}  // namespace

// Draws the fields in a fixed order and hands them to the four checks. A provider that has run out
// gives empty strings and lowest values, so even an empty input reaches each check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::uint64_t length = 0;
  // Three scales of size: up to 64 bytes, where short numbers in a Range field often fall at or
  // past the end; up to 64 MiB (64 << 20 is 67108864); and the full 64-bit span, where sums could
  // wrap.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      length = in.ConsumeIntegralInRange<std::uint64_t>(0, 64);
      break;
    case 1:
      length = in.ConsumeIntegralInRange<std::uint64_t>(0, 64u << 20);
      break;
    default:
      length = in.ConsumeIntegral<std::uint64_t>();
  }
  std::string range = in.ConsumeRandomLengthString(256);
  std::string date = in.ConsumeRandomLengthString(64);
  // The clock stays within four-digit years, while `seconds` may be negative or huge; it serves
  // both as the date to format and as the file's modification time.
  std::int64_t now = in.ConsumeIntegralInRange<std::int64_t>(0, kLastFourDigitYear);
  std::int64_t seconds = in.ConsumeIntegral<std::int64_t>();
  checkRanges(range, length);
  checkDates(date, now, seconds);
  checkPreconditions(in, seconds, now);
  std::string name = in.ConsumeRandomLengthString(32);
  // The head takes whatever is left, so it must be drawn after the other fields.
  checkContentTypes(name, in.ConsumeRemainingBytesAsString());
  return 0;
}
