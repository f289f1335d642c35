// The ISO texts of calendar.h.
#include "fu/host/calendar.h"

#include <cstdio>

namespace fu::calendar {
namespace {

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

}  // namespace

std::string iso_date(const Date& d) {
  // Numbers too wide for their fields go through snprintf, since put() holds two digits only: year
  // 10000 would pass it 100 and write ':' first.
  if (d.year < 0 || d.year > 9999 || d.month < 0 || d.month > 99 || d.day < 0 || d.day > 99) {
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
    return b;
  }
  // YYYY-MM-DD, written digit by digit: a conversion writes one for every record.
  std::string out = "0000-00-00";
  const auto put = [&](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  put(0, d.year / 100);
  put(2, d.year % 100);
  put(5, d.month);
  put(8, d.day);
  return out;
}

std::string iso_datetime(const DateTime& dt, bool always_millis) {
  // millis is the time since midnight: 3723004 gives s = 3723, hence 01:02:03, and the 4 left over
  // become ".004".
  const int64_t s = dt.millis / 1000;
  std::string t = iso_date(dt.date) + " " + two(static_cast<int>(s / 3600)) + ":" + two(static_cast<int>(s / 60 % 60)) +
                  ":" + two(static_cast<int>(s % 60));
  // A whole second gets no fraction unless always_millis asks for one, so the text's length can
  // vary between values.
  if (always_millis || dt.millis % 1000 != 0) {
    char b[8];
    std::snprintf(b, sizeof b, ".%03d", static_cast<int>(dt.millis % 1000));
    t += b;
  }
  return t;
}

}  // namespace fu::calendar
