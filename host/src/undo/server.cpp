// A server table's undo (store.h, TableUndo: server_undo()). The store's own statements keep and
// put back what an edit replaced (TableStore::keep_changes, put_back); undo.cpp keeps the folder,
// the manifest and the messages, as for a table file.
//
// A kept state is one file in the user's undo folder, `<id>.<8 hex>.changes`, mode 0600, written
// beside its final name and renamed over it once complete and flushed: a header (the alias's URI,
// schema, table, the table's field names), then one entry per record changed (key, field, old and
// new text), then an end mark, so that a state cut short is never read as whole. Keeping never
// fails the edit. A state of an older build, `server-<id>.undo` without a manifest, named its
// conversion in its header (kMagic2): undo.cpp gives it a manifest, and it is read as it is.
#include "fu/host/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/posix_io.h"
#include "base/temp_name.h"
#include "fu/host/failure.h"
#include "fu/host/text.h"
#include "undo/server_state.h"

namespace fu::undo {
namespace {

namespace fs = std::filesystem;
using text::in_quotes;

constexpr std::string_view kMagic = "fmtutil server undo 3\n";
// A state of an older build, which named its conversion in its own header and had no manifest.
constexpr std::string_view kMagic2 = "fmtutil server undo 2\n";
constexpr std::string_view kEnd = "end of the kept state\n";
constexpr size_t kFlushAt = size_t{1} << 20;

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_text(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}
void put_opt(std::string& out, const std::optional<std::string>& s) {
  out += s ? '\1' : '\0';
  if (s) put_text(out, *s);
}

// Reads what put_* wrote; false once the data runs out.
struct Reader {
  std::string_view data;
  bool ok = true;
  uint64_t u64() {
    if (data.size() < 8) return ok = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(data[static_cast<size_t>(i)])} << (8 * i);
    data.remove_prefix(8);
    return v;
  }
  std::string text() {
    const uint64_t n = u64();
    if (!ok || n > data.size()) return ok = false, std::string();
    std::string s(data.substr(0, n));
    data.remove_prefix(n);
    return s;
  }
  std::optional<std::string> opt() {
    if (data.empty()) return ok = false, std::nullopt;
    const char flag = data.front();
    data.remove_prefix(1);
    if (flag == '\0') return std::nullopt;
    return text();
  }
};

struct State {
  std::string uri, schema, table;
  std::vector<std::string> fields;
  std::vector<TableStore::KeptChange> changes;
  // What a state of an older build names in its header (kMagic2); a manifest does so now.
  std::string form, button, caption;
  bool redo = false;
  int64_t time = 0;
};

std::string header(const TableRef& ref, const std::vector<FieldInfo>& fields) {
  std::string h(kMagic);
  for (const std::string* s : {&ref.uri, &ref.schema, &ref.table}) put_text(h, *s);
  put_u64(h, fields.size());
  for (const FieldInfo& f : fields) put_text(h, f.name);
  return h;
}

void put_change(std::string& out, const TableStore::KeptChange& c) {
  out += 'c';
  put_u64(out, static_cast<uint64_t>(c.key));
  put_u64(out, c.field);
  put_opt(out, c.before);
  put_opt(out, c.after);
}

// A kept state, of this build's or an older one's; ENOENT when there is no such file.
Result<State> read_state(const fs::path& path, int& err) {
  err = 0;
  std::string data;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err = errno, Status::error(std::strerror(errno));
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        ::close(fd);
        return Status::error(std::strerror(err));
      }
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  const bool old = data.starts_with(kMagic2);
  if ((!old && !data.starts_with(kMagic)) || !data.ends_with(kEnd)) return Status::error("the kept state is damaged");
  const size_t magic = old ? kMagic2.size() : kMagic.size();
  Reader r{std::string_view(data).substr(magic, data.size() - magic - kEnd.size())};
  State s;
  s.uri = r.text();
  s.schema = r.text();
  s.table = r.text();
  if (old) {
    s.form = r.text();
    s.button = r.text();
    s.caption = r.text();
    s.redo = r.u64() != 0;
    s.time = static_cast<int64_t>(r.u64());
  }
  const uint64_t n = r.u64();
  for (uint64_t i = 0; r.ok && i < n; ++i) s.fields.push_back(r.text());
  while (r.ok && !r.data.empty()) {
    if (r.data.front() != 'c') return Status::error("the kept state is damaged");
    r.data.remove_prefix(1);
    TableStore::KeptChange c;
    c.key = static_cast<int64_t>(r.u64());
    c.field = r.u64();
    c.before = r.opt();
    c.after = r.opt();
    if (r.ok && c.field >= s.fields.size()) r.ok = false;
    s.changes.push_back(std::move(c));
  }
  if (!r.ok) return Status::error("the kept state is damaged");
  return s;
}

