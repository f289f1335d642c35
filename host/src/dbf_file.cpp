/*
 * Gives random access to a table's bytes through one cached block, and builds an edited copy in a
 * temporary file while the source stays as it is. read() and write() both go through load(), which
 * flushes a changed block to the temporary file before replacing it. After start_edit(), written_
 * records which blocks the temporary file holds, so later loads take those from there and the rest
 * from the source. finish() fills in the blocks that were not written and syncs the result;
 * abandon() goes back to the source alone.
 */
#include "dbf_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fu::dbf {

// Returns true only when all n bytes arrived; an error or an early end of file gives false, and
// dst may then be partly filled. pread takes its own offset, so the descriptor's position neither
// matters nor moves.
bool read_all(int fd, char* dst, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, dst, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dst += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

std::string describe_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "the disk is full";
    case EIO:
      return "the disk reported an input/output error";
    case EROFS:
    case EACCES:
    case EPERM:
      return "the table is read-only";
    default:
      return std::strerror(err);
  }
}

// The block size is held between 1 and the file size, so an empty table still gives a nonzero
// divisor.
BlockFile::BlockFile(int fd, uint64_t size, uint64_t block_size)
    : fd_(fd), size_(size), block_size_(std::max<uint64_t>(1, std::min(block_size, size))) {}

