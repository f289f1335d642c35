// The SQLite tables the host writes itself: the file lists (write_name_table), appends
// (append_table) and sorted copies (sort_table). New tables are built in a temporary file of this
// process's own beside the destination and renamed over it; an append is one SQLite transaction
// on the destination, as a cursor's edit is. Every reader sees the destination whole, before or
// after.
#include "sqlite/tables.h"

#include <unistd.h>

#include <algorithm>

#include "fu/host/store.h"
#include "fu/host/text.h"
#include "sqlite/common.h"

namespace fu {
namespace {

using sqlite::Cell;
using sqlite::Db;
using sqlite::Stmt;

using text::in_quotes;

Status exec(sqlite3* db, const std::string& sql, std::string_view what) {
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status::ok() : sqlite::failure(db, rc, what);
}

Result<Stmt> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  Stmt st(raw);
  if (rc != SQLITE_OK) return sqlite::failure(db, rc, "the table cannot be written");
  return st;
}

Status step_insert(sqlite3* db, sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rc == SQLITE_DONE ? Status::ok() : sqlite::failure(db, rc, "a record could not be written");
}

// Ends a table built by create_temp_db(): commits, closes and installs it in place of `path`,
// or removes it when `s` (or the commit) failed. The file stays locked until it is renamed or
// removed.
Status finish_new_table(sqlite::TempDb t, const std::filesystem::path& path, Status s,
                        Durability durability = Durability::Durable) {
  if (s) s = exec(t.db.get(), "COMMIT", "the table could not be written");
  if (s) {
    int rc = sqlite3_close(t.db.get());
    if (rc != SQLITE_OK)
      s = sqlite::failure(t.db.get(), rc, "the table could not be written");
    else
      (void)t.db.release();
  }
  t.db.reset();
  if (!s) {
    t.env->unlink(t.path.c_str());
    return s;
  }
  s = sqlite::install(t.path, path, durability == Durability::Durable, *t.env);
  // Temporary files of builders of this table that died are removed once this one is in place.
  sqlite::remove_stale_temps(path, *t.env);
  return s;
}

std::string column_list(const std::vector<FieldInfo>& fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : ", ") + sqlite::quote(f.name);
  return out;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return out;
}

// The reason a record of `src` cannot be written, for the failure of the whole table.
Status record_failure(const TableStore& src, const FieldInfo& f, const Status& s) {
  return Status::error("record " + std::to_string(src.record_number()) + ", field " + f.name + ": " + s.message());
}

}  // namespace

Status write_name_table(const std::filesystem::path& path, const std::vector<std::string>& names, Durability durability,
                        Env* env) {
  auto db = sqlite::create_temp_db(path, Env::of(env));
  if (!db) return db.status();
  sqlite3* d = db->db.get();
  const std::string table = sqlite::quote(path.stem().string());
  Status s = exec(d, "CREATE TABLE " + table + " (\"Name\" TEXT)", "the table could not be created");
  if (s) s = exec(d, "BEGIN", "the table could not be written");
  if (s) {
    auto ins = prepare(d, "INSERT INTO " + table + " (\"Name\") VALUES (?1)");
    if (!ins) s = ins.status();
    for (size_t i = 0; s && i < names.size(); ++i) {
      sqlite3_bind_text64(ins->get(), 1, names[i].data(), names[i].size(), SQLITE_STATIC, SQLITE_UTF8);
      s = step_insert(d, ins->get());
    }
  }
  return finish_new_table(std::move(*db), path, s, durability);
}

