#pragma once
// Values as the handlers see them. A blank value keeps the type of its field: it is blank,
// and dataType() still names the field's type.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace fu {

enum class DataType { String, Number, SmallInt, LongInt, Currency, Date, DateTime, Logical, Memo, Binary };

// The host's type name of a value: "String", "Number", "SmallInt", "LongInt", "Currency",
// "Date", "DateTime", "Logical", "Memo", "Binary".
std::string_view data_type_name(DataType t);

struct Date {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
// Proleptic Gregorian, years 1 to 9999 (what DBF and SQLite date texts can hold); calendar.h.
bool is_valid_date(const Date& d);

struct DateTime {
  Date date;
  int64_t millis = 0;  // milliseconds since midnight
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Value {
 public:
  Value() = default;  // a blank String
  static Value blank(DataType t) { return Value(t, std::monostate{}); }
  static Value string(std::string utf8) { return Value(DataType::String, std::move(utf8)); }
  static Value memo(std::string utf8) { return Value(DataType::Memo, std::move(utf8)); }
  static Value number(double v, DataType t = DataType::Number) { return Value(t, v); }
  static Value date(Date d) { return Value(DataType::Date, d); }
  static Value datetime(DateTime d) { return Value(DataType::DateTime, d); }
  static Value logical(bool b) { return Value(DataType::Logical, b); }
  static Value binary(std::string bytes) { return Value(DataType::Binary, std::move(bytes)); }

  [[nodiscard]] DataType type() const { return type_; }
  [[nodiscard]] std::string_view dataType() const { return data_type_name(type_); }
  [[nodiscard]] bool isblank() const { return std::holds_alternative<std::monostate>(v_); }
  [[nodiscard]] bool is_text() const { return std::holds_alternative<std::string>(v_); }
  [[nodiscard]] bool is_numeric() const { return std::holds_alternative<double>(v_); }

  // Accessors; each requires the matching kind of a non-blank value.
  [[nodiscard]] const std::string& text() const { return std::get<std::string>(v_); }
  // The text itself, for a change made in place (the value keeps its type).
  [[nodiscard]] std::string& text_to_change() { return std::get<std::string>(v_); }
  // Makes this a text of type t (String or Memo) and gives its string to fill: a value that held
  // text already keeps its string's storage, so a value read record after record allocates once.
  std::string& reuse_text(DataType t) {
    type_ = t;
    if (!is_text()) v_.emplace<std::string>();
    return std::get<std::string>(v_);
  }
  [[nodiscard]] double number() const { return std::get<double>(v_); }
  [[nodiscard]] Date date() const { return std::get<Date>(v_); }
  [[nodiscard]] DateTime datetime() const { return std::get<DateTime>(v_); }
  [[nodiscard]] bool logical() const { return std::get<bool>(v_); }

  // The text the user sees: a string as it is, a number in its shortest form that reads back
  // as the same double ("2.675"), a date as mm/dd/yyyy, a logical as "True"/"False", a blank
  // as "". This is what substr and numval read when the source is not a text field.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Storage = std::variant<std::monostate, std::string, double, Date, DateTime, bool>;
  // Builds the alternative in place: moving a whole variant here trips GCC 12's
  // -Wmaybe-uninitialized under the sanitizers.
  template <class T>
  Value(DataType t, T&& v) : type_(t), v_(std::in_place_type<std::decay_t<T>>, std::forward<T>(v)) {}
  DataType type_ = DataType::String;
  Storage v_;
};

}  // namespace fu
