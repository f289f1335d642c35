// The values of SQLite cells: what a cell holds for a field of the host's types, and the cell
// that stores a value (sqlite/common.h).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "fu/host/ascii.h"
#include "fu/host/calendar.h"
#include "fu/host/text.h"
#include "sqlite/common.h"

namespace fu::sqlite {
namespace {

constexpr double kExactInt = 9007199254740992.0;  // 2^53: integers a double holds exactly
// The same as an integer: 2^53 + 1 converts to 2^53 as a double, so an INTEGER is tested as one.
constexpr int64_t kExactInt64 = int64_t{1} << 53;
// Both ends are included: 9007199254740992 passes and 9007199254740993 does not. decode() refuses
// an integer that fails here, so a rounded number is never handed out as the cell's value.
constexpr bool exact_as_double(int64_t i) { return i >= -kExactInt64 && i <= kExactInt64; }
constexpr int64_t kMsPerDay = 86400000;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only, whatever the C library's locale (see type_of_declared).
using ascii::to_upper;
using calendar::civil_from_days;
using text::in_quotes;

std::string_view trim(std::string_view s) { return text::trim(s, text::is_c_space); }

// Reads exactly n digits starting at `at`. The length is tested first, so callers may pass a
// position past the end of a short text. After a failure `out` may hold part of a number and must
// not be used. The callers ask for 4 digits at most, which an int holds easily.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// 'YYYY-MM-DD' optionally followed by [ T]HH:MM[:SS[.fff...]] and a 'Z'; the time forms of
// SQLite's date and time functions without time zone offsets.
bool parse_datetime_text(std::string_view s, DateTime& out, bool* had_time) {
  Date d;
  // The size test comes first because s[4] and s[7] are read without a test of their own.
  if (s.size() < 10 || !digits(s, 0, 4, d.year) || s[4] != '-' || !digits(s, 5, 2, d.month) || s[7] != '-' ||
      !digits(s, 8, 2, d.day) || !is_valid_date(d))
    return false;
  // A date alone stands for midnight. `out` is set before the time is checked, so a false return
  // can leave a date in it; callers go by the result.
  out = DateTime{d, 0};
  *had_time = false;
  if (s.size() == 10) return true;
  if (s[10] != ' ' && s[10] != 'T') return false;
  int hh = 0, mm = 0, ss = 0, ms = 0;
  // The size must reach 16 before s[13] is read; 16 is also where the text stands after
  // "YYYY-MM-DD HH:MM".
  if (!digits(s, 11, 2, hh) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mm)) return false;
  size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, at + 1, 2, ss)) return false;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      ++at;
      // The scale runs 100, 10, 1, then 0, so digits after the third are accepted but add nothing:
      // ".5" gives 500 ms and ".1239" gives 100 + 20 + 3 = 123 ms, cut off rather than rounded.
      int scale = 100;
      size_t start = at;
      for (; at < s.size() && is_digit(s[at]); ++at) {
        ms += (s[at] - '0') * scale;
        scale /= 10;
      }
      // A point needs at least one digit after it: "12:30:05." is refused.
      if (at == start) return false;
    }
  }
  if (at < s.size() && s[at] == 'Z') ++at;
  // The whole text must have been used up, so a zone offset such as "+02:00" or a trailing blank
  // is refused. So are hour 24 and second 60.
  if (at != s.size() || hh > 23 || mm > 59 || ss > 59) return false;
  out.millis = ((hh * 60 + mm) * 60 + ss) * 1000LL + ms;
  *had_time = true;
  return true;
}

