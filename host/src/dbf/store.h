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
};

Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path, OpenOptions options);

}  // namespace fu::dbf
