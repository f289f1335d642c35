// The SQLite table driver: one table of an SQLite database file, read in rowid order in batches,
// edited through a copy that replaces the file at commit (sqlite_common.h, CopyEdit).
#include <cstdint>
#include <limits>

#include "fu/host/store.h"
#include "sqlite_common.h"

namespace fu {
namespace {

using sqlite::Cell;
using sqlite::Db;
using sqlite::Stmt;

constexpr size_t kBatch = 512;       // records read per query while scanning
constexpr size_t kRowidPage = 4096;  // rowids fetched at a time for random access

struct Row {
  int64_t rowid = 0;
  std::vector<Cell> cells;
};

class SqliteStore final : public TableStore {
 public:
  static Result<std::unique_ptr<TableStore>> open(const std::filesystem::path& path) {
    std::unique_ptr<SqliteStore> s(new SqliteStore(path));
    if (Status st = s->connect(); !st) return st;
    return std::unique_ptr<TableStore>(std::move(s));
  }

  ~SqliteStore() override { rollback(); }

  [[nodiscard]] const std::vector<FieldInfo>& fields() const override { return info_.fields; }
  [[nodiscard]] uint64_t record_count() const override { return count_; }

  Status rewind() override {
    number_ = 1;
    return fetch(std::numeric_limits<int64_t>::min());
  }
  [[nodiscard]] bool at_end() const override { return pos_ >= batch_len_; }
  Status advance() override {
    if (at_end()) return Status::ok();
    ++number_;
    if (++pos_ < batch_len_ || batch_len_ < kBatch) return Status::ok();
    const int64_t last = batch_[batch_len_ - 1].rowid;
    if (last == std::numeric_limits<int64_t>::max()) {
      batch_len_ = pos_ = 0;
      return Status::ok();
    }
    return fetch(last + 1);
  }
  [[nodiscard]] uint64_t record_number() const override { return number_; }

  Result<Value> get(size_t field) override {
    if (field >= info_.fields.size()) return Status::error("there is no such field.");
    if (at_end()) return Value::blank(info_.fields[field].data_type);
    return sqlite::decode(info_.fields[field], batch_[pos_].cells[field]);
  }

  Status begin_edit() override {
    if (edit_) return Status::ok();
    if (!failed_.is_ok()) return failed_;
    // The path may name a newer file than the one this store opened (another program replaced
    // it); then the store opens the path afresh, provided the table still has the same columns.
    for (int attempt = 0;; ++attempt) {
      bool replaced = false;
      auto e = sqlite::CopyEdit::begin(db_.get(), path_, read_only_, identity_, &replaced);
      if (e) {
        edit_ = std::move(*e);
        break;
      }
      if (!replaced || attempt >= 3) return e.status();
      if (Status s = reconnect(); !s) return s;
    }
    drop_statements();
    // Reads now come from the copy, which holds what the original held when the lock was taken.
    if (Status s = refetch_current(); !s) {
      rollback();
      return s;
    }
    return Status::ok();
  }

  [[nodiscard]] bool editing() const override { return edit_ != nullptr; }

  Status set(size_t field, const Value& v) override {
    if (!edit_) return Status::error("the table is not being edited.");
    if (!failed_.is_ok()) return failed_;
    if (at_end()) return Status::error("there is no current record.");
    if (field >= info_.fields.size()) return Status::error("there is no such field.");
    const FieldInfo& f = info_.fields[field];
    if (!info_.writable[field]) return Status::error("the field " + f.name + " is computed by the database.");
    Cell& cur = batch_[pos_].cells[field];
    // A blank stays as it was ('' or NULL); an unchanged value is not written again.
    if (v.isblank() && cur.is_blank()) return Status::ok();
    auto cell = sqlite::encode(f, v);
    if (!cell) return cell.status();
    if (*cell == cur) return Status::ok();
    if (cell->kind == SQLITE_NULL && info_.not_null[field])
      return Status::error("the field " + f.name + " may not be blank.");
    sqlite3_stmt* st = update_statement(field);
    if (!st) return failed_;
    sqlite3_reset(st);
    int rc = sqlite::bind_cell(st, 1, *cell, true);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, batch_[pos_].rowid);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
      // A constraint is checked before the record is written, so the copy is unchanged; any other
      // failure leaves the copy in doubt, and the edit can then only be dropped.
      if ((rc & 0xff) == SQLITE_CONSTRAINT)
        return Status::error(std::string("the database refused the value (") + sqlite3_errmsg(edit_->copy()) + ").");
      failed_ = sqlite::failure(edit_->copy(), rc, "the change could not be written");
      return failed_;
    }
    cur = std::move(*cell);
    return Status::ok();
  }

