#pragma once
// A table file opened by one of the drivers. The cursor (cursor.h) is what handlers use;
// this is the contract each driver meets.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fu/host/status.h"
#include "fu/host/value.h"

namespace fu {

// A per-record change named in terms a driver can carry out on a record's bytes in place, for
// the records whose bytes make that give exactly what reading the value, changing it and setting
// it would store. The conversion buttons name theirs beside their Value change (utility.h); the
// drivers make each with the byte-level kernel of its value function (value_functions.h).
struct InPlaceChange {
  enum class Kind {
    None,
    Upper,       // upper_in_place of a text field's text, the field changed in place
    Lower,       // lower_in_place, the same way
    Capitalize,  // capitalize_in_place (the first letter of each word), the same way
    // date_from_parts(source text, month, day, year) stored in the target, a date field
    DateFromParts,
    // round_half_up_formula of a number field's number, the field changed in place
    RoundHalfUp,
    // the last six of zero_fill_digits of the source's whole number stored in the target, a text
    // field
    ZeroFill,
  };
  Kind kind = Kind::None;
  int month = 0, day = 0, year = 0;  // DateFromParts: the positions of the three parts
};

struct FieldInfo {
  std::string name;                       // as stored, UTF-8
  std::string fieldtype;                  // "ALPHA", "NUMERIC", "SHORT", "LONG", "NUMERIC FLOAT", "MONEY", "DATE",
                                          // "TIMESTAMP", "LOGICAL", "MEMO", "BINARY"
  DataType data_type = DataType::String;  // the dataType of this field's values, blank ones too
  int width = 0;                          // DBF field length in bytes (0 for SQLite)
  int decimals = 0;                       // DBF decimal count (0 for SQLite)
  char dbf_type = 0;                      // DBF type letter ('C', 'N', ...); 0 for SQLite
  std::string declared;                   // SQLite declared column type; empty for DBF
};

// One open table. Records are visited in table order (DBF: file order; SQLite: rowid order)
// through a single position. Reading streams: memory does not grow with the table's size.
//
// Edit protocol: begin_edit() takes the table's write lock (refused when another cursor, in this
// or another process, edits it) and starts one transaction; set() changes the current record of
// that transaction; commit() makes every change durable at once (fsync) or none; rollback()
// drops them. Until commit() returns, every reader of the file sees it as it was before
// begin_edit(); a process that dies before commit() returns leaves the file as it was.
class TableStore {
 public:
  virtual ~TableStore() = default;

  [[nodiscard]] virtual const std::vector<FieldInfo>& fields() const = 0;
  // The number of records. A driver may read the whole table to count it (the DBF driver reads
  // every deletion flag the first time), so a count can fail like any read: a table it cannot
  // read to its end gives the Status that says why, never the records read so far.
  [[nodiscard]] virtual Result<uint64_t> record_count() = 0;
  // Whether record_count() answers without waiting for a count still being taken (the SQLite
  // driver counts on a thread of its own beside the open). A driver that counts when asked
  // answers true: its record_count() does the work itself.
  [[nodiscard]] virtual bool record_count_ready() { return true; }

  // Positions the store on the first record (at_end() when there is none).
  virtual Status rewind() = 0;
  [[nodiscard]] virtual bool at_end() const = 0;
  virtual Status advance() = 0;
  // 1-based number of the current record.
  [[nodiscard]] virtual uint64_t record_number() const = 0;

  // The current record's value of field i (index into fields()).
  virtual Result<Value> get(size_t field) = 0;
  // The same into `into`, which a driver may fill in place (keeping a text's storage).
  virtual Status read(size_t field, Value& into) {
    Result<Value> v = get(field);
    if (!v) return v.status();
    into = std::move(*v);
    return Status::ok();
  }

