// The schema side of an SQLite table: identifiers, declared types, the table a file name means
// and which of its fields take deferred assignments (sqlite/common.h).
#include <algorithm>
#include <string>
#include <utility>

#include "fu/host/ascii.h"
#include "fu/host/text.h"
#include "sqlite/common.h"

namespace fu::sqlite {
namespace {

// ASCII only, whatever the C library's locale: SQLite folds identifiers and declared types so
// (sqlite3_stricmp, sqlite3AffinityType), and the C library's toupper would not under a Turkish
// locale ('i' is not the lower case of 'I' there).
using ascii::to_upper;
using text::in_quotes;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string_view trim(std::string_view s) { return text::trim(s, text::is_c_space); }

}  // namespace

std::string quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool same_identifier(std::string_view a, std::string_view b) { return ascii::equal_fold(a, b); }

TypeRule type_of_declared(std::string_view declared) {
  const std::string t = to_upper(declared);
  if (contains(t, "INT")) {
    std::string base(trim(std::string_view(t).substr(0, t.find('('))));
    if (contains(base, "SMALLINT") || contains(base, "TINYINT") || base == "INT2") return {"SHORT", DataType::SmallInt};
    return {"LONG", DataType::LongInt};
  }
  if (contains(t, "CHAR") || contains(t, "CLOB") || contains(t, "TEXT")) return {"ALPHA", DataType::String};
  if (contains(t, "BLOB") || trim(t).empty()) return {"BINARY", DataType::Binary};
  if (contains(t, "REAL") || contains(t, "FLOA") || contains(t, "DOUB")) return {"NUMERIC FLOAT", DataType::Number};
  if (contains(t, "DATETIME") || contains(t, "TIMESTAMP")) return {"TIMESTAMP", DataType::DateTime};
  if (contains(t, "DATE")) return {"DATE", DataType::Date};
  if (contains(t, "BOOL")) return {"LOGICAL", DataType::Logical};
  if (contains(t, "MONEY") || contains(t, "CURRENCY")) return {"MONEY", DataType::Currency};
  return {"NUMERIC", DataType::Number};
}

std::string declared_for(const FieldInfo& f) {
  if (!f.declared.empty()) return f.declared;
  if (f.fieldtype == "ALPHA" || f.fieldtype == "MEMO") return "TEXT";
  if (f.fieldtype == "SHORT") return "SMALLINT";
  if (f.fieldtype == "LONG") return "INTEGER";
  if (f.fieldtype == "NUMERIC FLOAT") return "REAL";
  if (f.fieldtype == "MONEY") return "MONEY";
  if (f.fieldtype == "DATE") return "DATE";
  if (f.fieldtype == "TIMESTAMP") return "TIMESTAMP";
  if (f.fieldtype == "LOGICAL") return "BOOLEAN";
  if (f.fieldtype == "BINARY") return "BLOB";
  return "NUMERIC";
}

namespace {

// The names of the database's own tables (not SQLite's sqlite_ tables, views or virtual
// tables), sorted.
Result<std::vector<std::string>> table_names(sqlite3* db) {
  std::vector<std::string> tables;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA main.table_list", -1, &raw, nullptr);
  Stmt st(raw);
  if (rc != SQLITE_OK) return failure(db, rc, "the file cannot be read");
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2));
    if (!name || !type || std::string_view(type) != "table") continue;
    if (std::string_view(name).size() >= 7 && same_identifier(std::string_view(name).substr(0, 7), "sqlite_")) continue;
    tables.emplace_back(name);
  }
  if (rc != SQLITE_DONE) return failure(db, rc, "the file cannot be read");
  std::sort(tables.begin(), tables.end());
  return tables;
}

// The table a file whose name has the stem `stem` means: the one named like it (without regard to
// ASCII case), else the only one.
Result<std::string> table_meant(const std::vector<std::string>& tables, std::string_view stem) {
  auto named =
      std::find_if(tables.begin(), tables.end(), [&](const std::string& t) { return same_identifier(t, stem); });
  if (named != tables.end()) return *named;
  if (tables.size() == 1) return tables.front();
  if (tables.empty()) return Status::error("the database holds no table.");
  return Status::error("the database holds " + std::to_string(tables.size()) + " tables and none is named " +
                       in_quotes(stem) + ".");
}

