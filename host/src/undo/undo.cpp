// Undo of the last conversion (undo.h), written against the store's undo (store.h, TableUndo):
// this file keeps the undo folders, the manifests and the messages; what a table's state is, what
// an edit keeps of what it replaces and how that is put back, each driver answers for itself. An
// undo folder holds, for each table it knows, one manifest `<id>.manifest` (id: 16 hex digits of a
// hash of the table's absolute path, or of a server table's URI and schema.table) and the file it
// names, `<id>.<8 hex><ext>`, the driver's (DBF: `.dbf`, a hard link of the replaced table file;
// SQLite: `.values`, an SQLite file of old values; a server table: `.changes`, undo/server.cpp).
// A manifest is written to `<id>.manifest.tmp`, fsynced and renamed into place, so it is whole or
// absent; files of an id that no manifest names are left by a killed process and removed by the
// next keep for that table.
#include "fu/host/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <system_error>

#include "base/posix_io.h"
#include "base/temp_name.h"
#include "fu/host/ascii.h"
#include "fu/host/failure.h"
#include "fu/host/text.h"
#include "undo/server_state.h"

namespace fu::undo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFolderName = ".fmtutil-undo";

using text::in_quotes;

// A failed system call of keeping or undoing, in the words of the undo folder: the kinds of
// failure_of_errno() that concern the folder, else the system's text.
std::string errno_text(int err) {
  if (err == EXDEV) return "the undo folder is on another filesystem";
  switch (failure_of_errno(err)) {
    case Failure::DiskFull:
      return "there is no room for it on the table's disk";
    case Failure::ReadOnly:
      return "the undo folder cannot be written";
    default:
      break;
  }
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = ascii::lower(s[0]);
  return s;
}

// The table's path as its states are named: absolute, symbolic links resolved where they can be.
fs::path real_path(const fs::path& table) {
  std::error_code ec;
  fs::path real = fs::canonical(table, ec);
  return ec ? fs::absolute(table) : real;
}
// The table as its states are named: a file by its real path; a server table as it is.
TableRef as_named(const TableRef& table) {
  if (table.path.empty()) return table;
  return TableRef::file(real_path(table.path));
}
// 16 hex digits of a hash of the table's absolute path, or of a server table's URI (never with a
// password) and schema.table (as older builds named the file of its state).
std::string id_of(const TableRef& table) {
  if (!table.path.empty()) return hash_hex(table.path.string());
  return hash_hex(table.uri + "\n" + table.schema + "." + table.table);
}
// Whether kept state `e` is that of `table` (as_named()).
bool is_of(const Entry& e, const TableRef& table) {
  if (!table.path.empty()) return e.table == table.path;
  return e.on_server() && e.uri == table.uri && e.schema == table.schema && e.name == table.table;
}

// The random part of a kept file's name.
std::string random_hex8() { return random_hex(8); }

int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
}

