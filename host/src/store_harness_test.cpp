// One harness over every table driver, checked against a simple in-memory model: the table is
// written by the test itself (the sqlite3 shell for .db, a small byte writer for level-3 .dbf),
// then opened, scanned, read at random, assigned, committed, reopened and compared with the
// model, for every field type both drivers can write and for blank values.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

#include "dbf/store.h"
#include "fu/host/calendar.h"
#include "fu/host/store.h"
#include "testing/sqlite_test_util.h"

namespace fu {
namespace {

using testing::TempDir;

enum class Kind { Text, Number, Date, Logical };

struct Column {
  const char* name;
  Kind kind;
  const char* fieldtype;
  DataType type;
};

// The columns both drivers hold, with the values of three records; blanks included.
const Column kColumns[] = {
    {"NAME", Kind::Text, "ALPHA", DataType::String},
    {"QTY", Kind::Number, "NUMERIC", DataType::Number},
    {"DAY", Kind::Date, "DATE", DataType::Date},
    {"OK", Kind::Logical, "LOGICAL", DataType::Logical},
};
using Model = std::vector<std::vector<Value>>;

Model initial_model() {
  return {
      {Value::string("alpha"), Value::number(1.5), Value::date({2001, 2, 3}), Value::logical(true)},
      {Value::blank(DataType::String), Value::blank(DataType::Number), Value::blank(DataType::Date),
       Value::blank(DataType::Logical)},
      {Value::string("gamma ray"), Value::number(-20.25), Value::date({1999, 12, 31}), Value::logical(false)},
  };
}

// Writes a DBF level-3 file: a 32-byte header, one 32-byte descriptor per field, 0x0D, the
// records (a deletion flag and the fields' bytes) and 0x1A.
void write_dbf(const std::filesystem::path& path, const Model& rows) {
  struct Desc {
    char type;
    int width, decimals;
  } const desc[] = {{'C', 12, 0}, {'N', 10, 2}, {'D', 8, 0}, {'L', 1, 0}};
  std::string out(32, '\0');
  int record_len = 1;
  for (const auto& d : desc) record_len += d.width;
  const int header_len = 32 + 32 * static_cast<int>(std::size(desc)) + 1;
  out[0] = 0x03;
  out[1] = 124, out[2] = 1, out[3] = 2;  // last update 2024-01-02
  const auto n = static_cast<uint32_t>(rows.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out[8] = static_cast<char>(header_len & 0xff), out[9] = static_cast<char>(header_len >> 8);
  out[10] = static_cast<char>(record_len & 0xff), out[11] = static_cast<char>(record_len >> 8);
  for (size_t f = 0; f < std::size(desc); ++f) {
    std::string d(32, '\0');
    std::string name = kColumns[f].name;
    std::copy(name.begin(), name.end(), d.begin());
    d[11] = desc[f].type;
    d[16] = static_cast<char>(desc[f].width);
    d[17] = static_cast<char>(desc[f].decimals);
    out += d;
  }
  out += '\x0d';
  for (const auto& row : rows) {
    out += ' ';
    for (size_t f = 0; f < std::size(desc); ++f) {
      const Value& v = row[f];
      std::string cell;
      char buf[64];
      if (v.isblank()) {
        cell.assign(static_cast<size_t>(desc[f].width), desc[f].type == 'L' ? '?' : ' ');
      } else if (desc[f].type == 'C') {
        cell = v.text();
        cell.resize(static_cast<size_t>(desc[f].width), ' ');
      } else if (desc[f].type == 'N') {
        std::snprintf(buf, sizeof buf, "%*.*f", desc[f].width, desc[f].decimals, v.number());
        cell = buf;
      } else if (desc[f].type == 'D') {
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", v.date().year, v.date().month, v.date().day);
        cell = buf;
      } else {
        cell = v.logical() ? "T" : "F";
      }
      out += cell;
    }
  }
  out += '\x1a';
  testing::write_bytes(path, out);
}

std::string sql_value(const Value& v) {
  if (v.isblank()) return "NULL";
  char buf[64];
  switch (v.type()) {
    case DataType::String:
      return "'" + v.text() + "'";
    case DataType::Date:
      std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d'", v.date().year, v.date().month, v.date().day);
      return buf;
    case DataType::Logical:
      return v.logical() ? "1" : "0";
    default:
      std::snprintf(buf, sizeof buf, "%.17g", v.number());
      return buf;
  }
}

// In shell commands of a thousand records or fewer: one argument of a command holds 128 KiB.
void write_sqlite(const std::filesystem::path& path, const Model& rows) {
  std::string sql = "CREATE TABLE " + path.stem().string() + " (NAME VARCHAR(12), QTY NUMERIC, DAY DATE, OK BOOLEAN);";
  for (size_t r = 0; r < rows.size(); ++r) {
    sql += "INSERT INTO " + path.stem().string() + " VALUES (";
    for (size_t f = 0; f < rows[r].size(); ++f) sql += (f ? ", " : "") + sql_value(rows[r][f]);
    sql += ");";
    if (r % 1000 == 999 || r + 1 == rows.size()) {
      ASSERT_EQ(testing::sqlite3_shell(path, sql), "");
      sql.clear();
    }
  }
  if (!sql.empty()) {
    ASSERT_EQ(testing::sqlite3_shell(path, sql), "");  // a table without records
  }
}

struct Driver {
  const char* name;
  const char* file;
  std::function<void(const std::filesystem::path&, const Model&)> write;
  // Opens with the driver's smallest units, so that records lie across their boundaries.
  std::function<Result<std::unique_ptr<TableStore>>(const std::filesystem::path&)> open_small;
};

Result<std::unique_ptr<TableStore>> open_dbf_small_blocks(const std::filesystem::path& p) {
  return dbf::open_store(p, dbf::OpenOptions{.block_size = 97});  // records of 32 bytes straddle
}
// The SQLite driver's batch (512 records, 2,048 while a rollback-journal database is edited) has
// no seam: the randomised table spans three batches of an edit and ten of a read.
Result<std::unique_ptr<TableStore>> open_plain(const std::filesystem::path& p) { return open_store(p); }

// A value for column f: a blank one time in six, else text of 1 to 12 letters, a number with
// two decimals that N(10,2) holds, a date from 1900 to 2099, or a logical value.
Value random_value(size_t f, std::mt19937& rng) {
  if (rng() % 6 == 0) return Value::blank(kColumns[f].type);
  switch (kColumns[f].kind) {
    case Kind::Text: {
      std::string t(1 + rng() % 12, ' ');
      for (char& c : t) c = static_cast<char>("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[rng() % 52]);
      return Value::string(t);
    }
    case Kind::Number:
      return Value::number(static_cast<double>(static_cast<int64_t>(rng() % 19999999) - 9999999) / 100.0);
    case Kind::Date:
      return Value::date(
          calendar::civil_from_days(calendar::days_from_civil({1900, 1, 1}) + static_cast<int64_t>(rng() % 73048)));
    case Kind::Logical:
      return Value::logical(rng() % 2 == 0);
  }
  return {};
}

// Text fields of a DBF file are padded with blanks to their width; the comparison ignores the
// padding so that both drivers meet one model.
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type() || a.isblank() != b.isblank()) return false;
  if (a.is_text() && b.is_text()) {
    auto rtrim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
    return rtrim(a.text()) == rtrim(b.text());
  }
  return a == b;
}

std::string show(const Value& v) { return std::string(v.dataType()) + (v.isblank() ? " blank" : " " + sql_value(v)); }

class StoreHarness : public ::testing::TestWithParam<Driver> {
 protected:
  std::unique_ptr<TableStore> open() {
    auto s = open_store(path_);
    EXPECT_TRUE(s) << s.status().message();
    return s ? std::move(*s) : nullptr;
  }

