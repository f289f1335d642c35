#pragma once
// Tables on a database server, named through a server alias (Host::addServerAlias). The driver
// of such tables lives in a module of its own (lib/fmtutil/fmtutil-postgres.so, linked with the
// server's client library), which app/core loads only when a server alias is named; the host
// sees it through this interface. An object of it crosses the module's boundary as C++, so the
// module must come from the same build (the build identity check of fu::core::load_server_driver).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fu/host/status.h"

namespace fu {

class TableStore;

// What the app hands the driver when it loads it (the settings are read once, in app/core).
struct ServerSettings {
  int lock_timeout_ms = 2000;    // how long begin_edit waits for the table's lock
  int statement_timeout_ms = 0;  // 0: the server's own setting
};

class ServerDriver {
 public:
  virtual ~ServerDriver() = default;
  // The schema and table that `name` names in the database of `uri` (a URI without a password):
  // a table of exactly that name first; else, split at the first dot, schema and table of exactly
  // those names; else the one table that matches without regard to ASCII case. Several matches
  // are refused, naming them.
  virtual Result<std::pair<std::string, std::string>> resolve(const std::string& uri, std::string_view name) = 0;
  // Opens schema.table for reading; begin_edit() locks it (store.h).
  virtual Result<std::unique_ptr<TableStore>> open(const std::string& uri, const std::string& schema,
                                                   const std::string& table) = 0;
};

// The URI of a server alias, checked: "postgresql://" or "postgres://", and no password, in the
// user part or as a parameter (the refusal never repeats it). The password comes from the
// client library's password file (~/.pgpass, or the file PGPASSFILE names).
Status check_server_uri(std::string_view uri);

}  // namespace fu