// A number in a date column, by the rule of SQLite's 'auto' modifier: 0 to 5373484.499999 is a
// julian day number, -210866760000 to 253402300799 a unix time in seconds.
bool datetime_from_number(double x, DateTime& out) {
  double ms;
  // The julian range is tested first, so a small unix time is read as a day number: 86400 means
  // julian day 86400, not the second day of 1970. NaN fails both ranges and ends in false.
  if (x >= 0 && x <= 5373484.499999) {
    // 2440587.5 is the julian day of 1970-01-01 00:00, since julian days begin at noon. 2440588.0
    // gives 0.5 * 86400000 = 43200000 ms, noon of that day.
    ms = (x - 2440587.5) * 86400000.0;
  } else if (x >= -210866760000.0 && x <= 253402300799.0) {
    ms = x * 1000.0;
  } else {
    return false;
  }
  // Rounded to the nearest millisecond, because a day fraction held in a double seldom gives a
  // whole number of them.
  const int64_t total = std::llround(ms);
  int64_t days = total / kMsPerDay;
  int64_t rest = total % kMsPerDay;
  // Division cuts toward zero, so a time before 1970 needs its day moved back. For -1 second,
  // total is -1000, days 0 and rest -1000; the correction gives day -1 and rest 86399000, which is
  // 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  out = DateTime{civil_from_days(days), rest};
  return is_valid_date(out.date);
}

// A decimal number written as text: blanks around, an optional sign, digits with an optional
// fraction and exponent. Hexadecimal, "inf" and "nan" are not numbers here.
bool parse_number_text(std::string_view s, double& out) {
  return text::parse_decimal(trim(s), true, out) == text::Number::Ok && std::isfinite(out);
}

std::string article(std::string_view word) {
  return (!word.empty() && std::strchr("AEIOU", word.front())) ? "an " : "a ";
}

Status mismatch(const FieldInfo& f, const Value& v) {
  std::string vt(v.dataType());
  return Status::error(article(vt) + vt + " value cannot be stored in " + article(f.fieldtype) + f.fieldtype +
                       " field.");
}

Cell text_cell(std::string s) {
  Cell c;
  c.kind = SQLITE_TEXT;
  c.bytes = std::move(s);
  return c;
}

Cell int_cell(int64_t i) {
  Cell c;
  c.kind = SQLITE_INTEGER;
  c.i = i;
  return c;
}

}  // namespace

// `out` may be reused from row to row: only the member that belongs to the new kind is written,
// and the others keep what an earlier cell left. Readers must look at `kind` before they take a
// value.
void read_cell(sqlite3_stmt* s, int col, Cell& out) {
  out.kind = sqlite3_column_type(s, col);
  switch (out.kind) {
    case SQLITE_INTEGER:
      out.i = sqlite3_column_int64(s, col);
      break;
    case SQLITE_FLOAT:
      out.d = sqlite3_column_double(s, col);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      // The pointer is fetched before the length, because sqlite3_column_text may convert the
      // value to UTF-8 and sqlite3_column_bytes then counts the converted bytes.
      const void* p =
          out.kind == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(s, col)) : sqlite3_column_blob(s, col);
      const int n = sqlite3_column_bytes(s, col);
      // SQLite gives a null pointer for an empty BLOB. It becomes an empty string while `kind`
      // stays SQLITE_BLOB, so it is still distinct from NULL. The bytes are copied because
      // SQLite's pointer does not outlive the next step.
      out.bytes.assign(p ? static_cast<const char*>(p) : "", p ? static_cast<size_t>(n) : 0);
      break;
    }
    default:
      out.kind = SQLITE_NULL;
      break;
  }
}

int bind_cell(sqlite3_stmt* s, int idx, const Cell& c, bool c_outlives_step) {
  // With SQLITE_STATIC SQLite reads the bytes straight from `c`, so the caller must keep `c` alive
  // and unchanged until the statement has run. SQLITE_TRANSIENT makes SQLite take its own copy
  // during the bind.
  auto keep = c_outlives_step ? SQLITE_STATIC : SQLITE_TRANSIENT;
  switch (c.kind) {
    case SQLITE_INTEGER:
      return sqlite3_bind_int64(s, idx, c.i);
    case SQLITE_FLOAT:
      return sqlite3_bind_double(s, idx, c.d);
    case SQLITE_TEXT:
      // The length is passed explicitly, so a zero byte inside the text does not end it.
      return sqlite3_bind_text64(s, idx, c.bytes.data(), c.bytes.size(), keep, SQLITE_UTF8);
    case SQLITE_BLOB:
      return sqlite3_bind_blob64(s, idx, c.bytes.data(), c.bytes.size(), keep);
    default:
      return sqlite3_bind_null(s, idx);
  }
}

