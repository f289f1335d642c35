/*
 * Checks the text a value shows to the user, the type name it reports, and which year, month and
 * day triples count as a date. Most tests walk a table of inputs and expected results. Their
 * checks are non-fatal, so one bad row is reported and the rows after it still run.
 */
#include "fu/host/value.h"

#include <gtest/gtest.h>

#include <charconv>

namespace fu {
namespace {

TEST(ValueDisplay, ShowsEachKindAsTheUserSeesIt) {
  struct Case {
    Value v;
    const char* shown;
  };
  // The first datetime holds 86399 * 1000 + 999 = 86399999 ms, the last millisecond of its day:
  // the fraction is dropped, since rounding up would reach midnight. The binary value passes its
  // length, 3, because its first byte is NUL and would otherwise end the string at once.
  const Case cases[] = {
      {Value::string("  o'Neil "), "  o'Neil "},
      {Value::memo("line 1\nline 2"), "line 1\nline 2"},
      {Value::number(2.675), "2.675"},
      {Value::number(12.0), "12"},
      {Value::number(-0.5), "-0.5"},
      {Value::number(-0.0), "0"},
      {Value::number(0.1 + 0.2), "0.30000000000000004"},
      {Value::number(1e20), "100000000000000000000"},
      {Value::number(0.0000001), "0.0000001"},
      {Value::number(1e300), "1e+300"},
      {Value::number(123456, DataType::LongInt), "123456"},
      {Value::number(-7, DataType::SmallInt), "-7"},
      {Value::number(19.99, DataType::Currency), "19.99"},
      {Value::date({2024, 2, 9}), "02/09/2024"},
      {Value::date({33, 12, 31}), "12/31/0033"},
      {Value::datetime({{1999, 12, 31}, (23 * 3600 + 59 * 60 + 58) * 1000LL + 999}), "12/31/1999 23:59:58"},
      {Value::datetime({{2000, 1, 1}, 0}), "01/01/2000 00:00:00"},
      {Value::logical(true), "True"},
      {Value::logical(false), "False"},
      {Value::binary(std::string("\0\1\2", 3)), "<binary 3 bytes>"},
      {Value(), ""},
      {Value::blank(DataType::Number), ""},
      {Value::blank(DataType::Date), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.display(), c.shown) << c.v.dataType();
  }
}

TEST(ValueDisplay, NumberTextReadsBackAsTheSameDouble) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; the literal itself becomes
  // 9007199254740992, and that is the value the text must give back.
  for (double v : {2.675, 1.005, 0.1, 1.0 / 3, -123456.789, 5e-324, 1.7976931348623157e308, 9007199254740993.0}) {
    const std::string shown = Value::number(v).display();
    double back = 0;
    // If parsing fails, back keeps its 0, which equals none of the inputs, so the comparison below
    // also catches unreadable text.
    std::from_chars(shown.data(), shown.data() + shown.size(), back);
    EXPECT_EQ(back, v) << shown;
  }
}

TEST(ValueBlank, KeepsItsFieldType) {
  const Value b = Value::blank(DataType::Currency);
  EXPECT_TRUE(b.isblank());
  EXPECT_EQ(b.dataType(), "Currency");
  // A default value is blank yet reports String, whereas an empty string counts as content and is
  // not blank.
  const Value none;
  EXPECT_TRUE(none.isblank());
  EXPECT_EQ(none.dataType(), "String");
  EXPECT_FALSE(Value::string("").isblank());
}

TEST(DataTypeName, NamesEveryType) {
  const std::pair<DataType, const char*> cases[] = {
      {DataType::String, "String"},     {DataType::Number, "Number"},     {DataType::SmallInt, "SmallInt"},
      {DataType::LongInt, "LongInt"},   {DataType::Currency, "Currency"}, {DataType::Date, "Date"},
      {DataType::DateTime, "DateTime"}, {DataType::Logical, "Logical"},   {DataType::Memo, "Memo"},
      {DataType::Binary, "Binary"},
  };
  for (const auto& [t, name] : cases) EXPECT_EQ(data_type_name(t), name);
}

TEST(IsValidDate, FollowsTheGregorianCalendarFromYear1To9999) {
  struct Case {
    Date d;
    bool valid;
  };
  // 1900 divides by 100 but not by 400, so it has no 29 February; 2000 does. Year -4 would pass
  // the divisibility test for leap years, so only the lower year limit refuses it.
  const Case cases[] = {
      {{2000, 2, 29}, true},  {{1900, 2, 29}, false}, {{2028, 2, 29}, true},  {{2029, 2, 29}, false},
      {{1999, 2, 28}, true},  {{2024, 4, 30}, true},  {{2024, 4, 31}, false}, {{2024, 12, 31}, true},
      {{2024, 13, 1}, false}, {{2024, 0, 1}, false},  {{2024, 1, 0}, false},  {{2024, 1, 32}, false},
      {{1, 1, 1}, true},      {{0, 1, 1}, false},     {{9999, 12, 31}, true}, {{10000, 1, 1}, false},
      {{-4, 2, 29}, false},   {{0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_date(c.d), c.valid) << c.d.year << "-" << c.d.month << "-" << c.d.day;
  }
}

}  // namespace
}  // namespace fu
