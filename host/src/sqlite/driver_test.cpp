// The SQLite driver on tables made by the sqlite3 shell: type mapping, values, table selection,
// damaged files, hostile names, edits read back by the shell, locking and killed edits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <functional>
#include <thread>

#include "fu/host/cursor.h"
#include "fu/host/store.h"
#include "fu/host/value_functions.h"
#include "fu/testing/scoped_env.h"
#include "sqlite/tables.h"
#include "testing/fault_env.h"
#include "testing/sqlite_test_util.h"

namespace fu {
namespace {

using testing::file_bytes;
using testing::sqlite3_shell;
using testing::stray_files;
using testing::TempDir;
using testing::write_bytes;

class SqliteDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir();
    ASSERT_TRUE(testing::make_sqlite_fixtures(fixtures_->path()));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  // A private copy of fixture `name`, for tests that change it.
  std::filesystem::path copy_of(const std::string& name) {
    auto to = dir_ / name;
    std::filesystem::copy_file(fixtures_->path() / name, to);
    return to;
  }
  static std::filesystem::path fixture(const std::string& name) { return fixtures_->path() / name; }

  static StoreSettings with_env(Env* env) {
    StoreSettings settings;
    settings.env = env;
    return settings;
  }
  // Opened with `env` (the system when null).
  static std::unique_ptr<TableStore> open_ok(const std::filesystem::path& p, Env* env = nullptr) {
    auto s = open_sqlite(p, nullptr, with_env(env));
    EXPECT_TRUE(s) << p << ": " << s.status().message();
    return s ? std::move(*s) : nullptr;
  }
  static size_t field(const TableStore& s, const std::string& name) {
    for (size_t i = 0; i < s.fields().size(); ++i)
      if (s.fields()[i].name == name) return i;
    ADD_FAILURE() << "no field " << name;
    return 0;
  }
  // A database at `p` with a log whose table t holds 30,000 texts of 150 characters (about 1,200
  // pages: an edit of every record commits more than the 1,000 frames that checkpoint a log).
  static void make_log_db(const std::filesystem::path& p) {
    ASSERT_EQ(sqlite3_shell(p,
                            "PRAGMA journal_mode=WAL; CREATE TABLE t(name TEXT);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000)"
                            " INSERT INTO t SELECT printf('%0150d', i) FROM n"),
              "wal\n");
  }
  // The name of table t's first record, as connection db reads it now.
  static std::string first_name_in(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM t ORDER BY rowid LIMIT 1", -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return out;
  }
  // Positions `s` on its n-th record (1-based).
  static void go_to(TableStore& s, uint64_t n) {
    ASSERT_TRUE(s.rewind());
    while (!s.at_end() && s.record_number() < n) ASSERT_TRUE(s.advance());
    ASSERT_FALSE(s.at_end());
  }

  static TempDir* fixtures_;
  TempDir tmp_;
  const std::filesystem::path& dir_ = tmp_.path();
};
TempDir* SqliteDriver::fixtures_ = nullptr;

TEST_F(SqliteDriver, FieldTypesFollowTheDeclaredType) {
  struct Case {
    const char* column;
    const char* fieldtype;
    DataType type;
  } cases[] = {
      {"c_smallint", "SHORT", DataType::SmallInt},
      {"c_int2", "SHORT", DataType::SmallInt},
      {"c_tinyint", "SHORT", DataType::SmallInt},
      {"c_bigint", "LONG", DataType::LongInt},
      {"c_integer", "LONG", DataType::LongInt},
      {"c_point", "LONG", DataType::LongInt},
      {"c_varchar", "ALPHA", DataType::String},
      {"c_clob", "ALPHA", DataType::String},
      {"c_text", "ALPHA", DataType::String},
      {"c_blob", "BINARY", DataType::Binary},
      {"c_none", "BINARY", DataType::Binary},
      {"c_real", "NUMERIC FLOAT", DataType::Number},
      {"c_float", "NUMERIC FLOAT", DataType::Number},
      {"c_double", "NUMERIC FLOAT", DataType::Number},
      {"c_date", "DATE", DataType::Date},
      {"c_datetime", "TIMESTAMP", DataType::DateTime},
      {"c_timestamp", "TIMESTAMP", DataType::DateTime},
      {"c_boolean", "LOGICAL", DataType::Logical},
      {"c_money", "MONEY", DataType::Currency},
      {"c_currency", "MONEY", DataType::Currency},
      {"c_decimal", "NUMERIC", DataType::Number},
      {"c_numeric", "NUMERIC", DataType::Number},
      {"c_time", "NUMERIC", DataType::Number},
  };
  auto s = open_ok(fixture("types.db"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->fields().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FieldInfo& f = s->fields()[i];
    EXPECT_EQ(f.name, cases[i].column);
    EXPECT_EQ(f.fieldtype, cases[i].fieldtype) << f.name << " declared " << f.declared;
    EXPECT_EQ(f.data_type, cases[i].type) << f.name;
  }
  EXPECT_EQ(s->fields()[field(*s, "c_double")].declared, "DOUBLE PRECISION");
}

// Declared types and table names fold ASCII only, as SQLite folds them: the C library's case
// mapping under a Turkish locale has no upper case for 'i' that SQLite would accept.
TEST_F(SqliteDriver, TypesAndNamesFoldASCIIInEveryLocale) {
  const auto p = dir_ / "LIST.db";
  ASSERT_EQ(sqlite3_shell(p,
                          "CREATE TABLE list(a bigint, b datetime, c int, d smallint, e tinyint, f varchar(9), "
                          "g boolean, h float, i timestamp); CREATE TABLE other(x)"),
            "");
  const std::vector<std::string> want = {"LONG",  "TIMESTAMP", "LONG",          "SHORT",    "SHORT",
                                         "ALPHA", "LOGICAL",   "NUMERIC FLOAT", "TIMESTAMP"};
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "tr_TR.UTF-8"}) {
    SCOPED_TRACE(locale);
    if (!std::setlocale(LC_ALL, locale)) {
      std::setlocale(LC_ALL, saved.c_str());
      GTEST_SKIP() << locale << " is not installed here (scripts/setup.sh generates it)";
    }
    auto s = open_sqlite(p);
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(s) << s.status().message();
    std::vector<std::string> got;
    for (const FieldInfo& f : (*s)->fields()) got.push_back(f.fieldtype);
    EXPECT_EQ(got, want);
  }
}

TEST_F(SqliteDriver, ReadsValuesAndBlanksOfEveryType) {
  auto s = open_ok(fixture("types.db"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->record_count().value(), 3u);
  const Value expected[] = {
      Value::number(12, DataType::SmallInt),
      Value::number(-3, DataType::SmallInt),
      Value::number(7, DataType::SmallInt),
      Value::number(9007199254740992.0, DataType::LongInt),
      Value::number(42, DataType::LongInt),
      Value::number(5, DataType::LongInt),
      Value::string("Hello"),
      Value::string("clob text"),
      Value::string("text"),
      Value::binary(std::string("\0\xff", 2)),
      Value::string("anything"),  // a TEXT without affinity: a text
      Value::number(2.5),
      Value::number(-0.125),
      Value::number(1e10),
      Value::date({2024, 2, 29}),
      Value::datetime({{2024, 2, 29}, ((13 * 60 + 45) * 60 + 30) * int64_t{1000}}),
      Value::datetime({{1999, 12, 31}, ((23 * 60 + 59) * 60 + 59) * 1000 + 250}),
      Value::logical(true),
      Value::number(12.34, DataType::Currency),
      Value::number(0, DataType::Currency),
      Value::number(10.5),
      Value::number(3),
      Value::number(7.25),
  };
  ASSERT_TRUE(s->rewind());
  for (size_t i = 0; i < std::size(expected); ++i) {
    auto v = s->get(i);
    ASSERT_TRUE(v) << s->fields()[i].name << ": " << v.status().message();
    EXPECT_EQ(*v, expected[i]) << s->fields()[i].name;
  }
  // Record 2 holds NULLs, record 3 empty texts: both are blanks of the field's type.
  for (int rec = 2; rec <= 3; ++rec) {
    ASSERT_TRUE(s->advance());
    ASSERT_EQ(s->record_number(), static_cast<uint64_t>(rec));
    for (size_t i = 0; i < s->fields().size(); ++i) {
      auto v = s->get(i);
      ASSERT_TRUE(v) << s->fields()[i].name;
      EXPECT_TRUE(v->isblank()) << "record " << rec << " " << s->fields()[i].name;
      EXPECT_EQ(v->type(), s->fields()[i].data_type) << s->fields()[i].name;
    }
  }
  ASSERT_TRUE(s->advance());
  EXPECT_TRUE(s->at_end());
  // Past the end a value is still a blank of its field's type.
  auto past = s->get(field(*s, "c_date"));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->isblank());
  EXPECT_EQ(past->type(), DataType::Date);
}

TEST_F(SqliteDriver, ValuesStoredOtherwiseReadSensiblyOrWithAReason) {
  // "" as `error` means the value reads as `value`; otherwise the read fails naming `error`.
  struct Case {
    int record;
    const char* column;
    Value value;
    const char* error;
  } cases[] = {
      {1, "d", Value::date({2024, 2, 29}), ""},                               // julian day 2460369.5
      {1, "ts", Value::datetime({{2024, 2, 29}, 6 * int64_t{3600000}}), ""},  // julian day with a time
      {1, "n", Value::number(12.5), ""},                                      // a numeric text, blanks around
      {1, "b", Value::logical(true), ""},
      {1, "t", Value::string("42"), ""},         // TEXT affinity stored the text
      {2, "d", Value::date({2024, 2, 29}), ""},  // unix seconds
      {2, "ts", Value::datetime({{2024, 2, 29}, (12 * 3600 + 25 * 60 + 30) * int64_t{1000}}), ""},
      {2, "n", Value::number(1000), ""},
      {2, "b", Value::logical(false), ""},
      {3, "d", Value(), "\"yesterday\" is not a date"},
      {3, "ts", Value(), "\"2024-13-01\" is not a date"},
      {3, "n", Value(), "\"twelve\" is not a number"},
      {3, "b", Value(), "\"maybe\" is not a logical value"},
      {3, "t", Value(), "binary data"},
      {4, "d", Value(), "\"2024-02-30\" is not a date"},
      {4, "ts", Value::datetime({{2024, 2, 29}, 8 * int64_t{3600000}}), ""},
      {4, "n", Value(), "\"0x10\" is not a number"},
      {4, "b", Value::logical(true), ""},
  };
  auto s = open_ok(fixture("odd.db"));
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    go_to(*s, c.record);
    auto v = s->get(field(*s, c.column));
    SCOPED_TRACE(std::string("record ") + std::to_string(c.record) + " " + c.column);
    if (*c.error == 0) {
      ASSERT_TRUE(v) << v.status().message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_NE(v.status().message().find(c.error), std::string::npos) << v.status().message();
    }
  }
}

