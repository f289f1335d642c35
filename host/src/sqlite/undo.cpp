// The SQLite driver's undo (store.h, TableUndo). An edit keeps the old value of every field it
// changed, by record key, in an SQLite file of the undo folder of its own: `<id>.<8 hex>.values`,
// in pieces of about 1 MiB (one row each) written beside the scan by a writer thread. An undo is
// itself an edit of the table: it puts each old value back through the store, in one transaction,
// and keeps in turn what it replaced.
//
// A table is known by its file (device and inode) and a digest of the cells the edit changed, each
// by its record's key, its field and the stored form the edit gave it, with their number: taken
// as the edit assigns them, it costs the edit nothing it did not already do. The undo reads each
// of those cells anyway, to put it back and to keep it for the redo: it takes the same digest of
// what it finds, in its own transaction, and goes on only when it is the same and every record is
// there. A state an older build kept names no number (0): its digest is of the whole table
// (TableStore::content_digest), compared so.
//
// An old value as a piece holds it: the key less the key before it in the piece (zigzag varint),
// the field (varint), the length (varint), then the field as the store gave it
// (TableStore::stored).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/posix_io.h"
#include "base/writer_thread.h"
#include "fu/host/store.h"
#include "fu/host/text.h"
#include "sqlite/common.h"

namespace fu {
namespace {
namespace fs = std::filesystem;

constexpr size_t kChunk = size_t{1} << 20;  // old values are written in pieces of this size

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool get_varint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The table's file (device and inode) with `digest` of `cells` cells (`size` in the manifest).
Result<TableIdentity> identity_with(const fs::path& table, uint64_t digest, uint64_t cells = 0) {
  struct stat st {};
  if (::stat(table.c_str(), &st) != 0) return Status::error(std::strerror(errno));
  TableIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = cells;
  id.digest = digest;
  return id;
}

// One cell's part of the digest of changed cells: the cells' parts are added up.
uint64_t cell_digest(int64_t key, size_t field, std::string_view stored) {
  sqlite::Digest d;
  d.add_word(static_cast<uint64_t>(key));
  d.add_word(field);
  d.add(stored.data(), stored.size());
  return d.value();
}

struct OldValue {
  int64_t key = 0;
  uint32_t field = 0;
  std::string stored;
};

// Reads an old-values file one chunk at a time, so that an undo's memory stays flat.
class ValueReader {
 public:
  ValueReader() = default;
  ~ValueReader() { close(); }
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  bool open(const fs::path& file) {
    return sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "SELECT data FROM chunk ORDER BY rowid", -1, &st_, nullptr) == SQLITE_OK;
  }
  void close() {
    if (st_) sqlite3_finalize(st_);
    st_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  // The next old value into `o`: true, or false at the end; a failed Status when the file is
  // damaged.
  Result<bool> next(OldValue& o) {
    while (rest_.empty()) {
      int rc = sqlite3_step(st_);
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) return Status::error("the kept values cannot be read.");
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, 0));
      chunk_.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, 0)));
      rest_ = chunk_;
      key_ = 0;
    }
    uint64_t delta = 0, field = 0, n = 0;
    if (!get_varint(rest_, delta) || !get_varint(rest_, field) || !get_varint(rest_, n) || rest_.size() < n ||
        field > UINT32_MAX)
      return Status::error("the kept values are damaged.");
    key_ = static_cast<int64_t>(static_cast<uint64_t>(key_) + static_cast<uint64_t>(unzigzag(delta)));
    o.key = key_;
    o.field = static_cast<uint32_t>(field);
    o.stored.assign(rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string chunk_;
  std::string_view rest_;
  int64_t key_ = 0;
};

class SqliteKeeper final : public UndoKeeper {
 public:
  SqliteKeeper(fs::path table, UndoFolder& folder) : table_(std::move(table)), folder_(folder) {}
  ~SqliteKeeper() override { discard(); }
  SqliteKeeper(const SqliteKeeper&) = delete;
  SqliteKeeper& operator=(const SqliteKeeper&) = delete;

