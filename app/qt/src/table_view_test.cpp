// The table view wider than its window: where it opens, and its sideways scroll bar.
#include "fu/qt/table_view.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "fu/host/store.h"
#include "fu/testing/read_only_store.h"
#include "test_support.h"

namespace fu::qt {
namespace {

using testing::work_dir;

// Eight columns of 40 characters each, A to H, three records: several times as wide as the view.
std::filesystem::path wide_table() {
  const auto work = work_dir("view_columns", {});
  std::filesystem::path table = work / "cols.db";
  std::string columns, values;
  for (char c = 'A'; c <= 'H'; ++c) {
    columns += std::string(columns.empty() ? "" : ", ") + c + " TEXT";
    values += std::string(values.empty() ? "" : ", ") + "'" + std::string(40, static_cast<char>(c + 32)) + "'";
  }
  const std::string cmd = "sqlite3 '" + table.string() + "' \"CREATE TABLE cols (" + columns +
                          "); INSERT INTO cols VALUES (" + values + "), (" + values + "), (" + values + ");\"";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return table;
}

QStyleOptionSlider bar_option(const QScrollBar& bar) {
  QStyleOptionSlider o;
  o.initFrom(&bar);
  o.orientation = bar.orientation();
  if (bar.orientation() == Qt::Horizontal) o.state |= QStyle::State_Horizontal;
  o.minimum = bar.minimum();
  o.maximum = bar.maximum();
  o.sliderPosition = bar.sliderPosition();
  o.sliderValue = bar.value();
  o.singleStep = bar.singleStep();
  o.pageStep = bar.pageStep();
  o.upsideDown = bar.invertedAppearance();
  return o;
}

QRect part_of(const QScrollBar& bar, QStyle::SubControl part) {
  const QStyleOptionSlider o = bar_option(bar);
  return bar.style()->subControlRect(QStyle::CC_ScrollBar, &o, part, &bar);
}

// The mean grey level of `r` in the bar as it is drawn.
double grey_of(const QImage& image, const QRect& r) {
  double sum = 0;
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x, ++n) sum += qGray(image.pixel(x, y));
  return n ? sum / n : 0;
}

// The first column in sight is the one under the bar's value: the view scrolls by pixels.
void expect_bar_and_columns_agree(const QTableView& v, const char* when) {
  const QScrollBar& bar = *v.horizontalScrollBar();
  const QHeaderView& header = *v.horizontalHeader();
  EXPECT_EQ(header.offset(), bar.value()) << when;
  const int first = v.columnAt(0);
  ASSERT_GE(first, 0) << when;
  EXPECT_LE(header.sectionPosition(first), bar.value()) << when;
  EXPECT_GT(header.sectionPosition(first) + header.sectionSize(first), bar.value()) << when;
}

class WideView : public ::testing::TestWithParam<const char*> {};

// The changed column is shown whole, wherever it stands, beside the record numbers.
TEST_P(WideView, OpensWithTheChangedColumnWholeAndTheRecordNumbers) {
  const std::filesystem::path table = wide_table();
  auto store = open_store(table);
  ASSERT_TRUE(store) << store.status().message();
  TableDialog dialog("cols.db", **store, 3, nullptr, GetParam());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QCoreApplication::processEvents();
  const QTableView& v = *dialog.view();
  const int marked = dialog.model()->marked();
  ASSERT_GE(marked, 0);
  const QRect cell = v.visualRect(dialog.model()->index(0, marked));
  EXPECT_TRUE(v.viewport()->rect().contains(cell))
      << GetParam() << ": column at " << cell.left() << ".." << cell.right() << ", view 0.." << v.viewport()->width();
  EXPECT_EQ(v.currentIndex(), dialog.model()->index(0, marked));
  const QHeaderView& numbers = *v.verticalHeader();
  EXPECT_TRUE(numbers.isVisible());
  EXPECT_GE(numbers.width(), numbers.sizeHint().width()) << "the record numbers are cut";
  EXPECT_EQ(numbers.sectionViewportPosition(0), 0) << "record 1 is not in sight";
  expect_bar_and_columns_agree(v, GetParam());
}

INSTANTIATE_TEST_SUITE_P(ChangedColumn, WideView, ::testing::Values("A", "E", "G", "H"));

// The bar's handle is what moves with the columns: the right arrow moves it and the columns to
// the right, the handle stands out from its track, and the value names the first column in sight.
TEST(TableView, SidewaysBarMovesWithTheColumns) {
  const std::filesystem::path table = wide_table();
  auto store = open_store(table);
  ASSERT_TRUE(store) << store.status().message();
  TableDialog dialog("cols.db", **store, 3, nullptr);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QCoreApplication::processEvents();
  QTableView& v = *dialog.view();
  QScrollBar& bar = *v.horizontalScrollBar();
  ASSERT_TRUE(bar.isVisible());
  ASSERT_GT(bar.maximum(), 0);
  EXPECT_EQ(bar.value(), 0);
  EXPECT_EQ(v.columnAt(0), 0);
  expect_bar_and_columns_agree(v, "opened");

  const QRect handle = part_of(bar, QStyle::SC_ScrollBarSlider);
  const QRect groove = part_of(bar, QStyle::SC_ScrollBarGroove);
  EXPECT_LT(handle.center().x(), groove.center().x()) << "the first columns in sight: the handle at the left";
  const QImage drawn = bar.grab().toImage();
  // The track right of the handle, and the handle, each without their edges.
  const QRect track(handle.right() + 4, groove.top() + 3, groove.right() - handle.right() - 8, groove.height() - 6);
  const QRect inside = handle.adjusted(4, 3, -4, -3);
  ASSERT_FALSE(track.isEmpty());
  EXPECT_LT(grey_of(drawn, inside) + 40, grey_of(drawn, track)) << "the handle is not darker than its track";

  int last_value = bar.value(), last_first = v.columnAt(0), last_handle = handle.left();
  for (int i = 0; i < 60 && bar.value() < bar.maximum(); ++i) {
    QTest::mouseClick(&bar, Qt::LeftButton, {}, part_of(bar, QStyle::SC_ScrollBarAddLine).center());
    QCoreApplication::processEvents();
    ASSERT_GT(bar.value(), last_value) << "click " << i;
    EXPECT_GE(v.columnAt(0), last_first) << "click " << i;
    EXPECT_GE(part_of(bar, QStyle::SC_ScrollBarSlider).left(), last_handle) << "click " << i;
    expect_bar_and_columns_agree(v, "after the right arrow");
    last_value = bar.value(), last_first = v.columnAt(0), last_handle = part_of(bar, QStyle::SC_ScrollBarSlider).left();
  }
  EXPECT_EQ(bar.value(), bar.maximum());
  EXPECT_GT(v.columnAt(0), 0);
  EXPECT_EQ(v.columnAt(v.viewport()->width() - 1), 7) << "at the end, the last column in sight";
  EXPECT_GT(part_of(bar, QStyle::SC_ScrollBarSlider).center().x(), groove.center().x());
}

// A table of `records` records ("r1", "r2", ...) whose count is held back until the test gives
// it, as a count taken beside the open arrives after the first rows have been read.
class HeldCount final : public fu::testing::ReadOnlyStore {
 public:
  explicit HeldCount(uint64_t records) : records_(records) { fields_.emplace_back().name = "name"; }
  // The count arrives: `count` (the records, or a failure) is what record_count() gives now.
  void arrive(Result<uint64_t> count) {
    count_ = std::move(count);
    ready_ = true;
  }
  [[nodiscard]] uint64_t largest_read() const { return largest_read_; }

