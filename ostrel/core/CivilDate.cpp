// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/CivilDate.h"

#include <cstdio>

namespace ostrel {

namespace {

// Years beyond 0000-9999 are written with a sign and at least four digits; this far out they still fit a Date.
constexpr std::int64_t kLargestYear = 999'999'999'999;

}  // namespace

// Counts in years that begin in March, which puts the leap day last, and in 400-year eras of
// 146097 days. For 1970-01-01 the year becomes 1969, era 4, year of era 369 and day of year 306;
// that makes day 135080 of the era, and 584388 + 135080 - 719468 = 0.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // year of era 399, never a negative remainder.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<std::uint64_t>(year - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m counted from March: April, m = 1, gives
  // 31.
  const std::uint64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The inverse of daysFromCivil, using the same March-based years and eras.
CivilTime civilFromDate(Date date) noexcept {
  const std::int64_t seconds = date.time_since_epoch().count();
  // Floor division without overflow, for every representable date.
  std::int64_t days = seconds / 86400;
  std::int64_t inDay = seconds % 86400;
  // One second before 1970 divides into day 0 and -1 s; this turns it into day -1 and 86399 s, or
  // 23:59:59 on December 31.
  if (inDay < 0) {
    inDay += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // (146096 - 100 + 4 - 1) / 365 is 399, where without it the result would be 400.
  const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::uint64_t shifted = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted < 10 ? shifted + 3 : shifted - 9);
  // January and February were counted with the March-based year before, so they get one year back.
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2),
          month,
          day,
          static_cast<unsigned>(inDay / 3600),
          static_cast<unsigned>(inDay / 60 % 60),
          static_cast<unsigned>(inDay % 60)};
}

bool parseIsoDate(std::string_view text, Date& out) noexcept {
  bool negative = false, signedYear = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    signedYear = true;
    text.remove_prefix(1);
  }
  const std::size_t yearDigits = text.find('-');
  // The 16 is the length of "-MM-DDTHH:MM:SSZ". Fixing the total length here keeps every index
  // used below within the text, and the limit of twelve digits keeps `number` from overflowing.
  if (yearDigits == std::string_view::npos || yearDigits < 4 || (!signedYear && yearDigits != 4) || yearDigits > 12 ||
      text.size() != yearDigits + 16) {
    return false;
  }
  auto number = [&](std::size_t at, std::size_t count, std::int64_t& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  const std::string_view rest = text.substr(yearDigits);
  std::int64_t year, month, day, hour, minute, second;
  if (!number(0, yearDigits, year) || rest[0] != '-' || rest[3] != '-' || rest[6] != 'T' || rest[9] != ':' ||
      rest[12] != ':' || rest[15] != 'Z' || !number(yearDigits + 1, 2, month) || !number(yearDigits + 4, 2, day) ||
      !number(yearDigits + 7, 2, hour) || !number(yearDigits + 10, 2, minute) || !number(yearDigits + 13, 2, second)) {
    return false;
  }
  if (negative) year = -year;
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes kMonthDays.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  const unsigned monthDays = kMonthDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (static_cast<unsigned>(day) > monthDays || year > kLargestYear || year < -kLargestYear) return false;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t inDay = hour * 3600 + minute * 60 + second;
  // Before 1970 the day is counted from its end, so the first second a Date holds is reached without overflow.
  if (days < 0) {
    // 1969-12-31T23:59:59 has day -1 and 86399 s; it becomes day 0 and -1 s, the same instant.
    ++days;
    inDay -= 86400;
  }
  std::int64_t seconds;
  // Twelve-digit years can exceed 64-bit seconds, which end near 292 billion years, so the year
  // limit alone is not enough. `out` is assigned only after this check and keeps its old value on
  // failure.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds) || __builtin_add_overflow(seconds, inDay, &seconds)) {
    return false;
  }
  out = Date(std::chrono::seconds(seconds));
  return true;
}

void appendIsoDate(std::string& out, Date date) {
  const CivilTime civil = civilFromDate(date);
  char buffer[64];
  const char* sign = civil.year < 0 ? "-" : civil.year > 9999 ? "+" : "";
  // The sign is written separately, so %04llu pads the magnitude alone: year -5 becomes "-0005".
  const auto year = static_cast<unsigned long long>(civil.year < 0 ? -civil.year : civil.year);
  const int n = std::snprintf(buffer, sizeof buffer, "%s%04llu-%02u-%02uT%02u:%02u:%02uZ", sign, year, civil.month,
                              civil.day, civil.hour, civil.minute, civil.second);
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace ostrel