TEST_F(SqliteDriver, TheTableIsTheOneNamedLikeTheFileElseTheOnlyOne) {
  struct Case {
    const char* file;
    const char* table_value;  // the first value of the opened table, or nullptr
    const char* error;
  } cases[] = {
      {"Picked.db", "right", ""},  // the stem matches PICKED without regard to case
      {"lonely.db", "only", ""},   // the only table; views do not count
      {"multi.db", nullptr, "the database holds 3 tables and none is named \"multi\""},
      {"empty.db", nullptr, "holds no table"},
      {"norowid.db", "a", ""},  // a WITHOUT ROWID table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = open_sqlite(fixture(c.file));
    if (c.table_value) {
      ASSERT_TRUE(s) << s.status().message();
      ASSERT_TRUE((*s)->rewind());
      EXPECT_EQ(*(*s)->get(0), Value::string(c.table_value));
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.status().message().find(c.error), std::string::npos) << s.status().message();
    }
  }
}

// The count is the table's: a table without records, with one, with records at both ends of the
// rowids' range or in a narrow range, dense, with gaps, and one whose names need quoting.
TEST_F(SqliteDriver, TheCountIsTheTablesWhateverItsRowids) {
  struct Case {
    const char* name;
    const char* sql;
    uint64_t count;
  } cases[] = {
      {"empty.db", "CREATE TABLE t(a TEXT)", 0},
      {"one.db", "CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('x')", 1},
      {"ends.db",
       "CREATE TABLE t(a TEXT); INSERT INTO t(rowid, a) VALUES (-9223372036854775808, 'a'), (-1, 'b'), (0, 'c'),"
       " (9223372036854775807, 'd')",
       4},
      {"narrow.db",
       "CREATE TABLE t(a TEXT); INSERT INTO t(rowid, a) VALUES (-9223372036854775808, 'a'),"
       " (-9223372036854775807, 'b')",
       2},
      {"dense.db",
       "CREATE TABLE t(a TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3001)"
       " INSERT INTO t SELECT 'v' FROM n",
       3001},
      {"gaps.db",
       "CREATE TABLE t(a TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
       " INSERT INTO t(rowid, a) SELECT i * i, 'v' FROM n",
       3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir_ / c.name;
    ASSERT_EQ(sqlite3_shell(p, c.sql), "");
    auto s = open_ok(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->record_count().value(), c.count);
  }
  auto hostile = open_ok(copy_of("hostile.db"));
  ASSERT_TRUE(hostile);
  EXPECT_EQ(hostile->record_count().value(), 2u);
}

TEST_F(SqliteDriver, DamagedFilesDoNotOpenAndAreNeverWritten) {
  const std::string big = file_bytes(fixture("big.db"));
  std::string bad_page = big;
  for (size_t i = size_t{4096} * 3; i < size_t{4096} * 4; ++i) bad_page[i] = '\xff';
  std::string bad_page_size = big;
  bad_page_size[16] = 0x03;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // "" when opening may succeed but reading must fail
  } cases[] = {
      {"text.db", "just some text, not a database\n", "not an SQLite database"},
      {"zero.db", "", "empty"},
      {"header.db", std::string("SQLite format 3\0", 16), "not an SQLite database"},
      {"truncated.db", big.substr(0, big.size() / 2), "truncated"},
      {"halfpage.db", big.substr(0, big.size() - 100), "truncated"},
      {"pagesize.db", bad_page_size, "page size"},
      {"badpage.db", bad_page, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const auto p = dir_ / c.name;
      write_bytes(p, c.bytes);
      auto s = open_sqlite(p);
      if (*c.error) {
        ASSERT_FALSE(s);
        EXPECT_NE(s.status().message().find(c.error), std::string::npos) << s.status().message();
      } else if (s) {
        // A damaged page deep in the table: the scan stops with a reason, and an edit of such a
        // table cannot be committed.
        Status st = (*s)->rewind();
        while (st && !(*s)->at_end()) st = (*s)->advance();
        EXPECT_FALSE(st);
      }
      EXPECT_EQ(file_bytes(p), c.bytes);
      EXPECT_EQ(stray_files(dir_, p), "");
      std::filesystem::remove(p);
    }
  }
  auto missing = open_sqlite(dir_ / "missing.db");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.status().message().find("does not exist"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
  std::filesystem::create_directory(dir_ / "folder.db");
  EXPECT_FALSE(open_sqlite(dir_ / "folder.db"));
}

TEST_F(SqliteDriver, HostileNamesAreQuotedEverywhere) {
  const auto p = copy_of("hostile.db");
  auto s = open_ok(p);
  ASSERT_TRUE(s);
  std::vector<std::string> names;
  for (const auto& f : s->fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a\"b", "select", "with space", "ünïcødé", ";--", "rowid"}));
  ASSERT_TRUE(s->rewind());
  EXPECT_EQ(*s->get(5), Value::string("user rowid"));  // a column named rowid is a plain column
  ASSERT_TRUE(s->begin_edit());
  ASSERT_TRUE(s->set(0, Value::string("it's \"x\"; DROP TABLE y; --")));
  ASSERT_TRUE(s->set(2, Value::number(99, DataType::LongInt)));
  ASSERT_TRUE(s->set(3, Value::date({2021, 12, 31})));
  ASSERT_TRUE(s->set(5, Value::string("changed")));
  ASSERT_TRUE(s->advance());
  ASSERT_TRUE(s->set(1, Value::string("ünï")));
  ASSERT_TRUE(s->commit());
  EXPECT_EQ(sqlite3_shell(p, "SELECT * FROM \"we\"\"ird; DROP TABLE x; --\" ORDER BY rowid"),
            "it's \"x\"; DROP TABLE y; --|kw|99|2021-12-31|semi|changed\n"
            "second|ünï|2|||r2\n");
}

