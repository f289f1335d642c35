// The DBF driver against files written by other tools, synthetic tables with one fault each,
// and the edit path under lock contention, disk faults and SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_name.h"
#include "dbf/format.h"
#include "dbf/store.h"
#include "fu/host/store.h"
#include "fu/host/value_functions.h"
#include "testing/dbf_test_util.h"
#include "testing/fault_env.h"
#include "testing/sqlite_test_util.h"

namespace fu::dbf {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) { return fu::testing::file_bytes(p); }
void write_file(const fs::path& p, const std::string& bytes) { fu::testing::write_bytes(p, bytes); }

using Spec = fu::testing::DbfField;

// A table built byte by byte from the published layout; `records` hold each record's bytes
// after its deletion flag, prefixed by '*' when they start with it.
std::string make_dbf(uint8_t version, uint8_t ldid, const std::vector<Spec>& specs,
                     const std::vector<std::string>& records) {
  std::vector<std::string> whole;
  whole.reserve(records.size());
  for (const auto& r : records) whole.push_back(!r.empty() && r[0] == '*' ? r : " " + r);
  return fu::testing::dbf_bytes(version, ldid, 99, specs, whole);
}

class DbfTest : public ::testing::Test {
 protected:
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().ends_with(kTempSuffix)) out.push_back(e.path().filename().string());
    return out;
  }
  fu::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

std::unique_ptr<TableStore> open_ok(const fs::path& p) {
  auto s = open_dbf(p);
  EXPECT_TRUE(s.is_ok()) << p << ": " << s.status().message();
  return s ? std::move(*s) : nullptr;
}

// Every record's values as display text ("<blank>" for blanks), record by record.
std::vector<std::vector<std::string>> scan_all(TableStore& t) {
  std::vector<std::vector<std::string>> rows;
  for (Status s = t.rewind(); s && !t.at_end(); s = t.advance()) {
    std::vector<std::string> row;
    for (size_t i = 0; i < t.fields().size(); ++i) {
      auto v = t.get(i);
      row.push_back(!v ? "ERROR: " + v.status().message() : v->isblank() ? "<blank>" : v->display());
    }
    rows.push_back(row);
  }
  return rows;
}

// ---- values ----------------------------------------------------------------------------