Status append_table(const std::filesystem::path& src, const std::filesystem::path& dest, const StoreSettings& settings,
                    Durability durability) {
  auto in = open_store(src, nullptr, settings);
  if (!in) return Status::error(in_quotes(src.filename().string()) + " does not open: " + in.status().message());
  TableStore& from = **in;

  if (Status s = sqlite::check_file(dest); !s)
    return Status::error(in_quotes(dest.filename().string()) + " does not open: " + s.message());
  // A scratch table keeps SQLite's journal, so that a reader and the next open see the records
  // of before or after the append, but nothing is flushed.
  auto edit = sqlite::Transaction::begin(dest, sqlite::file_identity(dest), nullptr, durability == Durability::Durable,
                                         settings.env);
  if (!edit)
    return Status::error(in_quotes(dest.filename().string()) + " cannot be changed: " + edit.status().message());
  sqlite3* db = (*edit)->db();
  auto info = sqlite::find_table(db, dest);
  if (!info) return Status::error(in_quotes(dest.filename().string()) + " does not open: " + info.status().message());

  // Pairs (source field, destination field) matched by name; other destination columns take
  // their default (NULL unless the table declares one).
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<FieldInfo> targets;
  for (size_t j = 0; j < info->fields.size(); ++j) {
    if (!info->writable[j]) continue;
    const auto& sf = from.fields();
    auto it = std::find_if(sf.begin(), sf.end(),
                           [&](const FieldInfo& f) { return sqlite::same_identifier(f.name, info->fields[j].name); });
    if (it == sf.end()) continue;
    pairs.emplace_back(static_cast<size_t>(it - sf.begin()), j);
    targets.push_back(info->fields[j]);
  }
  if (pairs.empty())
    return Status::error(in_quotes(dest.filename().string()) + " has no field of the same name as a field of " +
                         in_quotes(src.filename().string()) + ".");

  auto ins = prepare(db, "INSERT INTO " + sqlite::quote(info->name) + " (" + column_list(targets) + ") VALUES (" +
                             placeholders(targets.size()) + ")");
  if (!ins) return ins.status();
  Status s = from.rewind();
  for (; s && !from.at_end(); s = from.advance()) {
    for (size_t k = 0; s && k < pairs.size(); ++k) {
      const FieldInfo& sf = from.fields()[pairs[k].first];
      auto v = from.get(pairs[k].first);
      if (!v) {
        s = record_failure(from, sf, v.status());
        break;
      }
      auto cell = sqlite::encode(info->fields[pairs[k].second], *v);
      if (!cell) {
        s = record_failure(from, sf, cell.status());
        break;
      }
      sqlite::bind_cell(ins->get(), static_cast<int>(k + 1), *cell);
    }
    if (s) s = step_insert(db, ins->get());
    if (!s) break;
  }
  ins->reset();
  if (s) s = (*edit)->commit();
  return s;  // a failed append: the transaction's destructor rolls it back; dest is as it was
}

Status sort_table(const std::filesystem::path& src, const std::filesystem::path& dest,
                  const std::vector<std::string>& fields, const std::vector<int>& orders,
                  const StoreSettings& settings) {
  auto in = open_store(src, nullptr, settings);
  if (!in) return Status::error(in_quotes(src.filename().string()) + " does not open: " + in.status().message());
  TableStore& from = **in;

  std::vector<FieldInfo> cols;
  for (const FieldInfo& f : from.fields()) {
    FieldInfo c;
    c.name = f.name;
    c.declared = sqlite::declared_for(f);
    sqlite::TypeRule rule = sqlite::type_of_declared(c.declared);
    c.fieldtype = rule.fieldtype;
    c.data_type = rule.data_type;
    cols.push_back(std::move(c));
  }
  std::string order_by;
  for (size_t k = 0; k < fields.size(); ++k) {
    auto it = std::find_if(cols.begin(), cols.end(),
                           [&](const FieldInfo& c) { return sqlite::same_identifier(c.name, fields[k]); });
    if (it == cols.end())
      return Status::error(in_quotes(src.filename().string()) + " has no field " + in_quotes(fields[k]) + ".");
    order_by += sqlite::quote(it->name) + (k < orders.size() && orders[k] == 1 ? " DESC, " : " ASC, ");
  }
  order_by += "rowid";

  auto db = sqlite::create_temp_db(dest, Env::of(settings.env));
  if (!db) return db.status();
  sqlite3* d = db->db.get();
  std::string defs;
  for (const auto& c : cols) defs += (defs.empty() ? "" : ", ") + sqlite::quote(c.name) + " " + c.declared;
  const std::string table = sqlite::quote(dest.stem().string());
  const std::string stage = "temp.\"fmtutil_sort_stage\"";
  Status s = exec(d, "CREATE TABLE " + table + " (" + defs + ")", "the table could not be created");
  if (s) s = exec(d, "CREATE TABLE " + stage + " (" + defs + ")", "the table could not be created");
  if (s) s = exec(d, "BEGIN", "the table could not be written");
  if (s) {
    // Records are staged unsorted and then copied in order, so that SQLite's sorter (which spills
    // to temporary files) bounds the memory whatever the table's size.
    auto ins = prepare(d, "INSERT INTO " + stage + " VALUES (" + placeholders(cols.size()) + ")");
    if (!ins) s = ins.status();
    if (s) s = from.rewind();
    for (; s && !from.at_end(); s = from.advance()) {
      for (size_t i = 0; s && i < cols.size(); ++i) {
        auto v = from.get(i);
        if (!v) {
          s = record_failure(from, from.fields()[i], v.status());
          break;
        }
        auto cell = sqlite::encode(cols[i], *v);
        if (!cell) {
          s = record_failure(from, from.fields()[i], cell.status());
          break;
        }
        sqlite::bind_cell(ins->get(), static_cast<int>(i + 1), *cell);
      }
      if (s) s = step_insert(d, ins->get());
      if (!s) break;
    }
  }
  const std::string list = column_list(cols);
  if (s)
    s = exec(
        d, "INSERT INTO main." + table + " (" + list + ") SELECT " + list + " FROM " + stage + " ORDER BY " + order_by,
        "the table could not be sorted");
  if (s) s = exec(d, "DROP TABLE " + stage, "the table could not be sorted");
  return finish_new_table(std::move(*db), dest, s);
}

}  // namespace fu
