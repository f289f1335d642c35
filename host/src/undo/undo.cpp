// Undo of the last conversion (undo.h). An undo folder holds, for each table it knows, one
// manifest `<id>.manifest` (id: 16 hex digits of a hash of the table's absolute path) and the file
// it names: `<id>.<8 hex>.dbf`, a hard link of the replaced table file, or `<id>.<8 hex>.values`,
// an SQLite file of old values. A manifest is written to `<id>.manifest.tmp`, fsynced and renamed
// into place, so it is whole or absent; files of an id that no manifest names are left by a
// killed process and removed by the next keep for that table.
#include "fu/host/undo.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "base/writer_thread.h"
#include "fu/host/ascii.h"
#include "fu/host/edit_signals.h"
#include "fu/host/failure.h"
#include "fu/host/text.h"
#include "sqlite/common.h"

namespace fu::undo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFolderName = ".fmtutil-undo";
constexpr size_t kChunk = size_t{1} << 20;  // old values are written in pieces of this size

using text::in_quotes;

// The extension matched without regard to ASCII case, whatever the locale.
bool is_dbf(const fs::path& p) { return ascii::equal_fold(p.extension().string(), ".dbf"); }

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

// 16 hex digits of a hash of the table's absolute path.
std::string id_of(const fs::path& table) { return hash_hex(table.string()); }

// The random part of a kept file's name.
std::string random_hex8() { return random_hex(8); }

// A `.dbf`'s identity and times. A `.db`'s file alone (device and inode; its size, for the room
// its old values may take): what it holds is known only through a connection (db_identity).
Result<Identity> identity_of(const fs::path& table) {
  struct stat st {};
  if (::stat(table.c_str(), &st) != 0) return Status::error(std::strerror(errno));
  Identity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), 0,
              0};
  if (is_dbf(table)) id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// A `.db`'s identity: its file, and the digest of what its table holds (TableStore::content_digest).
Result<Identity> db_identity(const fs::path& table, uint64_t digest) {
  auto id = identity_of(table);
  if (!id) return id;
  id->size = 0;
  id->digest = digest;
  return id;
}

// The same, read now through a connection of the table's own (which rolls back a journal that
// a process killed in its commit left, as every reader of the database does).
Result<Identity> db_identity_now(const fs::path& table) {
  auto store = open_store(table);
  if (!store) return store.status();
  auto digest = (*store)->content_digest();
  if (!digest) return digest.status();
  return db_identity(table, *digest);
}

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
// filesystem, else the one beside the table.
fs::path folder_for(const fs::path& table, const Settings& settings) {
  struct stat st {};
  dev_t dev{};
  if (!settings.user_dir.empty() && ::stat(table.c_str(), &st) == 0 && device_of(settings.user_dir, dev) &&
      dev == st.st_dev)
    return settings.user_dir;
  return dir_of(table) / kFolderName;
}