TEST_F(SqliteDriver, RecordsComeInRowidOrderAcrossBatches) {
  auto g = open_ok(fixture("gaps.db"));
  ASSERT_TRUE(g);
  std::vector<std::string> order;
  for (Status st = g->rewind(); st && !g->at_end(); st = g->advance()) order.push_back(g->get(0)->text());
  EXPECT_EQ(order, (std::vector<std::string>{"minus seven", "three", "fifty"}));

  auto s = open_ok(fixture("big.db"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->record_count().value(), 20000u);
  uint64_t n = 0;
  for (Status st = s->rewind(); !s->at_end(); st = s->advance()) {
    ASSERT_TRUE(st);
    ++n;
    ASSERT_EQ(s->record_number(), n);
    ASSERT_EQ(*s->get(0), Value::number(static_cast<double>(n), DataType::LongInt));
  }
  EXPECT_EQ(n, 20000u);
  // Random access, in any order, across the page boundaries of the rowid index.
  for (uint64_t i : {19999u, 0u, 511u, 512u, 4095u, 4096u, 12345u}) {
    auto r = s->read_record(i);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ((*r)[1], Value::string("name " + std::to_string(i + 1)));
    EXPECT_EQ((*r)[2], Value::number((i + 1) * 0.5));
  }
  EXPECT_FALSE(s->read_record(20000));
}

TEST_F(SqliteDriver, AssignmentsAreStoredAsTheShellExpectsThem) {
  const auto p = copy_of("gaps.db");
  auto s = open_ok(p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->rewind());
  ASSERT_TRUE(s->begin_edit());
  // Record 1 (rowid -7): every kind of value.
  ASSERT_TRUE(s->set(0, Value::string("Minus Seven")));
  ASSERT_TRUE(s->set(1, Value::number(70)));
  ASSERT_TRUE(s->set(2, Value::number(2.25)));
  ASSERT_TRUE(s->set(3, Value::date({2000, 2, 29})));
  ASSERT_TRUE(s->set(4, Value::logical(true)));
  EXPECT_EQ(*s->get(0), Value::string("Minus Seven"));  // the current record shows what was set
  // Record 2 (rowid 3): blanks become NULL; the blank `ok` stays as it is.
  ASSERT_TRUE(s->advance());
  ASSERT_TRUE(s->set(0, Value::blank(DataType::String)));
  ASSERT_TRUE(s->set(3, Value::blank(DataType::Date)));
  ASSERT_TRUE(s->set(4, Value::blank(DataType::Logical)));
  ASSERT_TRUE(s->commit());
  EXPECT_EQ(sqlite3_shell(p,
                          "SELECT rowid, quote(name), quote(qty), quote(price), quote(day), quote(ok) "
                          "FROM gaps ORDER BY rowid"),
            "-7|'Minus Seven'|70|2.25|'2000-02-29'|1\n"
            "3|NULL|3|3.25|NULL|NULL\n"
            "50|'fifty'|5|1.5|'2001-05-06'|1\n");
  EXPECT_EQ(stray_files(dir_, p), "");
  EXPECT_EQ(sqlite3_shell(p, "PRAGMA integrity_check"), "ok\n");
}

// A STRICT table's ANY column stores what it is given: a number written back keeps the storage
// class of the one it replaces, and one equal to it is not written at all.
TEST_F(SqliteDriver, AnyColumnsKeepEachValuesStorageClass) {
  const auto p = dir_ / "anyv.db";
  sqlite3_shell(p, "CREATE TABLE anyv(v ANY) STRICT; INSERT INTO anyv VALUES (1), (2.5), (7), ('x');");
  auto s = open_ok(p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->begin_edit());
  ASSERT_TRUE(s->rewind());
  ASSERT_TRUE(s->set(0, Value::number(1)));  // equal: not written
  ASSERT_TRUE(s->advance());
  ASSERT_TRUE(s->set(0, Value::number(3)));  // over a REAL: stays REAL
  ASSERT_TRUE(s->advance());
  ASSERT_TRUE(s->set(0, Value::number(8)));  // over an INTEGER: stays INTEGER
  ASSERT_TRUE(s->commit());
  EXPECT_EQ(sqlite3_shell(p, "SELECT typeof(v), quote(v) FROM anyv ORDER BY rowid"),
            "integer|1\nreal|3.0\ninteger|8\ntext|'x'\n");
}

// A case change made by the driver in place against the Value path (read, change, set) on the
// same records: the two files hold the same cells after the commit, and the driver takes exactly
// the texts of printable ASCII of a field whose assignments wait in the batch; blanks, other
// texts, other kinds of value and a field written at once (UNIQUE) are left to the Value path.
// What it takes is written into the stored record where SQLite allows that (not for an indexed
// column, nor in a database that stores UTF-16), and by the batch's UPDATE otherwise.
TEST_F(SqliteDriver, CaseChangesInPlaceStoreWhatTheValuePathStores) {
  struct Rec {
    const char* sql;  // the cell, as SQL
    bool taken;
  };
  const Rec recs[] = {
      {"'smith'", true},
      {"'  o''neil x'", true},
      {"'ALREADY'", true},
      {"''", false},
      {"NULL", false},
      {"'caf\xc3\xa9'", false},
      {"'a' || char(9)", false},
      {"42", true},  // TEXT affinity: the text '42'
      {"X'6162'", false},
      {"'MiXeD 12'", true},
      {"'3rd o''neil-smith,x'", true},
  };
  std::string insert;
  for (const Rec& r : recs)
    insert += std::string(insert.empty() ? "" : ", ") + "(" + r.sql + ", " + r.sql + ", " + r.sql + ")";
  const char* const encodings[] = {"UTF-8", "UTF-16le"};
  for (const char* encoding : encodings) {
    for (const InPlaceChange::Kind kind :
         {InPlaceChange::Kind::Upper, InPlaceChange::Kind::Lower, InPlaceChange::Kind::Capitalize}) {
      const InPlaceChange change{kind};
      std::string got[2];
      for (int in_place = 0; in_place < 2; ++in_place) {
        const auto p =
            dir_ / (std::to_string(in_place) + "-" + std::to_string(static_cast<int>(kind)) + encoding + ".db");
        sqlite3_shell(p, std::string("PRAGMA encoding = '") + encoding +
                             "'; CREATE TABLE t(name TEXT, code TEXT UNIQUE, tag TEXT); CREATE INDEX t_tag ON t(tag);"
                             " INSERT INTO t VALUES " +
                             insert + ";");
        auto s = open_ok(p);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->begin_edit());
        for (const size_t f : {size_t{0}, size_t{1}, size_t{2}}) {
          ASSERT_TRUE(s->rewind());
          for (size_t k = 0; !s->at_end(); ++k) {
            Value v;
            const bool readable = s->read(f, v).is_ok();  // a value that does not read is refused
            const bool took = in_place == 1 && s->change_in_place(change, f, f);
            if (in_place == 1) {
              EXPECT_EQ(took, recs[k].taken && f != 1) << encoding << ", record " << k << ", field " << f;
            }
            if (!took && readable) {
              if (!v.isblank() && v.is_text()) {
                if (kind == InPlaceChange::Kind::Upper) upper_in_place(v.text_to_change());
                if (kind == InPlaceChange::Kind::Lower) lower_in_place(v.text_to_change());
                if (kind == InPlaceChange::Kind::Capitalize) {
                  ASSERT_TRUE(capitalize_in_place(v.text_to_change()));
                }
              }
              (void)s->set(f, v);
            }
            ASSERT_TRUE(s->advance());
          }
        }
        const Status committed = s->commit();
        ASSERT_TRUE(committed) << committed.message();
        got[in_place] = sqlite3_shell(
            p, "SELECT quote(name), quote(code), quote(tag) FROM t ORDER BY rowid; PRAGMA integrity_check");
      }
      EXPECT_EQ(got[1], got[0]) << encoding;
      const char* const smith = kind == InPlaceChange::Kind::Upper   ? "'SMITH'|'SMITH'|'SMITH'"
                                : kind == InPlaceChange::Kind::Lower ? "'smith'|'smith'|'smith'"
                                                                     : "'Smith'|'Smith'|'Smith'";
      EXPECT_NE(got[1].find(smith), std::string::npos) << got[1];
      EXPECT_NE(got[1].find("\nok\n"), std::string::npos) << got[1];
    }
  }
}

// The rounding (int((x*100)+0.5)/100.00) and the zero fill on the Value path (read, change, set,
// as the buttons make them), offered to the driver's in-place path first, which takes neither:
// the file holds the same cells with the same storage classes as a run that never offers them, a
// number stays a number where the column makes one, and 2^53 + 1 is refused, not read as 2^53.
TEST_F(SqliteDriver, NumberChangesStoreWhatTheValuePathStores) {
  struct Rec {
    const char* sql;  // the record's cells, as SQL
  };
  // Columns: a NUMERIC, a REAL, a MONEY and an INTEGER field, the text the fill writes into, and a
  // UNIQUE text the fill writes at once.
  const Rec recs[] = {
      {"2.675, 2.675, 1.005, 42, NULL, NULL"},
      {"-2.675, -0.5, -2.5, 0, '000000', NULL"},                          // the fill's target already holds it
      {"7, 12.0, 7, 999999, '', NULL"},                                   // INTEGERs where the column makes them
      {"NULL, NULL, NULL, 1000000, 'x', NULL"},                           // blanks; more than six digits
      {"'', 12.5, '', -1, NULL, NULL"},                                   // '' stays TEXT; a fraction; negative
      {"'abc', 1e300, 'abc', '123', NULL, NULL"},                         // texts; '123' is INTEGER 123; 1e300
      {"9007199254740993, 5e-324, X'00', 9007199254740993, NULL, NULL"},  // beyond 2^53
      {"X'00', 0.125, 3.14159, 12.5, NULL, NULL"},
  };
  std::string insert;
  for (const Rec& r : recs) insert += std::string(insert.empty() ? "" : ", ") + "(" + r.sql + ")";
  const InPlaceChange round_up{InPlaceChange::Kind::RoundHalfUp};
  const InPlaceChange fill{InPlaceChange::Kind::ZeroFill};
  const auto changed_by_value = [](TableStore& s, const InPlaceChange& c, size_t from, size_t to) -> Status {
    Value v;
    if (Status r = s.read(from, v); !r) return r;
    if (c.kind == InPlaceChange::Kind::RoundHalfUp) {
      if (!v.isblank() && v.is_numeric()) {
        const Result<double> r = round_half_up_formula(v.number());
        if (!r) return r.status();
        v = Value::number(*r, v.type());
      }
      return s.set(to, v);
    }
    if (v.isblank()) return Status::error("blank");
    const Result<double> n = v.is_numeric() ? Result<double>(v.number()) : numval(v.display());
    if (!n) return n.status();
    const Result<std::string> seven = format("W7,EZ", Value::number(*n));
    if (!seven) return seven.status();
    return s.set(to, Value::string(substr(*seven, 2, 6)));
  };
  const struct {
    const InPlaceChange& change;
    size_t from, to;
  } runs[] = {{round_up, 0, 0}, {round_up, 1, 1}, {round_up, 2, 2}, {fill, 3, 4},
              {fill, 1, 4},     {fill, 0, 4},     {fill, 3, 5}};
  std::string got[2], refused[2];
  for (int in_place = 0; in_place < 2; ++in_place) {
    const auto p = dir_ / (std::to_string(in_place) + "-numbers.db");
    sqlite3_shell(p,
                  "CREATE TABLE t(amount NUMERIC, r REAL, m MONEY, zip INTEGER, zstr TEXT, code TEXT UNIQUE);"
                  " INSERT INTO t VALUES " +
                      insert + ";");
    auto s = open_ok(p);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->begin_edit());
    for (const auto& run : runs) {
      ASSERT_TRUE(s->rewind());
      for (size_t k = 0; !s->at_end(); ++k) {
        // The Value path reads the fields first, as the first record of a scan does.
        Value unused;
        (void)s->read(run.from, unused);
        (void)s->read(run.to, unused);
        const bool took = in_place == 1 && s->change_in_place(run.change, run.from, run.to);
        EXPECT_FALSE(took) << "record " << k;
        if (!took)
          if (Status st = changed_by_value(*s, run.change, run.from, run.to); !st)
            refused[in_place] += std::to_string(k) + ": " + st.message() + "\n";
        ASSERT_TRUE(s->advance());
      }
    }
    const Status committed = s->commit();
    ASSERT_TRUE(committed) << committed.message();
    got[in_place] = sqlite3_shell(p,
                                  "SELECT quote(amount), typeof(amount), quote(r), typeof(r), quote(m), typeof(m),"
                                  " quote(zip), quote(zstr), typeof(zstr), quote(code) FROM t ORDER BY rowid;"
                                  " PRAGMA integrity_check");
  }
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(refused[1], refused[0]);
  // The changes themselves: half up at two decimals, six digits of text.
  EXPECT_NE(got[1].find("2.68|real|2.68|real|1.01|real|42|'000042'|text|'000042'"), std::string::npos) << got[1];
  // 2^53 + 1 is no double: it is refused, never rounded to 2^53 and written back.
  EXPECT_NE(got[1].find("9007199254740993|integer"), std::string::npos) << got[1];
  EXPECT_NE(refused[1].find("6: the number 9007199254740993 is too large to be read exactly."), std::string::npos)
      << refused[1];
  EXPECT_NE(got[1].find("\nok\n"), std::string::npos) << got[1];
}

