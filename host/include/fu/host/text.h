#pragma once
// Small text helpers every layer uses: a text in double quotes for a message, trimming with the
// blanks a caller names, and the one reader of decimal numbers.
#include <string>
#include <string_view>

namespace fu::text {

// s in double quotes, as messages show a value or a name.
inline std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// Whether c is a space or a tab.
constexpr bool space_or_tab(char c) { return c == ' ' || c == '\t'; }
// Whether c is white space as the C locale's isspace() has it (blank, \t, \n, \v, \f, \r),
// whatever the locale.
constexpr bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s less the leading characters for which blank(c) holds.
template <class Blank>
std::string_view trim_left(std::string_view s, Blank blank) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}
// s less the leading and trailing characters for which blank(c) holds.
template <class Blank>
std::string_view trim(std::string_view s, Blank blank) {
  s = trim_left(s, blank);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
inline std::string_view trim_left(std::string_view s) { return trim_left(s, space_or_tab); }
inline std::string_view trim(std::string_view s) { return trim(s, space_or_tab); }

enum class Number { Ok, NotANumber, OutOfRange };

// Reads s, all of it, as a plain decimal number: an optional sign, digits with an optional
// fraction ("5", "5.", ".5", "-5.25") and, when `exponent`, an optional exponent ("1e5",
// "2.5E-3"). At least one digit; no blanks (callers trim their own), no hexadecimal, "inf" or
// "nan". On Ok, out is the double nearest to the text; OutOfRange when that is beyond a double.
Number parse_decimal(std::string_view s, bool exponent, double& out);

}  // namespace fu::text