std::vector<fs::path> candidate_folders(const fs::path& table, const Settings& settings) {
  std::vector<fs::path> v;
  if (!settings.user_dir.empty()) v.push_back(settings.user_dir);
  v.push_back(dir_of(table) / kFolderName);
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
    e.table = kv.at("table");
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
Status write_manifest(const Entry& e, const char* suffix = ".manifest", bool flush = true) {
  using std::to_string;
  const std::string text =
      "table=" + escape(e.table.string()) + "\nform=" + escape(e.form) + "\nbutton=" + escape(e.button) +
      "\ncaption=" + escape(e.caption) + "\nredo=" + (e.redo ? "1" : "0") + "\ntime=" + to_string(e.time) +
      "\nsize=" + to_string(e.size) + "\nkept=" + escape(e.kept) + "\nafter=" + to_string(e.after.dev) + ' ' +
      to_string(e.after.ino) + ' ' + to_string(e.after.size) + ' ' + to_string(e.after.mtime_ns) + ' ' +
      to_string(e.after.digest) + "\n";
  const fs::path tmp = e.folder / (e.id + suffix + ".tmp");
  const fs::path dst = e.folder / (e.id + suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::error(errno_text(errno));
  int err = pwrite_all(fd, text.data(), text.size(), 0);
  if (err == 0) {
    if (flush)
      err = ::fsync(fd) == 0 ? 0 : errno;
    else
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  bool ok = err == 0;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Status::error(errno_text(err));
  }
  if (flush) fsync_path(e.folder, true);
  return Status::ok();
}

// The flushes write_manifest(e, ..., false) left out.
Status flush_manifest(const Entry& e) {
  if (const int err = fsync_path(e.folder / (e.id + ".manifest")); err != 0) return Status::error(errno_text(err));
  fsync_path(e.folder, true);
  return Status::ok();
}

// Removes the files of `id` in `folder` other than `keep` (and, unless `manifest_too`, its
// manifest).
void remove_files(const fs::path& folder, const std::string& id, const std::string& keep, bool manifest_too) {
  std::error_code ec;
  const std::string prefix = id + ".";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name == keep) continue;
    if (!manifest_too && name == id + ".manifest") continue;
    ::unlink(it->path().c_str());
  }
}

// Drops the oldest states of `folder` until what it holds is within the cap; `newest` stays.
void enforce_cap(const fs::path& folder, uint64_t cap, const std::string& newest) {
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
    remove_files(folder, e.id, "", true);
    total -= e.size;
  }
}

// An old value as the old-values file holds it, in pieces of about 1 MiB (one row each): the key
// less the key before it in the piece (zigzag varint), the field (varint), the length (varint),
// then the field as the store gave it (TableStore::stored).
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

bool get_varint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

struct OldValue {
  int64_t key = 0;
  uint32_t field = 0;
  std::string stored;
};

// Reads an old-values file one chunk at a time, so that an undo's memory stays flat.
class ValueReader {
 public:
  ValueReader() = default;
  ~ValueReader() { close(); }
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  bool open(const fs::path& file) {
    return sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db_, "SELECT data FROM chunk ORDER BY rowid", -1, &st_, nullptr) == SQLITE_OK;
  }
  void close() {
    if (st_) sqlite3_finalize(st_);
    st_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  // The next old value into `o`: true, or false at the end; a failed Status when the file is
  // damaged.
  Result<bool> next(OldValue& o) {
    while (rest_.empty()) {
      int rc = sqlite3_step(st_);
      if (rc == SQLITE_DONE) return false;
      if (rc != SQLITE_ROW) return Status::error("the kept values cannot be read.");
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, 0));
      chunk_.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, 0)));
      rest_ = chunk_;
      key_ = 0;
    }
    uint64_t delta = 0, field = 0, n = 0;
    if (!get_varint(rest_, delta) || !get_varint(rest_, field) || !get_varint(rest_, n) || rest_.size() < n ||
        field > UINT32_MAX)
      return Status::error("the kept values are damaged.");
    key_ = static_cast<int64_t>(static_cast<uint64_t>(key_) + static_cast<uint64_t>(unzigzag(delta)));
    o.key = key_;
    o.field = static_cast<uint32_t>(field);
    o.stored.assign(rest_.data(), n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::string chunk_;
  std::string_view rest_;
  int64_t key_ = 0;
};

std::string display_name(const fs::path& table) { return table.filename().string(); }

}  // namespace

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

// ---------------------------------------------------------------------------------------------
// Recorder

