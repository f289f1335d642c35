// The DBF driver: a TableStore over an xBase file (layout in dbf/format.h).
//
// Edits never write the table file. begin_edit() opens the table (a symlink: its target) for
// writing and takes both an flock(LOCK_EX) and a whole-file POSIX write lock (an open file
// description lock) on it and on its memo file, so that programs using either kind of lock keep
// out; it makes sure the path still names the file that was read, and creates a temporary file
// beside it (".<name>.<random>.fmtutil-tmp") given the table's owner, group and mode. Changed
// records go through the block buffer into the temporary file; commit() completes it with every
// untouched range of the original, sets the header's date of last update, fsyncs it, checks that
// no other program changed the table meanwhile, renames it over the table and fsyncs the
// directory. Readers thus see the old file or the new one, never a mixture. A table whose
// identity the copy cannot keep (several hard links, an owner this process may not give away)
// is refused before anything is written.
// A changed memo is appended to the memo file during the edit (dbf/memo.h); the memo file is
// fsynced before the rename, so only the new table points at blocks that are on the disk.
//
// Over a thousand lines, one class: the store's scan, edit, commit and in-place changes share the
// open table's locks, its block buffer and its copy, and splitting them would hand those across
// files; the file format is format.cpp's, the copy's blocks file.cpp's, the memo memo.cpp's and
// undo undo.cpp's.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/posix_io.h"
#include "base/store_memory.h"
#include "base/temp_name.h"
#include "dbf/file.h"
#include "dbf/format.h"
#include "dbf/memo.h"
#include "dbf/store.h"
#include "fu/host/ascii.h"
#include "fu/host/bytes.h"
#include "fu/host/edit_signals.h"
#include "fu/host/failure.h"
#include "fu/host/text.h"
#include "fu/host/value_functions.h"

