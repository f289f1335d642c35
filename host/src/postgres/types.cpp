// The server's types as the host's field types, and the texts that carry values both ways
// (pg.h). The session runs with DateStyle ISO, TimeZone UTC and extra_float_digits 3, so the
// texts read here are in one form whatever the server's own settings.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "fu/host/ascii.h"
#include "fu/host/calendar.h"
#include "fu/host/text.h"
#include "pg.h"

namespace fu::pg {
namespace {

// 2^53 + 1 has no double of its own and would silently become 2^53, so whole numbers past this
// limit are refused in both directions. The limit is kept twice: encode compares it as a double,
// decode as an int64_t before the value is converted.
constexpr double kExactInt = 9007199254740992.0;  // 2^53: integers a double holds exactly
constexpr int64_t kExactInt64 = int64_t{1} << 53;
constexpr int64_t kMsPerDay = 86400000;

using text::in_quotes;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n decimal digits starting at `at`. A sign, a space or a string that ends too soon
// fails the read. `out` may hold a partial number after a failure, so callers must look at the
// result first. There is no overflow check: n has to stay small enough for an int, and the callers
// here ask for at most 4.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Goes by the first letter and knows only capital vowels, which suits the upper-case type names:
// "an ALPHA", "a NUMERIC".
std::string article(std::string_view word) {
  return (!word.empty() && std::strchr("AEIOU", word.front())) ? "an " : "a ";
}

// The shared refusal for encode when the value's type does not fit the column. It names both sides
// in the host's terms, taking the column's from field_info.
Status mismatch(const Column& c, const Value& v) {
  const FieldInfo f = field_info(c);
  std::string vt(v.dataType());
  return Status::error(article(vt) + vt + " value cannot be stored in " + article(f.fieldtype) + f.fieldtype +
                       " field.");
}

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // n is the number of continuation bytes the lead byte promises, and cp gathers the code point.
    // For C3 A9, n is 1 and cp starts as 3, then becomes (3 << 6) | 0x29 = 0xE9.
    size_t n = 0;
    uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      // A continuation byte with no lead before it, or a lead of F8 and above, ends here.
      return false;
    }
    // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the text
    // fails before any read past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum for each length catches overlong forms: C0 80 decodes to 0, which is below 0x80,
    // and is refused although its bits are well formed.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Counts code points by skipping continuation bytes (10xxxxxx). It does not validate, so the count
// is meaningful for valid UTF-8 only.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

// 'YYYY-MM-DD[ HH:MM:SS[.ffffff]][+00]', the ISO form of date, timestamp and (in UTC)
// timestamptz. A date before the year 1 ("BC"), beyond 9999 or infinite is not one the host holds.
bool parse_datetime(std::string_view s, DateTime& out, bool want_time) {
  Date d;
  if (s.size() < 10 || !digits(s, 0, 4, d.year) || s[4] != '-' || !digits(s, 5, 2, d.month) || s[7] != '-' ||
      !digits(s, 8, 2, d.day) || !is_valid_date(d))
    return false;
  // Midnight of the date is the whole answer for a date column. For a timestamp, millis is filled
  // in at the end, so `out` can already hold the date when a later check fails.
  out = DateTime{d, 0};
  if (!want_time) return s.size() == 10;
  if (s.size() < 19 || s[10] != ' ') return false;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) || s[16] != ':' || !digits(s, 17, 2, ss))
    return false;
  size_t at = 19;
  int64_t ms = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    // The host keeps milliseconds, so the digits weigh 100, 10 and 1, and from the fourth on the
    // scale is 0: they are consumed but dropped, not rounded. ".5" gives 500 and ".123456" gives
    // 123.
    int scale = 100;
    for (; at < s.size() && is_digit(s[at]); ++at) {
      ms += int64_t{s[at] - '0'} * scale;
      scale /= 10;
    }
  }
  // The one zone suffix accepted is UTC's. Anything else left over, such as another offset or "
  // BC", keeps `at` short of the end and fails the next test.
  if (s.substr(at) == "+00") at = s.size();
  if (at != s.size() || hh > 23 || mm > 59 || ss > 59) return false;
  // 14:30:15.123 becomes ((14 * 60 + 30) * 60 + 15) * 1000 + 123 = 52215123.
  out.millis = ((hh * 60 + mm) * 60 + ss) * 1000LL + ms;
  return true;
}

