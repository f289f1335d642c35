#include "fu/host/value_functions.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fu {
namespace {

TEST(Substr, CountsCodePointsFromOne) {
  struct Case {
    const char* s;
    int p, n;
    const char* want;
  };
  const Case cases[] = {
      {"120399", 1, 2, "12"},
      {"120399", 3, 2, "03"},
      {"120399", 5, 2, "99"},
      {"é1ß2€3", 2, 3, "1ß2"},  // two- and three-byte characters count as one
      {"😀ab", 1, 2, "😀a"},      // four-byte character
      {"1203", 5, 2, ""},       // beyond the end: absent
      {"12039", 5, 2, "9"},     // cut short by the end
      {"abc", 3, 100, "c"},
      {"", 1, 2, ""},
      {"abc", 2, 0, ""},
      {"abc", 2, -1, ""},
      {"abc", 0, 2, "a"},  // position 0 lies before the text
      {"abc", -1, 2, ""},
      {"abc", -5, 100, "abc"},
      {"a\xff"
       "bc",
       2, 2,
       "\xff"
       "b"},                           // an ill-formed byte is one character
      {"ab\xe2\x82\xac", 1, 2, "ab"},  // ASCII up to the window's end, other text after it
      {"\xc3\xa9"
       "12",
       2, 2, "12"},  // a character of two bytes before the window
      {"abc", 2147483647, 2147483647, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(substr(c.s, c.p, c.n), c.want) << '"' << c.s << "\" " << c.p << "," << c.n;
    // The view worked out where it is called (ASCII from position 1) and the general one agree.
    EXPECT_EQ(substr_view(c.s, c.p, c.n), c.want) << '"' << c.s << "\" " << c.p << "," << c.n;
    EXPECT_EQ(substr_view_any(c.s, c.p, c.n), c.want) << '"' << c.s << "\" " << c.p << "," << c.n;
  }
}

TEST(Dateval, ReadsMonthDayAndTwoDigitYear) {
  struct Case {
    const char* text;
    Date want;
  };
  const Case cases[] = {
      {"12/31/99", {1999, 12, 31}}, {"01/01/30", {1930, 1, 1}},  {"06/15/29", {2029, 6, 15}},
      {"03/04/00", {2000, 3, 4}},   {"02/29/00", {2000, 2, 29}}, {"02/29/28", {2028, 2, 29}},
      {"02/29/96", {1996, 2, 29}},  {"04/30/21", {2021, 4, 30}},
  };
  for (const Case& c : cases) {
    Result<Date> d = dateval(c.text);
    ASSERT_TRUE(d.is_ok()) << c.text << ": " << d.status().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Dateval, RefusesTextThatNamesNoDate) {
  for (const char* text :
       {"13/45/99", "02/29/99", "02/29/29", "02/30/00", "04/31/21", "00/10/20", "10/00/20", "1/2/99", "01/02/1999",
        "01-02-99", "01/02/9", "0a/02/99", "01/02/99 ", " 01/02/99", "+1/02/99", "", "01/02/", "１2/31/99"}) {
    Result<Date> d = dateval(text);
    ASSERT_FALSE(d.is_ok()) << text;
    EXPECT_EQ(d.status().message(), "\"" + std::string(text) + "\" is not a date");
  }
}

TEST(Numval, ReadsSignDigitsAndFractionBetweenBlanks) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"1234", 1234},     {"  42  ", 42},       {"\t7\t", 7},          {"-5", -5},
      {"+5", 5},          {"0001234", 1234},    {"2.675", 2.675},      {".5", 0.5},
      {"5.", 5},          {"-.25", -0.25},      {"   -12.50 ", -12.5}, {"0", 0},
      {"999999", 999999}, {"1234567", 1234567},
  };
  for (const Case& c : cases) {
    Result<double> v = numval(c.text);
    ASSERT_TRUE(v.is_ok()) << c.text << ": " << v.status().message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(Numval, RefusesAnythingElse) {
  for (const char* text : {"", "   ", "-", "+", ".", "-.", "1.2.3", "12a", "a12", "1 2", "- 5", "--5", "1e5", "0x10",
                           "1,000", "nan", "inf", "５"}) {
    Result<double> v = numval(text);
    ASSERT_FALSE(v.is_ok()) << text;
    EXPECT_EQ(v.status().message(), "\"" + std::string(text) + "\" is not a number");
  }
  EXPECT_EQ(numval("1" + std::string(400, '0')).status().message(),
            "\"1" + std::string(400, '0') + "\" is outside the range of numbers");
}

TEST(FormatZeroFill, GivesSevenCharactersForWholeNumbersUpTo999999) {
  struct Case {
    double n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0000000"},    {-0.0, "0000000"},   {7, "0000007"},      {1234, "0001234"},
      {12.0, "0000012"}, {999999, "0999999"}, {100000, "0100000"},
  };
  for (const Case& c : cases) {
    Result<std::string> s = format("W7,EZ", Value::number(c.n));
    ASSERT_TRUE(s.is_ok()) << c.n << ": " << s.status().message();
    EXPECT_EQ(*s, c.want);
  }
  EXPECT_EQ(*format("W7,EZ", Value::number(42, DataType::LongInt)), "0000042");
}

TEST(FormatZeroFill, RefusesWhatWouldNeedCuttingOrASign) {
  struct Case {
    Value v;
    const char* reason_part;
  };
  const Case cases[] = {
      {Value::number(1000000), "1000000 has more than six digits"},
      {Value::number(12345678), "12345678 has more than six digits"},
      {Value::number(-1), "-1 is negative"},
      {Value::number(-0.5), "-0.5 is negative"},
      {Value::number(1.5), "1.5 has a fraction"},
      {Value::number(999999.5), "999999.5 has a fraction"},
      {Value::number(std::numeric_limits<double>::quiet_NaN()), "can be zero-filled"},
      {Value::number(std::numeric_limits<double>::infinity()), "can be zero-filled"},
      {Value::string("1234"), "needs a number, not \"1234\""},
      {Value::blank(DataType::Number), "needs a number, not a blank value"},
  };
  for (const Case& c : cases) {
    Result<std::string> s = format("W7,EZ", c.v);
    ASSERT_FALSE(s.is_ok()) << c.v.display() << " gave " << *s;
    EXPECT_NE(s.status().message().find(c.reason_part), std::string::npos) << s.status().message();
  }
}

TEST(FormatCapitalize, TitleCasesTheFirstCharacterOfEachWord) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"o'neil mcdonald", "O'neil Mcdonald"},
      {"élan 3rd", "Élan 3rd"},      // the first character of a word: a digit keeps it
      {"ǆemal", "ǅemal"},            // digraph: title case, not upper case
      {"ßa", "Ssa"},                 // full title mapping
      {"ŉx", "ʼNx"},                 // U+0149 has a two-code-point title form
      {"mIXED cASE", "MIXED CASE"},  // other letters stay as they were
      {"ALREADY UPPER", "ALREADY UPPER"},
      {"rock'n'roll o’brien", "Rock'n'roll O’brien"},  // ' and U+2019 join words
      {"'tis the 'season'", "'tis The 'season'"},
      {"jean-luc.picard,bob/ann_e", "Jean-Luc.Picard,Bob/Ann_E"},  // punctuation separates words
      {"  two   blanks  ", "  Two   Blanks  "},
      {"e\u0301lan vital", "E\u0301lan Vital"},  // a combining mark stays within its word
      {"ωμέγα άλφα", "Ωμέγα Άλφα"},
      {"123 456", "123 456"},
      {"日本 語", "日本 語"},  // uncased letters stay
      {"x\xff"
       "y",
       "X\xff"
       "Y"},  // an ill-formed byte separates and is kept
      {"", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> s = format("CC", Value::string(c.in));
    ASSERT_TRUE(s.is_ok()) << c.in << ": " << s.status().message();
    EXPECT_EQ(*s, c.want) << c.in;
  }
  EXPECT_EQ(*format("CC", Value::memo("a memo")), "A Memo");
  EXPECT_EQ(*format("CC", Value::blank(DataType::String)), "");
}

