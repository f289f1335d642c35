#pragma once
// Read-only access to a table's memo file: .dbt (level 3 and 4) or .fpt (FoxPro), beside the
// .dbf with either case of extension. Memo files are never written.
//
// .dbt: block 0 is the header; level 4 files keep the block size at bytes 20-21 (LE, 512 when
// 0), level 3 files always use 512. A level 4 memo starts FF FF 08 00 followed by its length
// (u32 LE, the 8 header bytes included); any other memo runs to its first 0x1A.
// .fpt: the block size is at bytes 6-7 (BE); each memo starts with its type (u32 BE) and its
// length (u32 BE, data only). The first 512 bytes are the header.
#include <cstdint>
#include <filesystem>
#include <string>

#include "dbf_format.h"
#include "fu/host/status.h"

namespace fu::dbf {

class MemoFile {
 public:
  // Finds and opens the memo file of `table` (the .dbf path).
  static Result<MemoFile> open(const std::filesystem::path& table, const Header& h);
  MemoFile(MemoFile&& o) noexcept;
  MemoFile& operator=(MemoFile&& o) noexcept;
  MemoFile(const MemoFile&) = delete;
  MemoFile& operator=(const MemoFile&) = delete;
  ~MemoFile();

  // The open memo file, and its name (beside the table).
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // The raw bytes of the memo at `block` (> 0), or why it cannot be read.
  Result<std::string> read(uint64_t block) const;

 private:
  MemoFile() = default;
  enum class Kind { Dbt3, Dbt4, Fpt };
  int fd_ = -1;
  Kind kind_ = Kind::Dbt3;
  uint64_t block_size_ = 512;
  uint64_t size_ = 0;
  std::string name_;
};

}  // namespace fu::dbf
