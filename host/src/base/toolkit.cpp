// The host's calendar and number reader (calendar.h, text.h).
#include <charconv>
#include <cstdint>
#include <string>

#include "fu/host/calendar.h"
#include "fu/host/text.h"

namespace fu {

bool is_valid_date(const Date& d) {
  if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12) return false;
  return d.day >= 1 && d.day <= calendar::days_in_month(d.year, d.month);
}

namespace text {

Number parse_decimal(std::string_view s, bool exponent, double& out) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0, whole = 0, decimals = 0;
  uint64_t m = 0;  // the digits as one integer (meaningful while there are at most 15 of them)
  while (i < s.size() && digit(s[i])) m = m * 10 + static_cast<unsigned>(s[i++] - '0'), ++whole;
  const size_t point = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) m = m * 10 + static_cast<unsigned>(s[i++] - '0'), ++decimals;
  }
  if (whole + decimals == 0) return Number::NotANumber;
  if (i == s.size() && whole + decimals <= 15) {
    // Below 10^15 the integer and the power of ten are exact doubles, and one division of exact
    // operands is correctly rounded: the double nearest to the text, as from_chars reads it.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double v = static_cast<double>(m) / kPow10[decimals];
    out = negative ? -v : v;
    return Number::Ok;
  }
  const size_t mantissa_end = i;
  if (i < s.size() && exponent && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t k = j;
    while (k < s.size() && digit(s[k])) ++k;
    if (k == j) return Number::NotANumber;
    i = k;
  }
  if (i != s.size()) return Number::NotANumber;
  // from_chars is given the canonical form: a '-' only, and digits on both sides of a point.
  std::string canon = negative ? "-" : "";
  if (whole == 0) canon += '0';
  canon += s.substr(0, mantissa_end);
  if (mantissa_end > point && decimals == 0) canon += '0';
  canon += s.substr(mantissa_end);
  double v = 0;
  auto [end, ec] = std::from_chars(canon.data(), canon.data() + canon.size(), v);
  if (ec == std::errc::result_out_of_range) return Number::OutOfRange;
  if (ec != std::errc() || end != canon.data() + canon.size()) return Number::NotANumber;
  out = v;
  return Number::Ok;
}

}  // namespace text
}  // namespace fu
