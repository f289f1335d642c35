// One table on the server as a TableStore (pg.h).
//
// Reading: one REPEATABLE READ, READ ONLY transaction that the scan and the view's pages share,
// so that the count and every page see one snapshot. The scan is a NO SCROLL cursor fetched
// 10,000 rows at a time, so memory stays flat; the view reads a list of keys, grown only as far
// as it is asked (WHERE key > last ORDER BY key LIMIT n), and the page of rows it needs by key.
//
// An edit: its own transaction on the store's connection, READ COMMITTED and READ WRITE, with the
// table locked in SHARE ROW EXCLUSIVE mode (other readers go on; no other writer, and no second
// editor, until the commit) under lock_timeout. While the rows in hand are converted, the next
// FETCH is already on its way. Assignments wait in a batch per field, which one UPDATE ... FROM
// unnest(keys, values), bounded by the batch's first and last key, writes inside a savepoint; when
// the server refuses the batch (a constraint, a domain, a trigger, a policy), or changes fewer
// rows than it holds, the batch is rolled back to its savepoint and halved until the refused
// records are found, each with the server's reason, and the rest is written. The commit notes the
// transaction's id first and sends COMMIT alone: when the connection is lost before its answer, a
// new connection asks the server how that transaction ended (txid_status). Nothing is kept from
// one transaction to the next on the server's side (SET LOCAL only), and the lock and UPDATE
// statements are written here alone.
#include <chrono>
#include <string>
#include <thread>

#include "fu/host/failure.h"
#include "fu/host/text.h"
#include "pg.h"

namespace fu::pg {
namespace {

constexpr int kFetch = 10000;     // rows a FETCH of the scan brings
constexpr size_t kBatch = 10000;  // assignments one UPDATE writes
constexpr uint64_t kPage = 200;   // rows of a view's page

using text::in_quotes;

// SQLSTATEs of the failures that refuse the records of a batch rather than the edit: data
// exceptions, integrity constraints, WITH CHECK OPTION, a function's or trigger's own error, and
// a row-level security policy's WITH CHECK.
bool refuses_records(const std::string& state) {
  return state.starts_with("22") || state.starts_with("23") || state.starts_with("44") || state.starts_with("P0") ||
         state.starts_with("39") || state.starts_with("2F") || state == "42501";
}

class PgStore final : public TableStore {
 public:
  PgStore(std::string uri, std::string schema, std::string table, const ServerSettings& settings, Hooks hooks)
      : uri_(std::move(uri)),
        schema_(std::move(schema)),
        table_(std::move(table)),
        settings_(settings),
        hooks_(std::move(hooks)),
        qualified_(quote_ident(schema_) + "." + quote_ident(table_)) {}

  ~PgStore() override {
    if (editing_) rollback();
  }
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  Status open() {
    if (Status s = conn_.connect(uri_); !s) return s;
    if (Status s = begin_read(); !s) return s;
    return read_catalog();
  }

  [[nodiscard]] const std::vector<FieldInfo>& fields() const override { return fields_; }

  Result<uint64_t> record_count() override {
    if (count_) return *count_;
    if (!editing_ && !in_txn_)
      if (Status s = begin_read(); !s) return s;
    if (Status s = settle_ahead(); !s) return s;
    auto r = conn_.exec("SELECT count(*) FROM " + qualified_);
    if (!r) return fail_read(r.status());
    count_ = std::stoull(PQgetvalue(r->get(), 0, 0));
    return *count_;
  }

  Status rewind() override {
    if (!editing_ && !in_txn_)
      if (Status s = begin_read(); !s) return s;
    if (Status s = flush_all(); !s) return s;
    drop_ahead();
    if (cursor_open_) {
      if (auto r = conn_.exec("CLOSE fu_scan"); !r) return r.status();
      cursor_open_ = false;
    }
    std::string sql = "DECLARE fu_scan NO SCROLL CURSOR FOR SELECT " + key_expr_;
    for (const Column& c : cols_) sql += ", " + c.select;
    sql += " FROM " + qualified_ + " ORDER BY " + key_expr_;
    if (auto r = conn_.exec(sql); !r) return fail_read(r.status());
    cursor_open_ = true;
    more_ = true;
    record_ = 1;
    return fetch();
  }

