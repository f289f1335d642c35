// The SQLite table driver: one table of an SQLite database file, read in rowid order in batches
// through a read-only connection, edited in SQLite's own transaction on the file itself
// (sqlite/common.h, Transaction). A WITHOUT ROWID table is read in the order of its primary key
// and edited record by record by that key ("A keyed table" below); it defers nothing.
//
// Assignments to a field that the database cannot refuse once set() has accepted the value
// (deferrable_fields) are kept in the batch of records in hand and written by UPDATEs of the
// batch's range (write_updates). When the scan leaves a batch, a writer thread takes a copy of
// its waiting assignments (Changes) and writes it while the scan reads on past it, into the same
// batch (records no batch has held yet are unchanged: such a table has no triggers); the two take
// turns on the edit's connection, so the writing overlaps with the work done on each record. A
// case change of ASCII text is made on the batch's cell itself (change_in_place) and written into
// the stored record through a BLOB handle (write_same_lengths). A random read and the commit
// wait for the writer. Every other assignment is written at once, inside a savepoint, so that a
// constraint or a trigger refuses that one record and leaves it as it was.
//
// Over a thousand lines, one class: the batches, the writer thread's copies of them and the keyed
// table's path all work on the one edit connection and its statements; what does not need the
// store's state lives beside it (schema.cpp, values.cpp, files.cpp, transaction.cpp, undo.cpp).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/posix_io.h"
#include "base/store_memory.h"
#include "base/writer_thread.h"
#include "fu/host/ascii.h"
#include "fu/host/store.h"
#include "fu/host/value_functions.h"
#include "sqlite/common.h"

namespace fu {
namespace {

using sqlite::Cell;
using sqlite::Db;
using sqlite::Stmt;

constexpr size_t kBatch = 512;  // records read per query while scanning
// The same during the edit of a rollback-journal database: once its cache spills into the file,
// the scan and the writer take turns on the edit's connection, a batch a turn, and fewer turns
// wait less (a database with a log keeps kBatch, at which its writer does best).
constexpr size_t kRollbackBatch = 4096;
constexpr size_t kRowidPage = 4096;  // rowids fetched at a time for random access
// A batch holds a cell for every field of each of its records: a wide table's batches hold
// fewer records, so that a batch keeps to about this many cells (7 MiB of them).
constexpr size_t kBatchCells = size_t{128} << 10;
constexpr size_t kMinBatch = 16;
// A batch's waiting records in at most this many runs are written a run at a time (a run's
// UPDATE seeks its first record, about what testing a few dozen records costs).
constexpr size_t kMaxRuns = 8;
// A commit of an edit of a database with a log checkpoints the log. SQLite calls the log's commit
// hook after the commit, with the number of frames the log then holds. The hook replaces SQLite's
// own, which checkpoints the log once it holds 1,000 frames (SQLITE_DEFAULT_WAL_AUTOCHECKPOINT),
// passively. That is not enough here: this host's connections leave the log in place when they
// close, and the next process to open the database alone rebuilds the log's index as if nothing
// had been checkpointed, so its writer appends to the log instead of starting it again, and each
// edit would add the table's pages to a log that never shrinks (and that every later checkpoint
// copies whole). So the log is checkpointed and, where no other connection reads it at that
// moment, emptied (SQLITE_CHECKPOINT_TRUNCATE, without waiting: a reader or another writer keeps
// the log as it is, checkpointed as far as they allow). Set just before the commit of the edit's
// connection, which the commit closes, succeeded or not.
void checkpoint_on_commit(sqlite3* db) {
  static constexpr int kAutoCheckpoint = 1000;
  sqlite3_wal_hook(
      db,
      [](void*, sqlite3* conn, const char* name, int frames) {
        if (frames >= kAutoCheckpoint) {
          sqlite3_busy_timeout(conn, 0);  // the connection closes after its commit
          int left = -1, copied = -1;
          (void)sqlite3_wal_checkpoint_v2(conn, name, SQLITE_CHECKPOINT_TRUNCATE, &left, &copied);
        }
        return SQLITE_OK;
      },
      nullptr);
}

// The file a table name names: a symlink's target (SQLite keeps its journal and log beside the
// file itself, and its own file layer opens no symlink), else the name as it is.
std::filesystem::path file_named(const std::filesystem::path& name) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(name, ec);
  return ec ? name : real;
}

// A table's count(*), taken on a connection and a thread of its own, so that an open does not wait
// for it (a count visits every page of the table: 0.12 s at 10,000,000 records). Its read
// transaction begins with a read of the schema, after which began() returns; the count is of the
// state that transaction sees. A count no one took is interrupted.
class BackgroundCount {
 public:
  BackgroundCount(Db db, std::string sql) : db_(std::move(db)), thread_([this, q = std::move(sql)] { run(q); }) {}
  // sqlite3_interrupt() stops only what runs as it is called, so it is repeated until the count
  // has ended (the thread may be between its statements).
  ~BackgroundCount() {
    {
      std::unique_lock lock(m_);
      stop_ = true;
      while (!done_) {
        sqlite3_interrupt(db_.get());
        cv_.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
    thread_.join();
  }
  BackgroundCount(const BackgroundCount&) = delete;
  BackgroundCount& operator=(const BackgroundCount&) = delete;

  void began() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return began_; });
  }
  [[nodiscard]] bool done() {
    std::lock_guard lock(m_);
    return done_;
  }
  Result<uint64_t> take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  void run(const std::string& sql) {
    sqlite3* db = db_.get();
    int rc = sqlite::exec(db, "BEGIN");
    if (rc == SQLITE_OK) rc = sqlite::exec(db, "SELECT 1 FROM main.sqlite_schema LIMIT 1");
    {
      std::lock_guard lock(m_);
      began_ = true;
      if (stop_) rc = SQLITE_INTERRUPT;
    }
    cv_.notify_all();
    Result<uint64_t> r = Status::error("the table cannot be read");
    sqlite3_stmt* raw = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    Stmt counter(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(counter.get());
    if (rc == SQLITE_ROW) {
      r = static_cast<uint64_t>(sqlite3_column_int64(counter.get(), 0));
    } else {
      r = sqlite::failure(db, rc, "the table cannot be read");
    }
    counter.reset();
    (void)sqlite::exec(db, "COMMIT");
    {
      std::lock_guard lock(m_);
      result_ = std::move(r);
      done_ = true;
    }
    cv_.notify_all();
  }

  Db db_;
  std::mutex m_;
  std::condition_variable cv_;
  bool began_ = false, done_ = false, stop_ = false;
  Result<uint64_t> result_{uint64_t{0}};
  std::thread thread_;  // last: it starts once the rest is made
};

struct Row {
  int64_t rowid = 0;
  std::vector<Cell> cells;
};

// One cell an edit changed: its record, what it held and what it holds now.
struct Witness {
  bool kept = false;
  Row record;  // the rowid, and in a keyed table the cells that hold the key
  size_t field = 0;
  Cell was, now;
};

constexpr uint8_t kWaits = 1, kSameLength = 2;

// Which records of a batch wait for an assignment to which field.
struct Waiting {
  size_t cap = kBatch;  // the records a batch holds at most
  // [field * cap + position]: a deferred assignment waits (kWaits), or waits and is a TEXT of
  // the length of the TEXT it replaces (kSameLength: a case change of ASCII text)
  std::vector<uint8_t> pending;
  std::vector<size_t> lo, hi;  // per field: the waiting positions lie in [lo, hi)