// A value keeps its storage class. In a BLOB column and one declared without a type, a BLOB reads
// as binary data, a TEXT as a text and a number as a number, and each is written back as what it
// was: a case change of every text (on the Value path, and offered to the driver's in-place path
// first, which takes no BLOB and no field without text affinity) leaves the PNG header's bytes
// as they were, and the TEXT of the untyped column stays TEXT. A BLOB in a TEXT column does not
// read as text.
TEST_F(SqliteDriver, AValueKeepsItsStorageClass) {
  const auto p = dir_ / "pics.db";
  ASSERT_EQ(sqlite3_shell(p,
                          "CREATE TABLE pics(b BLOB, u, x TEXT);"
                          "INSERT INTO pics VALUES (X'89504E470D0A1A0A0000000D49484452', 'text value',"
                          " X'89504E470D0A1A0A0000000D49484452'), (X'616263', 42, 'ok'), (X'00', 2.5, NULL),"
                          " ('png text', X'89504E47', 'two')"),
            "");
  auto s = open_ok(p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->rewind());
  EXPECT_EQ(*s->get(0), Value::binary(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
  EXPECT_EQ(*s->get(1), Value::string("text value"));
  EXPECT_FALSE(s->get(2));
  ASSERT_TRUE(s->advance());
  EXPECT_EQ(*s->get(1), Value::number(42, DataType::LongInt));
  ASSERT_TRUE(s->begin_edit());
  const InPlaceChange upper_case{InPlaceChange::Kind::Upper};
  for (size_t f = 0; f < 3; ++f) {
    ASSERT_TRUE(s->rewind());
    for (; !s->at_end(); s->advance()) {
      Value v;
      const bool readable = s->read(f, v).is_ok();
      const bool taken = s->change_in_place(upper_case, f, f);
      EXPECT_EQ(taken, f == 2 && readable && !v.isblank()) << "record " << s->record_number() << ", field " << f;
      if (taken || !readable) continue;
      if (!v.isblank() && v.is_text() && v.type() != DataType::Binary) upper_in_place(v.text_to_change());
      const Status set = s->set(f, v);
      EXPECT_TRUE(set) << set.message();
    }
  }
  ASSERT_TRUE(s->commit());
  EXPECT_EQ(sqlite3_shell(p, "SELECT typeof(b), quote(b), typeof(u), quote(u), typeof(x), quote(x) FROM pics"),
            "blob|X'89504E470D0A1A0A0000000D49484452'|text|'TEXT VALUE'|blob|X'89504E470D0A1A0A0000000D49484452'\n"
            "blob|X'616263'|integer|42|text|'OK'\n"
            "blob|X'00'|real|2.5|null|NULL\n"
            "text|'PNG TEXT'|blob|X'89504E47'|text|'TWO'\n");
}

// A WITHOUT ROWID table opens and is edited by its primary key: one text key, a composite key
// with a collation of its own, keys that descend (all of them, or one of two), over more records
// than a batch holds (both journal modes). Every record is visited once in the key's order and
// counted, a field asked for in mid-scan reads on from the record in hand, a record is read by
// its number as the scan numbers it, and a key field is refused.
TEST_F(SqliteDriver, AWithoutRowidTableIsEditedByItsPrimaryKey) {
  struct Case {
    const char* name;
    const char* table;  // table w with a text column `name` and an integer `n`
    const char* fill;   // its records, from the numbers x of i
    const char* order;  // the key's order, for the shell
    const char* key;    // a key field, and a value for it
    Value key_value;
  } cases[] = {
      {"text key", "CREATE TABLE w(code TEXT PRIMARY KEY, name TEXT, n INTEGER) WITHOUT ROWID",
       "INSERT INTO w SELECT printf('k%05d', (x * 7919) % 9000), 'name ' || x, x FROM i", "code", "code",
       Value::string("zz")},
      {"composite key", "CREATE TABLE w(g TEXT, n INTEGER, name TEXT, PRIMARY KEY (g COLLATE NOCASE, n)) WITHOUT ROWID",
       "INSERT INTO w SELECT char(65 + x % 5 + 32 * (x % 2)), x, 'name ' || x FROM i", "g COLLATE NOCASE, n", "g",
       Value::string("zz")},
      {"descending key", "CREATE TABLE w(n INTEGER, name TEXT, PRIMARY KEY (n DESC)) WITHOUT ROWID",
       "INSERT INTO w SELECT x, 'name ' || x FROM i", "n DESC", "n", Value::number(-1, DataType::LongInt)},
      {"mixed directions", "CREATE TABLE w(g TEXT, n INTEGER, name TEXT, PRIMARY KEY (g DESC, n)) WITHOUT ROWID",
       "INSERT INTO w SELECT char(65 + x % 5), x, 'name ' || x FROM i", "g, n", "n",
       Value::number(-1, DataType::LongInt)},
  };
  constexpr int kRecords = 9000;  // more than a batch of either journal mode
  for (const char* mode : {"DELETE", "WAL"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      const auto p = dir_ / (std::string(mode) + std::to_string(&c - cases) + ".db");
      sqlite3_shell(p, std::string("PRAGMA journal_mode=") + mode + ";" + c.table +
                           "; WITH RECURSIVE i(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM i WHERE x < " +
                           std::to_string(kRecords) + ") " + c.fill);
      const std::string in_order = std::string("SELECT name FROM w ORDER BY ") + c.order;
      const std::string names = sqlite3_shell(p, in_order);
      auto s = open_ok(p);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->record_count().value(), static_cast<uint64_t>(kRecords));
      const size_t name = field(*s, "name"), n = field(*s, "n");
      ASSERT_TRUE(s->begin_edit());
      ASSERT_TRUE(s->rewind());
      std::string seen;
      for (uint64_t k = 1; !s->at_end(); ++k) {
        ASSERT_EQ(s->record_number(), k);
        ASSERT_EQ(s->record_key().value(), static_cast<int64_t>(k));
        const Value v = *s->get(name);
        seen += v.text() + "\n";
        ASSERT_TRUE(s->set(name, Value::string(upper(v.text()))));
        if (k == 700) {
          EXPECT_TRUE(s->get(n));  // a field asked for in mid-scan
        }
        ASSERT_TRUE(s->advance());
      }
      EXPECT_EQ(seen, names);
      ASSERT_TRUE(s->rewind());
      const Status key = s->set(field(*s, c.key), c.key_value);
      ASSERT_FALSE(key);
      EXPECT_NE(key.message().find("primary key"), std::string::npos) << key.message();
      ASSERT_TRUE(s->commit());
      EXPECT_EQ(sqlite3_shell(p, in_order), upper(names));
      EXPECT_EQ(sqlite3_shell(p, "PRAGMA integrity_check"), "ok\n");
      for (const uint64_t index : {uint64_t{0}, uint64_t{4095}, uint64_t{4096}, uint64_t{kRecords - 1}}) {
        auto r = s->read_record(index);
        ASSERT_TRUE(r) << r.status().message();
        EXPECT_EQ((*r)[name].text() + "\n", sqlite3_shell(p, in_order + " LIMIT 1 OFFSET " + std::to_string(index)));
      }
      EXPECT_FALSE(s->read_record(kRecords));
    }
  }
}

// A symlinked database is opened and edited at its target, the link kept: SQLite's journal and
// log lie beside the target, and the table named like the link (else like the target) is meant.
TEST_F(SqliteDriver, ASymlinkedDatabaseIsEditedAtItsTarget) {
  std::filesystem::create_directory(dir_ / "real");
  const auto target = dir_ / "real" / "target.db";
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(target);
    std::filesystem::remove(dir_ / "link.db");
    ASSERT_EQ(sqlite3_shell(target, std::string("PRAGMA journal_mode=") + mode +
                                        "; CREATE TABLE other(x); CREATE TABLE target(name TEXT);"
                                        " INSERT INTO target VALUES ('ann'), ('bo')"),
              std::string(mode) == "WAL" ? "wal\n" : "delete\n");
    std::filesystem::create_symlink(std::filesystem::path("real") / "target.db", dir_ / "link.db");
    auto s = open_ok(dir_ / "link.db");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->record_count().value(), 2u);
    ASSERT_TRUE(s->begin_edit());
    ASSERT_TRUE(s->rewind());
    for (; !s->at_end(); s->advance()) ASSERT_TRUE(s->set(0, Value::string(upper(s->get(0)->text()))));
    ASSERT_TRUE(s->commit());
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.db"));
    EXPECT_EQ(sqlite3_shell(target, "SELECT name FROM target; PRAGMA integrity_check"), "ANN\nBO\nok\n");
    EXPECT_EQ(stray_files(dir_, "link.db"), "real ");
  }
}

