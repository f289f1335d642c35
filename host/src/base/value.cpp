// Value: type names and the text the user sees.
#include "fu/host/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace fu {

std::string_view data_type_name(DataType t) {
  switch (t) {
    case DataType::String:
      return "String";
    case DataType::Number:
      return "Number";
    case DataType::SmallInt:
      return "SmallInt";
    case DataType::LongInt:
      return "LongInt";
    case DataType::Currency:
      return "Currency";
    case DataType::Date:
      return "Date";
    case DataType::DateTime:
      return "DateTime";
    case DataType::Logical:
      return "Logical";
    case DataType::Memo:
      return "Memo";
    case DataType::Binary:
      return "Binary";
  }
  return "String";
}

namespace {

// Shortest text that reads back as the same double. Plain positional notation for the
// magnitudes people type (1e-7 <= |v| < 1e21); scientific notation beyond, where a plain
// text would be mostly zeros. Negative zero shows as "0".
std::string number_text(double v) {
  if (v == 0) return "0";
  char buf[400];
  const double a = std::fabs(v);
  const auto fmt = (std::isfinite(a) && a >= 1e-7 && a < 1e21) ? std::chars_format::fixed : std::chars_format::general;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string date_text(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.month, d.day, d.year);
  return buf;
}

}  // namespace

std::string Value::display() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? "True" : "False";
  if (const auto* d = std::get_if<Date>(&v_)) return date_text(*d);
  if (const auto* dt = std::get_if<DateTime>(&v_)) {
    const int64_t secs = dt->millis / 1000;  // milliseconds are not shown
    char buf[48];
    std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return date_text(dt->date) + buf;
  }
  if (const auto* s = std::get_if<std::string>(&v_)) {
    return type_ == DataType::Binary ? "<binary " + std::to_string(s->size()) + " bytes>" : *s;
  }
  if (const auto* n = std::get_if<double>(&v_)) return number_text(*n);
  return {};  // blank
}

}  // namespace fu
