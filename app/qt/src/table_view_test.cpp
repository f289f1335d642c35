// The table view wider than its window: where it opens, and its sideways scroll bar.
#include "fu/qt/table_view.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTableView>
#include <QTest>
#include <cstdlib>

#include "fu/host/store.h"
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

}  // namespace
}  // namespace fu::qt