TEST_F(SqliteDriver, ValuesThatDoNotFitAreRefusedAndChangeNothing) {
  const auto p = copy_of("types.db");
  const std::string before = sqlite3_shell(p, "SELECT * FROM types");
  auto s = open_ok(p);
  ASSERT_TRUE(s);
  struct Case {
    const char* column;
    Value value;
    const char* reason;
  } cases[] = {
      {"c_integer", Value::number(2.5), "whole numbers"},
      {"c_smallint", Value::number(40000), "too large"},
      {"c_smallint", Value::number(-32769), "too large"},
      {"c_integer", Value::string("12"), "a String value cannot be stored in a LONG field"},
      {"c_text", Value::number(3), "a Number value cannot be stored in an ALPHA field"},
      {"c_real", Value::date({2020, 1, 1}), "a Date value cannot be stored in a NUMERIC FLOAT field"},
      {"c_date", Value::date({2023, 2, 29}), "not a valid calendar date"},
      {"c_date", Value::string("2023-01-01"), "a String value cannot be stored in a DATE field"},
      {"c_boolean", Value::number(1), "a Number value cannot be stored in a LOGICAL field"},
      {"c_blob", Value::logical(true), "a Logical value cannot be stored in a BINARY field"},
      {"c_money", Value::number(std::nan("")), "not a finite number"},
      {"c_datetime", Value::datetime({{2024, 1, 1}, 86400000}), "not a valid date and time"},
  };
  ASSERT_TRUE(s->rewind());
  ASSERT_TRUE(s->begin_edit());
  for (const auto& c : cases) {
    Status st = s->set(field(*s, c.column), c.value);
    ASSERT_FALSE(st) << c.column;
    EXPECT_NE(st.message().find(c.reason), std::string::npos) << c.column << ": " << st.message();
  }
  // Values that do fit, at the edges of their fields.
  EXPECT_TRUE(s->set(field(*s, "c_smallint"), Value::number(-32768)));
  EXPECT_TRUE(s->set(field(*s, "c_timestamp"), Value::date({2024, 1, 1})));
  ASSERT_TRUE(s->commit());
  EXPECT_EQ(sqlite3_shell(p, "SELECT c_smallint, c_timestamp FROM types WHERE rowid = 1"),
            "-32768|2024-01-01 00:00:00\n");
  EXPECT_EQ(sqlite3_shell(p, "SELECT c_int2, c_integer, c_text, c_real, c_date, c_boolean, c_money FROM types"),
            sqlite3_shell(fixture("types.db"),
                          "SELECT c_int2, c_integer, c_text, c_real, c_date, c_boolean, "
                          "c_money FROM types"));
  (void)before;
}

// Whatever the database itself refuses is refused for that one record, at the assignment, while
// the other records of the edit (and another field of the same records) are changed.
TEST_F(SqliteDriver, WhatTheDatabaseRefusesIsRefusedForThatRecordAlone) {
  struct Case {
    const char* name;
    const char* schema;  // table x with text columns t and u
    const char* bad;     // refused for t in record 2 once record 1 holds 'A'
  } cases[] = {
      {"column check", "CREATE TABLE x(t TEXT CHECK (t <> 'BAD'), u TEXT)", "BAD"},
      {"table check", "CREATE TABLE x(t TEXT, u TEXT, CHECK (t || u <> 'BADq'))", "BAD"},
      {"unique column", "CREATE TABLE x(t TEXT UNIQUE, u TEXT)", "A"},
      {"text primary key", "CREATE TABLE x(t TEXT PRIMARY KEY, u TEXT)", "A"},
      {"unique expression index", "CREATE TABLE x(t TEXT, u TEXT); CREATE UNIQUE INDEX xi ON x(lower(t))", "a"},
      {"trigger before",
       "CREATE TABLE x(t TEXT, u TEXT); CREATE TRIGGER xt BEFORE UPDATE OF t ON x "
       "WHEN new.t = 'BAD' BEGIN SELECT RAISE(ABORT, 'no BAD here'); END",
       "BAD"},
      {"trigger after the write",
       "CREATE TABLE x(t TEXT, u TEXT); CREATE TRIGGER xt AFTER UPDATE OF t ON x "
       "WHEN new.t = 'BAD' BEGIN SELECT RAISE(ABORT, 'no BAD here'); END",
       "BAD"},
      {"generated column", "CREATE TABLE x(t TEXT, u TEXT, g TEXT AS (nullif(t, 'BAD')) NOT NULL)", "BAD"},
      // RAISE(FAIL) keeps what the statement wrote before it: the record itself here.
      {"trigger failing after the write",
       "CREATE TABLE x(t TEXT, u TEXT); CREATE TRIGGER xt AFTER UPDATE OF t ON x "
       "WHEN new.t = 'BAD' BEGIN SELECT RAISE(FAIL, 'no BAD here'); END",
       "BAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir_ / "x.db";
    std::filesystem::remove(p);
    ASSERT_EQ(
        sqlite3_shell(p, std::string(c.schema) + "; INSERT INTO x(t, u) VALUES ('a', 'p'), ('b', 'q'), ('c', 'r')"),
        "");
    auto s = open_ok(p);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->begin_edit());
    ASSERT_TRUE(s->rewind());
    const char* t_values[] = {"A", c.bad, "C"};
    for (int r = 0; r < 3; ++r) {
      Status st = s->set(0, Value::string(t_values[r]));
      if (r == 1) {
        ASSERT_FALSE(st);
        EXPECT_NE(st.message().find("the database refused the value"), std::string::npos) << st.message();
        EXPECT_EQ(*s->get(0), Value::string("b"));
      } else {
        ASSERT_TRUE(st) << st.message();
      }
      ASSERT_TRUE(s->set(1, Value::string(std::string(1, static_cast<char>('P' + r)))));
      ASSERT_TRUE(s->advance());
    }
    ASSERT_TRUE(s->commit());
    EXPECT_EQ(sqlite3_shell(p, "SELECT t, u FROM x ORDER BY rowid; PRAGMA integrity_check"), "A|P\nb|Q\nC|R\nok\n");
    EXPECT_EQ(stray_files(dir_, p), "");
  }
}

// A trigger that rolls the whole transaction back ends the edit: nothing of it is written, and no
// later assignment slips into the file outside a transaction.
TEST_F(SqliteDriver, ATriggerThatRollsTheTransactionBackDropsTheEdit) {
  const auto p = dir_ / "x.db";
  ASSERT_EQ(
      sqlite3_shell(p,
                    "CREATE TABLE x(t TEXT); CREATE TRIGGER xt BEFORE UPDATE ON x WHEN new.t = 'BAD' "
                    "BEGIN SELECT RAISE(ROLLBACK, 'no BAD at all'); END; INSERT INTO x VALUES ('a'), ('b'), ('c')"),
      "");
  auto s = open_ok(p);
  ASSERT_TRUE(s->begin_edit());
  ASSERT_TRUE(s->rewind());
  ASSERT_TRUE(s->set(0, Value::string("A")));
  ASSERT_TRUE(s->advance());
  Status bad = s->set(0, Value::string("BAD"));
  EXPECT_NE(bad.message().find("dropped the edit"), std::string::npos) << bad.message();
  ASSERT_TRUE(s->advance());
  EXPECT_FALSE(s->set(0, Value::string("C")));
  EXPECT_FALSE(s->commit());
  EXPECT_EQ(sqlite3_shell(p, "SELECT t FROM x ORDER BY rowid; PRAGMA integrity_check"), "a\nb\nc\nok\n");
}

// Assignments are written in batches; every way of reading during the edit sees them, across
// batch boundaries, after a second assignment to the same record and after a rewind.
TEST_F(SqliteDriver, AssignmentsAreSeenByEveryReadDuringTheEdit) {
  const auto p = copy_of("big.db");
  auto s = open_ok(p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->begin_edit());
  for (Status st = s->rewind(); !s->at_end(); st = s->advance()) {
    ASSERT_TRUE(st);
    const uint64_t n = s->record_number();
    ASSERT_TRUE(s->set(1, Value::string("first " + std::to_string(n))));
    if (n % 3 == 0) {
      ASSERT_TRUE(s->set(1, Value::string("third " + std::to_string(n))));
    }
    if (n % 1000 == 0) {
      ASSERT_TRUE(s->set(2, Value::number(-1)));
    }
    if (n == 700) {  // mid-batch: records behind and ahead, by random access
      EXPECT_EQ((*s->read_record(699))[1], Value::string("first 700"));
      EXPECT_EQ((*s->read_record(2))[1], Value::string("third 3"));
      EXPECT_EQ((*s->read_record(701))[1], Value::string("name 702"));
      EXPECT_EQ(*s->get(1), Value::string("first 700"));
    }
  }
  auto expected = [](uint64_t n) { return (n % 3 == 0 ? "third " : "first ") + std::to_string(n); };
  uint64_t n = 0;
  for (Status st = s->rewind(); !s->at_end(); st = s->advance()) {
    ASSERT_TRUE(st);
    ASSERT_EQ(*s->get(1), Value::string(expected(++n))) << n;
    if (n == 513) {
      ASSERT_TRUE(s->set(1, Value::string("again")));
    }
  }
  EXPECT_EQ(n, 20000u);
  ASSERT_TRUE(s->commit());
  EXPECT_EQ(sqlite3_shell(p,
                          "SELECT count(*) FROM big WHERE name = CASE WHEN id = 513 THEN 'again' WHEN id % 3 = 0 "
                          "THEN 'third ' || id ELSE 'first ' || id END; SELECT count(*), sum(id) FROM big WHERE "
                          "amount = -1; PRAGMA integrity_check"),
            "20000\n20|210000\nok\n");
}

