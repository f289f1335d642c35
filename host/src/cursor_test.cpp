// The handler-facing table objects through real files: TCursor, Table::add,
// FileSystem::enumFileList and Host::resolve.
#include "fu/host/cursor.h"

#include <gtest/gtest.h>

#include "fu/host/host.h"
#include "testing/dbf_test_util.h"
#include "testing/sqlite_test_util.h"

namespace fu {
namespace {

using testing::sqlite3_shell;
using testing::TempDir;

// Records what the host asks the front end to show.
class RecordingServices : public Services {
 public:
  void msg_info(std::string_view title, std::string_view text) override {
    log.push_back("message " + std::string(title) + ": " + std::string(text));
  }
  void error_show(std::string_view text) override { log.push_back("error " + std::string(text)); }
  void beep() override { log.emplace_back("beep"); }
  void sound(int hz, int ms) override { log.push_back("tone " + std::to_string(hz) + " " + std::to_string(ms)); }
  void play_cue(const std::filesystem::path& p) override { log.push_back("cue " + p.string()); }
  void show_table(std::string_view name, TableStore& t) override {
    log.push_back("view " + std::string(name) + " " + std::to_string(t.record_count().value()));
  }
  // scan_next() asks this before it takes the table's count, so while it is false a scan neither
  // counts the table nor calls progress().
  [[nodiscard]] bool shows_progress() const override { return progress_shown; }
  // Returning true lets the scan go on; false would make scan_next() roll back the edit and stop
  // the cursor.
  bool progress(uint64_t done, uint64_t total) override {
    log.push_back("progress " + std::to_string(done) + " of " + std::to_string(total));
    return true;
  }
  bool progress_shown = false;
  std::vector<std::string> log;
};

// Gives each test a host over two temporary folders, work and private. The host reports through
// services_, so services_ and the folders are declared before host_: they are built first and
// destroyed last.
class CursorTest : public ::testing::Test {
 protected:
  CursorTest() : host_(services_, work_.path(), priv_.path()) {}
  // A failed ASSERT in here leaves only this helper, not the calling test, which goes on without
  // the table.
  void make_table(const std::string& file, const std::string& sql) { ASSERT_EQ(sqlite3_shell(work_ / file, sql), ""); }
  TempDir work_, priv_;
  RecordingServices services_;
  Host host_;
};

TEST_F(CursorTest, EditScanAssignCloseCountsAndReportsRefusals) {
  // born holds dates, a NULL and an empty text, so the final SELECT can show that a refused value
  // leaves each of them as it was stored.
  make_table("people.db",
             "CREATE TABLE people (name TEXT, born DATE, qty INTEGER);"
             "INSERT INTO people VALUES ('ann', '1990-01-02', 1), ('bob', NULL, 2), ('cy', '2000-03-04', 3),"
             "('di', '', 4), ('ed', '2001-01-01', 5), ('flo', '2002-02-02', 6), ('gus', '2003-03-03', 7);");
  TCursor tc(host_);
  ASSERT_TRUE(tc.open("people"));
  // The column is stored as "name"; find_field() tries the exact name first and then a match that
  // ignores ASCII case.
  EXPECT_EQ(tc.fieldtype("NAME"), "ALPHA");
  EXPECT_EQ(tc.fieldtype("born"), "DATE");
  EXPECT_EQ(tc.fieldtype("nope"), "");
  std::vector<std::string> names;
  tc.enumFieldNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "born", "qty"}));
  EXPECT_EQ(tc.record_count().value(), 7u);
  ASSERT_TRUE(tc.edit());
  int visited = 0;
  tc.scan([&] {
    ++visited;
    auto name = tc.get("Name");
    ASSERT_TRUE(name);
    tc.set("name", Value::string(name->text() + "!"));
    // Records 1, 3 and 5 to 7 get a fraction for an integer field: refused, left unchanged.
    auto qty = tc.get("qty");
    ASSERT_TRUE(qty);
    const double q = qty->number();
    // Records 2 and 4 become 20 and 40, which fit the integer field; record 1 gets 1.5, which does
    // not.
    tc.set("qty", Value::number(q == 2 || q == 4 ? q * 10 : q + 0.5));
    // A failed Result goes straight to refuse() with no value text, which is why the report line
    // for born has no "value" part.
    tc.set("born", Status::error("the text names no date"));  // a value function that refused
    EXPECT_FALSE(tc.get("missing"));
  });
  EXPECT_EQ(visited, 7);
  // Five refusals from qty and seven from born make 12. The failed get("missing") adds none,
  // because only set() records refusals.
  EXPECT_EQ(tc.refusal_count(), 12u);
  // Refused values do not fail the close: the other changes are committed, and the refusals are
  // shown together in one report.
  ASSERT_TRUE(tc.close());
  ASSERT_EQ(services_.log.size(), 1u);
  const std::string& report = services_.log[0];
  EXPECT_EQ(report.substr(0, report.find('\n')),
            "error 12 records of table \"people\" kept their old value: the new value could not be stored.");
  EXPECT_NE(report.find("\nRecord 1, field qty, value \"1.5\": a LONG field holds whole numbers only."),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nRecord 1, field born: the text names no date"), std::string::npos) << report;
  // The cursor keeps the details of the first five refusals; as 12 is more than 5, the report ends
  // in a newline and three dots.
  EXPECT_EQ(report.substr(report.size() - 4), "\n...");
  // Dropping the six characters of "error ", which error_show() puts in the log, leaves the text
  // that close() also set as the last error.
  EXPECT_EQ(host_.last_error().message(), report.substr(6));
  // quote() tells NULL from an empty text. A refusal costs only its own field: every name changed,
  // also in records whose qty was refused.
  EXPECT_EQ(sqlite3_shell(work_ / "people.db", "SELECT name, quote(born), qty FROM people ORDER BY rowid"),
            "ann!|'1990-01-02'|1\nbob!|NULL|20\ncy!|'2000-03-04'|3\ndi!|''|40\ned!|'2001-01-01'|5\n"
            "flo!|'2002-02-02'|6\ngus!|'2003-03-03'|7\n");
}

