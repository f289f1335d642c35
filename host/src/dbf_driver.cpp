// The DBF driver: a TableStore over an xBase file (layout in dbf_format.h).
//
// Edits never write the table file. begin_edit() takes flock(LOCK_EX) on the table, makes sure
// the path still names the file that was locked, and creates a temporary file beside it
// (".<name>.<random>.fmtutil-tmp", mode of the table). Changed records go through the block
// buffer into the temporary file; commit() completes it with every untouched range of the
// original, sets the header's date of last update, fsyncs it and renames it over the table,
// then fsyncs the directory. Readers thus see the old file or the new one, never a mixture.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "dbf_file.h"
#include "dbf_format.h"
#include "dbf_memo.h"
#include "dbf_store.h"
#include "fu/host/bytes.h"
#include "release_file.h"
#include "temp_name.h"

namespace fu {
namespace dbf {
namespace {

// One checkpoint (physical index of a live record) per this many live records.
constexpr uint64_t kCheckpointEvery = 1024;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The table as last opened: its file, header, converter and memo file.
struct Table {
  Fd fd;
  struct stat st {};
  std::string head;  // the header's bytes
  Header header;
  std::optional<Codec> codec;
  std::optional<MemoFile> memo;
  std::vector<FieldInfo> visible;
  std::vector<size_t> visible_field;  // index into header.fields of each visible field
};

Result<Table> load_table(const std::filesystem::path& path) {
  Table t;
  t.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (t.fd.fd < 0) {
    int err = errno;
    if (err == ENOENT) return Status::error("the file does not exist");
    return Status::error("the file cannot be opened (" + std::string(std::strerror(err)) + ")");
  }
  if (::fstat(t.fd.fd, &t.st) != 0) return Status::error("the file cannot be read");
  if (!S_ISREG(t.st.st_mode)) return Status::error("it is not a regular file");
  uint64_t size = static_cast<uint64_t>(t.st.st_size);
  t.head.resize(static_cast<size_t>(std::min<uint64_t>(size, 65536)));
  if (!read_all(t.fd.fd, t.head.data(), t.head.size(), 0)) return Status::error("the file cannot be read");
  auto h = parse_header(t.head, size);
  if (!h) return h.status();
  t.header = std::move(*h);
  t.head.resize(t.header.header_length);
  auto codec = Codec::open(t.header.language_driver);
  if (!codec) return codec.status();
  t.codec.emplace(std::move(*codec));
  for (size_t i = 0; i < t.header.fields.size(); ++i) {
    Field& f = t.header.fields[i];
    f.info.name = t.codec->decode(f.info.name);
    if (f.hidden) continue;
    t.visible.push_back(f.info);
    t.visible_field.push_back(i);
  }
  if (t.header.needs_memo) {
    auto memo = MemoFile::open(path, t.header);
    if (!memo) return memo.status();
    t.memo.emplace(std::move(*memo));
  }
  return t;
}

// The record index of the table file indexed last in this process, by the file's identity
// (device, inode, size, modification and change times; any change to a file gives it a new change
// time): a table view opened on the table an edit has just written and indexed need not read it
// all again to count its records.
struct IndexMemo {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  uint64_t live = 0;
  bool has_deleted = false;
  std::vector<uint64_t> checkpoints;

