#pragma once
// The DBF driver's entry point with its test seams.
#include <filesystem>
#include <memory>
#include <string>

#include "dbf/file.h"
#include "fu/host/store.h"

namespace fu::dbf {

struct OpenOptions {
  uint64_t block_size = BlockFile::kBlockSize;
  Env* env = nullptr;  // StoreSettings::env: the file calls of an edit, outliving the store; null: the system
  std::shared_ptr<StoreMemory> memory{};  // the host's, if any (see new_store_memory)
  std::string code_page{};                // StoreSettings::dbf_code_page
  // The records' bytes for each part of the open's code-page pass, which reads its parts side by
  // side (tests only: a small table read in parts); 0: the driver's own measure.
  uint64_t pass_part_bytes = 0;
};

Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path, OpenOptions options);

}  // namespace fu::dbf
