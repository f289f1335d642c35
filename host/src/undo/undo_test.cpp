// Undo of the last conversion (undo.h) through real files: conversions made with a TCursor, as
// the forms make them, then undone, redone and refused.
#include "fu/host/undo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "fu/host/cursor.h"
#include "fu/host/host.h"
#include "fu/host/value_functions.h"
#include "fu/testing/scoped_env.h"
#include "fu/testing/undo_settings.h"
#include "testing/fault_env.h"
#include "testing/sqlite_test_util.h"

namespace fu {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::shell_quote;
using testing::sqlite3_shell;
using testing::TempDir;

class LogServices : public Services {
 public:
  void msg_info(std::string_view t, std::string_view x) override {
    log.push_back(std::string(t) + ": " + std::string(x));
  }
  void error_show(std::string_view text) override { log.push_back("error " + std::string(text)); }
  void beep() override {}
  void sound(int, int) override {}
  void play_cue(const fs::path&) override {}
  void show_table(std::string_view, TableStore&) override {}
  std::vector<std::string> log;
};

// What a table holds, for comparison: a .dbf's bytes, a .db's rows with their storage classes.
std::string state(const fs::path& p) {
  if (p.extension() == ".dbf") return file_bytes(p);
  return sqlite3_shell(p, "SELECT rowid, quote(name), quote(amount), quote(day) FROM t ORDER BY rowid");
}

class UndoTest : public ::testing::TestWithParam<std::string> {
 protected:
  UndoTest() : host_(services_, work_.path(), work_.path(), testing::host_settings()) {
    ::unsetenv("FMTUTIL_UNDO");
    ::unsetenv("FMTUTIL_UNDO_CAP");
    host_.set_action("testfmt", "Button");
  }

 protected:
  // A table of three records with a text, a number and a date field, in the parameter's driver.
  fs::path make(const std::string& stem) {
    fs::path p = work_ / (stem + GetParam());
    if (GetParam() == ".db") {
      EXPECT_EQ(sqlite3_shell(p,
                              "CREATE TABLE t(name TEXT, amount REAL, day DATE);"
                              "INSERT INTO t VALUES ('Ann Lee', 2.675, '2024-01-05'), (NULL, 3, NULL),"
                              "('Bo', 1e3, ''), ('cy', -0.5, 'x');"),
                "");
    } else {
      const std::string py =
          "import dbf,sys\n"
          "t=dbf.Table(sys.argv[1],'name C(10); amount N(8,3); day D',codepage='cp1252',dbf_type='db3')\n"
          "t.open(dbf.READ_WRITE)\n"
          "import datetime\n"
          "for r in [('Ann Lee',2.675,datetime.date(2024,1,5)),('',3,None),('Bo',1000,None),('cy',-0.5,None)]:"
          " t.append(r)\n"
          "t.close()\n";
      EXPECT_EQ(std::system(("/usr/bin/python3 -c " + shell_quote(py) + " " + shell_quote(p.string())).c_str()), 0);
    }
    return p;
  }

  // Converts every record's `field` with `change`, as a form's button does, its file calls through
  // `env` (the system when null).
  void convert(const fs::path& p, const std::string& field, const std::function<Result<Value>(const Value&)>& change,
               Env* env = nullptr) {
    // With the undo settings of the moment (a case may change them between conversions).
    HostSettings settings = testing::host_settings();
    settings.env = env;
    Host host(services_, work_.path(), work_.path(), settings);
    host.set_action(host_.action_form(), host_.action_button(), host_.action_caption());
    TCursor tc(host);
    ASSERT_TRUE(tc.open(p.filename().string()));
    ASSERT_TRUE(tc.edit());
    tc.scan([&] {
      auto v = tc.get(field);
      if (v) tc.set(field, change(*v));
    });
    ASSERT_TRUE(tc.close());
  }

  undo::Outcome run_undo(const fs::path& p, Env* env = nullptr) {
    undo::Settings settings = testing::undo_settings();
    settings.env = env;
    return undo::undo(p, settings);
  }

  std::vector<fs::path> kept_files() {
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(undo_dir_.path() / "undo", ec)) v.push_back(e.path());
    return v;
  }

