#pragma once
// The table view: a modal dialog over a TableStore that reads only the rows it shows.
#include <QAbstractTableModel>
#include <QDialog>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fu/host/store.h"

class QHBoxLayout;
class QScrollBar;
class QStyle;
class QTableView;
class QTimer;

namespace fu::qt {

// "50,000": a count grouped by thousands, whatever the locale, as the view's title and the
// progress window show counts.
QString grouped(uint64_t n);

// A table model over a store. Rows are read on demand with read_record() and kept in a
// least-recently-used cache of `cache_rows` rows, so the cost of opening and scrolling does not
// depend on the number of records. A record that cannot be read shows empty cells, with the
// reason as the cells' tool tip.
//
// A cell shows its value as Value::display() gives it, a number with its field's decimals
// (an N(12,3) field shows 92630.510), a blank value as "(blank)" (DBF) or "NULL" (SQLite) in
// grey italics, and its whole text as its tool tip. The marked column (the field a conversion
// changed) has a tinted header and cells.
//
// The model's rows are a window of at most `window_rows` records from `offset()`: a view keeps
// some bytes for every row of its model (each section of its vertical header), so a table of
// millions of records is shown through a window that the dialog moves (TableDialog).
class TableStoreModel : public QAbstractTableModel {
 public:
  static constexpr int kWindowRows = 1 << 16;
  // `records` is the store's record_count(), which the caller has made (a count can fail, and
  // a table that cannot be counted is shown as an error, not as a model).
  TableStoreModel(TableStore& store, uint64_t records, size_t cache_rows = 512, QObject* parent = nullptr,
                  int window_rows = kWindowRows);

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The table's records (a view shows at most 2^31 - 1), the first record of the window, and
  // the record of a row of the window.
  [[nodiscard]] uint64_t record_count() const { return records_; }
  [[nodiscard]] uint64_t offset() const { return offset_; }
  [[nodiscard]] uint64_t record_of(int row) const { return offset_ + static_cast<uint64_t>(row); }
  // Moves the window to start at `offset` (kept within the table); the row count stays, the
  // rows' data and record numbers change.
  void set_offset(uint64_t offset);

  // The table has `records` records (a count that arrived after the model was made on the rows
  // read so far): rows are added or taken off the end of the window.
  void set_record_count(uint64_t records);
  // Reads records from the first on into the cache, at most `n` of them and up to the first that
  // does not read (the end of the table, or a damaged record); gives how many read.
  uint64_t read_ahead(uint64_t n);

  // How many records have been read from the store so far (cache misses).
  [[nodiscard]] uint64_t records_read() const { return reads_; }

  // Marks column `column` (-1: none).
  void set_marked(int column) { marked_ = column; }
  [[nodiscard]] int marked() const { return marked_; }
  // The text a cell copies: its value as shown, "" for a blank one.
  [[nodiscard]] QString copy_text(const QModelIndex& index) const;

 private:
  struct Row {
    std::vector<QString> cells;
    std::vector<bool> blank;
    QString error;
  };
  const Row& row(uint64_t index) const;

  TableStore& store_;
  uint64_t records_;  // at most INT_MAX
  size_t cache_rows_;
  // The cache: most recently used at the front.
  mutable std::list<std::pair<uint64_t, Row>> lru_;
  mutable std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Row>>::iterator> where_;
  mutable uint64_t reads_ = 0;
  int marked_ = -1;
  int window_rows_;
  uint64_t offset_ = 0;
};

// The dialog that shows one table, titled with the table's name as the handler gave it and its
// record count ("names.dbf (6 records)"). `changed_field`, when one of the table's fields (by
// name, without regard to case), is marked, its first cell current, and shown whole once the
// dialog shows. Ctrl+C copies the selected cells, tab-separated, one line a row.
//
// A table larger than the model's window scrolls with a bar of its own over all the records:
// the view shows the window, and the window moves when the bar, the wheel or the keys leave it
// (Ctrl+Home and Ctrl+End go to the first and last record).
//
// Without `records` the store's count is still being taken (TableStore::record_count_ready()):
// the dialog shows the first records it reads, titled with the name alone, and looks for the
// count while it shows; once the count is known it takes its title, rows and records bar from
// it, and a count that fails closes the dialog (rejected, count_failed()).
class TableDialog : public QDialog {
 public:
  // `records` as for TableStoreModel, or none while the count is being taken.
  TableDialog(std::string_view name, TableStore& store, std::optional<uint64_t> records, QWidget* parent,
              std::string_view changed_field = {}, int window_rows = TableStoreModel::kWindowRows);
  ~TableDialog() override;
  TableDialog(const TableDialog&) = delete;
  TableDialog& operator=(const TableDialog&) = delete;
  [[nodiscard]] QTableView* view() const { return view_; }
  [[nodiscard]] TableStoreModel* model() const { return model_; }
  [[nodiscard]] const QString& name() const { return name_; }
  void copy_selection() const;
  // Shows record `record` (0-based) at the top of the view, as far as the table allows.
  void scroll_to_record(uint64_t record);
  // The record shown in the top row.
  [[nodiscard]] uint64_t first_shown_record() const;
  // Whether the table's count is known (given, or arrived since), and whether it failed.
  [[nodiscard]] bool counted() const { return counted_; }
  [[nodiscard]] bool count_failed() const { return count_failed_; }
  // Looks for a count still being taken and takes it when it is there; the dialog does this
  // every few milliseconds while it waits for the count.
  void check_count();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void show_marked_column();
  void follow_bar(int value);
  void follow_view(int value);
  void move_window(uint64_t offset);
  void fit_bar(int page);
  void set_counted(uint64_t records);
  void add_records_bar();
  [[nodiscard]] bool windowed() const { return records_bar_ != nullptr; }

  QString name_;
  QScrollBar* records_bar_ = nullptr;  // over all the records, when the table is windowed
  QHBoxLayout* row_ = nullptr;         // the view, and the records bar beside it
  QTimer* count_timer_ = nullptr;      // while the count is being taken
  TableStore& store_;
  bool counted_ = false;
  bool count_failed_ = false;
  bool syncing_ = false;
  bool shown_ = false;
  TableStoreModel* model_;
  QTableView* view_;
  std::unique_ptr<QStyle> bar_style_;  // the scroll bars' (see table_view.cpp)
};

}  // namespace fu::qt