  const std::vector<FieldInfo>& fields() const override { return fields_; }
  bool record_count_ready() override { return ready_; }
  Result<uint64_t> record_count() override {
    EXPECT_TRUE(ready_) << "the view waited for the count";
    return count_;
  }
  Result<std::vector<Value>> read_record(uint64_t index) override {
    largest_read_ = std::max(largest_read_, index + 1);
    if (index >= records_) return Status::error("no such record");
    return std::vector<Value>{Value::string("r" + std::to_string(index + 1))};
  }

 private:
  uint64_t records_;
  std::vector<FieldInfo> fields_;
  bool ready_ = false;
  Result<uint64_t> count_{uint64_t{0}};
  uint64_t largest_read_ = 0;
};

struct PendingCase {
  const char* what;
  uint64_t records;
  int window_rows;
  int rows_before;  // the model's rows while the count is being taken
  int rows_after;   // and once it is known
  bool bar;         // a records bar once the count is known
};

class PendingCount : public ::testing::TestWithParam<PendingCase> {};

// The first rows are shown before the count is known, from the first records alone; the count,
// when it arrives, gives the title, the rows and the records bar, and the row in sight stays.
TEST_P(PendingCount, ShowsTheFirstRowsThenSettlesOnTheCount) {
  const PendingCase& c = GetParam();
  HeldCount store(c.records);
  TableDialog dialog("held.db", store, std::nullopt, nullptr, {}, c.window_rows);
  dialog.resize(500, 300);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTest::qWait(30);  // the dialog looks for the count meanwhile
  const TableStoreModel& m = *dialog.model();
  EXPECT_FALSE(dialog.counted());
  EXPECT_EQ(dialog.windowTitle(), "held.db");
  EXPECT_EQ(m.rowCount(), c.rows_before);
  EXPECT_LE(store.largest_read(), 101U) << "read beyond the first records";
  EXPECT_EQ(m.data(m.index(0, 0), Qt::DisplayRole).toString(), "r1");
  EXPECT_EQ(m.data(m.index(c.rows_before - 1, 0), Qt::DisplayRole).toString(), QString("r%1").arg(c.rows_before));
  EXPECT_EQ(dialog.findChild<QScrollBar*>("records_bar"), nullptr);
  dialog.view()->verticalScrollBar()->setValue(3);

  store.arrive(c.records);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.counted(); }, 5000));
  EXPECT_FALSE(dialog.count_failed());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowTitle(), "held.db (" + grouped(c.records) + " records)");
  EXPECT_EQ(m.record_count(), c.records);
  EXPECT_EQ(m.rowCount(), c.rows_after);
  EXPECT_EQ(m.data(m.index(c.rows_after - 1, 0), Qt::DisplayRole).toString(), QString("r%1").arg(c.rows_after));
  const auto* bar = dialog.findChild<QScrollBar*>("records_bar");
  ASSERT_EQ(bar != nullptr, c.bar) << c.what;
  if (c.bar) {
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->value(), 3);
    EXPECT_EQ(bar->maximum(), static_cast<int>(c.records) - bar->pageStep());
  }
  EXPECT_EQ(dialog.first_shown_record(), 3U) << c.what;
  if (c.bar) {
    dialog.scroll_to_record(c.records - 1);
    EXPECT_EQ(m.data(m.index(m.rowCount() - 1, 0), Qt::DisplayRole).toString(), QString("r%1").arg(c.records));
  }
}

INSTANTIATE_TEST_SUITE_P(TableView, PendingCount,
                         ::testing::Values(PendingCase{"fewer records than the first rows", 40, 1000, 40, 40, false},
                                           PendingCase{"more records, all in the window", 700, 1000, 100, 700, false},
                                           PendingCase{"more records than the window", 5000, 1000, 100, 1000, true}),
                         [](const ::testing::TestParamInfo<PendingCase>& p) {
                           return std::to_string(p.param.records) + "_of_" + std::to_string(p.param.window_rows);
                         });

// A count that fails once the first rows are shown ends the view: it is never left showing the
// table short.
TEST(TableView, CountThatFailsClosesTheView) {
  HeldCount store(500);
  TableDialog dialog("held.db", store, std::nullopt, nullptr);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.model()->rowCount(), 100);
  store.arrive(Status::error(Failure::Damaged, "the table is damaged."));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.counted(); }, 5000));
  EXPECT_TRUE(dialog.count_failed());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
}  // namespace fu::qt