  TempDir work_, undo_dir_;
  testing::ScopedEnv kept_in_{"FMTUTIL_UNDO_DIR", undo_dir_.path() / "undo"};
  LogServices services_;
  Host host_;
};

Result<Value> to_upper(const Value& v) { return v.is_text() ? Value::string(upper(v.text())) : v; }
Result<Value> rounded(const Value& v) {
  if (!v.is_numeric()) return v;
  Result<double> r = round(v.number(), 2);
  if (!r) return r.status();
  return Value::number(*r + 0.5, v.type());
}
Result<Value> next_year(const Value& v) {
  if (v.isblank() || v.type() != DataType::Date) return Value::date({1999, 12, 31});
  Date d = v.date();
  ++d.year;
  return Value::date(d);
}

TEST_P(UndoTest, EachKindOfChangeUndoneThenRedoneThenUndoneAgain) {
  struct Case {
    const char* field;
    Result<Value> (*change)(const Value&);
  };
  for (const Case& c : {Case{"name", &to_upper}, Case{"amount", &rounded}, Case{"day", &next_year}}) {
    SCOPED_TRACE(c.field);
    const fs::path p = make(std::string("t_") + c.field);
    const std::string before = state(p);
    convert(p, c.field, c.change);
    const std::string after = state(p);
    ASSERT_NE(after, before);
    undo::Outcome o = run_undo(p);
    EXPECT_EQ(o.kind, undo::Outcome::Undone) << o.message;
    EXPECT_EQ(o.button, "Button");
    EXPECT_EQ(state(p), before);
    o = run_undo(p);
    EXPECT_EQ(o.kind, undo::Outcome::Redone) << o.message;
    EXPECT_EQ(state(p), after);
    EXPECT_EQ(run_undo(p).kind, undo::Outcome::Undone);
    EXPECT_EQ(state(p), before);
    if (GetParam() == ".db") {
      EXPECT_EQ(sqlite3_shell(p, "PRAGMA integrity_check"), "ok\n");
    }
  }
  EXPECT_EQ(services_.log, std::vector<std::string>{});
}