// The fields of table info.name, with the host's type of each declared type, whether it may be
// written (not a generated column) and whether it is NOT NULL; a virtual table's hidden columns
// are left out.
Status read_columns(sqlite3* db, TableInfo& info) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name, type, \"notnull\", hidden FROM pragma_table_xinfo(?1, 'main')", -1,
                              &raw, nullptr);
  Stmt cols(raw);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(cols.get(), 1, info.name.c_str(), -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return failure(db, rc, "the table's columns cannot be read");
  while ((rc = sqlite3_step(cols.get())) == SQLITE_ROW) {
    const int hidden = sqlite3_column_int(cols.get(), 3);
    if (hidden == 1) continue;  // a virtual table's hidden column
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(cols.get(), 0));
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(cols.get(), 1));
    FieldInfo f;
    f.name = name ? name : "";
    f.declared = type ? type : "";
    TypeRule rule = type_of_declared(f.declared);
    f.fieldtype = rule.fieldtype;
    f.data_type = rule.data_type;
    info.fields.push_back(std::move(f));
    info.writable.push_back(hidden == 0);
    info.not_null.push_back(sqlite3_column_int(cols.get(), 2) != 0);
  }
  if (rc != SQLITE_DONE) return failure(db, rc, "the table's columns cannot be read");
  if (info.fields.empty()) return Status::error("the table " + in_quotes(info.name) + " has no columns.");
  return Status::ok();
}

// The primary key of info.name, a WITHOUT ROWID table, as its index orders it.
Status find_key(sqlite3* db, TableInfo& info) {
  auto rows = [&](const char* sql, const std::string& arg, auto&& row) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Stmt st(raw);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(st.get(), 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      row(st.get());
      rc = SQLITE_OK;
    }
    return rc == SQLITE_DONE ? Status::ok() : failure(db, rc, "the table's primary key cannot be read");
  };
  auto text = [](sqlite3_stmt* s, int col) {
    const unsigned char* p = sqlite3_column_text(s, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  std::string index;
  if (Status s = rows("SELECT name FROM pragma_index_list(?1, 'main') WHERE origin = 'pk'", info.name,
                      [&](sqlite3_stmt* st) { index = text(st, 0); });
      !s)
    return s;
  bool known = !index.empty();
  if (Status s =
          rows("SELECT name, coll, \"desc\" FROM pragma_index_xinfo(?1, 'main') WHERE key = 1 ORDER BY seqno", index,
               [&](sqlite3_stmt* st) {
                 const std::string name = text(st, 0);
                 const auto f = std::find_if(info.fields.begin(), info.fields.end(),
                                             [&](const FieldInfo& x) { return x.name == name; });
                 if (f == info.fields.end()) known = false;
                 info.key.push_back(
                     {static_cast<size_t>(f - info.fields.begin()), text(st, 1), sqlite3_column_int(st, 2) != 0});
               });
      !s)
    return s;
  if (!known || info.key.empty())
    return Status::error("the primary key of the table " + in_quotes(info.name) + " cannot be read.");
  return Status::ok();
}

// Sets info.rowid to the first of SQLite's names for the rowid that no column takes; a WITHOUT
// ROWID table has none, and its records are named by its primary key instead (find_key).
Status find_rowid(sqlite3* db, TableInfo& info) {
  {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1", -1, &raw,
                                nullptr);
    Stmt st(raw);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(st.get(), 1, info.name.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failure(db, rc, "the table cannot be read");
    if (rc == SQLITE_ROW && sqlite3_column_int(st.get(), 0) != 0) return find_key(db, info);
  }
  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    if (std::none_of(info.fields.begin(), info.fields.end(),
                     [&](const FieldInfo& f) { return same_identifier(f.name, candidate); })) {
      info.rowid = candidate;
      break;
    }
  }
  if (info.rowid.empty())
    return Status::error("the table " + in_quotes(info.name) +
                         " has columns named rowid, _rowid_ and oid, so its "
                         "records cannot be told apart.");
  const std::string probe = "SELECT " + info.rowid + " FROM " + quote(info.name) + " LIMIT 0";
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, probe.c_str(), -1, &raw, nullptr);
  Stmt p(raw);
  if (rc != SQLITE_OK) return failure(db, rc, "the table cannot be read");
  return Status::ok();
}

}  // namespace

