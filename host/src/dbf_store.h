#pragma once
// The DBF driver's entry point with its test seams.
#include <filesystem>
#include <memory>

#include "dbf_file.h"
#include "fu/host/store.h"

namespace fu::dbf {

struct OpenOptions {
  FaultHook fault;  // injected into every write of an edit (tests only)
  uint64_t block_size = BlockFile::kBlockSize;
  FaultHook dir_sync_fault;  // injected into the fsync of the folder after a commit's rename (tests only)
};

Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path, OpenOptions options);

// The name prefix (".<file name>.", a name too long for that shortened, see name_within) and
// suffix of the temporary files an edit of `table` uses.
std::string temp_prefix(const std::filesystem::path& table);
inline constexpr const char* kTempSuffix = ".fmtutil-tmp";

}  // namespace fu::dbf
