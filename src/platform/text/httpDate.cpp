/*
 * Converts between whole seconds since the epoch and the text of HTTP dates. Reading goes through
 * a cursor that fills a set of plain fields, one reader per form, and a shared last step checks
 * their ranges and turns them into seconds. Only the form with a two-digit year needs the current
 * time. Writing clamps the time, splits it into date and clock, and overwrites a template of fixed
 * length.
 */
#include "platform/text/httpDate.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/text/ascii.h"

namespace platform::text {

namespace {

// Sunday comes first because formatHttpDate indexes this table with weekday::c_encoding(), where
// Sunday is 0.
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
    // substr stops at the end of the text, so a remainder shorter than the literal compares
    // unequal and nothing is read past the end.
    if (rest_.substr(0, literal.size()) != literal) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }
  template <std::size_t N>
  bool takeName(const std::array<std::string_view, N>& names, int& index) {
    // Names match with exact case. No name in a table is a prefix of another, so the first match
    // is the right one.
    for (std::size_t i = 0; i < N; ++i) {
      if (take(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Takes exactly `count` digits, leading zeros included: "06" with a count of 2 gives 6. `value`
  // is untouched on failure. Callers ask for at most 4 digits, so the sum cannot overflow.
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
  // The month is counted from 0, as an index into kMonthNames; toSeconds adds the 1.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool takeTime(Cursor& c, Fields& f) {
  // Checks the shape only: "99:99:99" passes here and is refused by toSeconds.
  return c.takeDigits(2, f.hour) && c.take(":") && c.takeDigits(2, f.minute) && c.take(":") &&
         c.takeDigits(2, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  // The day name must be spelled right but is not compared with the date. done() refuses trailing
  // text.
  return c.takeName(kDayNames, ignored) && c.take(", ") && c.takeDigits(2, f.day) && c.take(" ") &&
         c.takeName(kMonthNames, f.month) && c.take(" ") && c.takeDigits(4, f.year) &&
         c.take(" ") && takeTime(c, f) && c.take(" GMT") && c.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year is left with two digits.
bool readRfc850Date(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  return c.takeName(kLongDayNames, ignored) && c.take(", ") && c.takeDigits(2, f.day) &&
         c.take("-") && c.takeName(kMonthNames, f.month) && c.take("-") &&
         c.takeDigits(2, f.year) && c.take(" ") && takeTime(c, f) && c.take(" GMT") && c.done();
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctimeDate(std::string_view text, Fields& f) {
  Cursor c(text);
  int ignored = 0;
  if (!(c.takeName(kDayNames, ignored) && c.take(" ") && c.takeName(kMonthNames, f.month) &&
        c.take(" "))) {
    return false;
  }
  // The blank after the month is already taken, so a second one means a day padded to two columns:
  // "Nov  6" reads one digit, "Nov 16" reads two.
  if (!(c.take(" ") ? c.takeDigits(1, f.day) : c.takeDigits(2, f.day))) return false;
  return c.take(" ") && takeTime(c, f) && c.take(" ") && c.takeDigits(4, f.year) && c.done();
}

// Gives nothing for a date that does not exist, such as 30 February. For 6 Nov 1994 08:49:37 it
// computes 9075 days * 86400 + 31777 = 784111777.
std::optional<std::int64_t> toSeconds(const Fields& f) {
  using namespace std::chrono;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)},
                      day{static_cast<unsigned>(f.day)}};
  // Second 60 is a leap second; it counts as the next second.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  sys_days days{date};
  return days.time_since_epoch().count() * std::int64_t{86400} + f.hour * 3600 + f.minute * 60 +
         f.second;
}

int yearOf(std::int64_t seconds) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds down before the epoch too: second -1 falls on 31 December
  // 1969, not on 1 January 1970.
  sys_days days = floor<std::chrono::days>(sys_seconds{std::chrono::seconds{seconds}});
  return static_cast<int>(year_month_day{days}.year());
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
  // As the day was rounded down, the difference lies within 0 to 86399 seconds even for times
  // before 1970.
  hh_mm_ss clock{time - days};
  unsigned weekdayIndex = weekday{days}.c_encoding();

  // Written by hand: this runs for every file served, and a format string costs several times
  // as much.
  std::string out = "Ddd, 00 Mmm 0000 00:00:00 GMT";
  // Fills `count` places from the right, padding with zeros: 6 in two places becomes "06". The
  // offsets used below are positions in the template.
  auto digits = [&out](std::size_t at, unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10)
      out[at + i] = static_cast<char>('0' + value % 10);
  };
  out.replace(0, 3, kDayNames[weekdayIndex]);
  digits(5, static_cast<unsigned>(date.day()), 2);
  out.replace(8, 3, kMonthNames[static_cast<unsigned>(date.month()) - 1]);
  digits(12, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  digits(17, static_cast<unsigned>(clock.hours().count()), 2);
  digits(20, static_cast<unsigned>(clock.minutes().count()), 2);
  digits(23, static_cast<unsigned>(clock.seconds().count()), 2);
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text, std::int64_t now) {
  text = trimOws(text);
  Fields f;
  // A reader that fails may leave some fields set. That does no harm, as each reader writes all
  // six before it succeeds.
  if (readImfFixdate(text, f) || readAsctimeDate(text, f)) return toSeconds(f);
  if (!readRfc850Date(text, f)) return std::nullopt;
  // A two-digit year more than 50 years ahead belongs to the century before.
  int currentYear = yearOf(now);
  // Starts from the current century and ends within 49 years before to 50 years after the current
  // year. In 2024, "94" gives 2094, which is past 2074 and becomes 1994. In 2070, "10" gives 2010,
  // which is not after 2020 and becomes 2110.
  int year = currentYear / 100 * 100 + f.year;
  if (year > currentYear + 50) year -= 100;
  if (year <= currentYear - 50) year += 100;
  f.year = year;
  return toSeconds(f);
}

}  // namespace platform::text