// mkdir -p with mode 0700 for every folder made.
bool make_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_folder(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The device of `dir`, or of its nearest ancestor that exists.
bool device_of(fs::path dir, dev_t& dev) {
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      dev = st.st_dev;
      return true;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
}

// The undo folders a table's state may lie in: the user's, when it is on the table's
// filesystem, else the one beside the table. A server table's lies in the user's alone.
fs::path folder_for(const fs::path& table, const Settings& settings) {
  struct stat st {};
  dev_t dev{};
  if (!settings.user_dir.empty() && ::stat(table.c_str(), &st) == 0 && device_of(settings.user_dir, dev) &&
      dev == st.st_dev)
    return settings.user_dir;
  return dir_of(table) / kFolderName;
}

std::vector<fs::path> candidate_folders(const TableRef& table, const Settings& settings) {
  std::vector<fs::path> v;
  if (!settings.user_dir.empty()) v.push_back(settings.user_dir);
  if (!table.path.empty()) v.push_back(dir_of(table.path) / kFolderName);
  return v;
}

// Manifest values: '%', control characters and DEL as %XX, so that a value is one line.
std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The numbers of an `after=` line, one space apart.
template <typename... T>
bool parse_numbers(std::string_view text, T&... out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool ok = true;
  auto one = [&](auto& v) {
    if (!ok) return;
    if (p != text.data()) ok = p < end && *p++ == ' ';
    if (!ok) return;
    auto r = std::from_chars(p, end, v);
    ok = r.ec == std::errc() && r.ptr != p;
    p = r.ptr;
  };
  (one(out), ...);
  return ok && p == end;
}

Result<Entry> read_manifest(const fs::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::error("no manifest");
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > (1u << 20)) return Status::error("a damaged manifest");
    text.append(buf, static_cast<size_t>(n));
  }
  std::map<std::string, std::string, std::less<>> kv;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto eq = line.find('=');
    if (eq != std::string_view::npos) kv[std::string(line.substr(0, eq))] = unescape(line.substr(eq + 1));
  }
  Entry e;
  try {
    // A server table's manifest has no `table=` line: an older build, which knew no such state,
    // passes it over rather than taking its table for a file that is gone.
    if (auto it = kv.find("uri"); it != kv.end()) {
      e.uri = it->second;
      e.schema = kv.at("schema");
      e.name = kv.at("name");
      if (e.uri.empty()) return Status::error("a damaged manifest");
    } else {
      e.table = kv.at("table");
      if (e.table.empty()) return Status::error("a damaged manifest");
    }
    e.form = kv.at("form");
    e.button = kv.at("button");
    if (auto it = kv.find("caption"); it != kv.end()) e.caption = it->second;  // not in older manifests
    e.redo = kv.at("redo") == "1";
    e.time = std::stoll(kv.at("time"));
    e.size = std::stoull(kv.at("size"));
    e.kept = kv.at("kept");
    if (!parse_numbers(kv.at("after"), e.after.dev, e.after.ino, e.after.size, e.after.mtime_ns, e.after.digest))
      return Status::error("a damaged manifest");
  } catch (const std::exception&) {
    return Status::error("a damaged manifest");
  }
  if (e.kept.find('/') != std::string::npos || e.kept.empty()) return Status::error("a damaged manifest");
  e.folder = file.parent_path();
  e.id = file.stem().string();
  return e;
}

// Written whole or not at all. A `.pending` manifest is the state an undo in progress leaves:
// see recover(). Unless `flush`, the manifest is renamed into place with its writeback started but
// not waited for: the caller's next flush of the file system's journal takes it along, and
// flush_manifest() then finds nothing left to write.
Status write_manifest(const Entry& e, Env& env, const char* suffix = ".manifest", bool flush = true) {
  using std::to_string;
  const std::string table = e.on_server()
                                ? "uri=" + escape(e.uri) + "\nschema=" + escape(e.schema) + "\nname=" + escape(e.name)
                                : "table=" + escape(e.table.string());
  const std::string text =
      table + "\nform=" + escape(e.form) + "\nbutton=" + escape(e.button) + "\ncaption=" + escape(e.caption) +
      "\nredo=" + (e.redo ? "1" : "0") + "\ntime=" + to_string(e.time) + "\nsize=" + to_string(e.size) +
      "\nkept=" + escape(e.kept) + "\nafter=" + to_string(e.after.dev) + ' ' + to_string(e.after.ino) + ' ' +
      to_string(e.after.size) + ' ' + to_string(e.after.mtime_ns) + ' ' + to_string(e.after.digest) + "\n";
  const fs::path tmp = e.folder / (e.id + suffix + ".tmp");
  const fs::path dst = e.folder / (e.id + suffix);
  int fd = env.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::error(errno_text(errno));
  int err = pwrite_all(fd, text.data(), text.size(), 0, env);
  if (err == 0) {
    if (flush)
      err = env.fsync(fd) == 0 ? 0 : errno;
    else
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  bool ok = err == 0;
  ::close(fd);
  if (ok && env.rename(tmp.c_str(), dst.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    env.unlink(tmp.c_str());
    return Status::error(errno_text(err));
  }
  if (flush) fsync_path(e.folder, true, env);
  return Status::ok();
}

// The flushes write_manifest(e, ..., false) left out.
Status flush_manifest(const Entry& e, Env& env) {
  if (const int err = fsync_path(e.folder / (e.id + ".manifest"), false, env); err != 0)
    return Status::error(errno_text(err));
  fsync_path(e.folder, true, env);
  return Status::ok();
}

// Removes the files of `id` in `folder` other than `keep` (and, unless `manifest_too`, its
// manifest).
void remove_files(const fs::path& folder, const std::string& id, const std::string& keep, bool manifest_too, Env& env) {
  std::error_code ec;
  const std::string prefix = id + ".";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name == keep) continue;
    if (!manifest_too && name == id + ".manifest") continue;
    env.unlink(it->path().c_str());
  }
}

