// Which driver opens a table and which undo answers for it: the one place of the host that names
// the drivers (a new one is added here, in the table list's patterns and in its own room; see
// docs/architecture.md). It stands above the drivers' rooms and undo/, and includes their
// entry points through the public headers.
#include <sys/stat.h>

#include "fu/host/ascii.h"
#include "fu/host/server.h"
#include "fu/host/store.h"
#include "fu/host/text.h"

namespace fu {
namespace {

// What a file that is not a regular file is, for the reason it does not open.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

Result<std::unique_ptr<TableStore>> open_store(const std::filesystem::path& path, std::shared_ptr<StoreMemory> memory,
                                               const StoreSettings& settings) {
  const std::string ext = path.extension().string();
  const bool dbf = ascii::equal_fold(ext, ".dbf");
  if (!dbf && !ascii::equal_fold(ext, ".db"))
    return Status::error(Failure::NotATable,
                         text::in_quotes(path.filename().string()) + " is not a table: only .db and .dbf files open");
  // Looked at before either driver opens it: opening a named pipe would wait for a writer, and a
  // device or folder is no table.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Status::error(Failure::NotATable, std::string("it is ") + kind_of(st.st_mode) + ", not a table file.");
  return dbf ? open_dbf(path, std::move(memory), settings) : open_sqlite(path, memory, settings);
}

Result<std::unique_ptr<TableStore>> open_store(const TableRef& ref, std::shared_ptr<StoreMemory> memory,
                                               const StoreSettings& settings) {
  if (ref.on_server()) return ref.server->open(ref.uri, ref.schema, ref.table);
  return open_store(ref.path, std::move(memory), settings);
}

const TableUndo& table_undo(const TableRef& table) {
  if (table.on_server() || table.path.empty()) return server_undo();
  return ascii::equal_fold(table.path.extension().string(), ".dbf") ? dbf_undo() : sqlite_undo();
}

}  // namespace fu