// Edits whose assignments the writer takes behind the scan, batch after batch (and the last
// batch at the commit), each record ending as it was set:
// - every kind of value (long texts, integers, reals, blanks, BLOBs with a zero byte), in both
//   journal modes;
// - a wide table, whose batches hold fewer records (a batch keeps a cell for every field of
//   each), with random reads among them;
// - a rollback-journal edit that changes more pages than its cache holds: once the cache spills
//   into the file, the scan reads through the edit's connection, taking turns with the writer.
TEST_F(SqliteDriver, AssignmentsWrittenBehindTheScanEndAsSet) {
  std::string wide_columns = "c0 TEXT", wide_values = "'was ' || i";
  for (int c = 1; c < 1500; ++c) {
    wide_columns += ", c" + std::to_string(c) + " TEXT";
    wide_values += ", " + std::to_string(c);
  }
  const auto numbers = [](int n) {
    return "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) + ")";
  };
  const auto every_kind = [](TableStore& s, uint64_t n) {
    const std::string id = std::to_string(n);
    switch (n % 5) {
      case 0:  // longer than a string holds in place
        ASSERT_TRUE(s.set(0, Value::string("a text of forty characters, record " + id)));
        break;
      case 1:
        ASSERT_TRUE(s.set(1, Value::number(static_cast<double>(n) * 7)));
        break;
      case 2:
        ASSERT_TRUE(s.set(1, Value::number(static_cast<double>(n) + 0.25)));
        break;
      case 3:
        ASSERT_TRUE(s.set(0, Value::blank(DataType::String)));
        break;
      default:
        ASSERT_TRUE(s.set(2, Value::binary(std::string(1, '\0') + "ab" + id)));
    }
  };
  const std::string every_kind_check =
      "SELECT count(*) FROM t WHERE CASE rowid % 5"
      " WHEN 0 THEN a = 'a text of forty characters, record ' || rowid AND n = rowid"
      " WHEN 1 THEN typeof(n) = 'integer' AND n = rowid * 7 AND a = 'was ' || rowid"
      " WHEN 2 THEN typeof(n) = 'real' AND n = rowid + 0.25"
      " WHEN 3 THEN a IS NULL AND n = rowid AND b = x'ff'"
      " ELSE typeof(b) = 'blob' AND hex(b) = '00' || hex('ab' || rowid) END";
  const std::string every_kind_table = "CREATE TABLE t(a TEXT, n NUMERIC, b BLOB);" + numbers(5000) +
                                       " INSERT INTO t SELECT 'was ' || i, i, x'ff' FROM k;";
  struct Case {
    std::string name, create;
    std::function<void(TableStore&, uint64_t)> edit;
    std::string check, expected;
  };
  const Case cases[] = {
      {"every kind", every_kind_table, every_kind, every_kind_check, "5000\n"},
      {"every kind, WAL", "PRAGMA journal_mode=WAL;" + every_kind_table, every_kind, every_kind_check, "5000\n"},
      {"wide",
       "CREATE TABLE t(" + wide_columns + ");" + numbers(1000) + " INSERT INTO t SELECT " + wide_values + " FROM k;",
       [](TableStore& s, uint64_t n) {
         ASSERT_EQ(*s.get(0), Value::string("was " + std::to_string(n)));
         ASSERT_TRUE(s.set(0, Value::string("now " + std::to_string(n))));
         if (n == 500) {
           EXPECT_EQ((*s.read_record(10))[0], Value::string("now 11"));
           EXPECT_EQ((*s.read_record(900))[0], Value::string("was 901"));
         }
       },
       "SELECT count(*) FROM t WHERE c0 = 'now ' || rowid AND c1499 = 1499", "1000\n"},
      {"beyond the cache",
       "CREATE TABLE t(name TEXT, n INTEGER);" + numbers(200000) +
           " INSERT INTO t SELECT printf('%0250d', i), i FROM k;",
       [](TableStore& s, uint64_t n) {
         ASSERT_TRUE(s.set(0, Value::string(std::string(250, n % 2 ? 'a' : 'b'))));
         if (n % 7 == 0) {
           ASSERT_TRUE(s.set(1, Value::number(-static_cast<double>(n))));
         }
       },
       "SELECT count(*) FROM t WHERE name = printf('%.250c', CASE rowid % 2 WHEN 1 THEN 'a' ELSE 'b' END)"
       " AND n = CASE rowid % 7 WHEN 0 THEN -rowid ELSE rowid END",
       "200000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir_ / (std::to_string(&c - cases) + ".db");
    sqlite3_shell(p, c.create);
    auto s = open_ok(p);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->begin_edit());
    for (Status st = s->rewind(); !s->at_end(); st = s->advance()) {
      ASSERT_TRUE(st);
      ASSERT_NO_FATAL_FAILURE(c.edit(*s, s->record_number()));
    }
    ASSERT_TRUE(s->commit());
    EXPECT_EQ(sqlite3_shell(p, c.check + "; PRAGMA integrity_check"), c.expected + "ok\n");
  }
}

TEST_F(SqliteDriver, RollbackAndAnUnfinishedEditLeaveTheFileAsItWas) {
  const auto p = copy_of("gaps.db");
  const std::string before = file_bytes(p);
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s->rewind());
    ASSERT_TRUE(s->begin_edit());
    ASSERT_TRUE(s->set(0, Value::string("gone")));
    s->rollback();
    EXPECT_FALSE(s->editing());
    EXPECT_EQ(*s->get(0), Value::string("minus seven"));
    ASSERT_TRUE(s->begin_edit());
    ASSERT_TRUE(s->set(0, Value::string("gone too")));
  }  // destroyed while editing
  EXPECT_EQ(file_bytes(p), before);
  EXPECT_EQ(stray_files(dir_, p), "");
}

TEST_F(SqliteDriver, ASecondEditorIsRefusedInThisProcessAndInAnother) {
  const auto p = copy_of("gaps.db");
  auto first = open_ok(p);
  ASSERT_TRUE(first->rewind());
  ASSERT_TRUE(first->begin_edit());
  auto second = open_ok(p);  // opening to read is fine while the table is edited
  Status refused = second->begin_edit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "the table is being changed by another program.");
  first->rollback();

  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = open_sqlite(p);
    char c = 'x';
    if (s && (*s)->rewind() && (*s)->begin_edit()) c = 'L';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(3);
    bool ok = (*s)->set(0, Value::string("from the child")) && (*s)->commit();
    _exit(ok ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  auto mine = open_ok(p);
  Status other = mine->begin_edit();
  EXPECT_FALSE(other);
  EXPECT_EQ(other.message(), "the table is being changed by another program.");
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  // The child's change is in; once it has finished, the table can be edited again, even by a
  // store that was opened on the file the child replaced.
  EXPECT_EQ(sqlite3_shell(p, "SELECT name FROM gaps ORDER BY rowid LIMIT 1"), "from the child\n");
  ASSERT_TRUE(mine->rewind());
  ASSERT_TRUE(mine->begin_edit());
  EXPECT_EQ(*mine->get(0), Value::string("from the child"));
  ASSERT_TRUE(mine->set(0, Value::string("and the parent")));
  ASSERT_TRUE(mine->commit());
  EXPECT_EQ(sqlite3_shell(p, "SELECT name FROM gaps ORDER BY rowid"), "and the parent\nthree\nfifty\n");
}

// Another connection's locks: a write transaction lets the table be read but refuses the edit;
// an EXCLUSIVE lock refuses the open too, with the same reason, after a short wait.
TEST_F(SqliteDriver, TablesAnotherConnectionHoldsAreRefusedWithTheReason) {
  struct Case {
    const char* lock;
    bool opens;
  } cases[] = {
      {"BEGIN IMMEDIATE; UPDATE gaps SET name = name", true},
      {"PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE gaps SET name = name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    const auto p = dir_ / "gaps.db";
    std::filesystem::remove(p);
    std::filesystem::copy_file(fixture("gaps.db"), p);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.lock, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    auto s = open_sqlite(p);
    if (c.opens) {
      ASSERT_TRUE(s) << s.status().message();
      EXPECT_EQ((*s)->begin_edit().message(), "the table is being changed by another program.");
    } else {
      EXPECT_EQ(s.status().message(), "the table is being changed by another program.");
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
}

// A connection of another program's, open across the edit in either journal mode: it reads the
// table as it was until the commit and the change after it, and goes on writing; the file stays
// the same file.
TEST_F(SqliteDriver, EditsAreSQLiteTransactionsBesideOtherConnections) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    std::filesystem::create_directory(dir_ / mode);
    const auto p = dir_ / mode / "t.db";
    ASSERT_EQ(sqlite3_shell(p, std::string("PRAGMA journal_mode=") + mode +
                                   "; CREATE TABLE t(name TEXT); CREATE TABLE other(v);"
                                   "INSERT INTO t VALUES ('a'), ('b'); INSERT INTO other VALUES (1)"),
              std::string(mode) == "WAL" ? "wal\n" : "delete\n");
    const uint64_t inode = testing::inode_of(p);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(p.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 2000);
    auto first_name = [&] { return first_name_in(other); };
    EXPECT_EQ(first_name(), "a");

    auto s = open_ok(p);
    ASSERT_TRUE(s->rewind());
    ASSERT_TRUE(s->begin_edit());
    ASSERT_TRUE(s->set(0, Value::string("A")));
    EXPECT_EQ(first_name(), "a");  // not yet committed
    // The other program is refused the write lock while the edit holds it, and does not hang.
    EXPECT_EQ(sqlite3_exec(other, "PRAGMA busy_timeout=0; INSERT INTO other VALUES (2)", nullptr, nullptr, nullptr),
              SQLITE_BUSY);
    ASSERT_TRUE(s->commit());
    EXPECT_EQ(first_name(), "A");
    EXPECT_EQ(sqlite3_exec(other, "PRAGMA busy_timeout=2000; INSERT INTO other VALUES (3)", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
    EXPECT_EQ(testing::inode_of(p), inode);
    EXPECT_EQ(sqlite3_shell(p,
                            "PRAGMA journal_mode; SELECT name FROM t ORDER BY rowid; SELECT v FROM other; "
                            "PRAGMA integrity_check"),
              std::string(mode) == "WAL" ? "wal\nA\nb\n1\n3\nok\n" : "delete\nA\nb\n1\n3\nok\n");
    s.reset();
  }
}

// A table opened again and again (picked, edited, shown) is counted at each open: every commit of
// another connection in between, however soon, shows in the next open's count, and so does one
// that follows this process's own edit.
TEST_F(SqliteDriver, TheRecordCountOfEachOpenFollowsEveryCommitBeforeIt) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    std::filesystem::create_directory(dir_ / mode);
    const auto p = dir_ / mode / "t.db";
    ASSERT_EQ(sqlite3_shell(p, std::string("PRAGMA journal_mode=") + mode +
                                   "; CREATE TABLE t(name TEXT); INSERT INTO t VALUES ('a'), ('b')"),
              std::string(mode) == "WAL" ? "wal\n" : "delete\n");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(p.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 2000);
    auto run = [&](const char* sql) {
      ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(other);
    };
    auto count = [&] {
      auto s = open_ok(p);
      return s ? s->record_count().value() : 0;
    };
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(count(), 2u);
    run("INSERT INTO t VALUES ('c')");
    EXPECT_EQ(count(), 3u);
    // A log emptied and written again to the same length, a row deleted and another inserted.
    run("PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES ('d')");
    EXPECT_EQ(count(), 4u);
    run("PRAGMA wal_checkpoint(TRUNCATE); DELETE FROM t WHERE name = 'a'; INSERT INTO t VALUES ('e'), ('f')");
    EXPECT_EQ(count(), 5u);
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s->rewind());
      ASSERT_TRUE(s->begin_edit());
      while (!s->at_end()) {
        ASSERT_TRUE(s->set(0, Value::string("x")));
        ASSERT_TRUE(s->advance());
      }
      ASSERT_TRUE(s->commit());
      EXPECT_EQ(s->record_count().value(), 5u);
    }
    EXPECT_EQ(count(), 5u);
    run("INSERT INTO t VALUES ('g')");
    EXPECT_EQ(count(), 6u);
    sqlite3_close(other);
    EXPECT_EQ(count(), 6u);
    EXPECT_EQ(sqlite3_shell(p, "SELECT count(*), sum(name = 'x') FROM t"), "6|5\n");
  }
}