// False for a text, a BLOB, a NULL and an integer beyond 2^53; `x` is then left as it was.
bool number_of(const Cell& c, double& x) {
  if (c.kind == SQLITE_FLOAT) {
    x = c.d;
    return true;
  }
  if (c.kind != SQLITE_INTEGER || !exact_as_double(c.i)) return false;
  x = static_cast<double>(c.i);
  return true;
}

// SQLite lets a cell hold a storage class other than its column's declared type, so each case goes
// by the cell's kind and reports what it cannot convert. Blank cells leave first, as a blank of
// the field's own type.
Result<Value> decode(const FieldInfo& f, const Cell& c) {
  if (c.is_blank()) return Value::blank(f.data_type);
  switch (f.data_type) {
    case DataType::String:
    case DataType::Memo:
      if (c.kind == SQLITE_BLOB) return Status::error("the field holds binary data, not text.");
      if (c.kind == SQLITE_TEXT) return Value::string(c.bytes);
      return Status::error("the field holds a number, not text.");
    case DataType::Number:
    case DataType::SmallInt:
    case DataType::LongInt:
    case DataType::Currency: {
      double x = 0;
      // A text that spells a number counts as one: " 12.5 " reads as 12.5.
      const bool read = number_of(c, x) || (c.kind == SQLITE_TEXT && parse_number_text(c.bytes, x));
      if (read) return Value::number(x, f.data_type);
      // An INTEGER gets here only when number_of() found it beyond 2^53.
      if (c.kind == SQLITE_INTEGER)
        return Status::error("the number " + std::to_string(c.i) + " is too large to be read exactly.");
      return Status::error(c.kind == SQLITE_TEXT ? "the text " + in_quotes(c.bytes) + " is not a number."
                                                 : std::string("the field holds binary data, not a number."));
    }
    case DataType::Date:
    case DataType::DateTime: {
      DateTime dt;
      bool had_time = false;
      if (c.kind == SQLITE_TEXT) {
        if (!parse_datetime_text(c.bytes, dt, &had_time))
          return Status::error("the text " + in_quotes(c.bytes) + " is not a date.");
      } else if (c.kind == SQLITE_INTEGER || c.kind == SQLITE_FLOAT) {
        // No test for exactness is needed: the largest number datetime_from_number() takes is
        // 253402300799, far below 2^53, so rounding cannot bring a larger integer into range.
        const double x = c.kind == SQLITE_INTEGER ? static_cast<double>(c.i) : c.d;
        if (!datetime_from_number(x, dt))
          return Status::error("the number " + (c.kind == SQLITE_INTEGER ? std::to_string(c.i) : std::to_string(c.d)) +
                               " is neither a julian day nor a unix time.");
      } else {
        return Status::error("the field holds binary data, not a date.");
      }
      // A Date field drops the time of day: '2024-03-05 18:30' reads as 2024-03-05.
      if (f.data_type == DataType::Date) return Value::date(dt.date);
      return Value::datetime(dt);
    }
    case DataType::Logical: {
      if (c.kind == SQLITE_INTEGER) return Value::logical(c.i != 0);
      if (c.kind == SQLITE_FLOAT) return Value::logical(c.d != 0);
      if (c.kind == SQLITE_TEXT) {
        const std::string t = to_upper(trim(c.bytes));
        if (t == "1" || t == "TRUE" || t == "T" || t == "Y" || t == "YES") return Value::logical(true);
        if (t == "0" || t == "FALSE" || t == "F" || t == "N" || t == "NO") return Value::logical(false);
        return Status::error("the text " + in_quotes(c.bytes) + " is not a logical value.");
      }
      return Status::error("the field holds binary data, not a logical value.");
    }
    case DataType::Binary:
      // A column without affinity holds each value as it was given: a BLOB reads as binary data,
      // a TEXT as text and a number as a number, so that what is written back keeps its storage
      // class (a case change converts the texts and refuses the BLOBs).
      if (c.kind == SQLITE_BLOB) return Value::binary(c.bytes);
      if (c.kind == SQLITE_TEXT) return Value::string(c.bytes);
      if (c.kind == SQLITE_INTEGER) {
        if (!exact_as_double(c.i))
          return Status::error("the number " + std::to_string(c.i) + " is too large to be read exactly.");
        // LongInt marks the number as an integer; encode() looks for that type in its Binary case
        // and stores an INTEGER again.
        return Value::number(static_cast<double>(c.i), DataType::LongInt);
      }
      return Value::number(c.d);
  }
  return Status::error("the field's type is unknown.");
}