// A file written beside `final`, renamed over it by finish(); its file calls go through `env`.
class StateFile {
 public:
  StateFile(fs::path final, Env& env) : final_(std::move(final)), env_(env) {}
  ~StateFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) env_.unlink(temp_.c_str());
  }
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  Status open() {
    std::error_code ec;
    fs::create_directories(final_.parent_path(), ec);
    ::chmod(final_.parent_path().c_str(), 0700);
    temp_ = final_;
    temp_ += "." + random_hex() + std::string(kTempSuffix);
    fd_ = env_.open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int err = errno;
      temp_.clear();
      return Status::error("the undo folder " + final_.parent_path().string() + " cannot be written (" +
                           std::strerror(err) + ")");
    }
    return Status::ok();
  }
  void append(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) flush();
  }
  std::string& buffer() { return buf_; }
  void flush() {
    if (ok_ && !buf_.empty()) {
      err_ = pwrite_all(fd_, buf_.data(), buf_.size(), written_, env_);
      ok_ = err_ == 0;
      written_ += buf_.size();
    }
    buf_.clear();
  }
  Status finish() {
    flush();
    if (ok_ && env_.fsync(fd_) != 0) ok_ = false, err_ = errno;
    if (ok_ && env_.rename(temp_.c_str(), final_.c_str()) != 0) ok_ = false, err_ = errno;
    if (!ok_) return Status::error(std::string("it could not be kept (") + std::strerror(err_) + ")");
    temp_.clear();
    (void)env_.fsync_dir(final_.parent_path().c_str());
    return Status::ok();
  }

 private:
  fs::path final_, temp_;
  Env& env_;
  uint64_t written_ = 0;  // the bytes written so far, where the next flush writes
  int fd_ = -1;
  std::string buf_;
  bool ok_ = true;
  int err_ = 0;
};

// What one edit keeps: the changes the store hands over as it writes them go to the file as they
// come (the sink outlives the keeper while the store holds its way in).
class ServerKeeper final : public UndoKeeper {
 public:
  ServerKeeper(const TableRef& table, TableStore& store, UndoFolder& folder)
      : env_(folder.env()), sink_(std::make_shared<Sink>()) {
    std::shared_ptr<Sink> sink = sink_;
    if (!store.keep_changes([sink](const std::vector<TableStore::KeptChange>& changes) {
          sink->count += changes.size();
          if (!sink->file) return;
          for (const auto& c : changes) put_change(sink->file->buffer(), c);
          sink->file->append({});
        })) {
      failure_ = "the table has no one-column integer primary key to find its records by again";
      return;
    }
    auto path = folder.new_file(".changes");
    if (!path) {
      failure_ = path.status().message();
      return;
    }
    auto file = std::make_unique<StateFile>(*path, env_);
    if (Status s = file->open(); !s) {
      failure_ = s.message();
      return;
    }
    file->append(header(table, store.fields()));
    path_ = *path;
    sink_->file = std::move(file);
  }
  ~ServerKeeper() override { discard(); }
  ServerKeeper(const ServerKeeper&) = delete;
  ServerKeeper& operator=(const ServerKeeper&) = delete;

  Status assigned(TableStore& /*store*/, size_t /*field*/, bool ok) override {
    assigned_ = assigned_ || ok;
    return Status::ok();
  }
  // The store writes its last batches within its commit: the file is made whole after it.
  Status before_commit() override { return Status::ok(); }
  Result<TableIdentity> after(bool& changed) override {
    // A table that cannot be kept says so once anything was assigned, changed or not.
    changed = sink_->count > 0 || (!failure_.empty() && assigned_);
    if (!failure_.empty()) return Status::error(failure_);
    if (sink_->count > 0) {
      sink_->file->append(kEnd);
      if (Status s = sink_->file->finish(); !s) return s;
      sink_->file.reset();
      kept_ = path_.filename().string();
    }
    return TableIdentity{};
  }
  [[nodiscard]] std::string kept() const override { return kept_; }
  void release() override { kept_.clear(); }
  void discard() override {
    sink_->file.reset();  // a file not yet whole goes with it
    if (!kept_.empty()) env_.unlink(path_.c_str());
    kept_.clear();
  }

