// The DBF driver's undo (store.h, TableUndo). An edit replaces the table file by renaming its new
// copy over it, so what it replaces is kept whole at no cost: a hard link of the table made just
// before the commit's rename holds the old file after it, no byte copied. An undo puts that file
// back by the same kind of rename, under the table's lock. A table is known by its file's
// identity, size and time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/posix_io.h"
#include "base/temp_name.h"
#include "fu/host/edit_signals.h"
#include "fu/host/failure.h"
#include "fu/host/store.h"
#include "fu/host/text.h"

namespace fu {
namespace {
namespace fs = std::filesystem;
using text::in_quotes;

Result<TableIdentity> file_identity(const fs::path& table) {
  struct stat st {};
  if (::stat(table.c_str(), &st) != 0) return Status::error(std::strerror(errno));
  TableIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

class DbfKeeper final : public UndoKeeper {
 public:
  DbfKeeper(fs::path table, UndoFolder& folder) : table_(std::move(table)), folder_(folder) {
    before_ = file_identity(table_);
  }
  ~DbfKeeper() override { discard(); }
  DbfKeeper(const DbfKeeper&) = delete;
  DbfKeeper& operator=(const DbfKeeper&) = delete;

  Status before_commit() override {
    auto link = folder_.new_file(".dbf");
    if (!link) return link.status();
    // Registered first: a signal from here to the commit's rename removes the link with the
    // table's copy; after that the signal waits for the manifest (DbfStore::commit), which
    // releases it.
    slot_ = register_temp_path(link->c_str());
    if (folder_.env().link(table_.c_str(), link->c_str()) != 0) {
      const int err = errno;
      release_temp_path(slot_);
      slot_ = -1;
      return Status::error(folder_.errno_text(err));
    }
    link_ = *link;  // durable with its manifest
    return Status::ok();
  }
  [[nodiscard]] bool kept_when_installed() const override { return true; }
  Result<TableIdentity> after(bool& changed) override {
    auto now = file_identity(table_);
    changed = !now || !before_ || !(*now == *before_);
    if (!now) return Status::error("the table is not where it was");
    return now;
  }
  [[nodiscard]] std::string kept() const override { return link_.filename().string(); }
  [[nodiscard]] bool holds_table_blocks() const override { return true; }
  void release() override {
    link_.clear();
    release_temp_path(slot_);
    slot_ = -1;
  }
  void discard() override {
    if (!link_.empty()) folder_.env().unlink(link_.c_str());
    release();
  }

 private:
  fs::path table_;
  UndoFolder& folder_;
  Result<TableIdentity> before_{Status::error("")};
  fs::path link_;  // the link of the table as it was, once made
  int slot_ = -1;  // the link among the files the signal handlers remove (edit_signals.h)
};

class DbfUndo final : public TableUndo {
 public:
  [[nodiscard]] Result<TableIdentity> identity(const TableRef& table) const override {
    return file_identity(table.path);
  }
  [[nodiscard]] bool compared_first() const override { return true; }
  [[nodiscard]] bool leaves_files() const override { return true; }
  [[nodiscard]] std::unique_ptr<UndoKeeper> keeper(const TableRef& table, TableStore& /*store*/,
                                                   UndoFolder& folder) const override {
    return std::make_unique<DbfKeeper>(table.path, folder);
  }

  // The table as it is now is linked into the folder (the redo's state), the manifest the undo
  // leaves is written as pending, the kept file is renamed over the table (one atomic, durable
  // install) and the pending manifest over the old one. A process killed in between leaves a
  // pending manifest that undo adopts or drops by what the table is.
  [[nodiscard]] PutBackResult put_back(UndoPutBack& state) const override {
    const fs::path& table = state.table().path;
    Env& env = state.env();
    const Status busy = failure_status(Failure::Busy);
    int fd = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {PutBackResult::DoesNotOpen, std::string(std::strerror(errno)) + "."};
    const Fd closer(fd);
    if (::access(table.c_str(), W_OK) != 0 || ::access(dir_of(table).c_str(), W_OK) != 0)
      return {PutBackResult::Cannot, "the table is read-only."};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return {PutBackResult::Cannot, busy.message()};
    // With the lock held: the path still names the file the conversion left.
    auto now = file_identity(table);
    struct stat mine {};
    if (!now || !(*now == state.after()) || ::fstat(fd, &mine) != 0 || mine.st_ino != state.after().ino)
      return {PutBackResult::Changed, {}};
    const fs::path kept = state.kept();
    auto restored = file_identity(kept);  // a rename changes no part of it: the table after the undo
    if (!restored || restored->size != state.kept_size()) return {PutBackResult::Gone, {}};
    std::string note;
    bool keep = state.keeping();
    fs::path link;
    if (keep) {
      auto made = state.new_file(".dbf");
      if (made && env.link(table.c_str(), made->c_str()) == 0) {
        link = *made;
      } else {
        note = made ? state.errno_text(errno) : made.status().message();
        keep = false;
      }
    }
    if (keep) {
      if (Status s = state.write_pending(link, *restored); !s) {
        env.unlink(link.c_str());
        note = s.message();
        keep = false;
      }
    }
    if (env.rename(kept.c_str(), table.c_str()) != 0) {
      const int err = errno;
      if (keep) {
        state.drop_pending();
        env.unlink(link.c_str());
      }
      return {PutBackResult::Cannot, state.errno_text(err) + "."};
    }
    fsync_path(dir_of(table), true, env);
    // A pending state that cannot take the manifest's place is no redo: the message says so.
    if (keep && !state.adopt_pending()) {
      note = state.errno_text(errno);
      keep = false;
    }
    if (!keep) state.forget();
    return {PutBackResult::Done, note.empty() ? ""
                                              : "It cannot be undone again: this conversion of table " +
                                                    in_quotes(state.shown()) + " cannot be undone: " + note + "."};
  }
};

}  // namespace

const TableUndo& dbf_undo() {
  static const DbfUndo undo;
  return undo;
}

}  // namespace fu