  Status note(TableStore& store, size_t field) override {
    pending_ = false;
    again_ = false;
    Result<int64_t> key = store.record_key();
    if (!key) return Status::error("the records of the table have no key");
    if (*key == last_key_ && field == last_field_) {
      again_ = true;  // the first old value is the one kept; the digest follows the new one
      return Status::ok();
    }
    if (Status s = store.stored(field, pending_old_); !s)
      return Status::error("the old value of record " + std::to_string(store.record_number()) + " could not be read");
    pending_ = true;
    pending_key_ = *key;
    pending_field_ = field;
    return Status::ok();
  }

  Status assigned(TableStore& store, size_t field, bool ok) override {
    if (again_ && field == last_field_) {
      again_ = false;
      if (!ok) return Status::ok();
      if (Status s = store.stored(field, now_); !s) return unreadable(store);
      digest_ -= last_digest_;
      last_digest_ = cell_digest(last_key_, field, now_);
      digest_ += last_digest_;
      return Status::ok();
    }
    if (!pending_ || field != pending_field_) return Status::ok();
    pending_ = false;
    if (!ok) return Status::ok();
    if (Status s = store.stored(field, now_); !s) return unreadable(store);
    if (now_ == pending_old_) return Status::ok();  // unchanged
    last_digest_ = cell_digest(pending_key_, field, now_);
    digest_ += last_digest_;
    ++cells_;
    last_key_ = pending_key_;
    last_field_ = field;
    // The difference wraps as unsigned arithmetic does: rowids span the whole int64 range.
    put_varint(buffer_,
               zigzag(static_cast<int64_t>(static_cast<uint64_t>(pending_key_) - static_cast<uint64_t>(chunk_key_))));
    put_varint(buffer_, field);
    put_varint(buffer_, pending_old_.size());
    buffer_ += pending_old_;
    chunk_key_ = pending_key_;
    any_ = true;
    if (buffer_.size() >= kChunk) return flush_chunk();
    return Status::ok();
  }

