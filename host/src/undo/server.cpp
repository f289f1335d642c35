// Undo of a server table's last conversion (server_undo.h).
//
// A kept state is one file in the user's undo folder, mode 0600, written beside its final name
// and renamed over it once complete and flushed: a header (the alias's URI, schema, table, form,
// button, whether it is an undo's state, the time, the table's field names), then one entry per
// record changed (key, field, old and new text), then an end mark, so that a state cut short is
// never read as whole. Keeping never fails the edit.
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
#include "fu/host/server_undo.h"
#include "fu/host/text.h"

namespace fu::undo {
namespace {

namespace fs = std::filesystem;
using text::in_quotes;

constexpr std::string_view kMagic = "fmtutil server undo 2\n";
constexpr std::string_view kEnd = "end of the kept state\n";
constexpr size_t kFlushAt = size_t{1} << 20;

fs::path state_path(const Settings& s, const TableRef& ref) {
  return s.user_dir / ("server-" + hash_hex(ref.uri + "\n" + ref.schema + "." + ref.table) + ".undo");
}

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
  std::string uri, schema, table, form, button, caption;
  bool redo = false;
  int64_t time = 0;
  std::vector<std::string> fields;
  std::vector<TableStore::KeptChange> changes;
};

std::string header(const TableRef& ref, const std::string& form, const std::string& button, const std::string& caption,
                   bool redo, int64_t time, const std::vector<FieldInfo>& fields) {
  std::string h(kMagic);
  for (const std::string* s : {&ref.uri, &ref.schema, &ref.table, &form, &button, &caption}) put_text(h, *s);
  put_u64(h, redo ? 1 : 0);
  put_u64(h, static_cast<uint64_t>(time));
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

Result<State> read_state(const fs::path& path) {
  std::string data;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::error(errno == ENOENT ? "nothing is kept" : std::string(std::strerror(errno)));
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return Status::error(std::strerror(errno));
      }
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (!data.starts_with(kMagic) || !data.ends_with(kEnd)) return Status::error("the kept state is damaged");
  Reader r{std::string_view(data).substr(kMagic.size(), data.size() - kMagic.size() - kEnd.size())};
  State s;
  s.uri = r.text();
  s.schema = r.text();
  s.table = r.text();
  s.form = r.text();
  s.button = r.text();
  s.caption = r.text();
  s.redo = r.u64() != 0;
  s.time = static_cast<int64_t>(r.u64());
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

Outcome refused(std::string message) { return {Outcome::Refused, {}, std::move(message)}; }

}  // namespace

struct ServerRecorder::Impl {
  std::string failure;  // why this edit cannot be undone ("" while it can)
  std::unique_ptr<StateFile> file;
  uint64_t count = 0;
};

ServerRecorder::ServerRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerRecorder::~ServerRecorder() = default;

std::unique_ptr<ServerRecorder> ServerRecorder::start(TableStore& store, const TableRef& ref, const std::string& form,
                                                      const std::string& button, const Settings& settings,
                                                      const std::string& caption) {
  if (!settings.enabled) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (settings.user_dir.empty()) {
    impl->failure = "there is no undo folder (no home directory)";
  } else {
    impl->file = std::make_unique<StateFile>(state_path(settings, ref), Env::of(settings.env));
    if (Status s = impl->file->open(); !s) {
      impl->failure = s.message();
    } else {
      impl->file->append(header(ref, form, button, caption, false, std::time(nullptr), store.fields()));
      Impl* p = impl.get();
      if (!store.keep_changes([p](const std::vector<TableStore::KeptChange>& changes) {
            for (const auto& c : changes) put_change(p->file->buffer(), c);
            p->count += changes.size();
            p->file->append({});
          }))
        impl->failure = "the table has no one-column integer primary key to find its records by again";
    }
  }
  if (!impl->failure.empty()) impl->file.reset();
  return std::unique_ptr<ServerRecorder>(new ServerRecorder(std::move(impl)));
}

std::string ServerRecorder::after_commit(std::string_view shown) {
  Impl& m = *impl_;
  if (m.failure.empty() && m.count == 0) return {};  // nothing changed: the state kept before stays
  if (m.failure.empty()) {
    m.file->append(kEnd);
    if (Status s = m.file->finish(); !s) m.failure = s.message();
  }
  m.file.reset();
  if (m.failure.empty()) return {};
  return "This conversion of table " + in_quotes(shown) + " cannot be undone: " + m.failure + ".";
}

Outcome undo_server(const TableRef& ref, const Settings& settings, std::string_view shown_as) {
  const std::string shown(shown_as);
  const fs::path path = state_path(settings, ref);
  Result<State> state = read_state(path);
  if (!state)
    return refused("Nothing can be undone on table " + in_quotes(shown) + ": " + state.status().message() + ".");
  State& st = *state;
  auto store = ref.server->open(ref.uri, ref.schema, ref.table);
  if (!store) return refused("Table " + in_quotes(shown) + " does not open: " + store.status().message());
  const std::string cannot = "Table " + in_quotes(shown) + " cannot be changed: ";
  // The kept fields by name, in the table as it is now.
  const std::vector<FieldInfo>& now = (*store)->fields();
  std::vector<size_t> index(st.fields.size(), now.size());
  for (size_t i = 0; i < st.fields.size(); ++i)
    for (size_t j = 0; j < now.size(); ++j)
      if (now[j].name == st.fields[i]) index[i] = j;
  for (auto& c : st.changes) {
    if (index[c.field] == now.size())
      return refused(cannot + "it no longer has the field " + in_quotes(st.fields[c.field]) + ". Nothing was undone.");
    c.field = index[c.field];
  }
  // What the undo replaces, kept first, so that a second undo redoes the conversion.
  StateFile next(path, Env::of(settings.env));
  Status kept = next.open();
  if (kept) {
    next.append(header(ref, st.form, st.button, st.caption, !st.redo, std::time(nullptr), now));
    for (const auto& c : st.changes) put_change(next.buffer(), {c.key, c.field, c.after, c.before});
    next.append(kEnd);
  }
  if (Status s = (*store)->put_back(st.changes); !s) return refused(cannot + s.message() + " Nothing was undone.");
  if (kept) kept = next.finish();
  Entry e;
  e.form = st.form;
  e.button = st.button;
  e.caption = st.caption;
  e.redo = st.redo;
  e.time = st.time;
  return done(e, shown, kept ? std::string() : "It cannot be undone again: " + kept.message() + ".");
}

}  // namespace fu::undo
