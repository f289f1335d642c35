#include "fu/qt/table_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollBar>
#include <QShortcut>
#include <QStyleOptionSlider>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace fu::qt {
namespace {

bool is_number(DataType t) {
  return t == DataType::Number || t == DataType::SmallInt || t == DataType::LongInt || t == DataType::Currency;
}

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

const QColor kMarkedCells(255, 246, 204);
const QColor kMarkedHeader(255, 221, 102);

// The handle of the view's scroll bars in a grey darker than their track. Qt's Fusion style
// draws the handle lighter than the track beside it, so that the track reads as the handle and
// the bar seems to run backwards (the "handle" at the right while the first columns are in sight).
class BarStyle : public QProxyStyle {
 public:
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar || bar->minimum == bar->maximum) return;
    const QRect handle = subControlRect(control, bar, SC_ScrollBarSlider, widget);
    const bool on_handle = bar->activeSubControls & SC_ScrollBarSlider;
    QColor fill(160, 160, 160);
    if (on_handle && (bar->state & State_Sunken)) {
      fill = QColor(120, 120, 120);
    } else if (on_handle && (bar->state & State_MouseOver)) {
      fill = QColor(140, 140, 140);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QColor(100, 100, 100));
    painter->setBrush(fill);
    painter->drawRoundedRect(QRectF(handle).adjusted(1.5, 1.5, -1.5, -1.5), 3, 3);
    painter->restore();
  }
};

// At most this many cells are copied at once (a whole large table would not fit the clipboard).
constexpr qsizetype kCopyLimit = 100000;

// While the count is being taken: the records shown at first (more than a screenful), and how
// often the dialog looks for the count.
constexpr uint64_t kFirstRecords = 100;
constexpr int kCountCheckMs = 5;

QString title_of(const QString& name, uint64_t count) {
  return name + " (" + grouped(count) + (count == 1 ? " record)" : " records)");
}

}  // namespace

// "50,000": record counts grouped by thousands, whatever the locale.
QString grouped(uint64_t n) {
  // Commas go in from the right, so the positions still to come are not shifted: "1234567" gets
  // one at 4, then one at 1, and becomes "1,234,567". With three digits or fewer the loop does not
  // run.
  QString digits = QString::number(n);
  for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, ',');
  return digits;
}

// The caps keep later arithmetic within range: record numbers fit an int, as scroll bars need, and
// a cache of at least one row means row() never evicts the row it is about to return.
TableStoreModel::TableStoreModel(TableStore& store, uint64_t records, size_t cache_rows, QObject* parent,
                                 int window_rows)
    : QAbstractTableModel(parent),
      store_(store),
      // A view counts rows in int; a larger table shows its first INT_MAX records.
      records_(std::min<uint64_t>(records, std::numeric_limits<int>::max())),
      cache_rows_(std::max<size_t>(cache_rows, 1)),
      window_rows_(std::max(window_rows, 1)) {}

// The inner min keeps the unsigned subtraction from wrapping if the offset lies beyond the last
// record. A valid parent has no rows, since the table is flat.
int TableStoreModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(
      std::min<uint64_t>(record_count() - std::min(offset_, record_count()), static_cast<uint64_t>(window_rows_)));
}

// The offset is clamped so that the window stays full: with 1,000,000 records and 100,000 rows the
// largest is 900,000. The row count is thus the same at every offset, and telling the view that
// cells and row headers changed is enough, with no model reset.
void TableStoreModel::set_offset(uint64_t offset) {
  const uint64_t total = record_count();
  offset = std::min(offset, total > static_cast<uint64_t>(window_rows_) ? total - window_rows_ : 0);
  if (offset == offset_) return;
  offset_ = offset;
  const int rows = rowCount();
  if (rows == 0) return;
  emit dataChanged(index(0, 0), index(rows - 1, std::max(columnCount() - 1, 0)));
  emit headerDataChanged(Qt::Vertical, 0, rows - 1);
}

