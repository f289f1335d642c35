// Undo on the form window: Ctrl+Z from the picker that holds the keyboard focus, the
// confirmation and the reply (naming the button by its caption), the menu item's text, and what
// the table is afterwards.
#include "fu/qt/undo_menu.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "fu/core/session.h"
#include "fu/host/server.h"
#include "fu/testing/scoped_env.h"
#include "test_support.h"

namespace fu::qt {
namespace {

using testing::Desktop;
using testing::work_dir;

// Reads in binary mode so that two states of a table can be compared byte for byte. A file that
// cannot be opened gives an empty string, not a failure.
std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The key goes to whatever widget holds the focus, not to the menu, so the shortcut itself is
// under test. Events are run before it to settle a pending focus change, and after it so that the
// effects are there to check. A failed ASSERT here leaves this helper alone; the calling test goes
// on.
void ctrl_z() {
  QCoreApplication::processEvents();
  QWidget* w = QApplication::focusWidget();
  ASSERT_NE(w, nullptr);
  QTest::keyClick(w, Qt::Key_Z, Qt::ControlModifier);
  QCoreApplication::processEvents();
}

TEST(UndoMenu, CtrlZInAPickerAsksNamingTableButtonAndTimeThenUndoes) {
  const auto work = work_dir("undo", {"names"});
  const fu::testing::ScopedEnv kept_in("FMTUTIL_UNDO_DIR", work / ".." / "undo-kept");
  const std::string original = bytes_of(work / "names.dbf");
  Desktop d("fieldfmt", work);
  d.open();
  UndoMenu menu(*d.window, d.session->form(), *d.services);
  std::vector<std::string> asked;
  bool answer = false;
  // `answer` is captured by reference, so setting it later changes the reply without a new
  // handler.
  menu.confirm = [&](const QString& title, const QString& text) {
    asked.push_back(title.toStdString() + ": " + text.toStdString());
    return answer;
  };
  EXPECT_EQ(menu.item_text(), "Undo last conversion");

  d.window->choose(d.object("tablelistbox"), "names.dbf");
  d.window->choose(d.object("fieldlistbox"), "NAME");
  d.window->press(d.object("LowerCase"));
  const std::string converted = bytes_of(work / "names.dbf");
  // Without a real change to the file, the comparisons with `original` below would prove nothing.
  ASSERT_NE(converted, original);
  EXPECT_EQ(menu.item_text(), "Undo last conversion of names.dbf");
  QLineEdit* edit = d.window->edit_of(d.object("fieldlistbox"));
  QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), edit) << "the focus is in a picker";
  // Emptied so that the indexes below count only what undo and redo show.
  d.modals.seen.clear();

  ctrl_z();  // answered No
  ASSERT_EQ(asked.size(), 1u);
  // rfind with position 0 is a test for a prefix. The text has the caption Lowercase, while the
  // object pressed is LowerCase; what follows "of " is left unchecked up to the table's name.
  EXPECT_EQ(asked[0].rfind("Undo last conversion: Undo Lowercase of ", 0), 0u) << asked[0];
  EXPECT_NE(asked[0].find("on table \"names.dbf\"?"), std::string::npos) << asked[0];
  EXPECT_EQ(bytes_of(work / "names.dbf"), converted);
  EXPECT_TRUE(d.modals.seen.empty());

  answer = true;
  ctrl_z();
  EXPECT_EQ(bytes_of(work / "names.dbf"), original);
  ASSERT_EQ(d.modals.seen.size(), 1u);
  EXPECT_EQ(d.modals.seen[0].rfind("message \"Undo last conversion\" \"Undid Lowercase of ", 0), 0u)
      << d.modals.seen[0];
  EXPECT_EQ(menu.item_text(), "Redo last conversion of names.dbf") << "the item says what it will do";

  ctrl_z();  // the undo undone
  // One question each for the declined undo, the undo and the redo. Unlike the undo's question,
  // the redo's goes straight from the caption to the table.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].rfind("Redo last conversion: Redo Lowercase on table \"names.dbf\"?", 0), 0u) << asked[2];
  EXPECT_EQ(bytes_of(work / "names.dbf"), converted);
  ASSERT_EQ(d.modals.seen.size(), 2u);
  EXPECT_EQ(d.modals.seen[1].rfind("message \"Redo last conversion\" \"Redid Lowercase on table \\\"names.dbf\\\"", 0),
            0u)
      << d.modals.seen[1];
  EXPECT_EQ(menu.item_text(), "Undo last conversion of names.dbf");
}

