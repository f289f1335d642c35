#pragma once
// Pieces shared by the SQLite table driver and the tables the host writes itself: handles,
// identifier quoting, the declared-type rules and the table lookup (sqlite/schema.cpp), value
// encoding (sqlite/values.cpp), opening and checking files and the words for failures
// (sqlite/files.cpp), the tables built anew beside their destination (sqlite/copies.cpp) and the
// edit in SQLite's own transaction (sqlite/transaction.cpp).
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fu/host/status.h"
#include "fu/host/store.h"
#include "fu/host/value.h"
#include "sqlite/env_vfs.h"

namespace fu::sqlite {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// "name" with every " doubled: the one form an identifier takes in the SQL this host writes.
std::string quote(std::string_view identifier);
// ASCII case folding, the rule SQLite itself applies to identifiers.
bool same_identifier(std::string_view a, std::string_view b);

// The host's field type and data type of a column by its declared type, tested in the order of
// SQLite's own column affinity rules (datatype3 "Determination Of Column Affinity"), with the
// NUMERIC family split further by name.
struct TypeRule {
  std::string fieldtype;
  DataType data_type;
};
TypeRule type_of_declared(std::string_view declared);
// A declared type that type_of_declared() maps back to `fieldtype` (for tables this host creates).
std::string declared_for(const FieldInfo& f);

// One stored SQLite value, as the column holds it.
struct Cell {
  int kind = SQLITE_NULL;  // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB
  int64_t i = 0;
  double d = 0;
  std::string bytes;  // TEXT (UTF-8) or BLOB
  friend bool operator==(const Cell&, const Cell&) = default;
  [[nodiscard]] bool is_blank() const { return kind == SQLITE_NULL || (kind == SQLITE_TEXT && bytes.empty()); }
  // Member by member: each keeps the other's storage.
  friend void swap(Cell& a, Cell& b) noexcept {
    std::swap(a.kind, b.kind);
    std::swap(a.i, b.i);
    std::swap(a.d, b.d);
    a.bytes.swap(b.bytes);
  }
};
void read_cell(sqlite3_stmt* s, int col, Cell& out);
// A cell as bytes and back (undo keeps old cells so): the kind, then the value.
void cell_bytes(const Cell& c, std::string& out);
Result<Cell> cell_from_bytes(std::string_view b);
// With c_outlives_step the statement refers to c's bytes instead of copying them.
int bind_cell(sqlite3_stmt* s, int idx, const Cell& c, bool c_outlives_step = false);

// The number a REAL cell holds, or an INTEGER one whose value a double holds exactly, as decode()
// reads it for a number field; false for any other cell.
bool number_of(const Cell& c, double& x);
// The value a cell holds for a field; a failed Result names why it cannot be read as the field's
// type (a text that is no date, ...).
Result<Value> decode(const FieldInfo& f, const Cell& c);
// The cell that stores v in field f; a failed Result when it cannot (a mismatched kind, a fraction
// for an integer column, an invalid date, ...).
Result<Cell> encode(const FieldInfo& f, const Value& v);
// The same into `out`, whose text keeps its storage where it is large enough (one cell reused
// from record to record allocates nothing); on failure `out` is left unspecified.
Status encode_into(const FieldInfo& f, const Value& v, Cell& out);
// Makes a number about to be written over a stored number keep the stored one's storage class
// where the value allows it (a whole FLOAT over an INTEGER becomes that INTEGER, an INTEGER over
// a FLOAT a FLOAT): an ANY column of a STRICT table stores exactly what it is given, and every
// other column converts by its affinity anyway. A value equal to the stored one then compares
// equal to it.
void keep_storage_class(Cell& c, const Cell& stored);

// Status for an SQLite failure: "the disk is full" and the like for the storage errors, else
// `what` and SQLite's message.
Status failure(sqlite3* db, int rc, std::string_view what);
Status errno_failure(int err, std::string_view what);

// Checks the 16-byte SQLite header and that the file is as long as its header says, reading
// through SQLite's own file layer (so this process's locks on the file survive).
Status check_file(const std::filesystem::path& path);

// Opens an existing database file (never creates one) for reading: a read-only connection that
// never writes the file, never checkpoints a write-ahead log nor removes it when it closes.
// A journal left by a process that died in a commit is rolled back first (through a read-write
// connection of its own, as SQLite does for every reader) when the file allows it.
// *read_only tells whether this process may edit the file (may_write()). The connections go
// through `env` (env_vfs.h).
Result<Db> open_existing(const std::filesystem::path& path, bool* read_only, Env* env = nullptr);

// The table of a database that a file named `path` means: the one named like the file's stem,
// else (a symlink) like the stem of `target`, the file it names, else the only one.
struct TableInfo {
  // A column of a WITHOUT ROWID table's primary key, as its index orders it.
  struct KeyColumn {
    size_t field = 0;
    std::string collation;
    bool desc = false;
  };
  std::string name;
  std::string rowid;  // a name that reaches the rowid ("rowid", "_rowid_" or "oid"); "" for a keyed table
  // A WITHOUT ROWID table's primary key, which names its records (empty for a table with rowids).
  std::vector<KeyColumn> key;
  std::vector<FieldInfo> fields;
  std::vector<bool> writable;  // per field: false for generated columns
  std::vector<bool> not_null;
};
Result<TableInfo> find_table(sqlite3* db, const std::filesystem::path& path, const std::filesystem::path& target = {});

// Per field of table `t` in database `db`: whether an assignment that set() has accepted (its
// value encoded for the field, NULL kept out of NOT NULL columns) can no longer be refused by the
// database, so that it may be written later together with others. False for every field of a
// table that has a CHECK constraint, a trigger, a generated column, a partial or expression index,
// or STRICT typing, or when foreign keys are enforced; false for a field that is part of the
// primary key or of a UNIQUE index. A schema that cannot be read gives false everywhere.
std::vector<bool> deferrable_fields(sqlite3* db, const TableInfo& t);

// A temporary file beside `path` for a table that the host builds anew: ".<name>.<random>.fmtutil-tmp"
// (a name too long for that is shortened, see name_within). The random part makes it this
// process's own, so that two processes building the same table never share a file.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Removes the temporary files of tables built anew beside `path` that no live process is still
// writing (each holds a lock on its file while it builds it; a killed one holds none), through
// `env`.
void remove_stale_temps(const std::filesystem::path& path, Env& env = Env::posix());

// Makes `tmp` durable and puts it in place of `path`: fsync, rename, fsync of the directory.
// On failure tmp is removed and path is as it was; a failed fsync of the directory is a failure
// too, reported as such although the new table is in place by then. Without `durable` (a
// scratch table of the host's own) only the rename: readers still see the old file or the new
// one whole, but a crash of the system may lose either. The calls go through `env`.
Status install(const std::filesystem::path& tmp, const std::filesystem::path& path, bool durable = true,
               Env& env = Env::posix());

// A new database file at a fresh temp_path_for(path), tuned for bulk writing (no journal, no
// sync: the file only counts once install() has put it in place). The connection holds a lock
// on the file until it is closed (see remove_stale_temps). Its file calls go through `env`.
struct TempDb {
  Db db;
  std::filesystem::path path;
  int lock_fd = -1;  // flock(LOCK_EX) held on the file while it is built
  Env* env = &Env::posix();
  TempDb() = default;
  TempDb(TempDb&& o) noexcept;
  TempDb& operator=(TempDb&&) = delete;
  TempDb(const TempDb&) = delete;
  ~TempDb();
};
Result<TempDb> create_temp_db(const std::filesystem::path& path, Env& env = Env::posix());

// Whether this process may change the file at `path`: some write permission bit is set (a file
// without any is read-only for a privileged user too), access(2) grants writing, and the
// directory takes the rollback journal.
bool may_write(const std::filesystem::path& path);

// How long a reading connection waits for another program's commit.
inline constexpr int kReadBusyMs = 1000;

// Runs SQL that gives no rows; SQLite's result code.
inline int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
// The text in the first column of the first row `sql` gives ("" when it gives none).
std::string first_text(sqlite3* db, const char* sql);

// The settings every connection of this host gets as it opens: primary result codes, the
// defensive mode, an untrusted schema, and cell checks on every page loaded.
void harden(sqlite3* db);

// An edit of an existing database file in SQLite's own transaction on the file itself.
//
// begin() opens a read-write connection of its own, in the journal mode the database already
// has (rollback journal or write-ahead log), and takes SQLite's write lock (BEGIN IMMEDIATE,
// with a short wait for another program's commit). A table that another connection holds is
// refused as Failure::Busy. Changes go to db(); commit() makes them durable (synchronous=EXTRA:
// the journal, the file and the directory are flushed) or drops them all. Other connections to
// the file keep working throughout: readers see the table as it was until the commit, and
// afterwards the change; a process that dies before the commit leaves a journal that SQLite
// rolls back at the next open, so every reader sees the file as it was. Only the pages of the
// records changed, and of the indexes on their fields, are written.
class Transaction {
 public:
  // `opened` is the identity of the file the caller has open (file_identity()); *replaced is set
  // when the path now names another file (the caller reads the table afresh before using it).
  // Without `durable` (the host's own scratch tables) the commit flushes nothing
  // (synchronous=OFF): it is still all-or-nothing for readers and for a process that dies. The
  // connection goes through `env` (env_vfs.h).
  static Result<std::unique_ptr<Transaction>> begin(const std::filesystem::path& path,
                                                    std::pair<uint64_t, uint64_t> opened, bool* replaced,
                                                    bool durable = true, Env* env = nullptr);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  sqlite3* db() { return db_.get(); }
  // Whether the database keeps a write-ahead log (else a rollback journal).
  [[nodiscard]] bool wal() const { return wal_; }
  // Whether the transaction is still open. A statement may end it (a trigger's RAISE(ROLLBACK),
  // an ON CONFLICT ROLLBACK clause, an I/O error): then nothing is left to commit.
  [[nodiscard]] bool active() const;
  // The caller finalizes or resets its statements on db() first.
  Status commit();
  void rollback();

 private:
  Transaction(Db db, bool wal);
  Db db_;
  bool wal_ = false;
  bool open_ = true;
};

// The identity of a file by path (device and inode); {0,0} when it cannot be read.
std::pair<uint64_t, uint64_t> file_identity(const std::filesystem::path& path);

// A digest of the bytes given, 64 bits: eight bytes at a time, each word multiplied in, then a
// finalizer that spreads every bit. It tells states of one table apart on one machine (the
// words are read in its byte order); it is no cryptographic hash.
class Digest {
 public:
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (; n >= 8; b += 8, n -= 8) {
      uint64_t w = 0;
      std::memcpy(&w, b, 8);
      mix(w);
    }
    uint64_t w = uint64_t{n} << 56;
    std::memcpy(&w, b, n);
    mix(w);
  }
  void add_word(uint64_t w) { mix(w); }
  [[nodiscard]] uint64_t value() const {
    uint64_t z = h_ + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  void mix(uint64_t w) {
    h_ = (h_ ^ w) * 0x9e3779b97f4a7c15ULL;
    h_ ^= h_ >> 29;
  }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace fu::sqlite
