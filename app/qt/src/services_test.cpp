// The table view reads only what it shows; a Stop during a long scan leaves the table as it was.
#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <fstream>
#include <functional>
#include <iterator>

#include "fu/frame/utility.h"
#include "fu/host/store.h"
#include "fu/qt/undo_menu.h"
#include "test_support.h"

namespace fu::qt {
namespace {

using testing::Desktop;
using testing::work_dir;

// Well above 4096, where the first progress count comes, and above the 1000-row window one of the
// view tests uses.
constexpr int kRecords = 50000;

// An xBase level 3 file of kRecords records: DSTR C(6) "010299", DDATE D blank. Written here,
// byte by byte after the file format, so that the test does not depend on the driver it checks.
void write_dbf(
    const std::filesystem::path& path, int records = kRecords,
    const std::function<std::string(int)>& dstr = [](int) { return "010299"; }) {
  // The strings start as zeros, so header bytes not set here stay zero. The record count goes in
  // low byte first: 50000 is 0xC350, which gives 0x50, 0xC3, 0, 0.
  std::string h(32, '\0');
  h[0] = 0x03;
  h[1] = 124, h[2] = 1, h[3] = 1;
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((records >> (8 * i)) & 0xff);
  // The header is 32 bytes, two field descriptors of 32 and the closing carriage return, 97 in
  // all. A record is its deletion flag plus 6 and 8 characters, 15 in all. Both sums must change
  // together with the fields written below.
  const int header = 32 + 2 * 32 + 1, record = 1 + 6 + 8;
  h[8] = static_cast<char>(header & 0xff), h[9] = static_cast<char>(header >> 8);
  h[10] = static_cast<char>(record), h[11] = 0;
  h[29] = 0x03;  // code page 1252
  // The name has to stay shorter than 11 characters, since byte 11 holds the type and byte 16 the
  // length.
  auto field = [](const char* name, char type, int len) {
    std::string f(32, '\0');
    std::copy(name, name + std::strlen(name), f.begin());
    f[11] = type;
    f[16] = static_cast<char>(len);
    return f;
  };
  std::ofstream out(path, std::ios::binary);
  out << h << field("DSTR", 'C', 6) << field("DDATE", 'D', 8) << '\r';
  // dstr must return exactly six characters. With the leading flag and eight spaces for the blank
  // date that makes 15 bytes; any other length would shift all the records after it.
  for (int i = 0; i < records; ++i) out << ' ' << dstr(i) << "        ";
  out << '\x1a';
}

// Builds the SQLite counterpart of write_dbf() with the sqlite3 command, which has to be on the
// path. The recursive query counts x from 1 to kRecords and inserts one row for each, with DDATE
// left NULL. The path goes between single quotes, so it must not contain one.
void write_db(const std::filesystem::path& path) {
  const std::string cmd = "sqlite3 '" + path.string() +
                          "' \"CREATE TABLE big (DSTR TEXT, DDATE DATE); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                          "SELECT x + 1 FROM c WHERE x < " +
                          std::to_string(kRecords) + ") INSERT INTO big SELECT '010299', NULL FROM c;\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Compares whole files rather than records, so a changed header or a rewritten page counts as a
// change too.
std::string bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A click without settle(): the modal windows of a press are checked as the click returns.
void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

void choose(Desktop& d, std::string_view picker, const QString& text) { testing::choose_by_mouse(d, picker, text); }

struct StopCase {
  const char* table;
  bool stop;
  int delay_ms;  // before the progress window shows
};

class LongScan : public ::testing::TestWithParam<StopCase> {};

// With no delay the progress window shows at the first count, and Stop is clicked as soon as it
// does; with a long delay it never shows and the work runs to its end.
TEST_P(LongScan, StopLeavesTheTableByteForByteAsItWas) {
  const StopCase c = GetParam();
  const auto work = work_dir(std::string("stop_") + (c.stop ? "yes_" : "no_") + c.table, {});
  const std::filesystem::path table = work / c.table;
  if (table.extension() == ".dbf") {
    write_dbf(table);
  } else {
    write_db(table);
  }
  const std::string before = bytes(table);
  Desktop d("datefmt", work, std::chrono::milliseconds(c.delay_ms));
  d.modals.stop_progress = c.stop;
  d.open();
  choose(d, "tablelistbox", c.table);
  choose(d, "fieldlistbox", "DSTR");
  choose(d, "Destination", "DDATE");
  d.modals.seen.clear();
  // The progress window stands below the pickers, clear of each of them.
  QRect progress, pickers;
  d.modals.on_progress = [&](QWidget& w) { progress = w.frameGeometry(); };
  for (const char* p : {"tablelistbox", "fieldlistbox", "Destination"}) {
    QLineEdit* edit = d.window->edit_of(d.object(p));
    pickers |= QRect(edit->mapToGlobal(QPoint(0, 0)), edit->size());
  }
  click(d.window->widget_of("DateConversion"));
  ASSERT_FALSE(d.modals.seen.empty());
  EXPECT_EQ(d.modals.seen.front() ==
                "progress \"" + std::string(c.table) + " - Date from String (mmddyy)\" 4,096 of 50,000 records",
            c.delay_ms == 0)
      << d.modals.seen.front();
  if (c.delay_ms == 0) {
    EXPECT_GT(progress.top(), pickers.bottom()) << "the progress window covers the pickers";
    EXPECT_LT(progress.left(), pickers.right());
    EXPECT_GT(progress.right(), pickers.left());
  }
  EXPECT_EQ(d.services->progress_window(), nullptr) << "the progress window closes with the scan";
  if (c.stop) {
    ASSERT_GE(d.modals.seen.size(), 2u);
    EXPECT_EQ(d.modals.seen[1].rfind("message \"Stopped\"", 0), 0u) << d.modals.seen[1];
    EXPECT_TRUE(bytes(table) == before) << "the table changed";
  } else {
    EXPECT_EQ(d.modals.seen.back(), "view \"" + std::string(c.table) + "\" " + std::to_string(kRecords));
    auto store = open_store(table);
    ASSERT_TRUE(store);
    auto last = (*store)->read_record(kRecords - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)[1].display(), "01/02/1999");
  }
}

// 3600000 ms is an hour, far longer than the scan takes, so that case runs without a progress
// window.
INSTANTIATE_TEST_SUITE_P(Tables, LongScan,
                         ::testing::Values(StopCase{"big.dbf", true, 0}, StopCase{"big.db", true, 0},
                                           StopCase{"big.dbf", false, 0}, StopCase{"big.db", false, 3600000}));

// The same message again and again in one conversion: from the second, the box offers a way out.
// Ten records, the source blank in records 2, 4, 6, 8 and 10 (each a "Date error").
struct RepeatCase {
  const char* table;
  // The object name of the button to press, as DesktopServices::msg_info() sets it: stop_scan or
  // dont_show_again.
  const char* answer;              // at the second message
  std::vector<std::string> after;  // what follows the two messages
};

class RepeatedMessage : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedMessage, OffersStopAndDontShowAgain) {
  const RepeatCase c = GetParam();
  const auto work = work_dir(std::string("repeat_") + c.answer + "_" + c.table, {});
  const std::filesystem::path table = work / c.table;
  if (table.extension() == ".dbf") {
    // The index counts from 0, so odd indexes are the even-numbered records. The blank is six
    // spaces wide to keep the record length.
    write_dbf(table, 10, [](int i) { return i % 2 ? "      " : "010299"; });
  } else {
    // Here x runs from 0 to 9 and the CASE has no ELSE, so odd values insert NULL as the blank
    // source.
    const std::string cmd = "sqlite3 '" + table.string() +
                            "' \"CREATE TABLE t (DSTR TEXT, DDATE DATE); WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL "
                            "SELECT x + 1 FROM c WHERE x < 9) INSERT INTO t SELECT CASE x % 2 WHEN 0 THEN '010299' "
                            "END, NULL FROM c;\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const std::string before = bytes(table);
  Desktop d("datefmt", work);
  d.open();
  choose(d, "tablelistbox", c.table);
  choose(d, "fieldlistbox", "DSTR");
  choose(d, "Destination", "DDATE");
  d.modals.seen.clear();
  int errors = 0;
  // Only boxes with the blank-record text are counted; others, such as the report of hidden
  // messages, pass without touching errors. The second counted box gets the answer under test.
  d.modals.answer = [&](QMessageBox& box) {
    if (box.text() != QString::fromUtf8(frame::kBlankSkipped.data(), frame::kBlankSkipped.size())) return std::string();
    const bool offered = box.findChild<QPushButton*>("stop_scan") && box.findChild<QPushButton*>("dont_show_again");
    // The extra buttons must be missing from the first box and present in the second, so offering
    // them too early fails as well.
    EXPECT_EQ(offered, ++errors >= 2) << "message " << errors;
    return errors == 2 ? std::string(c.answer) : std::string();
  };
  // Stays at -2 if no view opens, so the check for column 1 further down fails in that case too.
  int marked = -2;
  d.modals.on_view = [&](TableDialog& v) { marked = v.model()->marked(); };
  click(d.window->widget_of("DateConversion"));
  const std::string error = "message \"Date error\" \"" + std::string(frame::kBlankSkipped) + "\"";
  // The first message is recorded without an answer and the second with the button pressed.
  // Comparing the whole list also proves that no third error box appeared.
  std::vector<std::string> expected{error, error + " -> " + c.answer};
  expected.insert(expected.end(), c.after.begin(), c.after.end());
  EXPECT_EQ(d.modals.seen, expected);
  auto store = open_store(table);
  ASSERT_TRUE(store);
  // A stopped run converts nothing and opens no view, so the checks on the mark and the dates hold
  // only for the other answer.
  if (std::string(c.answer) == "stop_scan") {
    EXPECT_TRUE(bytes(table) == before) << "the table changed";
    return;
  }
  EXPECT_EQ(marked, 1) << "the view does not mark the destination DDATE";
  for (uint64_t i = 0; i < 10; ++i) {
    auto r = (*store)->read_record(i);
    ASSERT_TRUE(r);
    // Even indexes had "010299" and must now hold the date; odd ones had a blank source, so their
    // DDATE must still be blank.
    EXPECT_EQ((*r)[1].display(), i % 2 ? "" : "01/02/1999") << "record " << i + 1;
  }
}

const std::string kStopped =
    "message \"Stopped\" \"The conversion was stopped. Table \\\"%\\\" was left exactly as it was.\"";

// Puts the table name in place of the percent sign, so stopped("few.db") gives the full entry
// expected for that table. The text must keep its percent sign, as replace() throws when find()
// returns npos.
std::string stopped(const char* table) {
  std::string s = kStopped;
  return s.replace(s.find('%'), 1, table);
}

// Five of the ten records are blank. Two messages are shown before the hide takes effect, which
// leaves the 3 in the report, and that report comes before the view.
INSTANTIATE_TEST_SUITE_P(
    Answers, RepeatedMessage,
    ::testing::Values(RepeatCase{"few.dbf", "stop_scan", {stopped("few.dbf")}},
                      RepeatCase{"few.db", "stop_scan", {stopped("few.db")}},
                      RepeatCase{
                          "few.dbf",
                          "dont_show_again",
                          {"message \"Date error\" \"The message \\\"Date error\\\" was not shown 3 more times.\"",
                           "view \"few.dbf\" 10"}}));

// The window's close button during a scan, as the window system delivers it, before the progress
// window shows and while it does (Qt drops the close request of a window that a modal window
// blocks): the form asks whether to stop. Yes stops the scan, leaves the table as it was and
// closes the form; No lets the conversion run to its end.
struct CloseCase {
  int delay_ms;
  const char* answer;
};

class CloseDuringScan : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseDuringScan, AsksToStop) {
  const CloseCase c = GetParam();
  const auto work = work_dir(std::string("close_scan_") + std::to_string(c.delay_ms) + c.answer, {});
  write_dbf(work / "big.dbf");
  const std::string before = bytes(work / "big.dbf");
  Desktop d("datefmt", work, std::chrono::milliseconds(c.delay_ms));
  d.open();
  choose(d, "tablelistbox", "big.dbf");
  choose(d, "fieldlistbox", "DSTR");
  choose(d, "Destination", "DDATE");
  d.modals.seen.clear();
  d.modals.answer = [&](QMessageBox& box) { return box.icon() == QMessageBox::Question ? c.answer : ""; };
  bool progress_shown = false;
  QTimer::singleShot(0, d.window.get(), [&] {  // runs at the scan's first count
    progress_shown = d.services->progress_window() != nullptr;
    QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(d.window->windowHandle());
  });
  click(d.window->widget_of("DateConversion"));
  EXPECT_EQ(progress_shown, c.delay_ms == 0);
  std::erase_if(d.modals.seen, [](const std::string& line) { return line.rfind("progress ", 0) == 0; });
  std::vector<std::string> expected;
  expected.push_back(
      "message \"fmtutil\" \"A conversion is running. Stop it and close the form? The table is left exactly as it "
      "was.\" -> " +
      std::string(c.answer));
  const bool stop = std::string(c.answer) == "&Yes";
  expected.push_back(stop ? stopped("big.dbf") : "view \"big.dbf\" " + std::to_string(kRecords));
  EXPECT_EQ(d.modals.seen, expected);
  EXPECT_EQ(bytes(work / "big.dbf") == before, stop) << "the table changed, or was not converted";
  EXPECT_EQ(d.session->form().is_closed(), stop);
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseDuringScan,
                         ::testing::Values(CloseCase{0, "&Yes"}, CloseCase{3600000, "&Yes"}, CloseCase{0, "&No"}));

// While the progress window shows, the form window takes no input: Ctrl+Z there does not start
// an undo in the middle of the conversion.
TEST(LongScan, FormTakesNoInputWhileTheProgressWindowShows) {
  const auto work = work_dir("scan_input", {});
  write_dbf(work / "big.dbf");
  Desktop d("datefmt", work, std::chrono::milliseconds(0));
  UndoMenu undo(*d.window, d.session->form(), *d.services);
  int asked = 0;
  undo.confirm = [&](const QString&, const QString&) { return ++asked, false; };
  d.open();
  choose(d, "tablelistbox", "big.dbf");
  choose(d, "fieldlistbox", "DSTR");
  choose(d, "Destination", "DDATE");
  d.modals.seen.clear();
  d.modals.on_progress = [&](QWidget&) {
    d.window->activateWindow();
    QTest::keyClick(d.window.get(), Qt::Key_Z, Qt::ControlModifier);
  };
  click(d.window->widget_of("DateConversion"));
  EXPECT_EQ(asked, 0);
  std::erase_if(d.modals.seen, [](const std::string& line) { return line.rfind("progress ", 0) == 0; });
  EXPECT_EQ(d.modals.seen, std::vector<std::string>{"view \"big.dbf\" " + std::to_string(kRecords)});
}

// A DBF of three wide text fields and AMOUNT N(12,3): "92630.510" in record 1, blank in record 2.
void write_wide_dbf(const std::filesystem::path& path) {
  struct F {
    const char* name;
    char type;
    int len, dec;
  };
  const F fields[] = {{"A", 'C', 60, 0}, {"B", 'C', 60, 0}, {"C", 'C', 60, 0}, {"AMOUNT", 'N', 12, 3}};
  // The header is 32 + 128 + 1 = 161 bytes and a record 1 + 180 + 12 = 193. The pieces written at
  // the end must add up to the same sizes.
  const int header = 32 + 4 * 32 + 1, record = 1 + 3 * 60 + 12;
  std::string h(32, '\0');
  h[0] = 0x03, h[1] = 124, h[2] = 1, h[3] = 1, h[4] = 2;
  h[8] = static_cast<char>(header & 0xff), h[9] = static_cast<char>(header >> 8);
  h[10] = static_cast<char>(record & 0xff), h[11] = static_cast<char>(record >> 8);
  h[29] = 0x03;
  std::ofstream out(path, std::ios::binary);
  out << h;
  for (const F& f : fields) {
    std::string d(32, '\0');
    std::copy(f.name, f.name + std::strlen(f.name), d.begin());
    // The decimals go in byte 17, right after the length; AMOUNT's 3 there is why its value is
    // written with three digits after the point.
    d[11] = f.type, d[16] = static_cast<char>(f.len), d[17] = static_cast<char>(f.dec);
    out << d;
  }
  const std::string a(60, 'a');
  // The number is right-aligned in its 12 characters: three spaces and the nine of "92630.510".
  // Record 2 fills the same width with spaces, which makes it blank.
  out << '\r' << ' ' << a << a << a << "   92630.510" << ' ' << a << a << a << std::string(12, ' ') << '\x1a';
}

TEST(TableView, CountDecimalsBlanksMarkedColumnAndCopy) {
  const auto work = work_dir("view_wide", {});
  write_wide_dbf(work / "wide.dbf");
  ASSERT_EQ(std::system(("sqlite3 '" + (work / "n.db").string() +
                         "' \"CREATE TABLE n (X TEXT); INSERT INTO n "
                         "VALUES (NULL);\"")
                            .c_str()),
            0);
  auto store = open_store(work / "wide.dbf");
  ASSERT_TRUE(store) << store.status().message();
  // The field is passed in lower case while the file says AMOUNT, so finding column 3 marked below
  // also shows that the match ignores case.
  TableDialog dialog("wide.dbf", **store, (*store)->record_count().value(), nullptr, "amount");
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  TableStoreModel& m = *dialog.model();
  auto cell = [&](TableStoreModel& model, int r, int c, int role = Qt::DisplayRole) {
    return model.data(model.index(r, c), role);
  };
  EXPECT_EQ(dialog.windowTitle(), "wide.dbf (2 records)");
  EXPECT_EQ(cell(m, 0, 3).toString(), "92630.510");
  EXPECT_EQ(cell(m, 0, 0, Qt::ToolTipRole).toString(), QString(60, 'a')) << "the full value on hover";
  EXPECT_EQ(cell(m, 1, 3).toString(), "(blank)");
  EXPECT_TRUE(cell(m, 1, 3, Qt::FontRole).value<QFont>().italic());
  // A filled cell returns no font at all, which leaves the view's own font in use.
  EXPECT_FALSE(cell(m, 0, 3, Qt::FontRole).isValid());

  // The changed field is marked and in view, though three wide columns come before it.
  EXPECT_EQ(m.marked(), 3);
  EXPECT_TRUE(m.headerData(3, Qt::Horizontal, Qt::BackgroundRole).isValid());
  EXPECT_FALSE(m.headerData(2, Qt::Horizontal, Qt::BackgroundRole).isValid());
  // Lets pending layout and scrolling finish before the cell's position is measured.
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog.view()->viewport()->rect().contains(dialog.view()->visualRect(m.index(0, 3))));

