// Placeholder until the SQLite driver lands.
#include "fu/host/cursor.h"
#include "fu/host/store.h"
namespace fu {
Result<std::unique_ptr<TableStore>> open_sqlite(const std::filesystem::path&) {
  return Status::error("SQLite tables are not supported yet");
}
Status write_name_table(const std::filesystem::path&, const std::vector<std::string>&) {
  return Status::error("not yet");
}
Status append_table(const std::filesystem::path&, const std::filesystem::path&) { return Status::error("not yet"); }
Status sort_table(const std::filesystem::path&, const std::filesystem::path&, const std::vector<std::string>&,
                  const std::vector<int>&) {
  return Status::error("not yet");
}
}  // namespace fu