  // Scans the whole table and reads every record at random; both must match the model.
  void expect_model(TableStore& s, const Model& model) {
    ASSERT_EQ(s.record_count().value(), model.size());
    size_t r = 0;
    for (Status st = s.rewind(); !s.at_end(); st = s.advance(), ++r) {
      ASSERT_TRUE(st) << st.message();
      ASSERT_LT(r, model.size());
      EXPECT_EQ(s.record_number(), r + 1);
      for (size_t f = 0; f < std::size(kColumns); ++f) {
        auto v = s.get(f);
        ASSERT_TRUE(v) << v.status().message();
        EXPECT_TRUE(same(*v, model[r][f]))
            << "record " << r + 1 << " " << kColumns[f].name << ": got " << show(*v) << ", want " << show(model[r][f]);
      }
    }
    EXPECT_EQ(r, model.size());
    for (size_t i = model.size(); i-- > 0;) {
      auto rec = s.read_record(i);
      ASSERT_TRUE(rec) << rec.status().message();
      ASSERT_EQ(rec->size(), std::size(kColumns));
      for (size_t f = 0; f < rec->size(); ++f)
        EXPECT_TRUE(same((*rec)[f], model[i][f])) << "read_record(" << i << ") " << kColumns[f].name;
    }
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / GetParam().file;
};

TEST_P(StoreHarness, OpenScanAssignReopen) {
  Model model = initial_model();
  GetParam().write(path_, model);
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->fields().size(), std::size(kColumns));
    for (size_t f = 0; f < std::size(kColumns); ++f) {
      EXPECT_EQ(s->fields()[f].name, kColumns[f].name);
      EXPECT_EQ(s->fields()[f].fieldtype, kColumns[f].fieldtype);
      EXPECT_EQ(s->fields()[f].data_type, kColumns[f].type);
    }
    expect_model(*s, model);
  }