void TableStoreModel::set_record_count(uint64_t records) {
  records = std::min<uint64_t>(records, std::numeric_limits<int>::max());
  const int before = rowCount();
  const int after =
      static_cast<int>(std::min<uint64_t>(records - std::min(offset_, records), static_cast<uint64_t>(window_rows_)));
  if (after > before) {
    beginInsertRows({}, before, after - 1);
    records_ = records;
    endInsertRows();
  } else if (after < before) {
    beginRemoveRows({}, after, before - 1);
    records_ = records;
    endRemoveRows();
  } else {
    records_ = records;
  }
}

uint64_t TableStoreModel::read_ahead(uint64_t n) {
  uint64_t read = 0;
  while (read < n && row(read).error.isEmpty()) ++read;
  return read;
}

int TableStoreModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(store_.fields().size());
}

// Looks the record up in the cache or reads it, and leaves it at the front of lru_, whose back is
// the row used longest ago. where_ holds iterators into lru_, which stay valid when splice moves
// an entry. The reference returned lasts until that row is evicted, so do not keep it across
// further calls for other records.
const TableStoreModel::Row& TableStoreModel::row(uint64_t index) const {
  if (auto it = where_.find(index); it != where_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  Row r;
  ++reads_;
  auto values = store_.read_record(index);
  if (values) {
    const auto& fields = store_.fields();
    r.cells.reserve(values->size());
    r.blank.reserve(values->size());
    for (size_t i = 0; i < values->size(); ++i) {
      const Value& v = (*values)[i];
      // With 2 decimals the number 3.5 is kept as "3.50". A value beyond the known fields counts
      // as having none and goes through display().
      const int decimals = i < fields.size() ? fields[i].decimals : 0;
      r.blank.push_back(v.isblank());
      if (v.isblank()) {
        r.cells.emplace_back();
      } else if (decimals > 0 && v.is_numeric()) {
        r.cells.push_back(QString::number(v.number(), 'f', decimals));
      } else {
        r.cells.push_back(from_utf8(v.display()));
      }
    }
  } else {
    // A failed read is cached like any other row, with no cells and only the error text, so the
    // record is not read again while it stays in the cache.
    r.error = from_utf8(values.status().message());
  }
  lru_.emplace_front(index, std::move(r));
  where_[index] = lru_.begin();
  // The map entry goes first, because its key is taken from the list entry that is then removed.
  if (lru_.size() > cache_rows_) {
    where_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return lru_.front().second;
}

// The roles that depend on a value go through row() and may read the store; background and
// alignment need only the column. In a row that could not be read, the cells show empty and the
// tool tip of each gives the error.
QVariant TableStoreModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto column = static_cast<size_t>(index.column());
  if (column >= store_.fields().size()) return {};
  const auto blank = [&](const Row& r) { return column < r.blank.size() && r.blank[column]; };
  switch (role) {
    case Qt::DisplayRole: {
      const Row& r = row(record_of(index.row()));
      if (blank(r)) return store_.fields()[column].dbf_type ? QString("(blank)") : QString("NULL");
      return column < r.cells.size() ? QVariant(r.cells[column]) : QVariant();
    }
    case Qt::ToolTipRole: {
      const Row& r = row(record_of(index.row()));
      if (!r.error.isEmpty()) return r.error;
      if (blank(r)) return store_.fields()[column].dbf_type ? QString("blank") : QString("NULL (no value)");
      return column < r.cells.size() && !r.cells[column].isEmpty() ? QVariant(r.cells[column]) : QVariant();
    }
    case Qt::FontRole: {
      if (!blank(row(record_of(index.row())))) return {};
      QFont f;
      f.setItalic(true);
      return f;
    }
    case Qt::ForegroundRole:
      return blank(row(record_of(index.row()))) ? QVariant(QColor(Qt::gray)) : QVariant();
    case Qt::BackgroundRole:
      return index.column() == marked_ ? QVariant(kMarkedCells) : QVariant();
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::AlignVCenter |
                                 (is_number(store_.fields()[column].data_type) ? Qt::AlignRight : Qt::AlignLeft));
    default:
      return {};
  }
}