TEST_P(UndoTest, RefusedWhenAnotherProgramChangedTheTableAndNothingChanges) {
  const fs::path p = make("t");
  convert(p, "name", &to_upper);
  if (GetParam() == ".db") {
    // A cell the conversion changed (a .db is known by those; see below for the others).
    ASSERT_EQ(sqlite3_shell(p, "UPDATE t SET name = 'Cy' WHERE rowid = 4"), "");
  } else {
    // Another program rewrites one byte in place: same file, same size.
    std::string bytes = file_bytes(p);
    bytes[bytes.size() - 2] = 'Z';
    FILE* f = std::fopen(p.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::string changed = state(p);
  undo::Outcome o = run_undo(p);
  EXPECT_EQ(o.kind, undo::Outcome::Refused);
  EXPECT_NE(o.message.find("was changed at"), std::string::npos) << o.message;
  EXPECT_NE(o.message.find("after Button (testfmt) of"), std::string::npos) << o.message;
  EXPECT_EQ(state(p), changed);
  EXPECT_TRUE(undo::find(p, testing::undo_settings()));  // kept, though it no longer applies
}

// A .db is known by the cells its conversion changed, as the undo finds them under its write
// lock: a record of them deleted, or one of them changed back to what it was, refuses the undo and
// changes nothing; another program's record, or its change to a cell the conversion left as it
// was, stays, and the undo puts back the conversion's cells around it.
TEST_P(UndoTest, ADbIsKnownByTheCellsItsConversionChanged) {
  if (GetParam() != ".db") GTEST_SKIP() << "a .dbf is known by its file";
  struct Case {
    const char* what;
    const char* sql;
    bool undone;
  };
  for (const Case& c : {Case{"a changed record deleted", "DELETE FROM t WHERE rowid = 3", false},
                        Case{"a changed cell put back as it was", "UPDATE t SET name = 'Bo' WHERE rowid = 3", false},
                        Case{"a record added", "INSERT INTO t VALUES ('new', 1, NULL)", true},
                        Case{"a cell the conversion left changed", "UPDATE t SET amount = 7 WHERE rowid = 2", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path p = make("t"), expected = make("expected");
    ASSERT_EQ(sqlite3_shell(expected, c.sql), "");
    convert(p, "name", &to_upper);
    ASSERT_EQ(sqlite3_shell(p, c.sql), "");
    const std::string changed = state(p);
    undo::Outcome o = run_undo(p);
    if (c.undone) {
      EXPECT_EQ(o.kind, undo::Outcome::Undone) << o.message;
      EXPECT_EQ(state(p), state(expected));
    } else {
      EXPECT_EQ(o.kind, undo::Outcome::Refused);
      EXPECT_NE(o.message.find("was changed at"), std::string::npos) << o.message;
      EXPECT_EQ(state(p), changed);
      EXPECT_TRUE(undo::find(p, testing::undo_settings()));
    }
    fs::remove(p);
    fs::remove(expected);
    (void)undo::forget(p, testing::undo_settings());
  }
}

// A state names its conversion by the button's caption, through the undo and the redo; a manifest
// written before captions were kept still reads, and names it by button and form.
TEST_P(UndoTest, TheCaptionNamesTheConversionAndAManifestWithoutOneStillReads) {
  host_.set_action("testfmt", "Button", "Make \"Upper\"");
  const fs::path p = make("t");
  convert(p, "name", &to_upper);
  const undo::Settings settings = testing::undo_settings();
  auto e = undo::find(p, settings);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->caption, "Make \"Upper\"");
  EXPECT_EQ(undo::title(*e), "Make \"Upper\"");
  EXPECT_EQ(undo::label(*e), "Button (testfmt)");
  EXPECT_EQ(run_undo(p).message.rfind("Undid Make \"Upper\" of ", 0), 0u);
  EXPECT_EQ(run_undo(p).message.rfind("Redid Make \"Upper\" on table ", 0), 0u);

  e = undo::find(p, settings);
  ASSERT_TRUE(e);
  const fs::path manifest = e->folder / (e->id + ".manifest");
  std::string text = file_bytes(manifest);
  const size_t at = text.find("caption=");
  ASSERT_NE(at, std::string::npos);
  text.erase(at, text.find('\n', at) + 1 - at);
  testing::write_bytes(manifest, text);
  e = undo::find(p, settings);
  ASSERT_TRUE(e) << e.status().message();
  EXPECT_EQ(e->caption, "");
  EXPECT_EQ(undo::title(*e), "Button (testfmt)");
  undo::Outcome o = run_undo(p);
  EXPECT_EQ(o.kind, undo::Outcome::Undone) << o.message;
  EXPECT_EQ(o.message.rfind("Undid Button (testfmt) of ", 0), 0u) << o.message;
}

TEST_P(UndoTest, AnEditThatChangesNothingOrIsRolledBackKeepsNothing) {
  const fs::path p = make("t");
  convert(p, "name", [](const Value& v) { return Result<Value>(v); });
  EXPECT_FALSE(undo::find(p, testing::undo_settings()));
  {
    TCursor tc(host_);
    ASSERT_TRUE(tc.open(p.filename().string()));
    ASSERT_TRUE(tc.edit());
    tc.scan([&] { tc.set("name", to_upper(*tc.get("name"))); });
  }  // not closed: rolled back
  EXPECT_FALSE(undo::find(p, testing::undo_settings()));
  for (const fs::path& f : kept_files()) ADD_FAILURE() << "left " << f;
  EXPECT_EQ(run_undo(p).message, "There is nothing to undo for table \"" + p.filename().string() + "\".");
}

TEST_P(UndoTest, KeptFilesArePrivateListedAndForgotten) {
  const fs::path p = make("t");
  convert(p, "name", &to_upper);
  struct stat st {};
  ASSERT_EQ(::stat((undo_dir_.path() / "undo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const fs::path& f : kept_files())
    if (f.extension() != ".dbf") {  // a kept .dbf is the old table file itself, with its own mode
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  auto all = undo::list(work_.path(), testing::undo_settings()).kept;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].table, fs::canonical(p));
  EXPECT_EQ(all[0].button, "Button");
  EXPECT_GT(all[0].size, 0u);
  EXPECT_TRUE(undo::forget(p, testing::undo_settings()));
  EXPECT_TRUE(kept_files().empty());
  EXPECT_FALSE(undo::forget(p, testing::undo_settings()));
}

// A listing of one folder shows its tables' states alone; a state whose table is gone is
// dropped, files and all, by the listing that meets it, and only by that one.
TEST_P(UndoTest, AListingKeepsToItsFolderAndDropsTheStatesOfTablesThatAreGone) {
  const undo::Settings settings = testing::undo_settings();
  const fs::path a = make("a"), b = make("b");
  convert(a, "name", &to_upper);
  convert(b, "name", &to_upper);
  const fs::path b_real = fs::canonical(b);
  fs::remove(b);
  TempDir elsewhere;
  auto other = undo::list(elsewhere.path(), settings, true);
  EXPECT_TRUE(other.kept.empty());
  EXPECT_TRUE(other.dropped.empty()) << "a listing of another folder drops nothing of this one";
  auto here = undo::list(work_.path(), settings, true);
  ASSERT_EQ(here.kept.size(), 1u);
  EXPECT_EQ(here.kept[0].table, fs::canonical(a));
  ASSERT_EQ(here.dropped.size(), 1u);
  EXPECT_EQ(here.dropped[0].table, b_real);
  for (const fs::path& f : kept_files())
    EXPECT_EQ(f.filename().string().rfind(here.kept[0].id, 0), 0u) << "left of the gone table: " << f;
  EXPECT_TRUE(undo::list(work_.path(), settings, true).dropped.empty()) << "said once";
  EXPECT_EQ(undo::list(elsewhere.path(), settings, false).kept.size(), 1u) << "every folder without only_work";
  undo::Outcome o = run_undo(b);
  EXPECT_EQ(o.kind, undo::Outcome::Refused);
  EXPECT_EQ(o.message, "There is no table \"" + b.filename().string() + "\".");
}

TEST_P(UndoTest, TheCapDropsTheOldestAndKeepsTheNewest) {
  ::setenv("FMTUTIL_UNDO_CAP", "1", 1);
  const fs::path a = make("a"), b = make("b");
  convert(a, "name", &to_upper);
  EXPECT_TRUE(undo::find(a, testing::undo_settings()));  // alone past the cap: still kept
  convert(b, "name", &to_upper);
  EXPECT_FALSE(undo::find(a, testing::undo_settings()));
  EXPECT_TRUE(undo::find(b, testing::undo_settings()));
  ::unsetenv("FMTUTIL_UNDO_CAP");
  convert(a, "day", &next_year);
  EXPECT_TRUE(undo::find(a, testing::undo_settings()));
  EXPECT_TRUE(undo::find(b, testing::undo_settings()));
}

TEST_P(UndoTest, KeepingSwitchedOffKeepsNothing) {
  ::setenv("FMTUTIL_UNDO", "off", 1);
  const fs::path p = make("t");
  convert(p, "name", &to_upper);
  ::unsetenv("FMTUTIL_UNDO");
  EXPECT_FALSE(undo::find(p, testing::undo_settings()));
  EXPECT_TRUE(kept_files().empty());
}

// One call of keeping fails, on the undo folder's files: with EIO and with ENOSPC.
struct KeepFault {
  const char* what;
  const char* op;      // the call that fails (testing::FaultEnv's names)
  std::string suffix;  // on the file whose path ends so
};

// Keeping what a conversion replaced fails at one of its writes: the conversion is done all the
// same, the user is told, in the words of the failure, that it cannot be undone, nothing of it is
// left in the undo folder, and an undo says there is nothing to undo.
TEST_P(UndoTest, AConversionWhoseKeepingFailsIsDoneAndSaysItCannotBeUndone) {
  const bool db = GetParam() == ".db";
  const KeepFault faults[] = {
      {"the manifest's write", "pwrite", ".manifest.tmp"},
      // A .dbf's manifest is renamed into place unflushed and flushed once the commit has.
      {"the manifest's fsync", "fsync", db ? ".manifest.tmp" : ".manifest"},
      {"the manifest's rename", "rename", ".manifest"},
      // A .dbf keeps the replaced table as a link; a .db its old values, written by SQLite.
      {"the kept values", db ? "sqlite write" : "link", db ? ".values" : ".dbf"},
  };
  int n = 0;
  for (const KeepFault& f : faults) {
    for (int err : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::string(f.what) + ", " + std::strerror(err));
      const std::string stem = "k" + std::to_string(n++);
      const fs::path p = make(stem), expected = make(stem + "_expected");
      convert(expected, "name", &to_upper);
      services_.log.clear();
      testing::FaultEnv env(testing::FaultEnv::every(f.op, f.suffix, err));
      convert(p, "name", &to_upper, &env);
      EXPECT_EQ(env.failed(), f.op);
      EXPECT_EQ(state(p), state(expected));
      // A full disk is worded alike; another failed write of SQLite's is worded by SQLite.
      const bool sqlite_words = std::string_view(f.op) == "sqlite write";
      const std::string reason = err == ENOSPC  ? "there is no room for it on the table's disk"
                                 : sqlite_words ? "disk I/O error"
                                                : "input/output error";
      EXPECT_EQ(services_.log, std::vector<std::string>{"error This conversion of table \"" + p.filename().string() +
                                                        "\" cannot be undone: " + reason + "."});
      const std::string id = fs::path(undo::find(expected, testing::undo_settings())->id).string();
      for (const fs::path& k : kept_files())
        if (k.filename().string().rfind(id, 0) != 0) ADD_FAILURE() << "left " << k;
      const undo::Outcome o = run_undo(p);
      EXPECT_EQ(o.kind, undo::Outcome::Refused);
      EXPECT_EQ(o.message, "There is nothing to undo for table \"" + p.filename().string() + "\".");
      EXPECT_EQ(state(p), state(expected));
      (void)undo::forget(expected, testing::undo_settings());
    }
  }
}

// An undo's own writes fail at one call: when the table cannot be put back, nothing was undone,
// the message says so and a later undo works; when only what the undo replaced cannot be kept,
// the table is put back, the message says it cannot be undone again, and a later undo finds
// nothing to undo.
TEST_P(UndoTest, AnUndoWhoseWritesFailLeavesTheTableAsItsMessageSays) {
  const bool db = GetParam() == ".db";
  struct Case {
    KeepFault fault;
    bool undone;
  };
  const Case cases[] = {
      // A .dbf is put back by a rename over it; a .db by an edit of its own.
      {{"the table's install", db ? "sqlite write" : "rename", ""}, false},
      // The state the undo leaves: a .dbf's is written as pending before the install.
      {{"the redo's manifest write", "pwrite", db ? ".manifest.tmp" : ".pending.tmp"}, true},
      {{"the redo's kept values", db ? "sqlite write" : "link", db ? ".values" : ".dbf"}, true},
      {{"the redo manifest's rename", "rename", ".manifest"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const int err = n % 2 == 0 ? EIO : ENOSPC;
    SCOPED_TRACE(std::string(c.fault.what) + ", " + std::strerror(err));
    const fs::path p = make("u" + std::to_string(n++));
    const std::string before = state(p);
    convert(p, "name", &to_upper);
    const std::string after = state(p);
    // The table's own file, by its name.
    const std::string suffix = c.fault.suffix.empty() ? "/" + p.filename().string() : c.fault.suffix;
    testing::FaultEnv env(testing::FaultEnv::every(c.fault.op, suffix, err));
    const undo::Outcome o = run_undo(p, &env);
    EXPECT_EQ(env.failed(), c.fault.op);
    const std::string shown = "\"" + p.filename().string() + "\"";
    if (!c.undone) {
      EXPECT_EQ(o.kind, undo::Outcome::Refused);
      EXPECT_EQ(o.message.rfind("Table " + shown + " cannot be changed: ", 0), 0u) << o.message;
      EXPECT_TRUE(o.message.ends_with(" Nothing was undone.")) << o.message;
      EXPECT_EQ(state(p), after);
      const undo::Outcome again = run_undo(p);
      EXPECT_EQ(again.kind, undo::Outcome::Undone) << again.message;
      EXPECT_EQ(state(p), before);
    } else {
      EXPECT_EQ(o.kind, undo::Outcome::Undone);
      EXPECT_EQ(o.message.rfind("Undid ", 0), 0u) << o.message;
      EXPECT_NE(o.message.find(" on table " + shown + ". It cannot be undone again: "), std::string::npos) << o.message;
      EXPECT_EQ(state(p), before);
      const undo::Outcome again = run_undo(p);
      EXPECT_EQ(again.kind, undo::Outcome::Refused);
      EXPECT_EQ(again.message, "There is nothing to undo for table " + shown + ".");
      EXPECT_EQ(state(p), before);
    }
    (void)undo::forget(p, testing::undo_settings());
  }
}

// Rowids are kept as differences within a piece of old values: the extremes of the int64 range,
// negative ones and gaps all come back to their own records.
TEST(UndoKeys, RowidsAcrossTheWholeRangeComeBackToTheirRecords) {
  TempDir work, undo_dir;
  const testing::ScopedEnv kept_in("FMTUTIL_UNDO_DIR", undo_dir.path());
  LogServices services;
  Host host(services, work.path(), work.path(), testing::host_settings());
  const fs::path p = work / "k.db";
  ASSERT_EQ(sqlite3_shell(p,
                          "CREATE TABLE k(name TEXT);"
                          "INSERT INTO k(rowid, name) VALUES (-9223372036854775808, 'a'), (-5, 'b'), (0, ''),"
                          "(7, 'd'), (9223372036854775806, NULL), (9223372036854775807, 'f');"),
            "");
  const std::string dump = "SELECT rowid, quote(name) FROM k ORDER BY rowid";
  const std::string before = sqlite3_shell(p, dump);
  {
    TCursor tc(host);
    ASSERT_TRUE(tc.open("k.db"));
    ASSERT_TRUE(tc.edit());
    tc.scan([&] { tc.set("name", Value::string("X")); });
    ASSERT_TRUE(tc.close());
  }
  ASSERT_NE(sqlite3_shell(p, dump), before);
  undo::Outcome o = undo::undo(p, testing::undo_settings());
  EXPECT_EQ(o.kind, undo::Outcome::Undone) << o.message;
  EXPECT_EQ(sqlite3_shell(p, dump), before);
}

// A WITHOUT ROWID table's records are kept by their place in the order of the primary key (a
// composite one here, with a collation of its own, over more records than one batch holds): the
// undo puts every old value back into its own record, and the redo the new ones.
TEST(UndoKeys, AWithoutRowidTableIsUndoneAndRedone) {
  TempDir work, undo_dir;
  const testing::ScopedEnv kept_in("FMTUTIL_UNDO_DIR", undo_dir.path());
  LogServices services;
  Host host(services, work.path(), work.path(), testing::host_settings());
  const fs::path p = work / "k.db";
  ASSERT_EQ(sqlite3_shell(p,
                          "CREATE TABLE k(grp TEXT COLLATE NOCASE, n INTEGER, name TEXT, PRIMARY KEY (grp, n))"
                          " WITHOUT ROWID;"
                          "WITH RECURSIVE i(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM i WHERE x < 3000)"
                          " INSERT INTO k SELECT char(97 + x % 3), -x, 'name ' || x FROM i;"
                          "INSERT INTO k VALUES ('B', 1, NULL), ('a', 7, '');"),
            "");
  const std::string dump = "SELECT grp, n, quote(name) FROM k ORDER BY grp, n";
  const std::string before = sqlite3_shell(p, dump);
  {
    TCursor tc(host);
    ASSERT_TRUE(tc.open("k.db"));
    ASSERT_TRUE(tc.edit());
    tc.scan([&] {
      auto v = tc.get("name");
      if (v && !v->isblank()) tc.set("name", Value::string(upper(v->text())));
    });
    ASSERT_TRUE(tc.close());
  }
  const std::string after = sqlite3_shell(p, dump);
  ASSERT_NE(after, before);
  EXPECT_EQ(sqlite3_shell(p, "SELECT count(*) FROM k WHERE name GLOB 'NAME *'"), "3000\n");
  undo::Outcome o = undo::undo(p, testing::undo_settings());
  EXPECT_EQ(o.kind, undo::Outcome::Undone) << o.message;
  EXPECT_EQ(sqlite3_shell(p, dump), before);
  o = undo::undo(p, testing::undo_settings());
  EXPECT_EQ(o.kind, undo::Outcome::Redone) << o.message;
  EXPECT_EQ(sqlite3_shell(p, dump), after);
}

// A table of two records with one text field, as python3-dbf writes it, for the recovery tests.
void make_names_dbf(const fs::path& p) {
  const std::string py =
      "import dbf,sys\n"
      "t=dbf.Table(sys.argv[1],'name C(10)',codepage='cp1252',dbf_type='db3')\n"
      "t.open(dbf.READ_WRITE)\n"
      "for r in [('ann',),('bo',)]: t.append(r)\n"
      "t.close()\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c " + shell_quote(py) + " " + shell_quote(p.string())).c_str()), 0);
}

// Sets every record's name of `table` to "X", as a form's button does.
void convert_names(Host& host, const std::string& table) {
  TCursor tc(host);
  ASSERT_TRUE(tc.open(table));
  ASSERT_TRUE(tc.edit());
  tc.scan([&] { tc.set("name", Value::string("X")); });
  ASSERT_TRUE(tc.close());
}

// An undo of a .dbf killed after it put the kept file back but before its manifest replaced the
// old one: the pending manifest it wrote first is adopted, so the table counts as undone and the
// next undo redoes. Killed before the rename, the pending manifest and its link are dropped.
TEST(UndoRecovery, APendingManifestIsAdoptedOrDroppedByWhatTheTableIs) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "killed after the install" : "killed before it");
    TempDir work, undo_dir;
    const testing::ScopedEnv kept_in("FMTUTIL_UNDO_DIR", undo_dir.path());
    LogServices services;
    Host host(services, work.path(), work.path(), testing::host_settings());
    host.set_action("testfmt", "Button");
    const fs::path p = work / "t.dbf";
    ASSERT_NO_FATAL_FAILURE(make_names_dbf(p));
    const std::string before = file_bytes(p);
    ASSERT_NO_FATAL_FAILURE(convert_names(host, "t.dbf"));
    const std::string after = file_bytes(p);
    auto e = undo::find(p, testing::undo_settings());
    ASSERT_TRUE(e);
    // What the undo does up to the moment of the kill.
    const fs::path folder = e->folder, redo = folder / (e->id + ".0badf00d.dbf"), kept = folder / e->kept;
    ASSERT_EQ(::link(p.c_str(), redo.c_str()), 0);
    struct stat ks {};
    ASSERT_EQ(::stat(kept.c_str(), &ks), 0);
    std::string m = file_bytes(folder / (e->id + ".manifest"));
    auto set_line = [&](const std::string& key, const std::string& value) {
      size_t at = m.find("\n" + key + "=") + 1, end = m.find('\n', at);
      m.replace(at, end - at, std::string(key).append("=").append(value));
    };
    set_line("redo", "1");
    set_line("kept", redo.filename().string());
    set_line("after", std::to_string(ks.st_dev) + " " + std::to_string(ks.st_ino) + " " + std::to_string(ks.st_size) +
                          " " + std::to_string(ks.st_mtim.tv_sec * 1000000000LL + ks.st_mtim.tv_nsec) + " 0");
    testing::write_bytes(folder / (e->id + ".pending"), m);
    if (installed) {
      ASSERT_EQ(::rename(kept.c_str(), p.c_str()), 0);
    }

    auto now = undo::find(p, testing::undo_settings());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->redo, installed);
    EXPECT_FALSE(fs::exists(folder / (e->id + ".pending")));
    EXPECT_EQ(fs::exists(redo), installed) << "a dropped pending manifest takes its link with it";
    undo::Outcome o = undo::undo(p, testing::undo_settings());
    EXPECT_EQ(o.kind, installed ? undo::Outcome::Redone : undo::Outcome::Undone) << o.message;
    EXPECT_EQ(file_bytes(p), installed ? after : before);
  }
}