struct Recorder::Impl {
  fs::path table;
  bool db = false;
  std::string form, button, caption;
  bool redo = false;
  Settings settings;
  std::string failure;  // why this edit cannot be undone ("" while it can)
  fs::path folder;
  std::string id, kept;  // the kept file's name within folder
  Identity before;
  TableStore* store = nullptr;  // `.db`: the store the edit's assignments were noted on
  bool linked = false;
  int link_slot = -1;  // the link among the files the signal handlers remove (edit_signals.h)
  // `.db`: the old values, written in chunks to an SQLite file.
  sqlite3* values = nullptr;
  sqlite3_stmt* insert = nullptr;
  int values_fd = -1;  // the values file, for its writeback and its fdatasync
  std::string buffer;
  bool any = false;
  int64_t last_key = 0;
  size_t last_field = SIZE_MAX;
  // The field note() read, until assigned() knows whether the assignment changed it.
  bool pending = false;
  int64_t pending_key = 0;
  size_t pending_field = 0;
  std::string pending_old, now;
  int64_t chunk_key = 0;  // the key before, within the piece in hand (keys are kept as differences)
  // Writes the pieces beside the scan (write_piece); folder, kept and the values file are its own
  // until finish_pieces() has waited for it.
  std::unique_ptr<WriterThread<std::string>> pieces;
  // Once keep() has run: the state its manifest names (kept and linked are then the manifest's),
  // whether that manifest is on the disk yet, and the text to show when nothing could be kept.
  bool kept_done = false;
  std::optional<Entry> kept_state;
  bool flushed = false;
  std::string note;

  ~Impl() { discard(); }

  // Writes the manifest of the edit just committed (flushed, or left to the commit's own flush).
  void keep(bool flush);
  void keep_db();
  void write_state(const Identity& current, bool flush);
  // The text to show when this edit cannot be undone, with the reason kept in `failure`.
  [[nodiscard]] std::string cannot_be_undone() const {
    return "This conversion of table " + in_quotes(display_name(table)) + " cannot be undone: " + failure + ".";
  }

  // Waits for the pieces handed over; false (and this edit cannot be undone) when one failed.
  bool finish_pieces() {
    if (!pieces) return failure.empty();
    Status s = pieces->drain();
    pieces.reset();
    if (!s) fail(s.message());
    return s.is_ok();
  }

  void close_values() {
    if (insert) sqlite3_finalize(insert);
    insert = nullptr;
    if (values) sqlite3_close(values);
    values = nullptr;
    // Closed after SQLite's own descriptor: closing a descriptor drops the process's locks on the
    // file.
    if (values_fd >= 0) ::close(values_fd);
    values_fd = -1;
  }

  void discard() {
    pieces.reset();
    close_values();
    if (!kept.empty() && (linked || db)) ::unlink((folder / kept).c_str());
    release_temp_path(link_slot);
    link_slot = -1;
    // A folder beside the table that holds nothing goes too: a failed edit leaves nothing behind.
    if (!folder.empty() && folder.filename() == kFolderName) ::rmdir(folder.c_str());
    linked = false;
    kept.clear();
    buffer.clear();
  }