// Drops the oldest states of `folder` until what it holds is within the cap; `newest` stays.
void enforce_cap(const fs::path& folder, uint64_t cap, const std::string& newest, Env& env) {
  std::vector<Entry> all;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".manifest")
      if (auto e = read_manifest(it->path())) all.push_back(std::move(*e));
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  uint64_t total = 0;
  for (const Entry& e : all) total += e.size;
  for (const Entry& e : all) {
    if (total <= cap) break;
    if (e.id == newest) continue;
    remove_files(folder, e.id, "", true, env);
    total -= e.size;
  }
}

std::string display_name(const fs::path& table) { return table.filename().string(); }
std::string display_name(const TableRef& table) {
  return table.path.empty() ? table.schema + "." + table.table : display_name(table.path);
}

// A server table's state as an older build kept it, `server-<id>.undo` in the user's folder with
// no manifest: given one, under its id, naming the file renamed to `<id>.<8 hex>.changes`.
// Nothing when there is none, or it cannot be read. A manifest of that id is of a later state,
// which the old one never replaces: the old one goes.
void adopt_old_server_state(const fs::path& file, const fs::path& folder, Env& env) {
  const std::string name = file.filename().string();
  if (!name.starts_with("server-") || !name.ends_with(".undo")) return;
  const std::string id = name.substr(7, name.size() - 7 - 5);
  if (id.empty() || id.find('.') != std::string::npos) return;
  if (::access((folder / (id + ".manifest")).c_str(), F_OK) == 0) {
    env.unlink(file.c_str());
    return;
  }
  auto old = read_old_server_state(file);
  if (!old) return;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  Entry e = std::move(*old);
  e.size = static_cast<uint64_t>(st.st_size);
  e.folder = folder;
  e.id = id;
  e.kept = id + "." + random_hex(8) + ".changes";
  if (env.rename(file.c_str(), (folder / e.kept).c_str()) != 0) return;
  if (!write_manifest(e, env)) env.rename((folder / e.kept).c_str(), file.c_str());
}

void adopt_old_server_states(const fs::path& folder, Env& env) {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".undo") old.push_back(it->path());
  for (const fs::path& f : old) adopt_old_server_state(f, folder, env);
}

}  // namespace

TableRef Entry::ref() const {
  if (!on_server()) return TableRef::file(table);
  TableRef r;
  r.uri = uri;
  r.schema = schema;
  r.table = name;
  return r;
}

std::string label(const Entry& e) {
  if (e.button.empty()) return "an edit";
  return e.form.empty() ? e.button : e.button + " (" + e.form + ")";
}

std::string title(const Entry& e) { return e.caption.empty() ? label(e) : e.caption; }