// Gives a new number the class of the cell it replaces. encode() turns 5 in a Number field into
// FLOAT 5.0; over a stored INTEGER it becomes INTEGER 5, while 5.5 stays a FLOAT. Without this,
// cell_bytes() would differ for equal numbers, as it begins with the class.
void keep_storage_class(Cell& c, const Cell& stored) {
  // The limit keeps the cast to int64_t in range. It also stops infinity, which equals its own
  // trunc; NaN fails the comparison before it.
  if (c.kind == SQLITE_FLOAT && stored.kind == SQLITE_INTEGER && std::trunc(c.d) == c.d &&
      std::fabs(c.d) <= kExactInt) {
    c.kind = SQLITE_INTEGER;
    c.i = static_cast<int64_t>(c.d);
    c.d = 0;
  } else if (c.kind == SQLITE_INTEGER && stored.kind == SQLITE_FLOAT &&
             std::fabs(static_cast<double>(c.i)) <= kExactInt) {
    c.kind = SQLITE_FLOAT;
    c.d = static_cast<double>(c.i);
    c.i = 0;
  }
}

Status encode_into(const FieldInfo& f, const Value& v, Cell& out) {
  // The common case, a text into a text field, is written into the buffer `out` already has. The
  // result is the one encode() would give; everything else goes through it, and on failure `out`
  // is left unchanged.
  if ((f.data_type == DataType::String || f.data_type == DataType::Memo) && !v.isblank() &&
      (v.type() == DataType::String || v.type() == DataType::Memo) && v.is_text()) {
    out.kind = SQLITE_TEXT;
    out.bytes.assign(v.text());
    return Status::ok();
  }
  auto c = encode(f, v);
  if (!c) return c.status();
  out = std::move(*c);
  return Status::ok();
}