// The count is taken beside the open, on a connection of its own, and is of one state of the
// table: a commit of another connection between the open and the first record_count() (in a
// rollback journal's database it waits for the count's read lock) is counted, as the records read
// then show it; an edit, during which nobody else commits, keeps the count it began with; and a
// store closed before its count was asked for leaves the file to the next one.
TEST_F(SqliteDriver, TheCountTakenBesideTheOpenIsOfOneStateOfTheTable) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    std::filesystem::create_directory(dir_ / mode);
    const auto p = dir_ / mode / "t.db";
    sqlite3_shell(p, std::string("PRAGMA journal_mode=") + mode +
                         "; CREATE TABLE t(name TEXT); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1"
                         " FROM c WHERE x < 100000) INSERT INTO t SELECT 'n' || x FROM c");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(p.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    auto run = [&](const char* sql) {
      ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(other);
    };
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s);
      run("INSERT INTO t VALUES ('late')");
      EXPECT_EQ(s->record_count().value(), 100001u);
      auto last = s->read_record(100000);
      ASSERT_TRUE(last) << last.status().message();
      EXPECT_EQ((*last)[0], Value::string("late"));
    }
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->rewind());
      ASSERT_TRUE(s->begin_edit());
      ASSERT_TRUE(s->set(0, Value::string("first")));
      ASSERT_TRUE(s->commit());
      EXPECT_EQ(s->record_count().value(), 100001u);
    }
    open_ok(p).reset();
    run("DELETE FROM t WHERE name = 'late'");
    EXPECT_EQ(open_ok(p)->record_count().value(), 100000u);
    sqlite3_close(other);
    EXPECT_EQ(sqlite3_shell(p, "SELECT count(*), min(name) FROM t"), "100000|first\n");
  }
}

// The count a table view takes after an edit of a database with a log, and after a commit of
// another connection that follows it. The commit checkpoints the log once it holds 1,000 frames, as SQLite's own commit
// does, and empties it (nobody reads it at that moment), and the statement journals of the edit's UPDATEs stay in
// memory.
TEST_F(SqliteDriver, AnEditOfADatabaseWithALogEmptiesItAndKeepsItsStatementJournalsInMemory) {
  // The reads of the database file and its log, and the statement journals given a file.
  long reads = 0;
  testing::FaultEnv env([&](const testing::FaultEnv::Call& c) {
    if (c.op == "sqlite read" && (c.file == Env::SqliteFile::Main || c.file == Env::SqliteFile::Log)) ++reads;
    return 0;
  });
  const auto p = dir_ / "log.db";
  // A log another connection has written and keeps open, which the edit writes on.
  ASSERT_NO_FATAL_FAILURE(make_log_db(p));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(p.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('in the log')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const auto count = [&] {
    const long before = reads;
    auto s = open_ok(p, &env);
    const uint64_t n = s ? s->record_count().value() : 0;
    return std::pair(n, reads - before);
  };
  EXPECT_GT(std::filesystem::file_size(p.string() + "-wal"), 0u);
  EXPECT_GT(count().second, 1000);
  {
    auto s = open_ok(p, &env);
    ASSERT_TRUE(s->rewind());
    ASSERT_TRUE(s->begin_edit());
    for (Status st; !s->at_end(); st = s->advance()) {
      ASSERT_TRUE(st);
      ASSERT_TRUE(s->set(0, Value::string("x")));
    }
    ASSERT_TRUE(s->commit());
  }
  EXPECT_EQ(env.calls("sqlite open statement log"), 0);
  EXPECT_EQ(std::filesystem::file_size(p.string() + "-wal"), 0u);
  EXPECT_EQ(count().first, 30001u);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES ('y')", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(count().first, 30002u);
  sqlite3_close(other);
  EXPECT_EQ(sqlite3_shell(p, "SELECT count(*), sum(name = 'x') FROM t; PRAGMA integrity_check"), "30002|30001\nok\n");
}

// Edits of a database with a log, one after another with every connection closed in between, as
// by one process after another: each commit checkpoints the log and empties it, so that the log
// does not grow from edit to edit. A reader inside a transaction at the commit keeps the log as
// it is, and reads the table as it was until its transaction ends; the next edit empties it.
TEST_F(SqliteDriver, EditsOfADatabaseWithALogLeaveTheLogEmptyWhereNobodyReadsIt) {
  const auto p = dir_ / "log.db";
  ASSERT_NO_FATAL_FAILURE(make_log_db(p));
  const auto edit = [&](const char* to) {
    auto s = open_ok(p);
    ASSERT_TRUE(s->rewind());
    ASSERT_TRUE(s->begin_edit());
    for (Status st; !s->at_end(); st = s->advance()) {
      ASSERT_TRUE(st);
      ASSERT_TRUE(s->set(0, Value::string(to)));
    }
    ASSERT_TRUE(s->commit());
  };
  const auto log_size = [&] { return std::filesystem::file_size(p.string() + "-wal"); };
  for (const char* to : {"first", "again"}) {
    SCOPED_TRACE(to);
    edit(to);
    EXPECT_EQ(log_size(), 0u);
  }
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(p.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto first_name = [&] { return first_name_in(reader); };
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(first_name(), "again");
  edit("third");
  EXPECT_GT(log_size(), 0u);
  EXPECT_EQ(first_name(), "again");
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(first_name(), "third");
  sqlite3_close(reader);
  edit("last");
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(sqlite3_shell(p, "SELECT count(*), sum(name = 'last') FROM t; PRAGMA integrity_check"),
            "30000|30000\nok\n");
}

// Reading a table in write-ahead-log mode leaves the log as another program left it: the
// store's connection neither checkpoints it nor removes it when it closes.
TEST_F(SqliteDriver, ReadingLeavesAWriteAheadLogAsItIs) {
  const auto p = dir_ / "w.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE w(t TEXT);"
                           "INSERT INTO w VALUES ('in the log')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A copy of the file and its log, as a program that has not checkpointed leaves them.
    std::filesystem::copy_file(p, dir_ / "copy.db");
    std::filesystem::copy_file(p.string() + "-wal", dir_ / "copy.db-wal");
    sqlite3_close(db);
  }
  const auto copy = dir_ / "copy.db";
  const std::string db_before = file_bytes(copy), wal_before = file_bytes(copy.string() + "-wal");
  ASSERT_GT(wal_before.size(), 0u);
  {
    auto s = open_ok(copy);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->rewind());
    EXPECT_EQ(*s->get(0), Value::string("in the log"));
    EXPECT_EQ(s->read_record(0)->at(0), Value::string("in the log"));
  }
  EXPECT_EQ(file_bytes(copy), db_before);
  EXPECT_EQ(file_bytes(copy.string() + "-wal"), wal_before);
}

// Edits every record of big.db in a child process and commits; gives the child's pid.
pid_t start_full_edit(const std::filesystem::path& p) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  auto s = open_sqlite(p);
  if (!s || !(*s)->begin_edit()) _exit(2);
  TableStore& t = **s;
  for (Status st = t.rewind(); !t.at_end(); st = t.advance())
    if (!st || !t.set(1, Value::string("NEW " + t.get(1)->text()))) _exit(3);
  _exit(t.commit() ? 0 : 4);
}

bool fully_edited(const std::filesystem::path& p) {
  return sqlite3_shell(p, "SELECT count(*) FROM big WHERE name = 'NEW name ' || id; PRAGMA integrity_check") ==
         "20000\nok\n";
}

bool as_before(const std::filesystem::path& p) {
  return sqlite3_shell(p, "SELECT count(*) FROM big WHERE name = 'name ' || id; PRAGMA integrity_check") ==
         "20000\nok\n";
}

// The edit is in place: a killed one leaves SQLite's journal, which the next reader rolls back,
// so that every reader sees the records as they were, or all of them changed.
TEST_F(SqliteDriver, AKilledEditLeavesTheRecordsBeforeOrFullyAfter) {
  const auto p = copy_of("big.db");
  const std::string before = file_bytes(p);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = start_full_edit(p);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto full = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(fully_edited(p));

  int befores = 0, afters = 0;
  constexpr int kKills = 40;
  for (int k = 0; k < kKills; ++k) {
    write_bytes(p, before);
    pid = start_full_edit(p);
    if (k < kKills - 4) {
      // Spread over the whole edit and a little past it, around the commit.
      std::this_thread::sleep_for(full * k / (kKills - 8));
      kill(pid, SIGKILL);
    }
    // The last few let the edit finish, however loaded the machine is.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (as_before(p)) {
      ++befores;
    } else {
      ASSERT_TRUE(fully_edited(p)) << "kill " << k;
      ++afters;
    }
    // A journal may stay behind: one killed before its first flush is no hot journal (SQLite
    // leaves it, and the next edit reuses it), and a hot one was rolled back by the reader.
  }
  EXPECT_GT(befores, 0);
  EXPECT_GT(afters, 0);
  // A journal left by a killed edit does not stand in the way of the next one.
  write_bytes(p, before);
  pid = start_full_edit(p);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fully_edited(p));
  EXPECT_EQ(stray_files(dir_, p), "");
}