// The tests' PostgreSQL server (tests/postgres/server.sh, FU_PG_STATE): its URI and psql, or why
// there is none. Its connection settings are set in this process's environment.
struct PgServer {
  // A nonempty `skip` means that the other two are empty and run() must not be called.
  std::string skip, uri, psql;
  PgServer() {
    const char* state = std::getenv("FU_PG_STATE");
    if (!state) {
      skip = "FU_PG_STATE names no test server";
      return;
    }
    std::ifstream why(std::string(state) + "/skip");
    // With no such file, or an empty one, getline fails, `skip` stays empty and the reading goes
    // on to env.
    if (why && std::getline(why, skip)) return;
    std::ifstream env(std::string(state) + "/env");
    std::map<std::string, std::string> kv;
    // Split at the first '=' only: PGPASSFILE=/tmp/a=b gives the value /tmp/a=b. Lines without '='
    // are passed over.
    for (std::string line; std::getline(env, line);)
      if (const size_t eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    if (!kv.count("PGPASSFILE") || !kv.count("FU_PG_BINDIR")) {
      skip = "the test server is not running (tests/postgres/server.sh start)";
      return;
    }
    // run() gives psql no host, port or user, so the child process must inherit them from here.
    for (const char* k : {"PGHOST", "PGPORT", "PGUSER", "PGPASSFILE"}) ::setenv(k, kv[k].c_str(), 1);
    uri = "postgresql://" + kv["PGUSER"] + "@127.0.0.1:" + kv["PGPORT"] + "/postgres?sslmode=disable";
    psql = kv["FU_PG_BINDIR"] + "/psql";
  }
  // What psql prints for `sql` in the database postgres (unaligned, tuples only; its errors, and
  // no notices).
  [[nodiscard]] std::string run(const std::string& sql) const {
    // `sql` stands between double quotes in a shell command, so it may not hold a double quote, a
    // dollar sign, a backquote or a backslash. -q drops the command tags and the SET drops
    // notices, so a statement that succeeds without rows prints nothing, while errors come in
    // through 2>&1. That is why the tests compare such a run with "".
    const std::string cmd = psql +
                            " -X -q -A -t -v ON_ERROR_STOP=1 -d postgres -c \"SET client_min_messages TO warning; " +
                            sql + "\" 2>&1";
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// A server table typed into the table picker is undone and redone from the menu as a file
// table is, with the same questions and replies; another change since refuses the undo.
TEST(UndoMenu, AServerTableIsUndoneAndRedoneAsAFileTable) {
  const PgServer pg;
  if (!pg.skip.empty()) GTEST_SKIP() << pg.skip;
  ASSERT_EQ(
      pg.run("DROP SCHEMA IF EXISTS fu_menu CASCADE; CREATE SCHEMA fu_menu; "
             "CREATE TABLE fu_menu.t (id int PRIMARY KEY, n text); INSERT INTO fu_menu.t VALUES (1, 'a'), (2, 'b')"),
      "");
  // ORDER BY id fixes the order, so one string stands for both rows: "a,b" before, "A,B"
  // converted.
  const std::string values = "SELECT string_agg(n, ',' ORDER BY id) FROM fu_menu.t";
  ASSERT_EQ(pg.run(values), "a,b");
  const auto work = work_dir("undo-server", {"names"});
  // A server table's state lies in the user's folder alone.
  HostSettings settings;
  settings.undo.user_dir = work / ".." / "undo-kept-server";
  Desktop d("casefmt", work, std::chrono::milliseconds(500), settings);
  auto driver = core::load_server_driver(FU_PLUGIN_DIR, ServerSettings{});
  ASSERT_TRUE(driver) << driver.status().message();
  ASSERT_TRUE(d.session->form().host().addServerAlias("PG", pg.uri, *driver));
  d.open();
  UndoMenu menu(*d.window, d.session->form(), *d.services);
  std::vector<std::string> asked;
  menu.confirm = [&](const QString& title, const QString& text) {
    asked.push_back(title.toStdString() + ": " + text.toStdString());
    return true;
  };
  d.window->type(d.object("tablelistbox"), ":PG:fu_menu.t");
  d.window->leave();
  d.window->choose(d.object("fieldlistbox"), "n");
  d.window->press(d.object("Upercase"));
  ASSERT_EQ(pg.run(values), "A,B");
  EXPECT_EQ(menu.item_text(), "Undo last conversion of :PG:fu_menu.t");
  d.modals.seen.clear();

  menu.trigger();
  EXPECT_EQ(pg.run(values), "a,b");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].rfind("Undo last conversion: Undo Uppercase of ", 0), 0u) << asked[0];
  EXPECT_NE(asked[0].find("on table \":PG:fu_menu.t\"?"), std::string::npos) << asked[0];
  ASSERT_EQ(d.modals.seen.size(), 1u);
  EXPECT_EQ(d.modals.seen[0].rfind("message \"Undo last conversion\" \"Undid Uppercase of ", 0), 0u)
      << d.modals.seen[0];
  EXPECT_EQ(menu.item_text(), "Redo last conversion of :PG:fu_menu.t");

  ASSERT_EQ(pg.run("UPDATE fu_menu.t SET n = 'x' WHERE id = 1"), "");
  // This trigger would redo, giving "A,B". The row changed from outside makes it refuse, so "x,b"
  // shows that neither row was touched.
  menu.trigger();
  EXPECT_EQ(pg.run(values), "x,b");
  ASSERT_EQ(d.modals.seen.size(), 2u);
  EXPECT_NE(d.modals.seen[1].find("was changed after the undo of Uppercase of "), std::string::npos)
      << d.modals.seen[1];
  EXPECT_EQ(d.modals.seen[1].rfind("error ", 0), 0u) << d.modals.seen[1];
  // An ASSERT that fails earlier skips this line, so the setup drops a leftover schema first.
  EXPECT_EQ(pg.run("DROP SCHEMA fu_menu CASCADE"), "");
}

}  // namespace
}  // namespace fu::qt
