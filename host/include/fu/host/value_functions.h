#pragma once
// The host's value functions as the conversion buttons use them. Each either gives its result
// or refuses with a reason; nothing is ever silently truncated.
#include <cstdint>
#include <string>
#include <string_view>

#include "fu/host/status.h"
#include "fu/host/value.h"

namespace fu {

// Characters (code points of UTF-8 text) p to p+n-1, p counted from 1; what lies beyond
// the end is simply absent, and so is what lies before position 1 (substr("abc", 0, 2) is
// "a"). n <= 0 gives "". An ill-formed UTF-8 byte counts as one character.
std::string substr(std::string_view s, int p, int n);
// The same characters as a view into s.
std::string_view substr_view_any(std::string_view s, int p, int n);
// substr_view_any, with the case of a window from position 1 on over ASCII text (one byte a
// character) worked out where it is called: a per-record change takes a few characters of a
// short text several times a record.
inline std::string_view substr_view(std::string_view s, int p, int n) {
  if (p >= 1 && n > 0 && static_cast<size_t>(p) + static_cast<size_t>(n) - 1 <= s.size()) {
    const size_t last = static_cast<size_t>(p) + static_cast<size_t>(n) - 1;
    size_t k = 0;
    while (k < last && static_cast<unsigned char>(s[k]) < 0x80) ++k;
    if (k == last) return s.substr(static_cast<size_t>(p) - 1, static_cast<size_t>(n));
  }
  return substr_view_any(s, p, n);
}

// "mm/dd/yy": exactly two ASCII digits each, separated by '/', no blanks; a real calendar
// date; years 30-99 are 1930-1999 and 00-29 are 2000-2029. Anything else is refused with
// "\"<text>\" is not a date".
Result<Date> dateval(std::string_view mmddyy);

// dateval of "mm/dd/yy" made of the two characters at positions month, day and year of text
// (substr_view of each): the date buttons' six layouts of a date text.
Result<Date> date_from_parts(std::string_view text, int month, int day, int year);

// An optional sign, digits, an optional fraction, blanks around; anything else is refused.
// Blanks are spaces and tabs; the sign stands directly before the number; "5." and ".5" are
// read, "." is not; no exponent, no thousands separators.
Result<double> numval(std::string_view s);

// format(code, value):
//   "W7,EZ": a whole number 0..999999 as seven characters with leading zeros ("0001234");
//            negatives, fractions and numbers of seven or more digits are refused, and so
//            is a value that holds no number (a text or a blank: read it with numval first).
//   "CC":    a word is a run of letters, digits and apostrophes (' and U+2019; combining
//            marks stay in the word of their letter); the first character of each word
//            becomes its title case, so a word that begins with a digit or an apostrophe
//            keeps it ("3rd" and "'tis" stay); every other character stays as it was. Takes a String or
//            Memo value; a blank gives "".
// Any other code is refused.
Result<std::string> format(std::string_view code, const Value& v);

// Unicode full case mapping, the same in every locale ("straße" -> "STRASSE").
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// The same, changing s itself (ASCII text without a new allocation).
void upper_in_place(std::string& s);
void lower_in_place(std::string& s);

// An exact decimal: mantissa * 10^-scale. Built from a double by its shortest text, so the
// arithmetic works on the value the user sees (2.675 is 2675e-3, not 2.67499999...).
class Decimal {
 public:
  Decimal() = default;
  Decimal(int64_t mantissa, int scale) : m_(mantissa), scale_(scale) {}
  static Result<Decimal> of(double v);  // refused for NaN and infinities
  static Result<Decimal> parse(std::string_view text);

  [[nodiscard]] int64_t mantissa() const { return m_; }
  [[nodiscard]] int scale() const { return scale_; }
  [[nodiscard]] double to_double() const;
  [[nodiscard]] std::string to_string() const;  // shortest plain decimal text

  friend Result<Decimal> operator+(const Decimal& a, const Decimal& b);
  friend Result<Decimal> operator*(const Decimal& a, const Decimal& b);
  // Division by a power of ten (100.00 is 10^2): exact.
  [[nodiscard]] Result<Decimal> div_pow10(int k) const;
  [[nodiscard]] Decimal trunc() const;  // toward zero
  // Half away from zero at `digits` decimals.
  [[nodiscard]] Decimal round(int digits) const;

  friend bool operator==(const Decimal& a, const Decimal& b);

 private:
  int64_t m_ = 0;
  int scale_ = 0;
};

// round(x, n): half away from zero on the decimal value the user sees:
// 2.125 -> 2.13, 2.675 -> 2.68, 1.005 -> 1.01, -2.675 -> -2.68.
Result<double> round(double x, int digits);

// int(x): toward zero, on the decimal value the user sees.
Result<double> int_(double x);

// int((x*100)+0.5)/100.00 computed in exact decimal: 2.675 -> 2.68, -2.675 -> -2.67,
// -2.5 -> -2.49 (int truncates toward zero, so negative values move up by a hundredth).
Result<double> round_half_up_formula(double x);

}  // namespace fu