  virtual Status begin_edit() = 0;
  // begin_edit(), calling `locked` once the table's write lock is held and before the driver
  // looks at the table's other names: what it removes (the files a killed edit of this process's
  // kind left, undo.h) no living editor can be using then. A driver whose tables have no such
  // names does not call it.
  virtual Status begin_edit(const std::function<void()>& /*locked*/) { return begin_edit(); }
  [[nodiscard]] virtual bool editing() const = 0;
  // Stores v into field i of the current record. An error means the value cannot be stored
  // (it does not fit the field's type, width or code page); the record is then unchanged.
  virtual Status set(size_t field, const Value& v) = 0;
  virtual Status commit() = 0;
  // commit(), calling `installed` once the changes are in place and before the flush that makes
  // them durable, so that what it writes reaches the disk in that flush. A driver without such a
  // moment calls it after a commit that succeeded.
  virtual Status commit(const std::function<void()>& installed) {
    Status s = commit();
    if (s) installed();
    return s;
  }
  virtual void rollback() = 0;
  // During an edit: makes `change` on the current record from field `from` into field `to`, in
  // place, when this record's bytes allow it to give exactly what get(from), the change and
  // set(to, ...) would store; true when it did (the record may be unchanged). False leaves the
  // record as it was, for the Value path: another kind of field, text beyond printable ASCII, a
  // blank, a value the change refuses. A driver without such a path answers false throughout.
  virtual bool change_in_place(const InPlaceChange& /*change*/, size_t /*from*/, size_t /*to*/) { return false; }
  // Whether change_in_place() can ever answer true for a change of this kind: a cursor offers
  // records to a driver only then.
  [[nodiscard]] virtual bool changes_in_place(InPlaceChange::Kind /*kind*/) const { return false; }

  // Random access for table views: the values of record `index` (0-based).
  virtual Result<std::vector<Value>> read_record(uint64_t index) = 0;

  // The key that names the current record for as long as the table lives (SQLite: its rowid),
  // for the driver's undo (TableUndo); none when the driver has no such key (DBF: an undo puts
  // the whole file back) or at the end.
  [[nodiscard]] virtual Result<int64_t> record_key() const { return Status::error("records have no key."); }
  // Assignments that set() accepted and the table refused when the driver wrote them later (a
  // server table writes its records in batches, and a constraint, a trigger or a policy may
  // refuse some of them; the rest of the batch is written): each with its 1-based record number,
  // the field, the value and the table's reason. Taken once, after commit().
  struct LateRefusal {
    uint64_t record = 0;
    size_t field = 0;
    std::string value, reason;
  };
  virtual std::vector<LateRefusal> take_late_refusals() { return {}; }