  void fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    discard();
  }

  // The user's folder when it is on the table's filesystem and can be made there; else the one
  // beside the table (whose directory the edit writes in any case).
  Status choose_folder() {
    if (!folder.empty()) return Status::ok();
    fs::path f = folder_for(table, settings);
    if (!make_folder(f)) {
      const int err = errno;
      f = dir_of(table) / kFolderName;
      if (!make_folder(f)) return Status::error(errno_text(err));
    }
    folder = f;
    return Status::ok();
  }
  bool open_folder() {
    Status s = choose_folder();
    if (!s) fail(s.message());
    return s.is_ok();
  }

  // Old values are kept only while the disk keeps room for the edit itself: a quarter of the
  // table (what its changes may add to the copy), at least 1 MiB, beyond the piece.
  [[nodiscard]] bool room_for(size_t piece) const {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return true;
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return free >= piece + std::max<uint64_t>(before.size / 4, uint64_t{1} << 20);
  }

  // Hands the piece in hand to the writer thread (started with the first one).
  void flush_chunk() {
    if (buffer.empty() || !failure.empty()) return;
    if (!pieces)
      pieces = std::make_unique<WriterThread<std::string>>(1, [this](std::string& piece) {
        Status s = write_piece(piece);
        piece.clear();
        return s;
      });
    if (Status s = pieces->submit(buffer); !s) {
      pieces.reset();
      fail(s.message());
      return;
    }
    buffer.clear();
    chunk_key = 0;
  }

  // On the writer thread: the piece into the values file (made with the first piece).
  Status write_piece(const std::string& piece) {
    if (Status s = choose_folder(); !s) return s;
    if (!room_for(piece.size())) return Status::error(errno_text(ENOSPC));
    if (!values) {
      kept = id + "." + random_hex8() + ".values";
      const fs::path p = folder / kept;
      int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        int err = errno;
        kept.clear();
        return Status::error(errno_text(err));
      }
      values_fd = fd;
      // Each piece is its own transaction without journal or sync: a piece reaches the file at
      // once, is started on its way to the disk, and the one fdatasync before the edit's commit
      // finds little left to write.
      if (sqlite3_open_v2(p.c_str(), &values, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(values, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE chunk(data BLOB)",
                       nullptr, nullptr, nullptr) != SQLITE_OK ||
          sqlite3_prepare_v2(values, "INSERT INTO chunk(data) VALUES (?1)", -1, &insert, nullptr) != SQLITE_OK)
        return Status::error(values ? sqlite3_errmsg(values) : "the old values cannot be written");
    }
    sqlite3_reset(insert);
    sqlite3_bind_blob(insert, 1, piece.data(), static_cast<int>(piece.size()), SQLITE_STATIC);
    int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE)
      return Status::error((rc & 0xff) == SQLITE_FULL ? errno_text(ENOSPC) : std::string(sqlite3_errmsg(values)));
    ::sync_file_range(values_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return Status::ok();
  }
};

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recorder::~Recorder() = default;

std::unique_ptr<Recorder> Recorder::start(const fs::path& table, std::string form, std::string button,
                                          const Settings& settings, bool redo, std::string caption) {
  if (!settings.enabled) return nullptr;
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  impl->table = fs::canonical(table, ec);
  if (ec) impl->table = fs::absolute(table);
  impl->db = !is_dbf(table);
  impl->form = std::move(form);
  impl->button = std::move(button);
  impl->caption = std::move(caption);
  impl->redo = redo;
  impl->settings = settings;
  impl->id = id_of(impl->table);
  if (auto id = identity_of(impl->table)) impl->before = *id;
  return std::unique_ptr<Recorder>(new Recorder(std::move(impl)));
}

void Recorder::note(TableStore& store, size_t field) {
  Impl& m = *impl_;
  m.store = &store;
  m.pending = false;
  if (!m.db || !m.failure.empty()) return;
  Result<int64_t> key = store.record_key();
  if (!key) {
    m.fail("the records of the table have no key");
    return;
  }
  if (*key == m.last_key && field == m.last_field) return;  // the first old value is the one kept
  if (Status s = store.stored(field, m.pending_old); !s) {
    m.fail("the old value of record " + std::to_string(store.record_number()) + " could not be read");
    return;
  }
  m.pending = true;
  m.pending_key = *key;
  m.pending_field = field;
}

void Recorder::assigned(TableStore& store, size_t field, bool ok) {
  Impl& m = *impl_;
  if (!m.pending || field != m.pending_field) return;
  m.pending = false;
  if (!ok || !m.failure.empty()) return;
  if (store.stored(field, m.now) && m.now == m.pending_old) return;  // unchanged
  m.last_key = m.pending_key;
  m.last_field = field;
  // The difference wraps as unsigned arithmetic does: rowids span the whole int64 range.
  put_varint(m.buffer,
             zigzag(static_cast<int64_t>(static_cast<uint64_t>(m.pending_key) - static_cast<uint64_t>(m.chunk_key))));
  put_varint(m.buffer, field);
  put_varint(m.buffer, m.pending_old.size());
  m.buffer += m.pending_old;
  m.chunk_key = m.pending_key;
  m.any = true;
  if (m.buffer.size() >= kChunk) m.flush_chunk();
}