  Status before_commit() override {
    if (!any_) return Status::ok();
    if (Status s = flush_chunk(); !s) return s;
    if (pieces_) {
      Status s = pieces_->drain();
      pieces_.reset();
      if (!s) return s;
    }
    if (!values_) return Status::ok();
    // SQLite writes what its cache holds and flushes the file.
    if (sqlite3_exec(values_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return values_failure();
    // The file's name becomes durable with the manifest that names it (the manifest's write syncs
    // the folder); a file no manifest names is a leftover either way.
    close_values();
    return Status::ok();
  }

  // The table as the commit left it: its file and the digest of the cells the edit changed.
  Result<TableIdentity> after(bool& changed) override {
    changed = any_;
    if (auto id = identity_with(table_, digest_, cells_)) return id;
    return Status::error("the table is not where it was");
  }
  [[nodiscard]] std::string kept() const override { return path_.filename().string(); }
  void release() override { path_.clear(); }
  void discard() override {
    pieces_.reset();
    close_values();
    if (!path_.empty()) folder_.env().unlink(path_.c_str());
    path_.clear();
    buffer_.clear();
  }

 private:
  // Hands the piece in hand to the writer thread (started with the first one).
  Status flush_chunk() {
    if (buffer_.empty()) return Status::ok();
    if (!pieces_)
      pieces_ = std::make_unique<WriterThread<std::string>>(1, [this](std::string& piece) {
        Status s = write_piece(piece);
        piece.clear();
        return s;
      });
    if (Status s = pieces_->submit(buffer_); !s) {
      pieces_.reset();
      return s;
    }
    buffer_.clear();
    chunk_key_ = 0;
    return Status::ok();
  }

  // On the writer thread: the piece into the values file (made with the first piece).
  Status write_piece(const std::string& piece) {
    if (!values_) {
      auto p = folder_.new_file(".values");
      if (!p) return p.status();
      if (!folder_.room_for(piece.size())) return Status::error(folder_.errno_text(ENOSPC));
      // Made here (O_EXCL: no other file is taken for it) and closed before SQLite opens it.
      if (!Fd(folder_.env().open(p->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid())
        return Status::error(folder_.errno_text(errno));
      path_ = *p;
      // One transaction without a journal for all the pieces: a piece goes to the file as the
      // cache spills, and the COMMIT before the edit's own flushes the file once.
      if (sqlite3_open_v2(path_.c_str(), &values_, SQLITE_OPEN_READWRITE, sqlite::vfs_for(&folder_.env())) !=
              SQLITE_OK ||
          sqlite3_exec(values_,
                       "PRAGMA journal_mode=OFF; PRAGMA synchronous=FULL; BEGIN; CREATE TABLE chunk(data BLOB)",
                       nullptr, nullptr, nullptr) != SQLITE_OK ||
          sqlite3_prepare_v2(values_, "INSERT INTO chunk(data) VALUES (?1)", -1, &insert_, nullptr) != SQLITE_OK)
        return values_ ? values_failure() : Status::error("the old values cannot be written");
    } else if (!folder_.room_for(piece.size())) {
      return Status::error(folder_.errno_text(ENOSPC));
    }
    sqlite3_reset(insert_);
    sqlite3_bind_blob(insert_, 1, piece.data(), static_cast<int>(piece.size()), SQLITE_STATIC);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) return values_failure();
    return Status::ok();
  }

  // Why the values file's last call failed: a full disk or the system's error as the folder's
  // text, else SQLite's.
  Status values_failure() {
    const int rc = sqlite3_extended_errcode(values_);
    if ((rc & 0xff) == SQLITE_FULL) return Status::error(folder_.errno_text(ENOSPC));
    if (const int err = sqlite3_system_errno(values_); (rc & 0xff) == SQLITE_IOERR && err != 0)
      return Status::error(folder_.errno_text(err));
    return Status::error(sqlite3_errmsg(values_));
  }

  void close_values() {
    if (insert_) sqlite3_finalize(insert_);
    insert_ = nullptr;
    if (values_) sqlite3_close(values_);
    values_ = nullptr;
  }

  Status unreadable(TableStore& store) {
    return Status::error("the new value of record " + std::to_string(store.record_number()) + " could not be read");
  }

  fs::path table_;
  UndoFolder& folder_;
  uint64_t digest_ = 0, cells_ = 0;  // the digest of the cells changed so far, and their number
  uint64_t last_digest_ = 0;         // the part of the last of them
  bool again_ = false;               // note() met the last cell changed once more
  // The old values, written in chunks to an SQLite file.
  fs::path path_;  // the values file, once made (the writer thread's until drained)
  sqlite3* values_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string buffer_;
  bool any_ = false;
  int64_t last_key_ = 0;
  size_t last_field_ = SIZE_MAX;
  // The field note() read, until assigned() knows whether the assignment changed it.
  bool pending_ = false;
  int64_t pending_key_ = 0;
  size_t pending_field_ = 0;
  std::string pending_old_, now_;
  int64_t chunk_key_ = 0;  // the key before, within the piece in hand (keys are kept as differences)
  // Writes the pieces beside the scan (write_piece); the values file is its own until drained.
  std::unique_ptr<WriterThread<std::string>> pieces_;
};

class SqliteUndo final : public TableUndo {
 public:
  // The table's file: what it holds is compared within put_back(), cell by cell (no undo of a
  // `.db` leaves a pending state to be told by it).
  [[nodiscard]] Result<TableIdentity> identity(const TableRef& table) const override {
    return identity_with(table.path, 0);
  }
  // Compared once the undo holds the write lock, through its edit's connection.
  [[nodiscard]] bool compared_first() const override { return false; }
  [[nodiscard]] bool leaves_files() const override { return false; }
  [[nodiscard]] std::unique_ptr<UndoKeeper> keeper(const TableRef& table, TableStore& /*store*/,
                                                   UndoFolder& folder) const override {
    return std::make_unique<SqliteKeeper>(table.path, folder);
  }

  [[nodiscard]] PutBackResult put_back(UndoPutBack& state) const override {
    ValueReader values;
    if (!values.open(state.kept())) return {PutBackResult::Gone, {}};
    StoreSettings settings;
    settings.env = &state.env();
    auto store = open_store(state.table().path, nullptr, settings);
    if (!store) return {PutBackResult::DoesNotOpen, store.status().message()};
    TableStore& t = **store;
    if (Status s = t.begin_edit(); !s) return {PutBackResult::Cannot, s.message()};
    // With the write lock held, through the edit's connection: the same file, and (a state an
    // older build kept) the whole table as the edit left it.
    const TableIdentity& after = state.after();
    const bool whole = after.size == 0;
    auto now = whole ? t.content_digest() : Result<uint64_t>(after.digest);
    auto file = now ? identity_with(state.table().path, *now, after.size) : Result<TableIdentity>(now.status());
    if (!file || !(*file == after)) {
      t.rollback();
      return {PutBackResult::Changed, {}};
    }
    std::unique_ptr<EditUndo> rec = state.record(t);
    auto end = [&](PutBackResult::Kind kind, const std::string& why) {
      t.rollback();
      if (rec) rec->abandon();
      return PutBackResult{kind, why};
    };
    auto fail = [&](const std::string& why) { return end(PutBackResult::Cannot, why); };
    // The digest of the changed cells as the undo finds them, to compare with the edit's.
    uint64_t digest = 0, cells = 0;
    std::string found;
    // The old values lie in key order, as the conversion's scan met them: one pass over the table
    // puts each back into its record.
    OldValue o;
    auto more = values.next(o);
    if (Status s = t.rewind(); !s) return fail(s.message());
    while (more && *more && !t.at_end()) {
      auto key = t.record_key();
      if (!key) return fail(key.status().message());
      if (o.key < *key) break;  // a record that is gone, or values out of order
      for (; more && *more && o.key == *key; more = values.next(o)) {
        if (o.field >= t.fields().size()) return fail("the table's fields are not those it had.");
        if (!whole) {
          if (Status s = t.stored(o.field, found); !s) return fail(s.message());
          digest += cell_digest(o.key, o.field, found);
          ++cells;
        }
        if (rec) rec->note(t, o.field);
        Status s = t.restore(o.field, o.stored);
        if (rec) rec->assigned(t, o.field, s.is_ok());
        if (!s) return fail(s.message());
      }
      if (Status s = t.advance(); !s) return fail(s.message());
    }
    if (!more) return fail(more.status().message());
    // A record the conversion changed is gone, or a cell it changed holds something else now.
    if (*more || (!whole && (digest != after.digest || cells != after.size))) return end(PutBackResult::Changed, {});
    values.close();
    if (rec) rec->before_commit();
    Status s = t.commit();
    if (!s && s.kind() != Failure::NotDurable) {
      if (rec) rec->abandon();
      return {PutBackResult::Cannot, s.message()};
    }
    // Past this point the table holds the undo, durable or not: its redo is kept all the same.
    std::string note = rec ? rec->after_commit() : std::string();
    // The kept state is spent; unless the undo's own state took its place, it goes.
    if (!rec || !note.empty()) state.forget();
    if (!note.empty()) note = "It cannot be undone again: " + note;
    if (!s)
      note = "It may not be on the disk: " + s.message() + " A power failure now could undo it." +
             (note.empty() ? "" : " " + note);
    return {PutBackResult::Done, note};
  }
};

}  // namespace

const TableUndo& sqlite_undo() {
  static const SqliteUndo undo;
  return undo;
}

}  // namespace fu
