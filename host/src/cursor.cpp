#include "fu/host/cursor.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "fu/host/ascii.h"
#include "fu/host/bytes.h"
#include "fu/host/text.h"
#include "fu/host/undo.h"
#include "sqlite/tables.h"

namespace fu {
namespace {

// Refusals past the fifth are counted but not kept, so a column that fails throughout a large
// table costs neither memory nor a message of endless length.
constexpr size_t kRefusalsKept = 5;
// Records between two progress calls; a pending stop brings the next call forward.
constexpr uint64_t kProgressEvery = 4096;

// Names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) { return ascii::equal_fold(a, b); }

using text::in_quotes;

// A table in the host's private folder is its own scratch table (the table lists, rebuilt at
// every pick), which needs no flush; a table in the working folder is the user's, also when the
// two folders are one.
Durability durability_of(const Host& host, const std::filesystem::path& table) {
  const std::filesystem::path priv = host.GetAliasPath("PRIV"), work = host.GetAliasPath("WORK");
  std::error_code ec, ec2;
  if (priv.empty() || !std::filesystem::equivalent(table.parent_path(), priv, ec) || ec) return Durability::Durable;
  if (!work.empty() && (std::filesystem::equivalent(work, priv, ec2) || ec2)) return Durability::Durable;
  return Durability::Scratch;
}

}  // namespace

// An edit that was not closed is rolled back, not committed, and its recorder goes without having
// seen a commit.
TCursor::~TCursor() {
  if (store_ && store_->editing()) store_->rollback();
  undo_.reset();
}

Status TCursor::open(std::string_view table) {
  if (store_ && store_->editing()) store_->rollback();
  store_.reset();
  undo_.reset();
  name_ = table;
  edit_refused_ = stopped_ = in_place_ = false;
  refusal_count_ = visited_ = 0;
  refusals_.clear();
  auto ref = host_.resolve_table(table);
  if (!ref) {
    host_.set_last_error(ref.status());
    return ref.status();
  }
  auto store = open_store(*ref, host_.store_memory(), host_.store_settings());
  if (!store) {
    Status s = Status::error("Table " + in_quotes(table) + " does not open: " + store.status().message());
    host_.set_last_error(s);
    return s;
  }
  store_ = std::move(*store);
  ref_ = std::move(*ref);
  // A table whose first records cannot be read does not open (a driver that counts beside the
  // open finds the damage only here).
  if (Status r = store_->rewind(); !r) {
    Status s = Status::error(r.kind(), "Table " + in_quotes(table) + " does not open: " + r.message());
    host_.set_last_error(s);
    store_.reset();
    return s;
  }
  return Status::ok();
}

void TCursor::fail(const Status& s, bool show) {
  host_.set_last_error(s);
  if (show) host_.services().error_show(s.message());
}

Status TCursor::edit() {
  if (!store_) {
    Status s = Status::error("No table is open to edit.");
    fail(s, true);
    edit_refused_ = true;
    return s;
  }
  if (store_->editing()) return Status::ok();
  const undo::Settings& settings = host_.undo_settings();
  // Under the table's lock: what a killed edit of this table left in the undo folders is
  // nobody's, and is not another name of the table.
  if (Status s = store_->begin_edit([&] { undo::clear_leftovers(ref_, settings); }); !s) {
    edit_refused_ = true;
    Status shown =
        Status::error("Table " + in_quotes(name_) + " cannot be changed: " + s.message() + " Nothing will be changed.");
    fail(shown, true);
    return shown;
  }
  // Before anything is assigned: a server table's store hands the recorder what it writes.
  undo_ = undo::Recorder::start(*store_, ref_, host_.action_form(), host_.action_button(), settings, false,
                                host_.action_caption(), ref_.on_server() ? name_ : std::string());
  in_place_ = host_.in_place();
  asked_kind_ = InPlaceChange::Kind::None;
  driver_changes_ = false;
  return Status::ok();
}

bool TCursor::change_in_place(const InPlaceChange& change, size_t from, size_t to) {
  // The driver answers false outside an edit and past the last record.
  if (!in_place_ || edit_refused_ || stopped_ || !store_) return false;
  if (change.kind != asked_kind_) {
    asked_kind_ = change.kind;
    driver_changes_ = store_->changes_in_place(change.kind);
  }
  if (!driver_changes_) return false;
  // As set() does: the old value is noted before the driver changes it (a record the driver
  // leaves to the Value path is noted again there).
  if (undo_) undo_->note(*store_, to);
  if (!store_->change_in_place(change, from, to)) return false;
  if (undo_) undo_->assigned(*store_, to, true);
  return true;
}

// False also for a table without records, which is no error.
bool TCursor::scan_first() {
  visited_ = 0;
  if (!store_ || stopped_) return false;
  if (Status s = store_->rewind(); !s) {
    fail(s, true);
    return false;
  }
  return !store_->at_end();
}

// Moves on and returns whether a record is there. A failed move, a failed count and a stop by the
// user all roll back the whole edit, records already passed included, and set stopped_, so that
// close() commits nothing.
bool TCursor::scan_next() {
  if (!store_ || stopped_) return false;
  // Taken before moving on: a store whose write fails there may already have dropped its edit.
  const bool editing = store_->editing();
  if (Status s = store_->advance(); !s) {
    // A record that cannot be read ends the scan; an edit in progress is not committed. While
    // editing, moving on also writes the changes made so far (a full disk shows here), so the
    // report does not claim the failure was a read.
    if (store_->editing()) store_->rollback();
    stopped_ = true;
    fail(Status::error("Table " + in_quotes(name_) +
                       (editing ? " could not be changed: " : " could not be read to its end: ") + s.message() +
                       " The table was left as it was."),
         true);
    return false;
  }
  // Counts the records left behind: the move off the 4096th makes this 4096 and asks for progress,
  // before the 4097th is visited.
  ++visited_;
  Services& ui = host_.services();
  // The total is fetched only inside this branch, so a scan without progress display does not
  // depend on the table being countable.
  if ((visited_ % kProgressEvery == 0 || ui.stop_pending()) && ui.shows_progress()) {
    // The total is the table's count: a table that cannot be counted cannot be read to its end
    // either, and the scan ends as at a record that cannot be read.
    Result<uint64_t> total = store_->record_count();
    if (!total) {
      if (store_->editing()) store_->rollback();
      stopped_ = true;
      fail(Status::error(total.status().kind(), "Table " + in_quotes(name_) + " could not be read to its end: " +
                                                    total.status().message() + " The table was left as it was."),
           true);
      return false;
    }
    // False from the front end means stop. This is told as a message, and the last error keeps its
    // value.
    if (!ui.progress(visited_, *total)) {
      if (store_->editing()) store_->rollback();
      stopped_ = true;
      host_.services().msg_info(
          "Stopped", "The conversion was stopped. Table " + in_quotes(name_) + " was left exactly as it was.");
      return false;
    }
  }
  return !store_->at_end();
}

Result<size_t> TCursor::field_number(std::string_view field) const { return find_field(field); }

// The exact pass runs over all fields before the second one starts. With fields "NAME" and "Name",
// asking for "Name" gives the second, while "name" gives the first.
Result<size_t> TCursor::find_field(std::string_view field) const {
  if (!store_) return Status::error("no table is open");
  const auto& fields = store_->fields();
  // The name as stored is what pickers hand back, record after record: look for it first.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == field) return i;
  for (size_t i = 0; i < fields.size(); ++i)
    if (same_name(fields[i].name, field)) return i;
  return Status::error("the table has no field " + in_quotes(field));
}

Result<Value> TCursor::get(std::string_view field) {
  auto i = find_field(field);
  if (!i) return i.status();
  return get(*i);
}

Result<Value> TCursor::get(size_t field) {
  if (!store_) return Status::error("no table is open");
  // On a table without records (or past its end) a value still has its field's type.
  if (store_->at_end() && field < store_->fields().size()) return Value::blank(store_->fields()[field].data_type);
  return store_->get(field);
}

// Counts one for each refused value, so two refused fields of one record count twice. The record
// number is taken now because the scan moves on before the report is made; without a store it is
// 0.
void TCursor::refuse(std::string_view field, std::string value, std::string reason) {
  ++refusal_count_;
  if (refusals_.size() < kRefusalsKept)
    refusals_.push_back(
        {store_ ? store_->record_number() : 0, std::string(field), std::move(value), std::move(reason)});
}

// The order of the checks picks the reason that is recorded: no edit under way comes first, then
// an unknown field, then the value's own error, and last what the store says.
void TCursor::set(std::string_view field, const Result<Value>& v) {
  if (edit_refused_ || stopped_) return;  // already reported: this cursor changes nothing
  if (!store_ || !store_->editing() || store_->at_end()) {
    refuse(field, v ? v->display() : std::string(), "the table is not being edited");
    return;
  }
  auto i = find_field(field);
  if (!i) {
    refuse(field, v ? v->display() : std::string(), i.status().message());
    return;
  }
  set(*i, v);
}

// A value that could not be computed leaves the field as it was and counts as a refusal with its
// own message, unless the table is not being edited, which then is the reason given.
void TCursor::set(size_t field, const Result<Value>& v) {
  if (v) {
    set(field, *v);
  } else if (!edit_refused_ && !stopped_) {
    refuse(field_name(field), std::string(),
           store_ && store_->editing() && !store_->at_end() ? v.status().message() : "the table is not being edited");
  }
}

void TCursor::set(size_t field, const Value& v) {
  if (edit_refused_ || stopped_) return;
  if (!store_ || !store_->editing() || store_->at_end() || field >= store_->fields().size()) {
    refuse(field_name(field), v.display(), "the table is not being edited");
    return;
  }
  // The recorder must see the field before the store overwrites it, or the old value is gone;
  // afterwards it is told whether the assignment held.
  if (undo_) undo_->note(*store_, field);
  Status s = store_->set(field, v);
  if (undo_) undo_->assigned(*store_, field, s.is_ok());
  if (!s) refuse(field_name(field), v.display(), s.message());
}

// Gives an empty name instead of failing, since set() calls it just when the store is missing or
// the number is out of range.
std::string TCursor::field_name(size_t field) const {
  return store_ && field < store_->fields().size() ? store_->fields()[field].name : std::string();
}

// As get(), blank at the end included, but fills a Value the caller owns and can use again for the
// next record.
Status TCursor::read(size_t field, Value& into) {
  if (!store_) return Status::error("no table is open");
  if (store_->at_end() && field < store_->fields().size()) {
    into = Value::blank(store_->fields()[field].data_type);
    return Status::ok();
  }
  return store_->read(field, into);
}

Status TCursor::close() {
  Status result;
  if (store_ && store_->editing() && !stopped_) {
    if (undo_) undo_->before_commit();
    if (Status s = undo_ ? store_->commit([this] { undo_->installed(); }) : store_->commit(); !s) {
      // A table replaced whose folder did not reach the disk holds the changes all the same.
      result = s.kind() == Failure::NotDurable
                   ? Status::error(Failure::NotDurable, "The changes to table " + in_quotes(name_) +
                                                            " were made, but may not be on the disk: " + s.message() +
                                                            " A power failure now could undo them.")
               : s.kind() == Failure::OutcomeUnknown
                   ? Status::error(Failure::OutcomeUnknown, "The changes to table " + in_quotes(name_) +
                                                                " may or may not have been saved: " + s.message() +
                                                                " Look at the table before you change it again.")
                   : Status::error(s.kind(), "The changes to table " + in_quotes(name_) + " could not be saved: " +
                                                 s.message() + " The table was left as it was.");
      fail(result, true);
      // Changes made but perhaps not on the disk are the table's all the same: they can be undone.
      if (undo_ && s.kind() == Failure::NotDurable)
        if (std::string note = undo_->after_commit(); !note.empty()) host_.services().error_show(note);
      store_.reset();
      undo_.reset();
      return result;
    }
    // What the driver wrote later and the table refused joins the refusals in record order, so
    // that the report keeps the first few records refused, whenever each was found.
    for (TableStore::LateRefusal& late : store_->take_late_refusals()) {
      ++refusal_count_;
      Refusal r{late.record, field_name(late.field), std::move(late.value), std::move(late.reason)};
      auto at = std::upper_bound(refusals_.begin(), refusals_.end(), r.record,
                                 [](uint64_t n, const Refusal& f) { return n < f.record; });
      refusals_.insert(at, std::move(r));
      if (refusals_.size() > kRefusalsKept) refusals_.pop_back();
    }
    if (refusal_count_ > 0) {
      std::string report = refusal_report();
      host_.set_last_error(Status::error(report));
      host_.services().error_show(report);
    }
    if (undo_) {
      // Keeping what the edit replaced never fails the edit: the user is told it cannot be undone.
      if (std::string note = undo_->after_commit(); !note.empty()) host_.services().error_show(note);
    }
  }
  store_.reset();
  undo_.reset();
  return result;
}

// A summary line, a line for each refusal kept, and "..." if more were counted. With 12 refusals
// that makes the summary, 5 lines and the dots.
std::string TCursor::refusal_report() const {
  if (refusal_count_ == 0) return {};
  std::string r = std::to_string(refusal_count_) + (refusal_count_ == 1 ? " record" : " records") + " of table " +
                  in_quotes(name_) + " kept " + (refusal_count_ == 1 ? "its" : "their") +
                  " old value: the new value could not be stored.";
  for (const auto& f : refusals_) {
    r += "\nRecord " + std::to_string(f.record) + ", field " + f.field;
    if (!f.value.empty()) r += ", value " + in_quotes(f.value);
    r += ": " + f.reason;
  }
  if (refusal_count_ > refusals_.size()) r += "\n...";
  return r;
}

// Empty for an unknown field and for no open table; find_field() succeeds only with a store, so
// the access to it holds.
std::string TCursor::fieldtype(std::string_view field) const {
  auto i = find_field(field);
  return i ? store_->fields()[*i].fieldtype : std::string();
}

void TCursor::enumFieldNames(std::vector<std::string>& names) const {
  names.clear();
  if (!store_) return;
  for (const auto& f : store_->fields()) names.push_back(f.name);
}

Result<uint64_t> TCursor::record_count() {
  if (!store_) return Status::error("no table is open");
  Result<uint64_t> n = store_->record_count();
  if (!n)
    host_.set_last_error(
        Status::error(n.status().kind(), "Table " + in_quotes(name_) + " cannot be counted: " + n.status().message()));
  return n;
}

Status TCursor::sortTo(std::string_view dest, int n, const std::vector<std::string>& fields,
                       const std::vector<int>& orders) {
  auto src = host_.resolve(name_);
  auto dst = host_.resolve(dest);
  Status s = !src ? src.status() : !dst ? dst.status() : Status::ok();
  if (s && (n < 0 || static_cast<size_t>(n) > fields.size())) s = Status::error("sortTo: bad field count");
  if (s) {
    std::vector<std::string> f(fields.begin(), fields.begin() + n);
    std::vector<int> o(orders.begin(),
                       orders.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(n, orders.size())));
    o.resize(f.size(), 0);
    s = sort_table(*src, *dst, f, o, host_.store_settings());
  }
  if (!s) host_.set_last_error(s);
  return s;
}