TEST(DbfFormat, FixedFormattingRoundsTheShortestDecimalHalfAwayFromZero) {
  struct Case {
    double v;
    int dec;
    const char* want;
  } cases[] = {
      {2.675, 2, "2.68"},
      {1.005, 2, "1.01"},
      {-2.675, 2, "-2.68"},
      {2.125, 2, "2.13"},
      {0.5, 0, "1"},
      {-0.5, 0, "-1"},
      {-0.004, 2, "0.00"},
      {9.995, 2, "10.00"},
      {123.0, 0, "123"},
      {1e-7, 3, "0.000"},
      {1e20, 0, "100000000000000000000"},
      {0.1 + 0.2, 2, "0.30"},
      {12.5, 3, "12.500"},
      {-12.3456, 3, "-12.346"},
      {-0.05, 1, "-0.1"},
      {0.05, 1, "0.1"},
      {99999.9995, 3, "100000.000"},
      {99999.9994, 3, "99999.999"},
      {1e-300, 2, "0.00"},
      {-1234567890123.25, 1, "-1234567890123.3"},
      {9.2e18, 2, "9200000000000000000.00"},
      // Beyond 64-bit decimals: the same rounding on the shortest text's digits.
      {1e30, 2, "1000000000000000000000000000000.00"},
      {0.5, 20, "0.50000000000000000000"},
      {-2.675e-19, 20, "-0.00000000000000000027"},
      {-1e-25, 20, "0.00000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.v, c.dec), c.want) << c.v << " with " << c.dec;
}

TEST(DbfFormat, EncodeWritesTheFieldsFormAndRefusesWhatDoesNotFit) {
  auto codec437 = Codec::open(0x01);
  ASSERT_TRUE(codec437.is_ok());
  auto field = [](char type, int width, int dec = 0) {
    Field f;
    f.info.dbf_type = type;
    f.info.width = width;
    f.info.decimals = dec;
    f.info.fieldtype = std::string(1, type);
    return f;
  };
  struct Case {
    Field f;
    Value v;
    std::string want;  // the bytes, or the refusal's words after "!"
  } cases[] = {
      {field('C', 6), Value::string("é€"), "!cannot be written in code page cp437"},
      {field('C', 6), Value::string("Façade"),
       "Fa\x87"
       "ade"},
      {field('C', 6), Value::string("abc"), "abc   "},
      {field('C', 6), Value::string("abcdefg"), "!does not fit the field's 6 characters"},
      {field('C', 6), Value::string("abcdef   "), "abcdef"},
      {field('C', 6), Value::number(12.5), "12.5  "},
      {field('C', 6), Value::blank(DataType::String), "      "},
      {field('C', 6), Value::date({2020, 1, 2}), "!cannot be stored"},
      {field('N', 6, 2), Value::number(2.675), "  2.68"},
      {field('N', 6, 2), Value::number(-1.005), " -1.01"},
      {field('N', 6, 2), Value::number(1234.5), "!does not fit the field's 6 characters"},
      {field('N', 3, 2), Value::number(0.5), ".50"},
      {field('N', 6, 0), Value::string(" 42 "), "    42"},
      {field('N', 6, 0), Value::string("4x2"), "!is not a number"},
      {field('N', 6, 0), Value::blank(DataType::Number), "      "},
      {field('N', 6, 0), Value::number(NAN), "!not a finite number"},
      {field('F', 8, 3), Value::number(1.0 / 3), "   0.333"},
      {field('D', 8), Value::date({1999, 12, 31}), "19991231"},
      {field('D', 8), Value::date({2023, 2, 29}), "!not a valid date"},
      {field('D', 8), Value::string("19991231"), "!cannot be stored"},
      {field('L', 1), Value::logical(true), "T"},
      {field('L', 1), Value::logical(false), "F"},
      {field('I', 4), Value::number(-2), "\xFE\xFF\xFF\xFF"},
      {field('I', 4), Value::number(1.5), "!is not a whole number"},
      {field('I', 4), Value::number(3e9), "!does not fit"},
      {field('Y', 8), Value::number(1.2345, DataType::Currency), std::string("\x39\x30\0\0\0\0\0\0", 8)},
      {field('M', 10), Value::memo("x"), "!written through the memo file"},
      // 2000-01-01 is Julian day 2451545; 01:00 is 3600000 ms.
      {field('T', 8), Value::datetime({{2000, 1, 1}, 3600000}), std::string("\x59\x68\x25\0\x80\xEE\x36\0", 8)},
      {field('T', 8), Value::date({2000, 1, 1}), std::string("\x59\x68\x25\0\0\0\0\0", 8)},
      {field('T', 8), Value::datetime({}), "!not valid"},
      {field('T', 8), Value::string("2000-01-01"), "!cannot be stored"},
      {field('B', 8), Value::number(3.13), "\x0A\xD7\xA3\x70\x3D\x0A\x09\x40"},
      {field('B', 8), Value::string("3.13"), "\x0A\xD7\xA3\x70\x3D\x0A\x09\x40"},
      {field('B', 8), Value::string("x"), "!is not a number"},
  };
  for (const auto& c : cases) {
    // A refused value leaves the field's bytes as they were.
    const std::string before(static_cast<size_t>(c.f.info.width), '#');
    std::string out = before;
    Status r = encode_field(c.f, c.v, *codec437, out.data());
    const std::string& want = c.want;
    if (want[0] == '!') {
      ASSERT_FALSE(r.is_ok()) << c.f.info.dbf_type << " " << c.v.display();
      EXPECT_NE(r.message().find(want.substr(1)), std::string::npos) << r.message();
      EXPECT_EQ(out, before);
    } else {
      ASSERT_TRUE(r.is_ok()) << c.f.info.dbf_type << " " << c.v.display() << ": " << r.message();
      EXPECT_EQ(out, want) << c.f.info.dbf_type << " " << c.v.display();
    }
  }
}

TEST(DbfFormat, EveryListedCodePageOpens) {
  for (int id = 0; id < 256; ++id) {
    if (!code_page_of(static_cast<uint8_t>(id)).icu) continue;
    auto c = Codec::open(static_cast<uint8_t>(id));
    ASSERT_TRUE(c.is_ok()) << id << ": " << c.status().message();
    // Text beyond ASCII opens the converter: one that does not open gives an error.
    auto text = c->decode("\xC9\xE9");
    ASSERT_TRUE(text) << id;
    EXPECT_FALSE(text->empty()) << id;
  }
  auto c = Codec::open(0xC9);
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(*c->decode("\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_FALSE(Codec::open(0xEE).is_ok());
}

// ---- files written by other tools ---------------------------------------------------

// Runs the fixture script into `dir`; false when its tools are missing.
bool make_fixtures(const fs::path& dir) {
  std::string cmd = std::string("\"") + FU_SOURCE_DIR + "/tests/fixtures/dbf/make_fixtures.sh\" \"" + dir.string() +
                    "\" >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The table as dbfread reads it: one line per live record, fields joined by '|'.
std::string dbfread_dump(const fs::path& table, const std::string& encoding) {
  fs::path script = table.parent_path() / "dump.py";
  write_file(script,
             "import sys, dbfread\n"
             "t = dbfread.DBF(sys.argv[1], encoding=sys.argv[2], char_decode_errors='strict')\n"
             "for r in t:\n"
             "    print('|'.join('' if v is None else str(v) for v in r.values()))\n");
  std::string cmd = python() + " \"" + script.string() + "\" \"" + table.string() + "\" " + encoding;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) out += "[dbfread failed]";
  return out;
}

TEST_F(DbfTest, ReadsTablesWrittenByOtherTools) {
  if (!make_fixtures(dir_)) GTEST_SKIP() << "python3-dbf or ogr2ogr is missing";
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* file;
    std::vector<std::string> types;
    Rows rows;
  } cases[] = {
      {"l3_cp1252.dbf",
       {"ALPHA", "NUMERIC", "NUMERIC FLOAT", "DATE", "LOGICAL", "MEMO"},
       {{"Zoë Ångström", "12.5", "3.125", "02/29/2020", "True", "Café crème"},
        {"<blank>", "<blank>", "<blank>", "<blank>", "<blank>", "<blank>"},
        {"Müller", "-1234.56", "0.001", "12/31/1999", "False", "line one\r\nline two"}}},
      {"l3_cp437.dbf",
       {"ALPHA", "NUMERIC", "DATE", "LOGICAL"},
       {{"Façade ½", "42", "06/05/1987", "False"}, {"ÄÖÜ ß", "-3", "<blank>", "True"}}},
      {"vfp_cp1252.dbf",
       {"ALPHA", "NUMERIC", "NUMERIC FLOAT", "DATE", "LOGICAL", "MEMO", "LONG", "MONEY", "TIMESTAMP", "NUMERIC FLOAT"},
       {{"Crème", "1.5", "2.25", "02/29/2020", "True", "memo é text", "7", "1.2345", "03/04/2021 05:06:07", "2.5"},
        {"naïve", "-0.5", "100", "01/01/1970", "False", "<blank>", "-2000000000", "-99.99", "12/31/1999 23:59:59",
         "-0.125"}}},
      {"fp_cp437.DBF",
       {"ALPHA", "NUMERIC", "DATE", "LOGICAL", "MEMO"},
       {{"Señor", "99.5", "10/10/2010", "True", "Noël"}}},
      {"ogr.dbf", {"ALPHA", "ALPHA", "NUMERIC"}, {{"Zoë", "Malmö", "1.25"}, {"Björn", "Århus", "-20.5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto t = open_ok(dir_ / c.file);
    ASSERT_TRUE(t);
    std::vector<std::string> types;
    for (const auto& f : t->fields()) types.push_back(f.fieldtype);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(scan_all(*t), c.rows);
    EXPECT_EQ(t->record_count().value(), c.rows.size());
    // Random access agrees with the scan, past the deleted record too.
    auto last = t->read_record(c.rows.size() - 1);
    ASSERT_TRUE(last.is_ok()) << last.status().message();
    EXPECT_EQ((*last)[0].isblank() ? "<blank>" : (*last)[0].display(), c.rows.back()[0]);
    EXPECT_FALSE(t->read_record(c.rows.size()).is_ok());
  }
  // Blank values keep their field's type.
  auto t = open_ok(dir_ / "l3_cp1252.dbf");
  ASSERT_TRUE(t->rewind().is_ok());
  ASSERT_TRUE(t->advance().is_ok());
  EXPECT_EQ(t->get(3)->dataType(), "Date");
  EXPECT_EQ(t->get(1)->dataType(), "Number");
}

// Edits the first record: only the assigned fields' bytes and the date of last update change,
// and an independent reader sees the new values and everything else as before.
TEST_F(DbfTest, AnEditChangesOnlyTheAssignedBytesAndOtherToolsReadIt) {
  if (!make_fixtures(dir_)) GTEST_SKIP() << "python3-dbf or ogr2ogr is missing";
  fs::path table = dir_ / "l3_cp1252.dbf";
  std::string before = read_file(table), memo_before = read_file(dir_ / "l3_cp1252.dbt");
  {
    auto t = open_ok(table);
    ASSERT_TRUE(t->begin_edit().is_ok());
    ASSERT_TRUE(t->rewind().is_ok());
    EXPECT_TRUE(t->set(0, Value::string("ÉLAN")).is_ok());
    EXPECT_TRUE(t->set(1, Value::number(2.675)).is_ok());
    EXPECT_FALSE(t->set(0, Value::string("Łódź")).is_ok());  // not in cp1252
    EXPECT_FALSE(t->set(0, Value::string("thirteen char")).is_ok());
    EXPECT_FALSE(t->set(1, Value::number(123456.5)).is_ok());
    EXPECT_TRUE(t->set(5, Value::memo("Café crème")).is_ok());  // what the memo holds: no change
    ASSERT_TRUE(t->advance().is_ok());
    ASSERT_TRUE(t->advance().is_ok());  // past the deleted record, onto Müller
    EXPECT_EQ(t->record_number(), 3u);
    EXPECT_TRUE(t->set(3, Value::date({2001, 9, 11})).is_ok());
    EXPECT_TRUE(t->set(4, Value::blank(DataType::Logical)).is_ok());
    EXPECT_EQ(t->get(3)->display(), "09/11/2001");
    ASSERT_TRUE(t->commit().is_ok());
  }
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(read_file(dir_ / "l3_cp1252.dbt"), memo_before);
  std::string after = read_file(table);
  ASSERT_EQ(after.size(), before.size());
  // Offsets: header 225 bytes, record length 50; NAME at 1, QTY at 13, BORN at 31, OK at 39.
  auto changed = [&](size_t i) { return before[i] != after[i]; };
  std::vector<std::pair<size_t, size_t>> allowed = {
      {1, 4}, {225 + 1, 225 + 13}, {225 + 13, 225 + 21}, {225 + 3 * 50 + 31, 225 + 3 * 50 + 40}};
  for (size_t i = 0; i < before.size(); ++i) {
    bool ok = false;
    for (auto [a, b] : allowed) ok = ok || (i >= a && i < b);
    if (!ok) {
      EXPECT_FALSE(changed(i)) << "byte " << i << " changed";
    }
  }
  EXPECT_EQ(static_cast<unsigned char>(after[2]) >= 1 && static_cast<unsigned char>(after[2]) <= 12, true);
  EXPECT_EQ(dbfread_dump(table, "cp1252"),
            "ÉLAN|2.68|3.125|2020-02-29|True|Café crème\n"
            "|||||\n"
            "Müller|-1234.56|0.001|2001-09-11||line one\r\nline two\n");
}

// The Value path of a change: what a conversion does with a record the driver does not change in
// place (run_edit: read, change, set; a blank date source is skipped, a refused date kept).
void change_by_value(TableStore& t, const InPlaceChange& c, size_t from, size_t to) {
  Value v;
  if (!t.read(from, v)) return;
  if (c.kind == InPlaceChange::Kind::DateFromParts) {
    if (v.isblank()) return;
    if (auto d = date_from_parts(v.text(), c.month, c.day, c.year)) (void)t.set(to, Value::date(*d));
    return;
  }
  if (!v.isblank() && v.is_text()) {
    if (c.kind == InPlaceChange::Kind::Capitalize) {
      if (!capitalize_in_place(v.text_to_change())) return;
    } else {
      (c.kind == InPlaceChange::Kind::Upper ? upper_in_place : lower_in_place)(v.text_to_change());
    }
  }
  (void)t.set(to, v);
}

// The in-place changes against the Value path on the same records, in two code pages, in blocks
// small enough that some records straddle two: the files agree byte for byte after the commit, and
// the in-place path takes exactly the records of printable ASCII whose result it can write, leaving
// the others (other bytes, NUL padding, blanks, short texts, dates that are not dates) as they were.
TEST_F(DbfTest, InPlaceChangesStoreWhatTheValuePathStores) {
  struct Rec {
    std::string bytes;  // NAME C(8), DSTR C(6), DDATE D after the deletion flag; '*' first: deleted
    bool case_in_place, mmddyy_in_place, ddmmyy_in_place;
  };
  const std::vector<Rec> recs = {
      {"smith   120399        ", true, true, true},
      {"  o'neil01010019000101", true, true, true},       // leading blanks kept; a date replaced
      {"MIXED cA022999        ", true, false, false},     // no 29 February in 1999, no month 29
      {"                      ", false, false, false},    // blank: the Value path (a message, if any)
      {"caf\xe9   0229          ", false, false, false},  // beyond ASCII; a text cut short
      {std::string("ab\0\0\0\0\0\0", 8) + "12 399        ", false, false, false},  // NUL padding; a blank inside
      {"zz~{|}`@12319920991231", true, true, false},                               // no month 31
      {"*deleted12319919991231", false, false, false},
      {"ALREADY 12319919991231", true, true, false},  // in place and unchanged
      {"\x7f"
       "bc     "
       "1231aa        ",
       false, false, false},
      {"lower   311299        ", true, false, true},
      {"3rd'x,y-              ", true, false, false},  // a word that begins with a digit keeps it; punctuation parts
      {"'tis a 1              ", true, false, false},
  };
  std::vector<std::string> bytes;
  bytes.reserve(recs.size());
  for (const Rec& r : recs) bytes.push_back(r.bytes);
  struct Run {
    InPlaceChange change;
    size_t from, to;
    bool Rec::*taken;
  };
  const Run runs[] = {
      {{InPlaceChange::Kind::Upper}, 0, 0, &Rec::case_in_place},
      {{InPlaceChange::Kind::Lower}, 0, 0, &Rec::case_in_place},
      {{InPlaceChange::Kind::Capitalize}, 0, 0, &Rec::case_in_place},
      {{InPlaceChange::Kind::DateFromParts, 1, 3, 5}, 1, 2, &Rec::mmddyy_in_place},
      {{InPlaceChange::Kind::DateFromParts, 3, 1, 5}, 1, 2, &Rec::ddmmyy_in_place},
  };
  for (uint8_t ldid : {uint8_t{0x03}, uint8_t{0x01}}) {
    const std::string table = make_dbf(0x03, ldid, {{"NAME", 'C', 8}, {"DSTR", 'C', 6}, {"DDATE", 'D', 8}}, bytes);
    for (const Run& run : runs) {
      std::string got[2];
      for (int in_place = 0; in_place < 2; ++in_place) {
        const fs::path p = dir_ / (std::to_string(in_place) + ".dbf");
        write_file(p, table);
        auto r = open_store(p, OpenOptions{.block_size = 64});
        ASSERT_TRUE(r.is_ok()) << r.status().message();
        TableStore& t = **r;
        ASSERT_TRUE(t.begin_edit().is_ok());
        ASSERT_TRUE(t.rewind().is_ok());
        for (size_t k = 0; !t.at_end(); ++k) {
          while (recs[k].bytes[0] == '*') ++k;
          const bool want = recs[k].*run.taken;
          const bool took = in_place == 1 && t.change_in_place(run.change, run.from, run.to);
          if (in_place == 1) {
            EXPECT_EQ(took, want) << "record " << k << " in code page " << int{ldid};
          }
          if (!took) change_by_value(t, run.change, run.from, run.to);
          ASSERT_TRUE(t.advance().is_ok());
        }
        ASSERT_TRUE(t.commit().is_ok());
        got[in_place] = read_file(p);
      }
      EXPECT_EQ(got[1], got[0]) << "code page " << int{ldid} << ", change " << static_cast<int>(run.change.kind);
      EXPECT_NE(got[1], table);
    }
  }
}

// The zero fill in place against the Value path (the button's: a blank source is refused, a
// number filled and its last six stored) on the same records, into a C(6), a C(8) and a C(5)
// field, from an N(17) and an N(8,2): the files agree byte for byte, the refusals word for word,
// and the driver takes exactly the whole numbers from 0 to 999999 written as blanks and ASCII
// digits, into a field that holds six characters.
TEST_F(DbfTest, ZeroFillInPlaceStoresWhatTheValuePathStores) {
  struct Rec {
    std::string z6, n17, n82;  // the C(6) target's and the two sources' bytes; the others start blank; '*': deleted
    int filled;                // how many of the four fills below the driver takes
    int filled_assumed = -1;   // the same where cp1252 is only assumed, when it differs
  };
  const Rec recs[] = {
      {"      ", "               42", "   12.00", 2},       {"abc   ", "00000000000000000", "    0.00", 2},
      {"999999", "           999999", "  999.99", 2},        // already there: in place, unchanged
      {"      ", "          1000000", "    1.50", 0},        // more than six digits; a fraction
      {"      ", "              -12", "   -1.00", 0},        // negative
      {"      ", "                 ", "        ", 0},        // blanks
      {"      ", "12               ", "12.00   ", 2},        // left-aligned
      {"      ", "             12.5", "      12", 1},        // a fraction in an N(17,0); digits alone in an N(8,2)
      {"      ", "    1 2          ", "1e3     ", 0},        // not a number; an exponent
      {"      ", "*****************", "********", 0},        // null markers
      {"      ", "            +1234", "  +12.00", 0},        // a sign
      {"caf\xe9  ", "1234567890123456 ", "       7", 1, 0},  // 16 digits; a target beyond ASCII
      {"*\xe9l  ", "               12", "      12", 0},      // deleted
  };
  std::vector<std::string> bytes;
  for (const Rec& r : recs) bytes.push_back(r.z6 + r.n17 + r.n82 + "        " + "     ");
  const InPlaceChange fill{InPlaceChange::Kind::ZeroFill};
  const auto filled_by_value = [](TableStore& t, size_t from, size_t to) -> Status {
    Value v;
    if (Status s = t.read(from, v); !s) return s;
    if (v.isblank()) return Status::error("blank");
    const Result<double> n = v.is_numeric() ? Result<double>(v.number()) : numval(v.display());
    if (!n) return n.status();
    const Result<std::string> seven = format("W7,EZ", Value::number(*n));
    if (!seven) return seven.status();
    return t.set(to, Value::string(substr(*seven, 2, 6)));
  };
  const std::pair<size_t, size_t> runs[] = {{1, 0}, {1, 3}, {1, 4}, {2, 0}};
  // cp1252 assumed (no code page named) and cp437 declared: a target beyond ASCII is changed only
  // in the second.
  for (uint8_t ldid : {uint8_t{0x00}, uint8_t{0x01}}) {
    const std::string table = make_dbf(
        0x03, ldid, {{"Z6", 'C', 6}, {"N17", 'N', 17}, {"N82", 'N', 8, 2}, {"Z8", 'C', 8}, {"Z5", 'C', 5}}, bytes);
    std::string got[2], refused[2];
    for (int in_place = 0; in_place < 2; ++in_place) {
      const fs::path p = dir_ / (std::to_string(in_place) + ".dbf");
      write_file(p, table);
      auto r = open_store(p, OpenOptions{.block_size = 64});
      ASSERT_TRUE(r.is_ok()) << r.status().message();
      TableStore& t = **r;
      ASSERT_TRUE(t.begin_edit().is_ok());
      std::vector<int> filled(std::size(recs));
      for (auto [from, to] : runs) {
        ASSERT_TRUE(t.rewind().is_ok());
        for (size_t k = 0; !t.at_end(); ++k) {
          while (recs[k].z6[0] == '*') ++k;
          const bool took = in_place == 1 && t.change_in_place(fill, from, to);
          filled[k] += took ? 1 : 0;
          if (!took)
            if (Status st = filled_by_value(t, from, to); !st)
              refused[in_place] += std::to_string(k) + " " + std::to_string(to) + ": " + st.message() + "\n";
          ASSERT_TRUE(t.advance().is_ok());
        }
      }
      ASSERT_TRUE(t.commit().is_ok());
      got[in_place] = read_file(p);
      if (in_place == 1) {
        for (size_t k = 0; k < std::size(recs); ++k)
          EXPECT_EQ(filled[k], ldid == 0 && recs[k].filled_assumed >= 0 ? recs[k].filled_assumed : recs[k].filled)
              << "record " << k << " in code page " << int{ldid};
      }
    }
    EXPECT_EQ(got[1], got[0]) << "code page " << int{ldid};
    EXPECT_EQ(refused[1], refused[0]) << "code page " << int{ldid};
    EXPECT_NE(got[1], table);
  }
}

TEST_F(DbfTest, FoxProEditsBinaryFieldsAndKeepsTheRest) {
  if (!make_fixtures(dir_)) GTEST_SKIP() << "python3-dbf or ogr2ogr is missing";
  fs::path table = dir_ / "vfp_cp1252.dbf";
  {
    auto t = open_ok(table);
    ASSERT_TRUE(t->begin_edit().is_ok());
    ASSERT_TRUE(t->rewind().is_ok());
    ASSERT_TRUE(t->advance().is_ok());
    EXPECT_TRUE(t->set(6, Value::number(123456, DataType::LongInt)).is_ok());
    EXPECT_TRUE(t->set(7, Value::number(-0.00005)).is_ok());  // rounds to -0.0001
    EXPECT_TRUE(t->set(0, Value::string("ÀÉÎ")).is_ok());
    EXPECT_FALSE(t->set(8, Value::datetime({})).is_ok());
    EXPECT_TRUE(t->set(8, Value::datetime({{2000, 1, 1}, 3600000})).is_ok());
    EXPECT_TRUE(t->set(9, Value::number(3.13)).is_ok());
    ASSERT_TRUE(t->commit().is_ok());
  }
  EXPECT_EQ(dbfread_dump(table, "cp1252"),
            "Crème|1.5|2.25|2020-02-29|True|memo é text|7|1.2345|2021-03-04 05:06:07|2.5\n"
            "ÀÉÎ|-0.5|100.0|1970-01-01|False||123456|-0.0001|2000-01-01 01:00:00|3.13\n");
}

// ---- damaged and foreign files ----------------------------------------------------------

TEST_F(DbfTest, DamagedFilesDoNotOpenAndSayWhy) {
  const std::string good = make_dbf(0x03, 0x03, {{"NAME", 'C', 5}, {"N", 'N', 4, 1}}, {"abcde 1.5", "xy    2.0"});
  auto with = [&](size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"", "the file is empty"},
      {good.substr(0, 20), "too short to be a table"},
      {with(0, "\x02"), "not a DBF table of a known version"},
      {good.substr(0, 97 + 10 + 5), "the file is shorter than its header says (1 of 2 records)"},
      {with(10, std::string("\x0B\x00", 2)), "record length (11 bytes) disagrees"},
      {with(8, std::string("\x50\x00", 2)), "run past the end of the header"},
      {with(8, std::string("\x00\xFF", 2)), "shorter than its header (118 of 65280 bytes)"},
      {with(8, std::string("\x40\x00", 2)), "no end marker"},
      {with(96, " "), "run past the end of the header"},
      {with(32 + 11, "Q"), "type Q, which is not supported"},
      {with(64 + 16, "\x21"), "width 33"},
      {with(32 + 16, std::string("\x00", 1)), "width 0"},
      {with(32, std::string(11, '\0')), "has no name"},
      {with(29, "\xEE"), "language driver 0xEE"},
      {with(32, "\x0D"), "no fields"},
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / "bad.dbf";
    write_file(p, c.bytes);
    auto r = open_dbf(p);
    ASSERT_FALSE(r.is_ok()) << c.reason;
    EXPECT_NE(r.status().message().find(c.reason), std::string::npos) << r.status().message();
  }
  // The end marker 0x1A is optional.
  write_file(dir_ / "ok.dbf", good.substr(0, good.size() - 1));
  auto t = open_ok(dir_ / "ok.dbf");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->record_count().value(), 2u);
}

TEST_F(DbfTest, BadValuesAndMemoReferencesReadAsErrorsNotCrashes) {
  std::string dbt(512, '\0');
  dbt += std::string("hello\x1A\x1A", 7);
  dbt.resize(1024, '\0');
  write_file(dir_ / "m.dbt", dbt);
  write_file(dir_ / "m.dbf", make_dbf(0x83, 0x03, {{"NOTE", 'M', 10}, {"D", 'D', 8}, {"N", 'N', 3}},
                                      {"1         20230229abc", "99        00000000 12", "x         20230101   "}));
  auto t = open_ok(dir_ / "m.dbf");
  ASSERT_TRUE(t);
  auto rows = scan_all(*t);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "hello");
  EXPECT_NE(rows[0][1].find("not a valid date"), std::string::npos);
  EXPECT_NE(rows[0][2].find("not a number"), std::string::npos);
  EXPECT_NE(rows[1][0].find("outside the memo file"), std::string::npos);
  EXPECT_EQ(rows[1][1], "<blank>");
  EXPECT_NE(rows[2][0].find("not a block number"), std::string::npos);
  EXPECT_FALSE(t->read_record(1).is_ok());
  fs::remove(dir_ / "m.dbt");
  auto missing = open_dbf(dir_ / "m.dbf");
  ASSERT_FALSE(missing.is_ok());
  EXPECT_NE(missing.status().message().find("memo file \"m.dbt\" is missing"), std::string::npos);
}

// ---- deleted records and random access ----------------------------------------------

TEST_F(DbfTest, DeletedRecordsAreSkippedCountedOutAndKept) {
  std::vector<std::string> recs;
  for (int i = 0; i < 5000; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "%06d", i);
    recs.push_back(i % 3 == 1 ? std::string("*") + b : b);
  }
  write_file(dir_ / "d.dbf", make_dbf(0x03, 0x01, {{"K", 'C', 6}}, recs));
  std::string before = read_file(dir_ / "d.dbf");
  // A small block size makes records straddle blocks.
  // The three opens share what a host keeps between tables.
  const auto memory = new_store_memory();
  auto r = open_store(dir_ / "d.dbf", OpenOptions{.block_size = 1000, .memory = memory});
  ASSERT_TRUE(r.is_ok());
  auto& t = **r;
  std::vector<std::string> live;
  for (int i = 0; i < 5000; ++i)
    if (i % 3 != 1) live.push_back(recs[static_cast<size_t>(i)]);
  EXPECT_EQ(t.record_count().value(), live.size());
  for (uint64_t i : {uint64_t{0}, uint64_t{1}, uint64_t{1023}, uint64_t{1024}, uint64_t{2500}, live.size() - 1}) {
    auto v = t.read_record(i);
    ASSERT_TRUE(v.is_ok()) << i;
    EXPECT_EQ((*v)[0].text(), live[i]) << i;
  }
  ASSERT_TRUE(t.begin_edit().is_ok());
  size_t n = 0;
  for (Status s = t.rewind(); s && !t.at_end(); s = t.advance()) {
    EXPECT_EQ(t.get(0)->text(), live[n]);
    EXPECT_TRUE(t.set(0, Value::string("x" + live[n].substr(1))).is_ok());
    ++n;
  }
  EXPECT_EQ(n, live.size());
  auto mid = t.read_record(2500);  // sees the edit in progress
  ASSERT_TRUE(mid.is_ok());
  EXPECT_EQ((*mid)[0].text(), "x" + live[2500].substr(1));
  ASSERT_TRUE(t.commit().is_ok());
  std::string after = read_file(dir_ / "d.dbf");
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    size_t at = 32 + 32 + 1 + i * 7;
    EXPECT_EQ(after.substr(at, 1), before.substr(at, 1));
    EXPECT_EQ(after[at + 1] == 'x', recs[i][0] != '*') << i;
    EXPECT_EQ(after.substr(at + 2, 5), before.substr(at + 2, 5));
  }
  // An edit that scans before anything counts: the index its scan builds serves the count and
  // random reads after the commit.
  auto again = open_store(dir_ / "d.dbf", OpenOptions{.block_size = 1000, .memory = memory});
  ASSERT_TRUE(again.is_ok());
  auto& u = **again;
  ASSERT_TRUE(u.begin_edit().is_ok());
  for (Status s = u.rewind(); s && !u.at_end(); s = u.advance())
    EXPECT_TRUE(u.set(0, Value::string("y" + u.get(0)->text().substr(1))).is_ok());
  ASSERT_TRUE(u.commit().is_ok());
  EXPECT_EQ(u.record_count().value(), live.size());
  for (uint64_t i : {uint64_t{0}, uint64_t{1023}, uint64_t{1024}, uint64_t{2049}, live.size() - 1}) {
    auto v = u.read_record(i);
    ASSERT_TRUE(v.is_ok()) << i;
    EXPECT_EQ((*v)[0].text(), "y" + live[i].substr(1)) << i;
  }
  EXPECT_FALSE(u.read_record(live.size()).is_ok());
  // Another program deletes a record in place: a store opened afterwards counts the file anew.
  {
    std::fstream f(dir_ / "d.dbf", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(32 + 32 + 1);  // the first record's deletion flag
    f.put('*');
  }
  auto third = open_store(dir_ / "d.dbf", OpenOptions{.block_size = 1000, .memory = memory});
  ASSERT_TRUE(third.is_ok());
  EXPECT_EQ((**third).record_count().value(), live.size() - 1);
}

// A count that cannot read the file to its end fails, naming the damage, and nothing of it is
// kept: once the file reads again, the same store counts every record.
TEST_F(DbfTest, ACountCutShortFailsAndIsNotKept) {
  const std::vector<std::string> recs = {"000001", "*00002", "000003", "000004", "000005"};
  const std::string whole = make_dbf(0x03, 0x01, {{"K", 'C', 6}}, recs);
  write_file(dir_ / "c.dbf", whole);
  auto r = open_store(dir_ / "c.dbf", OpenOptions{.memory = new_store_memory()});
  ASSERT_TRUE(r.is_ok());
  std::filesystem::resize_file(dir_ / "c.dbf", 32 + 32 + 1 + 2 * 7);  // two records left
  const Result<uint64_t> cut = (**r).record_count();
  ASSERT_FALSE(cut.is_ok()) << "a count of the records read: " << *cut;
  EXPECT_EQ(cut.status().kind(), Failure::Damaged);
  EXPECT_NE(cut.status().message().find("shorter than its header says"), std::string::npos) << cut.status().message();
  EXPECT_FALSE((**r).read_record(0).is_ok());
  write_file(dir_ / "c.dbf", whole);
  EXPECT_EQ((**r).record_count().value(), 4u);
  auto v = (**r).read_record(1);
  ASSERT_TRUE(v.is_ok());
  EXPECT_EQ((*v)[0].text(), "000003");
}

// ---- the edit protocol --------------------------------------------------------------------

TEST_F(DbfTest, ASecondEditorIsRefusedInThisProcessAndAnother) {
  write_file(dir_ / "l.dbf", make_dbf(0x03, 0x03, {{"C", 'C', 3}}, {"abc"}));
  auto a = open_ok(dir_ / "l.dbf");
  auto b = open_ok(dir_ / "l.dbf");
  ASSERT_TRUE(a->begin_edit().is_ok());
  Status refused = b->begin_edit();
  EXPECT_EQ(refused.message(), "the table is being changed by another program.");
  ASSERT_TRUE(a->rewind().is_ok());
  ASSERT_TRUE(a->set(0, Value::string("one")).is_ok());
  ASSERT_TRUE(a->commit().is_ok());
  // b read the old file; its edit now reopens the new one.
  ASSERT_TRUE(b->begin_edit().is_ok());
  ASSERT_TRUE(b->rewind().is_ok());
  EXPECT_EQ(b->get(0)->text(), "one");
  b->rollback();

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto r = open_dbf(dir_ / "l.dbf");
    bool ok = r && (*r)->begin_edit() && (*r)->rewind() && (*r)->set(0, Value::string("two"));
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    _exit(ok && (*r)->commit() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto d = open_ok(dir_ / "l.dbf");
  EXPECT_FALSE(d->begin_edit().is_ok());
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto e = open_ok(dir_ / "l.dbf");
  ASSERT_TRUE(e->rewind().is_ok());
  EXPECT_EQ(e->get(0)->text(), "two");
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(DbfTest, ReadOnlyTablesAreRefused) {
  write_file(dir_ / "r.dbf", make_dbf(0x03, 0x03, {{"C", 'C', 3}}, {"abc"}));
  fs::permissions(dir_ / "r.dbf", fs::perms::owner_read);
  auto t = open_ok(dir_ / "r.dbf");
  EXPECT_EQ(t->begin_edit().message(), "the table is read-only.");
  EXPECT_FALSE(t->editing());
}

TEST_F(DbfTest, ADiskFaultRollsBackAndLeavesNothingBehind) {
  std::vector<std::string> recs(20000, "0123456789");
  write_file(dir_ / "f.dbf", make_dbf(0x03, 0x03, {{"C", 'C', 10}}, recs));
  std::string before = read_file(dir_ / "f.dbf");
  // Blocks of 4 KiB go through the writer thread; the whole table in one block is written at its
  // flush, without it.
  struct Run {
    uint64_t block_size;
    int fail_at;
  };
  std::vector<Run> runs;
  for (int fail_at : {0, 1, 3, 6}) runs.push_back({4096, fail_at});
  for (int fail_at : {0, 1}) runs.push_back({BlockFile::kBlockSize, fail_at});
  for (const Run& run : runs) {
    const int fail_at = run.fail_at;
    for (int err : {ENOSPC, EIO}) {
      // The writes, copies and fsyncs of the edit, counted.
      testing::FaultEnv env(testing::FaultEnv::nth(fail_at, err, {"pwrite", "copy_file_range", "fsync"}));
      auto r = open_store(dir_ / "f.dbf", OpenOptions{.block_size = run.block_size, .env = &env});
      ASSERT_TRUE(r.is_ok());
      auto& t = **r;
      ASSERT_TRUE(t.begin_edit().is_ok());
      Status s;
      for (s = t.rewind(); s && !t.at_end(); s = t.advance()) {
        if (t.record_number() % 2 == 0) {
          EXPECT_TRUE(t.set(0, Value::string("changed")).is_ok());
        }
      }
      if (s) s = t.commit();
      ASSERT_FALSE(s.is_ok()) << fail_at;
      EXPECT_EQ(s.message(),
                err == ENOSPC ? "the disk is full." : "the disk could not be read or written (input/output error).");
      EXPECT_FALSE(t.editing());
      EXPECT_TRUE(temps().empty());
      EXPECT_EQ(read_file(dir_ / "f.dbf"), before);
    }
  }
}

// A program that writes the table without taking a lock, while an edit runs: whatever it changed
// (a byte in place, an appended record, the file replaced), the commit replaces nothing and says
// so, and the table keeps what that program wrote.
TEST_F(DbfTest, AChangeByAProgramThatTakesNoLockFailsTheCommit) {
  const std::string original = make_dbf(0x03, 0x03, {{"C", 'C', 3}}, {"abc", "def"});
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"a byte in place",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 2));
         f.put('Z');
       }},
      {"a record appended",
       [&](const fs::path& p) {
         write_file(p, make_dbf(0x03, 0x03, {{"C", 'C', 3}}, {"abc", "def", "ghi"}));
       }},
      {"the file replaced",
       [&](const fs::path& p) {
         write_file(fs::path(p) += ".new", original);
         fs::rename(fs::path(p) += ".new", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir_ / "c.dbf";
    write_file(p, original);
    auto t = open_ok(p);
    ASSERT_TRUE(t->begin_edit().is_ok());
    ASSERT_TRUE(t->rewind().is_ok());
    ASSERT_TRUE(t->set(0, Value::string("xyz")).is_ok());
    // The writer's change must show in the modification time even on a coarse clock.
    struct timespec pause {
      0, 20'000'000
    };
    ::nanosleep(&pause, nullptr);
    c.change(p);
    const std::string changed = read_file(p);
    Status s = t->commit();
    EXPECT_EQ(s.kind(), Failure::ChangedByAnother);
    EXPECT_EQ(s.message(), "the table was changed by another program during the conversion.");
    EXPECT_FALSE(t->editing());
    EXPECT_EQ(read_file(p), changed);
    EXPECT_TRUE(temps().empty());
  }
}

// Each call of an edit fails in turn: before the rename the table stays byte for byte as it was,
// with the shared wording of the errno and no temporary file; a failed folder fsync after it is
// reported as a change in place that may not be on the disk.
TEST_F(DbfTest, EveryFailingCallOfAnEditLeavesTheTableBeforeOrReportsItAfter) {
  std::vector<std::string> recs;
  recs.reserve(3000);
  for (int i = 0; i < 3000; ++i) recs.push_back("rec" + std::to_string(i));
  const fs::path p = dir_ / "e.dbf";
  const std::string before = make_dbf(0x03, 0x03, {{"C", 'C', 10}}, recs);
  std::optional<std::string> at_install;
  auto edit = [&](Env& env) {
    write_file(p, before);
    auto r = open_store(p, OpenOptions{.block_size = 4096, .env = &env});
    EXPECT_TRUE(r.is_ok());
    auto& t = **r;
    Status s = t.begin_edit();
    // The first half of the records change; the rest of the file is copied at the commit.
    for (s = s ? t.rewind() : s; s && !t.at_end(); s = t.advance()) {
      if (t.record_number() <= 1500) {
        EXPECT_TRUE(t.set(0, Value::string("changed")).is_ok());
      }
    }
    // Called once the new table is in place, before its folder is flushed.
    at_install.reset();
    if (s) s = t.commit([&] { at_install = read_file(p); });
    EXPECT_FALSE(t.editing());
    EXPECT_EQ(at_install.has_value(), s.is_ok() || s.kind() == Failure::NotDurable) << s.message();
    return s;
  };
  // Every call the edit makes through its Env is counted: the reads of the table, the copy's
  // creation, writes and copies (some from the writer thread), its fsync and mode, the rename and
  // the folder's fsync.
  testing::FaultEnv clean;
  ASSERT_TRUE(edit(clean).is_ok());
  const std::string after = read_file(p);
  ASSERT_NE(after, before);
  EXPECT_EQ(at_install, after);
  std::set<std::string> failed;
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    const int err = fail_at % 2 ? ENOSPC : EIO;
    testing::FaultEnv env(testing::FaultEnv::nth(fail_at, err));
    const Status s = edit(env);
    EXPECT_TRUE(temps().empty());
    if (env.failed().empty()) {
      EXPECT_TRUE(s.is_ok());
      EXPECT_EQ(read_file(p), after);
      break;
    }
    failed.insert(env.failed());
    if (env.failed() == "fsync_dir") {
      EXPECT_EQ(s.kind(), Failure::NotDurable);
      EXPECT_EQ(s.message(), std::string("the folder could not be flushed to the disk (") + std::strerror(err) + ").");
      EXPECT_EQ(read_file(p), after);
      EXPECT_EQ(at_install, after);
    } else {
      EXPECT_EQ(s.message(),
                err == EIO ? "the disk could not be read or written (input/output error)." : "the disk is full.")
          << env.failed();
      EXPECT_EQ(read_file(p), before) << env.failed();
    }
  }
  EXPECT_EQ(failed, (std::set<std::string>{"open", "pread", "pwrite", "copy_file_range", "fsync", "fchmod", "rename",
                                           "fsync_dir"}));
}

// An access ACL as the kernel stores it in system.posix_acl_access: version 2, then (tag, perm,
// id) entries in tag order: user::rw, user:1234:rw, group::r, group:2345:rw, mask::rw, other::r.
std::string acl_bytes() {
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 6, 1234},       {0x04, 4, 0xFFFFFFFF},
                 {0x08, 6, 2345},       {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
  std::string out("\x02\0\0\0", 4);
  for (const auto& e : entries) {
    const unsigned char b[8] = {static_cast<unsigned char>(e.tag),      static_cast<unsigned char>(e.tag >> 8),
                                static_cast<unsigned char>(e.perm),     0,
                                static_cast<unsigned char>(e.id),       static_cast<unsigned char>(e.id >> 8),
                                static_cast<unsigned char>(e.id >> 16), static_cast<unsigned char>(e.id >> 24)};
    out.append(reinterpret_cast<const char*>(b), sizeof b);
  }
  return out;
}

std::optional<std::string> xattr_of(const fs::path& p, const char* name) {
  char buf[256];
  const ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// An Env whose fsetxattr is refused, as a security attribute is to a user without the privilege.
class NoXattrEnv final : public Env {
 public:
  int fsetxattr(int /*fd*/, const char* /*name*/, const void* /*value*/, size_t /*size*/) override {
    errno = EPERM;
    return -1;
  }
};

// The copy takes the table's ACL and extended attributes (the mode's group bits stay the mask);
// an attribute that cannot be set on the copy refuses the edit before anything is written.
TEST_F(DbfTest, TheCopyKeepsTheAclAndExtendedAttributesOrTheEditIsRefused) {
  const fs::path p = dir_ / "x.dbf";
  const std::string before = make_dbf(0x03, 0x03, {{"C", 'C', 10}}, {"abc", "def"});
  write_file(p, before);
  const std::string acl = acl_bytes();
  if (::setxattr(p.c_str(), "user.note", "hello", 5, 0) != 0 ||
      ::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no user attributes or ACLs: " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0664u);
  auto edit = [&](Env* env) {
    auto r = open_store(p, OpenOptions{.env = env});
    EXPECT_TRUE(r.is_ok());
    auto& t = **r;
    Status s = t.begin_edit();
    for (Status m = s ? t.rewind() : s; m && !t.at_end(); m = t.advance()) EXPECT_TRUE(t.set(0, Value::string("x")));
    return s ? t.commit() : s;
  };
  NoXattrEnv refusing;
  const Status refused = edit(&refusing);
  // Which attribute it names first is the file system's order of them.
  EXPECT_TRUE(refused.message().starts_with("its extended attribute \"")) << refused.message();
  EXPECT_TRUE(refused.message().ends_with(
      "\" cannot be kept on a new copy of it (Operation not permitted), and the table would lose it if it were "
      "replaced."))
      << refused.message();
  EXPECT_EQ(read_file(p), before);
  EXPECT_TRUE(temps().empty());
  ASSERT_TRUE(edit(nullptr).is_ok());
  EXPECT_NE(read_file(p), before);
  EXPECT_EQ(xattr_of(p, "user.note"), "hello");
  EXPECT_EQ(xattr_of(p, "system.posix_acl_access"), acl);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// A child edits a large table and is killed at many points: the table reads back as it was or
// with every change, and the next edit clears the dead child's temporary file.
TEST_F(DbfTest, AKilledEditorLeavesTheTableWholeOldOrNew) {
  const int n = 200000;
  std::vector<std::string> recs;
  recs.reserve(n);
  for (int i = 0; i < n; ++i) recs.push_back("aaaaaaaa" + std::to_string(i % 10));
  fs::path table = dir_ / "big.dbf";
  write_file(table, make_dbf(0x03, 0x03, {{"C", 'C', 8}, {"N", 'N', 1}}, recs));
  const std::string before = read_file(table);
  std::string after;
  int outcomes[2] = {0, 0};
  for (int round = 0; round < 12; ++round) {
    write_file(table, before);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(progress[0]);
      auto r = open_dbf(table);
      if (!r || !(*r)->begin_edit()) _exit(2);
      auto& t = **r;
      int k = 0;
      for (Status s = t.rewind(); s && !t.at_end(); s = t.advance()) {
        if (!t.set(0, Value::string("bbbbbbbb"))) _exit(3);
        if (++k % 20000 == 0) (void)!::write(progress[1], "p", 1);
      }
      (void)!::write(progress[1], "c", 1);
      _exit(t.commit() ? 0 : 4);
    }
    ::close(progress[1]);
    // Rounds kill before the scan's first mark, at a mark during the scan, or after a short
    // delay into the commit.
    int marks = round % 11, seen = 0;
    char c;
    while (seen < marks && ::read(progress[0], &c, 1) == 1) ++seen;
    if (round >= 10) usleep(static_cast<useconds_t>((round - 9) * 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    std::string now = read_file(table);
    if (now == before) {
      ++outcomes[0];
      continue;
    }
    if (after.empty()) {
      // The fully changed table: every C field rewritten, the date of last update new.
      ASSERT_EQ(now.size(), before.size());
      after = now;
    }
    EXPECT_EQ(now, after) << "round " << round << ": the table is neither the old nor the new one";
    ++outcomes[1];
  }
  EXPECT_GT(outcomes[0], 0);
  // The next editor removes what the killed ones left.
  auto t = open_ok(table);
  ASSERT_TRUE(t->begin_edit().is_ok());
  t->rollback();
  EXPECT_TRUE(temps().empty());
}

// ---- the damaged-file corpus -----------------------------------------------------------------

TEST(DbfCorpus, EveryDamagedFileOpensOrIsRefusedCleanly) {
  fs::path corpus = fs::path(FU_SOURCE_DIR) / "tests/fuzz/corpus";
  if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus";
  int files = 0;
  for (const auto& e : fs::directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    ++files;
    auto r = open_dbf(e.path());
    if (!r) {
      EXPECT_FALSE(r.status().message().empty()) << e.path();
      continue;
    }
    auto& t = **r;
    for (Status s = t.rewind(); s && !t.at_end(); s = t.advance())
      for (size_t i = 0; i < t.fields().size(); ++i) (void)t.get(i);
    const Result<uint64_t> n = t.record_count();
    if (!n) {
      EXPECT_FALSE(n.status().message().empty()) << e.path();
    }
    for (uint64_t i = 0; n && i < std::min<uint64_t>(*n, 64); ++i) (void)t.read_record(i);
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace fu::dbf
