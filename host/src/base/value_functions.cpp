// The value functions the conversion buttons call, and the exact decimal they round with.
#include "fu/host/value_functions.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "fu/host/ascii.h"
#include "fu/host/text.h"

namespace fu {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text::in_quotes;

// Code point at byte offset i of UTF-8 text; advances i. An ill-formed sequence counts as one
// character (cp < 0), so positions stay defined for any bytes.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

// Positions before 1 do not exist: substr(s, 0, 2) is the first character only, as the window
// 0..1 overlaps the text at position 1. A count of zero or less gives "".
std::string substr(std::string_view s, int p, int n) { return std::string(substr_view(s, p, n)); }

std::string_view substr_view_any(std::string_view s, int p, int n) {
  if (n <= 0) return {};
  const int64_t first = p;
  const int64_t last = static_cast<int64_t>(p) + n - 1;  // inclusive
  if (last < 1) return {};
  // Up to `last`, ASCII text has one byte per character.
  const size_t reach = static_cast<size_t>(std::min<int64_t>(last, static_cast<int64_t>(s.size())));
  // A byte loop that stops at the first byte beyond ASCII: the reach is a few bytes, where a
  // word-at-a-time test costs more than it saves.
  size_t ascii_bytes = 0;
  while (ascii_bytes < reach && static_cast<unsigned char>(s[ascii_bytes]) < 0x80) ++ascii_bytes;
  if (ascii_bytes == reach) {
    const size_t from = static_cast<size_t>(std::max<int64_t>(first, 1) - 1);
    return from >= reach ? std::string_view() : s.substr(from, reach - from);
  }
  int32_t i = 0;
  int64_t pos = 1;
  size_t begin = s.size();
  size_t end = s.size();
  const auto size = static_cast<int32_t>(s.size());
  while (i < size) {
    if (pos == first || (pos == 1 && first < 1)) begin = static_cast<size_t>(i);
    next_code_point(s, i);
    if (pos == last) {
      end = static_cast<size_t>(i);
      break;
    }
    ++pos;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

namespace kernel {

std::optional<Date> date_of_digits(const char* mm, const char* dd, const char* yy) {
  char stored[8];
  if (!yyyymmdd_of_digits(mm, dd, yy, stored)) return std::nullopt;
  const auto two = [](const char* pair) { return (pair[0] - '0') * 10 + (pair[1] - '0'); };
  return Date{year_of_two_digits(two(yy)), two(mm), two(dd)};
}

std::optional<Date> date_from_ascii_parts(std::string_view text, int month, int day, int year) {
  char stored[8];
  if (!yyyymmdd_from_ascii_parts(text, month, day, year, stored)) return std::nullopt;
  const auto at = [&](int position) { return text.data() + (position - 1); };
  return date_of_digits(at(month), at(day), at(year));
}

bool zero_fill_digits(double x, char* out) {
  if (!(x >= 0 && x <= 999999) || std::trunc(x) != x) return false;  // NaN fails the range test
  auto n = static_cast<int32_t>(x);
  for (int k = 6; k >= 0; --k, n /= 10) out[k] = static_cast<char>('0' + n % 10);
  return true;
}

}  // namespace kernel

Result<Date> dateval(std::string_view t) {
  std::optional<Date> d;
  if (t.size() == 8 && t[2] == '/' && t[5] == '/') d = kernel::date_of_digits(&t[0], &t[3], &t[6]);
  if (!d) return Status::error(in_quotes(t) + " is not a date");
  return *d;
}

Result<Date> date_from_parts(std::string_view text, int month, int day, int year) {
  const std::string_view m = substr_view(text, month, 2), d = substr_view(text, day, 2), y = substr_view(text, year, 2);
  // "mm/dd/yy", built in place: two characters take at most 8 bytes of UTF-8, so it always fits.
  char datestring[32];
  size_t n = 0;
  for (std::string_view part : {m, std::string_view("/"), d, std::string_view("/"), y})
    n += part.copy(datestring + n, std::min(part.size(), sizeof datestring - n));
  return dateval({datestring, n});
}

// Accepted: blanks, an optional sign directly before the number, digits with an optional
// fraction ("5", "5.", ".5", "5.25"), blanks. At least one digit; no exponent, no thousands
// separators, no blank between sign and digits.
Result<double> numval(std::string_view s) {
  double v = 0;
  switch (text::parse_decimal(text::trim(s), false, v)) {
    case text::Number::Ok:
      return v;
    case text::Number::OutOfRange:
      return Status::error(in_quotes(s) + " is outside the range of numbers");
    case text::Number::NotANumber:
      break;
  }
  return Status::error(in_quotes(s) + " is not a number");
}

namespace {

struct CloseCaseMap {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};
using CaseMapPtr = std::unique_ptr<UCaseMap, CloseCaseMap>;

// A case map of the root locale (the same mapping everywhere); none when ICU cannot open one.
CaseMapPtr open_case_map(uint32_t options) {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* m = ucasemap_open("", options, &err);
  if (U_FAILURE(err)) m = nullptr;
  return CaseMapPtr(m);
}

// Runs one of ICU's UTF-8 case mappings with a preflight for the size of the result. On a
// failure of ICU itself the text is given back unchanged.
template <class Fn>
std::string map_case(std::string_view s, Fn&& fn) {
  if (s.empty() || s.size() > static_cast<size_t>(INT32_MAX / 4)) return std::string(s);
  const auto len = static_cast<int32_t>(s.size());
  std::string out(s.size() + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(out.data(), static_cast<int32_t>(out.size()), s.data(), len, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = fn(out.data(), n, s.data(), len, &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Maps an ASCII text's letters to upper or lower case in place; false (and s unchanged) when
// the text is not all ASCII.
bool ascii_case_in_place(std::string& s, bool up) {
  if (!ascii::is_ascii(s)) return false;
  ascii::change_case(s.data(), s.size(), up);
  return true;
}

// Full case mapping takes an ASCII letter to its ASCII partner and leaves every other ASCII
// character as it is, in every locale that the root rules govern: ASCII text is mapped in place,
// other text by ICU.
void map_upper_lower(std::string& s, bool up) {
  if (ascii_case_in_place(s, up)) return;
  CaseMapPtr cm = open_case_map(0);
  if (!cm) return;
  s = map_case(s, [&](char* d, int32_t cap, const char* src, int32_t n, UErrorCode* e) {
    return (up ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower)(cm.get(), d, cap, src, n, e);
  });
}

bool is_mark(UChar32 c) { return (U_MASK(u_charType(c)) & U_GC_M_MASK) != 0; }

// The case map of the title mapping, opened once in each thread that maps a text beyond ASCII
// (a case map keeps state between mappings, so threads do not share one); none when ICU cannot
// open one.
UCaseMap* title_case_map() {
  thread_local const CaseMapPtr map =
      open_case_map(U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  return map.get();
}

// The title case of one character (its bytes), appended to out: a few bytes at most, mapped into
// a buffer on the stack.
void append_title(UCaseMap* cm, std::string_view ch, std::string& out) {
  char buf[32];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n =
      ucasemap_utf8ToTitle(cm, buf, static_cast<int32_t>(sizeof buf), ch.data(), static_cast<int32_t>(ch.size()), &err);
  if (U_SUCCESS(err) && n >= 0 && n <= static_cast<int32_t>(sizeof buf)) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  out += map_case(ch, [&](char* d, int32_t cap, const char* src, int32_t len, UErrorCode* e) {
    return ucasemap_utf8ToTitle(cm, d, cap, src, len, e);
  });
}

// Title case of each word's first character. A word is a run of letters, digits and apostrophes
// (' and U+2019); combining marks stay with the letter before them, so decomposed text such
// as "e" + U+0301 is one word. Only the word's first character can change, and only when it is a
// letter: "3rd" and "'tis" stay as they are. Everything else, including the case of every other
// letter, is kept as it was. ASCII text is the byte-level kernel's; in other text the ASCII
// characters are classed here too, and only the others by ICU.
Status capitalize_words(std::string& s) {
  if (ascii::is_ascii(s)) {
    kernel::capitalize_ascii(s.data(), s.size());
    return Status::ok();
  }
  UCaseMap* const cm = title_case_map();
  if (!cm) return Status::error("the Unicode case tables are not available");
  std::string out;
  out.reserve(s.size() + 8);
  bool in_word = false;
  const auto size = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < size;) {
    const int32_t at = i;
    if (static_cast<unsigned char>(s[static_cast<size_t>(at)]) < 0x80) {
      const char c = s[static_cast<size_t>(i++)];
      const bool word = kernel::ascii_word_byte(c);
      out += word && !in_word ? ascii::upper(c) : c;
      in_word = word;
      continue;
    }
    const UChar32 c = next_code_point(s, i);
    const std::string_view bytes = std::string_view(s).substr(static_cast<size_t>(at), static_cast<size_t>(i - at));
    const bool letter = c >= 0 && u_isalpha(c);
    if (letter || (c >= 0 && u_isdigit(c)) || c == 0x2019 || (in_word && c >= 0 && is_mark(c))) {
      const bool first = !in_word;
      in_word = true;
      if (letter && first) {
        append_title(cm, bytes, out);
        continue;
      }
    } else {
      in_word = false;
    }
    out += bytes;
  }
  s = std::move(out);
  return Status::ok();
}

std::string number_for_message(double v) { return Value::number(v).display(); }

// Seven characters, zero-filled, for a whole number from 0 to 999999 (the zero-fill button
// keeps the last six). Anything that would need cutting or a sign is refused.
Result<std::string> zero_fill(const Value& v) {
  if (!v.is_numeric()) {
    return Status::error("zero fill needs a number, not " +
                         (v.isblank() ? std::string("a blank value") : in_quotes(v.display())));
  }
  const double x = v.number();
  const auto refuse = [x](std::string_view why) { return Status::error(number_for_message(x) + std::string(why)); };
  if (!std::isfinite(x)) return refuse(" is not a number that can be zero-filled");
  if (x < 0) return refuse(" is negative; zero fill needs a whole number from 0 to 999999");
  if (std::trunc(x) != x) return refuse(" has a fraction; zero fill needs a whole number from 0 to 999999");
  std::string out(7, '0');
  if (!kernel::zero_fill_digits(x, out.data()))
    return refuse(" has more than six digits; zero fill needs a number from 0 to 999999");
  return out;
}

}  // namespace

Result<std::string> format(std::string_view code, const Value& v) {
  if (code == "W7,EZ") return zero_fill(v);
  if (code == "CC") {
    if (v.isblank()) return std::string();
    if (!v.is_text() || v.type() == DataType::Binary) {
      return Status::error("capitalizing words needs a text, not a " + std::string(v.dataType()) + " value");
    }
    std::string text(v.text());
    if (Status s = capitalize_words(text); !s) return s;
    return text;
  }
  return Status::error("unknown format code " + in_quotes(code));
}

std::string upper(std::string_view s) {
  std::string t(s);
  map_upper_lower(t, true);
  return t;
}
std::string lower(std::string_view s) {
  std::string t(s);
  map_upper_lower(t, false);
  return t;
}
void upper_in_place(std::string& s) { map_upper_lower(s, true); }
void lower_in_place(std::string& s) { map_upper_lower(s, false); }
Status capitalize_in_place(std::string& s) { return capitalize_words(s); }

// ---------------------------------------------------------------------------------------------
// Decimal

namespace {

constexpr int kMaxPow10 = 18;  // 10^18 is the largest power of ten in int64

int64_t pow10(int k) {
  int64_t p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

// The same value with no trailing zeros in the mantissa (the scale may become negative);
// zero is (0, 0). Two equal values have equal normal forms.
Decimal normalized(const Decimal& d) {
  int64_t m = d.mantissa();
  int scale = d.scale();
  if (m == 0) return {0, 0};
  while (m % 10 == 0) {
    m /= 10;
    --scale;
  }
  return {m, scale};
}

// The value at a larger (or equal) scale, or nothing when the mantissa would overflow.
bool rescale(const Decimal& d, int scale, int64_t& out) {
  const int diff = scale - d.scale();
  if (d.mantissa() == 0) {
    out = 0;
    return true;
  }
  if (diff < 0 || diff > kMaxPow10) return false;
  return !__builtin_mul_overflow(d.mantissa(), pow10(diff), &out);
}

// A normal form that prefers a scale of zero or more when the mantissa allows it
// (100 is (100, 0) rather than (1, -2)).
Decimal tidy(const Decimal& d) {
  Decimal n = normalized(d);
  int64_t m = 0;
  if (n.scale() < 0 && rescale(n, 0, m)) return {m, 0};
  return n;
}

// The part after the decimal point, with the sign of d.
Decimal fraction_of(const Decimal& d) {
  if (d.scale() <= 0) return {};
  if (d.scale() > kMaxPow10) return d;  // |m| < 10^19 <= 10^scale
  return Decimal(d.mantissa() % pow10(d.scale()), d.scale());
}

// -1, 0 or 1 as a is below, equal to or above b; exact for any scales.
int compare(const Decimal& a, const Decimal& b) {
  const auto sign = [](int64_t m) { return (m > 0) - (m < 0); };
  const int sa = sign(a.mantissa());
  const int sb = sign(b.mantissa());
  if (sa != sb || sa == 0) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  const bool a_finer = a.scale() >= b.scale();
  const Decimal& fine = a_finer ? a : b;
  const Decimal& coarse = a_finer ? b : a;
  int64_t aligned = 0;
  int by_magnitude = 0;  // |coarse| against |fine|
  if (!rescale(coarse, fine.scale(), aligned)) {
    by_magnitude = 1;  // aligning overflows: |coarse| exceeds every int64 mantissa
  } else {
    by_magnitude = aligned == fine.mantissa() ? 0 : ((aligned > fine.mantissa()) == (sa > 0) ? 1 : -1);
  }
  const int magnitude_a = a_finer ? -by_magnitude : by_magnitude;
  return sa > 0 ? magnitude_a : -magnitude_a;
}

Status overflow() { return Status::error("the number has too many digits for exact decimal arithmetic"); }

}  // namespace

// The text is a sign, digits with an optional fraction and an optional exponent ("2.675",
// "-0.5", "1e+20", "5e-324"), as std::to_chars writes it. Mantissas beyond int64 are refused.
Result<Decimal> Decimal::parse(std::string_view text) {
  const auto refuse = [&] { return Status::error(in_quotes(text) + " is not a decimal number"); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t m = 0;
  int scale = 0;
  int digits = 0;
  bool point = false;
  bool too_long = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    ++digits;
    if (point) ++scale;
    if (__builtin_mul_overflow(m, 10, &m) || __builtin_add_overflow(m, negative ? -(c - '0') : c - '0', &m)) {
      too_long = true;
    }
  }
  if (digits == 0) return refuse();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    int exp = 0;
    const char* first = text.data() + i;
    if (i < text.size() && text[i] == '+') ++first;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), exp);
    if (ec != std::errc() || end != text.data() + text.size() || exp < -100000 || exp > 100000) return refuse();
    scale -= exp;
    i = text.size();
  }
  if (i != text.size()) return refuse();
  if (too_long) return Status::error(in_quotes(text) + " has too many digits for exact decimal arithmetic");
  return tidy(Decimal(m, scale));
}

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

Result<Decimal> Decimal::of(double v) {
  if (!std::isfinite(v)) return Status::error("an infinite or undefined number has no decimal value");
  // Fast path for the numbers tables hold: the fewest decimals k whose nearest integer m to
  // v * 10^k reads back as v (m / 10^k is one correctly rounded operation on exact operands, so
  // it is what parsing "m e-k" gives). Below 10^15 scaled, the double's spacing is under 1/8 of
  // the decimal step, so at most one m can read back and the scaled product's rounding cannot
  // pick the wrong one: this is the shortest text's value, as the general path below finds it.
  for (int k = 0; k <= 8; ++k) {
    const double scaled = v * kPow10[k];
    if (!(std::fabs(scaled) < 1e15)) break;
    const double m = std::nearbyint(scaled);
    if (m / kPow10[k] == v) return Decimal(static_cast<int64_t>(m), k);
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back as v
  if (ec != std::errc()) return overflow();
  return parse(std::string_view(buf, static_cast<size_t>(end - buf)));
}

double Decimal::to_double() const {
  if (m_ == 0) return 0.0;
  // Exact fast path: a mantissa below 2^53 and a power of ten up to 10^22 are both doubles
  // exactly, and one IEEE division or multiplication of exact operands is correctly rounded,
  // so it gives the double nearest to the decimal, as parsing its text would.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (m_ > -kExact && m_ < kExact && scale_ >= -22 && scale_ <= 22) {
    const auto m = static_cast<double>(m_);
    return scale_ >= 0 ? m / kPow10[scale_] : m * kPow10[-scale_];
  }
  const std::string text = std::to_string(m_) + "e" + std::to_string(-scale_);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return m_ < 0 ? -HUGE_VAL : HUGE_VAL;  // beyond the range of double
  return v;
}

std::string Decimal::to_string() const {
  const Decimal n = normalized(*this);
  if (n.m_ == 0) return "0";
  const uint64_t magnitude = n.m_ < 0 ? 0 - static_cast<uint64_t>(n.m_) : static_cast<uint64_t>(n.m_);
  const std::string digits = std::to_string(magnitude);
  std::string out = n.m_ < 0 ? "-" : "";
  if (n.scale_ <= 0) return out + digits + std::string(static_cast<size_t>(-n.scale_), '0');
  const auto scale = static_cast<size_t>(n.scale_);
  if (digits.size() <= scale) return out + "0." + std::string(scale - digits.size(), '0') + digits;
  return out + digits.substr(0, digits.size() - scale) + "." + digits.substr(digits.size() - scale);
}

Result<Decimal> operator+(const Decimal& a, const Decimal& b) {
  const Decimal x = normalized(a);
  const Decimal y = normalized(b);
  if (x.m_ == 0) return tidy(y);
  if (y.m_ == 0) return tidy(x);
  const int scale = std::max(x.scale_, y.scale_);
  int64_t mx = 0;
  int64_t my = 0;
  int64_t sum = 0;
  if (!rescale(x, scale, mx) || !rescale(y, scale, my) || __builtin_add_overflow(mx, my, &sum)) return overflow();
  return tidy(Decimal(sum, scale));
}

Result<Decimal> operator*(const Decimal& a, const Decimal& b) {
  const Decimal x = normalized(a);
  const Decimal y = normalized(b);
  int64_t m = 0;
  if (__builtin_mul_overflow(x.m_, y.m_, &m)) return overflow();
  if (m == 0) return Decimal();
  return tidy(Decimal(m, x.scale_ + y.scale_));
}

Result<Decimal> Decimal::div_pow10(int k) const {
  if (k < -100000 || k > 100000) return overflow();
  return tidy(Decimal(m_, scale_ + k));
}

Decimal Decimal::trunc() const {
  if (scale_ <= 0) return *this;
  if (scale_ > kMaxPow10) return {};  // |m| < 10^19 <= 10^scale
  return tidy(Decimal(m_ / pow10(scale_), 0));
}

Decimal Decimal::round(int digits) const {
  if (scale_ <= digits || m_ == 0) return *this;
  const int drop = scale_ - digits;
  int64_t q = 0;
  bool up = false;
  if (drop > kMaxPow10) {
    // 10^drop > |m|: the quotient is 0, and only 10^19 can be at most twice |m|.
    up = drop == kMaxPow10 + 1 && (m_ >= 5'000'000'000'000'000'000 || m_ <= -5'000'000'000'000'000'000);
  } else {
    const int64_t p = pow10(drop);
    q = m_ / p;
    const int64_t r = m_ % p;
    up = r >= p - r || -r >= p + r;  // |r| >= p / 2 without overflow
  }
  if (up) q += m_ < 0 ? -1 : 1;
  return tidy(Decimal(q, digits));
}

bool operator==(const Decimal& a, const Decimal& b) {
  const Decimal x = normalized(a);
  const Decimal y = normalized(b);
  return x.m_ == y.m_ && x.scale_ == y.scale_;
}

Result<double> round(double x, int digits) {
  Result<Decimal> d = Decimal::of(x);
  if (!d) return d.status();
  return d->round(digits).to_double();
}

Result<double> int_(double x) {
  Result<Decimal> d = Decimal::of(x);
  if (!d) return d.status();
  return d->trunc().to_double();
}

Result<double> round_half_up_formula(double x) {
  Result<Decimal> d = Decimal::of(x);
  if (!d) return d.status();
  Result<Decimal> scaled = *d * Decimal(100, 0);
  if (!scaled) return scaled.status();
  // int(t + 0.5) from t's whole part w and fraction f (t = w + f, both with t's sign), so that
  // no addition has to align a long fraction with 0.5.
  const Decimal t = *scaled;
  const Decimal w = t.trunc();
  const Decimal f = fraction_of(t);
  const Decimal half(5, 1);
  const Decimal minus_half(-5, 1);
  bool add_one = false;
  Decimal n = w;
  if (t.mantissa() >= 0) {
    add_one = compare(f, half) >= 0;
  } else if (compare(t, minus_half) >= 0) {
    n = Decimal();  // -0.5 <= t < 0: t + 0.5 lies in [0, 0.5)
  } else {
    add_one = compare(f, minus_half) > 0;  // t + 0.5 < 0 truncates up unless f <= -0.5
  }
  if (add_one) {
    Result<Decimal> up = w + Decimal(1, 0);
    // Only a whole part beyond 18 digits overflows; there the added hundredth lies far below
    // the precision of a double and x is the result.
    if (!up) return x;
    n = *up;
  }
  Result<Decimal> r = n.div_pow10(2);
  if (!r) return r.status();
  return r->to_double();
}

}  // namespace fu