Result<Cell> encode(const FieldInfo& f, const Value& v) {
  // A blank of whatever type fits every field, so it is handled before the types are compared.
  if (v.isblank()) return Cell{};
  switch (f.data_type) {
    case DataType::String:
    case DataType::Memo:
      if ((v.type() == DataType::String || v.type() == DataType::Memo) && v.is_text()) return text_cell(v.text());
      return mismatch(f, v);
    case DataType::SmallInt:
    case DataType::LongInt: {
      if (!v.is_numeric()) return mismatch(f, v);
      const double x = v.number();
      // Infinity equals its own trunc, so it needs the separate test.
      if (!std::isfinite(x) || std::trunc(x) != x)
        return Status::error("a " + f.fieldtype + " field holds whole numbers only.");
      const double limit = f.data_type == DataType::SmallInt ? 32767.0 : kExactInt;
      // SmallInt runs from -32768 to 32767, hence the extra 1 below. LongInt runs from -2^53 to
      // 2^53, the same bounds within which decode() reads an INTEGER back.
      if (x > limit || x < -limit - (f.data_type == DataType::SmallInt ? 1 : 0))
        return Status::error("the number is too large for " + article(f.fieldtype) + f.fieldtype + " field.");
      return int_cell(static_cast<int64_t>(x));
    }
    case DataType::Number:
    case DataType::Currency: {
      if (!v.is_numeric()) return mismatch(f, v);
      if (!std::isfinite(v.number())) return Status::error("the value is not a finite number.");
      Cell c;
      // Whole numbers are stored as FLOAT too; keep_storage_class() can turn one back into an
      // INTEGER.
      c.kind = SQLITE_FLOAT;
      c.d = v.number();
      return c;
    }
    case DataType::Date:
      // A DateTime is refused here, so its time is not lost unnoticed. The other direction loses
      // nothing: a DateTime field takes a Date as midnight.
      if (v.type() != DataType::Date) return mismatch(f, v);
      if (!is_valid_date(v.date())) return Status::error("the date is not a valid calendar date.");
      return text_cell(calendar::iso_date(v.date()));
    case DataType::DateTime: {
      DateTime dt;
      if (v.type() == DataType::Date) {
        dt = DateTime{v.date(), 0};
      } else if (v.type() == DataType::DateTime) {
        dt = v.datetime();
      } else {
        return mismatch(f, v);
      }
      // 86400000 ms would be 24:00 and is refused; the last time accepted is 23:59:59.999.
      if (!is_valid_date(dt.date) || dt.millis < 0 || dt.millis >= kMsPerDay)
        return Status::error("the timestamp is not a valid date and time.");
      return text_cell(calendar::iso_datetime(dt));
    }
    case DataType::Logical:
      if (v.type() != DataType::Logical) return mismatch(f, v);
      return int_cell(v.logical() ? 1 : 0);
    case DataType::Binary: {
      // The storage class follows the value: binary data a BLOB, a text a TEXT, a number a number.
      if ((v.type() == DataType::String || v.type() == DataType::Memo) && v.is_text()) return text_cell(v.text());
      if (v.is_numeric()) {
        const double x = v.number();
        if (!std::isfinite(x)) return Status::error("the value is not a finite number.");
        // The value's own type decides: a LongInt 7 becomes INTEGER 7, and a Number 7 becomes
        // FLOAT 7.0.
        if ((v.type() == DataType::LongInt || v.type() == DataType::SmallInt) && std::trunc(x) == x &&
            std::fabs(x) <= kExactInt)
          return int_cell(static_cast<int64_t>(x));
        Cell c;
        c.kind = SQLITE_FLOAT;
        c.d = x;
        return c;
      }
      if (v.type() != DataType::Binary || !v.is_text()) return mismatch(f, v);
      Cell c;
      c.kind = SQLITE_BLOB;
      c.bytes = v.text();
      return c;
    }
  }
  return mismatch(f, v);
}

// One byte for the kind, then the value: 8 bytes in the machine's own byte order for a number, the
// bytes themselves for a text or BLOB, nothing for NULL. INTEGER 5 takes 9 bytes and the text "ab"
// takes 3. No length is written, so whoever keeps the result must keep its size.
void cell_bytes(const Cell& c, std::string& out) {
  out.assign(1, static_cast<char>(c.kind));
  if (c.kind == SQLITE_INTEGER) out.append(reinterpret_cast<const char*>(&c.i), 8);
  if (c.kind == SQLITE_FLOAT) out.append(reinterpret_cast<const char*>(&c.d), 8);
  if (c.kind == SQLITE_TEXT || c.kind == SQLITE_BLOB) out += c.bytes;
}

// The reverse of cell_bytes(). The size must fit the kind exactly where the kind fixes it: nothing
// after a NULL, 8 bytes after a number.
Result<Cell> cell_from_bytes(std::string_view b) {
  Cell c;
  if (b.empty()) return Status::error("a kept value is damaged.");
  c.kind = static_cast<unsigned char>(b[0]);
  b.remove_prefix(1);
  switch (c.kind) {
    case SQLITE_NULL:
      return b.empty() ? Result<Cell>(std::move(c)) : Status::error("a kept value is damaged.");
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      if (b.size() != 8) return Status::error("a kept value is damaged.");
      // Copied bytewise because the view may start at an address not aligned for an int64_t or a
      // double; the bits come back unchanged.
      std::memcpy(c.kind == SQLITE_INTEGER ? static_cast<void*>(&c.i) : static_cast<void*>(&c.d), b.data(), 8);
      return c;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      // Any length is valid here, and none at all is an empty text or BLOB, not a NULL.
      c.bytes = b;
      return c;
    default:
      return Status::error("a kept value is damaged.");
  }
}

}  // namespace fu::sqlite