TEST_F(CursorTest, ARefusedEditIsShownOnceAndChangesNothing) {
  make_table("t.db", "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');");
  const std::string before = testing::file_bytes(work_ / "t.db");
  TCursor holder(host_);
  ASSERT_TRUE(holder.open("t"));
  ASSERT_TRUE(holder.edit());
  TCursor tc(host_);
  // Opening works while the other cursor is editing; only edit() is refused. The message names the
  // table as it was passed to open(), alias included.
  ASSERT_TRUE(tc.open(":work:t.db"));
  EXPECT_FALSE(tc.edit());
  ASSERT_EQ(services_.log.size(), 1u);
  EXPECT_EQ(services_.log[0],
            "error Table \":work:t.db\" cannot be changed: the table is being changed by another program. Nothing "
            "will be changed.");
  // After the refused edit, set() returns before it can count a refusal, and close() finds no edit
  // to commit, so nothing more is shown.
  tc.scan([&] { tc.set("a", Value::string("y")); });
  EXPECT_EQ(tc.refusal_count(), 0u);
  EXPECT_TRUE(tc.close());
  EXPECT_EQ(services_.log.size(), 1u);
  EXPECT_TRUE(holder.close());  // nothing assigned: the table is the same
  EXPECT_EQ(sqlite3_shell(work_ / "t.db", "SELECT a FROM t"), "x\n");
  (void)before;
}

