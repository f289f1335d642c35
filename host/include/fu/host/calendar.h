#pragma once
// The one calendar: proleptic Gregorian, days counted from 1970-01-01 (negative before it), as
// std::chrono's civil calendar counts them (year_month_day, sys_days). is_valid_date (value.h)
// holds for years 1 to 9999, what DBF and SQLite date texts can hold.
#include <chrono>
#include <cstdint>
#include <string>

#include "fu/host/value.h"

namespace fu::calendar {

// The Julian day number of 1970-01-01 (Julian day numbers count from -4713-11-24).
constexpr int64_t kUnixEpochJulianDay = 2440588;

inline std::chrono::year_month_day to_chrono(const Date& d) {
  return std::chrono::year{d.year} / std::chrono::month{static_cast<unsigned>(d.month)} /
         std::chrono::day{static_cast<unsigned>(d.day)};
}

inline bool is_leap_year(int year) { return std::chrono::year{year}.is_leap(); }
// The days of a month (1 to 12) of a year.
inline int days_in_month(int year, int month) {
  const std::chrono::year_month_day_last last{
      std::chrono::year{year}, std::chrono::month_day_last{std::chrono::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

// The day count of a date, and the date of a day count; exact for the years std::chrono::year
// holds (-32767 to 32767), which take in every date of a table and every day SQLite's numbers
// name (from -4713-11-24 on).
inline int64_t days_from_civil(const Date& d) { return std::chrono::sys_days{to_chrono(d)}.time_since_epoch().count(); }
inline Date civil_from_days(int64_t days) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Date{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
              static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

inline int64_t julian_day(const Date& d) { return days_from_civil(d) + kUnixEpochJulianDay; }
inline Date date_of_julian_day(int64_t jdn) { return civil_from_days(jdn - kUnixEpochJulianDay); }

// The ISO text of a date, "YYYY-MM-DD" (the form SQLite's and PostgreSQL's date texts take), and
// of a date and time, "YYYY-MM-DD HH:MM:SS" with ".mmm" after it when the time has milliseconds
// or `always_millis`.
std::string iso_date(const Date& d);
std::string iso_datetime(const DateTime& dt, bool always_millis = false);

}  // namespace fu::calendar