  // Ctrl+C: the current cell as shown, a selection as tab-separated lines, a blank as nothing.
  QTest::keyClick(dialog.view(), Qt::Key_C, Qt::ControlModifier);
  // No cell was clicked, so the copied value shows that the dialog itself made the first AMOUNT
  // cell current.
  EXPECT_EQ(QApplication::clipboard()->text(), "92630.510");
  // Selects columns 2 and 3 in both rows. Row 2 then copies as 60 letters, a tab and nothing, not
  // as the "(blank)" seen on screen.
  dialog.view()->selectionModel()->select(QItemSelection(m.index(0, 2), m.index(1, 3)),
                                          QItemSelectionModel::ClearAndSelect);
  QTest::keyClick(dialog.view(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QString(60, 'a') + "\t92630.510\n" + QString(60, 'a') + "\t\n");

  // A blank SQLite value shows as NULL.
  auto db = open_store(work / "n.db");
  ASSERT_TRUE(db) << db.status().message();
  TableStoreModel n(**db, (*db)->record_count().value());
  EXPECT_EQ(cell(n, 0, 0).toString(), "NULL");
}

// A table larger than the model's window: the records bar, Ctrl+End and the keys reach every
// record, and each row shows the record its number names.
TEST(TableView, WindowOverALargeTable) {
  const auto work = work_dir("view_window", {});
  // Each DSTR holds its own index in six digits, from "000000" to "049999", so a cell tells which
  // record it came from. Six digits and the closing null fit the buffer of eight.
  write_dbf(work / "big.dbf", kRecords, [](int i) {
    char b[8];
    std::snprintf(b, sizeof b, "%06d", i);
    return std::string(b);
  });
  auto store = open_store(work / "big.dbf");
  ASSERT_TRUE(store) << store.status().message();
  // The last argument limits the model to 1000 rows at a time, so record numbers and row numbers
  // differ once the window moves.
  TableDialog dialog("big.dbf", **store, (*store)->record_count().value(), nullptr, {}, 1000);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  TableStoreModel& m = *dialog.model();
  QTableView& v = *dialog.view();
  EXPECT_EQ(m.rowCount(), 1000);
  EXPECT_EQ(m.record_count(), static_cast<uint64_t>(kRecords));
  ASSERT_NE(dialog.findChild<QScrollBar*>("records_bar"), nullptr);
  // The top row's number and value, and the current cell's, name the same record.
  auto top_matches = [&] {
    // The scroll bar's value is taken as the top row, which holds as long as the view scrolls by
    // whole rows.
    const int row = v.verticalScrollBar()->value();
    const QString number = m.headerData(row, Qt::Vertical, Qt::DisplayRole).toString();
    // Cells count from 0 and row headers from 1: with record 40000 on top, the cell reads
    // "040000", the header 40001 and first_shown_record() 40000, so both sides add 1.
    return m.data(m.index(row, 0), Qt::DisplayRole).toString().toInt() + 1 == number.toInt() &&
           number.toULongLong() == dialog.first_shown_record() + 1;
  };
  auto current_record = [&] { return m.data(v.currentIndex(), Qt::DisplayRole).toString().toInt(); };

  // Far outside the first 1000 rows, so the model's window has to move before the record can be
  // shown.
  dialog.scroll_to_record(40000);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.first_shown_record(), 40000u);
  EXPECT_TRUE(top_matches());

