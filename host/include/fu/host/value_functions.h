#pragma once
// The host's value functions as the conversion buttons use them. Each either gives its result
// or refuses with a reason; nothing is ever silently truncated.
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fu/host/ascii.h"
#include "fu/host/bytes.h"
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
// format("CC") of a text, changing s itself (ASCII text without a new allocation); refused only
// when a text beyond ASCII needs the Unicode case tables and they cannot be loaded.
Status capitalize_in_place(std::string& s);

// ---- The same rules on bytes ----
// What the drivers change on a record's bytes in place (store.h), on ASCII text (every byte
// below 0x80, one byte a character), which every code page the drivers read holds as the same
// characters. Each gives exactly what the value function above gives for that text; the value
// functions use them on ASCII text, so that each rule has one home.
namespace kernel {

// dateval's century of a two-digit year (0 to 99): 30-99 are 1930-1999, 00-29 are 2000-2029.
constexpr int year_of_two_digits(int yy) { return yy >= 30 ? 1900 + yy : 2000 + yy; }

namespace detail {

// The days of each month (1 to 12) of each year a two-digit year names, the calendar's
// (std::chrono's, as calendar::days_in_month), worked out at compile time.
struct MonthDays {
  uint8_t days[100][13];
};
constexpr MonthDays month_days() {
  MonthDays t{};
  for (int yy = 0; yy < 100; ++yy)
    for (unsigned m = 1; m <= 12; ++m)
      t.days[yy][m] = static_cast<uint8_t>(static_cast<unsigned>(std::chrono::year_month_day_last{
          std::chrono::year{year_of_two_digits(yy)},
          std::chrono::month_day_last{std::chrono::month{m}}}.day()));
  return t;
}
inline constexpr MonthDays kMonthDays = month_days();

}  // namespace detail

// The date of "mm/dd/yy" given by its three pairs of bytes, as dateval reads it, stored as a
// date field stores it (YYYYMMDD) in out[0, 8); false where dateval refuses (a byte that is not
// an ASCII digit, no such day). The digits are checked against a table of the months' days and
// copied, never turned into numbers and back: the in-place date path runs it for every record.
inline bool yyyymmdd_of_digits(const char* mm, const char* dd, const char* yy, char* out) {
  const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
  const unsigned m1 = digit(mm[0]), m0 = digit(mm[1]), d1 = digit(dd[0]), d0 = digit(dd[1]), y1 = digit(yy[0]),
                 y0 = digit(yy[1]);
  // A byte below '0' wraps around to a large value: one test for each side of the digits.
  if ((m1 > 9) | (m0 > 9) | (d1 > 9) | (d0 > 9) | (y1 > 9) | (y0 > 9)) return false;
  const unsigned m = m1 * 10 + m0, d = d1 * 10 + d0, y = y1 * 10 + y0;
  if (m - 1 > 11 || d - 1 >= detail::kMonthDays.days[y][m]) return false;
  const auto century = static_cast<unsigned>(year_of_two_digits(static_cast<int>(y)) / 100);
  out[0] = static_cast<char>('0' + century / 10);
  out[1] = static_cast<char>('0' + century % 10);
  std::memcpy(out + 2, yy, 2);
  std::memcpy(out + 4, mm, 2);
  std::memcpy(out + 6, dd, 2);
  return true;
}

// The date of "mm/dd/yy" given by its three pairs of bytes, as dateval reads it; none where
// dateval refuses (yyyymmdd_of_digits).
std::optional<Date> date_of_digits(const char* mm, const char* dd, const char* yy);

// yyyymmdd_of_digits of the parts of an ASCII text at the positions date_from_parts takes them
// from: a part is the two bytes from its position, and one that starts before position 1 or is
// cut short by the text's end makes no "mm/dd/yy". Trailing blanks change nothing: a part that
// reaches into them is no pair of digits either way.
inline bool yyyymmdd_from_ascii_parts(std::string_view text, int month, int day, int year, char* out) {
  const auto fits = [&](int at) { return at >= 1 && static_cast<size_t>(at) + 1 <= text.size(); };
  if (!fits(month) || !fits(day) || !fits(year)) return false;
  const auto at = [&](int position) { return text.data() + (position - 1); };
  return yyyymmdd_of_digits(at(month), at(day), at(year), out);
}

// date_from_parts of an ASCII text; none where date_from_parts refuses it.
std::optional<Date> date_from_ascii_parts(std::string_view text, int month, int day, int year);

// format("W7,EZ")'s seven characters of the number x into out[0, 7) (the zero-fill button keeps
// the last six); false, with out untouched, where format refuses x: anything but a whole number
// from 0 to 999999.
bool zero_fill_digits(double x, char* out);

// upper() and lower() of the ASCII text p[0, n), in place; whether a byte changed.
inline bool upper_ascii(char* p, size_t n) { return ascii::change_case(p, n, true); }
inline bool lower_ascii(char* p, size_t n) { return ascii::change_case(p, n, false); }

// Whether an ASCII byte belongs to a word of format("CC"): a letter, a digit or an apostrophe.
constexpr bool ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
}