  [[nodiscard]] bool at_end() const override { return !rows_ || pos_ >= PQntuples(rows_.get()); }

  Status advance() override {
    if (at_end()) return Status::ok();
    if (editing_ && !failed_) return failed_;  // a batch that failed the edit ends the scan
    overlay_.assign(cols_.size(), std::nullopt);
    ++record_;
    if (++pos_ < PQntuples(rows_.get())) return Status::ok();
    return fetch();
  }

  [[nodiscard]] uint64_t record_number() const override { return record_; }

  Result<Value> get(size_t field) override {
    if (field >= cols_.size()) return Status::error("no such field");
    if (at_end()) return Value::blank(fields_[field].data_type);
    if (overlay_[field]) return *overlay_[field];
    return cell(rows_.get(), pos_, field);
  }

  Status begin_edit() override {
    if (editing_) return Status::ok();
    end_read();
    if (conn_.lost())
      if (Status s = conn_.connect(uri_); !s) return s;
    if (Status s = begin(true); !s) return s;
    auto ro = conn_.exec(
        "SELECT current_setting('transaction_read_only') = 'on' OR pg_catalog.pg_is_in_recovery(), "
        "pg_catalog.has_any_column_privilege($1::oid, 'UPDATE')",
        {oid_});
    if (!ro) return abandon(ro.status());
    if (std::string_view(PQgetvalue(ro->get(), 0, 0)) == "t" || std::string_view(PQgetvalue(ro->get(), 0, 1)) != "t")
      return abandon(failure_status(Failure::ReadOnly));
    // Waits for the lock up to lock_timeout rather than failing at once (NOWAIT): an autovacuum
    // or a reader's short lock ends by itself.
    auto lock = conn_.exec("LOCK TABLE " + qualified_ + " IN SHARE ROW EXCLUSIVE MODE");
    if (!lock) {
      if (conn_.sqlstate() == "42501")
        return abandon(Status::error(Failure::ReadOnly,
                                     "the table can be changed only in some of its columns (an UPDATE right on "
                                     "columns, not on the table), and an edit must lock the whole table."));
      return abandon(lock.status());
    }
    editing_ = true;
    wrote_ = false;
    failed_ = Status::ok();
    late_.clear();
    pending_.assign(cols_.size(), {});
    count_.reset();
    cursor_open_ = false;
    rows_.reset();
    drop_ahead();
    return Status::ok();
  }

  [[nodiscard]] bool editing() const override { return editing_; }

  Status set(size_t field, const Value& v) override {
    if (!editing_ || at_end() || field >= cols_.size()) return Status::error("the table is not being edited");
    if (!failed_) return failed_;
    auto text = encode(cols_[field], v);
    if (!text) return text.status();
    Pending& p = pending_[field];
    // A second assignment to the same record's field replaces the first.
    if (!p.records.empty() && p.records.back() == record_) {
      p.values.back() = std::move(*text);
      p.shown.back() = v.display();
    } else {
      p.keys.emplace_back(PQgetvalue(rows_.get(), pos_, 0));
      if (keep_) {
        const int col = static_cast<int>(field) + 1;
        p.befores.push_back(PQgetisnull(rows_.get(), pos_, col) == 1
                                ? std::nullopt
                                : std::optional<std::string>(std::in_place, PQgetvalue(rows_.get(), pos_, col),
                                                             static_cast<size_t>(PQgetlength(rows_.get(), pos_, col))));
      }
      p.values.push_back(std::move(*text));
      p.records.push_back(record_);
      p.shown.push_back(v.display());
    }
    overlay_[field] = v;
    if (p.keys.size() >= kBatch) {
      if (Status s = write(field); !s) {
        failed_ = s;
        return s;
      }
    }
    return Status::ok();
  }

