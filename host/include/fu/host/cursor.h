#pragma once
// The table objects that handlers use, named as the forms name them: TCursor, Table,
// TableView, FileSystem. Operations that can fail give a Status (true-ish when ok) and
// record the failure with the host, so errorshow() can report it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fu/host/host.h"
#include "fu/host/status.h"
#include "fu/host/store.h"
#include "fu/host/undo.h"
#include "fu/host/value.h"

namespace fu {

// A value that could not be stored, for the report made when the cursor closes.
struct Refusal {
  uint64_t record = 0;  // 1-based
  std::string field;
  std::string value;  // the value as the user would see it ("" when there was none)
  std::string reason;
};

class TCursor {
 public:
  explicit TCursor(Host& host) : host_(host) {}
  ~TCursor();  // an open edit that was not closed is rolled back
  TCursor(const TCursor&) = delete;
  TCursor& operator=(const TCursor&) = delete;

  Status open(std::string_view table);
  [[nodiscard]] bool is_open() const { return store_ != nullptr; }
  // Begins the edit. When refused (locked, read-only, ...) the host shows why at once and
  // later assignments change nothing.
  Status edit();
  // Commits the edit (durably, all or nothing), reports refused assignments once through the
  // error display, and releases the table.
  Status close();

  // Visits every record once, from the first to the last; body() works on the current record.
  template <class F>
  void scan(F&& body) {
    for (bool more = scan_first(); more; more = scan_next()) body();
  }
  bool scan_first();
  bool scan_next();

  // Field access by name (without regard to case) on the current record. Reading an unknown
  // field or a record that is not there gives a failed Result.
  Result<Value> get(std::string_view field);
  // Assigns to the current record's field. A failed `v` (a value function that refused) or a
  // value the field cannot hold leaves the field unchanged and is counted as a refusal.
  void set(std::string_view field, const Result<Value>& v);
  // The same by the field's position (fields() order, from field_number()), for a loop that
  // reads and assigns the same fields in every record.
  [[nodiscard]] Result<size_t> field_number(std::string_view field) const;
  Result<Value> get(size_t field);
  void set(size_t field, const Result<Value>& v);
  // get() into `into`, which keeps its text's storage from one record to the next.
  Status read(size_t field, Value& into);
  void set(size_t field, const Value& v);
  // During an edit: `change` from field `from` into field `to` of the current record, made by
  // the driver in place (store.h); false when this record needs read(), the change and set().
  // A host whose settings turn in-place changes off (HostSettings::in_place: FMTUTIL_IN_PLACE=off)
  // makes every record take that path (the tests run both).
  bool change_in_place(const InPlaceChange& change, size_t from, size_t to);

  // The field's type name ("ALPHA", "NUMERIC", ...), "" for an unknown field.
  std::string fieldtype(std::string_view field) const;
  void enumFieldNames(std::vector<std::string>& names) const;
  // A copy sorted on the first n fields (order 0 ascending, 1 descending) as a new SQLite table.
  Status sortTo(std::string_view dest, int n, const std::vector<std::string>& fields, const std::vector<int>& orders);

  // The open table's record count; a failure is also the host's last error.
  [[nodiscard]] Result<uint64_t> record_count();
  [[nodiscard]] const std::vector<Refusal>& refusals() const { return refusals_; }
  [[nodiscard]] uint64_t refusal_count() const { return refusal_count_; }
  [[nodiscard]] bool stopped() const { return stopped_; }

  // The text of the refusal report ("" when nothing was refused).
  [[nodiscard]] std::string refusal_report() const;

 private:
  Result<size_t> find_field(std::string_view field) const;
  // The name of the field at `field` ("" when there is none), for a refusal.
  std::string field_name(size_t field) const;
  void refuse(std::string_view field, std::string value, std::string reason);
  void fail(const Status& s, bool show);

  Host& host_;
  std::unique_ptr<TableStore> store_;
  std::string name_;
  TableRef ref_;  // the open table as its name was resolved
  // Keeps what the edit replaces, for undo (undo.h); none outside an edit or when keeping is off.
  std::unique_ptr<undo::Recorder> undo_;
  bool edit_refused_ = false;
  bool stopped_ = false;
  bool in_place_ = false;  // set by edit(): change_in_place may ask the driver
  // The kind of change the driver was last asked about, and its answer (changes_in_place), so that
  // a scan asks once.
  InPlaceChange::Kind asked_kind_ = InPlaceChange::Kind::None;
  bool driver_changes_ = false;
  uint64_t refusal_count_ = 0;
  uint64_t visited_ = 0;
  std::vector<Refusal> refusals_;  // the first few
};

class Table {
 public:
  explicit Table(Host& host) : host_(host) {}
  void attach(std::string_view table) { name_ = table; }
  // add(dest, True, False): appends the attached table's records to dest (fields matched by
  // name).
  Status add(std::string_view dest, bool append, bool update);

 private:
  Host& host_;
  std::string name_;
};

class FileSystem {
 public:
  explicit FileSystem(Host& host) : host_(host) {}
  // Writes `table` afresh: one record per file of the pattern's directory whose name matches
  // (without regard to ASCII case, as on the systems the forms were written for: "*.dbf" lists
  // "T.DBF" too), in the order of the names' bytes, with a
  // field "Name" holding the file's name with its extension. A folder that cannot be read gives
  // an empty table and an error that says so.
  Status enumFileList(std::string_view pattern, std::string_view table);
  // The names enumFileList() would write, in that order.
  Result<std::vector<std::string>> file_names(std::string_view pattern);

 private:
  Host& host_;
};

class TableView {
 public:
  explicit TableView(Host& host) : host_(host) {}
  // Opens the table and counts its records, so that the front end's view (Services::show_table)
  // finds the count made. A table that opens but cannot be counted is shown as an error. For a
  // front end that shows_rows_before_count(), a count still being taken is left to the view:
  // open() gives ok, and a count that fails is shown as the same error once the view ends.
  Status open(std::string_view table);
  // The field a conversion changed, for the view to point out.
  void mark(std::string_view field) { changed_field_ = field; }
  void wait();  // returns when the user has closed the view
  void close();

 private:
  Status count_failure(const Result<uint64_t>& n);

  Host& host_;
  std::string name_;
  std::string changed_field_;
  std::unique_ptr<TableStore> store_;
  bool count_pending_ = false;  // the count was still being taken when the view was given the table
};

}  // namespace fu