  // Undo of a table that the driver's own statements can put back (a server table keyed by one
  // integer primary key): what an edit replaced, record by record, in the texts the driver
  // stores values by (nullopt: NULL).
  struct KeptChange {
    int64_t key = 0;
    size_t field = 0;
    std::optional<std::string> before, after;
  };
  using KeepFn = std::function<void(const std::vector<KeptChange>&)>;
  // Before begin_edit(), or during an edit before anything was written: hands `keep` every change
  // as it is written (the refused ones left out; put_back()'s too, as the changes it undoes), so
  // that what is kept need not stay in memory. False when this store cannot put changes back.
  virtual bool keep_changes(const KeepFn& /*keep*/) { return false; }
  // Outside an edit: in one edit of its own, with the table locked, sets each change's field back
  // to `before` in the record of its key, only where it still holds `after`; when any record does
  // not, nothing is changed and the Status says the table was changed since.
  virtual Status put_back(const std::vector<KeptChange>& /*changes*/) {
    return Status::error("this table's changes cannot be put back.");
  }
  // The current record's field exactly as stored, into `into` (keeping its storage), as bytes
  // that restore() puts back unchanged (SQLite: the cell with its storage class, so that '' stays
  // '' and a number stored as text stays text); for undo, on drivers with record keys.
  virtual Status stored(size_t /*field*/, std::string& /*into*/) {
    return Status::error("fields have no stored form.");
  }
  // During an edit: sets the current record's field back to what stored() gave.
  virtual Status restore(size_t /*field*/, std::string_view /*stored*/) {
    return Status::error("fields have no stored form.");
  }
  // A digest of what the table holds: every record's key and stored fields, read through the
  // driver's own connection (during an edit, with the edit's changes); for the undo of a state
  // kept by an older build, which knew the table by it (sqlite/undo.cpp).
  virtual Result<uint64_t> content_digest() { return Status::error("the table has no digest."); }
};

class ServerDriver;

// A table as the host names it once its name is resolved (Host::resolve_table): a table file by
// its path, or a table on a database server (server.h) by the alias's URI, schema and table.
struct TableRef {
  std::filesystem::path path;            // a table file; empty for a server table
  std::shared_ptr<ServerDriver> server;  // the driver of a server table; null for a file
  std::string uri;                       // the server alias's URI, without a password
  std::string schema, table;             // the server table, as the database spells them
  [[nodiscard]] bool on_server() const { return server != nullptr; }
  static TableRef file(std::filesystem::path p) {
    TableRef r;
    r.path = std::move(p);
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Undo through the drivers. undo (undo.h) keeps the manifests, the folders and the messages; a
// table's identity, what an edit keeps of what it replaces and how that is put back are the
// driver's own (TableUndo), so that undo knows no driver. A table file's states are named by its
// path; a server table's by its alias's URI (never with a password) and schema.table.

// A table as an edit left it, for undo to tell it from any later state: its file, and what the
// driver says of what it holds (DBF: the file's size and time; SQLite: a digest of the cells the
// edit changed and their number, in `size`; a server table: nothing, as its undo compares each
// record it puts back).
struct TableIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  uint64_t digest = 0;
  friend bool operator==(const TableIdentity&, const TableIdentity&) = default;
};

// The seam every file write of the host goes through (src/base/env.h); the system unless a test
// hands the host another.
class Env;

// What a driver's undo asks of the undo folder its files are kept in (undo answers).
class UndoFolder {
 public:
  virtual ~UndoFolder() = default;
  // A new file's path in the table's undo folder (chosen and made on first use), named for the
  // table with `extension` (".dbf"); a failed Status in the folder's words.
  virtual Result<std::filesystem::path> new_file(std::string_view extension) = 0;
  // Whether the folder's disk keeps room for `bytes` more beside what the edit itself may need.
  [[nodiscard]] virtual bool room_for(uint64_t bytes) const = 0;
  // A failed system call of keeping or undoing, in the words of the undo folder.
  [[nodiscard]] virtual std::string errno_text(int err) const = 0;
  // The file calls of keeping (undo::Settings::env, else the system).
  [[nodiscard]] virtual Env& env() const = 0;
};

// What one edit keeps of what it replaces, as its driver keeps it (TableUndo::keeper). A failed
// Status means this edit cannot be undone, for the reason it gives; the edit goes on.
class UndoKeeper {
 public:
  virtual ~UndoKeeper() = default;
  // Before an assignment to `field` of the store's current record, and after it (ok: stored).
  virtual Status note(TableStore& /*store*/, size_t /*field*/) { return Status::ok(); }
  virtual Status assigned(TableStore& /*store*/, size_t /*field*/, bool /*ok*/) { return Status::ok(); }
  // Just before the store commits: the kept file made whole.
  virtual Status before_commit() = 0;
  // Whether the state is kept from within the commit, once the new table is in place
  // (TableStore::commit's `installed`), rather than after it.
  [[nodiscard]] virtual bool kept_when_installed() const { return false; }
  // After the commit: the table as it left it, and whether the edit changed it at all.
  virtual Result<TableIdentity> after(bool& changed) = 0;
  // The kept file's name within the folder; empty when nothing was kept.
  [[nodiscard]] virtual std::string kept() const = 0;
  // Whether the kept file holds the table's blocks from now on (its room is checked first).
  [[nodiscard]] virtual bool holds_table_blocks() const { return false; }
  // The kept file belongs to its manifest from now on.
  virtual void release() = 0;
  // Drops what was kept (an edit rolled back, or one that cannot be undone).
  virtual void discard() = 0;
};

// An edit's undo as the cursor drives it (undo::Recorder), for a driver whose undo is itself an
// edit that keeps, in turn, what it replaces.
class EditUndo {
 public:
  virtual ~EditUndo() = default;
  virtual void note(TableStore& store, size_t field) = 0;
  virtual void assigned(TableStore& store, size_t field, bool ok) = 0;
  virtual void before_commit() = 0;
  virtual void installed() = 0;
  virtual std::string after_commit() = 0;
  virtual void abandon() = 0;
};

// One kept state an undo puts back, and what the driver may ask of undo meanwhile.
class UndoPutBack {
 public:
  virtual ~UndoPutBack() = default;
  [[nodiscard]] virtual const TableRef& table() const = 0;
  [[nodiscard]] virtual const std::string& shown() const = 0;    // the table as messages name it
  [[nodiscard]] virtual std::filesystem::path kept() const = 0;  // the kept file
  [[nodiscard]] virtual uint64_t kept_size() const = 0;          // its size when it was kept
  [[nodiscard]] virtual const TableIdentity& after() const = 0;  // the table as the edit left it
  [[nodiscard]] virtual bool keeping() const = 0;                // the undo keeps what it replaces
  [[nodiscard]] virtual std::string errno_text(int err) const = 0;
  [[nodiscard]] virtual Env& env() const = 0;  // the file calls of the undo (undo::Settings::env)
  // A file replaced whole: the state the undo leaves is written as pending, naming `kept` (a
  // file of new_file()) as the table it replaces, before the install; then adopted once it is
  // done, or dropped when it failed.
  virtual Result<std::filesystem::path> new_file(std::string_view extension) = 0;
  virtual Status write_pending(const std::filesystem::path& kept, const TableIdentity& leaves) = 0;
  // adopt_pending(): false when it could not be (errno says why), and nothing is kept then.
  virtual bool adopt_pending() = 0;
  virtual void drop_pending() = 0;
  // The kept state is spent and none replaces it.
  virtual void forget() = 0;
  // An undo made as an edit of `store`: its own recorder, as a conversion's (none when keeping is
  // off).
  virtual std::unique_ptr<EditUndo> record(TableStore& store) = 0;
};

// How an undo ended, for undo to word it: Done (`text`: a note to add, or ""); DoesNotOpen,
// Cannot (`text`: why, as the message goes on); Gone (the kept state); Changed (the table is no
// longer as the edit left it); Unknown (`text`: why it cannot be told whether the undo was
// saved: a server's connection lost during its commit).
struct PutBackResult {
  enum Kind { Done, DoesNotOpen, Cannot, Gone, Changed, Unknown } kind = Done;
  std::string text;
};

// A driver's undo.
class TableUndo {
 public:
  virtual ~TableUndo() = default;
  // The table's identity as it is now, where no edit of this process holds it: compared with a
  // kept state before put_back() (compared_first()) and with the pending state of an undo killed
  // midway.
  [[nodiscard]] virtual Result<TableIdentity> identity(const TableRef& table) const = 0;
  // Whether undo may compare identity() before put_back() (a driver that compares under its own
  // lock, within put_back, answers false).
  [[nodiscard]] virtual bool compared_first() const = 0;
  // Whether an edit leaves behind, when killed, files of its own in the undo folder that only
  // the next edit, under the table's lock, can remove (undo::clear_leftovers).
  [[nodiscard]] virtual bool leaves_files() const = 0;
  // What an edit of `table` through `store` keeps, in `folder`.
  [[nodiscard]] virtual std::unique_ptr<UndoKeeper> keeper(const TableRef& table, TableStore& store,
                                                           UndoFolder& folder) const = 0;
  // Puts the kept state back.
  [[nodiscard]] virtual PutBackResult put_back(UndoPutBack& state) const = 0;
};

// The undo of the driver that opens `table` (as open_store chooses it; a file named anything but
// ".dbf" is SQLite's).
const TableUndo& table_undo(const TableRef& table);
const TableUndo& dbf_undo();
const TableUndo& sqlite_undo();
// A server table's (undo/server.cpp): the store's own statements keep and put back its changes
// (TableStore::keep_changes, put_back).
const TableUndo& server_undo();

// What the drivers remember about tables between one open and the next, for one Host (which
// owns it): a DBF table's index of live records, by the state of the file it was read from
// (store_memory.h). Thread-safe.
class StoreMemory;
std::shared_ptr<StoreMemory> new_store_memory();

// What the user set for the tables a host opens. The front ends' core reads the options and the
// environment once (app/core) and hands them down; the host reads neither.
struct StoreSettings {
  // The code page of the .dbf tables that declare none (no language driver byte, no .cpg file),
  // by a name as a .cpg file holds it ("850", "1252", "UTF-8", "ISO-8859-1"); never written into
  // a table or a .cpg file. Empty: such a table is UTF-8 when its text is, else cp1252 assumed.
  std::string dbf_code_page;
  // The file calls of the stores (HostSettings::env); outlives them. Null: the system.
  Env* env = nullptr;
};
// Whether `name` names a code page the DBF driver reads (as StoreSettings::dbf_code_page).
bool dbf_code_page_known(std::string_view name);

// Opens a table file by its path: ".dbf" (any case) is the DBF driver, anything else the
// SQLite driver; a file that is not a valid table does not open and the Status says why.
// `memory`, when given, is consulted and kept up to date by the store.
Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path,
                                               std::shared_ptr<StoreMemory> memory = nullptr,
                                               const StoreSettings& settings = {});
// The same for a resolved name: a server table goes to its driver (the PostgreSQL module).
Result<std::unique_ptr<TableStore>> open_store(const TableRef& ref, std::shared_ptr<StoreMemory> memory = nullptr,
                                               const StoreSettings& settings = {});

// Driver entry points (open_store dispatches to them).
Result<std::unique_ptr<TableStore>> open_dbf(const std::filesystem::path& path,
                                             std::shared_ptr<StoreMemory> memory = nullptr,
                                             const StoreSettings& settings = {});
Result<std::unique_ptr<TableStore>> open_sqlite(const std::filesystem::path& path,
                                                const std::shared_ptr<StoreMemory>& memory = nullptr,
                                                const StoreSettings& settings = {});

}  // namespace fu