  void reset_waiting(size_t fields, size_t records) {
    cap = records;
    pending.assign(fields * cap, 0);
    lo.assign(fields, cap);
    hi.assign(fields, 0);
  }
  [[nodiscard]] bool any_pending() const {
    for (size_t f = 0; f < lo.size(); ++f)
      if (lo[f] < hi[f]) return true;
    return false;
  }
  void clear_pending() {
    for (size_t f = 0; f < lo.size(); ++f) {
      if (lo[f] < hi[f])
        std::fill(pending.begin() + static_cast<ptrdiff_t>(f * cap + lo[f]),
                  pending.begin() + static_cast<ptrdiff_t>(f * cap + hi[f]), 0);
      lo[f] = cap;
      hi[f] = 0;
    }
  }
};

// A batch of records and the deferred assignments waiting in it (the new values are in its
// cells).
struct Batch : Waiting {
  std::vector<Row> rows;  // cap rows; the first len are the batch
  size_t len = 0;

  void reset(size_t fields, size_t records) {
    reset_waiting(fields, records);
    if (rows.size() < cap) rows.resize(cap);
  }
};

// What the writer takes of a batch: the rowids of its records, which of them wait for which
// field, and their new values, packed. The batch stays with the scan, which reads the next records
// into it, so the two threads share no record's memory: only this copy, written once by the scan
// and read once by the writer (a batch handed over whole came back with its rows in the writer's
// cache, and every record read into it again cost the scan a transfer of its lines).
struct Changes : Waiting {
  size_t len = 0;
  std::vector<int64_t> rowids;  // the batch's records by position, len of them
  // [field][position]: where a waiting value starts in `values` (a field that has had none
  // waiting has no entries)
  std::vector<std::vector<size_t>> at;
  std::string values;  // each waiting value: its kind, then 8 bytes or a length and its bytes
  size_t field = 0;    // during its UPDATEs: the field being written
  size_t lookup = 0;   // during its UPDATEs: the position position_of() found last

  struct NewValue {
    int kind = SQLITE_NULL;
    int64_t i = 0;
    double d = 0;
    std::string_view bytes;  // TEXT or BLOB
  };

  // Takes b's waiting assignments, which b no longer holds (what this held before is dropped).
  void take(Batch& b) {
    clear_pending();
    const size_t fields = b.lo.size();
    if (cap != b.cap || pending.size() != fields * b.cap || lo.size() != fields) {
      reset_waiting(fields, b.cap);
      at.assign(fields, {});
    }
    len = b.len;
    rowids.resize(len);
    for (size_t p = 0; p < len; ++p) rowids[p] = b.rows[p].rowid;
    values.clear();
    for (size_t f = 0; f < fields; ++f) {
      lo[f] = b.lo[f];
      hi[f] = b.hi[f];
      if (lo[f] < hi[f] && at[f].size() != cap) at[f].resize(cap);
      for (size_t p = lo[f]; p < hi[f]; ++p) {
        const uint8_t w = b.pending[f * cap + p];
        pending[f * cap + p] = w;
        if (w == 0) continue;
        at[f][p] = values.size();
        append(b.rows[p].cells[f]);
      }
    }
    b.clear_pending();
  }

  [[nodiscard]] NewValue value(size_t f, size_t p) const {
    const char* q = values.data() + at[f][p];
    NewValue v;
    v.kind = static_cast<unsigned char>(*q++);
    if (v.kind == SQLITE_INTEGER) {
      std::memcpy(&v.i, q, sizeof v.i);
    } else if (v.kind == SQLITE_FLOAT) {
      std::memcpy(&v.d, q, sizeof v.d);
    } else if (v.kind == SQLITE_TEXT || v.kind == SQLITE_BLOB) {
      uint64_t n = 0;
      std::memcpy(&n, q, sizeof n);
      v.bytes = {q + sizeof n, n};
    }
    return v;
  }

 private:
  void append(const Cell& c) {
    values.push_back(static_cast<char>(c.kind));
    if (c.kind == SQLITE_INTEGER) {
      values.append(reinterpret_cast<const char*>(&c.i), sizeof c.i);
    } else if (c.kind == SQLITE_FLOAT) {
      values.append(reinterpret_cast<const char*>(&c.d), sizeof c.d);
    } else if (c.kind == SQLITE_TEXT || c.kind == SQLITE_BLOB) {
      const uint64_t n = c.bytes.size();
      values.append(reinterpret_cast<const char*>(&n), sizeof n);
      values.append(c.bytes);
    }
  }
};

class SqliteStore final : public TableStore {
 public:
  static Result<std::unique_ptr<TableStore>> open(const std::filesystem::path& path, Env* env) {
    std::unique_ptr<SqliteStore> s(new SqliteStore(path, env));
    if (Status st = s->connect(); !st) return st;
    return std::unique_ptr<TableStore>(std::move(s));
  }

  ~SqliteStore() override { rollback(); }

  [[nodiscard]] const std::vector<FieldInfo>& fields() const override { return info_.fields; }
  // Counted at open, beside whatever comes next (start_count), and after an edit that may change
  // the count (count_records).
  [[nodiscard]] Result<uint64_t> record_count() override {
    if (counting_) settle_count();
    return count_;
  }
  [[nodiscard]] bool record_count_ready() override { return !counting_ || counting_->done(); }

  Status rewind() override {
    number_ = 1;
    from_ = From::Start;
    return fetch(keyed() ? 1 : std::numeric_limits<int64_t>::min());
  }
  [[nodiscard]] bool at_end() const override { return pos_ >= cur_.len; }
  Status advance() override {
    if (at_end()) return Status::ok();
    ++number_;
    if (++pos_ < cur_.len || cur_.len < batch_) return Status::ok();
    const int64_t last = cur_.rows[cur_.len - 1].rowid;
    if (keyed()) {
      key_of(cur_.rows[cur_.len - 1], from_key_);
      from_ = From::After;
    } else if (last == std::numeric_limits<int64_t>::max()) {
      if (Status w = hand_over_pending(); !w) return w;
      cur_.len = pos_ = 0;
      return Status::ok();
    }
    return fetch(last + 1);
  }
  [[nodiscard]] uint64_t record_number() const override { return number_; }

  Result<Value> get(size_t field) override {
    if (field >= info_.fields.size()) return Status::error("there is no such field.");
    if (at_end()) return Value::blank(info_.fields[field].data_type);
    if (Status s = load(field); !s) return s;
    return sqlite::decode(info_.fields[field], cur_.rows[pos_].cells[field]);
  }

  // A text is copied into the text `into` holds already; anything else as get() reads it.
  Status read(size_t field, Value& into) override {
    if (field < info_.fields.size() && !at_end()) {
      const DataType t = info_.fields[field].data_type;
      if (t == DataType::String || t == DataType::Memo) {
        if (Status s = load(field); !s) return s;
        const sqlite::Cell& c = cur_.rows[pos_].cells[field];
        if (!c.is_blank() && c.kind == SQLITE_TEXT) {
          into.reuse_text(DataType::String).assign(c.bytes);
          return Status::ok();
        }
      }
    }
    return TableStore::read(field, into);
  }