std::string format_time(int64_t seconds) {
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

Outcome done(const Entry& e, const std::string& shown, const std::string& note) {
  Outcome o;
  o.kind = e.redo ? Outcome::Redone : Outcome::Undone;
  o.button = e.button;
  o.message = e.redo
                  ? "Redid " + title(e) + " on table " + in_quotes(shown) + ", undone at " + format_time(e.time) + "."
                  : "Undid " + title(e) + " of " + format_time(e.time) + " on table " + in_quotes(shown) + ".";
  if (!note.empty()) o.message += " " + note;
  return o;
}

// ---------------------------------------------------------------------------------------------
// Recorder

struct Recorder::Impl final : UndoFolder {
  TableRef table;  // as_named()
  const TableUndo* driver = nullptr;
  std::string form, button, caption, shown;
  bool redo = false;
  Settings settings;
  std::string failure;  // why this edit cannot be undone ("" while it can)
  fs::path folder;
  std::string id;
  uint64_t before_size = 0;  // the table's size when the edit started
  std::unique_ptr<UndoKeeper> keeper;
  // Once keep() has run: the state its manifest names, whether that manifest is on the disk yet,
  // and the text to show when nothing could be kept.
  bool kept_done = false;
  std::optional<Entry> kept_state;
  bool flushed = false;
  std::string note;

  ~Impl() override { discard(); }

  // Writes the manifest of the edit just committed (flushed, or left to the commit's own flush).
  void keep(bool flush);
  void write_state(const Identity& current, bool flush);
  // The text to show when this edit cannot be undone, with the reason kept in `failure`.
  [[nodiscard]] std::string cannot_be_undone() const {
    return "This conversion of table " + in_quotes(shown.empty() ? display_name(table) : shown) +
           " cannot be undone: " + failure + ".";
  }

  void discard() {
    if (keeper) keeper->discard();
    // A folder beside the table that holds nothing goes too: a failed edit leaves nothing behind.
    if (!folder.empty() && folder.filename() == kFolderName) ::rmdir(folder.c_str());
  }

  void fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    discard();
  }
  void check(const Status& s) {
    if (!s) fail(s.message());
  }

  // The user's folder when it is on the table's filesystem and can be made there; else the one
  // beside the table (whose directory the edit writes in any case). A server table's is the
  // user's.
  Status choose_folder() {
    if (!folder.empty()) return Status::ok();
    if (table.path.empty()) {
      if (settings.user_dir.empty()) return Status::error("there is no undo folder (no home directory)");
      if (!make_folder(settings.user_dir))
        return Status::error("the undo folder " + settings.user_dir.string() + " cannot be made (" + errno_text(errno) +
                             ")");
      folder = settings.user_dir;
      return Status::ok();
    }
    fs::path f = folder_for(table.path, settings);
    if (!make_folder(f)) {
      const int err = errno;
      f = dir_of(table.path) / kFolderName;
      if (!make_folder(f)) return Status::error(errno_text(err));
    }
    folder = f;
    return Status::ok();
  }

  // UndoFolder, for the driver's keeper.
  Result<fs::path> new_file(std::string_view extension) override {
    if (Status s = choose_folder(); !s) return s;
    return folder / (id + "." + random_hex8() + std::string(extension));
  }
  // A kept file takes room only while the disk keeps room for the edit itself: a quarter of the
  // table (what its changes may add to the copy), at least 1 MiB, beyond the file's own.
  [[nodiscard]] bool room_for(uint64_t bytes) const override {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return true;
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return free >= bytes + std::max<uint64_t>(before_size / 4, uint64_t{1} << 20);
  }
  [[nodiscard]] std::string errno_text(int err) const override { return undo::errno_text(err); }
  [[nodiscard]] Env& env() const override { return Env::of(settings.env); }
};

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::start(TableStore& store, const TableRef& table, std::string form,
                                          std::string button, const Settings& settings, bool redo, std::string caption,
                                          std::string shown) {
  if (!settings.enabled) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->table = as_named(table);
  impl->driver = &table_undo(table);
  impl->form = std::move(form);
  impl->button = std::move(button);
  impl->caption = std::move(caption);
  impl->shown = std::move(shown);
  impl->redo = redo;
  impl->settings = settings;
  impl->id = id_of(impl->table);
  struct stat st {};
  if (!impl->table.path.empty() && ::stat(impl->table.path.c_str(), &st) == 0)
    impl->before_size = static_cast<uint64_t>(st.st_size);
  impl->keeper = impl->driver->keeper(impl->table, store, *impl);
  return std::unique_ptr<Recorder>(new Recorder(std::move(impl)));
}

void Recorder::note(TableStore& store, size_t field) {
  Impl& m = *impl_;
  if (m.failure.empty()) m.check(m.keeper->note(store, field));
}

void Recorder::assigned(TableStore& store, size_t field, bool ok) {
  Impl& m = *impl_;
  if (m.failure.empty()) m.check(m.keeper->assigned(store, field, ok));
}

