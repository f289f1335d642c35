#pragma once
// The table view: a modal dialog over a TableStore that reads only the rows it shows.
#include <QAbstractTableModel>
#include <QDialog>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fu/host/store.h"

class QTableView;

namespace fu::qt {

// A table model over a store. Rows are read on demand with read_record() and kept in a
// least-recently-used cache of `cache_rows` rows, so the cost of opening and scrolling does not
// depend on the number of records. A record that cannot be read shows empty cells, with the
// reason as the cells' tool tip.
//
// A cell shows its value as Value::display() gives it, a number with its field's decimals
// (an N(12,3) field shows 92630.510), a blank value as "(blank)" (DBF) or "NULL" (SQLite) in
// grey italics, and its whole text as its tool tip. The marked column (the field a conversion
// changed) has a tinted header and cells.
class TableStoreModel : public QAbstractTableModel {
 public:
  explicit TableStoreModel(TableStore& store, size_t cache_rows = 512, QObject* parent = nullptr);

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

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
  size_t cache_rows_;
  // The cache: most recently used at the front.
  mutable std::list<std::pair<uint64_t, Row>> lru_;
  mutable std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Row>>::iterator> where_;
  mutable uint64_t reads_ = 0;
  int marked_ = -1;
};

// The dialog that shows one table, titled with the table's name as the handler gave it and its
// record count ("names.dbf (6 records)"). `changed_field`, when one of the table's fields (by
// name, without regard to case), is marked and scrolled into view. Ctrl+C copies the selected
// cells, tab-separated, one line a row.
class TableDialog : public QDialog {
 public:
  TableDialog(std::string_view name, TableStore& store, QWidget* parent, std::string_view changed_field = {});
  [[nodiscard]] QTableView* view() const { return view_; }
  [[nodiscard]] TableStoreModel* model() const { return model_; }
  [[nodiscard]] const QString& name() const { return name_; }
  void copy_selection() const;

 private:
  QString name_;
  TableStoreModel* model_;
  QTableView* view_;
};

}  // namespace fu::qt