  // Assignments per record: a value over a value, over a blank, a blank over a value, a blank
  // over a blank; records without assignments stay as they are.
  struct Assign {
    size_t record, field;
    Value value;
  } const assigns[] = {
      {0, 0, Value::string("ALPHA")},         {0, 1, Value::number(2)},
      {0, 2, Value::blank(DataType::Date)},   {0, 3, Value::logical(false)},
      {1, 0, Value::string("was blank")},     {1, 1, Value::number(0.75)},
      {1, 2, Value::date({2024, 2, 29})},     {1, 3, Value::blank(DataType::Logical)},
      {2, 1, Value::blank(DataType::Number)},
  };
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->begin_edit());
    EXPECT_TRUE(s->editing());
    size_t r = 0;
    for (Status st = s->rewind(); !s->at_end(); st = s->advance(), ++r) {
      ASSERT_TRUE(st);
      for (const auto& a : assigns) {
        if (a.record != r) continue;
        Status set = s->set(a.field, a.value);
        ASSERT_TRUE(set) << "record " << r + 1 << " " << kColumns[a.field].name << ": " << set.message();
        model[r][a.field] = a.value;
      }
    }
    ASSERT_TRUE(s->commit());
    EXPECT_FALSE(s->editing());
  }
  {
    auto s = open();
    ASSERT_TRUE(s);
    expect_model(*s, model);
  }

  // An edit that is rolled back changes nothing.
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->begin_edit());
    ASSERT_TRUE(s->rewind());
    ASSERT_TRUE(s->set(0, Value::string("dropped")));
    s->rollback();
  }
  auto s = open();
  ASSERT_TRUE(s);
  expect_model(*s, model);
}

TEST_P(StoreHarness, ATableWithoutRecords) {
  GetParam().write(path_, {});
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->record_count().value(), 0u);
  ASSERT_TRUE(s->rewind());
  EXPECT_TRUE(s->at_end());
  EXPECT_FALSE(s->read_record(0));
  ASSERT_TRUE(s->begin_edit());
  ASSERT_TRUE(s->commit());
}

// Seeded rounds of random assignments (about one record in four, one field each, values and
// blanks) with reads of the record assigned, each round committed or rolled back at random and
// followed by random reads of whole records; at the end the reopened table is the model.
TEST_P(StoreHarness, RandomisedEditsAndReadsAgainstTheModel) {
  std::mt19937 rng(20261224);
  Model model(5000);
  for (auto& row : model)
    for (size_t f = 0; f < std::size(kColumns); ++f) row.push_back(random_value(f, rng));
  GetParam().write(path_, model);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto opened = GetParam().open_small(path_);
    ASSERT_TRUE(opened) << opened.status().message();
    TableStore& s = **opened;
    ASSERT_TRUE(s.begin_edit());
    Model next = model;
    size_t r = 0;
    for (Status st = s.rewind(); !s.at_end(); st = s.advance(), ++r) {
      ASSERT_TRUE(st) << st.message();
      ASSERT_LT(r, next.size());
      if (rng() % 4 != 0) continue;
      const size_t f = rng() % std::size(kColumns);
      const Value v = random_value(f, rng);
      ASSERT_TRUE(s.set(f, v)) << "record " << r + 1 << " " << kColumns[f].name << " = " << show(v);
      next[r][f] = v;
      auto back = s.get(f);
      ASSERT_TRUE(back) << back.status().message();
      EXPECT_TRUE(same(*back, v)) << "record " << r + 1 << ": got " << show(*back) << ", want " << show(v);
    }
    ASSERT_EQ(r, next.size());
    if (rng() % 3 == 0) {
      s.rollback();
    } else {
      ASSERT_TRUE(s.commit());
      model = std::move(next);
    }
    for (int k = 0; k < 40; ++k) {
      const size_t i = rng() % model.size();
      auto rec = s.read_record(i);
      ASSERT_TRUE(rec) << rec.status().message();
      for (size_t f = 0; f < rec->size(); ++f)
        EXPECT_TRUE(same((*rec)[f], model[i][f])) << "read_record(" << i << ") " << kColumns[f].name << ": got "
                                                  << show((*rec)[f]) << ", want " << show(model[i][f]);
    }
  }
  auto s = open();
  ASSERT_TRUE(s);
  expect_model(*s, model);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StoreHarness,
                         ::testing::Values(Driver{"sqlite", "harness.db", write_sqlite, open_plain},
                                           Driver{"dbf", "HARNESS.DBF", write_dbf, open_dbf_small_blocks}),
                         [](const ::testing::TestParamInfo<Driver>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace fu