// The shortest text that reads back as x: plain digits for a numeric column, which then holds
// exactly the decimal the user sees.
std::string number_text(double x, bool fixed) {
  // Fixed notation has no exponent, so the largest doubles take 309 digits and the smallest over
  // 300 zeros after the point. The buffer has room for both.
  char b[400];
  auto [end, ec] =
      fixed ? std::to_chars(b, b + sizeof b, x, std::chars_format::fixed) : std::to_chars(b, b + sizeof b, x);
  return ec == std::errc() ? std::string(b, end) : std::string();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Sets the kind that field_info, decode and encode later switch on, and the expression the column
// is selected by. c.name must be filled in before the call, because c.select is built from it.
void classify(Column& c, std::string_view base, char base_typtype, char base_category) {
  using K = Column::Kind;
  if (base == "int2") {
    c.kind = K::Short;
  } else if (base == "int4") {
    c.kind = K::Int;
  } else if (base == "int8") {
    c.kind = K::Long;
  } else if (base == "text" || base == "varchar" || base == "bpchar" || base == "citext" || base_typtype == 'e') {
    // Enums land here too, whatever their name, since their labels travel as text. bpchar is
    // remembered because decode strips its padding.
    c.kind = K::Text;
    c.bpchar = base == "bpchar";
  } else if (base == "float4" || base == "float8") {
    c.kind = K::Float;
  } else if (base == "numeric") {
    c.kind = K::Numeric;
  } else if (base == "money") {
    c.kind = K::Money;
  } else if (base == "date") {
    c.kind = K::Date;
  } else if (base == "timestamp" || base == "timestamptz") {
    c.kind = K::Timestamp;
    // Both timestamp types share one kind; the flag keeps them apart.
    c.tz = base == "timestamptz";
  } else if (base == "bool") {
    c.kind = K::Bool;
  } else if (base == "bytea") {
    c.kind = K::Bytea;
  } else {
    c.kind = K::Other;  // arrays (category 'A'), json, geometry...: listed, never assigned
  }
  (void)base_category;
  // Money is read as numeric (its text depends on lc_monetary) and written as numeric.
  c.select = c.kind == K::Money ? quote_ident(c.name) + "::numeric" : quote_ident(c.name);
  if (c.kind == K::Money) c.array_cast = "numeric";
}

// Translates the kind into the host's field type name and data type. decode uses the data type for
// its blanks and numbers, and encode uses the name in its messages. Int and Long share "LONG", so
// their different ranges are enforced in encode by the kind, not by this name.
FieldInfo field_info(const Column& c) {
  using K = Column::Kind;
  FieldInfo f;
  f.name = c.name;
  f.declared = c.type_name;
  switch (c.kind) {
    case K::Short:
      f.fieldtype = "SHORT";
      f.data_type = DataType::SmallInt;
      break;
    case K::Int:
    case K::Long:
      f.fieldtype = "LONG";
      f.data_type = DataType::LongInt;
      break;
    case K::Text:
      f.fieldtype = "ALPHA";
      f.data_type = DataType::String;
      break;
    case K::Float:
      f.fieldtype = "NUMERIC FLOAT";
      f.data_type = DataType::Number;
      break;
    case K::Numeric:
      f.fieldtype = "NUMERIC";
      f.data_type = DataType::Number;
      break;
    case K::Money:
      f.fieldtype = "MONEY";
      f.data_type = DataType::Currency;
      break;
    case K::Date:
      f.fieldtype = "DATE";
      f.data_type = DataType::Date;
      break;
    case K::Timestamp:
      f.fieldtype = "TIMESTAMP";
      f.data_type = DataType::DateTime;
      break;
    case K::Bool:
      f.fieldtype = "LOGICAL";
      f.data_type = DataType::Logical;
      break;
    case K::Bytea:
      f.fieldtype = "BINARY";
      f.data_type = DataType::Binary;
      break;
    case K::Other:
      // Listed by the server's own name, which no button accepts: its values are shown as text.
      f.fieldtype = c.type_name;
      for (char& ch : f.fieldtype) ch = ascii::upper(ch);
      f.data_type = DataType::String;
      break;
  }
  return f;
}

// Turns one column's text into a host value, or an error if the host cannot hold it faithfully. A
// null is answered with a typed blank before raw and len are looked at.
Result<Value> decode(const Column& c, const char* raw, int len, bool null) {
  using K = Column::Kind;
  const FieldInfo f = field_info(c);
  if (null) return Value::blank(f.data_type);
  std::string_view s(raw, static_cast<size_t>(len));
  switch (c.kind) {
    case K::Text:
    case K::Other: {
      // An SQL_ASCII database hands its bytes over as they are stored: each text is checked.
      if (!valid_utf8(s)) return Status::error("the text is not valid UTF-8 (the database does not say its encoding).");
      // The server pads char(n) with spaces to its full length: "ab" in a char(5) arrives as "ab
      // ". The padding goes before the empty test, so a field of spaces alone becomes a blank.
      if (c.bpchar)
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      if (s.empty()) return Value::blank(f.data_type);
      return Value::string(std::string(s));
    }
    case K::Short:
    case K::Int:
    case K::Long: {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      // from_chars stops at the first character it cannot use, so the end pointer is checked too:
      // "12x" would otherwise pass as 12.
      if (ec != std::errc() || p != s.data() + s.size())
        return Status::error("the text " + in_quotes(s) + " is not a number.");
      if (i > kExactInt64 || i < -kExactInt64)
        return Status::error("the number " + std::string(s) + " is too large to be read exactly.");
      return Value::number(static_cast<double>(i), f.data_type);
    }
    case K::Float:
    case K::Numeric:
    case K::Money: {
      double x = 0;
      if (text::parse_decimal(s, true, x) != text::Number::Ok || !std::isfinite(x))
        return Status::error("the number " + std::string(s) + " is not a finite number the host can hold.");
      return Value::number(x, f.data_type);
    }
    case K::Date:
    case K::Timestamp: {
      DateTime dt;
      if (!parse_datetime(s, dt, c.kind == K::Timestamp))
        return Status::error("the date " + in_quotes(s) + " lies outside the years 1 to 9999.");
      if (c.kind == K::Date) return Value::date(dt.date);
      return Value::datetime(dt);
    }
    case K::Bool:
      return Value::logical(s == "t");
    case K::Bytea: {
      // The hex form is "\x" followed by two digits per byte, so its total length is even. "\x"
      // alone is valid and gives an empty binary value.
      if (!s.starts_with("\\x") || s.size() % 2 != 0) return Status::error("the field's bytes cannot be read.");
      std::string out;
      out.reserve(s.size() / 2 - 1);
      for (size_t i = 2; i + 1 < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return Status::error("the field's bytes cannot be read.");
        out += static_cast<char>(hi * 16 + lo);
      }
      return Value::binary(std::move(out));
    }
  }
  return Status::error("the field's type is unknown.");
}

// The reverse of decode: checks the value against the column and writes the text to send. Values
// that would be rounded, cut or out of range are refused here with a message in the host's terms.
Result<std::optional<std::string>> encode(const Column& c, const Value& v) {
  using K = Column::Kind;
  using Out = std::optional<std::string>;
  if (c.generated) return Status::error("the field is computed by the database (a generated column).");
  if (c.kind == K::Other) return Status::error("a field of type " + c.type_name + " cannot be assigned.");
  // A blank gives an empty optional, which is different from an empty string. This comes before
  // the type checks, so a blank of another type is accepted as well.
  if (v.isblank()) return Out();
  const std::string fieldtype = field_info(c).fieldtype;
  switch (c.kind) {
    case K::Text: {
      if (!v.is_text() || (v.type() != DataType::String && v.type() != DataType::Memo)) return mismatch(c, v);
      const std::string& t = v.text();
      if (t.find('\0') != std::string::npos)
        return Status::error("the text holds a NUL character, which the database cannot store.");
      // The length limit counts characters, not bytes: "é" is two bytes but takes one place. A
      // negative length means no limit.
      if (c.length >= 0 && utf8_length(t) > static_cast<size_t>(c.length))
        return Status::error("the text is longer than the field's " + std::to_string(c.length) + " characters.");
      return Out(t);
    }
    case K::Short:
    case K::Int:
    case K::Long: {
      if (!v.is_numeric()) return mismatch(c, v);
      const double x = v.number();
      if (!std::isfinite(x) || std::trunc(x) != x)
        return Status::error("a " + fieldtype + " field holds whole numbers only.");
      const double limit = c.kind == K::Short ? 32767.0 : c.kind == K::Int ? 2147483647.0 : kExactInt;
      // Two's complement has one more value below zero, so a Short accepts -32768 to 32767. Long
      // stops at 2^53 on both sides. This test must precede the cast to int64_t, which is
      // undefined for a double out of range.
      if (x > limit || x < -limit - (c.kind == K::Long ? 0 : 1))
        return Status::error("the number is too large for " + article(fieldtype) + fieldtype + " field.");
      return Out(std::to_string(static_cast<int64_t>(x)));
    }
    case K::Float:
      if (!v.is_numeric()) return mismatch(c, v);
      if (!std::isfinite(v.number())) return Status::error("the value is not a finite number.");
      return Out(number_text(v.number(), false));
    case K::Numeric:
    case K::Money: {
      if (!v.is_numeric()) return mismatch(c, v);
      if (!std::isfinite(v.number())) return Status::error("the value is not a finite number.");
      std::string t = number_text(v.number(), true);
      // numeric(p,s) would round what lies beyond s, silently: an exact field refuses it.
      const size_t point = t.find('.');
      const size_t decimals = point == std::string::npos ? 0 : t.size() - point - 1;
      const int scale = c.kind == K::Money ? 2 : c.scale;
      // With scale 2, 123.456 has three decimals and is refused, while 123.4 passes. A negative
      // scale skips the test.
      if (scale >= 0 && decimals > static_cast<size_t>(scale))
        return Status::error("the number " + t + " has more decimals than the field's " + std::to_string(scale) + ".");
      if (c.precision >= 0) {
        // Counts the digits before the point, without the sign. numeric(5,2) leaves room for 5 - 2
        // = 3, so 1234.5 with its four is refused.
        size_t whole = (point == std::string::npos ? t.size() : point) - (t.front() == '-' ? 1 : 0);
        // A lone zero before the point uses up no digit: -0.25 counts as 0 whole digits and so
        // fits numeric(2,2).
        if (whole == 1 && t[t.front() == '-' ? 1 : 0] == '0') whole = 0;
        if (whole > static_cast<size_t>(c.precision - c.scale))
          return Status::error("the number " + t + " is too large for the field's " + std::to_string(c.precision) +
                               " digits.");
      }
      return Out(std::move(t));
    }
    case K::Date:
      if (v.type() != DataType::Date) return mismatch(c, v);
      if (!is_valid_date(v.date())) return Status::error("the date is not a valid calendar date.");
      return Out(calendar::iso_date(v.date()));
    case K::Timestamp: {
      DateTime dt;
      // A plain date is accepted for a timestamp and stored as its midnight.
      if (v.type() == DataType::Date) {
        dt = DateTime{v.date(), 0};
      } else if (v.type() == DataType::DateTime) {
        dt = v.datetime();
      } else {
        return mismatch(c, v);
      }
      if (!is_valid_date(dt.date) || dt.millis < 0 || dt.millis >= kMsPerDay)
        return Status::error("the timestamp is not a valid date and time.");
      // Without a zone: under TimeZone UTC a timestamptz reads it as UTC.
      return Out(calendar::iso_datetime(dt, true));
    }
    case K::Bool:
      if (v.type() != DataType::Logical) return mismatch(c, v);
      return Out(v.logical() ? "t" : "f");
    case K::Bytea: {
      if (v.type() != DataType::Binary || !v.is_text()) return mismatch(c, v);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "\\x";
      // The unsigned char matters: with a signed one, bytes from 0x80 up would give a negative
      // index into kHex. Byte 0xAF is written as "af".
      for (unsigned char b : v.text()) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return Out(std::move(out));
    }
    // Already refused at the top; the case is here so that the switch names each kind.
    case K::Other:
      break;
  }
  return mismatch(c, v);
}

}  // namespace fu::pg