void Recorder::before_commit() {
  Impl& m = *impl_;
  if (!m.failure.empty()) return;
  if (m.db) {
    if (!m.any) return;
    m.flush_chunk();
    if (!m.finish_pieces() || !m.values) return;
    if (::fdatasync(m.values_fd) != 0) {
      m.fail(errno_text(errno));
      return;
    }
    // The file's name becomes durable with the manifest that names it (write_manifest syncs the
    // folder); a file no manifest names is a leftover either way.
    m.close_values();
    return;
  }
  if (!m.open_folder()) return;
  m.kept = m.id + "." + random_hex8() + ".dbf";
  // Registered first: a signal from here to the commit's rename removes the link with the
  // table's copy; after that the signal waits for the manifest (DbfStore::commit), which
  // releases it.
  const fs::path link = m.folder / m.kept;
  m.link_slot = register_temp_path(link.c_str());
  if (::link(m.table.c_str(), link.c_str()) != 0) {
    int err = errno;
    release_temp_path(m.link_slot);
    m.link_slot = -1;
    m.kept.clear();
    m.fail(errno_text(err));
    return;
  }
  m.linked = true;  // durable with its manifest, as the old values are
}

void Recorder::abandon() { impl_->discard(); }

void Recorder::Impl::keep(bool flush) {
  kept_done = true;
  if (db) {
    keep_db();
    return;
  }
  auto current = identity_of(table);
  const bool changed = !current || !(*current == before);
  if (!current) fail("the table is not where it was");
  if (changed && !failure.empty()) {
    discard();
    note = cannot_be_undone();
    return;
  }
  if (!changed) {
    discard();
    return;
  }
  write_state(*current, flush);
}

void Recorder::Impl::keep_db() {
  // The table as the commit left it: its digest, taken in the edit just before the commit.
  const std::optional<uint64_t> digest = store ? store->committed_digest() : std::nullopt;
  Result<Identity> current = digest ? db_identity(table, *digest) : Result<Identity>(Status::error(""));
  if (!any) {
    discard();
    // An edit that changed no value may still have been made on a file that replaced the one
    // converted last, with the same records: the state kept before still applies, to the file
    // as it is now.
    if (current)
      if (auto e = find(table, settings); e && e->after.digest == current->digest && !(e->after == *current)) {
        e->after = *current;
        (void)write_manifest(*e);
      }
    return;
  }
  if (!current)
    fail(::access(table.c_str(), F_OK) != 0 ? "the table is not where it was"
                                            : "what the table holds could not be read");
  if (!failure.empty()) {
    discard();
    note = cannot_be_undone();
    return;
  }
  write_state(*current, true);
}

void Recorder::Impl::write_state(const Identity& current, bool flush) {
  if (kept.empty()) return;
  struct stat st {};
  if (::stat((folder / kept).c_str(), &st) != 0) {
    fail(errno_text(errno));
    note = cannot_be_undone();
    return;
  }
  Entry e;
  e.table = table;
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
  // The kept table holds its blocks from now on: it may not take the last of the disk.
  struct statvfs vfs {};
  if (!db && ::statvfs(folder.c_str(), &vfs) == 0 &&
      static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < static_cast<uint64_t>(st.st_size)) {
    fail("there is not enough room on the table's disk to keep it as it was");
    note = cannot_be_undone();
    return;
  }
  if (Status s = write_manifest(e, ".manifest", flush); !s) {
    fail(s.message());
    note = cannot_be_undone();
    return;
  }
  kept_state = std::move(e);
  flushed = flush;
  kept.clear();  // it belongs to the manifest now
  linked = false;
  release_temp_path(link_slot);
  link_slot = -1;
}

void Recorder::installed() {
  Impl& m = *impl_;
  if (!m.db) m.keep(false);
}