  QTest::keyClick(&v, Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(current_record(), kRecords - 1);
  EXPECT_TRUE(top_matches());

  QTest::keyClick(&v, Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(dialog.first_shown_record(), 0u);
  EXPECT_EQ(current_record(), 0);
  for (int i = 0; i < 120; ++i) QTest::keyClick(&v, Qt::Key_PageDown);  // well past the first window
  QCoreApplication::processEvents();
  EXPECT_GT(dialog.first_shown_record(), 1000u);
  EXPECT_GT(current_record(), 1000);
  EXPECT_TRUE(top_matches());
  // record_of() turns a row of the window into a record of the table; the cell's own text confirms
  // the result.
  EXPECT_EQ(m.record_of(v.currentIndex().row()), static_cast<uint64_t>(current_record()));
  // All this moving about must cost less than a tenth of the 50000 records, so no jump may read
  // the records it passes over.
  EXPECT_LT(m.records_read(), 5000u);
}

TEST(TableView, ReadsOnlyTheRowsItShows) {
  const auto work = work_dir("view", {});
  write_dbf(work / "big.dbf");
  auto store = open_store(work / "big.dbf");
  ASSERT_TRUE(store) << store.status().message();
  TableDialog dialog("big.dbf", **store, (*store)->record_count().value(), nullptr);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  TableStoreModel& m = *dialog.model();
  EXPECT_EQ(dialog.windowTitle(), "big.dbf (50,000 records)");
  // Without a window size the model offers all 50000 rows at once, so the low read count below
  // comes from reading on demand and not from a short model.
  EXPECT_EQ(m.rowCount(), kRecords);
  EXPECT_EQ(m.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "DSTR");
  EXPECT_EQ(m.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "DDATE");
  EXPECT_EQ(m.headerData(0, Qt::Vertical, Qt::DisplayRole).toInt(), 1);
  EXPECT_LT(m.records_read(), 200u) << "opening read more than the rows in sight";

  dialog.view()->scrollToBottom();
  QCoreApplication::processEvents();
  EXPECT_EQ(m.data(m.index(kRecords - 1, 0), Qt::DisplayRole).toString(), "010299");
  // Column 0 of the last row was just read, so that row is in the cache. Asking three times for
  // column 1 must not add a read, since the cache holds whole rows.
  const uint64_t reads = m.records_read();
  for (int i = 0; i < 3; ++i) (void)m.data(m.index(kRecords - 1, 1), Qt::DisplayRole);
  EXPECT_EQ(m.records_read(), reads) << "a row in the cache is read again";
  EXPECT_LT(m.records_read(), 400u);
}

TEST(TableView, CacheKeepsTheRecentRows) {
  const auto work = work_dir("cache", {"names"});
  auto store = open_store(work / "names.dbf");
  ASSERT_TRUE(store) << store.status().message();
  // Room for two rows only. Rows 0 and 1 are read, row 0 is used again, and row 2 then pushes out
  // row 1, for three reads. Row 0 is still there afterwards, while going back to row 1 costs the
  // fourth.
  TableStoreModel m(**store, (*store)->record_count().value(), 2);
  auto cell = [&](int r, int c) { return m.data(m.index(r, c), Qt::DisplayRole).toString().toStdString(); };
  EXPECT_EQ(cell(0, 0), "o'neil mcdonald");
  EXPECT_EQ(cell(1, 1), "zürich");
  EXPECT_EQ(cell(0, 4), "05/17/1970");  // row 0 is the most recent now; row 1 is dropped next
  EXPECT_EQ(cell(2, 2), "-2.675");
  EXPECT_EQ(m.records_read(), 3u);
  EXPECT_EQ(cell(0, 3), "12");
  EXPECT_EQ(m.records_read(), 3u);
  EXPECT_EQ(cell(1, 0), "ÉLAN ÅSTRÖM");
  EXPECT_EQ(m.records_read(), 4u);
  // The numeric column is aligned right and the text column is not; the mask picks out the
  // horizontal flag from the combined value.
  EXPECT_EQ(m.data(m.index(2, 2), Qt::TextAlignmentRole).toInt() & Qt::AlignRight, Qt::AlignRight);
  EXPECT_EQ(m.data(m.index(2, 0), Qt::TextAlignmentRole).toInt() & Qt::AlignRight, 0);
}

}  // namespace
}  // namespace fu::qt