  Status begin_edit() override {
    if (edit_) return Status::ok();
    if (!failed_.is_ok()) return failed_;
    bool replaced = false;
    path_ = file_named(name_);
    auto e = sqlite::Transaction::begin(path_, identity_, &replaced, true, env_);
    if (!e) return e.status();
    // The path may name a newer file than the one this store opened (another program replaced
    // it), and another program may have changed the table's columns: the edit goes on only with
    // the columns the store already has.
    if (replaced) {
      if (Status s = connect(); !s) return s;
    }
    {
      auto now = sqlite::find_table((*e)->db(), name_, path_);
      if (!now) return now.status();
      if (!same_columns(*now)) return Status::error("the table was changed by another program; open it again.");
    }
    // The reading connection keeps no statement open, so that it holds no lock the commit waits
    // for; it reads ahead of the writer without waiting (see fetch).
    drop_statements();
    edit_ = std::move(*e);
    // No other connection commits from now on: a count still being taken is of the table as this
    // edit finds it when nothing was committed since the open; else it is taken again.
    if (counting_ && sqlite::first_text(db_.get(), "PRAGMA main.data_version") != counted_version_) count_records();
    count_checked_ = counting_ != nullptr;
    witness_ = {};
    batch_ = batch_of(edit_->wal() ? kBatch : kRollbackBatch);
    ahead_blocked_ = false;
    sqlite3_busy_timeout(db_.get(), 0);
    visited_to_ = std::numeric_limits<int64_t>::min();
    if (Status s = prepare_deferred(); !s) {
      rollback();
      return s;
    }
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
    if (Status s = load(field); !s) return s;
    Cell& cur = cur_.rows[pos_].cells[field];
    // A blank stays as it was ('' or NULL); an unchanged value is not written again.
    if (v.isblank() && cur.is_blank()) return Status::ok();
    if (Status s = sqlite::encode_into(f, v, encoded_); !s) return s;
    sqlite::keep_storage_class(encoded_, cur);
    return set_cell(field, encoded_);
  }

  // A change whose result set() would store exactly as it is worked out here on the batch's
  // cells, with the kernel of the change's value function (value_functions.h), into a field whose
  // assignments wait in the batch; false for anything the Value path has to read, decide or
  // refuse. A case change takes a text of printable ASCII and changes its bytes, which keep their
  // length (a blank, '' or NULL, any other text or kind of value is the Value path's). A field
  // written at once (a constraint or a trigger may refuse it) is the Value path's too. The rounding
  // and the zero fill are not taken: on the batch's cells they measured as long as the Value path
  // (the writer's UPDATE bounds them).
  bool change_in_place(const InPlaceChange& change, size_t from, size_t to) override {
    if (!changes_in_place(change.kind)) return false;
    if (!edit_ || !failed_.is_ok() || at_end() || from >= info_.fields.size() || to >= info_.fields.size() ||
        !deferred_[to] || !info_.writable[to] || !loaded_[from] || !loaded_[to])
      return false;
    const DataType target = info_.fields[to].data_type;
    const auto is_text = [](DataType t) { return t == DataType::String || t == DataType::Memo; };
    Row& row = cur_.rows[pos_];
    switch (change.kind) {
      case InPlaceChange::Kind::Upper:
      case InPlaceChange::Kind::Lower:
      case InPlaceChange::Kind::Capitalize: {
        if (from != to || !is_text(target)) return false;
        Cell& c = row.cells[to];
        if (c.kind != SQLITE_TEXT || c.bytes.empty() || !ascii::is_printable(c.bytes)) return false;
        // The witness keeps the cell as it was before the change, the first time only.
        if (!witness_.kept) witness_was_ = c;
        char* const p = c.bytes.data();
        const size_t n = c.bytes.size();
        const bool changed = change.kind == InPlaceChange::Kind::Upper   ? kernel::upper_ascii(p, n)
                             : change.kind == InPlaceChange::Kind::Lower ? kernel::lower_ascii(p, n)
                                                                         : kernel::capitalize_ascii(p, n);
        if (changed) {
          mark_pending(to, kSameLength);
          witness(to, witness_.kept ? witness_.was : witness_was_);
        }
        return true;
      }
      case InPlaceChange::Kind::DateFromParts:
      case InPlaceChange::Kind::RoundHalfUp:
      case InPlaceChange::Kind::ZeroFill:
      case InPlaceChange::Kind::None:
        break;
    }
    return false;
  }
  [[nodiscard]] bool changes_in_place(InPlaceChange::Kind kind) const override {
    return kind == InPlaceChange::Kind::Upper || kind == InPlaceChange::Kind::Lower ||
           kind == InPlaceChange::Kind::Capitalize;
  }

  // Stores `stored` into field `field` of the current record (checked by set()); once stored,
  // `stored` holds the cell it replaced (so that its storage serves the next record).
  Status set_cell(size_t field, Cell& stored) {
    const FieldInfo& f = info_.fields[field];
    Cell& cur = cur_.rows[pos_].cells[field];
    Cell* cell = &stored;
    if (*cell == cur) return Status::ok();
    if (cell->kind == SQLITE_NULL && info_.not_null[field])
      return Status::error("the field " + f.name + " may not be blank.");
    // The key names the record: a record whose key changed would move in the order of the scan.
    if (is_key(field))
      return Status::error("the field " + f.name + " is part of the primary key that names the table's records.");
    if (deferred_[field]) {
      swap(cur, *cell);
      mark_pending(field);
      witness(field, *cell);
      return Status::ok();
    }
    // The connection is the writer's until it has written what it was given. An open BLOB handle
    // is a statement that writes, which a savepoint cannot be released beside.
    if (Status w = wait_for_writer(); !w) return w;
    close_blobs();
    sqlite3_stmt* st = update_statement(field);
    if (!st) return failed_;
    sqlite3* db = edit_->db();
    // The savepoint undoes what a trigger wrote before it refused the record (RAISE(FAIL) keeps
    // the statement's earlier changes).
    int rc = sqlite3_exec(db, "SAVEPOINT fu_record", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_reset(st);
      rc = sqlite::bind_cell(st, 1, *cell, true);
      if (rc == SQLITE_OK) rc = bind_record(st, 2, cur_.rows[pos_]);
      if (rc == SQLITE_OK) rc = sqlite3_step(st);
      sqlite3_reset(st);
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    const std::string why = rc == SQLITE_OK ? std::string() : sqlite3_errmsg(db);
    if (rc != SQLITE_OK && edit_->active()) sqlite3_exec(db, "ROLLBACK TO fu_record", nullptr, nullptr, nullptr);
    if (edit_->active()) sqlite3_exec(db, "RELEASE fu_record", nullptr, nullptr, nullptr);
    if (!edit_->active()) {
      // A trigger or a conflict clause rolled the whole transaction back: nothing is left to commit.
      failed_ = Status::error("the database dropped the edit (" + why + ").");
      return failed_;
    }
    if (rc != SQLITE_OK) {
      if ((rc & 0xff) == SQLITE_CONSTRAINT) return Status::error("the database refused the value (" + why + ").");
      failed_ = sqlite::failure(db, rc, "the change could not be written");
      return failed_;
    }
    swap(cur, *cell);
    witness(field, *cell);
    return Status::ok();
  }

  Status commit() override {
    if (!edit_) return Status::error("the table is not being edited.");
    if (!failed_.is_ok()) {
      Status s = failed_;
      rollback();
      return s;
    }
    if (Status w = write_pending(); !w) {
      rollback();
      return w;
    }
    // An edit changes no record count, save through triggers; a table with a writer has none.
    const bool same_count = writer_ != nullptr;
    writer_.reset();
    drop_statements();
    const bool wal = edit_->wal();
    if (wal) checkpoint_on_commit(edit_->db());
    // A count still being taken is of the table before the edit: it ends first (its read lock
    // would hold a rollback journal's commit back, and after the commit it could see the edit).
    if (counting_) {
      count_ = counting_->take();
      counting_.reset();
    }
    Status s = edit_->commit();
    edit_.reset();
    batch_ = batch_of(kBatch);
    sqlite3_busy_timeout(db_.get(), sqlite::kReadBusyMs);
    failed_ = Status::ok();
    rowids_.clear();
    rowids_done_ = false;
    anchors_.clear();
    anchors_done_ = false;
    const Witness changed = std::move(witness_);
    witness_ = {};
    if (!s) {
      // SQLite's commit is atomic: one changed cell tells whether it was made. An edit that
      // changed no cell left the table as it was either way.
      if (!changed.kept || !holds(changed, wal)) {
        // The rows in hand hold values that were not written: read them again.
        refetch_current();
        return s;
      }
      // The table holds the change: it was made, but the failure may have left it short of the
      // disk (SQLite's flush of the file or of its directory failed).
      s = Status::error(Failure::NotDurable, s.message());
    }
    // The reading connection sees the change from its next read on; the rows in hand already
    // hold the values written.
    if (!same_count)
      if (Status r = count_records(); !r) failed_ = r;
    return s;
  }

  // Whether the table holds the witness's new cell, read through a connection of its own (which
  // rolls back a journal that a failed commit left, as any reader does). A commit into a log that
  // failed may have left its frames in the log beyond the last one its index knows, where the
  // next process to rebuild the index would find them: the log is checkpointed and emptied first,
  // where no reader holds it, so that they are gone.
  bool holds(const Witness& w, bool wal) {
    if (wal) {
      sqlite3* raw = nullptr;
      if (sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, sqlite::vfs_for(env_)) ==
          SQLITE_OK) {
        Db rw(raw);
        sqlite::harden(rw.get());
        sqlite3_busy_timeout(rw.get(), sqlite::kReadBusyMs);
        // A first read opens the log: a connection that has read nothing checkpoints nothing.
        int left = -1, copied = -1;
        if (sqlite::exec(rw.get(), "SELECT 1 FROM main.sqlite_schema LIMIT 1") == SQLITE_OK)
          (void)sqlite3_wal_checkpoint_v2(rw.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, &left, &copied);
      } else {
        sqlite3_close_v2(raw);
      }
    }
    auto db = sqlite::open_existing(path_, nullptr, env_);
    if (!db) return false;
    Stmt st;
    if (!prepare(db->get(),
                 "SELECT " + sqlite::quote(info_.fields[w.field].name) + " FROM " + sqlite::quote(info_.name) +
                     " WHERE " + record_match(1),
                 st))
      return false;
    if (bind_record(st.get(), 1, w.record) != SQLITE_OK || sqlite3_step(st.get()) != SQLITE_ROW) return false;
    sqlite::Cell now;
    sqlite::read_cell(st.get(), 0, now);
    return now == w.now;
  }

