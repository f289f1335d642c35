#include "fu/qt/table_view.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace fu::qt {
namespace {

bool is_number(DataType t) {
  return t == DataType::Number || t == DataType::SmallInt || t == DataType::LongInt || t == DataType::Currency;
}

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

TableStoreModel::TableStoreModel(TableStore& store, size_t cache_rows, QObject* parent)
    : QAbstractTableModel(parent), store_(store), cache_rows_(std::max<size_t>(cache_rows, 1)) {}

int TableStoreModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  // A view counts rows in int; a larger table shows its first INT_MAX records.
  return static_cast<int>(std::min<uint64_t>(store_.record_count(), std::numeric_limits<int>::max()));
}

int TableStoreModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(store_.fields().size());
}

const TableStoreModel::Row& TableStoreModel::row(uint64_t index) const {
  if (auto it = where_.find(index); it != where_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  Row r;
  ++reads_;
  auto values = store_.read_record(index);
  if (values) {
    r.cells.reserve(values->size());
    for (const Value& v : *values) r.cells.push_back(from_utf8(v.display()));
  } else {
    r.error = from_utf8(values.status().message());
  }
  lru_.emplace_front(index, std::move(r));
  where_[index] = lru_.begin();
  if (lru_.size() > cache_rows_) {
    where_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return lru_.front().second;
}

QVariant TableStoreModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto column = static_cast<size_t>(index.column());
  if (column >= store_.fields().size()) return {};
  switch (role) {
    case Qt::DisplayRole: {
      const Row& r = row(static_cast<uint64_t>(index.row()));
      return column < r.cells.size() ? QVariant(r.cells[column]) : QVariant();
    }
    case Qt::ToolTipRole: {
      const Row& r = row(static_cast<uint64_t>(index.row()));
      return r.error.isEmpty() ? QVariant() : QVariant(r.error);
    }
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::AlignVCenter |
                                 (is_number(store_.fields()[column].data_type) ? Qt::AlignRight : Qt::AlignLeft));
    default:
      return {};
  }
}

QVariant TableStoreModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return section + 1;  // record numbers count from 1
  if (section < 0 || static_cast<size_t>(section) >= store_.fields().size()) return {};
  return from_utf8(store_.fields()[static_cast<size_t>(section)].name);
}

TableDialog::TableDialog(std::string_view name, TableStore& store, QWidget* parent)
    : QDialog(parent), model_(new TableStoreModel(store, 512, this)), view_(new QTableView(this)) {
  setWindowTitle(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  setModal(true);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setWordWrap(false);
  // Fixed row heights: the view never measures rows it does not show. Set before the model, so
  // the header does not resize (and signal) every one of a million sections.
  view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 6);
  view_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  view_->setModel(model_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_);
  layout->addWidget(buttons);
  resize(760, 440);
  // Column widths from the header and the first rows only: measuring every row would read the
  // whole table.
  const QFontMetrics fm(view_->font());
  const int sample = std::min(model_->rowCount(), 40);
  for (int c = 0; c < model_->columnCount(); ++c) {
    int w = fm.horizontalAdvance(model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString()) + 24;
    for (int r = 0; r < sample; ++r)
      w = std::max(w, fm.horizontalAdvance(model_->data(model_->index(r, c), Qt::DisplayRole).toString()) + 16);
    view_->setColumnWidth(c, std::min(w, 400));
  }
}

}  // namespace fu::qt
