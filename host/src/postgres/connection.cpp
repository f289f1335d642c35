// The connection to the server, the quoting of names and arrays, and what a typed table name
// names (pg.h).
#include <algorithm>
#include <string>

#include "fu/host/ascii.h"
#include "fu/host/failure.h"
#include "fu/host/text.h"
#include "pg.h"

namespace fu::pg {
namespace {

// The server's message without its trailing newline.
std::string message_of(const char* m) {
  // A null message becomes an empty text.
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// The result can stand in a statement as it is: a"b becomes "a""b". Quoting also stops the server
// from folding the name to lower case.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Writes one element of an array literal, without braces or commas. A bare NULL is a null element,
// while the text NULL comes out in quotes and stays a text. Quotes and backslashes get a
// backslash: a"b becomes "a\"b".
void append_array_item(std::string& out, const std::optional<std::string>& item) {
  if (!item) {
    out += "NULL";
    return;
  }
  out += '"';
  for (char c : *item) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

Conn::~Conn() {
  if (c_) PQfinish(c_);
}

Status Conn::connect(const std::string& uri) {
  // Connecting again closes the previous connection first.
  if (c_) PQfinish(c_);
  // Later keywords override what the URI says: the driver reads and writes UTF-8.
  const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
  const char* values[] = {uri.c_str(), "UTF8", "fmtutil", nullptr};
  // The last argument lets libpq expand dbname, so the whole URI can be passed in it.
  c_ = PQconnectdbParams(keys, values, 1);
  if (!c_) return Status::error("the server cannot be reached: out of memory.");
  // The server's notices (a NOTICE of a trigger, a WARNING) are not the user's messages: the
  // driver words what it reports itself.
  PQsetNoticeProcessor(
      c_, [](void*, const char*) {}, nullptr);
  if (PQstatus(c_) != CONNECTION_OK) {
    // The message belongs to the connection and is copied before PQfinish frees it. A failed
    // connection must still be finished, and the null c_ then makes exec and send refuse.
    Status s = Status::error("the server cannot be reached: " + message_of(PQerrorMessage(c_)));
    PQfinish(c_);
    c_ = nullptr;
    return s;
  }
  // An SQL_ASCII database stores bytes without saying their encoding, and the server refuses to
  // hand over as UTF-8 what is not: such a database is read as bytes, and each text is checked
  // (decode) as it is read, so that one record's byte refuses that record alone.
  if (const char* enc = PQparameterStatus(c_, "server_encoding"); enc && std::string_view(enc) == "SQL_ASCII")
    PQsetClientEncoding(c_, "SQL_ASCII");
  return Status::ok();
}

// Takes ownership of the result and turns it into a value or a worded failure; null counts as a
// failure. sqlstate_ describes the latest checked result and is empty after a success or a loss
// noticed here.
Result<Res> Conn::check(PGresult* raw) {
  Res r(raw);
  sqlstate_.clear();
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
  // Looked at before the SQLSTATE, since a dead connection may leave no result to read a state
  // from.
  if (lost())
    return Status::error(Failure::IO, "the connection to the server was lost (" +
                                          message_of(c_ ? PQerrorMessage(c_) : "no connection") + ").");
  const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
  sqlstate_ = state ? state : "";
  const char* primary = r ? PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string msg = message_of(primary ? primary : PQerrorMessage(c_));
  if (sqlstate_ == "55P03") return failure_status(Failure::Busy);
  if (sqlstate_ == "25006") return failure_status(Failure::ReadOnly);
  // A serialization failure or a deadlock: the server has already ended the transaction, so the
  // edit as a whole is gone.
  if (sqlstate_ == "40001" || sqlstate_ == "40P01")
    return Status::error("the server rolled the edit back (" + msg + ").");
  if (sqlstate_ == "57014") return Status::error("the server cancelled a statement (" + msg + ").");
  if (sqlstate_.starts_with("57P") || sqlstate_ == "25P03" || sqlstate_.starts_with("08"))
    return Status::error(Failure::IO, "the connection to the server was lost (" + msg + ").");
  if (sqlstate_ == "53100") return failure_status(Failure::DiskFull);
  return Status::error("the server says: " + msg + ".");
}

Result<Res> Conn::exec(const std::string& sql) {
  if (!c_) return Status::error(Failure::IO, "the connection to the server was lost.");
  // PQexec would throw away the answer of a statement sent ahead; settle puts it in stash_ for
  // receive first.
  settle();
  return check(PQexec(c_, sql.c_str()));
}

// Sends a statement without waiting for its answer. One answer can be kept at a time: the unread
// answer of an earlier send is dropped here.
Status Conn::send(const std::string& sql) {
  if (!c_) return Status::error(Failure::IO, "the connection to the server was lost.");
  settle();
  stash_.reset();
  // A failed send has no result, so check(nullptr) words it from the connection's own error.
  if (PQsendQuery(c_, sql.c_str()) != 1) return check(nullptr).status();
  sent_ = true;
  return Status::ok();
}

void Conn::settle() {
  if (!sent_) return;
  sent_ = false;
  // The answer is the last result (PQgetResult gives null after it); an error's result is kept.
  Res last;
  // libpq takes no new command until PQgetResult has returned null, so the loop runs to the end
  // even after an error.
  while (PGresult* r = PQgetResult(c_)) {
    Res next(r);
    // Once last holds an error, later results no longer replace it.
    if (!last || PQresultStatus(last.get()) != PGRES_FATAL_ERROR) last = std::move(next);
  }
  // This sets sqlstate_ for the earlier statement; an exec that called settle overwrites it with
  // its own.
  stash_ = check(last.release());
}

// Each answer can be fetched once; a second call without a new send is an error.
Result<Res> Conn::receive() {
  settle();
  if (!stash_) return Status::error("nothing was sent ahead");
  Result<Res> r = std::move(*stash_);
  stash_.reset();
  return r;
}

Result<Res> Conn::exec(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  if (!c_) return Status::error(Failure::IO, "the connection to the server was lost.");
  // These pointers borrow from params, which outlives the call. A missing value goes as a null
  // pointer, which is SQL NULL, unlike an empty text.
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    values[i] = params[i] ? params[i]->c_str() : nullptr;
    lengths[i] = params[i] ? static_cast<int>(params[i]->size()) : 0;
  }
  settle();
  // The server infers the parameter types, and parameters and results travel as text. This form
  // accepts a single statement, while the exec without parameters takes several.
  return check(PQexecParams(c_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                            nullptr, 0));
}

// Tries three rules in order: the exact table name in any schema, then schema.table split at the
// dot, then both again without regard to ASCII case. The first rule that matches anything decides,
// even when it finds several tables and so gives an error.
Result<std::pair<std::string, std::string>> resolve(Conn& conn, std::string_view name) {
  if (name.empty()) return Status::error("no table name given");
  // Ordinary and partitioned tables are listed, not views. The backslash makes the underscore
  // literal in LIKE, so a schema pg_x is left out but pgdata is kept.
  auto r = conn.exec(
      "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
      "c.relnamespace WHERE c.relkind IN ('r', 'p') AND n.nspname <> 'information_schema' "
      "AND n.nspname NOT LIKE 'pg\\_%' ORDER BY 1, 2");
  if (!r) return r.status();
  using Name = std::pair<std::string, std::string>;
  std::vector<Name> tables;
  tables.reserve(static_cast<size_t>(PQntuples(r->get())));
  for (int i = 0; i < PQntuples(r->get()); ++i)
    tables.emplace_back(PQgetvalue(r->get(), i, 0), PQgetvalue(r->get(), i, 1));
  // An empty optional means nothing matched and the next rule is tried; a Result, table or error,
  // ends the search.
  auto pick = [&](auto&& matches) -> std::optional<Result<Name>> {
    std::vector<Name> found;
    std::copy_if(tables.begin(), tables.end(), std::back_inserter(found), matches);
    if (found.empty()) return std::nullopt;
    if (found.size() == 1) return Result<Name>(found.front());
    std::string which;
    // The message names at most five of the candidates.
    for (size_t i = 0; i < found.size() && i < 5; ++i)
      which += (i ? ", " : "") + quote_ident(found[i].first) + "." + quote_ident(found[i].second);
    return Result<Name>(Status::error(text::in_quotes(name) + " names more than one table (" + which +
                                      "): name it as schema.table, as the database spells it"));
  };
  if (auto exact = pick([&](const Name& t) { return t.second == name; })) return std::move(*exact);
  // The first dot splits: "a.b.c" is table "b.c" in schema "a".
  const size_t dot = name.find('.');
  const std::string_view schema = dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
  const std::string_view table = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (dot != std::string_view::npos)
    if (auto split = pick([&](const Name& t) { return t.first == schema && t.second == table; }))
      return std::move(*split);
  if (auto folded = pick([&](const Name& t) {
        return ascii::equal_fold(t.second, name) ||
               (dot != std::string_view::npos && ascii::equal_fold(t.first, schema) &&
                ascii::equal_fold(t.second, table));
      }))
    return std::move(*folded);
  return Status::error(Failure::NotATable, "the database has no table " + text::in_quotes(name));
}

}  // namespace fu::pg