TEST(Format, RefusesNonTextForCapitalizeAndUnknownCodes) {
  EXPECT_FALSE(format("CC", Value::number(3)).is_ok());
  EXPECT_FALSE(format("CC", Value::binary("abc")).is_ok());
  EXPECT_FALSE(format("CC", Value::date({2000, 1, 1})).is_ok());
  for (const char* code : {"", "cc", "W7", "W7,EZ ", "W6,EZ"}) {
    Result<std::string> s = format(code, Value::number(5));
    ASSERT_FALSE(s.is_ok()) << code;
    EXPECT_EQ(s.status().message(), "unknown format code \"" + std::string(code) + "\"");
  }
}

TEST(UpperLower, UseFullRootLocaleCaseMapping) {
  struct Case {
    const char* text;
    const char* up;
    const char* low;
  };
  const Case cases[] = {
      {"straße", "STRASSE", "straße"},
      {"Ärger über Öl", "ÄRGER ÜBER ÖL", "ärger über öl"},
      {"ÉLAN Ça", "ÉLAN ÇA", "élan ça"},
      {"ΟΔΟΣ ΣΟΦΟΣ", "ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},  // final sigma in lower case
      {"İstanbul", "İSTANBUL", "i\u0307stanbul"},  // root rules, not Turkish ones
      {"ıi", "II", "ıi"},
      {"ﬁne", "FINE", "ﬁne"},
      {"ǆ ǅ Ǆ", "Ǆ Ǆ Ǆ", "ǆ ǆ ǆ"},
      {"o'neil-3rd, #42!", "O'NEIL-3RD, #42!", "o'neil-3rd, #42!"},
      {"ALREADY UPPER 123", "ALREADY UPPER 123", "already upper 123"},
      {"日本", "日本", "日本"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upper(c.text), c.up) << c.text;
    EXPECT_EQ(lower(c.text), c.low) << c.text;
    std::string up = c.text, low = c.text;
    upper_in_place(up);
    lower_in_place(low);
    EXPECT_EQ(up, c.up) << c.text;
    EXPECT_EQ(low, c.low) << c.text;
  }
}

TEST(UpperLower, GrowBeyondTheInputSize) {
  // Every ß becomes two letters: the result needs more room than the source.
  const std::string many(400, 'x');
  std::string sharp;
  for (int i = 0; i < 100; ++i) sharp += "ß";
  EXPECT_EQ(upper(sharp), std::string(200, 'S'));
  EXPECT_EQ(upper(many), std::string(400, 'X'));
}

// ASCII texts for the kernels: words with apostrophes and digits, punctuation, blanks, controls,
// and random texts over those characters.
std::vector<std::string> ascii_texts() {
  std::vector<std::string> texts = {
      "",
      " ",
      "a",
      "A",
      "smith",
      "o'neil mcdonald",
      "'tis the 'season'",
      "3rd 4th",
      "x3 y4z",
      "rock'n'roll",
      "jean-luc.picard,bob/ann_e",
      "  two   blanks  ",
      "MIXED cASE",
      "zz~{|}`@",
      "a\tb\nc",
      "\x7f|ab",
      "''a",
      "a'b'c",
      "1a 'b 'C",
      "@home [x]{y}(z)",
      "q\"uote\"d",
  };
  std::mt19937 rng(35);
  const std::string alphabet = "abyzABYZ0189' -.,_/\t\"`~@[{|}\x01\x7f";
  for (int i = 0; i < 3000; ++i) {
    std::string t(rng() % 70, ' ');  // beyond 8 and 16 bytes: words across the kernel's blocks
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  return texts;
}

// Each kernel against its value function on the same ASCII texts, and against the value
// function's path for other text (the same text with a word beyond ASCII after it, mapped through
// ICU): the kernel's bytes, and whether it says it changed any, are what both give.
TEST(Kernels, ChangeAsciiTextAsTheValueFunctionsDo) {
  const std::string tail = " \xc3\xa9t\xc3\xa9";  // " été"
  struct Kernel {
    const char* name;
    bool (*bytes)(char*, size_t);
    std::string (*value)(std::string_view);
    const char* tail;  // the tail as the value function maps it
  };
  const Kernel kernels[] = {
      {"upper", &kernel::upper_ascii, &upper, " \xc3\x89T\xc3\x89"},
      {"lower", &kernel::lower_ascii, &lower, " \xc3\xa9t\xc3\xa9"},
      {"capitalize", &kernel::capitalize_ascii,
       [](std::string_view s) {
         std::string t(s);
         EXPECT_TRUE(capitalize_in_place(t));
         EXPECT_EQ(*format("CC", Value::string(std::string(s))), t);
         return t;
       },
       " \xc3\x89t\xc3\xa9"},
  };
  for (const std::string& text : ascii_texts()) {
    for (const Kernel& k : kernels) {
      std::string got = text;
      const bool changed = k.bytes(got.data(), got.size());
      EXPECT_EQ(changed, got != text) << k.name << " \"" << text << '"';
      EXPECT_EQ(k.value(text), got) << k.name << " \"" << text << '"';
      EXPECT_EQ(k.value(text + tail), got + k.tail) << k.name << " \"" << text << '"';
    }
  }
}

// A date as a date field stores it.
std::string stored_date(const Date& d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", d.year, d.month, d.day);
  return text;
}

// yyyymmdd_of_digits against dateval of the same "mm/dd/yy": the edges by name, then every
// pair of digits for each part.
TEST(Kernels, StoredDateOfDigitsAsDatevalReadsThem) {
  struct Case {
    const char* mmddyy;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {
      {"      ", nullptr},     // blank
      {"1203 9", nullptr},     // a blank among the digits
      {"12/399", nullptr},     // a byte below '0'
      {"12039:", nullptr},     // the byte after '9'
      {"1a0399", nullptr},     // a letter
      {"000399", nullptr},     // month 0
      {"130399", nullptr},     // month 13
      {"120099", nullptr},     // day 0
      {"123299", nullptr},     // day 32
      {"043199", nullptr},     // day 31 of a month of 30
      {"063099", "19990630"},  // its last day
      {"113100", nullptr},     // day 31 of November
      {"022900", "20000229"},  // 29 February of a leap year divisible by 400
      {"022999", nullptr},     // of a common year
      {"022996", "19960229"},  //
      {"022930", nullptr},     // 1930: common
      {"023000", nullptr},     // 30 February
      {"123129", "20291231"},  // the last year of the century 20xx
      {"010130", "19300101"},  // the first of 19xx
      {"123199", "19991231"},  //
      {"010100", "20000101"},  //
  };
  for (const Case& c : cases) {
    const std::string text = c.mmddyy;
    char stored[8];
    const bool made = kernel::yyyymmdd_of_digits(&text[0], &text[2], &text[4], stored);
    const Result<Date> want = dateval(text.substr(0, 2) + "/" + text.substr(2, 2) + "/" + text.substr(4, 2));
    EXPECT_EQ(made, c.stored != nullptr) << text;
    EXPECT_EQ(made, want.is_ok()) << text;
    if (made && want) {
      EXPECT_EQ(std::string(stored, 8), c.stored) << text;
      EXPECT_EQ(stored_date(*want), c.stored) << text;
    }
  }
  char text[7];
  for (int m = 0; m < 100; ++m) {
    for (int d = 0; d < 100; ++d) {
      for (int y = 0; y < 100; ++y) {
        std::snprintf(text, sizeof text, "%02d%02d%02d", m, d, y);
        char stored[8];
        const bool made = kernel::yyyymmdd_of_digits(text, text + 2, text + 4, stored);
        const Date date{kernel::year_of_two_digits(y), m, d};
        ASSERT_EQ(made, is_valid_date(date)) << text;
        if (made) {
          ASSERT_EQ(std::string(stored, 8), stored_date(date)) << text;
        }
      }
    }
  }
}

// date_from_ascii_parts against date_from_parts on texts of digits (some of them dates, some
// not), with other bytes among them, at every position of each part from before the text to
// beyond its end; and the century of the two-digit year at its edges.
TEST(Kernels, DateFromPartsAsTheValueFunctionDoes) {
  std::mt19937 rng(32);
  std::vector<std::string> texts = {"", "1", "12", "120399", "010130", "063029", "022900", "022999", "12/03/99"};
  for (int i = 0; i < 300; ++i) {
    char t[16];
    std::snprintf(t, sizeof t, "%02u%02u%02u%s", static_cast<unsigned>(rng() % 14), static_cast<unsigned>(rng() % 33),
                  static_cast<unsigned>(rng() % 100), i % 5 == 0 ? " x" : "");
    std::string s = t;
    if (i % 7 == 0) s[rng() % s.size()] = "a /-"[rng() % 4];
    if (i % 11 == 0) s.resize(rng() % s.size());
    texts.push_back(s);
  }
  for (const std::string& text : texts) {
    for (int m = -1; m <= 8; ++m) {
      for (int d = -1; d <= 8; ++d) {
        for (int y = -1; y <= 8; ++y) {
          const std::optional<Date> got = kernel::date_from_ascii_parts(text, m, d, y);
          const Result<Date> want = date_from_parts(text, m, d, y);
          ASSERT_EQ(got.has_value(), want.is_ok()) << '"' << text << "\" " << m << "," << d << "," << y;
          if (got) {
            ASSERT_EQ(*got, *want) << '"' << text << "\" " << m << "," << d << "," << y;
          }
          // The stored form, from the text and from the text with the blanks of a field's padding.
          for (const std::string& field : {text, text + "   "}) {
            char stored[8];
            const bool made = kernel::yyyymmdd_from_ascii_parts(field, m, d, y, stored);
            ASSERT_EQ(made, want.is_ok()) << '"' << field << "\" " << m << "," << d << "," << y;
            if (made) {
              ASSERT_EQ(std::string(stored, 8), stored_date(*want)) << '"' << field << '"';
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(kernel::year_of_two_digits(29), 2029);
  EXPECT_EQ(kernel::year_of_two_digits(30), 1930);
  EXPECT_EQ(kernel::year_of_two_digits(0), 2000);
  EXPECT_EQ(kernel::year_of_two_digits(99), 1999);
}

TEST(Decimal, OfUsesTheShortestText) {
  struct Case {
    double v;
    int64_t m;
    int scale;
    const char* text;
  };
  const Case cases[] = {
      {2.675, 2675, 3, "2.675"},
      {1.005, 1005, 3, "1.005"},
      {-0.5, -5, 1, "-0.5"},
      {12, 12, 0, "12"},
      {100, 100, 0, "100"},
      {0, 0, 0, "0"},
      {-0.0, 0, 0, "0"},
      {0.1 + 0.2, 30000000000000004, 17, "0.30000000000000004"},
      {1e20, 1, -20, "100000000000000000000"},
      {5e-324, 5, 324, ""},
  };
  for (const Case& c : cases) {
    Result<Decimal> d = Decimal::of(c.v);
    ASSERT_TRUE(d.is_ok()) << c.v;
    EXPECT_EQ(d->mantissa(), c.m) << c.v;
    EXPECT_EQ(d->scale(), c.scale) << c.v;
    if (*c.text) {
      EXPECT_EQ(d->to_string(), c.text);
    }
    EXPECT_EQ(d->to_double(), c.v);
  }
  EXPECT_FALSE(Decimal::of(std::numeric_limits<double>::quiet_NaN()).is_ok());
  EXPECT_FALSE(Decimal::of(-std::numeric_limits<double>::infinity()).is_ok());
}

TEST(Decimal, ParseAndOverflow) {
  EXPECT_EQ(*Decimal::parse("2.6750"), Decimal(2675, 3));
  EXPECT_EQ(*Decimal::parse("-9223372036854775808"), Decimal(std::numeric_limits<int64_t>::min(), 0));
  EXPECT_EQ(*Decimal::parse("1.5e+3"), Decimal(1500, 0));
  EXPECT_EQ(*Decimal::parse("25e-4"), Decimal(25, 4));
  EXPECT_FALSE(Decimal::parse("9223372036854775808").is_ok());
  EXPECT_FALSE(Decimal::parse("12345678901234567890.5").is_ok());
  for (const char* bad : {"", "-", ".", "1.2.3", "1e", "1e+", "abc", "1 "}) {
    EXPECT_FALSE(Decimal::parse(bad).is_ok()) << bad;
  }
}

TEST(Decimal, ArithmeticIsExactOrRefused) {
  EXPECT_EQ(*(Decimal(1, 1) + Decimal(2, 1)), Decimal(3, 1));  // 0.1 + 0.2 is 0.3 exactly
  EXPECT_EQ(*(Decimal(-2675, 1) + Decimal(5, 1)), Decimal(-267, 0));
  EXPECT_EQ(*(Decimal(2675, 3) * Decimal(100, 0)), Decimal(2675, 1));
  EXPECT_EQ(*(Decimal(0, 5) * Decimal(7, 0)), Decimal());
  EXPECT_EQ(*Decimal(268, 0).div_pow10(2), Decimal(268, 2));
  EXPECT_EQ(Decimal(268, 2).to_string(), "2.68");
  EXPECT_EQ(Decimal(-5, 4).to_string(), "-0.0005");
  EXPECT_EQ(Decimal(12000, 3).to_string(), "12");
  EXPECT_EQ(Decimal(std::numeric_limits<int64_t>::min(), 2).to_string(), "-92233720368547758.08");
  const int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE((Decimal(big, 0) + Decimal(1, 0)).is_ok());
  EXPECT_FALSE((Decimal(big, 0) * Decimal(2, 0)).is_ok());
  EXPECT_FALSE((Decimal(big, 0) + Decimal(1, 1)).is_ok());  // aligning the scales overflows
  EXPECT_EQ(Decimal(1, 0), Decimal(1000, 3));
  EXPECT_FALSE(Decimal(1, 0) == Decimal(1, 1));
}

TEST(Decimal, TruncAndRound) {
  struct Case {
    Decimal d;
    Decimal trunc, round2;
  };
  const Case cases[] = {
      {Decimal(2675, 3), Decimal(2, 0), Decimal(268, 2)},
      {Decimal(-2675, 3), Decimal(-2, 0), Decimal(-268, 2)},
      {Decimal(2124, 3), Decimal(2, 0), Decimal(212, 2)},
      {Decimal(-9999, 4), Decimal(), Decimal(-1, 0)},
      {Decimal(5, 0), Decimal(5, 0), Decimal(5, 0)},
      {Decimal(1, 20), Decimal(), Decimal()},
      {Decimal(std::numeric_limits<int64_t>::max(), 19), Decimal(), Decimal(92, 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.trunc(), c.trunc) << c.d.to_string();
    EXPECT_EQ(c.d.round(2), c.round2) << c.d.to_string();
  }
  // Rounding far to the left: 0.92... rounds to 1 at zero decimals even with 19 digits to drop.
  EXPECT_EQ(Decimal(std::numeric_limits<int64_t>::max(), 19).round(0), Decimal(1, 0));
  EXPECT_EQ(Decimal(4'000'000'000'000'000'000, 19).round(0), Decimal());
  EXPECT_EQ(Decimal(1250, 0).round(-2), Decimal(13, -2));
}

TEST(Rounding, WorksOnTheDecimalTheUserSees) {
  struct Case {
    double x;
    double round2, int_part, formula;
  };
  const Case cases[] = {
      {2.675, 2.68, 2, 2.68},
      {1.005, 1.01, 1, 1.01},
      {-2.675, -2.68, -2, -2.67},
      {2.125, 2.13, 2, 2.13},
      {2.124, 2.12, 2, 2.12},
      {5, 5, 5, 5},
      {-2.5, -2.5, -2, -2.49},
      {-5, -5, -5, -4.99},
      {0.005, 0.01, 0, 0.01},
      {-0.005, -0.01, 0, 0},
      {0.1 + 0.2, 0.3, 0, 0.3},
      {-0.001, 0, 0, 0},
      {123456789.125, 123456789.13, 123456789, 123456789.13},
      {1e20, 1e20, 1e20, 1e20},
      {-1e20, -1e20, -1e20, -1e20},
      {5e-324, 0, 0, 0},
      {-5e-324, 0, 0, 0},
      {2.4999999999999996, 2.5, 2, 2.5},
      {0.004999999999999999, 0, 0, 0},  // long fractions stay exact
      {-0.003, 0, 0, 0},
      {-0.007, -0.01, 0, 0},
      {-0.012, -0.01, 0, 0},
      {-0.017, -0.02, 0, -0.01},
      {-1.2345678901234567e16, -1.2345678901234567e16, -1.2345678901234567e16, -1.2345678901234567e16 + 0.01},
  };
  for (const Case& c : cases) {
    Result<double> r = round(c.x, 2);
    Result<double> i = int_(c.x);
    Result<double> f = round_half_up_formula(c.x);
    ASSERT_TRUE(r.is_ok() && i.is_ok() && f.is_ok()) << c.x;
    EXPECT_EQ(*r, c.round2) << "round " << c.x;
    EXPECT_EQ(*i, c.int_part) << "int " << c.x;
    EXPECT_EQ(*f, c.formula) << "formula " << c.x;
    EXPECT_FALSE(std::signbit(*r) && *r == 0) << "round " << c.x << " gave -0";
  }
  EXPECT_FALSE(round(std::numeric_limits<double>::quiet_NaN(), 2).is_ok());
  EXPECT_FALSE(int_(std::numeric_limits<double>::infinity()).is_ok());
  EXPECT_FALSE(round_half_up_formula(std::numeric_limits<double>::infinity()).is_ok());
}

// Decimal::of must give the value of the shortest text that reads back as the double, however
// it finds it: checked against that text, parsed, over table-like numbers and arbitrary doubles.
TEST(Decimal, OfIsTheShortestTextsValue) {
  std::mt19937_64 rng(20261222);
  auto shortest = [](double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return Decimal::parse(std::string_view(buf, static_cast<size_t>(end - buf)));
  };
  for (int i = 0; i < 50000; ++i) {
    const auto m = static_cast<int64_t>(rng() % 1000000000000ULL) - 500000000000LL;
    const double table_like = static_cast<double>(m) / std::pow(10.0, static_cast<double>(rng() % 9));
    const uint64_t bits = rng();
    double arbitrary = 0;
    std::memcpy(&arbitrary, &bits, sizeof arbitrary);
    for (double v : {table_like, table_like * 1.1, arbitrary}) {
      if (!std::isfinite(v)) continue;
      Result<Decimal> got = Decimal::of(v);
      Result<Decimal> want = shortest(v);
      ASSERT_EQ(got.is_ok(), want.is_ok()) << v;
      if (got) {
        ASSERT_TRUE(*got == *want) << v;
      }
    }
  }
}

}  // namespace
}  // namespace fu