  [[nodiscard]] bool is_of(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

std::mutex g_memo_mutex;
IndexMemo g_memo;  // guarded by g_memo_mutex

class DbfStore final : public TableStore {
 public:
  DbfStore(std::filesystem::path path, Table t, OpenOptions options)
      : path_(std::move(path)), options_(std::move(options)) {
    adopt(std::move(t));
  }
  ~DbfStore() override {
    if (editing_) rollback();
  }

  const std::vector<FieldInfo>& fields() const override { return t_.visible; }

  uint64_t record_count() const override {
    if (!indexed_ && !recall_index()) build_index();
    return live_;
  }

  Status rewind() override {
    if (Status s = sync(); !s) return s;
    phys_ = 0;
    number_ = 1;
    // A scan from here to the end sees every deletion flag: it builds the index on the way.
    scan_ = Scan{};
    scan_.indexing = !indexed_;
    return seek_live();
  }

  bool at_end() const override { return phys_ >= t_.header.record_count; }

  Status advance() override {
    if (at_end()) return Status::ok();
    if (Status s = sync(); !s) return s;
    ++phys_;
    ++number_;
    return seek_live();
  }

  uint64_t record_number() const override { return number_; }

  Result<Value> get(size_t field) override {
    if (field >= t_.visible_field.size()) return Status::error("there is no field " + std::to_string(field + 1));
    if (at_end()) return Value::blank(t_.visible[field].data_type);
    return decode(t_.header.fields[t_.visible_field[field]], record());
  }

  Status read(size_t field, Value& into) override {
    if (field >= t_.visible_field.size() || at_end()) return TableStore::read(field, into);
    const Field& f = t_.header.fields[t_.visible_field[field]];
    if (f.null_bit >= 0 || f.info.data_type == DataType::Memo || f.info.data_type == DataType::Binary)
      return TableStore::read(field, into);
    return decode_field_into(f, record().substr(f.offset, static_cast<size_t>(f.info.width)), *t_.codec, into);
  }

  Status begin_edit() override;
  bool editing() const override { return editing_; }
  Status set(size_t field, const Value& v) override;
  Status commit() override;
  void rollback() override;

  Result<std::vector<Value>> read_record(uint64_t index) override;

 private:
  void adopt(Table t) {
    t_ = std::move(t);
    file_ = BlockFile(t_.fd.fd, static_cast<uint64_t>(t_.st.st_size), options_.block_size);
    own_.assign(t_.header.record_length, ' ');
    rec_ = own_.data();
    indexed_ = false;
    checkpoints_.clear();
    live_ = 0;
    scan_ = Scan{};
    phys_ = 0;
    number_ = 1;
    rec_dirty_ = false;
  }

  uint64_t record_offset(uint64_t phys) const {
    return t_.header.header_length + phys * static_cast<uint64_t>(t_.header.record_length);
  }

  std::string_view record() const { return {rec_, own_.size()}; }

  // Points rec_ at record phys_: in the block buffer, or (when it straddles two blocks) in a
  // copy in own_.
  Status load_record() {
    auto p = file_.span(record_offset(phys_), own_.size());
    if (!p) return p.status();
    rec_ = *p ? *p : own_.data();
    if (!*p) return file_.read(record_offset(phys_), own_.data(), own_.size());
    return Status::ok();
  }

  // After reading elsewhere in the file: rec_ points at the current record again.
  void reload_record() {
    if (at_end() || !load_record()) rec_ = own_.data();
  }

  // Positions on the first live record at or after phys_, pointing rec_ at it.
  Status seek_live() {
    while (phys_ < t_.header.record_count) {
      if (Status s = load_record(); !s) return fail(s);
      if (rec_[0] != '*') {
        if (scan_.indexing) {
          if (scan_.live % kCheckpointEvery == 0) scan_.checkpoints.push_back(phys_);
          ++scan_.live;
        }
        return Status::ok();
      }
      scan_.deleted = true;
      ++phys_;
    }
    if (scan_.indexing) {
      live_ = scan_.live;
      has_deleted_ = scan_.deleted;
      checkpoints_ = has_deleted_ ? std::move(scan_.checkpoints) : std::vector<uint64_t>{};
      indexed_ = true;
      scan_ = Scan{};
      remember_index();
    }
    return Status::ok();
  }

  // Writes the changes of a record held in own_ into the block buffer.
  Status sync() {
    if (!rec_dirty_) return Status::ok();
    rec_dirty_ = false;
    if (Status s = file_.write(record_offset(phys_), own_.data(), own_.size()); !s) return fail(s);
    return Status::ok();
  }

  // An I/O failure during an edit ends it: nothing is kept.
  Status fail(const Status& s) {
    if (editing_) rollback();
    return s;
  }

  Result<Value> decode(const Field& f, std::string_view record) {
    std::string_view bytes = std::string_view(record).substr(f.offset, static_cast<size_t>(f.info.width));
    if (f.null_bit >= 0) {
      const Field& nf = t_.header.fields[static_cast<size_t>(t_.header.null_flags)];
      auto byte = static_cast<uint8_t>(record[nf.offset + static_cast<size_t>(f.null_bit / 8)]);
      if (byte & (1u << (f.null_bit % 8))) return Value::blank(f.info.data_type);
    }
    if (f.info.data_type == DataType::Memo || f.info.data_type == DataType::Binary) {
      auto block = memo_block(f, bytes);
      if (!block) return block.status();
      if (*block == 0) return Value::blank(f.info.data_type);
      auto raw = t_.memo->read(*block);
      if (!raw) return raw.status();
      if (raw->empty()) return Value::blank(f.info.data_type);
      if (f.info.data_type == DataType::Binary) return Value::binary(std::move(*raw));
      return Value::memo(t_.codec->decode(*raw));
    }
    return decode_field(f, bytes, *t_.codec);
  }

  // One pass over the deletion flags: the live count and a checkpoint every
  // kCheckpointEvery live records (none are kept when no record is deleted).
  void build_index() const {
    const uint64_t n = t_.header.record_count, len = t_.header.record_length;
    std::vector<char> buf(static_cast<size_t>(std::max<uint64_t>(len, (256u << 10) / len * len)));
    uint64_t live = 0;
    bool deleted = false;
    std::vector<uint64_t> cps;
    for (uint64_t i = 0; i < n;) {
      uint64_t k = std::min<uint64_t>(n - i, buf.size() / len);
      if (!read_all(t_.fd.fd, buf.data(), static_cast<size_t>(k * len), record_offset(i))) break;
      for (uint64_t j = 0; j < k; ++j) {
        if (buf[static_cast<size_t>(j * len)] == '*') {
          deleted = true;
          continue;
        }
        if (live % kCheckpointEvery == 0) cps.push_back(i + j);
        ++live;
      }
      i += k;
    }
    live_ = live;
    if (deleted) checkpoints_ = std::move(cps);
    has_deleted_ = deleted;
    indexed_ = true;
    remember_index();
  }

  void remember_index() const {
    std::lock_guard lock(g_memo_mutex);
    g_memo = IndexMemo{t_.st.st_dev,  t_.st.st_ino, t_.st.st_size, t_.st.st_mtim,
                       t_.st.st_ctim, live_,        has_deleted_,  checkpoints_};
  }

  // Takes the index remembered for this very file, if it is; whether there was one.
  bool recall_index() const {
    std::lock_guard lock(g_memo_mutex);
    if (!g_memo.is_of(t_.st)) return false;
    live_ = g_memo.live;
    has_deleted_ = g_memo.has_deleted;
    checkpoints_ = g_memo.checkpoints;
    indexed_ = true;
    return true;
  }

  // What a scan from the first record has seen so far, while it builds the index.
  struct Scan {
    bool indexing = false;
    bool deleted = false;
    uint64_t live = 0;
    std::vector<uint64_t> checkpoints;
  };

  std::filesystem::path path_;
  OpenOptions options_;
  Table t_;
  BlockFile file_;
  char* rec_ = nullptr;      // the current record: in file_'s buffer, or own_
  std::string own_;          // a record that straddles two blocks, copied
  std::string field_bytes_;  // set() encodes a value here
  bool rec_dirty_ = false;   // own_ holds changes
  uint64_t phys_ = 0;        // physical index of the current record
  uint64_t number_ = 1;      // 1-based among live records
  bool editing_ = false;
  bool changed_ = false;
  Fd temp_;
  std::string temp_path_;
  mutable bool indexed_ = false;
  mutable bool has_deleted_ = false;
  mutable uint64_t live_ = 0;
  mutable std::vector<uint64_t> checkpoints_;
  Scan scan_;
};

std::string random_hex() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

std::filesystem::path dir_of(const std::filesystem::path& p) {
  auto d = p.parent_path();
  return d.empty() ? std::filesystem::path(".") : d;
}

// Removes temporary files left by editors of this table that died. Called with the table's
// lock held on the file the path names: every live editor holds that lock while its temporary
// file exists, so any such file left now belongs to no one.
void remove_stale_temps(const std::filesystem::path& table) {
  std::string prefix = temp_prefix(table);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_of(table), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 16 + std::strlen(kTempSuffix) || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - std::strlen(kTempSuffix), std::string::npos, kTempSuffix) != 0)
      continue;
    bool hex = true;
    for (size_t i = prefix.size(); i < prefix.size() + 16; ++i)
      hex = hex && std::isxdigit(static_cast<unsigned char>(name[i]));
    if (hex) ::unlink(it->path().c_str());
  }
}

Status DbfStore::begin_edit() {
  if (editing_) return Status::ok();
  if (Status s = sync(); !s) return s;
  const Status read_only = Status::error("the table is read-only.");
  // A file without any write permission is treated as read-only even for a privileged user.
  for (int attempt = 0;; ++attempt) {
    if ((t_.st.st_mode & 0222) == 0 || ::access(path_.c_str(), W_OK) != 0) return read_only;
    if (::flock(t_.fd.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Status::error("the table is being edited by another program.");
      return Status::error("the table cannot be locked (" + std::string(std::strerror(errno)) + ").");
    }
    // The lock is on the file this store read; the path must still name it, unchanged.
    struct stat now {
    }, mine{};
    bool same = ::stat(path_.c_str(), &now) == 0 && ::fstat(t_.fd.fd, &mine) == 0 && now.st_dev == mine.st_dev &&
                now.st_ino == mine.st_ino && mine.st_size == t_.st.st_size;
    if (same) {
      std::string head(t_.head.size(), '\0');
      same = read_all(t_.fd.fd, head.data(), head.size(), 0) && head == t_.head;
    }
    if (same) break;
    ::flock(t_.fd.fd, LOCK_UN);
    if (attempt >= 8) return Status::error("the table keeps changing while it is being opened.");
    auto t = load_table(path_);
    if (!t) return Status::error("the table changed and no longer opens: " + t.status().message());
    adopt(std::move(*t));
    if (Status s = rewind(); !s) return s;
  }
  remove_stale_temps(path_);
  std::string name;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    name = (dir_of(path_) / (temp_prefix(path_) + random_hex() + kTempSuffix)).string();
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, t_.st.st_mode & 07777);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    ::flock(t_.fd.fd, LOCK_UN);
    if (err == EACCES || err == EPERM || err == EROFS) return read_only;
    return Status::error("the table cannot be changed: " + describe_errno(err) + ".");
  }
  ::fchmod(fd, t_.st.st_mode & 07777);
  temp_ = Fd(fd);
  temp_path_ = name;
  file_.start_edit(fd, options_.fault);
  editing_ = true;
  changed_ = false;
  return Status::ok();
}

Status DbfStore::set(size_t field, const Value& v) {
  if (!editing_) return Status::error("the table is not being edited");
  if (at_end()) return Status::error("there is no current record");
  if (field >= t_.visible_field.size()) return Status::error("there is no field " + std::to_string(field + 1));
  const Field& f = t_.header.fields[t_.visible_field[field]];
  const auto width = static_cast<size_t>(f.info.width);
  if (field_bytes_.size() < width) field_bytes_.resize(width);
  if (Status s = encode_field(f, v, *t_.codec, field_bytes_.data()); !s) return s;
  bool changed = !same_bytes({rec_ + f.offset, width}, {field_bytes_.data(), width});
  std::memcpy(rec_ + f.offset, field_bytes_.data(), width);
  if (f.null_bit >= 0 && !v.isblank()) {
    const Field& nf = t_.header.fields[static_cast<size_t>(t_.header.null_flags)];
    char& flags = rec_[nf.offset + static_cast<size_t>(f.null_bit / 8)];
    const char cleared = static_cast<char>(flags & static_cast<char>(~(1u << (f.null_bit % 8))));
    changed = changed || cleared != flags;
    flags = cleared;
  }
  if (changed) {
    if (rec_ == own_.data())
      rec_dirty_ = true;
    else
      file_.mark_changed();
    changed_ = true;
  }
  return Status::ok();
}

Status DbfStore::commit() {
  if (!editing_) return Status::error("the table is not being edited");
  if (Status s = sync(); !s) return s;
  if (!changed_) {
    // Nothing was changed: the table stays as it was, date of last update included.
    rollback();
    return Status::ok();
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  const char date[3] = {static_cast<char>(tm.tm_year & 0xFF), static_cast<char>(tm.tm_mon + 1),
                        static_cast<char>(tm.tm_mday)};
  Status s = file_.write(1, date, 3);
  if (s) s = file_.finish();
  if (s && ::rename(temp_path_.c_str(), path_.c_str()) != 0) s = Status::error(describe_errno(errno) + ".");
  if (!s) {
    rollback();
    return s;
  }
  // The new table is in place. A failed directory fsync cannot undo that, so it is not an error.
  Fd dir(::open(dir_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  temp_.reset();
  temp_path_.clear();
  file_.abandon();
  editing_ = false;
  ::flock(t_.fd.fd, LOCK_UN);
  // Continue on the new file, at the same record. An edit changes no deletion flag, so the
  // index holds for the new file too.
  uint64_t phys = phys_, number = number_;
  const bool indexed = indexed_, has_deleted = has_deleted_;
  const uint64_t live = live_;
  std::vector<uint64_t> checkpoints = std::move(checkpoints_);
  Scan scan = std::move(scan_);
  auto t = load_table(path_);
  if (!t) {
    reload_record();
    return Status::ok();
  }
  const bool same_records = t->header.record_count == t_.header.record_count;
  // The replaced file is freed by its last close, which need not hold up the edit.
  release_replaced(std::exchange(t_.fd.fd, -1), static_cast<uint64_t>(t_.st.st_size));
  adopt(std::move(*t));
  phys_ = phys;
  number_ = number;
  if (same_records) {
    indexed_ = indexed;
    has_deleted_ = has_deleted;
    live_ = live;
    checkpoints_ = std::move(checkpoints);
    scan_ = std::move(scan);
    if (indexed_) remember_index();
  }
  reload_record();
  return Status::ok();
}

void DbfStore::rollback() {
  if (!editing_) return;
  editing_ = false;
  rec_dirty_ = false;
  file_.abandon();
  temp_.reset();
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  ::flock(t_.fd.fd, LOCK_UN);
  reload_record();
}

Result<std::vector<Value>> DbfStore::read_record(uint64_t index) {
  if (!indexed_ && !recall_index()) build_index();
  if (index >= live_) return Status::error("there is no record " + std::to_string(index + 1));
  if (Status s = sync(); !s) return s;
  std::string rec(t_.header.record_length, ' ');
  const Status found = [&] {
    uint64_t phys = index;
    if (has_deleted_) {
      phys = checkpoints_[static_cast<size_t>(index / kCheckpointEvery)];
      uint64_t skip = index % kCheckpointEvery;
      for (;; ++phys) {
        if (phys >= t_.header.record_count) return Status::error("there is no record " + std::to_string(index + 1));
        char flag = 0;
        if (Status s = file_.read(record_offset(phys), &flag, 1); !s) return fail(s);
        if (flag == '*') continue;
        if (skip == 0) break;
        --skip;
      }
    }
    if (Status s = file_.read(record_offset(phys), rec.data(), rec.size()); !s) return fail(s);
    return Status::ok();
  }();
  reload_record();  // the reads may have moved the block buffer
  if (!found) return found;
  std::vector<Value> values;
  values.reserve(t_.visible_field.size());
  for (size_t i : t_.visible_field) {
    auto v = decode(t_.header.fields[i], rec);
    if (!v)
      return Status::error("record " + std::to_string(index + 1) + ", field " + t_.header.fields[i].info.name + ": " +
                           v.status().message());
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace

std::string temp_prefix(const std::filesystem::path& table) {
  // The rest of the name: the two dots, 16 random hex digits and the suffix.
  return "." + name_within(table.filename().string(), 2 + 16 + std::strlen(kTempSuffix)) + ".";
}

Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path, OpenOptions options) {
  auto t = load_table(path);
  if (!t) return t.status();
  std::unique_ptr<TableStore> store = std::make_unique<DbfStore>(path, std::move(*t), std::move(options));
  return store;
}

}  // namespace dbf

Result<std::unique_ptr<TableStore>> open_dbf(const std::filesystem::path& path) {
  return dbf::open_store(path, dbf::OpenOptions{});
}

}  // namespace fu
