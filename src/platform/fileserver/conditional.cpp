#include "platform/fileserver/conditional.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace platform::http {

namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the field value; every take* consumes on success only.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}
  bool done() const { return rest_.empty(); }

  bool take(std::string_view literal) {
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }
  template <std::size_t N>
  bool takeName(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (take(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool takeDigits(std::size_t count, int& value) {
    if (rest_.size() < count) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    value = v;
    return true;
  }

 private:
  std::string_view rest_;
};

struct Fields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

bool takeTime(Cursor& c, Fields& f) {
  return c.takeDigits(2, f.Hour) && c.take(":") && c.takeDigits(2, f.Minute) && c.take(":") &&
         c.takeDigits(2, f.Second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  return c.takeName(kDayNames, ignored) && c.take(", ") && c.takeDigits(2, f.Day) && c.take(" ") &&
         c.takeName(kMonthNames, f.Month) && c.take(" ") && c.takeDigits(4, f.Year) &&
         c.take(" ") && takeTime(c, f) && c.take(" GMT") && c.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year is left with two digits.
bool readRfc850Date(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  return c.takeName(kLongDayNames, ignored) && c.take(", ") && c.takeDigits(2, f.Day) &&
         c.take("-") && c.takeName(kMonthNames, f.Month) && c.take("-") &&
         c.takeDigits(2, f.Year) && c.take(" ") && takeTime(c, f) && c.take(" GMT") && c.done();
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctimeDate(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  if (!(c.takeName(kDayNames, ignored) && c.take(" ") && c.takeName(kMonthNames, f.Month) &&
        c.take(" "))) {
    return false;
  }
  if (!(c.take(" ") ? c.takeDigits(1, f.Day) : c.takeDigits(2, f.Day))) return false;
  return c.take(" ") && takeTime(c, f) && c.take(" ") && c.takeDigits(4, f.Year) && c.done();
}

std::optional<std::int64_t> toSeconds(const Fields& f) {
  using namespace std::chrono;
  year_month_day date{year{f.Year}, month{static_cast<unsigned>(f.Month + 1)},
                      day{static_cast<unsigned>(f.Day)}};
  // Second 60 is a leap second (section 5.6.7); it counts as the next second.
  if (!date.ok() || f.Hour > 23 || f.Minute > 59 || f.Second > 60) return std::nullopt;
  sys_days days{date};
  return days.time_since_epoch().count() * std::int64_t{86400} + f.Hour * 3600 + f.Minute * 60 +
         f.Second;
}

int yearOf(std::int64_t seconds) {
  using namespace std::chrono;
  sys_days days = floor<std::chrono::days>(sys_seconds{std::chrono::seconds{seconds}});
  return static_cast<int>(year_month_day{days}.year());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isStar(std::string_view field) {
  return trim(field) == "*";
}

}  // namespace

std::string formatHttpDate(std::int64_t seconds) {
  using namespace std::chrono;
  // An HTTP-date has a four-digit year: times outside years 1 to 9999 are shown at the nearer
  // end of that range (and the arithmetic below cannot overflow).
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  seconds = std::clamp(seconds, kFirst, kLast);
  sys_seconds time{std::chrono::seconds{seconds}};
  sys_days days = floor<std::chrono::days>(time);
  year_month_day date{days};
  hh_mm_ss clock{time - days};
  unsigned weekdayIndex = weekday{days}.c_encoding();

  char out[40];
  int n = std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                        kDayNames[weekdayIndex].data(), static_cast<unsigned>(date.day()),
                        kMonthNames[static_cast<unsigned>(date.month()) - 1].data(),
                        static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                        static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  return std::string(out, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t now) {
  text = trim(text);
  Fields f;
  if (readImfFixdate(text, f) || readAsctimeDate(text, f)) return toSeconds(f);
  if (!readRfc850Date(text, f)) return std::nullopt;
  // Section 5.6.7: a two-digit year more than 50 years ahead belongs to the century before.
  int currentYear = yearOf(now);
  int year = currentYear / 100 * 100 + f.Year;
  if (year > currentYear + 50) year -= 100;
  if (year <= currentYear - 50) year += 100;
  f.Year = year;
  return toSeconds(f);
}

Precondition evaluatePreconditions(const Preconditions& request, std::int64_t lastModified,
                                   std::int64_t now) {
  // Every method is answered as GET is, so the modification-time fields count for all of
  // them. The entity-tag fields do not count for CONNECT, OPTIONS and TRACE (section 13.2.1),
  // as if they were absent.
  std::string_view method = request.Method;
  bool tagsCount = method != "CONNECT" && method != "OPTIONS" && method != "TRACE";
  std::string_view ifMatch = tagsCount ? request.IfMatch : std::string_view();
  std::string_view ifNoneMatch = tagsCount ? request.IfNoneMatch : std::string_view();

  // Steps 1 and 2: If-Match, else If-Unmodified-Since.
  if (!ifMatch.empty()) {
    if (!isStar(ifMatch)) return Precondition::kFailed;
  } else if (!request.IfUnmodifiedSince.empty()) {
    auto date = parseHttpDate(request.IfUnmodifiedSince, now);
    if (date && lastModified > *date) return Precondition::kFailed;
  }

  // Steps 3 and 4: If-None-Match, else If-Modified-Since.
  if (!ifNoneMatch.empty()) {
    if (isStar(ifNoneMatch)) {
      bool getOrHead = method == "GET" || method == "HEAD";
      return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (!request.IfModifiedSince.empty()) {
    auto date = parseHttpDate(request.IfModifiedSince, now);
    if (date && lastModified <= *date) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

bool rangeConditionHolds(std::string_view ifRange, std::int64_t lastModified, std::int64_t now) {
  if (trim(ifRange).empty()) return true;
  auto date = parseHttpDate(ifRange, now);
  return date && *date == lastModified;
}

}  // namespace platform::http