// Unlike the display text, a blank value is copied as an empty string, because row() stores no
// text for it; "(blank)" and "NULL" are for the screen only.
QString TableStoreModel::copy_text(const QModelIndex& index) const {
  if (!index.isValid() || static_cast<size_t>(index.column()) >= store_.fields().size()) return {};
  const Row& r = row(record_of(index.row()));
  const auto column = static_cast<size_t>(index.column());
  return column < r.cells.size() ? r.cells[column] : QString();
}

QVariant TableStoreModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // marked_ is -1 when no column is marked, and the test for section >= 0 keeps a section of -1
  // from matching it.
  if (orientation == Qt::Horizontal && section == marked_ && section >= 0) {
    if (role == Qt::BackgroundRole) return kMarkedHeader;
    if (role == Qt::ToolTipRole) return QString("Changed by the conversion");
    if (role == Qt::FontRole) {
      QFont f;
      f.setBold(true);
      return f;
    }
  }
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return QString::number(record_of(section) + 1);  // from 1
  if (section < 0 || static_cast<size_t>(section) >= store_.fields().size()) return {};
  return from_utf8(store_.fields()[static_cast<size_t>(section)].name);
}

TableDialog::TableDialog(std::string_view name, TableStore& store, std::optional<uint64_t> records, QWidget* parent,
                         std::string_view changed_field, int window_rows)
    : QDialog(parent),
      name_(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))),
      store_(store),
      counted_(records.has_value()),
      model_(new TableStoreModel(store, records.value_or(0), 512, this, window_rows)),
      view_(new QTableView(this)),
      bar_style_(std::make_unique<BarStyle>()) {
  if (counted_) {
    setWindowTitle(title_of(name_, *records));
  } else {
    // The first records as they read; the rest when the count is known.
    setWindowTitle(name_);
    model_->set_record_count(model_->read_ahead(kFirstRecords));
  }
  int marked = -1;
  for (size_t i = 0; i < store.fields().size() && !changed_field.empty(); ++i)
    if (QString::fromStdString(store.fields()[i].name)
            .compare(QString::fromUtf8(changed_field.data(), static_cast<qsizetype>(changed_field.size())),
                     Qt::CaseInsensitive) == 0)
      marked = static_cast<int>(i);
  model_->set_marked(marked);
  setModal(true);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setWordWrap(false);
  // Fixed row heights: the view never measures rows it does not show. Set before the model, so
  // the header does not resize (and signal) every one of a million sections.
  view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 6);
  view_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // Sideways by pixels: the bar's value is the offset of the columns in sight, so its handle
  // and the columns always move together (by whole columns, the value would name a column and
  // the last position another offset than the others).
  view_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  view_->setModel(model_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  row_ = new QHBoxLayout();
  row_->setSpacing(0);
  row_->addWidget(view_);
  layout->addLayout(row_);
  if (model_->record_count() > static_cast<uint64_t>(model_->rowCount())) add_records_bar();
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
  view_->setSelectionMode(QAbstractItemView::ContiguousSelection);
  auto* copy = new QShortcut(QKeySequence::Copy, view_, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  connect(copy, &QShortcut::activated, this, [this] { copy_selection(); });
  if (marked >= 0 && model_->rowCount() > 0) view_->setCurrentIndex(model_->index(0, marked));
  for (QScrollBar* bar : {view_->horizontalScrollBar(), view_->verticalScrollBar(), records_bar_})
    if (bar) bar->setStyle(bar_style_.get());
  if (!counted_) {
    count_timer_ = new QTimer(this);
    count_timer_->setInterval(kCountCheckMs);
    connect(count_timer_, &QTimer::timeout, this, [this] { check_count(); });
    count_timer_->start();
  }
}

// Windowed: the view's own bar would span the window only.
void TableDialog::add_records_bar() {
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  records_bar_ = new QScrollBar(Qt::Vertical, this);
  records_bar_->setObjectName("records_bar");
  records_bar_->setRange(0, static_cast<int>(model_->record_count() - 1));
  connect(records_bar_, &QScrollBar::valueChanged, this, [this](int v) { follow_bar(v); });
  connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { follow_view(v); });
  // Wide enough for the largest record number, wherever the window stands.
  view_->verticalHeader()->setMinimumWidth(
      view_->fontMetrics().horizontalAdvance(QString::number(model_->record_count())) + 12);
  row_->addWidget(records_bar_);
  auto* home = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Home), view_);
  connect(home, &QShortcut::activated, this, [this] {
    scroll_to_record(0);
    view_->setCurrentIndex(model_->index(0, std::max(view_->currentIndex().column(), 0)));
  });
  auto* end = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_End), view_);
  connect(end, &QShortcut::activated, this, [this] {
    scroll_to_record(model_->record_count() - 1);
    view_->setCurrentIndex(model_->index(model_->rowCount() - 1, std::max(view_->currentIndex().column(), 0)));
  });
}