// A manifest that is not whole or not as written names no state: the undo is refused and the
// table stays as the conversion left it.
TEST(UndoRecovery, ADamagedManifestNamesNoState) {
  TempDir work, undo_dir;
  const testing::ScopedEnv kept_in("FMTUTIL_UNDO_DIR", undo_dir.path());
  LogServices services;
  Host host(services, work.path(), work.path(), testing::host_settings());
  host.set_action("testfmt", "Button");
  const fs::path p = work / "t.dbf";
  ASSERT_NO_FATAL_FAILURE(make_names_dbf(p));
  ASSERT_NO_FATAL_FAILURE(convert_names(host, "t.dbf"));
  const std::string after = file_bytes(p);
  const undo::Settings settings = testing::undo_settings();
  auto e = undo::find(p, settings);
  ASSERT_TRUE(e);
  const fs::path manifest = e->folder / (e->id + ".manifest");
  const std::string good = file_bytes(manifest);
  const size_t at = good.find("\nafter=") + 7, end = good.find('\n', at);
  const std::string numbers = good.substr(at, end - at);
  const std::string numbers_but_last = numbers.substr(0, numbers.rfind(' '));
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"an identity short of a number", good.substr(0, at) + numbers_but_last + "\n"},
      {"an identity with a letter", good.substr(0, at) + numbers_but_last + " 1x\n"},
      {"an identity with a blank after it", good.substr(0, at) + numbers + " \n"},
      {"a kept file in another folder", std::string(good).replace(good.find("\nkept=") + 6, 0, "../")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_bytes(manifest, c.text);
    EXPECT_FALSE(undo::find(p, settings));
    EXPECT_EQ(undo::undo(p, settings).kind, undo::Outcome::Refused);
    EXPECT_EQ(file_bytes(p), after);
  }
  testing::write_bytes(manifest, good);
  EXPECT_EQ(undo::undo(p, settings).kind, undo::Outcome::Undone);
}

