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
class TableStoreModel : public QAbstractTableModel {
 public:
  explicit TableStoreModel(TableStore& store, size_t cache_rows = 512, QObject* parent = nullptr);

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // How many records have been read from the store so far (cache misses).
  [[nodiscard]] uint64_t records_read() const { return reads_; }

 private:
  struct Row {
    std::vector<QString> cells;
    QString error;
  };
  const Row& row(uint64_t index) const;

  TableStore& store_;
  size_t cache_rows_;
  // The cache: most recently used at the front.
  mutable std::list<std::pair<uint64_t, Row>> lru_;
  mutable std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Row>>::iterator> where_;
  mutable uint64_t reads_ = 0;
};

// The dialog that shows one table, titled with the table's name as the handler gave it.
class TableDialog : public QDialog {
 public:
  TableDialog(std::string_view name, TableStore& store, QWidget* parent);
  [[nodiscard]] QTableView* view() const { return view_; }
  [[nodiscard]] TableStoreModel* model() const { return model_; }

 private:
  TableStoreModel* model_;
  QTableView* view_;
};

}  // namespace fu::qt