void TableDialog::check_count() {
  if (counted_ || !store_.record_count_ready()) return;
  if (count_timer_) count_timer_->stop();
  const Result<uint64_t> records = store_.record_count();
  if (!records) {
    // Never shown short: the dialog ends, and its caller says why.
    counted_ = true;
    count_failed_ = true;
    reject();
    return;
  }
  set_counted(*records);
}

// The count arrived: the title, the rows and, for a table larger than the window, the records
// bar take it. The rows in sight stay where they are.
void TableDialog::set_counted(uint64_t records) {
  counted_ = true;
  setWindowTitle(title_of(name_, records));
  model_->set_record_count(records);
  if (!windowed() && model_->record_count() > static_cast<uint64_t>(model_->rowCount())) {
    add_records_bar();
    records_bar_->setStyle(bar_style_.get());
    fit_bar(view_->verticalScrollBar()->pageStep());
    records_bar_->setValue(view_->verticalScrollBar()->value());
    records_bar_->show();
  }
}

TableDialog::~TableDialog() {
  // The bars are deleted after this object's members: they go back to the application's style.
  for (QScrollBar* bar : {view_->horizontalScrollBar(), view_->verticalScrollBar(), records_bar_})
    if (bar) bar->setStyle(nullptr);
}

void TableDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (!shown_) {
    shown_ = true;
    show_marked_column();
  }
}

// Once the view has its size: the marked column is shown whole, as far to the left as the
// columns before it allow (from the first column when it fits from there).
void TableDialog::show_marked_column() {
  const int marked = model_->marked();
  if (marked < 0 || marked >= model_->columnCount()) return;
  const QHeaderView* header = view_->horizontalHeader();
  const int left = header->sectionPosition(marked);
  const int right = left + header->sectionSize(marked);
  const int width = view_->viewport()->width();
  view_->horizontalScrollBar()->setValue(right <= width ? 0 : std::min(left, right - width));
}

// The bar's value is taken as a row of the window, which holds as long as the view scrolls by
// whole rows.
uint64_t TableDialog::first_shown_record() const { return model_->record_of(view_->verticalScrollBar()->value()); }

void TableDialog::scroll_to_record(uint64_t record) {
  if (windowed()) {
    records_bar_->setValue(static_cast<int>(std::min<uint64_t>(record, model_->record_count() - 1)));
  } else {
    view_->verticalScrollBar()->setValue(static_cast<int>(record));
  }
}

// The window starts at `offset` now; the current cell stays on its record while the record is
// in the window (a selection is dropped: its rows would name other records).
void TableDialog::move_window(uint64_t offset) {
  const uint64_t before = model_->offset();
  const QModelIndex current = view_->currentIndex();
  const uint64_t current_record = current.isValid() ? model_->record_of(current.row()) : 0;
  view_->selectionModel()->clearSelection();
  model_->set_offset(offset);
  if (model_->offset() == before || !current.isValid()) return;
  const uint64_t now = model_->offset();
  if (current_record >= now && current_record < now + static_cast<uint64_t>(model_->rowCount())) {
    view_->selectionModel()->setCurrentIndex(model_->index(static_cast<int>(current_record - now), current.column()),
                                             QItemSelectionModel::NoUpdate);
  } else {
    view_->selectionModel()->clearCurrentIndex();
  }
}

