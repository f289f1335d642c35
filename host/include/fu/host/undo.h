#pragma once
// Undo of the last conversion of a table. Every committed edit keeps what it replaced in an undo
// folder on the table's own filesystem; undo() puts it back as one durable edit, only while the
// table is still as that edit left it, and keeps in turn what it replaced, so that a second undo
// redoes the conversion.
//
// The undo folder of a table is the user's own folder ($FMTUTIL_UNDO_DIR, else
// $XDG_STATE_HOME/fmtutil/undo, else ~/.local/state/fmtutil/undo) when that lies on the table's
// filesystem and can be made, and otherwise `.fmtutil-undo/` in the table's directory. Folders are mode 0700,
// manifests and value files 0600. A table has one kept state at a time (the last conversion, or
// the state an undo replaced); the states of a folder together stay under the size cap
// ($FMTUTIL_UNDO_CAP bytes, default 2 GiB): past it the oldest are dropped, never the newest.
// $FMTUTIL_UNDO=off keeps nothing.
//
// What is kept is the driver's (store.h, TableUndo): for a `.dbf` the replaced table file itself,
// as a hard link made just before the commit's rename (the rename then leaves the link holding the
// old file, no byte copied); for a `.db` the old value and rowid of every assigned field, written
// to an SQLite file before the commit; for a server table (server.h) keyed by one integer primary
// key, the old and new text of every record changed, written as the batches are, in the user's
// folder alone (a server table has no folder of its own), and put back as a compare-and-set in
// one locked transaction. Keeping never makes an edit fail: when it cannot be done, the edit goes
// on and after_commit() says that this one cannot be undone.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fu/host/status.h"
#include "fu/host/store.h"
#include "fu/host/value.h"

namespace fu::undo {

struct Settings {
  bool enabled = true;
  std::filesystem::path user_dir;
  uint64_t cap = uint64_t{2} << 30;
  // The file calls of keeping and undoing (HostSettings::env); outlives them. Null: the system.
  Env* env = nullptr;
  // The front end fills these in (app/core: FMTUTIL_UNDO, FMTUTIL_UNDO_DIR, FMTUTIL_UNDO_CAP,
  // the user's state folder). An empty user_dir keeps every state beside its table.
};

// What a table looked like when an edit left it, as its driver knows it (TableUndo): for a `.dbf`
// the file's identity and times; for a `.db` its file's identity and a digest of the cells the
// edit changed (sqlite/undo.cpp).
using Identity = TableIdentity;

// One kept state, as its manifest describes it.
struct Entry {
  std::filesystem::path table;    // a table file: absolute, symbolic links resolved; empty for a server table
  std::string uri, schema, name;  // a server table: its alias's URI (never with a password), schema, table
  std::string form, button;       // the conversion whose state this is ("fieldfmt", "LowerCase")
  std::string caption;            // its button's caption ("Lowercase"); "" in a manifest without one
  bool redo = false;              // kept by an undo: undoing this entry redoes the conversion
  int64_t time = 0;               // when it was kept (seconds since the epoch)
  uint64_t size = 0;              // bytes the kept state occupies
  Identity after;                 // the table as that edit left it
  std::filesystem::path folder;   // the undo folder
  std::string id;                 // the table's stem within the folder
  std::string kept;               // the file within the folder holding the kept state
  [[nodiscard]] bool on_server() const { return table.empty(); }
  // The table as TableRef names it (a server table's without its driver).
  [[nodiscard]] TableRef ref() const;
};

// Records one edit of one table. start() is called once the edit has begun (or, for an undo's own
// edit, before the store begins it); note() and assigned()
// around each assignment; then before_commit(), installed() from within the commit, and
// after_commit() (or abandon() when the edit is rolled back).
class Recorder final : public EditUndo {
 public:
  // Nothing when keeping is off. `caption` is the button's, as the user saw it; `shown` names
  // the table in the text of after_commit() (a table file's name when empty).
  static std::unique_ptr<Recorder> start(TableStore& store, const TableRef& table, std::string form, std::string button,
                                         const Settings& settings, bool redo = false, std::string caption = {},
                                         std::string shown = {});
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Before an assignment to `field` of the store's current record, and after it (ok: it was
  // stored): keeps the field's old form when the assignment changed it (`.db`).
  void note(TableStore& store, size_t field) override;
  void assigned(TableStore& store, size_t field, bool ok) override;
  // Just before the store commits.
  void before_commit() override;
  // Called by the store's commit once the new table is in place and before the flush that makes
  // it durable (TableStore::commit): a `.dbf` edit's manifest is written here, to reach the disk
  // in that same flush.
  void installed() override;
  // After a commit that succeeded. "" when the state was kept or nothing changed; otherwise the
  // text to show: the conversion cannot be undone, and why.
  std::string after_commit() override;
  // The edit was rolled back: nothing is kept.
  void abandon() override;

 private:
  struct Impl;
  explicit Recorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What an undo did, for its one line of report.
struct Outcome {
  enum Kind { Undone, Redone, Refused } kind = Refused;
  std::string button;   // the conversion undone or redone
  std::string message;  // the text to show the user
};

// Undoes the last conversion of `table` (or redoes it, when the last thing done was its undo);
// refused when there is no such table. Messages name the table as `shown` (its file name when
// empty). A server table is named with its driver (TableRef::server).
Outcome undo(const TableRef& table, const Settings& settings, std::string_view shown = {});
// The kept state of `table`, when there is one.
Result<Entry> find(const TableRef& table, const Settings& settings, std::string_view shown = {});
// The kept states of the user's folder and of `work`'s `.fmtutil-undo` (with `only_work`, those
// of the tables in `work` alone, no server table's), oldest first. A state whose table file no
// longer exists is dropped as it is read: it is in `dropped`, and gone from its folder (a server
// table's is never dropped so: a server out of reach says nothing of its tables).
struct Listing {
  std::vector<Entry> kept, dropped;
};
Listing list(const std::filesystem::path& work, const Settings& settings, bool only_work = false);
// Removes the files of `table`'s id in its undo folders that neither its manifest nor an undo's
// pending manifest names: what an edit killed between its link and its manifest left (a `.dbf`
// only), after a killed undo's pending manifest is adopted or dropped as find() does. Called with
// the table's edit lock held, when no living edit of it can own such a file.
void clear_leftovers(const TableRef& table, const Settings& settings);
// Drops the kept state of `table`; an error when there is none (naming it as find() does).
Status forget(const TableRef& table, const Settings& settings, std::string_view shown = {});

// The same for a table file by its path.
inline Outcome undo(const std::filesystem::path& table, const Settings& settings, std::string_view shown = {}) {
  return undo(TableRef::file(table), settings, shown);
}
inline Result<Entry> find(const std::filesystem::path& table, const Settings& settings, std::string_view shown = {}) {
  return find(TableRef::file(table), settings, shown);
}
inline Status forget(const std::filesystem::path& table, const Settings& settings) {
  return forget(TableRef::file(table), settings);
}

// "LowerCase (fieldfmt)"; "an edit" when no button was being pressed.
std::string label(const Entry& e);
// The conversion as the user knows it, its button's caption ("Date from String (mmddyy)"); the
// label where the state names no caption. The messages of undo() name conversions so.
std::string title(const Entry& e);
// "2026-12-24 13:05:11", local time.
std::string format_time(int64_t seconds);
// The Outcome of an undo (or, for a redo state, a redo) of `e` that was carried out: "Undid ...
// on table SHOWN." or "Redid ...", with `note` after it when there is one.
Outcome done(const Entry& e, const std::string& shown, const std::string& note = {});

}  // namespace fu::undo
