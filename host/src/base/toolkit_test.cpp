/*
 * Checks the host's base helpers by fixed values and by round trips: byte order, ASCII case
 * folding, decimal parsing, trimming, calendar arithmetic, ISO texts and positioned file I/O. Each
 * test stands alone and shares no state, so they may run in any order. The parser and case-folding
 * tests walk tables of inputs with expected results and print the failing input. The calendar test
 * instead walks every supported day, and the I/O test needs a writable /tmp.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/posix_io.h"
#include "fu/host/ascii.h"
#include "fu/host/bytes.h"
#include "fu/host/calendar.h"
#include "fu/host/text.h"

namespace fu {
namespace {

TEST(Bytes, EndianLoadsAndStoresAreEachOthersInverse) {
  const unsigned char le[] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
  EXPECT_EQ(load_le16(le), 0x5678);
  EXPECT_EQ(load_le32(le), 0x12345678u);
  EXPECT_EQ(load_le(le, 8), 0x9ABCDEF012345678ull);
  // The same first four bytes, now read with the highest-order byte first.
  EXPECT_EQ(load_be32(le), 0x78563412u);
  unsigned char out[8] = {};
  store_le(out, 0x9ABCDEF012345678ull, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), std::string(reinterpret_cast<const char*>(le), 8));
  store_be(out, 0x01020304u, 4);
  EXPECT_EQ(load_be32(out), 0x01020304u);
  // A store and a load that shared one wrong byte order would still round-trip; the first byte
  // settles that the highest-order one comes first.
  EXPECT_EQ(out[0], 0x01);
}

// Case folding is ASCII's alone: bytes beyond it (Latin-1 "Ä" and "ä", UTF-8 "É" and "é")
// never match another case, whatever the locale says.
TEST(Ascii, EqualFoldFoldsAsciiLettersOnly) {
  // Every pair marked false, except the one of unequal length, differs only by 0x20, the distance
  // between ASCII cases: '@' is 0x40 and '`' 0x60, just outside the letters. A fold that flipped
  // that bit without a range check would match them.
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"Name", "nAME", true},       {"", "", true},          {"a", "ab", false},
      {"@[", "`{", false},          {"\xC4", "\xE4", false}, {"\xC3\x89", "\xC3\xA9", false},
      {"STRASSE", "strasse", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::equal_fold(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(ascii::to_upper("ab\xE4z9"), "AB\xE4Z9");
}

// "12345678901234567.5" has 18 digits, too many for the division path, so from_chars reads it.
// "5.e+1" reaches from_chars as "5.0e+1". "inf" and "nan" are refused earlier, for want of a
// digit, since from_chars itself would accept them.
TEST(Text, ParseDecimalReadsPlainNumbersOnly) {
  struct Case {
    const char* text;
    bool exponent;
    text::Number want;
    double value;
  } cases[] = {
      {"5", false, text::Number::Ok, 5},
      {"-5.25", false, text::Number::Ok, -5.25},
      {"+.5", false, text::Number::Ok, 0.5},
      {"5.", false, text::Number::Ok, 5},
      {"0.1", false, text::Number::Ok, 0.1},
      {"12345678901234567.5", false, text::Number::Ok, 12345678901234567.5},
      {"1e3", true, text::Number::Ok, 1000},
      {"2.5E-3", true, text::Number::Ok, 0.0025},
      {"5.e+1", true, text::Number::Ok, 50},
      {"1e3", false, text::Number::NotANumber, 0},
      {"1e", true, text::Number::NotANumber, 0},
      {"1e999", true, text::Number::OutOfRange, 0},
      {"", false, text::Number::NotANumber, 0},
      {"-", false, text::Number::NotANumber, 0},
      {".", false, text::Number::NotANumber, 0},
      {"+-5", false, text::Number::NotANumber, 0},
      {" 5", false, text::Number::NotANumber, 0},
      {"1.2.3", false, text::Number::NotANumber, 0},
      {"0x10", false, text::Number::NotANumber, 0},
      {"inf", true, text::Number::NotANumber, 0},
      {"nan", true, text::Number::NotANumber, 0},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a parse that reports Ok without writing its result fails the
    // comparison below.
    double v = -1;
    EXPECT_EQ(text::parse_decimal(c.text, c.exponent, v), c.want) << c.text;
    if (c.want == text::Number::Ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The fast path for up to 15 digits gives what the C library's correctly rounded reading does.
  for (const char* t : {"0.3", "123456.789012345", "999999999999999", "0.000000000000001", "7.1234567890123"}) {
    double v = 0;
    ASSERT_EQ(text::parse_decimal(t, false, v), text::Number::Ok);
    EXPECT_EQ(v, std::strtod(t, nullptr)) << t;
  }
}

TEST(Text, TrimTakesTheBlanksItIsGiven) {
  EXPECT_EQ(text::trim(" \tab c\t "), "ab c");
  EXPECT_EQ(text::trim_left(" \tab "), "ab ");
  // The length is explicit because a view built from the bare literal would end at its leading NUL
  // and be empty.
  EXPECT_EQ(text::trim(std::string_view("\0 x \0", 5), [](char c) { return c == ' ' || c == '\0'; }), "x");
  EXPECT_EQ(text::in_quotes("a\"b"), "\"a\"b\"");
}

// Every day from 0001-01-01 to 9999-12-31 maps to a valid date and back, one day after another.
TEST(Calendar, DaysAndDatesRoundTripOverTheWholeRange) {
  const int64_t first = calendar::days_from_civil({1, 1, 1});
  const int64_t last = calendar::days_from_civil({9999, 12, 31});
  EXPECT_EQ(calendar::days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(calendar::julian_day({1, 1, 1}), 1721426);  // the bounds DBF timestamps are checked against
  EXPECT_EQ(calendar::julian_day({9999, 12, 31}), 5373484);
  // The day before the range is 31 December of year 0, invalid for its year alone. Its month, 12,
  // lets the first pass of the loop succeed: 12 % 12 + 1 is January.
  Date prev = calendar::civil_from_days(first - 1);
  EXPECT_FALSE(is_valid_date(prev));
  for (int64_t d = first; d <= last; ++d) {
    const Date date = calendar::civil_from_days(d);
    // ASSERT rather than EXPECT: the loop covers 3,652,059 days, and one fault could otherwise
    // print millions of failures.
    ASSERT_TRUE(is_valid_date(date)) << d;
    ASSERT_EQ(calendar::days_from_civil(date), d);
    ASSERT_TRUE(date.day == prev.day + 1 || (date.day == 1 && (date.month == prev.month % 12 + 1)))
        << date.year << "-" << date.month << "-" << date.day;
    prev = date;
  }
  EXPECT_FALSE(is_valid_date(calendar::civil_from_days(last + 1)));
  // A century year is a leap year only when 400 divides it.
  EXPECT_FALSE(is_valid_date({1900, 2, 29}));
  EXPECT_TRUE(is_valid_date({2000, 2, 29}));
}

TEST(Calendar, IsoTextsOfDatesAndTimes) {
  using calendar::iso_date;
  using calendar::iso_datetime;
  EXPECT_EQ(iso_date(Date{1999, 1, 5}), "1999-01-05");
  EXPECT_EQ(iso_date(Date{1, 12, 31}), "0001-12-31");
  EXPECT_EQ(iso_date(Date{9999, 10, 9}), "9999-10-09");
  const DateTime noon{Date{2024, 2, 29}, int64_t{12} * 3600 * 1000};
  EXPECT_EQ(iso_datetime(noon), "2024-02-29 12:00:00");
  EXPECT_EQ(iso_datetime(noon, true), "2024-02-29 12:00:00.000");
  // One millisecond short of the 86,400,000 in a day; the fraction appears unasked because it is
  // not zero.
  EXPECT_EQ(iso_datetime(DateTime{Date{2024, 2, 29}, 86'399'999}), "2024-02-29 23:59:59.999");
  EXPECT_EQ(iso_datetime(DateTime{Date{2024, 2, 29}, 61'005}), "2024-02-29 00:01:01.005");
}

TEST(PosixIo, WholeReadsAndWritesAndTheOwner) {
  // A writable array, since mkstemp replaces the X's in place.
  char name[] = "/tmp/fu_posix_io_XXXXXX";
  Fd fd(::mkstemp(name));
  ASSERT_TRUE(fd.valid());
  ::unlink(name);
  // Eleven bytes from offset 4 make the file 15 bytes long, so the read from offset 5 below would
  // need a sixteenth.
  EXPECT_EQ(pwrite_all(fd.get(), "hello world", 11, 4), 0);
  char buf[11] = {};
  EXPECT_TRUE(pread_all(fd.get(), buf, 11, 4));
  EXPECT_EQ(std::string(buf, 11), "hello world");
  EXPECT_FALSE(pread_all(fd.get(), buf, 11, 5));  // runs past the end
  Fd other = std::move(fd);
  EXPECT_FALSE(fd.valid());  // NOLINT(bugprone-use-after-move): a moved-from owner holds nothing
  // Kept as a plain number, because the owner gives it up on reset and the checks below must still
  // name the closed descriptor.
  const int raw = other.get();
  other.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
  EXPECT_EQ(pwrite_all(raw, "x", 1, 0), EBADF);
}

}  // namespace
}  // namespace fu
