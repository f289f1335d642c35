#pragma once
// The one calendar: proleptic Gregorian, days counted from 1970-01-01 (negative before it).
// is_valid_date (value.h) holds for years 1 to 9999, what DBF and SQLite date texts can hold.
#include <cstdint>

#include "fu/host/value.h"

namespace fu::calendar {

// The Julian day number of 1970-01-01 (Julian day numbers count from -4713-11-24).
constexpr int64_t kUnixEpochJulianDay = 2440588;

bool is_leap_year(int year);
// The days of a month (1 to 12) of a year.
int days_in_month(int year, int month);

// The day count of a date, and the date of a day count (H. Hinnant, "chrono-Compatible Low-Level
// Date Algorithms"); exact for every date whose year an int holds.
int64_t days_from_civil(const Date& d);
Date civil_from_days(int64_t days);

inline int64_t julian_day(const Date& d) { return days_from_civil(d) + kUnixEpochJulianDay; }
inline Date date_of_julian_day(int64_t jdn) { return civil_from_days(jdn - kUnixEpochJulianDay); }

}  // namespace fu::calendar