namespace fu {
namespace dbf {
namespace {

// One checkpoint (physical index of a live record) per this many live records.
constexpr uint64_t kCheckpointEvery = 1024;
// A whole-file pass (the index, the code page) reads this much at a time: it stays in the
// processor's caches while it is looked at.
constexpr uint64_t kScanBytes = 256u << 10;

// Shared locks (flock and a whole-file open file description lock), tried without waiting and
// held for the object's life.
class SharedLock {
 public:
  explicit SharedLock(int fd) : fd_(fd) {
    flocked_ = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    posix_ = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() {
    if (posix_) {
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      ::fcntl(fd_, F_OFD_SETLK, &fl);
    }
    if (flocked_) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_;
  bool flocked_ = false, posix_ = false;
};

// The locks of an edit on fd (open for writing): flock(LOCK_EX) and a whole-file write lock as
// an open file description lock, which conflicts with the fcntl/lockf locks of other programs
// as well as with other descriptions' OFD locks. Both are released when fd is closed.
Status lock_for_edit(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return failure_status(Failure::Busy);
    return Status::error("the table cannot be locked (" + std::string(std::strerror(err)) + ").");
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) return failure_status(Failure::Busy);
    // A file system without POSIX locks has no program to keep out with them: the flock stands.
    if (err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS) return Status::ok();
    return Status::error("the table cannot be locked (" + std::string(std::strerror(err)) + ").");
  }
  return Status::ok();
}

// The names of fd's extended attributes (each NUL-terminated), or the errno of the failure. A
// file system without them has none.
int xattr_names(int fd, std::string& names) {
  for (;;) {
    const ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      names.clear();
      return errno == ENOTSUP ? 0 : errno;
    }
    names.resize(static_cast<size_t>(n));
    const ssize_t m = n == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (m >= 0) {
      names.resize(static_cast<size_t>(m));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: the list grew meanwhile
  }
}

// The value of attribute `name` of fd, or the errno of the failure.
int xattr_value(int fd, const char* name, std::string& value) {
  for (;;) {
    const ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
    if (n < 0) return errno;
    value.resize(static_cast<size_t>(n));
    const ssize_t m = n == 0 ? 0 : ::fgetxattr(fd, name, value.data(), value.size());
    if (m >= 0) {
      value.resize(static_cast<size_t>(m));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

template <typename F>
void each_name(const std::string& names, F f) {
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    f(name);
  }
}

// Gives `to` the extended attributes of `from`, and only those: its POSIX ACL (the
// system.posix_acl_access attribute, which also carries the group bits of the mode), user
// attributes, and any other this process can see. An attribute the new file was given when it
// was made (a default ACL of the folder, a security label) is removed when `from` lacks it and
// left when it holds the same value. Called before the mode is set, which then matches the ACL.
Status copy_xattrs(int from, int to, Env& env) {
  const auto cannot = [](const std::string& name, int err) {
    return Status::error("its extended attribute \"" + name + "\" cannot be kept on a new copy of it (" +
                         std::strerror(err) + "), and the table would lose it if it were replaced.");
  };
  std::string names, have, value, old;
  if (int err = xattr_names(from, names); err != 0)
    return Status::error("its extended attributes cannot be read (" + std::string(std::strerror(err)) + ").");
  if (int err = xattr_names(to, have); err != 0)
    return Status::error("the extended attributes of a new copy of it cannot be read (" +
                         std::string(std::strerror(err)) + ").");
  Status s;
  each_name(have, [&](const char* name) {
    if (!s) return;
    bool kept = false;
    each_name(names, [&](const char* n) { kept = kept || std::strcmp(n, name) == 0; });
    if (!kept && env.fremovexattr(to, name) != 0 && errno != ENODATA) s = cannot(name, errno);
  });
  each_name(names, [&](const char* name) {
    if (!s) return;
    if (int err = xattr_value(from, name, value); err != 0) {
      if (err != ENODATA) s = cannot(name, err);  // ENODATA: removed meanwhile
      return;
    }
    if (xattr_value(to, name, old) == 0 && old == value) return;
    if (env.fsetxattr(to, name, value.data(), value.size()) != 0) s = cannot(name, errno);
  });
  return s;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether a block of the file holds ASCII bytes only. Unlike ascii::is_ascii, made for a field's
// text, it does not stop at the first byte beyond ASCII: the bytes are gathered 64 at a time in
// four independent vector registers, whose high bits are tested once: three times as fast on a
// whole file (which is mostly ASCII, or the scan ends at its first byte that is not UTF-8).
bool block_is_ascii(const char* p, size_t n) {
  using Vec = uint64_t __attribute__((vector_size(16)));
  Vec a{}, b{}, c{}, d{};
  size_t i = 0;
  auto at = [p](size_t k) {
    Vec v;
    std::memcpy(&v, p + k, sizeof v);
    return v;
  };
  for (; i + 64 <= n; i += 64) {
    a |= at(i);
    b |= at(i + 16);
    c |= at(i + 32);
    d |= at(i + 48);
  }
  const Vec all = a | b | c | d;
  return ((all[0] | all[1]) & 0x8080808080808080ull) == 0 && ascii::is_ascii({p + i, n - i});
}

// The deletion flags of records read in order: the live count, and a checkpoint (physical
// index) every kCheckpointEvery live records.
struct LiveCount {
  uint64_t live = 0;
  bool deleted = false;
  std::vector<uint64_t> checkpoints;
  // The k records of len bytes at p, the first of them record `first`.
  void add(const char* p, uint64_t k, uint64_t len, uint64_t first) {
    for (uint64_t j = 0; j < k; ++j) {
      if (p[j * len] == '*') {
        deleted = true;
        continue;
      }
      if (live % kCheckpointEvery == 0) checkpoints.push_back(first + j);
      ++live;
    }
  }
  // n live records in a row, the first of them record `first`.
  void add_live(uint64_t first, uint64_t n) {
    for (uint64_t next = (live + kCheckpointEvery - 1) / kCheckpointEvery * kCheckpointEvery; next < live + n;
         next += kCheckpointEvery)
      checkpoints.push_back(first + (next - live));
    live += n;
  }
};

// The code-page pass reads the records in parts side by side, one for each 32 MiB of them, at
// most one for each processor this process may run on and at most 8: a read of the page cache is
// bound by the processor that copies it (two parts take about half as long as one, eight about a
// fifth at 1 GB).
constexpr uint64_t kPassPartBytes = 32u << 20;
constexpr unsigned kPassPartsAtMost = 8;
// A part after the first keeps the positions of at most this many deleted records (512 KiB), for
// the count of the first to go on over them; a table with more is counted when it is next read.
constexpr size_t kPassDeletedKept = 1u << 16;

// The processors this process may run on (its affinity), at least 1.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// What the code-page pass read of records [from, to).
struct PassPart {
  uint64_t from = 0, to = 0;
  uint64_t next = 0;  // the first record not read
  Utf8Evidence e;
  Status status;        // a read that failed
  bool counts = false;  // the part from record 0: `live` counts its deletion flags
  LiveCount live;
  std::vector<uint64_t> deleted;  // a later part: its deleted records, in order
  bool deleted_dropped = false;   // more than kPassDeletedKept of them
};

// Reads part.from to part.to of the table for its code page, until the part or another one
// (`not_utf8`) sees text that is not UTF-8. The text fields of a block are looked at one by one
// only where the block holds a byte beyond ASCII.
void read_pass_part(int fd, const Header& h, const std::vector<const Field*>& texts, PassPart& part,
                    std::atomic<bool>& not_utf8) {
  const uint64_t len = h.record_length;
  std::vector<char> buf(static_cast<size_t>(std::max<uint64_t>(len, kScanBytes / len * len)));
  part.next = part.from;
  while (part.next < part.to && !part.e.invalid && !not_utf8.load(std::memory_order_relaxed)) {
    const uint64_t i = part.next, k = std::min<uint64_t>(part.to - i, buf.size() / len);
    errno = 0;
    if (!pread_all(fd, buf.data(), static_cast<size_t>(k * len), h.header_length + i * len)) {
      part.status = errno != 0 ? errno_status(errno, "the file cannot be read")
                               : Status::error(Failure::Damaged, "the file is shorter than its header says");
      return;
    }
    if (part.counts) {
      part.live.add(buf.data(), k, len, i);
    } else {
      for (uint64_t j = 0; j < k; ++j) {
        if (buf[static_cast<size_t>(j * len)] != '*') continue;
        if (part.deleted.size() < kPassDeletedKept)
          part.deleted.push_back(i + j);
        else
          part.deleted_dropped = true;
      }
    }
    if (!block_is_ascii(buf.data(), static_cast<size_t>(k * len)))
      for (uint64_t j = 0; j < k && !part.e.invalid; ++j)
        for (const Field* f : texts) part.e.add({buf.data() + j * len + f->offset, static_cast<size_t>(f->info.width)});
    part.next = i + k;
  }
  if (part.e.invalid) not_utf8.store(true, std::memory_order_relaxed);
}

// The table as last opened: its file, header, converter and memo file.
struct Table {
  Fd fd;
  struct stat st {};
  std::string head;  // the header's bytes
  Header header;
  std::optional<Codec> codec;
  std::optional<MemoFile> memo;
  std::filesystem::path memo_beside;  // the table path the memo file was found beside
  std::vector<FieldInfo> visible;
  std::vector<size_t> visible_field;  // index into header.fields of each visible field
  // The table declares no code page, none was named and its text is not UTF-8: cp1252 is only
  // assumed, and an edit changes texts of ASCII only (see assumed_page_allows).
  bool assumed_code_page = false;
  // Every record's deletion flag, when open_codec read the whole file for its code page and the
  // file did not change meanwhile: the store's index comes with it.
  std::optional<LiveCount> counted;
};

// The code page open_codec chose for a table that declares none and for which none was named:
// found in its text (UTF-8), or only assumed (cp1252); for the file `dev`/`ino` (an edit's
// new table, which holds what the edit wrote in that code page).
struct CodePageChoice {
  CodePage page;
  bool assumed = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The table's code page: the one its .cpg file names (any case of the name; it wins over the
// language driver byte), else the language driver's. A table that declares none (byte 29 is 0,
// no .cpg) is in the code page the user named, if any; else UTF-8 when its field names and
// character fields are valid UTF-8 throughout and hold bytes beyond ASCII (as GIS tools and
// office suites write UTF-8 tables), else cp1252, assumed. `kept` is that choice for this table
// if it is made already (used when the table is still that file); `named` the user's code page
// ("" for none). The choice made by reading the text is remembered in `memory` for the file's
// state, if it held throughout, and taken from there while the file stays in that state: the
// text is read once for the pick, the edit and the view.
Result<Codec> open_codec(const std::filesystem::path& path, Table& t, const CodePageChoice* kept,
                         const std::string& named, StoreMemory* memory, uint64_t part_bytes) {
  t.assumed_code_page = false;
  if (std::filesystem::path cpg = find_sidecar(path, ".cpg"); !cpg.empty()) {
    Fd fd(::open(cpg.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[256];
    ssize_t n = fd.valid() ? ::pread(fd.get(), buf, sizeof buf, 0) : -1;
    if (n < 0)
      return Status::error("its code page file \"" + cpg.filename().string() + "\" cannot be read (" +
                           std::strerror(errno) + ")");
    std::string_view name(buf, static_cast<size_t>(n));
    if (name.substr(0, 3) == "\xEF\xBB\xBF") name.remove_prefix(3);
    name = text::trim(name.substr(0, name.find_first_of("\r\n")));
    if (!name.empty()) {
      const CodePage cp = code_page_named(name);
      if (!cp.icu)
        return Status::error("its code page file \"" + cpg.filename().string() + "\" names \"" + std::string(name) +
                             "\", a code page that is not known");
      return Codec::open(cp);
    }
  }
  if (t.header.language_driver != 0) return Codec::open(t.header.language_driver);
  if (!named.empty()) {
    const CodePage cp = code_page_named(named);
    if (!cp.icu) return Status::error("the code page \"" + named + "\" named for it is not known");
    return Codec::open(cp);
  }
  const FileState state = FileState::of(t.st);
  if (kept && kept->dev == t.st.st_dev && kept->ino == t.st.st_ino) {
    t.assumed_code_page = kept->assumed;
    if (memory) memory->remember_code_page({state, kept->page.icu, kept->page.label, kept->assumed});
    return Codec::open(kept->page);
  }
  if (CodePageMemo m; memory && memory->recall_code_page(t.st, m)) {
    t.assumed_code_page = m.assumed;
    return Codec::open(CodePage{m.icu, m.label});
  }
  Utf8Evidence e;
  for (const Field& f : t.header.fields) e.add(f.info.name);
  std::vector<const Field*> texts;
  for (const Field& f : t.header.fields)
    if (f.info.dbf_type == 'C') texts.push_back(&f);
  // Until text that is not UTF-8 is seen every record is read, and the deletion flags counted
  // on the way are the index a view or an edit would read the file again for.
  const uint64_t len = t.header.record_length, count = t.header.record_count;
  bool read_all = false;
  std::optional<LiveCount> live;
  if (!texts.empty() && !e.invalid) {
    const uint64_t by_size = std::max<uint64_t>(1, count * len / part_bytes);
    const auto n = static_cast<size_t>(std::min<uint64_t>(by_size, std::min(kPassPartsAtMost, usable_processors())));
    std::vector<PassPart> parts(n);
    for (size_t k = 0; k < n; ++k) {
      parts[k].from = count * k / n;
      parts[k].to = count * (k + 1) / n;
    }
    parts[0].counts = true;
    std::atomic<bool> not_utf8{false};
    {
      std::vector<std::thread> others;
      others.reserve(n - 1);
      for (size_t k = 1; k < n; ++k)
        others.emplace_back([&, k] { read_pass_part(t.fd.get(), t.header, texts, parts[k], not_utf8); });
      read_pass_part(t.fd.get(), t.header, texts, parts[0], not_utf8);
      for (std::thread& other : others) other.join();
    }
    // In the order of the file: a read that failed counts where no text before it decided.
    read_all = true;
    for (PassPart& part : parts) {
      if (!part.status) return part.status;
      e.non_ascii = e.non_ascii || part.e.non_ascii;
      if (part.e.invalid) e.invalid = true;
      read_all = read_all && part.next == part.to;
      if (e.invalid) break;
    }
    for (const PassPart& part : parts) read_all = read_all && !part.deleted_dropped;
    read_all = read_all && !e.invalid;
    if (read_all) {
      live = std::move(parts[0].live);
      for (size_t k = 1; k < n; ++k) {
        uint64_t at = parts[k].from;
        for (uint64_t d : parts[k].deleted) {
          live->add_live(at, d - at);
          live->deleted = true;
          at = d + 1;
        }
        live->add_live(at, parts[k].to - at);
      }
    }
  }
  const CodePage page = e.is_utf8() ? kUtf8 : kCp1252;
  t.assumed_code_page = !e.is_utf8();
  struct stat after {};
  if (::fstat(t.fd.get(), &after) == 0 && state.is_of(after)) {
    if (memory) memory->remember_code_page({state, page.icu, page.label, t.assumed_code_page});
    if (read_all) t.counted = std::move(live);
  }
  return Codec::open(page);
}

Result<Table> load_table(const std::filesystem::path& path, const std::string& named, StoreMemory* memory, Env& env,
                         const CodePageChoice* kept = nullptr, uint64_t pass_part_bytes = kPassPartBytes) {
  Table t;
  // O_NONBLOCK: a FIFO that took the name after open_store() looked at it does not hang the open.
  t.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!t.fd.valid()) {
    int err = errno;
    if (err == ENOENT) return Status::error("the file does not exist");
    return Status::error("the file cannot be opened (" + std::string(std::strerror(err)) + ")");
  }
  if (::fstat(t.fd.get(), &t.st) != 0) return Status::error("the file cannot be read");
  if (!S_ISREG(t.st.st_mode)) return Status::error("it is not a regular file");
  // A reader takes shared locks while it reads the header, so that a cooperating program that
  // changes the file in place under its own lock is not caught half-way. They are only tried:
  // fmtutil's own editors never write the file in place, so a table under a write lock is read
  // all the same.
  SharedLock shared(t.fd.get());
  uint64_t size = static_cast<uint64_t>(t.st.st_size);
  t.head.resize(static_cast<size_t>(std::min<uint64_t>(size, 65536)));
  if (!pread_all(t.fd.get(), t.head.data(), t.head.size(), 0)) return Status::error("the file cannot be read");
  auto h = parse_header(t.head, size);
  if (!h) return h.status();
  t.header = std::move(*h);
  t.head.resize(t.header.header_length);
  auto codec = open_codec(path, t, kept, named, memory, pass_part_bytes);
  if (!codec) return codec.status();
  t.codec.emplace(std::move(*codec));
  for (size_t i = 0; i < t.header.fields.size(); ++i) {
    Field& f = t.header.fields[i];
    auto name = t.codec->decode(f.info.name);
    if (!name) return name.status();
    f.info.name = std::move(*name);
    if (f.hidden) continue;
    t.visible.push_back(f.info);
    t.visible_field.push_back(i);
  }
  if (t.header.needs_memo) {
    // Beside the name given, else (for a symlink) beside the table it points to.
    t.memo_beside = path;
    auto memo = MemoFile::open(path, t.header, env);
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!memo && !ec && real != std::filesystem::absolute(path, ec)) {
      if (auto there = MemoFile::open(real, t.header, env)) {
        memo = std::move(there);
        t.memo_beside = real;
      }
    }
    if (!memo) return memo.status();
    t.memo.emplace(std::move(*memo));
  }
  return t;
}

class DbfStore final : public TableStore {
 public:
  DbfStore(std::filesystem::path path, Table t, OpenOptions options)
      : path_(std::move(path)), options_(std::move(options)) {
    env_ = &Env::of(options_.env);
    adopt(std::move(t));
  }
  ~DbfStore() override {
    if (editing_) rollback();
  }

  const std::vector<FieldInfo>& fields() const override { return t_.visible; }

  // Counting reads every deletion flag, unless the index is built or remembered already.
  Result<uint64_t> record_count() override {
    if (Status s = make_index(); !s) return s;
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
    if (editing_ && !failed_.is_ok()) return fail(failed_);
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

  Status begin_edit() override { return begin_edit({}); }
  Status begin_edit(const std::function<void()>& locked) override;
  bool editing() const override { return editing_; }
  Status set(size_t field, const Value& v) override;
  bool change_in_place(const InPlaceChange& change, size_t from, size_t to) override;
  [[nodiscard]] bool changes_in_place(InPlaceChange::Kind kind) const override {
    return kind == InPlaceChange::Kind::Upper || kind == InPlaceChange::Kind::Lower ||
           kind == InPlaceChange::Kind::Capitalize || kind == InPlaceChange::Kind::DateFromParts ||
           kind == InPlaceChange::Kind::ZeroFill;
  }
  Status commit() override { return commit({}); }
  Status commit(const std::function<void()>& installed) override;
  void rollback() override;

  Result<std::vector<Value>> read_record(uint64_t index) override;

 private:
  // change_in_place's ZeroFill from the field src into the field dst.
  bool zero_fill_in_place(const Field& src, const Field& dst);

  void adopt(Table t) {
    t_ = std::move(t);
    file_ = BlockFile(t_.fd.get(), static_cast<uint64_t>(t_.st.st_size), options_.block_size, env_);
    own_.assign(t_.header.record_length, ' ');
    rec_ = own_.data();
    indexed_ = false;
    checkpoints_.clear();
    live_ = 0;
    scan_ = Scan{};
    phys_ = 0;
    number_ = 1;
    rec_dirty_ = false;
    if (t_.counted) {
      live_ = t_.counted->live;
      has_deleted_ = t_.counted->deleted;
      if (has_deleted_) checkpoints_ = std::move(t_.counted->checkpoints);
      t_.counted.reset();
      indexed_ = true;
      remember_index();
    }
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

  // The current record's bytes were changed: the block that holds them, or its copy in own_.
  void note_changed() {
    if (rec_ == own_.data())
      rec_dirty_ = true;
    else
      file_.mark_changed();
    changed_ = true;
  }

  // Writes the changes of a record held in own_ into the block buffer.
  Status sync() {
    if (!rec_dirty_) return Status::ok();
    rec_dirty_ = false;
    if (Status s = file_.write(record_offset(phys_), own_.data(), own_.size()); !s) return fail(s);
    return Status::ok();
  }

  // Whether the table is still as begin_edit() found it: the path names the same file, of the
  // same size, modification time and record count. Under the edit's locks only a program that
  // takes neither kind of lock can have changed it.
  bool unchanged_by_others() const {
    struct stat now {
    }, named{};
    if (::fstat(lock_.get(), &now) != 0 || ::stat(target_.c_str(), &named) != 0) return false;
    if (!same_file_state(now, edit_st_) || named.st_dev != now.st_dev || named.st_ino != now.st_ino) return false;
    char count[4];
    return pread_all(lock_.get(), count, sizeof count, 4) && t_.head.compare(4, 4, count, 4) == 0;
  }

  // Under an assumed code page (assumed_code_page) an edit changes text of ASCII bytes only: the
  // letters of a text beyond ASCII are not known, and what a change makes of them would be
  // guessed (cp437's "ñandú" read as cp1252 is "¤and£", whose upper case "¤AND£" is "ñANDú"). A
  // text whose stored bytes or new bytes go beyond ASCII, and that would change, is refused.
  [[nodiscard]] Status assumed_page_allows(std::string_view now, std::string_view next) const {
    if (!t_.assumed_code_page || now == next || (ascii::is_ascii(now) && ascii::is_ascii(next))) return Status::ok();
    return Status::error(
        "the table does not name its code page (cp1252 is only assumed), so text beyond ASCII is not changed; a "
        ".cpg file beside the table, or the --codepage option, can name it");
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
      auto text = t_.codec->decode(*raw);
      if (!text) return text.status();
      return Value::memo(std::move(*text));
    }
    return decode_field(f, bytes, *t_.codec);
  }

  // The pointer bytes that make memo field f of the current record hold v: the field's own bytes
  // when its memo already holds v; otherwise v is appended to the memo file and the pointer
  // names its first block (10 digits in the style of the field's pointer, or 4 bytes LE).
  Status encode_memo(const Field& f, const Value& v, char* out) {
    const auto width = static_cast<size_t>(f.info.width);
    const std::string_view now(rec_ + f.offset, width);
    auto current = decode(f, record());
    // The memo as it reads now, for assumed_page_allows: cp1252 reads every byte beyond ASCII as
    // a character beyond it, so this text is ASCII exactly when the stored bytes are.
    const std::string_view old_text = current && current->is_text() ? std::string_view(current->text()) : "";
    if (v.isblank()) {
      if (current && current->isblank()) {
        std::memcpy(out, now.data(), width);
        return Status::ok();
      }
      if (Status s = assumed_page_allows(old_text, ""); !s) return s;
      std::memset(out, width == 4 ? '\0' : ' ', width);
      return Status::ok();
    }
    if (!v.is_text())
      return Status::error("a " + std::string(v.dataType()) + " value cannot be stored in a MEMO field");
    if (current && current->is_text() && current->text() == v.text()) {
      std::memcpy(out, now.data(), width);
      return Status::ok();
    }
    auto bytes = t_.codec->encode(v.text());
    if (!bytes) return bytes.status();
    if (Status s = assumed_page_allows(old_text, *bytes); !s) return s;
    auto block = t_.memo->append(*bytes);
    if (!block) {
      // The memo file cannot take it (a full disk, an I/O error): the edit cannot be completed.
      failed_ = block.status();
      return failed_;
    }
    if (width == 4) {
      for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((*block >> (8 * i)) & 0xFF);
      return Status::ok();
    }
    std::string digits = std::to_string(*block);
    if (digits.size() > width) return Status::error("the memo file is too large for the field's block numbers");
    // Writers pad the block number with zeros or with blanks; the new one is padded as the old one was.
    const char pad = now.front() == '0' ? '0' : ' ';
    std::memset(out, pad, width - digits.size());
    digits.copy(out + (width - digits.size()), digits.size());
    return Status::ok();
  }

  // The index of live records, built, remembered or read from the host's memory.
  Status make_index() {
    if (indexed_ || recall_index()) return Status::ok();
    return build_index();
  }

  // One pass over the deletion flags: the live count and a checkpoint every
  // kCheckpointEvery live records (none are kept when no record is deleted). When the file
  // cannot be read to its end, the store keeps nothing of what was read (the next call reads
  // again) and the Status says why.
  Status build_index() {
    const uint64_t n = t_.header.record_count, len = t_.header.record_length;
    std::vector<char> buf(static_cast<size_t>(std::max<uint64_t>(len, kScanBytes / len * len)));
    LiveCount count;
    for (uint64_t i = 0; i < n;) {
      uint64_t k = std::min<uint64_t>(n - i, buf.size() / len);
      errno = 0;
      if (!pread_all(t_.fd.get(), buf.data(), static_cast<size_t>(k * len), record_offset(i))) {
        if (errno != 0) return errno_status(errno, "the table cannot be read");
        return shorter_than_header();
      }
      count.add(buf.data(), k, len, i);
      i += k;
    }
    live_ = count.live;
    if (count.deleted) checkpoints_ = std::move(count.checkpoints);
    has_deleted_ = count.deleted;
    indexed_ = true;
    remember_index();
    return Status::ok();
  }

  // The failure of a file that has lost records since it was opened, worded as load_table()
  // words one that has fewer at open.
  Status shorter_than_header() const {
    struct stat st {};
    const uint64_t size = ::fstat(t_.fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t have =
        size > t_.header.header_length ? (size - t_.header.header_length) / t_.header.record_length : 0;
    return Status::error(Failure::Damaged, "the file is shorter than its header says (" + std::to_string(have) +
                                               " of " + std::to_string(t_.header.record_count) + " records)");
  }

  void remember_index() {
    if (options_.memory)
      options_.memory->remember_index(IndexMemo{FileState::of(t_.st), live_, has_deleted_, checkpoints_});
  }

  // Takes the index remembered for this very file, if it is; whether there was one.
  bool recall_index() {
    IndexMemo m;
    if (!options_.memory || !options_.memory->recall_index(t_.st, m)) return false;
    live_ = m.live;
    has_deleted_ = m.has_deleted;
    checkpoints_ = std::move(m.checkpoints);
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
  Env* env_ = nullptr;  // the file calls of an edit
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
  Status failed_;  // a write of this edit that failed: the edit can only be rolled back
  Fd temp_;
  std::string temp_path_;
  int temp_slot_ = -1;            // the temporary file's entry among those the signal handlers remove
  Fd lock_, memo_lock_;           // the table and its memo file, open for writing, locked, while editing
  std::filesystem::path target_;  // the file an edit replaces: the table, a symlink resolved
  struct stat edit_st_ {};        // the table as the edit found it, with its locks taken
  bool indexed_ = false;
  bool has_deleted_ = false;
  uint64_t live_ = 0;
  std::vector<uint64_t> checkpoints_;
  Scan scan_;
};

// Removes temporary files left by editors of this table that died. Called with the table's
// lock held on the file the path names: every live editor holds that lock while its temporary
// file exists, so any such file left now belongs to no one.
void remove_stale_temps(const std::filesystem::path& table, Env& env) {
  std::string prefix = temp_prefix(table);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_of(table), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temp_name(it->path().filename().string(), prefix)) env.unlink(it->path().c_str());
  }
}

Status DbfStore::begin_edit(const std::function<void()>& locked) {
  if (editing_) return Status::ok();
  if (Status s = sync(); !s) return s;
  Status read_only = failure_status(Failure::ReadOnly);
  // A file without any write permission is treated as read-only even for a privileged user.
  if ((t_.st.st_mode & 0222) == 0 || ::access(path_.c_str(), W_OK) != 0) return read_only;
  // The edit replaces the file a symlink points to; the link stays a link.
  std::error_code ec;
  target_ = std::filesystem::canonical(path_, ec);
  if (ec) return errno_status(ec.value(), "the table cannot be found");
  for (int attempt = 0;; ++attempt) {
    if ((t_.st.st_mode & 0222) == 0) return read_only;
    lock_ = Fd(::open(target_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!lock_.valid()) return errno_status(errno, "the table cannot be opened for writing");
    if (Status s = lock_for_edit(lock_.get()); !s) {
      lock_.reset();
      return s;
    }
    // The locks are on the file the path names now; it must be the file this store read,
    // unchanged.
    bool same = ::fstat(lock_.get(), &edit_st_) == 0 && same_file_state(edit_st_, t_.st);
    if (same) {
      std::string head(t_.head.size(), '\0');
      same = pread_all(lock_.get(), head.data(), head.size(), 0) && head == t_.head;
    }
    if (same) break;
    lock_.reset();
    if (attempt >= 8) return Status::error("the table keeps changing while it is being opened.");
    auto t = load_table(path_, options_.code_page, options_.memory.get(), *env_);
    if (!t) return Status::error("the table changed and no longer opens: " + t.status().message());
    adopt(std::move(*t));
    if (Status s = rewind(); !s) return s;
  }
  auto undo = [this] {
    memo_lock_.reset();
    lock_.reset();
  };
  // The lock comes first: another editor's undo link (undo.h) is a second name of the table
  // while that edit commits, and it is told as the edit it is. A name that a killed edit left
  // there is removed by `locked`, and is not counted.
  if (locked) locked();
  struct stat now {};
  if (::fstat(lock_.get(), &now) != 0) {
    const int err = errno;
    undo();
    return errno_status(err, "the table cannot be changed");
  }
  if (now.st_nlink > 1) {
    undo();
    return Status::error("the table has other names (hard links), which would keep the old table if it were replaced.");
  }
  if (t_.memo) {
    const std::filesystem::path memo = dir_of(t_.memo_beside) / t_.memo->name();
    memo_lock_ = Fd(::open(memo.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    struct stat a {
    }, b{};
    if (!memo_lock_.valid()) {
      const int err = errno;
      undo();
      return errno_status(err, "its memo file cannot be opened for writing");
    }
    if (Status s = lock_for_edit(memo_lock_.get()); !s) {
      undo();
      return s;
    }
    if (::fstat(memo_lock_.get(), &a) != 0 || ::fstat(t_.memo->fd(), &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
      undo();
      return failure_status(Failure::ChangedByAnother);
    }
  }
  remove_stale_temps(target_, *env_);
  std::string name;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    name = temp_path(target_).string();
    fd = env_->open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    undo();
    if (err == EACCES || err == EPERM || err == EROFS) return read_only;
    return errno_status(err, "the table cannot be changed");
  }
  temp_ = Fd(fd);
  temp_path_ = name;
  temp_slot_ = register_temp_path(name.c_str());
  // The copy takes the table's identity: owner and group first (a change of owner clears the
  // set-user-ID and set-group-ID bits and file capabilities), then the extended attributes with
  // the ACL, then the mode. An owner or group this process may not give the copy, or an
  // attribute it cannot set, refuses the edit: a table replaced by a file of someone else's
  // would no longer be its owner's to write, and one that lost its ACL would change who may.
  const auto take_identity = [&]() -> Status {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return errno_status(errno, "the table cannot be changed");
    if ((mine.st_uid != t_.st.st_uid || mine.st_gid != t_.st.st_gid) &&
        env_->fchown(fd, t_.st.st_uid, t_.st.st_gid) != 0) {
      if (errno == EPERM)
        return Status::error(
            "the table belongs to another user or group, which a new copy of it made by this user could not keep.");
      return errno_status(errno, "the table cannot be changed");
    }
    if (Status s = copy_xattrs(lock_.get(), fd, *env_); !s) return s;
    if (env_->fchmod(fd, t_.st.st_mode & 07777) != 0) return errno_status(errno, "the table cannot be changed");
    return Status::ok();
  };
  Status kept = take_identity();
  if (!kept) {
    release_temp_path(temp_slot_);
    temp_slot_ = -1;
    temp_.reset();
    env_->unlink(temp_path_.c_str());
    temp_path_.clear();
    undo();
    return kept;
  }
  file_.start_edit(fd);
  editing_ = true;
  changed_ = false;
  failed_ = Status::ok();
  return Status::ok();
}

Status DbfStore::set(size_t field, const Value& v) {
  if (!editing_) return Status::error("the table is not being edited");
  if (at_end()) return Status::error("there is no current record");
  if (field >= t_.visible_field.size()) return Status::error("there is no field " + std::to_string(field + 1));
  const Field& f = t_.header.fields[t_.visible_field[field]];
  const auto width = static_cast<size_t>(f.info.width);
  if (field_bytes_.size() < width) field_bytes_.resize(width);
  if (f.info.dbf_type == 'M') {
    if (Status s = encode_memo(f, v, field_bytes_.data()); !s) return s;
  } else if (Status s = encode_field(f, v, *t_.codec, field_bytes_.data()); !s) {
    return s;
  }
  const std::string_view now(rec_ + f.offset, width), next(field_bytes_.data(), width);
  if (f.info.dbf_type == 'C')
    if (Status s = assumed_page_allows(now, next); !s) return s;
  bool changed = now != next;
  std::memcpy(rec_ + f.offset, field_bytes_.data(), width);
  if (f.null_bit >= 0 && !v.isblank()) {
    const Field& nf = t_.header.fields[static_cast<size_t>(t_.header.null_flags)];
    char& flags = rec_[nf.offset + static_cast<size_t>(f.null_bit / 8)];
    const char cleared = static_cast<char>(flags & static_cast<char>(~(1u << (f.null_bit % 8))));
    changed = changed || cleared != flags;
    flags = cleared;
  }
  if (changed) note_changed();
  return Status::ok();
}

// A character field of printable ASCII bytes, padding included, reads as those bytes less the
// trailing blanks in every code page this driver reads (Codec::decode), and a text of printable
// ASCII is written as its bytes, blank-padded (encode_field): the Value path's result can be
// worked out on the bytes. NUL padding, a null flag and any other byte leave the record to it.
bool DbfStore::change_in_place(const InPlaceChange& change, size_t from, size_t to) {
  if (!editing_ || at_end() || from >= t_.visible_field.size() || to >= t_.visible_field.size()) return false;
  const Field& src = t_.header.fields[t_.visible_field[from]];
  if (change.kind == InPlaceChange::Kind::ZeroFill)
    return zero_fill_in_place(src, t_.header.fields[t_.visible_field[to]]);
  if (src.info.dbf_type != 'C' || src.null_bit >= 0) return false;
  char* const bytes = rec_ + src.offset;
  const auto width = static_cast<size_t>(src.info.width);
  if (width == 0 || !ascii::is_printable({bytes, width})) return false;
  switch (change.kind) {
    case InPlaceChange::Kind::Upper:
    case InPlaceChange::Kind::Lower:
    case InPlaceChange::Kind::Capitalize: {
      // A case change of ASCII letters keeps every byte in its place, blanks included. A blank
      // field is the Value path's, as the contract says (a button may have a message for it).
      if (to != from || (bytes[0] == ' ' && is_blank({bytes, width}))) return false;
      const bool changed = change.kind == InPlaceChange::Kind::Upper   ? kernel::upper_ascii(bytes, width)
                           : change.kind == InPlaceChange::Kind::Lower ? kernel::lower_ascii(bytes, width)
                                                                       : kernel::capitalize_ascii(bytes, width);
      if (changed) note_changed();
      return true;
    }
    case InPlaceChange::Kind::DateFromParts: {
      const Field& dst = t_.header.fields[t_.visible_field[to]];
      if (dst.info.dbf_type != 'D' || dst.null_bit >= 0 || dst.info.width != 8) return false;
      // The source's value is its bytes less the trailing blanks, which no part of digits reaches
      // into. A part cut short by the text's end, a blank source and a date that is not one go to
      // the Value path, which says so. The date is written as encode_field writes one: YYYYMMDD.
      char text[8];
      if (!kernel::yyyymmdd_from_ascii_parts({bytes, width}, change.month, change.day, change.year, text)) return false;
      char* const out = rec_ + dst.offset;
      if (std::memcmp(out, text, sizeof text) != 0) {
        std::memcpy(out, text, sizeof text);
        note_changed();
      }
      return true;
    }
    case InPlaceChange::Kind::None:
    case InPlaceChange::Kind::RoundHalfUp:
    case InPlaceChange::Kind::ZeroFill:
      break;
  }
  return false;
}

// An N field of blanks, ASCII digits and blanks reads as that whole number (decode: the digits
// between the padding), and the six characters of printable ASCII the zero fill makes are written
// as encode_field writes them: left-aligned, blank-padded. A blank, a sign, a fraction, an
// exponent, a null flag, a number zero_fill_digits refuses and a target too short for six
// characters are the Value path's, which says why.
bool DbfStore::zero_fill_in_place(const Field& src, const Field& dst) {
  if (&src == &dst || src.info.dbf_type != 'N' || src.null_bit >= 0 || dst.info.dbf_type != 'C' || dst.null_bit >= 0 ||
      dst.hidden || dst.info.width < 6)
    return false;
  const char* p = rec_ + src.offset;
  const char* const end = p + src.info.width;
  while (p != end && *p == ' ') ++p;
  const char* const digits = p;
  while (p != end && *p == '0') ++p;
  // Up to 15 digits after the leading zeros, which a double holds exactly as the Value path reads
  // them; more go to it.
  double x = 0;
  for (int n = 0; p != end && *p >= '0' && *p <= '9'; ++p, ++n) {
    if (n == 15) return false;
    x = x * 10 + (*p - '0');
  }
  const bool any = p != digits;
  while (p != end && *p == ' ') ++p;
  char seven[7];
  if (!any || p != end || !kernel::zero_fill_digits(x, seven)) return false;
  const auto width = static_cast<size_t>(dst.info.width);
  if (field_bytes_.size() < width) field_bytes_.resize(width);
  std::memcpy(field_bytes_.data(), seven + 1, 6);
  std::memset(field_bytes_.data() + 6, ' ', width - 6);
  char* const out = rec_ + dst.offset;
  const std::string_view now(out, width), next(field_bytes_.data(), width);
  if (now == next) return true;
  if (!assumed_page_allows(now, next)) return false;
  std::memcpy(out, field_bytes_.data(), width);
  note_changed();
  return true;
}

Status DbfStore::commit(const std::function<void()>& installed) {
  if (!editing_) return Status::error("the table is not being edited");
  if (Status s = sync(); !s) return s;
  if (!failed_.is_ok()) {
    Status s = failed_;
    rollback();
    return s;
  }
  if (!changed_) {
    // Nothing was changed: the table stays as it was, date of last update included.
    rollback();
    return Status::ok();
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The year byte keeps its writer's convention: year - 1900 (the format's own), or the year
  // modulo 100 where the file holds a year below 100.
  const int year = static_cast<uint8_t>(t_.head[1]) < 100 ? (tm.tm_year + 1900) % 100 : tm.tm_year;
  const char date[3] = {static_cast<char>(year & 0xFF), static_cast<char>(tm.tm_mon + 1),
                        static_cast<char>(tm.tm_mday)};
  Status s = file_.write(1, date, 3);
  if (s) s = file_.finish();
  // The new memo blocks are on the disk before any table that points at them is.
  if (s && t_.memo) s = t_.memo->finish();
  if (s && !unchanged_by_others()) s = failure_status(Failure::ChangedByAnother);
  // From the rename to the undo state that names the old table (`installed`) and the folder's
  // flush, a signal waits: the process ends with both in place or neither.
  CommitWindow window;
  if (s && !window.is_open()) s = Status::error("the program is being ended.");
  if (s && env_->rename(temp_path_.c_str(), target_.c_str()) != 0)
    s = errno_status(errno, "the table cannot be replaced");
  if (!s) {
    rollback();
    return s;
  }
  if (t_.memo) t_.memo->settle();
  release_temp_path(temp_slot_);
  temp_slot_ = -1;
  if (installed) installed();
  // The new table is in place; until the directory is on the disk, a power failure may still
  // bring back the old one. A failed fsync is reported, though nothing can be undone.
  Status durable;
  if (env_->fsync_dir(dir_of(target_).c_str()) != 0)
    durable = Status::error(Failure::NotDurable,
                            "the folder could not be flushed to the disk (" + std::string(std::strerror(errno)) + ").");
  // A signal that waited ends the process only now, with the rename (and, on a journalling file
  // system, the manifest written with it) on the disk.
  window.close();
  struct stat written {};
  if (::fstat(temp_.get(), &written) != 0) written = {};
  temp_.reset();
  temp_path_.clear();
  file_.abandon();
  editing_ = false;
  // Released only now: a program waiting for the lock gets it on the old file, finds that the
  // path names another file, and opens that one.
  memo_lock_.reset();
  lock_.reset();
  // Continue on the new file, at the same record. An edit changes no deletion flag, so the
  // index holds for the new file too.
  uint64_t phys = phys_, number = number_;
  const bool indexed = indexed_, has_deleted = has_deleted_;
  const uint64_t live = live_;
  std::vector<uint64_t> checkpoints = std::move(checkpoints_);
  Scan scan = std::move(scan_);
  // What this edit wrote reads back in the table's code page: the table keeps it, while the path
  // names the file the edit wrote.
  const CodePageChoice kept{t_.codec->code_page(), t_.assumed_code_page, written.st_dev, written.st_ino};
  auto t = load_table(path_, options_.code_page, options_.memory.get(), *env_, &kept);
  if (!t) {
    reload_record();
    return durable;
  }
  const bool same_records = t->header.record_count == t_.header.record_count;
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
  return durable;
}

void DbfStore::rollback() {
  if (!editing_) return;
  editing_ = false;
  rec_dirty_ = false;
  file_.abandon();
  if (t_.memo) t_.memo->abandon();
  temp_.reset();
  if (!temp_path_.empty()) env_->unlink(temp_path_.c_str());
  release_temp_path(temp_slot_);
  temp_slot_ = -1;
  temp_path_.clear();
  memo_lock_.reset();
  lock_.reset();
  reload_record();
}

Result<std::vector<Value>> DbfStore::read_record(uint64_t index) {
  if (Status s = make_index(); !s) return s;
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

Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path, OpenOptions options) {
  auto t = load_table(path, options.code_page, options.memory.get(), Env::of(options.env), nullptr,
                      options.pass_part_bytes != 0 ? options.pass_part_bytes : kPassPartBytes);
  if (!t) return t.status();
  std::unique_ptr<TableStore> store = std::make_unique<DbfStore>(path, std::move(*t), std::move(options));
  return store;
}

}  // namespace dbf

bool dbf_code_page_known(std::string_view name) { return dbf::code_page_named(name).icu != nullptr; }

Result<std::unique_ptr<TableStore>> open_dbf(const std::filesystem::path& path, std::shared_ptr<StoreMemory> memory,
                                             const StoreSettings& settings) {
  dbf::OpenOptions options;
  options.memory = std::move(memory);
  options.code_page = settings.dbf_code_page;
  options.env = settings.env;
  return dbf::open_store(path, std::move(options));
}

}  // namespace fu