TEST_F(SqliteDriver, AFullDiskRollsBackWithAClearReason) {
  const auto p = copy_of("big.db");
  const std::string before = file_bytes(p);
  // limit: the largest file the child may write. Below the table's size the journal cannot take
  // the records' old pages; just above it, the records that grow make the table itself grow.
  struct Case {
    rlim_t limit;
    const char* message;
  } cases[] = {
      {static_cast<rlim_t>(before.size() / 2), "the file would grow beyond the size allowed."},
      {static_cast<rlim_t>(before.size() + 8192), "the disk could not be read or written (input/output error)."},
  };
  for (const auto& [limit, message] : cases) {
    SCOPED_TRACE(limit);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit rl{limit, limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      auto s = open_sqlite(p);
      Status st = s ? (*s)->begin_edit() : s.status();
      if (st) {
        TableStore& t = **s;
        const std::string longer(200, 'x');
        for (st = t.rewind(); st && !t.at_end(); st = t.advance()) st = t.set(1, Value::string(longer));
        if (st)
          st = t.commit();
        else
          t.rollback();
      }
      std::string m = st ? "committed" : st.message();
      (void)!write(out[1], m.data(), m.size());
      _exit(0);
    }
    close(out[1]);
    std::string msg;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(msg, message);
    EXPECT_TRUE(as_before(p));
    EXPECT_EQ(stray_files(dir_, p), "");
    write_bytes(p, before);
  }
}

// I/O errors, injected through the file layer, read as I/O errors (never as damage or as a file
// that is no table), and leave the rows as they were: at open, during an edit's reads (a
// persistent read error), and in the commit's writes.
TEST_F(SqliteDriver, IoErrorsAreReportedAsSuchAndChangeNothing) {
  const auto p = copy_of("big.db");
  const auto is_io_error = [](const Status& st) {
    return !st && st.message().find("could not be read or written") != std::string::npos &&
           st.message().find("damaged") == std::string::npos;
  };
  // Every read (write) of the database file fails with EIO, from the moment the rule is set.
  const auto db_calls = [](std::string_view op) {
    return [op](const testing::FaultEnv::Call& c) { return c.op == op && c.file == Env::SqliteFile::Main ? EIO : 0; };
  };
  {
    testing::FaultEnv env(db_calls("sqlite read"));
    auto s = open_sqlite(p, nullptr, with_env(&env));
    EXPECT_TRUE(is_io_error(s.status())) << s.status().message();
  }
  {
    testing::FaultEnv env;
    auto s = open_ok(p, &env);
    ASSERT_TRUE(s->begin_edit());
    Status st = s->rewind();
    for (; st && !s->at_end(); st = s->advance()) {
      if (s->record_number() == 1000) env.set_rule(db_calls("sqlite read"));
      st = s->set(1, Value::string("NEW"));
      if (!st) break;
    }
    EXPECT_TRUE(is_io_error(st)) << st.message();
    s->rollback();
  }
  EXPECT_TRUE(as_before(p));
  {
    testing::FaultEnv env;
    auto s = open_ok(p, &env);
    ASSERT_TRUE(s->begin_edit());
    for (Status st = s->rewind(); !s->at_end(); st = s->advance()) ASSERT_TRUE(st && s->set(1, Value::string("NEW")));
    env.set_rule(db_calls("sqlite write"));
    Status st = s->commit();
    EXPECT_TRUE(is_io_error(st)) << st.message();
  }
  EXPECT_TRUE(as_before(p));
  {
    // Writes that fail while records changed in place are put into the stored records.
    testing::FaultEnv env;
    auto s = open_ok(p, &env);
    ASSERT_TRUE(s->begin_edit());
    Status st = s->rewind();
    for (; st && !s->at_end(); st = s->advance()) {
      if (s->record_number() == 1000) env.set_rule(db_calls("sqlite write"));
      Value v;
      ASSERT_TRUE(s->read(1, v));
      ASSERT_TRUE(s->change_in_place({InPlaceChange::Kind::Upper}, 1, 1));
    }
    if (st) st = s->commit();
    EXPECT_TRUE(is_io_error(st)) << st.message();
  }
  EXPECT_TRUE(as_before(p));
}

// A write of the journal or the log that fails fails the commit (an I/O error, never a commit
// that seems to succeed), in either journal mode, and leaves the rows as they were (the database
// file's own writes: the test above).
TEST_F(SqliteDriver, AJournalOrLogWriteThatFailsFailsTheCommit) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    std::filesystem::create_directory(dir_ / mode);
    const auto p = dir_ / mode / "big.db";
    std::filesystem::copy_file(fixture("big.db"), p);
    ASSERT_EQ(sqlite3_shell(p, std::string("PRAGMA journal_mode=") + mode),
              std::string(mode) == "WAL" ? "wal\n" : "delete\n");
    {
      testing::FaultEnv env;
      auto s = open_ok(p, &env);
      ASSERT_TRUE(s->begin_edit());
      for (Status st = s->rewind(); !s->at_end(); st = s->advance()) ASSERT_TRUE(st && s->set(1, Value::string("NEW")));
      // Every write of the rollback journal or the write-ahead log fails from here.
      env.set_rule([](const testing::FaultEnv::Call& c) {
        return c.op == "sqlite write" && c.file == Env::SqliteFile::Log ? EIO : 0;
      });
      const Status st = s->commit();
      EXPECT_FALSE(st);
      EXPECT_NE(st.message().find("could not be read or written"), std::string::npos) << st.message();
    }
    EXPECT_TRUE(as_before(p));
  }
}

TEST_F(SqliteDriver, NameTablesAppendsAndSortedCopies) {
  // A file list replaces whatever was there, even a file that is no table.
  const auto answer = dir_ / "answer.db";
  write_bytes(answer, "not a table");
  ASSERT_TRUE(write_name_table(answer, {"b.db", "a.db", "it's.db"}));
  EXPECT_EQ(sqlite3_shell(answer, "SELECT sql FROM sqlite_schema"), "CREATE TABLE \"answer\" (\"Name\" TEXT)\n");
  EXPECT_EQ(sqlite3_shell(answer, "SELECT Name FROM answer ORDER BY rowid"), "b.db\na.db\nit's.db\n");
  const auto deleted = dir_ / "deleted.db";
  ASSERT_TRUE(write_name_table(deleted, {"c.dbf"}));
  ASSERT_TRUE(write_name_table(dir_ / "none.db", {}));

  // Appends match fields without regard to case; other columns of the destination take NULL.
  ASSERT_TRUE(append_table(deleted, answer));
  EXPECT_EQ(sqlite3_shell(answer, "SELECT Name FROM answer ORDER BY rowid"), "b.db\na.db\nit's.db\nc.dbf\n");
  const auto wide = dir_ / "wide.db";
  sqlite3_shell(wide,
                "CREATE TABLE wide (NAME TEXT, extra INTEGER, qty INTEGER); INSERT INTO wide VALUES ('w', 1, 2);");
  ASSERT_TRUE(append_table(dir_ / "none.db", wide));
  ASSERT_TRUE(append_table(answer, wide));
  EXPECT_EQ(sqlite3_shell(wide, "SELECT quote(NAME), quote(extra) FROM wide ORDER BY rowid"),
            "'w'|1\n'b.db'|NULL\n'a.db'|NULL\n'it''s.db'|NULL\n'c.dbf'|NULL\n");
  // A value the destination cannot take fails the whole append and changes nothing.
  const auto gaps = copy_of("gaps.db");
  const auto into = dir_ / "into.db";
  sqlite3_shell(into, "CREATE TABLE into_ (qty TEXT, day INTEGER);");
  const std::string into_before = file_bytes(into);
  Status refused = append_table(gaps, into);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.message().find("record 1, field qty"), std::string::npos) << refused.message();
  EXPECT_EQ(file_bytes(into), into_before);
  EXPECT_EQ(stray_files(dir_, into).find(".into.db"), std::string::npos);
  EXPECT_FALSE(append_table(dir_ / "absent.db", answer));
  EXPECT_FALSE(append_table(answer, dir_ / "absent.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.db"));

  // Sorted copies: same columns, records in the order asked for, table named like the file.
  const auto sorted = dir_ / "temp.db";
  ASSERT_TRUE(sort_table(answer, sorted, {"name"}, {0}));
  EXPECT_EQ(sqlite3_shell(sorted, "SELECT Name FROM temp ORDER BY rowid"), "a.db\nb.db\nc.dbf\nit's.db\n");
  ASSERT_TRUE(sort_table(gaps, sorted, {"ok", "price"}, {1, 0}));
  EXPECT_EQ(sqlite3_shell(sorted, "SELECT name, ok FROM temp ORDER BY rowid"), "fifty|1\nminus seven|0\nthree|\n");
  EXPECT_EQ(sqlite3_shell(sorted, "SELECT sql FROM sqlite_schema"),
            "CREATE TABLE \"temp\" (\"name\" TEXT, \"qty\" INTEGER, \"price\" REAL, \"day\" DATE, \"ok\" BOOLEAN)\n");
  Status nofield = sort_table(answer, sorted, {"nope"}, {0});
  ASSERT_FALSE(nofield);
  EXPECT_NE(nofield.message().find("no field \"nope\""), std::string::npos);
}

}  // namespace
}  // namespace fu