TEST_F(CursorTest, OpenFailuresAndEmptyTables) {
  testing::write_bytes(work_ / "junk.db", "junk");
  testing::write_bytes(work_ / "notes.txt", "text");
  struct Case {
    const char* name;
    // The alias case lacks the "does not open" wording because open() returns the status of
    // resolve_table() unchanged.
    const char* message;
  } cases[] = {
      {"absent", "Table \"absent\" does not open: the file does not exist."},
      {"junk", "Table \"junk\" does not open: the file is not an SQLite database."},
      {"notes.txt", "Table \"notes.txt\" does not open: \"notes.txt\" is not a table: only .db and .dbf files open"},
      {":NOALIAS:x", "unknown alias \":NOALIAS:\""},
  };
  for (const auto& c : cases) {
    TCursor tc(host_);
    Status s = tc.open(c.name);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(host_.last_error().message(), c.message);
    EXPECT_FALSE(tc.is_open());
  }
  // SQLite can create a missing file on opening it, so this checks that a failed open leaves no
  // empty database behind.
  EXPECT_FALSE(std::filesystem::exists(work_ / "absent.db"));

  make_table("none.db", "CREATE TABLE none (d DATE, n REAL);");
  TCursor tc(host_);
  ASSERT_TRUE(tc.open("none"));
  // With no record to read, get() builds a blank from the field's declared type instead of asking
  // the store.
  auto d = tc.get("d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isblank());
  EXPECT_EQ(d->dataType(), "Date");
  int visits = 0;
  tc.scan([&] { ++visits; });
  EXPECT_EQ(visits, 0);
}

TEST_F(CursorTest, FileListsAppendsAndSortedCopies) {
  // Extensions match without regard to case, as on the systems the forms were written for.
  for (const char* f :
       {"b.db", "a.db", "C.DB", "x.dbf", "Y.DBF", "mixed.Dbf", "M.DBT", "notes.txt", "a.db.bak", ".hidden.db"})
    testing::write_bytes(work_ / f, "");
  // The name matches the pattern, but a folder is not a regular file and is skipped.
  std::filesystem::create_directory(work_ / "sub.db");
  // is_regular_file() follows links, so a link to a table is listed like the table itself.
  std::filesystem::create_symlink(work_ / "b.db", work_ / "link.db");
  FileSystem fs(host_);
  ASSERT_TRUE(fs.enumFileList(":WORK:*.db", ":PRIV:answer.db"));
  ASSERT_TRUE(fs.enumFileList(":work:*.dbf", ":PRIV:deleted"));
  // The names are sorted by byte value, which puts "C.DB" before "a.db".
  EXPECT_EQ(sqlite3_shell(priv_ / "answer.db", "SELECT Name FROM answer ORDER BY rowid"),
            "C.DB\na.db\nb.db\nlink.db\n");
  EXPECT_EQ(sqlite3_shell(priv_ / "deleted.db", "SELECT Name FROM deleted ORDER BY rowid"),
            "Y.DBF\nmixed.Dbf\nx.dbf\n");

  Table t(host_);
  t.attach(":PRIV:deleted.db");
  // The three names go after the four already there, in their own order; the result is not sorted
  // again.
  ASSERT_TRUE(t.add(":PRIV:answer", true, false));
  EXPECT_EQ(sqlite3_shell(priv_ / "answer.db", "SELECT Name FROM answer ORDER BY rowid"),
            "C.DB\na.db\nb.db\nlink.db\nY.DBF\nmixed.Dbf\nx.dbf\n");
  t.attach(":PRIV:missing.db");
  EXPECT_FALSE(t.add(":PRIV:answer", true, false));
  EXPECT_NE(host_.last_error().message().find("Could not add \":PRIV:missing.db\" to \":PRIV:answer\""),
            std::string::npos);

  TCursor tc(host_);
  ASSERT_TRUE(tc.open(":PRIV:answer.db"));
  // A count of 1 takes only the first field, so "other", which is no column of the table, does no
  // harm. Order 1 gives the descending list below.
  ASSERT_TRUE(tc.sortTo(":PRIV:temp.db", 1, {"Name", "other"}, {1}));
  EXPECT_EQ(sqlite3_shell(priv_ / "temp.db", "SELECT Name FROM temp ORDER BY rowid"),
            "x.dbf\nmixed.Dbf\nlink.db\nb.db\na.db\nY.DBF\nC.DB\n");
  EXPECT_FALSE(tc.sortTo(":PRIV:temp.db", 1, {"nofield"}, {0}));
}

TEST_F(CursorTest, TableNamesResolveThroughAliases) {
  ASSERT_TRUE(host_.addAlias("FmtHome", "Standard", work_.path().string()));
  EXPECT_FALSE(host_.addAlias("bad", "Other", work_.path().string()));
  EXPECT_FALSE(host_.addAlias("bad", "Standard", (work_ / "no-such-dir").string()));
  const auto w = work_.path(), p = priv_.path();
  struct Case {
    const char* name;
    std::filesystem::path want;  // empty: the name is refused
  } cases[] = {
      {":PRIV:answer", p / "answer.db"},
      {":priv:answer.db", p / "answer.db"},
      {":Work:T.DBF", w / "T.DBF"},
      {":fmthome:x", w / "x.db"},
      {"people", w / "people.db"},
      {"sub/people.dbf", w / "sub/people.dbf"},
      {"/abs/table", "/abs/table.db"},
      {":NOPE:x", {}},
      {":PRIV:", {}},
      {":PRIV", {}},
      {"", {}},
  };
  // The test creates none of these tables, so resolve() works from the name alone: "people" gains
  // ".db", while "T.DBF" keeps its own extension.
  for (const auto& c : cases) {
    auto r = host_.resolve(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace fu

namespace fu {
namespace {

// A table that loses records after it was opened cannot be counted: the count's failure becomes
// the host's error and ends a scan that needs the total for its progress, never a count of the
// records that were read.
TEST_F(CursorTest, ACountThatFailsIsAnErrorNeverANumber) {
  std::vector<std::string> recs;
  recs.reserve(10000);
  // Each record is 7 bytes: a space, which marks it as not deleted, and six digits for the field
  // K.
  for (int i = 0; i < 10000; ++i) recs.push_back(" " + std::to_string(100000 + i));
  const std::string bytes = testing::dbf_bytes(0x03, 0x03, 126, {{"K", 'C', 6}}, recs);
  const auto table = work_ / "t.dbf";
  testing::write_bytes(table, bytes);
  // The header takes 32 bytes, the one field descriptor 32 and the terminator 1; 2000 records of 7
  // bytes bring the file to 14065 bytes, while the header still claims 10000 records.
  const auto cut = [&] { std::filesystem::resize_file(table, 32 + 32 + 1 + 2000 * 7); };

  TCursor counted(host_);
  ASSERT_TRUE(counted.open("t.dbf"));
  // The cut must follow open(), which already reads the first records and could report the damage
  // itself.
  cut();
  const Result<uint64_t> n = counted.record_count();
  ASSERT_FALSE(n.is_ok()) << *n;
  EXPECT_EQ(host_.last_error().message(),
            "Table \"t.dbf\" cannot be counted: the file is shorter than its header says (2000 of 10000 records)");

  // Puts the whole file back, so that the second cursor also opens an undamaged table.
  testing::write_bytes(table, bytes);
  services_.progress_shown = true;
  TCursor tc(host_);
  ASSERT_TRUE(tc.open("t.dbf"));  // reads the first block, which holds every record
  cut();
  uint64_t visited = 0;
  tc.scan([&] { ++visited; });
  EXPECT_TRUE(tc.stopped());
  // scan_next() asks for the total when its counter reaches 4096, after the 4096th record was
  // handled; the count fails there, and record 4097 is not visited.
  EXPECT_EQ(visited, 4096u);
  // There is no progress entry, as the count fails before progress() is called, and the failed
  // record_count() above set the last error without showing anything.
  EXPECT_EQ(services_.log, (std::vector<std::string>{
                               "error Table \"t.dbf\" could not be read to its end: the file is shorter than its "
                               "header says (2000 of 10000 records) The table was left as it was."}));
  // The scan rewords the message but passes on the kind of the failed count, so callers can still
  // tell damage from other failures.
  EXPECT_EQ(host_.last_error().kind(), Failure::Damaged);
}

}  // namespace
}  // namespace fu
