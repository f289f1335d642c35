// lib/fmtutil/fmtutil-postgres.so: the PostgreSQL driver, in a module of its own so that only a
// process that names a server alias loads the server's client library (see
// fu::core::load_server_driver). A ServerDriver crosses the boundary as C++: the loader takes only
// the module of its own build.
#include <exception>

#include "fu/build_identity.h"
#include "pg.h"

namespace {

class PostgresDriver final : public fu::ServerDriver {
 public:
  explicit PostgresDriver(const fu::ServerSettings& settings) : settings_(settings) {}

  fu::Result<std::pair<std::string, std::string>> resolve(const std::string& uri, std::string_view name) override {
    fu::pg::Conn conn;
    if (fu::Status s = conn.connect(uri); !s) return s;
    return fu::pg::resolve(conn, name);
  }

  fu::Result<std::unique_ptr<fu::TableStore>> open(const std::string& uri, const std::string& schema,
                                                   const std::string& table) override {
    try {
      return fu::pg::open_table(uri, schema, table, settings_);
    } catch (const std::exception& e) {
      return fu::Status::error(std::string("the table does not open: ") + e.what());
    }
  }

 private:
  fu::ServerSettings settings_;
};

}  // namespace

// The build that made this module; fu::core::load_server_driver uses it only when it is its own.
extern "C" __attribute__((visibility("default"))) const char* fmtutil_postgres_build_identity() {
  return fu::kBuildIdentity;
}

extern "C" __attribute__((visibility("default"))) fu::ServerDriver* fmtutil_postgres_driver(
    const fu::ServerSettings* settings) {
  try {
    return new PostgresDriver(settings ? *settings : fu::ServerSettings{});
  } catch (const std::exception&) {
    return nullptr;
  }
}