std::string Recorder::after_commit() {
  Impl& m = *impl_;
  if (!m.kept_done) m.keep(true);
  if (!m.note.empty() || !m.kept_state) return m.note;
  if (!m.flushed) {
    if (Status s = flush_manifest(*m.kept_state); !s) {
      const Entry& e = *m.kept_state;
      ::unlink((e.folder / (e.id + ".manifest")).c_str());
      ::unlink((e.folder / e.kept).c_str());
      m.fail(s.message());
      return m.cannot_be_undone();
    }
  }
  // The state kept before this one, here or in the table's other folder, is replaced.
  remove_files(m.folder, m.id, m.kept_state->kept, false);
  for (const fs::path& f : candidate_folders(m.table, m.settings))
    if (f != m.folder) remove_files(f, m.id, "", true);
  enforce_cap(m.folder, m.settings.cap, m.id);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Finding, listing, forgetting

// An undo killed between writing its pending manifest and replacing the manifest with it: when
// the table is what the pending manifest says the undo left, the install happened and the
// pending manifest is the one; otherwise it never did, and the pending one and its file go.
void recover(const fs::path& folder, const std::string& id, const fs::path& table) {
  const fs::path pending = folder / (id + ".pending");
  auto e = read_manifest(pending);
  if (!e) {
    ::unlink(pending.c_str());
    return;
  }
  auto now = is_dbf(table) ? identity_of(table) : db_identity_now(table);
  if (e->table == table && now && *now == e->after) {
    if (::rename(pending.c_str(), (folder / (id + ".manifest")).c_str()) == 0) {
      fsync_path(folder, true);
      remove_files(folder, id, e->kept, false);
    }
    return;
  }
  ::unlink(pending.c_str());
  ::unlink((folder / e->kept).c_str());
}

void clear_leftovers(const fs::path& table, const Settings& settings) {
  if (!is_dbf(table)) return;
  std::error_code ec;
  fs::path real = fs::canonical(table, ec);
  if (ec) real = fs::absolute(table);
  const std::string id = id_of(real);
  for (const fs::path& f : candidate_folders(real, settings)) {
    // A killed undo's pending manifest is adopted or dropped first, as find() does: its link of
    // the table as it is now would otherwise stay a second name of the table.
    if (::access((f / (id + ".pending")).c_str(), F_OK) == 0) recover(f, id, real);
    // The pending manifest first: an undo that renames it over the manifest meanwhile leaves the
    // manifest naming the same file.
    std::string named[2];
    const char* suffix[2] = {".pending", ".manifest"};
    for (int i = 0; i < 2; ++i)
      if (auto e = read_manifest(f / (id + suffix[i]))) named[i] = e->kept;
    const std::string prefix = id + ".";
    for (fs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(prefix, 0) != 0 || name == named[0] || name == named[1]) continue;
      if (name == id + ".manifest" || name == id + ".pending") continue;
      ::unlink(it->path().c_str());
    }
  }
}

Result<Entry> find(const fs::path& table, const Settings& settings, std::string_view shown) {
  std::error_code ec;
  fs::path real = fs::canonical(table, ec);
  if (ec) real = fs::absolute(table);
  const std::string id = id_of(real);
  for (const fs::path& f : candidate_folders(real, settings)) {
    if (::access((f / (id + ".pending")).c_str(), F_OK) == 0) recover(f, id, real);
    auto e = read_manifest(f / (id + ".manifest"));
    if (e && e->table == real) return e;
  }
  return Status::error("There is nothing to undo for table " +
                       in_quotes(shown.empty() ? display_name(table) : std::string(shown)) + ".");
}

