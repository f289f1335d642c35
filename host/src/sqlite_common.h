#pragma once
// Pieces shared by the SQLite table driver and the tables the host writes itself: handles,
// identifier quoting, the declared-type rules, value encoding, the table lookup and the
// copy-and-rename edit that keeps every reader's view of a file whole.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fu/host/status.h"
#include "fu/host/store.h"
#include "fu/host/value.h"

namespace fu {
class PeriodicSync;
}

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
};
void read_cell(sqlite3_stmt* s, int col, Cell& out);
// A cell as bytes and back (undo keeps old cells so): the kind, then the value.
void cell_bytes(const Cell& c, std::string& out);
Result<Cell> cell_from_bytes(std::string_view b);
// With c_outlives_step the statement refers to c's bytes instead of copying them.
int bind_cell(sqlite3_stmt* s, int idx, const Cell& c, bool c_outlives_step = false);

// The value a cell holds for a field; a failed Result names why it cannot be read as the field's
// type (a text that is no date, ...).
Result<Value> decode(const FieldInfo& f, const Cell& c);
// The cell that stores v in field f; a failed Result when it cannot (a mismatched kind, a fraction
// for an integer column, an invalid date, ...).
Result<Cell> encode(const FieldInfo& f, const Value& v);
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
// The file change counter of the header (offset 24), read through SQLite's own file layer: a
// plain open() and close() of the file would drop this process's locks on it.
Result<uint32_t> change_counter(const std::filesystem::path& path);

// Opens an existing database file (never creates one), read-write when the file allows it.
Result<Db> open_existing(const std::filesystem::path& path, bool* read_only);

// The table of a database that a file named `path` means: the one named like the file's stem,
// else the only one.
struct TableInfo {
  std::string name;
  std::string rowid;  // a name that reaches the rowid ("rowid", "_rowid_" or "oid")
  std::vector<FieldInfo> fields;
  std::vector<bool> writable;  // per field: false for generated columns
  std::vector<bool> not_null;
};
Result<TableInfo> find_table(sqlite3* db, const std::filesystem::path& path);

// Per field of table `t` in database `db`: whether an assignment that set() has accepted (its
// value encoded for the field, NULL kept out of NOT NULL columns) can no longer be refused by the
// database, so that it may be written later together with others. False for every field of a
// table that has a CHECK constraint, a trigger, a generated column, a partial or expression index,
// or STRICT typing, or when foreign keys are enforced; false for a field that is part of the
// primary key or of a UNIQUE index. A schema that cannot be read gives false everywhere.
std::vector<bool> deferrable_fields(sqlite3* db, const TableInfo& t);

// The temporary file beside `path` that an edit or a rewrite builds: ".<name>.fmtutil-tmp"
// (a name too long for that is shortened, see name_within).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Makes `tmp` durable and puts it in place of `path`: fsync, rename, fsync of the directory.
// On failure tmp is removed and path is as it was.
Status install(const std::filesystem::path& tmp, const std::filesystem::path& path);

// A connection to a new database file at temp_path_for(path), tuned for bulk writing (no journal,
// no sync: the file only counts once install() has put it in place).
Result<Db> create_temp_db(const std::filesystem::path& path);

// The copy-and-rename edit of an existing table file.
//
// begin() takes SQLite's write lock on the original through `original` (BEGIN IMMEDIATE, no busy
// wait), so a second editor in this or another process is refused; copies the file beside it and
// opens the copy for writing. Changes go to copy(). commit() closes the copy, makes it durable and
// renames it over the original, then releases the lock: a reader sees the old file or the new one,
// never a mixture, and a process killed before the rename leaves the original byte for byte as it
// was (only the temporary file stays behind; the next edit removes it). Destroying an uncommitted
// edit removes the copy and releases the lock. While the edit lasts, a thread flushes the copy to
// disk every few tens of milliseconds (a disk flushes in time proportional to what it was given
// since its last flush), so that the fsync of the commit has little left to do.
class CopyEdit {
 public:
  // `original` is a connection to `path` that this edit uses for the lock; it must stay open
  // until the edit has ended. `opened` is the identity of the file the caller opened
  // (file_identity() taken before opening `original`): when the path names another file once the
  // lock is held, the lock is on a file that was replaced, and the edit is refused with
  // `*replaced` set so that the caller can open the path afresh.
  static Result<std::unique_ptr<CopyEdit>> begin(sqlite3* original, const std::filesystem::path& path, bool read_only,
                                                 std::pair<uint64_t, uint64_t> opened, bool* replaced);
  ~CopyEdit();
  CopyEdit(const CopyEdit&) = delete;
  CopyEdit& operator=(const CopyEdit&) = delete;

  sqlite3* copy() { return copy_.get(); }
  // The caller finalizes its statements on copy() first.
  Status commit();
  void rollback();

 private:
  CopyEdit(sqlite3* original, std::filesystem::path path);
  sqlite3* original_;
  std::filesystem::path path_;
  std::filesystem::path tmp_;
  Db copy_;
  bool locked_ = false;
  std::unique_ptr<PeriodicSync> sync_;
};

// The identity of a file by path (device and inode); {0,0} when it cannot be read.
std::pair<uint64_t, uint64_t> file_identity(const std::filesystem::path& path);

}  // namespace fu::sqlite