 private:
  struct Sink {
    std::unique_ptr<StateFile> file;
    uint64_t count = 0;
  };
  Env& env_;
  std::shared_ptr<Sink> sink_;
  std::string failure_;  // why this edit cannot be kept ("" while it can)
  bool assigned_ = false;
  fs::path path_;     // the kept file
  std::string kept_;  // its name, once whole
};

class ServerUndo final : public TableUndo {
 public:
  // A server table's state is compared record by record, in put_back(); it leaves no pending state.
  [[nodiscard]] Result<TableIdentity> identity(const TableRef& /*table*/) const override {
    return Status::error("a server table is compared record by record");
  }
  [[nodiscard]] bool compared_first() const override { return false; }
  [[nodiscard]] bool leaves_files() const override { return false; }
  [[nodiscard]] std::unique_ptr<UndoKeeper> keeper(const TableRef& table, TableStore& store,
                                                   UndoFolder& folder) const override {
    return std::make_unique<ServerKeeper>(table, store, folder);
  }

  // In one locked transaction of the store's, as a compare-and-set: a record that no longer holds
  // what the conversion left refuses the whole undo. What it replaces is kept by the undo's own
  // recorder, so that a second undo redoes the conversion.
  [[nodiscard]] PutBackResult put_back(UndoPutBack& state) const override {
    int err = 0;
    Result<State> st = read_state(state.kept(), err);
    if (!st) {
      if (err == ENOENT) return {PutBackResult::Gone, {}};
      return {PutBackResult::Cannot, st.status().message() + "."};
    }
    const TableRef& ref = state.table();
    if (st->uri != ref.uri || st->schema != ref.schema || st->table != ref.table)
      return {PutBackResult::Cannot, "the kept state is that of another table."};
    if (!ref.server) return {PutBackResult::DoesNotOpen, "no driver of server tables is loaded."};
    auto store = ref.server->open(ref.uri, ref.schema, ref.table);
    if (!store) return {PutBackResult::DoesNotOpen, store.status().message()};
    TableStore& t = **store;
    // The kept fields by name, in the table as it is now.
    const std::vector<FieldInfo>& now = t.fields();
    std::vector<size_t> index(st->fields.size(), now.size());
    for (size_t i = 0; i < st->fields.size(); ++i)
      for (size_t j = 0; j < now.size(); ++j)
        if (now[j].name == st->fields[i]) index[i] = j;
    for (auto& c : st->changes) {
      if (index[c.field] == now.size())
        return {PutBackResult::Cannot, "it no longer has the field " + in_quotes(st->fields[c.field]) + "."};
      c.field = index[c.field];
    }
    std::unique_ptr<EditUndo> rec = state.record(t);
    if (Status s = t.put_back(st->changes); !s) {
      if (rec) rec->abandon();
      if (s.kind() == Failure::ChangedByAnother) return {PutBackResult::Changed, {}};
      // The kept state stays: an undo that was saved after all finds the table changed since.
      if (s.kind() == Failure::OutcomeUnknown) return {PutBackResult::Unknown, s.message()};
      return {PutBackResult::Cannot, s.message()};
    }
    std::string note = rec ? rec->after_commit() : std::string();
    if (!rec) state.forget();
    return {PutBackResult::Done, note.empty() ? note : "It cannot be undone again: " + note};
  }
};

}  // namespace

Result<Entry> read_old_server_state(const fs::path& file) {
  int err = 0;
  Result<State> st = read_state(file, err);
  if (!st) return st.status();
  Entry e;
  e.uri = st->uri;
  e.schema = st->schema;
  e.name = st->table;
  e.form = st->form;
  e.button = st->button;
  e.caption = st->caption;
  e.redo = st->redo;
  e.time = st->time;
  if (e.uri.empty()) return Status::error("the kept state is damaged");
  return e;
}

}  // namespace fu::undo

namespace fu {

const TableUndo& server_undo() {
  static const undo::ServerUndo undo;
  return undo;
}

}  // namespace fu