void Recorder::before_commit() {
  Impl& m = *impl_;
  if (m.failure.empty()) m.check(m.keeper->before_commit());
}

void Recorder::abandon() { impl_->discard(); }

void Recorder::Impl::keep(bool flush) {
  kept_done = true;
  bool changed = false;
  auto current = keeper->after(changed);
  if (!changed) {
    discard();
    return;
  }
  if (!current) fail(current.status().message());
  if (!failure.empty()) {
    discard();
    note = cannot_be_undone();
    return;
  }
  write_state(*current, flush);
}

void Recorder::Impl::write_state(const Identity& current, bool flush) {
  const std::string kept = keeper->kept();
  if (kept.empty()) return;
  struct stat st {};
  if (::stat((folder / kept).c_str(), &st) != 0) {
    fail(errno_text(errno));
    note = cannot_be_undone();
    return;
  }
  Entry e;
  e.table = table.path;
  e.uri = table.uri;
  e.schema = table.schema;
  e.name = table.table;
  e.form = form;
  e.button = button;
  e.caption = caption;
  e.redo = redo;
  e.time = static_cast<int64_t>(std::time(nullptr));
  e.size = static_cast<uint64_t>(st.st_size);
  e.after = current;
  e.folder = folder;
  e.id = id;
  e.kept = kept;
  // A kept file that holds the table's blocks from now on may not take the last of the disk.
  struct statvfs vfs {};
  if (keeper->holds_table_blocks() && ::statvfs(folder.c_str(), &vfs) == 0 &&
      static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < static_cast<uint64_t>(st.st_size)) {
    fail("there is not enough room on the table's disk to keep it as it was");
    note = cannot_be_undone();
    return;
  }
  if (Status s = write_manifest(e, env(), ".manifest", flush); !s) {
    fail(s.message());
    note = cannot_be_undone();
    return;
  }
  kept_state = std::move(e);
  flushed = flush;
  keeper->release();  // the kept file belongs to the manifest now
}

void Recorder::installed() {
  Impl& m = *impl_;
  if (m.keeper->kept_when_installed()) m.keep(false);
}

std::string Recorder::after_commit() {
  Impl& m = *impl_;
  if (!m.kept_done) m.keep(true);
  if (!m.note.empty() || !m.kept_state) return m.note;
  if (!m.flushed) {
    if (Status s = flush_manifest(*m.kept_state, m.env()); !s) {
      const Entry& e = *m.kept_state;
      m.env().unlink((e.folder / (e.id + ".manifest")).c_str());
      m.env().unlink((e.folder / e.kept).c_str());
      m.fail(s.message());
      return m.cannot_be_undone();
    }
  }
  // The state kept before this one, here or in the table's other folder, is replaced.
  remove_files(m.folder, m.id, m.kept_state->kept, false, m.env());
  for (const fs::path& f : candidate_folders(m.table, m.settings))
    if (f != m.folder) remove_files(f, m.id, "", true, m.env());
  enforce_cap(m.folder, m.settings.cap, m.id, m.env());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Finding, listing, forgetting

// An undo killed between writing its pending manifest and replacing the manifest with it: when
// the table is what the pending manifest says the undo left, the install happened and the
// pending manifest is the one; otherwise it never did, and the pending one and its file go.
void recover(const fs::path& folder, const std::string& id, const TableRef& table, Env& env) {
  const fs::path pending = folder / (id + ".pending");
  auto e = read_manifest(pending);
  if (!e) {
    env.unlink(pending.c_str());
    return;
  }
  auto now = table_undo(table).identity(table);
  if (is_of(*e, table) && now && *now == e->after) {
    if (env.rename(pending.c_str(), (folder / (id + ".manifest")).c_str()) == 0) {
      fsync_path(folder, true, env);
      remove_files(folder, id, e->kept, false, env);
    }
    return;
  }
  env.unlink(pending.c_str());
  env.unlink((folder / e->kept).c_str());
}

void clear_leftovers(const TableRef& table, const Settings& settings) {
  if (!table_undo(table).leaves_files()) return;
  const TableRef real = as_named(table);
  const std::string id = id_of(real);
  Env& env = Env::of(settings.env);
  for (const fs::path& f : candidate_folders(real, settings)) {
    // A killed undo's pending manifest is adopted or dropped first, as find() does: its link of
    // the table as it is now would otherwise stay a second name of the table.
    if (::access((f / (id + ".pending")).c_str(), F_OK) == 0) recover(f, id, real, env);
    // The pending manifest first: an undo that renames it over the manifest meanwhile leaves the
    // manifest naming the same file.
    std::string named[2];
    const char* suffix[2] = {".pending", ".manifest"};
    for (int i = 0; i < 2; ++i)
      if (auto e = read_manifest(f / (id + suffix[i]))) named[i] = e->kept;
    const std::string prefix = id + ".";
    std::error_code ec;
    for (fs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(prefix, 0) != 0 || name == named[0] || name == named[1]) continue;
      if (name == id + ".manifest" || name == id + ".pending") continue;
      env.unlink(it->path().c_str());
    }
  }
}