// The records bar ends where the last page of records starts, as the view's own bar would.
void TableDialog::fit_bar(int page) {
  records_bar_->setPageStep(std::max(page, 1));
  const uint64_t total = model_->record_count();
  records_bar_->setMaximum(static_cast<int>(total > static_cast<uint64_t>(page) ? total - page : 0));
}

// The records bar moved: the window follows when the record is outside it.
void TableDialog::follow_bar(int value) {
  if (syncing_) return;
  syncing_ = true;
  const auto record = static_cast<uint64_t>(value);
  QScrollBar* inner = view_->verticalScrollBar();
  const auto page = static_cast<uint64_t>(std::max(inner->pageStep(), 1));
  fit_bar(inner->pageStep());
  const auto rows = static_cast<uint64_t>(model_->rowCount());
  if (record < model_->offset() || record + page > model_->offset() + rows)
    move_window(record > rows / 2 ? record - rows / 2 : 0);
  inner->setValue(static_cast<int>(record - model_->offset()));
  syncing_ = false;
}

// The view scrolled (wheel, keys, a current cell moved into sight): the bar follows, and the
// window moves on before the view reaches one of its ends.
void TableDialog::follow_view(int value) {
  if (syncing_ || !windowed()) return;
  syncing_ = true;
  QScrollBar* inner = view_->verticalScrollBar();
  const int page = std::max(inner->pageStep(), 1);
  fit_bar(page);
  uint64_t record = model_->record_of(value);
  const int rows = model_->rowCount();
  const bool near_top = value < page && model_->offset() > 0;
  const bool near_end = value > rows - 2 * page && model_->offset() + rows < model_->record_count();
  if (near_top || near_end) {
    move_window(record > static_cast<uint64_t>(rows / 2) ? record - rows / 2 : 0);
    inner->setValue(static_cast<int>(record - model_->offset()));
    // The view's bar may have clamped the value, so the record is taken from where it really
    // stands.
    record = model_->record_of(inner->value());
  }
  records_bar_->setValue(static_cast<int>(record));
  syncing_ = false;
}

// Copies the selected block, or the current cell when nothing is selected, as tab-separated text.
// With neither, the clipboard is left as it was. Each record goes through the model's cache, so a
// large copy pushes out the rows shown before.
void TableDialog::copy_selection() const {
  QItemSelectionModel* sel = view_->selectionModel();
  QModelIndex top_left = view_->currentIndex(), bottom_right = top_left;
  if (sel && !sel->selection().isEmpty()) {
    const QItemSelectionRange& range = sel->selection().first();  // contiguous: one range
    top_left = range.topLeft();
    bottom_right = range.bottomRight();
  }
  if (!top_left.isValid()) return;
  const qsizetype columns = bottom_right.column() - top_left.column() + 1;
  // The + 1 keeps at least one row however many columns are selected; a block of 4 columns is cut
  // after 25,001 rows.
  const qsizetype rows = std::min<qsizetype>(bottom_right.row() - top_left.row() + 1, kCopyLimit / columns + 1);
  QString text;
  for (qsizetype r = 0; r < rows; ++r) {
    for (qsizetype c = 0; c < columns; ++c) {
      if (c) text += '\t';
      text += model_->copy_text(
          model_->index(top_left.row() + static_cast<int>(r), top_left.column() + static_cast<int>(c)));
    }
    // A single row gets no line end, so one cell can be pasted into an edit line as it is.
    if (rows > 1) text += '\n';
  }
  QApplication::clipboard()->setText(text);
}

}  // namespace fu::qt