  // Keeps aside the first cell of the edit that changed (`was` into the current record's `field`),
  // or follows a later change of that same cell: a witness of whether the commit was made.
  void witness(size_t field, const Cell& was) {
    const Row& r = cur_.rows[pos_];
    if (witness_.kept && (witness_.field != field || witness_.record.rowid != r.rowid)) return;
    if (!witness_.kept) {
      witness_.kept = true;
      witness_.field = field;
      witness_.record.rowid = r.rowid;
      witness_.record.cells.clear();
      if (keyed()) witness_.record.cells = r.cells;  // bind_record() names it by its key's cells
      witness_.was = was;
    }
    witness_.now = r.cells[field];
    // A cell changed back is no witness: the next change is.
    if (witness_.now == witness_.was) witness_ = {};
  }

  // The digest of the table's records as connection `db` reads them, in one statement (so one
  // state of the file): per record, its rowid (0 in a keyed table) and each stored cell with its storage class. The
  // records' digests are added up, so that their order does not count.
  Result<uint64_t> digest_of(sqlite3* db) {
    Stmt st;
    if (Status s = prepare(db,
                           // A WITHOUT ROWID table's records are named by its key, which is among its columns.
                           "SELECT " + (keyed() ? std::string("0") : info_.rowid) +
                               (columns_.empty() ? "" : ", " + columns_) + " FROM " + sqlite::quote(info_.name),
                           st);
        !s)
      return s;
    const int n = static_cast<int>(info_.fields.size()) + 1;
    uint64_t sum = 0;
    int rc = 0;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      sqlite::Digest d;
      for (int i = 0; i < n; ++i) {
        const int kind = sqlite3_column_type(st.get(), i);
        if (kind == SQLITE_INTEGER) {
          d.add_word(SQLITE_INTEGER);
          d.add_word(static_cast<uint64_t>(sqlite3_column_int64(st.get(), i)));
        } else if (kind == SQLITE_FLOAT) {
          const double v = sqlite3_column_double(st.get(), i);
          uint64_t bits = 0;
          std::memcpy(&bits, &v, sizeof bits);
          d.add_word(SQLITE_FLOAT);
          d.add_word(bits);
        } else if (kind == SQLITE_TEXT || kind == SQLITE_BLOB) {
          const void* p = kind == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(st.get(), i))
                                              : sqlite3_column_blob(st.get(), i);
          const auto len = static_cast<uint64_t>(sqlite3_column_bytes(st.get(), i));
          d.add_word((len << 8) | static_cast<uint64_t>(kind));
          if (p) d.add(p, len);
        } else {
          d.add_word(SQLITE_NULL);
        }
      }
      sum += d.value();
    }
    if (rc != SQLITE_DONE) return sqlite::failure(db, rc, "the table cannot be read");
    return sum;
  }

  void rollback() override {
    if (!edit_) return;
    witness_ = {};
    writer_.reset();
    cur_.clear_pending();
    drop_statements();
    edit_.reset();
    batch_ = batch_of(kBatch);
    sqlite3_busy_timeout(db_.get(), sqlite::kReadBusyMs);
    failed_ = Status::ok();
    refetch_current();
  }

  Result<std::vector<Value>> read_record(uint64_t index) override {
    if (!failed_.is_ok()) return failed_;
    // During an edit the record is read through the edit's connection, which must hold every
    // assignment first.
    if (Status w = write_pending(); !w) return w;
    if (keyed()) {
      // Every kRowidPage-th key is kept; a record is found by its offset from the one before it.
      const uint64_t page = index / kRowidPage;
      while (page >= anchors_.size() && !anchors_done_)
        if (Status s = more_anchors(); !s) return s;
      if (page >= anchors_.size()) return Status::error("there is no record " + std::to_string(index + 1) + ".");
    } else {
      while (index >= rowids_.size() && !rowids_done_)
        if (Status s = more_rowids(); !s) return s;
      if (index >= rowids_.size()) return Status::error("there is no record " + std::to_string(index + 1) + ".");
    }
    if (!one_) {
      std::string sql = "SELECT " + columns_ + " FROM " + sqlite::quote(info_.name) + " WHERE ";
      sql += keyed() ? key_bound(true, 1) + " ORDER BY " + order_sql() + " LIMIT 1 OFFSET ?" +
                           std::to_string(info_.key.size() + 1)
                     : info_.rowid + " = ?1";
      if (Status s = prepare(sql, one_); !s) return s;
    }
    sqlite3_reset(one_.get());
    if (keyed()) {
      const std::vector<Cell>& anchor = anchors_[index / kRowidPage];
      for (size_t k = 0; k < anchor.size(); ++k)
        sqlite::bind_cell(one_.get(), static_cast<int>(k + 1), anchor[k], true);
      sqlite3_bind_int64(one_.get(), static_cast<int>(anchor.size() + 1), static_cast<int64_t>(index % kRowidPage));
    } else {
      sqlite3_bind_int64(one_.get(), 1, rowids_[index]);
    }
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
  SqliteStore(std::filesystem::path path, Env* env) : name_(path), path_(std::move(path)), env_(env) {}

  sqlite3* conn() { return edit_ ? edit_->db() : db_.get(); }

  [[nodiscard]] bool same_columns(const sqlite::TableInfo& other) const {
    bool same = other.name == info_.name && other.fields.size() == info_.fields.size();
    for (size_t i = 0; same && i < info_.fields.size(); ++i)
      same = other.fields[i].name == info_.fields[i].name && other.fields[i].declared == info_.fields[i].declared;
    return same;
  }

  // Opens path_ afresh and reads its table; the columns must be those the store already has.
  Status connect() {
    path_ = file_named(name_);
    identity_ = sqlite::file_identity(path_);
    bool read_only = false;
    auto db = sqlite::open_existing(path_, &read_only, env_);
    if (!db) return db.status();
    auto info = sqlite::find_table(db->get(), name_, path_);
    if (!info) return info.status();
    if (!info_.fields.empty() && !same_columns(*info))
      return Status::error("the table was changed by another program; open it again.");
    drop_statements();
    db_ = std::move(*db);
    info_ = std::move(*info);
    columns_.clear();
    for (const auto& f : info_.fields) columns_ += (columns_.empty() ? "" : ", ") + sqlite::quote(f.name);
    loaded_.resize(info_.fields.size(), 0);
    // A keyed table's batches are read on from the key of a record: the key is always read.
    for (const auto& k : info_.key) loaded_[k.field] = 1;
    anchors_.clear();
    anchors_done_ = false;
    if (!edit_) batch_ = batch_of(kBatch);
    return start_count();
  }

  // Starts the count of the table on a connection of its own (BackgroundCount), noting the state
  // of the file as the store's connection last read it; where no second connection opens on the
  // same file, counts here.
  Status start_count() {
    counting_.reset();
    count_checked_ = false;
    counted_version_ = sqlite::first_text(db_.get(), "PRAGMA main.data_version");
    auto db = sqlite::open_existing(path_, nullptr, env_);
    if (counted_version_.empty() || !db || sqlite::file_identity(path_) != identity_) return count_records();
    counting_ = std::make_unique<BackgroundCount>(std::move(*db), "SELECT count(*) FROM " + sqlite::quote(info_.name));
    return Status::ok();
  }

  // The count being taken, once taken: it is the table's when no other connection has committed
  // between the open and the moment it ended (the store's connection's data_version is as it
  // was), or when an edit of this store found it so (count_checked_); else the table is counted
  // again here.
  void settle_count() {
    Result<uint64_t> r = counting_->take();
    counting_.reset();
    if (count_checked_ || sqlite::first_text(db_.get(), "PRAGMA main.data_version") == counted_version_) {
      count_ = std::move(r);
      return;
    }
    count_records();
  }

  // `records`, or fewer for a wide table (kBatchCells).
  [[nodiscard]] size_t batch_of(size_t records) const {
    return std::clamp(kBatchCells / std::max<size_t>(info_.fields.size(), 1), std::min(kMinBatch, records), records);
  }

  // Counting visits every page of the table, so a damaged table is found by the count. A count
  // that fails is what record_count() gives until the next count.
  Status count_records() {
    counting_.reset();
    count_checked_ = false;
    count_ = [&]() -> Result<uint64_t> {
      Stmt counter;
      if (Status s = prepare("SELECT count(*) FROM " + sqlite::quote(info_.name), counter); !s) return s;
      int rc = sqlite3_step(counter.get());
      if (rc != SQLITE_ROW) return sqlite::failure(db_.get(), rc, "the table cannot be read");
      return static_cast<uint64_t>(sqlite3_column_int64(counter.get(), 0));
    }();
    return count_ ? Status::ok() : count_.status();
  }

  Status prepare(const std::string& sql, Stmt& out) { return prepare(conn(), sql, out); }
  static Status prepare(sqlite3* db, const std::string& sql, Stmt& out) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    out.reset(raw);
    if (rc != SQLITE_OK) return sqlite::failure(db, rc, "the table cannot be read");
    return Status::ok();
  }

  void close_blobs() {
    for (sqlite3_blob*& b : blobs_) {
      if (b) sqlite3_blob_close(b);
      b = nullptr;
    }
  }

  void drop_statements() {
    close_blobs();
    scan_.reset();
    ahead_scan_.reset();
    for (Stmt& k : key_scans_) k.reset();
    one_.reset();
    rowid_page_.reset();
    updates_.clear();
    deferred_updates_.clear();
  }

  // Decides which fields take deferred assignments, and gives the edit's connection the functions
  // that the deferred UPDATEs read their batch through. With any such field the table has no
  // triggers, so writing may go on beside the scan.
  Status prepare_deferred() {
    // A keyed table's deferred UPDATEs would need rowids: each of its assignments is written at once.
    deferred_ = keyed() ? std::vector<bool>(info_.fields.size(), false) : sqlite::deferrable_fields(edit_->db(), info_);
    blobs_.assign(info_.fields.size(), nullptr);
    // A TEXT is written in place as its UTF-8 bytes: only in a database that stores UTF-8.
    blob_usable_.assign(info_.fields.size(), sqlite::first_text(edit_->db(), "PRAGMA main.encoding") == "UTF-8");
    cur_.reset(info_.fields.size(), batch_);
    if (std::none_of(deferred_.begin(), deferred_.end(), [](bool d) { return d; })) return Status::ok();
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
    int rc = sqlite3_create_function_v2(edit_->db(), "fu_pending", 1, kFlags, this, &SqliteStore::sql_pending, nullptr,
                                        nullptr, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_create_function_v2(edit_->db(), "fu_new_value", 1, kFlags, this, &SqliteStore::sql_new_value,
                                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite::failure(edit_->db(), rc, "the table cannot be edited");
    writer_ = std::make_unique<WriterThread<Changes>>(1, [this](Changes& b) { return write_updates(b); });
    return Status::ok();
  }

  void mark_pending(size_t field, uint8_t how = kWaits) {
    uint8_t& p = cur_.pending[field * cur_.cap + pos_];
    // A second assignment to the record: the stored TEXT is no longer the one the cell replaced.
    p = p == 0 ? how : kWaits;
    cur_.lo[field] = std::min(cur_.lo[field], pos_);
    cur_.hi[field] = std::max(cur_.hi[field], pos_ + 1);
  }

  // The batch in hand is being left: its deferred assignments go to the writer (or are written
  // here when there is none). A failure ends the edit.
  Status hand_over_pending() {
    if (!edit_ || !cur_.any_pending()) return Status::ok();
    if (!writer_) return write_pending();
    out_.take(cur_);
    if (Status s = writer_->submit(out_); !s) return failed_ = s;
    return Status::ok();
  }

  // Writes the deferred assignments of the batch in hand, after what the writer has;
  // the batch stays in hand.
  Status write_pending() {
    if (!edit_) return Status::ok();
    if (Status w = wait_for_writer(); !w) return w;
    if (!cur_.any_pending()) return Status::ok();
    // The writer is idle: its next job serves here.
    out_.take(cur_);
    Status s = write_updates(out_);
    if (!s) failed_ = s;
    return s;
  }

  Status wait_for_writer() {
    if (!writer_) return Status::ok();
    if (Status s = writer_->drain(); !s) return failed_ = s;
    return Status::ok();
  }

  // Runs the deferred UPDATEs of changes b on the edit's connection: on the writer's thread, or on the scan's
  // once the writer is idle. A failure here is a storage failure (set() refused all that the
  // database could refuse), so the edit can only be dropped.
  Status write_updates(Changes& b) {
    std::lock_guard turn(conn_mutex_);
    for (size_t f = 0; f < b.lo.size(); ++f) {
      if (b.lo[f] >= b.hi[f]) continue;
      if (deferred_updates_.size() < 2 * info_.fields.size()) deferred_updates_.resize(2 * info_.fields.size());
      // The batch holds every record whose rowid lies between its first and its last (the edit
      // holds the write lock), so a run of waiting positions is a range of rowids in which every
      // record waits: such a range needs no test of each record. A batch with a few runs (a
      // conversion leaves the odd record as it was) is written a run at a time; one with many, in
      // one statement that tests each record of its range.
      uint8_t* waiting = b.pending.data() + f * b.cap;
      if (Status s = write_same_lengths(b, f); !s) return s;
      runs_.clear();
      for (size_t p = b.lo[f]; runs_.size() <= kMaxRuns;) {
        while (p < b.hi[f] && waiting[p] == 0) ++p;
        if (p >= b.hi[f]) break;
        const size_t start = p;
        while (p < b.hi[f] && waiting[p] != 0) ++p;
        runs_.emplace_back(start, p);
      }
      if (runs_.empty()) continue;
      const bool dense = runs_.size() <= kMaxRuns;
      if (!dense) {
        const size_t first = runs_.front().first;
        runs_.assign(1, {first, b.hi[f]});
      }
      Stmt& stmt = deferred_updates_[2 * f + (dense ? 1 : 0)];
      if (!stmt) {
        std::string sql = "UPDATE " + sqlite::quote(info_.name) + " SET " + sqlite::quote(info_.fields[f].name) +
                          " = fu_new_value(" + info_.rowid + ") WHERE " + info_.rowid + " BETWEEN ?1 AND ?2" +
                          (dense ? "" : " AND fu_pending(" + info_.rowid + ")");
        if (Status s = prepare(edit_->db(), sql, stmt); !s) return s;
      }
      sqlite3_stmt* st = stmt.get();
      writing_ = &b;
      b.field = f;
      for (const auto& [first, end] : runs_) {
        b.lookup = first;
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, b.rowids[first]);
        sqlite3_bind_int64(st, 2, b.rowids[end - 1]);
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) return sqlite::failure(edit_->db(), rc, "the changes could not be written");
      }
    }
    return Status::ok();
  }

  // Writes the TEXTs of batch b's field f that replace a TEXT of their own length into the
  // stored record through an incremental BLOB handle (only those bytes of the page change: no
  // record is read or built again), and marks them written. SQLite refuses such a handle on an
  // indexed column, a foreign key and a table without rowid; the field's UPDATE then writes them
  // with the rest, as it does any record whose stored value is not what the batch read.
  Status write_same_lengths(Changes& b, size_t f) {
    if (!blob_usable_[f]) return Status::ok();
    uint8_t* waiting = b.pending.data() + f * b.cap;
    sqlite3* db = edit_->db();
    for (size_t p = b.lo[f]; p < b.hi[f]; ++p) {
      if (waiting[p] != kSameLength) continue;
      waiting[p] = kWaits;
      if (!blob_usable_[f]) continue;
      const std::string_view text = b.value(f, p).bytes;
      sqlite3_blob*& h = blobs_[f];
      int rc = h ? sqlite3_blob_reopen(h, b.rowids[p])
                 : sqlite3_blob_open(db, "main", info_.name.c_str(), info_.fields[f].name.c_str(), b.rowids[p], 1, &h);
      if (rc == SQLITE_ERROR) {
        if (h) sqlite3_blob_close(h);
        h = nullptr;
        blob_usable_[f] = 0;
        continue;
      }
      if (rc != SQLITE_OK) return sqlite::failure(db, rc, "the changes could not be written");
      if (static_cast<size_t>(sqlite3_blob_bytes(h)) != text.size()) continue;
      rc = sqlite3_blob_write(h, text.data(), static_cast<int>(text.size()), 0);
      if (rc != SQLITE_OK) return sqlite::failure(db, rc, "the changes could not be written");
      waiting[p] = 0;
    }
    return Status::ok();
  }

  // The position in batch b of the record with `rowid`, or b.cap. The deferred UPDATE visits
  // records in rowid order, so the last position found and the next are tried first.
  static size_t position_of(Changes& b, int64_t rowid) {
    for (size_t p = b.lookup; p < std::min(b.lookup + 2, b.len); ++p)
      if (b.rowids[p] == rowid) return b.lookup = p;
    auto it = std::lower_bound(b.rowids.begin(), b.rowids.end(), rowid);
    if (it == b.rowids.end() || *it != rowid) return b.cap;
    b.lookup = static_cast<size_t>(it - b.rowids.begin());
    return b.lookup;
  }

  // fu_pending(rowid): 1 when the field being written has a deferred assignment for that record.
  static void sql_pending(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Changes& b = *static_cast<SqliteStore*>(sqlite3_user_data(ctx))->writing_;
    const size_t p = position_of(b, sqlite3_value_int64(argv[0]));
    sqlite3_result_int(ctx, p < b.cap && b.pending[b.field * b.cap + p] ? 1 : 0);
  }

  // fu_new_value(rowid): the value assigned to the field being written in that record.
  static void sql_new_value(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Changes& b = *static_cast<SqliteStore*>(sqlite3_user_data(ctx))->writing_;
    const size_t p = position_of(b, sqlite3_value_int64(argv[0]));
    if (p >= b.cap) {
      sqlite3_result_error(ctx, "a record without a pending value", -1);
      return;
    }
    const Changes::NewValue c = b.value(b.field, p);
    switch (c.kind) {
      case SQLITE_INTEGER:
        sqlite3_result_int64(ctx, c.i);
        break;
      case SQLITE_FLOAT:
        sqlite3_result_double(ctx, c.d);
        break;
      case SQLITE_TEXT:
        sqlite3_result_text64(ctx, c.bytes.data(), c.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case SQLITE_BLOB:
        sqlite3_result_blob64(ctx, c.bytes.data(), c.bytes.size(), SQLITE_STATIC);
        break;
      default:
        sqlite3_result_null(ctx);
        break;
    }
  }

  // Makes the scan read `field` from now on; the batch is read again from the current record.
  Status load(size_t field) {
    if (loaded_[field]) [[likely]]
      return Status::ok();
    loaded_[field] = 1;
    scan_.reset();
    ahead_scan_.reset();
    for (Stmt& k : key_scans_) k.reset();
    return refetch_current();
  }

  // Fills the batch with the records from rowid `from` on, after handing over the assignments
  // pending in the batch it replaces. Only the fields asked for so far are read (loaded_): a
  // conversion touches one or two fields of wide records. During an edit, records that a batch
  // of the edit has held are read once the writer has written all it has; records past every
  // batch so far have not been changed, and are read at once, between the writer's UPDATEs.
  Status fetch(int64_t from) {
    const bool ahead = edit_ && writer_ && from > visited_to_;
    // Once the scan reads through the edit's connection it takes turns there with the writer: it
    // reads the next records before it hands over the changes of the batch it leaves, so that
    // the writer's UPDATEs run beside the work on those records rather than before their reading.
    const bool read_first = ahead && ahead_blocked_ && cur_.any_pending();
    Status w = Status::ok();
    if (read_first)
      out_.take(cur_);
    else
      w = hand_over_pending();
    pos_ = cur_.len = 0;
    if (!w) return w;
    if (cur_.rows.size() < batch_) cur_.rows.resize(batch_);
    if (edit_ && (cur_.cap != batch_ || cur_.pending.size() != info_.fields.size() * batch_))
      cur_.reset(info_.fields.size(), batch_);
    if (ahead && !ahead_blocked_) {
      // Unchanged records, through the reading connection, beside the writer: it reads the file
      // as it was before the edit. In a rollback-journal database that works until the edit
      // holds the file exclusively (its cache spilled changed pages into the file); from then on
      // the edit's own connection reads them.
      const int rc = read_batch(db_.get(), ahead_scan_, from);
      if (rc == SQLITE_DONE) return batch_read();
      cur_.len = 0;
      if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
        return sqlite::failure(db_.get(), rc, "the table cannot be read");
      ahead_blocked_ = true;
    }
    if (edit_ && !ahead)
      if (Status d = wait_for_writer(); !d) return d;
    int rc;
    {
      std::unique_lock<std::mutex> turn;
      if (edit_) turn = std::unique_lock(conn_mutex_);
      rc = read_batch(conn(), scan_, from);
    }
    if (read_first)
      if (Status s = writer_->submit(out_); !s) {
        failed_ = s;
        if (rc == SQLITE_DONE) {
          cur_.len = 0;
          return s;
        }
      }
    if (rc != SQLITE_DONE) {
      cur_.len = 0;
      return sqlite::failure(conn(), rc, "the table cannot be read");
    }
    return batch_read();
  }

  Status batch_read() {
    if (edit_ && cur_.len > 0) visited_to_ = std::max(visited_to_, cur_.rows[cur_.len - 1].rowid);
    return Status::ok();
  }

  // Reads the records from rowid `from` on into the batch in hand with `stmt` on `db` (prepared
  // there when it is not yet); SQLITE_DONE, or the failure.
  // A keyed table's records are numbered from `from`, in the order of the key: the batch holds
  // the records from the start of the table, after the key from_key_ or from it on (from_).
  int read_batch(sqlite3* db, Stmt& rowid_stmt, int64_t from) {
    Stmt& stmt = keyed() ? key_scans_[static_cast<size_t>(from_)] : rowid_stmt;
    const size_t bound = keyed() && from_ != From::Start ? info_.key.size() : 0;
    if (!stmt) {
      std::string sql = "SELECT " + (keyed() ? std::string("NULL") : info_.rowid);
      for (size_t i = 0; i < info_.fields.size(); ++i)
        if (loaded_[i]) sql += ", " + sqlite::quote(info_.fields[i].name);
      sql += " FROM " + sqlite::quote(info_.name);
      if (!keyed())
        sql += " WHERE " + info_.rowid + " >= ?1 ORDER BY " + info_.rowid + " LIMIT ?2";
      else
        sql += (bound > 0 ? " WHERE " + key_bound(from_ == From::At, 1) : std::string()) + " ORDER BY " + order_sql() +
               " LIMIT ?" + std::to_string(bound + 1);
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      stmt.reset(raw);
      if (rc != SQLITE_OK) return rc;
    }
    sqlite3_stmt* st = stmt.get();
    sqlite3_reset(st);
    if (!keyed()) {
      sqlite3_bind_int64(st, 1, from);
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(batch_));
    } else {
      for (size_t k = 0; k < bound; ++k) sqlite::bind_cell(st, static_cast<int>(k + 1), from_key_[k], true);
      sqlite3_bind_int64(st, static_cast<int>(bound + 1), static_cast<int64_t>(batch_));
    }
    cur_.len = 0;
    read_fields_.clear();
    for (size_t i = 0; i < info_.fields.size(); ++i)
      if (loaded_[i]) read_fields_.push_back(i);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row& r = cur_.rows[cur_.len];
      r.rowid = keyed() ? from + static_cast<int64_t>(cur_.len) : sqlite3_column_int64(st, 0);
      ++cur_.len;
      if (r.cells.size() != info_.fields.size()) r.cells.resize(info_.fields.size());
      int col = 1;
      for (size_t i : read_fields_) sqlite::read_cell(st, col++, r.cells[i]);
    }
    sqlite3_reset(st);
    return rc;
  }

  // Reads the batch again from the current record on (a field was added, or the connection
  // changed).
  Status refetch_current() {
    if (at_end()) return Status::ok();
    if (keyed()) {
      key_of(cur_.rows[pos_], from_key_);
      from_ = From::At;
    }
    return fetch(cur_.rows[pos_].rowid);
  }

  // ---- A keyed (WITHOUT ROWID) table ----
  //
  // Its records are read in the order of its primary key, as the key's index orders them (its
  // collations; descending where every key column is, ascending otherwise), each batch from the
  // key of the last record before it; a record is numbered by its place in that order
  // (Row::rowid), which undo keeps as its key: a key field is never assigned (set_cell), and undo
  // puts values back only into a table no one has changed since, so the places stay those of the
  // edit.

  [[nodiscard]] bool keyed() const { return !info_.key.empty(); }
  [[nodiscard]] bool is_key(size_t field) const {
    return std::any_of(info_.key.begin(), info_.key.end(),
                       [&](const sqlite::TableInfo::KeyColumn& k) { return k.field == field; });
  }
  [[nodiscard]] bool key_descends() const {
    return std::all_of(info_.key.begin(), info_.key.end(),
                       [](const sqlite::TableInfo::KeyColumn& k) { return k.desc; });
  }
  // Key column k as the key's index compares it.
  [[nodiscard]] std::string key_column(size_t k) const {
    const auto& c = info_.key[k];
    return sqlite::quote(info_.fields[c.field].name) +
           (c.collation.empty() ? std::string() : " COLLATE " + sqlite::quote(c.collation));
  }
  [[nodiscard]] std::string order_sql() const {
    if (!keyed()) return info_.rowid;
    std::string out;
    for (size_t k = 0; k < info_.key.size(); ++k)
      out += (k ? ", " : "") + key_column(k) + (key_descends() ? " DESC" : "");
    return out;
  }
  // The records whose key comes after (`at`: or is) the key bound from parameter ?first on.
  [[nodiscard]] std::string key_bound(bool at, size_t first) const {
    std::string cols, params;
    for (size_t k = 0; k < info_.key.size(); ++k) {
      cols += (k ? ", " : "") + key_column(k);
      params += (k ? ", ?" : "?") + std::to_string(first + k);
    }
    const char* op = key_descends() ? (at ? " <= " : " < ") : (at ? " >= " : " > ");
    return "(" + cols + ")" + op + "(" + params + ")";
  }
  void key_of(const Row& r, std::vector<Cell>& out) const {
    out.resize(info_.key.size());
    for (size_t k = 0; k < info_.key.size(); ++k) out[k] = r.cells[info_.key[k].field];
  }
  // Binds what names record r in an UPDATE's WHERE (record_match), from parameter ?first on.
  int bind_record(sqlite3_stmt* st, int first, const Row& r) const {
    if (!keyed()) return sqlite3_bind_int64(st, first, r.rowid);
    int rc = SQLITE_OK;
    for (size_t k = 0; k < info_.key.size() && rc == SQLITE_OK; ++k)
      rc = sqlite::bind_cell(st, first + static_cast<int>(k), r.cells[info_.key[k].field], true);
    return rc;
  }
  [[nodiscard]] std::string record_match(size_t first) const {
    if (!keyed()) return info_.rowid + " = ?" + std::to_string(first);
    std::string out;
    for (size_t k = 0; k < info_.key.size(); ++k)
      out += (k ? " AND " : "") + key_column(k) + " = ?" + std::to_string(first + k);
    return out;
  }

  // Keeps the key of the next kRowidPage-th record (the first one first).
  Status more_anchors() {
    std::string keys;
    for (size_t k = 0; k < info_.key.size(); ++k)
      keys += (k ? ", " : "") + sqlite::quote(info_.fields[info_.key[k].field].name);
    Stmt first;
    Stmt& st = anchors_.empty() ? first : rowid_page_;
    if (!st) {
      std::string sql = "SELECT " + keys + " FROM " + sqlite::quote(info_.name);
      if (!anchors_.empty()) sql += " WHERE " + key_bound(true, 1);
      sql += " ORDER BY " + order_sql() + " LIMIT 1";
      if (!anchors_.empty()) sql += " OFFSET " + std::to_string(kRowidPage);
      if (Status s = prepare(sql, st); !s) return s;
    }
    sqlite3_reset(st.get());
    if (!anchors_.empty())
      for (size_t k = 0; k < info_.key.size(); ++k)
        sqlite::bind_cell(st.get(), static_cast<int>(k + 1), anchors_.back()[k], true);
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW) {
      std::vector<Cell> key(info_.key.size());
      for (size_t k = 0; k < key.size(); ++k) sqlite::read_cell(st.get(), static_cast<int>(k), key[k]);
      anchors_.push_back(std::move(key));
    } else {
      anchors_done_ = true;
    }
    sqlite3_reset(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite::failure(conn(), rc, "the table cannot be read");
    return Status::ok();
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
                        " = ?1 WHERE " + record_match(2);
      if (Status s = prepare(sql, updates_[field]); !s) {
        failed_ = s;
        return nullptr;
      }
    }
    return updates_[field].get();
  }

  std::filesystem::path name_;  // the table's name, as given: a symlink is the link
  std::filesystem::path path_;  // the file it names (file_named), as connect() or begin_edit() found it
  Env* env_;                    // the file calls of its connections (StoreSettings::env)
  std::pair<uint64_t, uint64_t> identity_;
  Db db_;  // read-only: every read outside an edit
  std::unique_ptr<sqlite::Transaction> edit_;
  std::mutex conn_mutex_;  // during an edit: the scan and the writer take turns on edit_->db()
  Status failed_;          // an edit that can no longer be committed, or a store that lost its file
  sqlite::TableInfo info_;
  std::string columns_;              // the quoted column list
  std::vector<uint8_t> loaded_;      // per field: the scan reads it (it has been asked for)
  std::vector<size_t> read_fields_;  // read_batch(): the fields loaded_, in order
  Result<uint64_t> count_{uint64_t{0}};
  std::unique_ptr<BackgroundCount> counting_;  // the count being taken, until record_count() or a commit
  std::string counted_version_;                // PRAGMA data_version on db_ as the count began
  bool count_checked_ = false;                 // an edit found no commit since the count began
  Witness witness_;                            // during an edit: one cell it changed (see commit)
  Cell witness_was_;                           // change_in_place(): the cell before the change, until it is the witness

  Stmt scan_, one_, rowid_page_;        // on conn()
  Stmt ahead_scan_;                     // during an edit with a writer: on db_, for records no batch has held
  bool ahead_blocked_ = false;          // the edit holds the file exclusively, so db_ cannot read it
  std::vector<Stmt> updates_;           // per field, on the edit's connection
  std::vector<Stmt> deferred_updates_;  // per field, a sparse and a dense form: the deferred assignments of a batch

  std::vector<bool> deferred_;                   // per field, during an edit: assignments wait in the batch
  Changes* writing_ = nullptr;                   // the changes whose deferred UPDATEs are running
  std::vector<std::pair<size_t, size_t>> runs_;  // write_updates(): the runs [first, end) of one field
  std::vector<sqlite3_blob*> blobs_;             // per field, during an edit: write_same_lengths()'s handle
  std::vector<uint8_t> blob_usable_;             // per field, during an edit: SQLite gives such a handle
  int64_t visited_to_ = 0;                       // during an edit: the highest rowid any batch has held

  Cell encoded_;           // set(): the cell being stored, kept for its storage
  Batch cur_;              // the batch in hand
  Changes out_;            // the scan's: the next changes it hands the writer
  size_t batch_ = kBatch;  // the records a fetch reads (kRollbackBatch during such an edit; batch_of)
  size_t pos_ = 0;
  uint64_t number_ = 1;

  std::vector<int64_t> rowids_;  // rowids of records 0..n-1, grown on demand by read_record
  bool rowids_done_ = false;

  // A keyed table (keyed()): where the next fetch starts, the key it starts from, and a scan
  // statement for each place; read_record's keys of every kRowidPage-th record.
  enum class From : uint8_t { Start, After, At };
  From from_ = From::Start;
  std::vector<Cell> from_key_;
  std::array<Stmt, 3> key_scans_;
  std::vector<std::vector<Cell>> anchors_;
  bool anchors_done_ = false;

  // During an edit that defers assignments: writes the batches the scan leaves. Last, so that it
  // stops before anything it uses goes.
  std::unique_ptr<WriterThread<Changes>> writer_;

 public:
  // Undo (undo.h) keeps old values by rowid, as the cells hold them.
  [[nodiscard]] Result<int64_t> record_key() const override {
    if (at_end()) return Status::error("there is no current record.");
    return cur_.rows[pos_].rowid;
  }
  Status stored(size_t field, std::string& into) override {
    if (field >= info_.fields.size() || at_end()) return Status::error("there is no such field.");
    if (Status s = load(field); !s) return s;
    sqlite::cell_bytes(cur_.rows[pos_].cells[field], into);
    return Status::ok();
  }
  Status restore(size_t field, std::string_view stored) override {
    if (!edit_) return Status::error("the table is not being edited.");
    if (!failed_.is_ok()) return failed_;
    if (at_end() || field >= info_.fields.size()) return Status::error("there is no such field.");
    if (!info_.writable[field]) return Status::error("the field " + info_.fields[field].name + " is computed.");
    auto cell = sqlite::cell_from_bytes(stored);
    if (!cell) return cell.status();
    if (Status s = load(field); !s) return s;
    return set_cell(field, *cell);
  }
  Result<uint64_t> content_digest() override {
    if (!failed_.is_ok()) return failed_;
    if (Status w = write_pending(); !w) return w;
    return digest_of(conn());
  }
};

}  // namespace

// The SQLite driver keeps nothing in the host's memory: a count is taken afresh at each open, for
// nothing this host may read of a database tells, without reading the table, that no other
// program has committed since an earlier count.
Result<std::unique_ptr<TableStore>> open_sqlite(const std::filesystem::path& path,
                                                const std::shared_ptr<StoreMemory>& /*memory*/,
                                                const StoreSettings& settings) {
  return SqliteStore::open(path, settings.env);
}

}  // namespace fu