Listing list(const fs::path& work, const Settings& settings, bool only_work) {
  Listing out;
  std::vector<fs::path> folders;
  if (!settings.user_dir.empty()) folders.push_back(settings.user_dir);
  std::error_code ec;
  fs::path w = fs::canonical(work, ec);
  if (ec) w = fs::absolute(work);
  folders.push_back(w / kFolderName);
  for (const fs::path& f : folders)
    for (fs::directory_iterator it(f, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".manifest") continue;
      auto e = read_manifest(it->path());
      if (!e || (only_work && e->table.parent_path() != w)) continue;
      // Only a table that is certainly gone (not one that cannot be reached just now) loses
      // its state: no undo could ever put it back where it was.
      struct stat st {};
      if (::lstat(e->table.c_str(), &st) != 0 && errno == ENOENT) {
        remove_files(e->folder, e->id, "", true);
        fsync_path(e->folder, true);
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

Status forget(const fs::path& table, const Settings& settings) {
  auto e = find(table, settings);
  if (!e) return e.status();
  remove_files(e->folder, e->id, "", true);
  fsync_path(e->folder, true);
  return Status::ok();
}

// ---------------------------------------------------------------------------------------------
// Undo

namespace {

Outcome refused(std::string message) { return {Outcome::Refused, {}, std::move(message)}; }

std::string what(const Entry& e) { return (e.redo ? "the undo of " : "") + title(e) + " of " + format_time(e.time); }

std::string changed_since(const std::string& shown, const Entry& e) {
  return "Table " + in_quotes(shown) + " was changed at " + format_time(mtime_of(e.table)) + ", after " + what(e) +
         ". Nothing was undone.";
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

Outcome undo_dbf(const Entry& e, const std::string& shown, const Settings& settings) {
  const Status busy = failure_status(Failure::Busy);
  int fd = ::open(e.table.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refused("Table " + in_quotes(shown) + " does not open: " + std::strerror(errno) + ".");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string cannot = "Table " + in_quotes(shown) + " cannot be changed: ";
  if (::access(e.table.c_str(), W_OK) != 0 || ::access(dir_of(e.table).c_str(), W_OK) != 0)
    return refused(cannot + "the table is read-only. Nothing was undone.");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refused(cannot + busy.message() + " Nothing was undone.");
  // With the lock held: the path still names the file the conversion left.
  auto now = identity_of(e.table);
  struct stat mine {};
  if (!now || !(*now == e.after) || ::fstat(fd, &mine) != 0 || mine.st_ino != e.after.ino)
    return refused(changed_since(shown, e));
  const fs::path kept = e.folder / e.kept;
  auto restored = identity_of(kept);  // a rename changes no part of it: the table after the undo
  if (!restored || restored->size != e.size)
    return refused("The kept state of table " + in_quotes(shown) + " is gone. Nothing was undone.");
  // The table as it is now is linked into the folder (the redo's state), the manifest the undo
  // leaves is written as pending, the kept file is renamed over the table (one atomic, durable
  // install) and the pending manifest over the old one. A process killed in between leaves a
  // pending manifest that recover() adopts or drops by what the table is.
  Entry next = e;
  next.redo = !e.redo;
  next.time = static_cast<int64_t>(std::time(nullptr));
  next.after = *restored;
  next.kept = e.id + "." + random_hex8() + ".dbf";
  std::string note;
  bool keep = settings.enabled;
  if (keep && ::link(e.table.c_str(), (e.folder / next.kept).c_str()) != 0) {
    note = errno_text(errno);
    keep = false;
  }
  if (keep) {
    if (Status s = write_manifest(next, ".pending"); !s) {
      ::unlink((e.folder / next.kept).c_str());
      note = s.message();
      keep = false;
    }
  }
  if (::rename(kept.c_str(), e.table.c_str()) != 0) {
    int err = errno;
    if (keep) {
      ::unlink((e.folder / (e.id + ".pending")).c_str());
      ::unlink((e.folder / next.kept).c_str());
    }
    return refused(cannot + errno_text(err) + ". Nothing was undone.");
  }
  fsync_path(dir_of(e.table), true);
  if (keep && ::rename((e.folder / (e.id + ".pending")).c_str(), (e.folder / (e.id + ".manifest")).c_str()) == 0) {
    fsync_path(e.folder, true);
    remove_files(e.folder, e.id, next.kept, false);
  } else {
    remove_files(e.folder, e.id, "", true);
  }
  const std::string again = note.empty() ? ""
                                         : "It cannot be undone again: this conversion of table " + in_quotes(shown) +
                                               " cannot be undone: " + note + ".";
  return done(e, shown, again);
}

Outcome undo_db(const Entry& e, const std::string& shown, const Settings& settings) {
  ValueReader values;
  if (!values.open(e.folder / e.kept))
    return refused("The kept state of table " + in_quotes(shown) + " is gone. Nothing was undone.");
  auto store = open_store(e.table);
  if (!store) return refused("Table " + in_quotes(shown) + " does not open: " + store.status().message());
  TableStore& t = **store;
  const std::string cannot = "Table " + in_quotes(shown) + " cannot be changed: ";
  if (Status s = t.begin_edit(); !s) return refused(cannot + s.message() + " Nothing was undone.");
  // With the write lock held, through the edit's connection: what the table holds now.
  auto digest = t.content_digest();
  auto now = digest ? db_identity(e.table, *digest) : Result<Identity>(digest.status());
  if (!now || !(*now == e.after)) {
    t.rollback();
    return refused(changed_since(shown, e));
  }
  auto rec = Recorder::start(e.table, e.form, e.button, settings, !e.redo, e.caption);
  auto fail = [&](const std::string& why) {
    t.rollback();
    if (rec) rec->abandon();
    return refused(cannot + why + " Nothing was undone.");
  };
  // The old values lie in rowid order, as the conversion's scan met them: one pass over the table
  // puts each back into its record.
  OldValue o;
  auto more = values.next(o);
  if (Status s = t.rewind(); !s) return fail(s.message());
  while (more && *more && !t.at_end()) {
    auto key = t.record_key();
    if (!key) return fail(key.status().message());
    if (o.key < *key) break;  // a record that is gone, or values out of order
    for (; more && *more && o.key == *key; more = values.next(o)) {
      if (o.field >= t.fields().size()) return fail("the table's fields are not those it had.");
      if (rec) rec->note(t, o.field);
      Status s = t.restore(o.field, o.stored);
      if (rec) rec->assigned(t, o.field, s.is_ok());
      if (!s) return fail(s.message());
    }
    if (Status s = t.advance(); !s) return fail(s.message());
  }
  if (!more) return fail(more.status().message());
  if (*more) return fail("a record the conversion changed is gone.");
  values.close();
  if (rec) rec->before_commit();
  Status s = t.commit();
  if (!s && s.kind() != Failure::NotDurable) {
    if (rec) rec->abandon();
    return refused(cannot + s.message() + " Nothing was undone.");
  }
  // Past this point the table holds the undo, durable or not: its redo is kept all the same.
  std::string note = rec ? rec->after_commit() : std::string();
  if (!rec) remove_files(e.folder, e.id, "", true);
  if (!note.empty()) note = "It cannot be undone again: " + note;
  if (!s)
    note = "It may not be on the disk: " + s.message() + " A power failure now could undo it." +
           (note.empty() ? "" : " " + note);
  return done(e, shown, note);
}

}  // namespace

Outcome undo(const fs::path& table, const Settings& settings, std::string_view shown_as) {
  const std::string shown = shown_as.empty() ? display_name(table) : std::string(shown_as);
  struct stat st {};
  if (::stat(table.c_str(), &st) != 0 && errno == ENOENT) return refused("There is no table " + in_quotes(shown) + ".");
  auto e = find(table, settings, shown);
  if (!e) return refused(e.status().message());
  // A `.db` is compared once its undo holds the write lock (undo_db).
  if (!is_dbf(e->table)) return undo_db(*e, shown, settings);
  auto now = identity_of(e->table);
  if (!now) return refused("Table " + in_quotes(shown) + " does not open: " + now.status().message() + ".");
  if (!(*now == e->after)) return refused(changed_since(shown, *e));
  return undo_dbf(*e, shown, settings);
}

}  // namespace fu::undo
