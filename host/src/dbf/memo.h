#pragma once
// A table's memo file: .dbt (level 3 and 4) or .fpt (FoxPro), beside the .dbf with its
// extension in any case. An edit never changes a memo file's existing bytes other than the
// header's next free block: a changed memo is appended as new blocks, which only the new table
// file points at; a rolled-back edit cuts the file back to its old size.
//
// .dbt: block 0 is the header; level 4 files keep the block size at bytes 20-21 (LE, 512 when
// 0), level 3 files always use 512. A level 4 memo starts FF FF 08 00 followed by its length
// (u32 LE, the 8 header bytes included); any other memo runs to its first 0x1A.
// .fpt: the block size is at bytes 6-7 (BE); each memo starts with its type (u32 BE) and its
// length (u32 BE, data only). The first 512 bytes are the header.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/posix_io.h"
#include "dbf/file.h"
#include "dbf/format.h"
#include "fu/host/status.h"

namespace fu::dbf {

// The file beside `table` (the .dbf path) with the same stem and extension `ext` (".cpg",
// lower case) in any case: the stem as it is and the extension in lower, then upper case
// first, then any name that matches without regard to ASCII case (the first in byte order).
// Empty when there is none.
std::filesystem::path find_sidecar(const std::filesystem::path& table, std::string_view ext);

class MemoFile {
 public:
  // Finds and opens the memo file of `table` (the .dbf path).
  // Its writes go through `env`, which outlives it.
  static Result<MemoFile> open(const std::filesystem::path& table, const Header& h, Env& env);
  MemoFile(MemoFile&& o) noexcept;
  MemoFile& operator=(MemoFile&& o) noexcept;
  MemoFile(const MemoFile&) = delete;
  MemoFile& operator=(const MemoFile&) = delete;
  ~MemoFile();

  // The open memo file, and its name (beside the table).
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // The raw bytes of the memo at `block` (> 0), or why it cannot be read.
  Result<std::string> read(uint64_t block) const;

  // Appends a memo holding `bytes` (in the file's own block layout) after the last block and
  // returns its first block number. The first append of an edit opens the file for writing.
  Result<uint64_t> append(std::string_view bytes);
  // Whether this edit appended anything.
  [[nodiscard]] bool appended() const { return size_ != original_size_; }
  // Makes the appended blocks durable and records the new next free block in the header;
  // called before the table that points at them is put in place.
  Status finish();
  // After the table that points at the appended blocks is in place: they are the file's own now.
  void settle();
  // Cuts the file back to its size (and header) before this edit.
  void abandon();

 private:
  MemoFile() = default;
  enum class Kind { Dbt3, Dbt4, Fpt };
  Fd fd_;
  Fd wfd_;  // open for writing while an edit appends
  Env* env_ = nullptr;
  std::filesystem::path path_;
  uint64_t original_size_ = 0;
  unsigned char original_head_[4] = {};  // the next free block as the file held it
  Kind kind_ = Kind::Dbt3;
  uint64_t block_size_ = 512;
  uint64_t size_ = 0;
  std::string name_;
};

}  // namespace fu::dbf