Result<TableInfo> find_table(sqlite3* db, const std::filesystem::path& path, const std::filesystem::path& target) {
  auto tables = table_names(db);
  if (!tables) return tables.status();
  auto name = table_meant(*tables, path.stem().string());
  if (!name && !target.empty() && target.stem() != path.stem()) {
    if (auto by_target = table_meant(*tables, target.stem().string())) name = std::move(by_target);
  }
  if (!name) return name.status();
  TableInfo info;
  info.name = std::move(*name);
  if (Status s = read_columns(db, info); !s) return s;
  if (Status s = find_rowid(db, info); !s) return s;
  return info;
}

std::vector<bool> deferrable_fields(sqlite3* db, const TableInfo& t) {
  std::vector<bool> out(t.fields.size(), true);
  std::vector<bool> none(t.fields.size(), false);
  // Runs `sql` with ?1 bound to `arg` (when given) and calls row(statement) for each row; false
  // when the statement fails.
  auto each = [db](const char* sql, const std::string* arg, auto&& row) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Stmt st(raw);
    if (rc == SQLITE_OK && arg) rc = sqlite3_bind_text(st.get(), 1, arg->c_str(), -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return false;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) row(st.get());
    return rc == SQLITE_DONE;
  };
  auto text = [](sqlite3_stmt* s, int col) {
    const unsigned char* p = sqlite3_column_text(s, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  auto field_named = [&](const std::string& name) {
    for (size_t i = 0; i < t.fields.size(); ++i)
      if (same_identifier(t.fields[i].name, name)) return i;
    return t.fields.size();
  };

  bool whole_table = true;  // no rule of the table as a whole can refuse a record
  bool ok = each("PRAGMA main.foreign_keys", nullptr, [&](sqlite3_stmt* s) {
    if (sqlite3_column_int(s, 0) != 0) whole_table = false;
  });
  ok = ok && each("SELECT \"strict\" FROM pragma_table_list WHERE schema = 'main' AND name = ?1", &t.name,
                  [&](sqlite3_stmt* s) {
                    if (sqlite3_column_int(s, 0) != 0) whole_table = false;
                  });
  // A CHECK constraint may name any column (or none); the word anywhere in the table's
  // definition is taken as one.
  ok = ok &&
       each("SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = ?1", &t.name, [&](sqlite3_stmt* s) {
         if (contains(to_upper(text(s, 0)), "CHECK")) whole_table = false;
       });
  ok = ok && each("SELECT 1 FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE", &t.name,
                  [&](sqlite3_stmt*) { whole_table = false; });
  ok = ok && each("SELECT name, hidden, pk FROM pragma_table_xinfo(?1, 'main')", &t.name, [&](sqlite3_stmt* s) {
         const int hidden = sqlite3_column_int(s, 1);
         if (hidden == 2 || hidden == 3) whole_table = false;  // a generated column
         const size_t i = field_named(text(s, 0));
         if (sqlite3_column_int(s, 2) > 0 && i < out.size()) out[i] = false;
       });
  // An expression in any index may fail on a value; a UNIQUE index refuses duplicates.
  std::vector<std::pair<std::string, bool>> indexes;  // name, unique
  ok = ok && each("SELECT name, \"unique\", partial FROM pragma_index_list(?1, 'main')", &t.name, [&](sqlite3_stmt* s) {
         if (sqlite3_column_int(s, 2) != 0) whole_table = false;
         indexes.emplace_back(text(s, 0), sqlite3_column_int(s, 1) != 0);
       });
  for (const auto& [index, unique_index] : indexes) {
    const bool is_unique = unique_index;
    ok = ok && each("SELECT cid, name FROM pragma_index_info(?1, 'main')", &index, [&](sqlite3_stmt* s) {
           if (sqlite3_column_int(s, 0) == -2) whole_table = false;
           if (!is_unique || sqlite3_column_type(s, 1) == SQLITE_NULL) return;
           if (const size_t i = field_named(text(s, 1)); i < out.size()) out[i] = false;
         });
  }
  if (!ok || !whole_table) return none;
  return out;
}

}  // namespace fu::sqlite