// A .dbf commit writes the manifest once the new table is in place and before the folder flush,
// so that one flush takes both: from that moment the state is found and names the table as it
// is, and it holds even when nothing runs after the commit (a folder that could not be flushed
// ends the edit there).
TEST(UndoRecovery, ADbfManifestIsInPlaceBeforeTheCommitsFlush) {
  TempDir work, undo_dir;
  const testing::ScopedEnv kept_in("FMTUTIL_UNDO_DIR", undo_dir.path());
  const fs::path p = work / "t.dbf";
  ASSERT_NO_FATAL_FAILURE(make_names_dbf(p));
  const std::string before = file_bytes(p);
  const undo::Settings settings = testing::undo_settings();
  std::string seen;
  {
    auto store = open_dbf(p);
    ASSERT_TRUE(store);
    TableStore& t = **store;
    auto rec = undo::Recorder::start(t, TableRef::file(p), "testfmt", "Button", settings);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(t.begin_edit());
    ASSERT_TRUE(t.rewind());
    while (!t.at_end()) {
      ASSERT_TRUE(t.set(0, Value::string("X")));
      ASSERT_TRUE(t.advance());
    }
    rec->before_commit();
    ASSERT_TRUE(t.commit([&] {
      EXPECT_FALSE(undo::find(p, settings)) << "no state before the new table is in place";
      rec->installed();
      auto e = undo::find(p, settings);
      seen = e ? e->button : e.status().message();
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_TRUE(e && e->after.ino == st.st_ino && e->after.size == static_cast<uint64_t>(st.st_size));
    }));
  }
  EXPECT_EQ(seen, "Button");
  EXPECT_NE(file_bytes(p), before);
  undo::Outcome o = undo::undo(p, settings);
  EXPECT_EQ(o.kind, undo::Outcome::Undone) << o.message;
  EXPECT_EQ(file_bytes(p), before);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, UndoTest, ::testing::Values(".dbf", ".db"),
                         [](const auto& param) { return param.param == ".db" ? "db" : "dbf"; });

}  // namespace
}  // namespace fu