#if defined(__SSE2__)
namespace detail {

// capitalize_ascii's change of the 16 bytes v, after a word byte when lane 0 of `carry` is set:
// the case bit (0x20) of each lower-case letter that begins a word; `word` gets v's word bytes.
// ASCII bytes compare as the same values signed.
inline __m128i capitalize_16(__m128i v, __m128i carry, __m128i& word) {
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // a letter of either case is in 'a'..'z'
  const __m128i letters =
      _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
  const __m128i digits =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  word = _mm_or_si128(letters, _mm_or_si128(digits, _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))));
  const __m128i first = _mm_andnot_si128(_mm_or_si128(_mm_slli_si128(word, 1), carry), word);
  return _mm_and_si128(_mm_and_si128(first, letters), _mm_and_si128(v, _mm_set1_epi8(0x20)));
}

// capitalize_ascii of n >= 16 bytes, 16 at a time; the last 16 (and the byte before them) are read
// before anything is written, as in the eight-byte path.
inline bool capitalize_ascii_16(char* p, size_t n) {
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  const __m128i last_carry = _mm_cvtsi32_si128(n > 16 && ascii_word_byte(p[n - 17]) ? 0xFF : 0);
  __m128i carry = _mm_setzero_si128(), word = _mm_setzero_si128(), any = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i bits = capitalize_16(v, carry, word);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_xor_si128(v, bits));
    any = _mm_or_si128(any, bits);
    carry = _mm_srli_si128(word, 15);
  }
  if (i < n) {
    const __m128i bits = capitalize_16(last, last_carry, word);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), _mm_xor_si128(last, bits));
    any = _mm_or_si128(any, bits);
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

}  // namespace detail
#endif

// format("CC") of the ASCII text p[0, n), in place: the first byte of each word in upper case;
// whether a byte changed. Sixteen bytes at a time with SSE2, else eight where words are
// little-endian: the word bytes as a mask of high bits, a word's first byte the one whose
// predecessor is no word byte, and of those the lower-case letters (case bit 0x20 set, shifted up
// to the high bit) lose their case bit.
inline bool capitalize_ascii(char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) return detail::capitalize_ascii_16(p, n);
#endif
  bool in_word = false;
  uint64_t any = 0;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    using ascii::detail::above;
    using ascii::detail::at_least;
    using ascii::detail::kOnes;
    const auto in_range = [](uint64_t w, uint8_t lo, uint8_t hi) { return at_least(w, lo) & ~above(w, hi); };
    // The bytes of w to change, after a word byte when `carry` is 0x80; `word` gets w's word bytes.
    const auto to_change = [&](uint64_t w, uint64_t carry, uint64_t& word) {
      // A letter of either case is one of 'a'..'z' with the case bit set.
      const uint64_t letters = in_range(w | (kOnes * 0x20), 'a', 'z');
      word = letters | in_range(w, '0', '9') | in_range(w, '\'', '\'');
      return word & ~((word << 8) | carry) & letters & (w << 2);
    };
    if (n >= 8) {
      // The last eight bytes (and the one before them) are read before anything is written, so
      // that no read waits for a write: the change of the bytes they share with the last whole
      // word, worked out on the bytes as they were, is the same, and they are written last whole.
      const uint64_t last = load_word(p + n - 8);
      const uint64_t last_carry = n > 8 && ascii_word_byte(p[n - 9]) ? 0x80 : 0;
      uint64_t word = 0, carry = 0;
      for (; i + 8 <= n; i += 8) {
        const uint64_t w = load_word(p + i);
        const uint64_t change = to_change(w, carry, word);
        const uint64_t changed = w ^ (change >> 2);  // the case bit (0x20) of each such letter
        std::memcpy(p + i, &changed, sizeof changed);
        any |= change;
        carry = word >> 56;
      }
      if (i < n) {
        const uint64_t change = to_change(last, last_carry, word);
        const uint64_t changed = last ^ (change >> 2);
        std::memcpy(p + n - 8, &changed, sizeof changed);
        any |= change;
      }
      return any != 0;
    }
  }
  for (; i < n; ++i) {
    const bool word = ascii_word_byte(p[i]);
    if (word && !in_word) {
      const char title = ascii::upper(p[i]);
      any |= static_cast<uint64_t>(title != p[i]);
      p[i] = title;
    }
    in_word = word;
  }
  return any != 0;
}

}  // namespace kernel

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
