#pragma once
// The SQLite tables the host writes itself (tables.cpp), for the cursor's FileSystem and Table.
#include <filesystem>
#include <string>
#include <vector>

#include "fu/host/status.h"
#include "fu/host/store.h"

namespace fu {

// Whether a table written here must survive a crash of the system once the call has returned
// (Durable: flushed to the disk, as a user's tables are), or is the host's own scratch table in
// its private folder, which any run rebuilds (Scratch: written without a flush; readers still see
// it before or after a change, whole, and a process killed part way leaves it as it was).
enum class Durability { Durable, Scratch };

// SQLite tables the host writes itself: one table named like the file's stem.
// write_name_table: a table with the one field "Name" (TEXT), replacing the file atomically; its
// file calls go through `env` (StoreSettings::env; null: the system).
Status write_name_table(const std::filesystem::path& path, const std::vector<std::string>& names,
                        Durability durability = Durability::Durable, Env* env = nullptr);
// Appends src's records to dest (an SQLite table), fields matched by name without regard to case.
// src is opened with `settings` (store.h).
Status append_table(const std::filesystem::path& src, const std::filesystem::path& dest,
                    const StoreSettings& settings = {}, Durability durability = Durability::Durable);
// Writes a copy of src (any driver, opened with `settings`) to dest (SQLite), sorted on `fields`
// (order 0 ascending, 1 descending).
Status sort_table(const std::filesystem::path& src, const std::filesystem::path& dest,
                  const std::vector<std::string>& fields, const std::vector<int>& orders,
                  const StoreSettings& settings = {});

}  // namespace fu
