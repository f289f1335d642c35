#pragma once
// The PostgreSQL driver (this room: host/src/postgres/): one table of a database on a server,
// reached through a server alias. It owns the connection, the types, the scan, the batched writes
// and the commit of such a table; it imports only the host's public headers (fu/host/) and libpq,
// and it is built as the module fmtutil-postgres.so (module.cpp), which app/core loads only when a
// server alias is named.
//
// Every identifier is quoted (quote_ident) and schema-qualified, the session's search_path is
// empty, and every value is bound as text and cast to its column's type. A URI's password is
// refused before it reaches here; libpq finds the password in its password file.
#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fu/host/server.h"
#include "fu/host/status.h"
#include "fu/host/store.h"
#include "fu/host/value.h"

namespace fu::pg {

// "name" with each double quote doubled: an identifier as SQL reads it, whatever it holds.
std::string quote_ident(std::string_view name);
// A text array literal ('{"a","b",NULL}') of `items`, each quoted and escaped.
void append_array_item(std::string& out, const std::optional<std::string>& item);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResultDeleter>;

// One connection to the server. Errors are Statuses in the host's words, with the server's own
// message; `sqlstate` of the last failure is kept for the callers that act on it.
class Conn {
 public:
  Conn() = default;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to the database of `uri` (client_encoding UTF8 is the connection's own setting).
  Status connect(const std::string& uri);
  [[nodiscard]] bool lost() const { return !c_ || PQstatus(c_) == CONNECTION_BAD; }
  PGconn* raw() { return c_; }

  // A statement without parameters (several, separated by semicolons, in one message).
  Result<Res> exec(const std::string& sql);
  // One statement with its parameters bound as text (a nullopt is NULL).
  Result<Res> exec(const std::string& sql, const std::vector<std::optional<std::string>>& params);
  // The SQLSTATE of the last failed statement ("" when the connection was lost).
  [[nodiscard]] const std::string& sqlstate() const { return sqlstate_; }

  // A statement without parameters sent ahead, its answer taken later by `receive`, so that the
  // server works while the caller does. One at a time; exec() first waits for it and keeps its
  // answer for `receive`.
  Status send(const std::string& sql);
  Result<Res> receive();

 private:
  Result<Res> check(PGresult* r);
  void settle();  // waits for what `send` sent, into stash_
  PGconn* c_ = nullptr;
  std::string sqlstate_;
  bool sent_ = false;
  std::optional<Result<Res>> stash_;
};

// A field as the driver reads and writes it.
struct Column {
  enum class Kind { Short, Int, Long, Text, Float, Numeric, Money, Date, Timestamp, Bool, Bytea, Other };
  std::string name;
  int attnum = 0;
  Kind kind = Kind::Other;
  bool bpchar = false;     // char(n): its padding is stripped when read
  bool tz = false;         // timestamptz: read and written in UTC
  bool generated = false;  // computed by the database: never assigned
  bool not_null = false;
  int length = -1;     // char(n), varchar(n): n characters; -1 for none
  int precision = -1;  // numeric(p,s): p and s; -1 for none
  int scale = -1;
  std::string type_name;   // the column's type, as format_type gives it ("character varying(20)")
  std::string array_cast;  // the type its values are bound as, an array of it ("character varying")
  std::string select;      // the expression the scan reads it by
};

// The kind and field info of a column from its base type's name (pg_type.typname) and category.
void classify(Column& c, std::string_view base_name, char base_typtype, char base_category);
FieldInfo field_info(const Column& c);
// A column's text (as the server writes it under DateStyle ISO, TimeZone UTC) as a Value.
Result<Value> decode(const Column& c, const char* text, int len, bool null);
// The text that stores `v` in the column (nullopt: NULL), or the Status that refuses it.
Result<std::optional<std::string>> encode(const Column& c, const Value& v);

// Hooks the driver's tests use to cut the connection at the moments that matter.
struct Hooks {
  std::function<void(PGconn*)> before_commit;      // after txid_current(), before COMMIT is sent
  std::function<void(PGconn*)> after_commit_sent;  // COMMIT sent, its answer not yet read
};

// The schema and table that `name` names, by the rule of ServerDriver::resolve.
Result<std::pair<std::string, std::string>> resolve(Conn& conn, std::string_view name);

Result<std::unique_ptr<TableStore>> open_table(const std::string& uri, const std::string& schema,
                                               const std::string& table, const ServerSettings& settings,
                                               Hooks hooks = {});

}  // namespace fu::pg
