#pragma once
// A block buffer over a table file, and the streamed copy that an edit builds beside it.
//
// Reading: two blocks (1 MiB each, or the file's size when smaller) are held at a time, the one
// in use and the one before it (a record may straddle the two), so a scan makes one read per
// block and memory stays flat. Editing: changes land in the buffers; a changed block is handed to
// a writer thread when the scan moves on, which writes it to the temporary file at its own offset
// while the scan goes on; a table of one block is written at once, without the thread. Later reads of a written
// block come from the temporary file. finish() copies every block never written from the
// original, so the temporary file becomes the whole new table. What is written to the temporary
// file is waited for and dropped from the page cache a few MiB behind the writing (DropBehind).
// The original file is only ever read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fu/host/status.h"

namespace fu {
class Env;
}  // namespace fu

namespace fu::dbf {
class WriteBehind;
class DropBehind;

class BlockFile {
 public:
  static constexpr uint64_t kBlockSize = 1u << 20;
  // The most that finish() copies from the original in one call.
  static constexpr uint64_t kCopyPiece = 8u << 20;

  BlockFile();
  // Reads and writes go through env (Env::posix() when null), which must outlive the BlockFile.
  BlockFile(int fd, uint64_t size, uint64_t block_size = kBlockSize, Env* env = nullptr);
  BlockFile(BlockFile&&) noexcept;
  BlockFile& operator=(BlockFile&&) noexcept;
  ~BlockFile();

  Status read(uint64_t off, char* dst, size_t n);
  // Only while editing.
  Status write(uint64_t off, const char* src, size_t n);

  // The n bytes at off in the buffer itself, or nullptr when they straddle two blocks. The
  // pointer holds until another block is read or written; while editing, changes made through
  // it count once mark_changed() is called (before any other call).
  Result<char*> span(uint64_t off, size_t n) {
    Slot& s = slots_[recent_];  // record after record, the block read last
    if (s.block != UINT64_MAX && off >= s.start && off + n <= s.start + s.len) return s.buf.data() + (off - s.start);
    return load_span(off, n);
  }
  void mark_changed() {
    if (temp_ >= 0) slots_[recent_].dirty = true;
  }

  void start_edit(int temp_fd);
  // Flushes the buffer, copies every block never written, and fsyncs the temporary file.
  Status finish();
  // Forgets the edit; later reads come from the original again.
  void abandon();
  [[nodiscard]] bool editing() const { return temp_ >= 0; }

 private:
  struct Slot {
    std::vector<char> buf;
    uint64_t block = UINT64_MAX;  // the block it holds, if any
    uint64_t start = 0;           // its offset in the file
    size_t len = 0;
    bool dirty = false;
  };

  Result<Slot*> load(uint64_t block);
  // Calls piece(slot, at, k) for each block that [off, off + n) touches, in order: k bytes of
  // the range lie at `at` in the slot's buffer. The first failure to load a block ends it.
  template <typename Piece>
  Status each_piece(uint64_t off, size_t n, Piece piece);
  Result<char*> load_span(uint64_t off, size_t n);
  // Hands a slot's changes to the writer thread; the slot then holds no block.
  Status flush(Slot& slot);
  // Waits for the writer to finish every block handed to it; its first failure.
  Status drain();
  Status copy_range(uint64_t off, uint64_t len, DropBehind& drop);

  int fd_ = -1;
  int temp_ = -1;
  uint64_t size_ = 0;
  uint64_t block_size_ = kBlockSize;
  Slot slots_[2];
  int recent_ = 0;  // the slot used last
  std::vector<bool> written_;
  Env* env_ = nullptr;
  std::unique_ptr<WriteBehind> writer_;  // started by the first block handed over
};

}  // namespace fu::dbf