  Status commit() override {
    if (!edit_) return Status::error("the table is not being edited.");
    if (!failed_.is_ok()) {
      Status s = failed_;
      rollback();
      return s;
    }
    drop_statements();
    Status s = edit_->commit();
    edit_.reset();
    failed_ = Status::ok();
    if (!s) {
      refetch_current();
      return s;
    }
    // The path now names the new file: read on from there. The rows in hand already hold the
    // values written.
    rowids_.clear();
    rowids_done_ = false;
    if (Status r = reconnect(); !r) failed_ = r;
    return Status::ok();
  }

  void rollback() override {
    if (!edit_) return;
    drop_statements();
    edit_.reset();
    failed_ = Status::ok();
    refetch_current();
  }

  Result<std::vector<Value>> read_record(uint64_t index) override {
    if (!failed_.is_ok()) return failed_;
    while (index >= rowids_.size() && !rowids_done_)
      if (Status s = more_rowids(); !s) return s;
    if (index >= rowids_.size()) return Status::error("there is no record " + std::to_string(index + 1) + ".");
    if (!one_) {
      std::string sql = "SELECT " + columns_ + " FROM " + sqlite::quote(info_.name) + " WHERE " + info_.rowid + " = ?1";
      if (Status s = prepare(sql, one_); !s) return s;
    }
    sqlite3_reset(one_.get());
    sqlite3_bind_int64(one_.get(), 1, rowids_[index]);
    int rc = sqlite3_step(one_.get());
    if (rc != SQLITE_ROW) {
      sqlite3_reset(one_.get());
      if (rc == SQLITE_DONE) return Status::error("record " + std::to_string(index + 1) + " is no longer there.");
      return sqlite::failure(conn(), rc, "the record cannot be read");
    }
    std::vector<Value> out;
    Cell c;
    for (size_t i = 0; i < info_.fields.size(); ++i) {
      sqlite::read_cell(one_.get(), static_cast<int>(i), c);
      auto v = sqlite::decode(info_.fields[i], c);
      out.push_back(v ? *v : Value::blank(info_.fields[i].data_type));
    }
    sqlite3_reset(one_.get());
    return out;
  }

 private:
  explicit SqliteStore(std::filesystem::path path) : path_(std::move(path)) {}

  sqlite3* conn() { return edit_ ? edit_->copy() : db_.get(); }

  // Opens path_ afresh and reads its table; the columns must be those the store already has.
  Status connect() {
    identity_ = sqlite::file_identity(path_);
    auto db = sqlite::open_existing(path_, &read_only_);
    if (!db) return db.status();
    auto info = sqlite::find_table(db->get(), path_);
    if (!info) return info.status();
    if (!info_.fields.empty()) {
      bool same = info->name == info_.name && info->fields.size() == info_.fields.size();
      for (size_t i = 0; same && i < info_.fields.size(); ++i)
        same = info->fields[i].name == info_.fields[i].name && info->fields[i].declared == info_.fields[i].declared;
      if (!same) return Status::error("the table was changed by another program; open it again.");
    }
    drop_statements();
    db_ = std::move(*db);
    info_ = std::move(*info);
    columns_.clear();
    for (const auto& f : info_.fields) columns_ += (columns_.empty() ? "" : ", ") + sqlite::quote(f.name);
    // Counting visits every page of the table, so a damaged table is found here, at open.
    Stmt count;
    if (Status s = prepare("SELECT count(*) FROM " + sqlite::quote(info_.name), count); !s) return s;
    int rc = sqlite3_step(count.get());
    if (rc != SQLITE_ROW) return sqlite::failure(db_.get(), rc, "the table cannot be read");
    count_ = static_cast<uint64_t>(sqlite3_column_int64(count.get(), 0));
    return Status::ok();
  }

  Status reconnect() { return connect(); }

