/*
 * Chooses the driver that opens a table from the path's extension alone, without looking at the
 * file's contents.
 */
#include "fu/host/store.h"

#include <algorithm>
#include <cctype>

namespace fu {

Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Folds only A to Z, whatever the locale, so "HARNESS.DBF" gives ".dbf".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
  if (ext == ".dbf") return open_dbf(path);
  if (ext == ".db") return open_sqlite(path);
  return Status::error("\"" + path.filename().string() + "\" is not a table: only .db and .dbf files open");
}

}  // namespace fu