Status Table::add(std::string_view dest, bool append, bool /*update*/) {
  auto src = host_.resolve(name_);
  auto dst = host_.resolve(dest);
  Status s = !src ? src.status() : !dst ? dst.status() : Status::ok();
  if (s && !append) s = Status::error("only appending is supported");
  if (s) s = append_table(*src, *dst, host_.store_settings(), durability_of(host_, *dst));
  if (!s)
    host_.set_last_error(
        Status::error("Could not add " + in_quotes(name_) + " to " + in_quotes(dest) + ": " + s.message()));
  return s;
}

Result<std::vector<std::string>> FileSystem::file_names(std::string_view pattern) {
  auto where = host_.resolve_pattern(pattern);
  if (!where) {
    host_.set_last_error(where.status());
    return where.status();
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(where->first, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    std::string name = it->path().filename().string();
    if (fnmatch(where->second.c_str(), name.c_str(), FNM_PERIOD | FNM_CASEFOLD) == 0) names.push_back(std::move(name));
  }
  if (ec) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = ascii::lower(why[0]);
    Status s = Status::error("The folder " + in_quotes(where->first.string()) + " cannot be read: " + why + ".");
    host_.set_last_error(s);
    return s;
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status FileSystem::enumFileList(std::string_view pattern, std::string_view table) {
  auto names = file_names(pattern);
  auto dest = host_.resolve(table);
  if (!dest) {
    host_.set_last_error(dest.status());
    return dest.status();
  }
  // A folder that cannot be read lists nothing (no name of an earlier listing is left in the
  // table), and says why.
  Status s = write_name_table(*dest, names ? *names : std::vector<std::string>{}, durability_of(host_, *dest),
                              host_.store_settings().env);
  if (s && !names) s = names.status();
  if (!s) host_.set_last_error(s);
  return s;
}

Status TableView::open(std::string_view table) {
  name_ = table;
  auto ref = host_.resolve_table(table);
  if (!ref) return ref.status();
  auto store = open_store(*ref, host_.store_memory(), host_.store_settings());
  if (!store) {
    host_.set_last_error(store.status());
    return store.status();
  }
  // Counted before it is shown: a table that opens but cannot be counted is damaged, and the
  // view says so instead of showing it short or empty. A front end that shows the first rows
  // while the count is still being taken gets the table at once; a count that then fails ends
  // its view and is said here (wait()).
  count_pending_ = host_.services().shows_rows_before_count() && !(*store)->record_count_ready();
  if (!count_pending_)
    if (Status s = count_failure((*store)->record_count()); !s) return s;
  store_ = std::move(*store);
  return Status::ok();
}

// The error of a count that failed, said as the view's (ok when the count was made).
Status TableView::count_failure(const Result<uint64_t>& n) {
  if (n) return Status::ok();
  Status s =
      Status::error(n.status().kind(), "Table " + in_quotes(name_) + " cannot be shown: " + n.status().message());
  host_.set_last_error(s);
  host_.services().error_show(s.message());
  return s;
}

void TableView::wait() {
  if (!store_) return;
  if (changed_field_.empty()) {
    host_.services().show_table(name_, *store_);
  } else {
    host_.services().show_changed_table(name_, *store_, changed_field_);
  }
  // A view closed before its count was known has nothing to say of it.
  if (count_pending_ && store_->record_count_ready()) (void)count_failure(store_->record_count());
  count_pending_ = false;
}

void TableView::close() { store_.reset(); }

}  // namespace fu