  Status commit() override {
    if (!editing_) return Status::error("the table is not being edited");
    Status s = failed_ ? flush_all() : failed_;
    if (s) s = settle_ahead();
    if (!s) {
      rollback();
      return s;
    }
    auto xid = conn_.exec("SELECT pg_catalog.txid_current()");
    if (!xid) {
      rollback();
      return xid.status();
    }
    const std::string id = PQgetvalue(xid->get(), 0, 0);
    editing_ = false;
    cursor_open_ = false;
    rows_.reset();
    drop_ahead();
    in_txn_ = false;
    if (hooks_.before_commit) hooks_.before_commit(conn_.raw());
    // COMMIT goes alone, never behind other work, so that its answer is the transaction's end.
    if (!conn_.lost() && PQsendQuery(conn_.raw(), "COMMIT") == 1) {
      if (hooks_.after_commit_sent) hooks_.after_commit_sent(conn_.raw());
      Res last;
      while (PGresult* r = PQgetResult(conn_.raw())) last.reset(r);
      if (!conn_.lost() && last) {
        if (PQresultStatus(last.get()) == PGRES_COMMAND_OK && std::string_view(PQcmdStatus(last.get())) == "COMMIT")
          return Status::ok();
        const char* m = PQresultErrorField(last.get(), PG_DIAG_MESSAGE_PRIMARY);
        return Status::error(std::string("the server refused the commit") + (m ? std::string(": ") + m : "") + ".");
      }
    }
    return outcome_of(id);
  }

  void rollback() override {
    if (!conn_.lost()) (void)conn_.exec("ROLLBACK");
    editing_ = false;
    in_txn_ = false;
    cursor_open_ = false;
    rows_.reset();
    drop_ahead();
    pending_.assign(cols_.size(), {});
    count_.reset();
  }

  std::vector<LateRefusal> take_late_refusals() override { return std::move(late_); }

  bool keep_changes(const KeepFn& keep) override {
    // Once a batch is written, what it replaced is past keeping.
    if (key_kind_ != KeyKind::Int || (keep && wrote_)) return false;
    keep_ = keep;
    return true;
  }

  Status put_back(const std::vector<KeptChange>& changes) override {
    if (key_kind_ != KeyKind::Int) return Status::error("the table has no one-column integer primary key.");
    if (Status s = begin_edit(); !s) return s;
    for (size_t from = 0; from < changes.size();) {
      const size_t field = changes[from].field;
      size_t to = from;
      while (to < changes.size() && changes[to].field == field && to - from < kBatch) ++to;
      if (field >= cols_.size()) {
        rollback();
        return Status::error("the table no longer has the field that was changed.");
      }
      std::string keys = "{", befores = "{", afters = "{";
      for (size_t i = from; i < to; ++i) {
        if (i > from) {
          keys += ',';
          befores += ',';
          afters += ',';
        }
        append_array_item(keys, std::to_string(changes[i].key));
        append_array_item(befores, changes[i].before);
        append_array_item(afters, changes[i].after);
      }
      keys += '}';
      befores += '}';
      afters += '}';
      const Column& c = cols_[field];
      const std::string target = "fu_t." + quote_ident(c.name) + (c.kind == Column::Kind::Money ? "::numeric" : "");
      // A compare-and-set: a record that another program changed since is not put back, and then
      // nothing is.
      auto r = conn_.exec("UPDATE " + qualified_ + " AS fu_t SET " + quote_ident(c.name) +
                              " = fu_v.b FROM unnest($1::bigint[], $2::" + c.array_cast + "[], $3::" + c.array_cast +
                              "[]) AS fu_v(k, b, a) WHERE fu_t." + key_expr_ + " = fu_v.k AND " + target +
                              " IS NOT DISTINCT FROM fu_v.a",
                          {keys, befores, afters});
      if (!r || std::stoull(PQcmdTuples(r->get())) != to - from) {
        Status why = r ? Status::error(Failure::ChangedByAnother,
                                       "the table was changed after that conversion, and undo would overwrite it.")
                       : r.status();
        rollback();
        return why;
      }
      if (keep_) {
        std::vector<KeptChange> kept;
        kept.reserve(to - from);
        for (size_t i = from; i < to; ++i) kept.push_back({changes[i].key, field, changes[i].after, changes[i].before});
        keep_(kept);
      }
      from = to;
    }
    return commit();
  }

