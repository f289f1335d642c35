#include "dbf/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/env.h"
#include "base/writer_thread.h"
#include "fu/host/failure.h"

namespace fu::dbf {
namespace {

// Writes n bytes at off; 0 or the errno.
int write_all(Env& env, int fd, const char* src, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = env.pwrite(fd, src + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    done += static_cast<size_t>(r);
  }
  return 0;
}

}  // namespace

// Keeps what an edit writes to the temporary file from piling up in the page cache. Each range
// is started on its way to the disk as soon as it is written; once kLag more bytes have been
// written after it, it is waited for and dropped from the cache, so that later writes reuse those
// pages instead of taking fresh ones. (Taking a page the system has not handed out before costs
// more than filling it on a virtual machine: writing a 950 MB copy spent most of its time there.)
// The data is on the disk once waited for; the file's metadata and the disk's own cache are made
// durable by the fsync that ends the edit, as before.
class DropBehind {
 public:
  static constexpr uint64_t kLag = 8u << 20;

  explicit DropBehind(int fd) : fd_(fd) {}

  // Notes that [off, off + len) was just written. 0, or the errno of a range that could not be
  // written out (the write error shows here and not in a later fsync of the same descriptor).
  int written(uint64_t off, uint64_t len) {
    if (!supported_ || len == 0) return 0;
    if (::sync_file_range(fd_, static_cast<off_t>(off), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE) != 0)
      return failed(errno);
    pending_.push_back({off, len});
    pending_bytes_ += len;
    while (!pending_.empty() && pending_bytes_ - pending_.front().second >= kLag) {
      auto [o, n] = pending_.front();
      pending_.pop_front();
      pending_bytes_ -= n;
      if (::sync_file_range(fd_, static_cast<off_t>(o), static_cast<off_t>(n),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return failed(errno);
      (void)::posix_fadvise(fd_, static_cast<off_t>(o), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
    }
    return 0;
  }

 private:
  // A file system without sync_file_range leaves everything to the flushes.
  int failed(int err) {
    if (err == ENOSYS || err == EINVAL || err == ESPIPE || err == EOPNOTSUPP) {
      supported_ = false;
      return 0;
    }
    return err;
  }

  const int fd_;
  std::deque<std::pair<uint64_t, uint64_t>> pending_;
  uint64_t pending_bytes_ = 0;
  bool supported_ = true;
};

// A block handed to the writer thread (WriteBehind): the first len bytes of buf, for offset off.
struct BlockJob {
  std::vector<char> buf;
  size_t len = 0;
  uint64_t off = 0;
};

// The writer thread of an edit (writer_thread.h): it writes the blocks handed to it in order to
// the temporary file, two at most waiting behind the one being written, each then started on its
// way to the disk and dropped behind (DropBehind).
class WriteBehind {
 public:
  static constexpr size_t kQueued = 2;

  WriteBehind(int fd, Env& env) : fd_(fd), env_(env), thread_(kQueued, [this](BlockJob& job) { return write(job); }) {}

  // Queues the first len bytes of buf for offset off and gives buf a spare buffer in return.
  Status submit(std::vector<char>& buf, size_t len, uint64_t off) {
    assert(len <= buf.size());
    BlockJob job{std::move(buf), len, off};
    Status s = thread_.submit(job);
    buf = std::move(job.buf);
    return s;
  }
  Status drain() { return thread_.drain(); }

 private:
  Status write(BlockJob& job) {
    int err = write_all(env_, fd_, job.buf.data(), job.len, job.off);
    if (err == 0) err = drop_.written(job.off, job.len);
    if (err != 0) return errno_status(err, "the table cannot be changed");
    return Status::ok();
  }

  const int fd_;
  Env& env_;
  DropBehind drop_{fd_};           // used by the writer thread only
  WriterThread<BlockJob> thread_;  // last: it starts once everything above is in place
};

BlockFile::BlockFile() = default;
BlockFile::BlockFile(int fd, uint64_t size, uint64_t block_size, Env* env)
    : fd_(fd), size_(size), block_size_(std::max<uint64_t>(1, std::min(block_size, size))), env_(&Env::of(env)) {}
BlockFile::BlockFile(BlockFile&&) noexcept = default;
// The defaulted move of the slot array names an implicit loop variable (__i0) that the check
// takes for a declaration of ours.
BlockFile& BlockFile::operator=(BlockFile&&) noexcept = default;  // NOLINT(bugprone-reserved-identifier)
BlockFile::~BlockFile() = default;

Result<BlockFile::Slot*> BlockFile::load(uint64_t block) {
  for (int k = 0; k < 2; ++k)
    if (slots_[k].block == block) {
      recent_ = k;
      return &slots_[k];
    }
  // The slot used less recently takes the block, once its changes are on their way.
  Slot& slot = slots_[1 - recent_];
  if (Status s = flush(slot); !s) return s;
  const uint64_t start = block * block_size_;
  if (start >= size_) return Status::error("a record lies past the end of the file");
  const auto len = static_cast<size_t>(std::min(block_size_, size_ - start));
  if (slot.buf.size() < block_size_) slot.buf.resize(static_cast<size_t>(block_size_));
  const int src = temp_ >= 0 && written_[static_cast<size_t>(block)] ? temp_ : fd_;
  if (src == temp_)  // the block may still be on its way there
    if (Status s = drain(); !s) return s;
  slot.block = UINT64_MAX;
  for (size_t got = 0; got < len;) {
    ssize_t r = env_->pread(src, slot.buf.data() + got, len - got, static_cast<off_t>(start + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_status(errno, "the table could not be read");
    if (r == 0) return Status::error("the table ended early: another program may have changed it");
    got += static_cast<size_t>(r);
  }
  slot.block = block;
  slot.start = start;
  slot.len = len;
  recent_ = static_cast<int>(&slot - slots_);
  return &slot;
}

Status BlockFile::flush(Slot& slot) {
  if (!slot.dirty) return Status::ok();
  // A changed slot holds a block of the file (its number is not the empty slot's UINT64_MAX),
  // and the copy keeps a mark for each block.
  assert(slot.block < written_.size() && slot.len <= slot.buf.size());
  if (written_.size() == 1) {
    // A table of one block: there is no scan left to overlap the write with.
    if (int err = write_all(*env_, temp_, slot.buf.data(), slot.len, slot.block * block_size_); err != 0)
      return errno_status(err, "the table cannot be changed");
  } else {
    if (!writer_) writer_ = std::make_unique<WriteBehind>(temp_, *env_);
    if (Status s = writer_->submit(slot.buf, slot.len, slot.block * block_size_); !s) return s;
  }
  written_[static_cast<size_t>(slot.block)] = true;
  slot.block = UINT64_MAX;  // slot.buf is another buffer now
  slot.dirty = false;
  return Status::ok();
}

Status BlockFile::drain() {
  if (!writer_) return Status::ok();
  return writer_->drain();
}

template <typename Piece>
Status BlockFile::each_piece(uint64_t off, size_t n, Piece piece) {
  if (off + n > size_) return Status::error("a record lies past the end of the file");
  while (n > 0) {
    const uint64_t block = off / block_size_;
    auto slot = load(block);
    if (!slot) return slot.status();
    const auto at = static_cast<size_t>(off - block * block_size_);
    assert(at < (*slot)->len && "the position lies in the block loaded for it");
    const size_t k = std::min(n, (*slot)->len - at);
    piece(**slot, at, k);
    off += k;
    n -= k;
  }
  return Status::ok();
}

Status BlockFile::read(uint64_t off, char* dst, size_t n) {
  return each_piece(off, n, [&](Slot& slot, size_t at, size_t k) {
    std::memcpy(dst, slot.buf.data() + at, k);
    dst += k;
  });
}

Result<char*> BlockFile::load_span(uint64_t off, size_t n) {
  if (off + n > size_) return Status::error("a record lies past the end of the file");
  const uint64_t block = off / block_size_;
  auto slot = load(block);
  if (!slot) return slot.status();
  const auto in = static_cast<size_t>(off - block * block_size_);
  return in + n <= (*slot)->len ? (*slot)->buf.data() + in : nullptr;
}

Status BlockFile::write(uint64_t off, const char* src, size_t n) {
  if (temp_ < 0) return Status::error("the table is not being edited");
  return each_piece(off, n, [&](Slot& slot, size_t at, size_t k) {
    if (std::memcmp(slot.buf.data() + at, src, k) != 0) {
      std::memcpy(slot.buf.data() + at, src, k);
      slot.dirty = true;
    }
    src += k;
  });
}

void BlockFile::start_edit(int temp_fd) {
  writer_.reset();
  temp_ = temp_fd;
  written_.assign(static_cast<size_t>((size_ + block_size_ - 1) / block_size_), false);
  for (Slot& slot : slots_) slot.dirty = false;
}

void BlockFile::abandon() {
  // A block that holds changes, or was read back from the temporary file, is no longer the table's.
  for (Slot& slot : slots_) {
    if (temp_ >= 0 && slot.block != UINT64_MAX && (slot.dirty || written_[static_cast<size_t>(slot.block)]))
      slot.block = UINT64_MAX;
    slot.dirty = false;
  }
  writer_.reset();
  temp_ = -1;
  written_.clear();
}

Status BlockFile::copy_range(uint64_t off, uint64_t len, DropBehind& drop) {
  bool plain = false;
  while (len > 0 && !plain) {
    loff_t in = static_cast<loff_t>(off), out = static_cast<loff_t>(off);
    // A piece at a time, so that what is copied leaves the page cache behind the copy.
    const ssize_t r =
        env_->copy_file_range(fd_, &in, temp_, &out, static_cast<size_t>(std::min<uint64_t>(len, kCopyPiece)));
    const int err = r < 0 ? errno : 0;
    if (r < 0 && err == EINTR) continue;
    if (r < 0 && (err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF)) {
      plain = true;
      break;
    }
    if (r < 0) return errno_status(err, "the table cannot be changed");
    if (r == 0) return Status::error("the table ended early: another program may have changed it");
    if (int e = drop.written(off, static_cast<uint64_t>(r)); e != 0)
      return errno_status(e, "the table cannot be changed");
    off += static_cast<uint64_t>(r);
    len -= static_cast<uint64_t>(r);
  }
  // Plain reads and writes through a block buffer (already flushed).
  std::vector<char>& buf = slots_[0].buf;
  slots_[0].block = UINT64_MAX;
  if (buf.size() < block_size_) buf.resize(static_cast<size_t>(block_size_));
  while (len > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    ssize_t r = env_->pread(fd_, buf.data(), k, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_status(errno, "the table could not be read");
    if (r == 0) return Status::error("the table ended early: another program may have changed it");
    int err = write_all(*env_, temp_, buf.data(), static_cast<size_t>(r), off);
    if (err == 0) err = drop.written(off, static_cast<uint64_t>(r));
    if (err != 0) return errno_status(err, "the table cannot be changed");
    off += static_cast<uint64_t>(r);
    len -= static_cast<uint64_t>(r);
  }
  return Status::ok();
}

Status BlockFile::finish() {
  for (Slot& slot : slots_)
    if (Status s = flush(slot); !s) return s;
  if (Status s = drain(); !s) return s;
  DropBehind drop(temp_);
  size_t blocks = written_.size();
  for (size_t b = 0; b < blocks;) {
    if (written_[b]) {
      ++b;
      continue;
    }
    size_t e = b;
    while (e < blocks && !written_[e]) ++e;
    uint64_t off = b * block_size_;
    uint64_t end = std::min<uint64_t>(e * block_size_, size_);
    if (Status s = copy_range(off, end - off, drop); !s) return s;
    b = e;
  }
  if (env_->fsync(temp_) != 0) return errno_status(errno, "the table cannot be changed");
  return Status::ok();
}

}  // namespace fu::dbf
