// Placeholder until the value functions land.
#include "fu/host/value_functions.h"
namespace fu {
// Each name is a view of a string literal, so it stays valid for the whole run and needs no
// freeing.
std::string_view data_type_name(DataType t) {
  switch (t) {
    case DataType::String: return "String";
    case DataType::Number: return "Number";
    case DataType::SmallInt: return "SmallInt";
    case DataType::LongInt: return "LongInt";
    case DataType::Currency: return "Currency";
    case DataType::Date: return "Date";
    case DataType::DateTime: return "DateTime";
    case DataType::Logical: return "Logical";
    case DataType::Memo: return "Memo";
    case DataType::Binary: return "Binary";
  }
  // Reached only by a value that matches no case above; the caller cannot tell it from
  // DataType::String.
  return "String";
}
bool is_valid_date(const Date&) { return true; }
// text() is called only once is_text() holds; other values give an empty string.
std::string Value::display() const { return is_text() ? text() : std::string(); }
// Position p counts from 1, so ("abcd", 2, 2) skips one byte and gives "bc". A p of length + 1
// gives an empty string; p of 0 or beyond that throws std::out_of_range. An n past the end is cut
// short.
std::string substr(std::string_view s, int p, int n) { return std::string(s.substr(p - 1, n)); }
Result<Date> dateval(std::string_view) { return Status::error("not yet"); }
Result<double> numval(std::string_view) { return Status::error("not yet"); }
Result<std::string> format(std::string_view, const Value&) { return Status::error("not yet"); }
std::string upper(std::string_view s) { return std::string(s); }
std::string lower(std::string_view s) { return std::string(s); }
Result<double> round(double x, int) { return x; }
Result<double> int_(double x) { return x; }
Result<double> round_half_up_formula(double x) { return x; }
}  // namespace fu