Result<Entry> find(const TableRef& table, const Settings& settings, std::string_view shown) {
  const TableRef real = as_named(table);
  const std::string id = id_of(real);
  for (const fs::path& f : candidate_folders(real, settings)) {
    if (real.path.empty()) adopt_old_server_state(f / ("server-" + id + ".undo"), f, Env::of(settings.env));
    if (::access((f / (id + ".pending")).c_str(), F_OK) == 0) recover(f, id, real, Env::of(settings.env));
    auto e = read_manifest(f / (id + ".manifest"));
    if (e && is_of(*e, real)) return e;
  }
  return Status::error("There is nothing to undo for table " +
                       in_quotes(shown.empty() ? display_name(table) : std::string(shown)) + ".");
}

Listing list(const fs::path& work, const Settings& settings, bool only_work) {
  Listing out;
  std::vector<fs::path> folders;
  if (!settings.user_dir.empty()) {
    folders.push_back(settings.user_dir);
    adopt_old_server_states(settings.user_dir, Env::of(settings.env));
  }
  const fs::path w = real_path(work);
  folders.push_back(w / kFolderName);
  std::error_code ec;
  for (const fs::path& f : folders)
    for (fs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".manifest") continue;
      auto e = read_manifest(it->path());
      if (!e || (only_work && (e->on_server() || e->table.parent_path() != w))) continue;
      // Only a table that is certainly gone (not one that cannot be reached just now) loses
      // its state: no undo could ever put it back where it was.
      struct stat st {};
      if (!e->on_server() && ::lstat(e->table.c_str(), &st) != 0 && errno == ENOENT) {
        remove_files(e->folder, e->id, "", true, Env::of(settings.env));
        fsync_path(e->folder, true, Env::of(settings.env));
        out.dropped.push_back(std::move(*e));
      } else {
        out.kept.push_back(std::move(*e));
      }
    }
  auto by_time = [](const Entry& a, const Entry& b) { return a.time < b.time; };
  std::sort(out.kept.begin(), out.kept.end(), by_time);
  std::sort(out.dropped.begin(), out.dropped.end(), by_time);
  return out;
}

Status forget(const TableRef& table, const Settings& settings, std::string_view shown) {
  auto e = find(table, settings, shown);
  if (!e) return e.status();
  remove_files(e->folder, e->id, "", true, Env::of(settings.env));
  fsync_path(e->folder, true, Env::of(settings.env));
  return Status::ok();
}

// ---------------------------------------------------------------------------------------------
// Undo

namespace {

Outcome refused(std::string message) { return {Outcome::Refused, {}, std::move(message)}; }

std::string what(const Entry& e) { return (e.redo ? "the undo of " : "") + title(e) + " of " + format_time(e.time); }

std::string changed_since(const std::string& shown, const Entry& e) {
  // A server table tells no time of its last change.
  const std::string at = e.on_server() ? "" : " at " + format_time(mtime_of(e.table)) + ",";
  return "Table " + in_quotes(shown) + " was changed" + at + " after " + what(e) + ". Nothing was undone.";
}

// One kept state being put back by its driver.
class PutBack final : public UndoPutBack {
 public:
  // `driver`: the server table's, which its put_back opens it by.
  PutBack(const Entry& e, const std::string& shown, const Settings& settings, std::shared_ptr<ServerDriver> driver)
      : e_(e), shown_(shown), settings_(settings), table_(e.ref()) {
    table_.server = std::move(driver);
  }