  Status prepare(const std::string& sql, Stmt& out) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(conn(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    out.reset(raw);
    if (rc != SQLITE_OK) return sqlite::failure(conn(), rc, "the table cannot be read");
    return Status::ok();
  }

  void drop_statements() {
    scan_.reset();
    one_.reset();
    rowid_page_.reset();
    updates_.clear();
  }

  // Fills the batch with the records from rowid `from` on.
  Status fetch(int64_t from) {
    pos_ = batch_len_ = 0;
    if (!scan_) {
      std::string sql = "SELECT " + info_.rowid + ", " + columns_ + " FROM " + sqlite::quote(info_.name) + " WHERE " +
                        info_.rowid + " >= ?1 ORDER BY " + info_.rowid + " LIMIT " + std::to_string(kBatch);
      if (Status s = prepare(sql, scan_); !s) return s;
    }
    sqlite3_stmt* st = scan_.get();
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, from);
    if (batch_.size() < kBatch) batch_.resize(kBatch);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row& r = batch_[batch_len_++];
      r.rowid = sqlite3_column_int64(st, 0);
      r.cells.resize(info_.fields.size());
      for (size_t i = 0; i < info_.fields.size(); ++i) sqlite::read_cell(st, static_cast<int>(i + 1), r.cells[i]);
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
      batch_len_ = 0;
      return sqlite::failure(conn(), rc, "the table cannot be read");
    }
    return Status::ok();
  }

  // Reads the batch again from the current record on (after the connection changed).
  Status refetch_current() {
    if (at_end()) return Status::ok();
    return fetch(batch_[pos_].rowid);
  }

  Status more_rowids() {
    if (!rowid_page_) {
      std::string sql = "SELECT " + info_.rowid + " FROM " + sqlite::quote(info_.name) + " WHERE " + info_.rowid +
                        " >= ?1 ORDER BY " + info_.rowid + " LIMIT " + std::to_string(kRowidPage);
      if (Status s = prepare(sql, rowid_page_); !s) return s;
    }
    sqlite3_stmt* st = rowid_page_.get();
    sqlite3_reset(st);
    if (!rowids_.empty() && rowids_.back() == std::numeric_limits<int64_t>::max()) {
      rowids_done_ = true;
      return Status::ok();
    }
    sqlite3_bind_int64(st, 1, rowids_.empty() ? std::numeric_limits<int64_t>::min() : rowids_.back() + 1);
    size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      rowids_.push_back(sqlite3_column_int64(st, 0));
      ++n;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return sqlite::failure(conn(), rc, "the table cannot be read");
    if (n < kRowidPage) rowids_done_ = true;
    return Status::ok();
  }

  sqlite3_stmt* update_statement(size_t field) {
    if (updates_.size() < info_.fields.size()) updates_.resize(info_.fields.size());
    if (!updates_[field]) {
      std::string sql = "UPDATE " + sqlite::quote(info_.name) + " SET " + sqlite::quote(info_.fields[field].name) +
                        " = ?1 WHERE " + info_.rowid + " = ?2";
      if (Status s = prepare(sql, updates_[field]); !s) {
        failed_ = s;
        return nullptr;
      }
    }
    return updates_[field].get();
  }

  std::filesystem::path path_;
  std::pair<uint64_t, uint64_t> identity_;
  bool read_only_ = false;
  Db db_;  // the original file: reads outside an edit, the write lock during one
  std::unique_ptr<sqlite::CopyEdit> edit_;
  Status failed_;  // an edit that can no longer be committed, or a store that lost its file
  sqlite::TableInfo info_;
  std::string columns_;  // the quoted column list
  uint64_t count_ = 0;

  Stmt scan_, one_, rowid_page_;
  std::vector<Stmt> updates_;  // per field, on the copy

  std::vector<Row> batch_;  // kBatch rows; the first batch_len_ are the current batch
  size_t batch_len_ = 0;
  size_t pos_ = 0;
  uint64_t number_ = 1;

  std::vector<int64_t> rowids_;  // rowids of records 0..n-1, grown on demand by read_record
  bool rowids_done_ = false;
};

}  // namespace

Result<std::unique_ptr<TableStore>> open_sqlite(const std::filesystem::path& path) { return SqliteStore::open(path); }

}  // namespace fu
