// Placeholder until the DBF driver lands.
#include "fu/host/store.h"
namespace fu {
Result<std::unique_ptr<TableStore>> open_dbf(const std::filesystem::path&) {
  return Status::error("DBF tables are not supported yet");
}
}  // namespace fu