  [[nodiscard]] const TableRef& table() const override { return table_; }
  [[nodiscard]] const std::string& shown() const override { return shown_; }
  [[nodiscard]] fs::path kept() const override { return e_.folder / e_.kept; }
  [[nodiscard]] uint64_t kept_size() const override { return e_.size; }
  [[nodiscard]] const Identity& after() const override { return e_.after; }
  [[nodiscard]] bool keeping() const override { return settings_.enabled; }
  [[nodiscard]] std::string errno_text(int err) const override { return undo::errno_text(err); }
  [[nodiscard]] Env& env() const override { return Env::of(settings_.env); }
  Result<fs::path> new_file(std::string_view extension) override {
    return e_.folder / (e_.id + "." + random_hex8() + std::string(extension));
  }
  Status write_pending(const fs::path& kept, const Identity& leaves) override {
    Entry next = e_;
    next.redo = !e_.redo;
    next.time = static_cast<int64_t>(std::time(nullptr));
    next.after = leaves;
    next.kept = kept.filename().string();
    if (Status s = write_manifest(next, env(), ".pending"); !s) return s;
    pending_kept_ = next.kept;
    return Status::ok();
  }
  bool adopt_pending() override {
    if (env().rename((e_.folder / (e_.id + ".pending")).c_str(), (e_.folder / (e_.id + ".manifest")).c_str()) != 0)
      return false;
    fsync_path(e_.folder, true, env());
    remove_files(e_.folder, e_.id, pending_kept_, false, env());
    return true;
  }
  void drop_pending() override { env().unlink((e_.folder / (e_.id + ".pending")).c_str()); }
  void forget() override { remove_files(e_.folder, e_.id, "", true, env()); }
  std::unique_ptr<EditUndo> record(TableStore& store) override {
    return Recorder::start(store, table_, e_.form, e_.button, settings_, !e_.redo, e_.caption,
                           e_.on_server() ? shown_ : std::string());
  }

 private:
  const Entry& e_;
  const std::string& shown_;
  const Settings& settings_;
  TableRef table_;
  std::string pending_kept_;
};

}  // namespace

Outcome undo(const TableRef& table, const Settings& settings, std::string_view shown_as) {
  const std::string shown = shown_as.empty() ? display_name(table) : std::string(shown_as);
  struct stat st {};
  if (!table.path.empty() && ::stat(table.path.c_str(), &st) != 0 && errno == ENOENT)
    return refused("There is no table " + in_quotes(shown) + ".");
  auto e = find(table, settings, shown);
  if (!e) return refused(e.status().message());
  PutBack state(*e, shown, settings, table.server);
  const TableUndo& driver = table_undo(state.table());
  // A driver that compares under its own lock does so within put_back().
  if (driver.compared_first()) {
    auto now = driver.identity(state.table());
    if (!now) return refused("Table " + in_quotes(shown) + " does not open: " + now.status().message() + ".");
    if (!(*now == e->after)) return refused(changed_since(shown, *e));
  }
  const PutBackResult r = driver.put_back(state);
  switch (r.kind) {
    case PutBackResult::Done:
      return done(*e, shown, r.text);
    case PutBackResult::DoesNotOpen:
      return refused("Table " + in_quotes(shown) + " does not open: " + r.text);
    case PutBackResult::Cannot:
      return refused("Table " + in_quotes(shown) + " cannot be changed: " + r.text + " Nothing was undone.");
    case PutBackResult::Gone:
      return refused("The kept state of table " + in_quotes(shown) + " is gone. Nothing was undone.");
    case PutBackResult::Unknown:
      return refused("The undo of table " + in_quotes(shown) + " may or may not have been saved: " + r.text +
                     " Look at the table before you change it again.");
    case PutBackResult::Changed:
      break;
  }
  return refused(changed_since(shown, *e));
}

}  // namespace fu::undo