  Result<std::vector<Value>> read_record(uint64_t index) override {
    if (editing_) return Status::error("the table is being edited");
    if (!in_txn_)
      if (Status s = begin_read(); !s) return s;
    const uint64_t first = index / kPage * kPage;
    if (!page_ || page_first_ != first) {
      if (Status s = keys_up_to(first + kPage - 1); !s) return s;
      if (first >= keys_.size()) return Status::error("there is no record " + std::to_string(index + 1));
      const uint64_t last = std::min<uint64_t>(first + kPage, keys_.size()) - 1;
      std::string sql = "SELECT " + key_expr_;
      for (const Column& c : cols_) sql += ", " + c.select;
      sql += " FROM " + qualified_ + " WHERE " + key_expr_ + " >= $1::" + key_cast_ + " AND " + key_expr_ +
             " <= $2::" + key_cast_ + " ORDER BY " + key_expr_;
      auto r = conn_.exec(sql, {keys_[first], keys_[last]});
      if (!r) return fail_read(r.status());
      page_ = std::move(*r);
      page_first_ = first;
    }
    const int row = static_cast<int>(index - first);
    if (row >= PQntuples(page_.get())) return Status::error("there is no record " + std::to_string(index + 1));
    std::vector<Value> out;
    out.reserve(cols_.size());
    for (size_t f = 0; f < cols_.size(); ++f) {
      Result<Value> v = cell(page_.get(), row, f);
      if (!v) return v.status();
      out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  enum class KeyKind { Int, Column, Ctid };
  struct Pending {
    std::vector<std::string> keys;
    std::vector<std::optional<std::string>> befores;  // kept for undo only
    std::vector<std::optional<std::string>> values;
    std::vector<uint64_t> records;
    std::vector<std::string> shown;
  };

  // The settings every transaction pins (SET LOCAL: nothing outlives the transaction).
  std::string session_settings() const {
    std::string s =
        "SET LOCAL DateStyle = 'ISO'; SET LOCAL TimeZone = 'UTC'; SET LOCAL extra_float_digits = 3; "
        "SET LOCAL search_path = ''; SET LOCAL bytea_output = 'hex'; SET LOCAL IntervalStyle = 'postgres'";
    if (PQserverVersion(conn_raw()) >= 140000) s += "; SET LOCAL client_connection_check_interval = '1s'";
    if (settings_.statement_timeout_ms > 0)
      s += "; SET LOCAL statement_timeout = " + std::to_string(settings_.statement_timeout_ms);
    s += "; SET LOCAL lock_timeout = " + std::to_string(settings_.lock_timeout_ms);
    return s;
  }
  PGconn* conn_raw() const { return const_cast<Conn&>(conn_).raw(); }

  Status begin(bool edit) {
    // An edit does not ask for READ WRITE: a session that is read-only by default stays so, and
    // begin_edit says the table is read-only.
    const std::string sql = std::string(edit ? "BEGIN ISOLATION LEVEL READ COMMITTED; "
                                             : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; ") +
                            session_settings();
    auto r = conn_.exec(sql);
    if (!r) return r.status();
    in_txn_ = true;
    return Status::ok();
  }

  Status begin_read() {
    if (conn_.lost())
      if (Status s = conn_.connect(uri_); !s) return s;
    keys_.clear();
    keys_done_ = false;
    page_.reset();
    count_.reset();
    return begin(false);
  }

  void end_read() {
    if (in_txn_ && !conn_.lost()) (void)conn_.exec("ROLLBACK");
    in_txn_ = false;
    cursor_open_ = false;
    rows_.reset();
    drop_ahead();
    page_.reset();
  }

  Status abandon(Status s) {
    if (!conn_.lost()) (void)conn_.exec("ROLLBACK");
    in_txn_ = false;
    return s;
  }

  Status fail_read(Status s) {
    if (!editing_) end_read();
    return s;
  }

  Status read_catalog() {
    auto rel = conn_.exec(
        "SELECT c.oid, c.relkind FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relname = $2",
        {schema_, table_});
    if (!rel) return rel.status();
    if (PQntuples(rel->get()) != 1)
      return Status::error(Failure::NotATable, "the database has no table " + in_quotes(schema_ + "." + table_));
    oid_ = PQgetvalue(rel->get(), 0, 0);
    const bool partitioned = std::string_view(PQgetvalue(rel->get(), 0, 1)) == "p";
    auto cols = conn_.exec(
        "SELECT a.attname, a.attnum, pg_catalog.format_type(a.atttypid, a.atttypmod), "
        "pg_catalog.format_type(a.atttypid, NULL), a.attgenerated <> '', a.attnotnull, bt.typname, bt.typtype, "
        "bt.typcategory, CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END "
        "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "JOIN pg_catalog.pg_type bt ON bt.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END "
        "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
        {oid_});
    if (!cols) return cols.status();
    PGresult* r = cols->get();
    for (int i = 0; i < PQntuples(r); ++i) {
      Column c;
      c.name = PQgetvalue(r, i, 0);
      c.attnum = std::stoi(PQgetvalue(r, i, 1));
      c.type_name = PQgetvalue(r, i, 2);
      c.array_cast = PQgetvalue(r, i, 3);
      c.generated = std::string_view(PQgetvalue(r, i, 4)) == "t";
      c.not_null = std::string_view(PQgetvalue(r, i, 5)) == "t";
      classify(c, PQgetvalue(r, i, 6), PQgetvalue(r, i, 7)[0], PQgetvalue(r, i, 8)[0]);
      const int typmod = std::stoi(PQgetvalue(r, i, 9));
      if (typmod >= 4 && c.kind == Column::Kind::Text && std::string_view(PQgetvalue(r, i, 6)) != "citext")
        c.length = typmod - 4;
      if (typmod >= 4 && c.kind == Column::Kind::Numeric) {
        c.precision = ((typmod - 4) >> 16) & 0xFFFF;
        c.scale = (typmod - 4) & 0xFFFF;
      }
      fields_.push_back(field_info(c));
      cols_.push_back(std::move(c));
    }
    overlay_.assign(cols_.size(), std::nullopt);
    auto pk = conn_.exec(
        "SELECT i.indkey::text FROM pg_catalog.pg_index i WHERE i.indrelid = $1::oid AND i.indisprimary", {oid_});
    if (!pk) return pk.status();
    const std::string keys = PQntuples(pk->get()) == 1 ? PQgetvalue(pk->get(), 0, 0) : "";
    if (!keys.empty() && keys.find(' ') == std::string::npos) {
      const int attnum = std::stoi(keys);
      for (const Column& c : cols_)
        if (c.attnum == attnum) {
          const bool integer =
              c.kind == Column::Kind::Short || c.kind == Column::Kind::Int || c.kind == Column::Kind::Long;
          key_kind_ = integer ? KeyKind::Int : KeyKind::Column;
          key_expr_ = quote_ident(c.name);
          key_cast_ = integer ? "bigint" : c.array_cast;
        }
    }
    if (key_expr_.empty()) {
      // Without a one-column primary key a record is named by its place in the table, which
      // stays put while the edit holds the table's lock; a partitioned table has no such place.
      if (partitioned)
        return Status::error(Failure::NotATable,
                             "the table is partitioned and has no one-column primary key to name its records by.");
      key_kind_ = KeyKind::Ctid;
      key_expr_ = "ctid";
      key_cast_ = "tid";
    }
    return Status::ok();
  }

  Result<Value> cell(PGresult* r, int row, size_t field) const {
    const int col = static_cast<int>(field) + 1;
    return decode(cols_[field], PQgetvalue(r, row, col), PQgetlength(r, row, col), PQgetisnull(r, row, col) == 1);
  }

  Status fetch() {
    pos_ = 0;
    overlay_.assign(cols_.size(), std::nullopt);
    if (!more_) {
      rows_.reset();
      return Status::ok();
    }
    const std::string sql = "FETCH " + std::to_string(kFetch) + " FROM fu_scan";
    Result<Res> r = next_ ? Result<Res>(std::move(next_)) : ahead_ ? conn_.receive() : conn_.exec(sql);
    ahead_ = false;
    next_.reset();
    if (!r) {
      rows_.reset();
      return fail_read(r.status());
    }
    rows_ = std::move(*r);
    more_ = PQntuples(rows_.get()) == kFetch;
    // During an edit the server reads the next rows while these are converted, before this
    // batch's UPDATE: the cursor's snapshot is its DECLARE's, so they are the rows as they were
    // either way.
    if (more_ && editing_) ahead_ = static_cast<bool>(conn_.send(sql));
    return Status::ok();
  }

  // Waits for the rows sent ahead, kept for fetch(); a failure of theirs is the transaction's,
  // and so the edit's.
  Status settle_ahead() {
    if (!ahead_) return Status::ok();
    ahead_ = false;
    auto r = conn_.receive();
    if (!r) return r.status();
    next_ = std::move(*r);
    return Status::ok();
  }

  // Forgets the rows sent ahead (the cursor is closed, or its transaction ended).
  void drop_ahead() {
    if (ahead_) (void)conn_.receive();
    ahead_ = false;
    next_.reset();
  }

  Status keys_up_to(uint64_t index) {
    while (!keys_done_ && keys_.size() <= index) {
      const uint64_t want = std::max<uint64_t>(kPage, index + 1 - keys_.size());
      std::string sql = "SELECT " + key_expr_ + " FROM " + qualified_;
      std::vector<std::optional<std::string>> params;
      if (!keys_.empty()) {
        sql += " WHERE " + key_expr_ + " > $1::" + key_cast_;
        params.emplace_back(keys_.back());
      }
      sql += " ORDER BY " + key_expr_ + " LIMIT " + std::to_string(want);
      auto r = params.empty() ? conn_.exec(sql) : conn_.exec(sql, params);
      if (!r) return fail_read(r.status());
      const int n = PQntuples(r->get());
      for (int i = 0; i < n; ++i) keys_.emplace_back(PQgetvalue(r->get(), i, 0));
      if (static_cast<uint64_t>(n) < want) keys_done_ = true;
    }
    return Status::ok();
  }

  Status flush_all() {
    if (!editing_) return Status::ok();
    for (size_t f = 0; f < pending_.size(); ++f)
      if (!pending_[f].keys.empty())
        if (Status s = write(f); !s) return s;
    return Status::ok();
  }

  // Writes the batch waiting for `field`, then empties it.
  Status write(size_t field) {
    Pending p = std::move(pending_[field]);
    pending_[field] = {};
    const std::string& name = cols_[field].name;
    // The batch's keys come in the scan's order (ORDER BY key), so its first and last bound the
    // rest: the range lets the server read just those rows of the key's index (or, by ctid, of
    // the table) instead of the index from its start to the batch's last key, which grows with
    // every batch. A key outside its range could only lower the affected-row count, which halves
    // the batch down to single records, whose range is their key.
    // The two unnest() run side by side in a select list, which pairs the arrays' items (they are
    // of one length) and streams the pairs, where unnest(a, b) in FROM first copies them into a
    // store of its own: 1.2 ms less of a batch's 29 ms on the server (EXPLAIN ANALYZE).
    const std::string sql = "UPDATE " + qualified_ + " AS fu_t SET " + quote_ident(name) +
                            " = fu_v.n FROM (SELECT unnest($1::" + key_cast_ +
                            "[]) AS k, unnest($2::" + cols_[field].array_cast + "[]) AS n) AS fu_v WHERE fu_t." +
                            key_expr_ + " = fu_v.k AND fu_t." + key_expr_ + " BETWEEN $3::" + key_cast_ +
                            " AND $4::" + key_cast_;
    return write_range(field, sql, p, 0, p.keys.size());
  }

  // One UPDATE of p's records [from, to) inside a savepoint; a refused range is rolled back and
  // halved, down to the records the server refuses.
  Status write_range(size_t field, const std::string& sql, const Pending& p, size_t from, size_t to) {
    std::string keys = "{", values = "{";
    for (size_t i = from; i < to; ++i) {
      if (i > from) {
        keys += ',';
        values += ',';
      }
      append_array_item(keys, p.keys[i]);
      append_array_item(values, p.values[i]);
    }
    keys += '}';
    values += '}';
    if (Status s = settle_ahead(); !s) return s;
    if (auto r = conn_.exec("SAVEPOINT fu_batch"); !r) return r.status();
    auto r = conn_.exec(sql, {keys, values, p.keys[from], p.keys[to - 1]});
    if (r && std::stoull(PQcmdTuples(r->get())) == to - from) {
      if (auto rel = conn_.exec("RELEASE SAVEPOINT fu_batch"); !rel) return rel.status();
      wrote_ = true;
      if (keep_) {
        std::vector<KeptChange> kept;
        kept.reserve(to - from);
        for (size_t i = from; i < to; ++i) kept.push_back({std::stoll(p.keys[i]), field, p.befores[i], p.values[i]});
        keep_(kept);
      }
      return Status::ok();
    }
    if (!r && (conn_.lost() || !refuses_records(conn_.sqlstate()))) return r.status();
    const Status why = r ? Status::error(
                               "the database left the record unchanged (a row-level security policy or "
                               "a trigger passed it over).")
                         : r.status();
    if (auto back = conn_.exec("ROLLBACK TO SAVEPOINT fu_batch; RELEASE SAVEPOINT fu_batch"); !back)
      return back.status();
    if (to - from == 1) {
      late_.push_back({p.records[from], field, p.shown[from], why.message()});
      return Status::ok();
    }
    const size_t mid = from + (to - from) / 2;
    if (Status s = write_range(field, sql, p, from, mid); !s) return s;
    return write_range(field, sql, p, mid, to);
  }

  // How transaction `id` ended, asked on a new connection once the old one was lost during its
  // COMMIT. The server notices the lost client within client_connection_check_interval and
  // aborts what it had not committed, so "in progress" is asked again for a while.
  Status outcome_of(const std::string& id) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Conn fresh;
      if (!fresh.connect(uri_)) continue;
      auto r = fresh.exec("SELECT pg_catalog.txid_status($1::bigint)", {id});
      if (!r) continue;
      const std::string state = PQgetisnull(r->get(), 0, 0) ? "" : PQgetvalue(r->get(), 0, 0);
      if (state == "committed") {
        (void)conn_.connect(uri_);
        return Status::ok();
      }
      if (state == "aborted")
        return Status::error(Failure::IO,
                             "the connection to the server was lost before the commit ended, and the "
                             "server rolled the changes back.");
      if (state != "in progress") break;
    }
    return failure_status(Failure::OutcomeUnknown);
  }

  std::string uri_, schema_, table_;
  ServerSettings settings_;
  Hooks hooks_;
  std::string qualified_;  // "schema"."table"
  Conn conn_;
  std::string oid_;
  std::vector<Column> cols_;
  std::vector<FieldInfo> fields_;
  KeyKind key_kind_ = KeyKind::Ctid;
  std::string key_expr_, key_cast_;

  bool in_txn_ = false, editing_ = false, cursor_open_ = false, more_ = false;
  Res rows_;            // the scan's rows in hand
  int pos_ = 0;         // the current row among them
  bool ahead_ = false;  // the next FETCH was sent (Conn::send), its answer not taken
  Res next_;            // the next FETCH's rows, taken before other work (settle_ahead)
  uint64_t record_ = 0;
  std::vector<std::optional<Value>> overlay_;  // the current record's assigned values
  std::optional<uint64_t> count_;

  std::vector<std::string> keys_;  // the view's keys, in order, as far as asked
  bool keys_done_ = false;
  Res page_;
  uint64_t page_first_ = 0;

  KeepFn keep_;         // what the edit replaces goes here, for undo (keep_changes)
  bool wrote_ = false;  // this edit wrote a batch
  Status failed_;       // the first write that failed the edit
  std::vector<Pending> pending_;
  std::vector<LateRefusal> late_;
};

}  // namespace

Result<std::unique_ptr<TableStore>> open_table(const std::string& uri, const std::string& schema,
                                               const std::string& table, const ServerSettings& settings, Hooks hooks) {
  auto store = std::make_unique<PgStore>(uri, schema, table, settings, std::move(hooks));
  if (Status s = store->open(); !s) return s;
  return std::unique_ptr<TableStore>(std::move(store));
}

}  // namespace fu::pg