Status BlockFile::load(uint64_t block) {
  if (block == cur_) return Status::ok();
  // The buffer may hold the only copy of an edit, so it must reach the temporary file before being
  // overwritten.
  if (Status s = flush(); !s) return s;
  uint64_t start = block * block_size_;
  if (start >= size_) return Status::error("a record lies past the end of the file");
  size_t len = static_cast<size_t>(std::min(block_size_, size_ - start));
  if (buf_.size() < block_size_) buf_.resize(static_cast<size_t>(block_size_));
  int src = temp_ >= 0 && written_[static_cast<size_t>(block)] ? temp_ : fd_;
  size_t got = 0;
  // Until the read completes the buffer matches no block; a failure part way must not leave the
  // old number cached over mixed bytes.
  cur_ = UINT64_MAX;
  while (got < len) {
    ssize_t r = ::pread(src, buf_.data() + got, len - got, static_cast<off_t>(start + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::error("the table could not be read: " + describe_errno(errno) + ".");
    if (r == 0) return Status::error("the table ended early: another program may have changed it");
    got += static_cast<size_t>(r);
  }
  cur_ = block;
  cur_len_ = len;
  return Status::ok();
}

Status BlockFile::flush() {
  if (!dirty_) return Status::ok();
  uint64_t start = cur_ * block_size_;
  size_t done = 0;
  while (done < cur_len_) {
    ssize_t r = -1;
    // A nonzero fault takes the place of the errno of a failed write, and the write is then not
    // attempted.
    int err = fault();
    if (err == 0) {
      r = ::pwrite(temp_, buf_.data() + done, cur_len_ - done, static_cast<off_t>(start + done));
      err = r < 0 ? errno : 0;
    }
    if (r < 0 && err == EINTR) continue;
    if (r < 0) return Status::error(describe_errno(err) + ".");
    done += static_cast<size_t>(r);
  }
  written_[static_cast<size_t>(cur_)] = true;
  dirty_ = false;
  return Status::ok();
}

// Splits the range at block edges: with 4-byte blocks, 6 bytes from offset 3 are taken as 1, 4 and
// 1.
Status BlockFile::read(uint64_t off, char* dst, size_t n) {
  if (off + n > size_) return Status::error("a record lies past the end of the file");
  while (n > 0) {
    uint64_t block = off / block_size_;
    if (Status s = load(block); !s) return s;
    size_t in = static_cast<size_t>(off - block * block_size_);
    size_t k = std::min(n, cur_len_ - in);
    std::memcpy(dst, buf_.data() + in, k);
    dst += k;
    off += k;
    n -= k;
  }
  return Status::ok();
}

Status BlockFile::write(uint64_t off, const char* src, size_t n) {
  if (temp_ < 0) return Status::error("the table is not being edited");
  if (off + n > size_) return Status::error("a record lies past the end of the file");
  while (n > 0) {
    uint64_t block = off / block_size_;
    if (Status s = load(block); !s) return s;
    size_t in = static_cast<size_t>(off - block * block_size_);
    size_t k = std::min(n, cur_len_ - in);
    // Writing bytes that are already there does not mark the block dirty, so an otherwise
    // unchanged block is left for finish() to copy.
    if (std::memcmp(buf_.data() + in, src, k) != 0) {
      std::memcpy(buf_.data() + in, src, k);
      dirty_ = true;
    }
    src += k;
    off += k;
    n -= k;
  }
  return Status::ok();
}

void BlockFile::start_edit(int temp_fd, FaultHook hook) {
  temp_ = temp_fd;
  hook_ = std::move(hook);
  // Rounds up to count a short last block: 10 bytes in 4-byte blocks give 13 / 4 = 3 flags.
  written_.assign(static_cast<size_t>((size_ + block_size_ - 1) / block_size_), false);
  dirty_ = false;
}

void BlockFile::abandon() {
  // A cached block that was edited or came from the temporary file may differ from the source, so
  // it is dropped; any other stays usable.
  if (temp_ >= 0 && cur_ != UINT64_MAX && (dirty_ || written_[static_cast<size_t>(cur_)])) cur_ = UINT64_MAX;
  temp_ = -1;
  dirty_ = false;
  written_.clear();
  hook_ = nullptr;
}

Status BlockFile::copy_range(uint64_t off, uint64_t len) {
  bool plain = false;
  while (len > 0 && !plain) {
    loff_t in = static_cast<loff_t>(off), out = static_cast<loff_t>(off);
    int err = fault();
    ssize_t r = -1;
    if (err == 0) {
      r = ::copy_file_range(fd_, &in, temp_, &out, static_cast<size_t>(len), 0);
      err = r < 0 ? errno : 0;
    }
    if (r < 0 && err == EINTR) continue;
    // With these errors the plain loop below takes over at the current off and len, which already
    // leave out whatever was copied.
    if (r < 0 && (err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF)) {
      plain = true;
      break;
    }
    if (r < 0) return Status::error(describe_errno(err) + ".");
    if (r == 0) return Status::error("the table ended early: another program may have changed it");
    off += static_cast<uint64_t>(r);
    len -= static_cast<uint64_t>(r);
  }
  // Plain reads and writes through the (already flushed) block buffer.
  cur_ = UINT64_MAX;
  if (buf_.size() < block_size_) buf_.resize(static_cast<size_t>(block_size_));
  while (len > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(len, buf_.size()));
    ssize_t r = ::pread(fd_, buf_.data(), k, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::error("the table could not be read: " + describe_errno(errno) + ".");
    if (r == 0) return Status::error("the table ended early: another program may have changed it");
    size_t done = 0;
    while (done < static_cast<size_t>(r)) {
      int err = fault();
      ssize_t w = -1;
      if (err == 0) {
        w = ::pwrite(temp_, buf_.data() + done, static_cast<size_t>(r) - done, static_cast<off_t>(off + done));
        err = w < 0 ? errno : 0;
      }
      if (w < 0 && err == EINTR) continue;
      if (w < 0) return Status::error(describe_errno(err) + ".");
      done += static_cast<size_t>(w);
    }
    off += static_cast<uint64_t>(r);
    len -= static_cast<uint64_t>(r);
  }
  return Status::ok();
}

Status BlockFile::finish() {
  // Has to come before copy_range(), which reuses the block buffer and would overwrite a pending
  // edit.
  if (Status s = flush(); !s) return s;
  size_t blocks = written_.size();
  for (size_t b = 0; b < blocks;) {
    if (written_[b]) {
      ++b;
      continue;
    }
    size_t e = b;
    while (e < blocks && !written_[e]) ++e;
    // Unwritten neighbours are copied as one run, cut at the file's end: for 10 bytes in 4-byte
    // blocks with only block 0 written, bytes 4 to 10 are copied.
    uint64_t off = b * block_size_;
    uint64_t end = std::min<uint64_t>(e * block_size_, size_);
    if (Status s = copy_range(off, end - off); !s) return s;
    b = e;
  }
  int err = fault();
  if (err == 0 && ::fsync(temp_) != 0) err = errno;
  if (err != 0) return Status::error(describe_errno(err) + ".");
  return Status::ok();
}

}  // namespace fu::dbf
