// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Dates as people write them: proleptic Gregorian calendar dates in UTC for any Date, and the XML property-list
// form YYYY-MM-DDTHH:MM:SSZ. Shared by the property-list reader and writer and Value's text form.

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// A calendar date and time of day in UTC, in 64-bit years so every Date has one (std::chrono's year stops at
// 32767).
struct CivilTime {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  unsigned hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date; exact for years within +-10^15. `month` must be 1-12 and
// `day` 1-31.
[[nodiscard]] OSTREL_EXPORT std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;

// The UTC calendar date and time of `date`, for every representable Date.
[[nodiscard]] OSTREL_EXPORT CivilTime civilFromDate(Date date) noexcept;

// Whether `year` of the proleptic Gregorian calendar has a February 29.
[[nodiscard]] constexpr bool isLeapYear(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Parses YYYY-MM-DDTHH:MM:SSZ (UTC); a year outside 0000-9999 carries a sign and four to twelve digits. False for
// anything else: other forms, zones or lengths, days the month lacks, leap seconds, times beyond a Date.
[[nodiscard]] OSTREL_EXPORT bool parseIsoDate(std::string_view text, Date& out) noexcept;

// Appends `date` as parseIsoDate reads it: a sign before years below 0 or above 9999.
OSTREL_EXPORT void appendIsoDate(std::string& out, Date date);

}  // namespace ostrel
