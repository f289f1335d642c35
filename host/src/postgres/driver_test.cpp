// The PostgreSQL driver against the tests' own server (tests/postgres/server.sh, whose state
// folder FU_PG_STATE names): the type mapping, the view, the roles, the read-only session, the
// refusals inside a batch, the commit whose connection is lost, SQL_ASCII and time zones.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "fu/host/ascii.h"
#include "fu/host/undo.h"
#include "pg.h"

namespace fu::pg {
namespace {

// Where the test server is, read from its state folder. A non-empty skip means there is none, and
// env may then be empty.
struct Server {
  std::string skip;  // why there is none
  std::map<std::string, std::string> env;
  std::string uri(const std::string& db, const std::string& user = "fu_admin") const {
    // The sslmode text is searched for and replaced by the TLS test at the end, so the two must
    // agree.
    return "postgresql://" + user + "@127.0.0.1:" + env.at("PGPORT") + "/" + db + "?sslmode=disable";
  }
};

// Read once for the whole run; the tests share the result.
const Server& server() {
  static const Server s = [] {
    Server out;
    const char* state = std::getenv("FU_PG_STATE");
    if (!state) {
      out.skip = "FU_PG_STATE names no test server";
      return out;
    }
    std::ifstream skip(std::string(state) + "/skip");
    // A skip file with a line in it gives the reason for skipping; without one the environment is
    // read.
    if (skip && std::getline(skip, out.skip)) return out;
    std::ifstream env(std::string(state) + "/env");
    for (std::string line; std::getline(env, line);) {
      // Split at the first '=', so a value may hold more of them.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The password file's entry is the sign that the server was started. The client library finds
    // the file through the variable set below, which is why the URIs carry no password.
    if (!out.env.count("PGPASSFILE")) {
      out.skip = "the test server is not running (tests/postgres/server.sh start)";
      return out;
    }
    ::setenv("PGPASSFILE", out.env["PGPASSFILE"].c_str(), 1);
    return out;
  }();
  return s;
}

// Gives each test an empty schema d in the database fu_driver, which itself stays from run to run.
// db_ is a session of its own beside the stores under test: it sets tables up, changes them behind
// a store's back and checks what was really committed.
class PgDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server().skip.empty()) GTEST_SKIP() << server().skip;
    Conn admin;
    ASSERT_TRUE(admin.connect(server().uri("postgres")));
    // CREATE DATABASE has no IF NOT EXISTS, so the catalog is asked first.
    if (PQntuples(admin.exec("SELECT 1 FROM pg_database WHERE datname = 'fu_driver'")->get()) == 0) {
      ASSERT_TRUE(admin.exec("CREATE DATABASE fu_driver"));
    }
    ASSERT_TRUE(db_.connect(server().uri("fu_driver")));
    // Cleared before a test rather than after it, so the tables of a failed test stay to be looked
    // at.
    sql("DROP SCHEMA IF EXISTS d CASCADE; CREATE SCHEMA d");
  }

  // A failed ASSERT leaves only this helper: the test goes on after it, already marked as failed.
  void sql(const std::string& text) {
    auto r = db_.exec(text);
    ASSERT_TRUE(r) << text << ": " << r.status().message();
  }
  // The first column of each row as text, with a null shown as "NULL". A failing query marks the
  // test as failed and gives an empty list.
  std::vector<std::string> column(const std::string& query) {
    std::vector<std::string> out;
    auto r = db_.exec(query);
    EXPECT_TRUE(r) << query << ": " << r.status().message();
    if (r)
      for (int i = 0; i < PQntuples(r->get()); ++i)
        out.emplace_back(PQgetisnull(r->get(), i, 0) ? "NULL" : PQgetvalue(r->get(), i, 0));
    return out;
  }
  // Opens a table of schema d as the given user. A failure gives null, so callers assert the
  // pointer before using it.
  std::unique_ptr<TableStore> open(const std::string& table, Hooks hooks = {}, const std::string& user = "fu_admin",
                                   const std::string& db = "fu_driver") {
    auto s = open_table(server().uri(db, user), "d", table, ServerSettings{}, std::move(hooks));
    EXPECT_TRUE(s) << s.status().message();
    return s ? std::move(*s) : nullptr;
  }
  // Upper-cases field `f` of every record in one edit; the status of the commit.
  static Status upper_all(TableStore& t, size_t f) {
    if (Status s = t.begin_edit(); !s) return s;
    // The status of rewind or advance is tested at the top of the body, before the record is read.
    for (Status s = t.rewind(); !t.at_end(); s = t.advance()) {
      if (!s) return s;
      Result<Value> v = t.get(f);
      if (!v) return v.status();
      // Blank values are not set, so they take no part in the edit.
      if (v->isblank()) continue;
      std::string up = v->text();
      for (char& c : up) c = ascii::upper(c);
      if (Status set = t.set(f, Value::string(up)); !set) return set;
    }
    return t.commit();
  }
  // A role that logs in with the test server's password (given as its SCRAM verifier, so that
  // the statement holds no password).
  void role(const std::string& name) {
    std::ifstream pass(server().env.at("PGPASSFILE"));
    std::string line;
    std::getline(pass, line);
    // The password is the last field of a password file's line, so everything after the last ':'
    // is taken.
    const std::string password = line.substr(line.rfind(':') + 1);
    char* verifier = PQencryptPasswordConn(db_.raw(), password.c_str(), name.c_str(), "scram-sha-256");
    ASSERT_NE(verifier, nullptr);
    const std::string v = verifier;
    PQfreemem(verifier);
    // Roles belong to the whole server and outlive the schema and the database's tables, so one
    // left by an earlier run is used again.
    if (column("SELECT 1 FROM pg_roles WHERE rolname = '" + name + "'").empty())
      sql("CREATE ROLE " + quote_ident(name) + " LOGIN PASSWORD '" + v + "'");
    // RESET ALL removes settings an earlier run gave the role, such as the read-only default of
    // fu_ro. The grants on the schema must be given anew, as SetUp has dropped it.
    sql("ALTER ROLE " + quote_ident(name) + " RESET ALL; GRANT USAGE ON SCHEMA d TO " + quote_ident(name) +
        "; GRANT CONNECT ON DATABASE fu_driver TO " + quote_ident(name));
  }

  Conn db_;
};

// Reads one row with a value in every column and one mostly of nulls, then tries values that must
// be refused and finally writes some that must be stored. The numbers passed to get and set are
// positions in the CREATE TABLE, from 0 for id to 20 for g.
TEST_F(PgDriverTest, TypesMapToTheHostsFieldTypes) {
  sql("CREATE TYPE d.mood AS ENUM ('sad', 'ok'); CREATE DOMAIN d.code AS varchar(4);"
      "CREATE TABLE d.types (id int PRIMARY KEY, s smallint, i int, b bigint, t text, v varchar(5), c char(4), "
      "e d.mood, dm d.code, r real, f double precision, n numeric(6,2), m money, dt date, ts timestamp, "
      "tz timestamptz, l boolean, by bytea, a int[], j json, g int GENERATED ALWAYS AS (i * 2) STORED);"
      "INSERT INTO d.types VALUES (1, 7, 8, 9007199254740993, 'x', 'abc', 'ab', 'ok', 'c1', 1.5, 2.25, 12.5, "
      "'3.10', '2020-02-29', '2020-02-29 12:34:56.789', '2020-02-29 23:00:00-05', true, '\\x00ff', '{1,2}', "
      "'{\"a\": 1}'), (2, NULL, NULL, 1, '', NULL, '    ', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL)");
  auto t = open("types");
  ASSERT_TRUE(t);
  const std::vector<std::string> want = {"LONG",      "SHORT", "LONG",      "LONG",          "ALPHA",         "ALPHA",
                                         "ALPHA",     "ALPHA", "ALPHA",     "NUMERIC FLOAT", "NUMERIC FLOAT", "NUMERIC",
                                         "MONEY",     "DATE",  "TIMESTAMP", "TIMESTAMP",     "LOGICAL",       "BINARY",
                                         "INTEGER[]", "JSON",  "LONG"};
  ASSERT_EQ(t->fields().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(t->fields()[i].fieldtype, want[i]) << t->fields()[i].name;
  ASSERT_TRUE(t->rewind());
  // The value is 2^53 + 1, the first whole number a double cannot hold, so reading it would
  // silently change it.
  EXPECT_FALSE(t->get(3)) << "beyond 2^53 is refused";
  EXPECT_EQ(t->get(6)->text(), "ab") << "char(n) padding stripped";
  EXPECT_EQ(t->get(12)->number(), 3.10);
  // The time is in milliseconds of the day: 12:34:56.789 is 45296 s, so 45296789.
  EXPECT_EQ(t->get(14)->datetime(), (DateTime{{2020, 2, 29}, int64_t{12 * 3600 + 34 * 60 + 56} * 1000 + 789}));
  // 23:00 at five hours behind UTC is 04:00 the next day, and 2020 is a leap year, so 29 February
  // becomes 1 March.
  EXPECT_EQ(t->get(15)->datetime(), (DateTime{{2020, 3, 1}, int64_t{4} * 3600 * 1000})) << "timestamptz in UTC";
  // The length is given because the first byte is a NUL, which would end a plain literal.
  EXPECT_EQ(t->get(17)->text(), std::string("\0\xff", 2));
  EXPECT_EQ(t->get(19)->text(), "{\"a\": 1}");
  ASSERT_TRUE(t->advance());
  EXPECT_TRUE(t->get(4)->isblank()) << "'' is blank";
  EXPECT_TRUE(t->get(6)->isblank()) << "all blanks are blank";
  EXPECT_EQ(t->get(1)->type(), DataType::SmallInt);

  ASSERT_TRUE(t->begin_edit());
  ASSERT_TRUE(t->rewind());
  struct Refused {
    size_t field;
    Value v;
    const char* why;
  };
  // The limits come from the column types: numeric(6,2) leaves two decimals and four digits before
  // the point, so 2.675 and 12345.5 both fail; smallint ends at 32767; varchar(5) is one short of
  // "abcdef".
  const Refused refused[] = {
      {11, Value::number(2.675), "more decimals"},
      {11, Value::number(12345.5), "too large"},
      {1, Value::number(40000), "too large"},
      {2, Value::number(1.5), "whole numbers"},
      {5, Value::string("abcdef"), "longer than"},
      {18, Value::string("{3}"), "cannot be assigned"},
      {20, Value::number(4), "generated column"},
      {13, Value::string("2020-01-01"), "cannot be stored"},
      {4, Value::string(std::string("a\0b", 3)), "NUL"},
  };
  // Each refusal comes from set itself, before any commit, and leaves the edit open: the
  // assignments below go to the same record and are committed.
  for (const Refused& r : refused) {
    Status s = t->set(r.field, r.v);
    EXPECT_FALSE(s) << t->fields()[r.field].name;
    EXPECT_NE(s.message().find(r.why), std::string::npos) << s.message();
  }
  ASSERT_TRUE(t->set(11, Value::number(-2.68)));
  ASSERT_TRUE(t->set(12, Value::number(4.5, DataType::Currency)));
  // 3600 s in milliseconds is 01:00, which the query below shows as 01:00:00+00.
  ASSERT_TRUE(t->set(15, Value::datetime({{2021, 1, 2}, int64_t{3600} * 1000})));
  ASSERT_TRUE(t->set(17, Value::binary("\x01\x02")));
  ASSERT_TRUE(t->set(7, Value::string("sad")));
  ASSERT_TRUE(t->commit());
  // Read through db_, so it sees what was committed and not what the store remembers. The casts
  // fix how each value is spelled; money goes through numeric to lose its currency sign.
  EXPECT_EQ(column("SELECT n::text || ' ' || m::numeric::text || ' ' || tz::text || ' ' || by::text || ' ' || e "
                   "FROM d.types WHERE id = 1 AND current_setting('TimeZone') IS NOT NULL"),
            std::vector<std::string>{"-2.68 4.50 2021-01-02 01:00:00+00 \\x0102 sad"});
}

TEST_F(PgDriverTest, ViewPagesByKeysetOnOneSnapshot) {
  // The ids run 3, 6, 9 up to 3000, so a record's position cannot be mistaken for its key: record
  // r, counted from 0, has the id 3(r + 1) and the text n followed by r + 1.
  sql("CREATE TABLE d.v (id bigint PRIMARY KEY, n text); INSERT INTO d.v SELECT g * 3, 'n' || g FROM "
      "generate_series(1, 1000) g");
  auto t = open("v");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->record_count(), 1000u);
  // Jumps to the last record first, so the later reads have to go backwards and into the middle.
  EXPECT_EQ(t->read_record(999)->at(1).text(), "n1000");
  // This removes the ids 3 to 297, that is 99 rows. A view that read the live table would now
  // start at n100 and count 901.
  sql("DELETE FROM d.v WHERE id < 300");  // another session's change: the view's snapshot holds
  EXPECT_EQ(t->read_record(0)->at(1).text(), "n1");
  EXPECT_EQ(t->read_record(450)->at(1).text(), "n451");
  EXPECT_EQ(*t->record_count(), 1000u);
  // Records count from 0, so 1000 is one past the end.
  EXPECT_FALSE(t->read_record(1000));
}

TEST_F(PgDriverTest, RefusalsInsideABatchAreFoundAndTheRestIsWritten) {
  // Without a primary key (edited by ctid), a CHECK, a NOT NULL domain and a trigger refuse three
  // records of a 10,000-record batch, and a policy passes one over.
  sql("CREATE DOMAIN d.nz AS text CHECK (VALUE <> 'N 20');"
      "CREATE TABLE d.r (n d.nz CHECK (n <> 'N 10'), k int);"
      "INSERT INTO d.r SELECT 'n ' || g, g FROM generate_series(1, 10500) g;"
      "CREATE FUNCTION d.no30() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.n = 'N 30' THEN "
      "RAISE EXCEPTION 'thirty stays'; END IF; IF NEW.n = 'N 40' THEN RETURN NULL; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER no30 BEFORE UPDATE ON d.r FOR EACH ROW EXECUTE FUNCTION d.no30()");
  auto t = open("r");
  ASSERT_TRUE(t);
  // The commit succeeds although four records are refused: the refusals are reported apart,
  // through take_late_refusals.
  ASSERT_TRUE(upper_all(*t, 0));
  std::vector<TableStore::LateRefusal> late = t->take_late_refusals();
  ASSERT_EQ(late.size(), 4u);
  // Sorted so that the test does not depend on the order in which the refusals are found.
  std::sort(late.begin(), late.end(), [](const auto& a, const auto& b) { return a.record < b.record; });
  // Record numbers in refusals count from 1, unlike those of read_record: record 10 is the row
  // with k = 10.
  EXPECT_EQ(late[0].record, 10u);
  EXPECT_NE(late[0].reason.find("check constraint"), std::string::npos) << late[0].reason;
  EXPECT_EQ(late[1].record, 20u);
  EXPECT_NE(late[1].reason.find("domain"), std::string::npos) << late[1].reason;
  EXPECT_EQ(late[2].record, 30u);
  EXPECT_NE(late[2].reason.find("thirty stays"), std::string::npos);
  // For this row the trigger returns NULL, which makes PostgreSQL skip the update without an
  // error. The store has to notice the missing row by itself.
  EXPECT_EQ(late[3].record, 40u);
  EXPECT_NE(late[3].reason.find("left the record unchanged"), std::string::npos);
  // LIKE minds the case, so only converted rows count: 10500 - 4 = 10496.
  EXPECT_EQ(column("SELECT count(*) FROM d.r WHERE n LIKE 'N %'"), std::vector<std::string>{"10496"});
  // Looked up by k, which the edit leaves alone; the four refused rows keep their small letter.
  EXPECT_EQ(column("SELECT n FROM d.r WHERE k IN (10, 20, 30, 40) ORDER BY k"),
            (std::vector<std::string>{"n 10", "n 20", "n 30", "n 40"}));
}

TEST_F(PgDriverTest, RolesAndReadOnlySessions) {
  sql("CREATE TABLE d.p (id int PRIMARY KEY, n text, owner text); INSERT INTO d.p VALUES (1, 'a', 'fu_rls'), "
      "(2, 'b', 'someone'), (3, 'c', 'fu_rls')");
  role("fu_reader");
  sql("GRANT SELECT ON d.p TO fu_reader");
  role("fu_columns");
  // UPDATE on the column n alone: the role may change part of the table, which the store refuses
  // with its own wording.
  sql("GRANT SELECT, UPDATE (n) ON d.p TO fu_columns");
  role("fu_rls");
  // Everyone sees all rows, but an update reaches only those whose owner is the current user. For
  // fu_rls these are the records 1 and 3.
  sql("GRANT SELECT, UPDATE ON d.p TO fu_rls; ALTER TABLE d.p ENABLE ROW LEVEL SECURITY;"
      "CREATE POLICY see ON d.p FOR SELECT USING (true); CREATE POLICY mine ON d.p FOR UPDATE USING (owner = "
      "current_user)");
  role("fu_ro");
  // The role has the right to update, but its sessions start read-only.
  sql("GRANT SELECT, UPDATE ON d.p TO fu_ro; ALTER ROLE fu_ro SET default_transaction_read_only = on");
  struct Case {
    const char* role;
    Failure kind;
    const char* says;
  };
  // All three are refused at begin_edit, before any record is touched, and the store must not be
  // left in an edit.
  for (const Case& c : {Case{"fu_reader", Failure::ReadOnly, "the table is read-only."},
                        Case{"fu_columns", Failure::ReadOnly, "only in some of its columns"},
                        Case{"fu_ro", Failure::ReadOnly, "the table is read-only."}}) {
    auto t = open("p", {}, c.role);
    ASSERT_TRUE(t);
    Status s = t->begin_edit();
    EXPECT_EQ(s.kind(), c.kind) << c.role << ": " << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
    EXPECT_FALSE(t->editing());
  }
  auto t = open("p", {}, "fu_rls");
  ASSERT_TRUE(t);
  // Row security hides record 2 from the UPDATE without an error, so the commit succeeds and the
  // record turns up as a late refusal.
  ASSERT_TRUE(upper_all(*t, 1));
  std::vector<TableStore::LateRefusal> late = t->take_late_refusals();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].record, 2u);
  EXPECT_EQ(column("SELECT n FROM d.p ORDER BY id"), (std::vector<std::string>{"A", "b", "C"}));
}

// Cuts the connection on either side of COMMIT. In both cases the client gets no answer, and the
// store must still say truly whether the edit was made.
TEST_F(PgDriverTest, ACommitWhoseConnectionIsLostIsAskedAbout) {
  sql("CREATE TABLE d.c (id int PRIMARY KEY, n text); INSERT INTO d.c VALUES (1, 'a'), (2, 'b')");
  // Lost once COMMIT is sent and done: the new connection finds it committed.
  Hooks after;
  after.after_commit_sent = [](PGconn* c) {
    // The pause gives the server time to finish the COMMIT. Without it the cut could come first
    // and the outcome would vary from run to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::shutdown(PQsocket(c), SHUT_RDWR);
  };
  auto t = open("c", after);
  ASSERT_TRUE(t);
  Status s = upper_all(*t, 1);
  EXPECT_TRUE(s) << s.message();
  EXPECT_EQ(column("SELECT n FROM d.c ORDER BY id"), (std::vector<std::string>{"A", "B"}));
  // Lost before COMMIT is sent: the server rolls the edit back, and the store says so.
  Hooks before;
  // The socket is shut down rather than the connection closed, so the client library learns of the
  // loss only when it next uses it.
  before.before_commit = [](PGconn* c) { ::shutdown(PQsocket(c), SHUT_RDWR); };
  auto u = open("c", before);
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->begin_edit());
  ASSERT_TRUE(u->rewind());
  ASSERT_TRUE(u->set(1, Value::string("changed")));
  s = u->commit();
  EXPECT_FALSE(s);
  EXPECT_NE(s.message().find("rolled the changes back"), std::string::npos) << s.message();
  // The values are still those of the first edit, so nothing of the second was kept.
  EXPECT_EQ(column("SELECT n FROM d.c ORDER BY id"), (std::vector<std::string>{"A", "B"}));
}

// The undo of a server table goes through undo.h as a file table's: an undo whose connection is
// lost before its COMMIT changes nothing and leaves the state to undo; one lost after a COMMIT the
// server made is done, and keeps its redo.
TEST_F(PgDriverTest, AnUndoWhoseConnectionIsLostKeepsItsStateOrItsRedo) {
  // The null in record 3 is skipped by the edit and must come through undo and redo unchanged.
  sql("CREATE TABLE d.u (id int PRIMARY KEY, n text); INSERT INTO d.u VALUES (1, 'a'), (2, 'b'), (3, NULL)");
  // The stores of one driver lose their connection as its hooks say.
  class Driver final : public ServerDriver {
   public:
    explicit Driver(Hooks hooks) : hooks_(std::move(hooks)) {}
    Result<std::pair<std::string, std::string>> resolve(const std::string& /*uri*/, std::string_view name) override {
      return std::pair<std::string, std::string>("d", std::string(name));
    }
    Result<std::unique_ptr<TableStore>> open(const std::string& uri, const std::string& schema,
                                             const std::string& table) override {
      // Each store gets a copy of the hooks, so whatever the undo code opens through this driver
      // loses its connection in the same way.
      return open_table(uri, schema, table, ServerSettings{}, hooks_);
    }

   private:
    Hooks hooks_;
  };
  // mkdtemp writes the chosen name over the X's, so this is an array and not a pointer to a
  // literal.
  char dir[] = "/tmp/fu-pg-undo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  undo::Settings settings;
  settings.user_dir = dir;
  TableRef ref;
  ref.uri = server().uri("fu_driver");
  ref.schema = "d";
  ref.table = "u";
  // This driver's hooks do nothing. The references made from ref below differ from it only in
  // their driver, so they name the same table and find the same undo state.
  ref.server = std::make_shared<Driver>(Hooks{});
  {
    auto t = open("u");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->begin_edit());
    // Started once the edit is open and before the first assignment, so that it can record the old
    // values.
    auto rec = undo::Recorder::start(*t, ref, "casefmt", "Upercase", settings, false, "Uppercase", ":PG:u");
    ASSERT_TRUE(rec);
    for (Status s = t->rewind(); !t->at_end(); s = t->advance()) {
      ASSERT_TRUE(s);
      Result<Value> v = t->get(1);
      ASSERT_TRUE(v);
      if (v->isblank()) continue;
      // Called before set, while the record still holds its old value; assigned then tells the
      // recorder whether the new one was taken.
      rec->note(*t, 1);
      const Status set = t->set(1, Value::string(v->text() + "!"));
      rec->assigned(*t, 1, set.is_ok());
    }
    rec->before_commit();
    ASSERT_TRUE(t->commit());
    // An empty text means the recorder has nothing to complain about.
    EXPECT_EQ(rec->after_commit(), "");
  }
  const std::vector<std::string> converted{"a!", "b!", "NULL"}, before{"a", "b", "NULL"};
  ASSERT_EQ(column("SELECT n FROM d.u ORDER BY id"), converted);

  Hooks lost_before;
  lost_before.before_commit = [](PGconn* c) { ::shutdown(PQsocket(c), SHUT_RDWR); };
  TableRef lost = ref;
  lost.server = std::make_shared<Driver>(lost_before);
  // The first undo loses its connection before COMMIT, so the table keeps the converted values and
  // the state must still be there.
  undo::Outcome o = undo::undo(lost, settings, ":PG:u");
  EXPECT_EQ(o.kind, undo::Outcome::Refused);
  EXPECT_NE(o.message.find("rolled the changes back. Nothing was undone."), std::string::npos) << o.message;
  EXPECT_EQ(column("SELECT n FROM d.u ORDER BY id"), converted);
  auto kept = undo::find(ref, settings);
  ASSERT_TRUE(kept) << kept.status().message();
  // The kept state still stands for an undo and has not turned into a redo.
  EXPECT_FALSE(kept->redo);

  Hooks lost_after;
  lost_after.after_commit_sent = [](PGconn* c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::shutdown(PQsocket(c), SHUT_RDWR);
  };
  lost.server = std::make_shared<Driver>(lost_after);
  o = undo::undo(lost, settings, ":PG:u");
  // The COMMIT was made although its answer never came, so this counts as done and not as refused.
  EXPECT_EQ(o.kind, undo::Outcome::Undone) << o.message;
  EXPECT_EQ(column("SELECT n FROM d.u ORDER BY id"), before);
  kept = undo::find(ref, settings);
  ASSERT_TRUE(kept) << kept.status().message();
  // After an undo that went through, the same state holds the way forward again.
  EXPECT_TRUE(kept->redo);
  EXPECT_EQ(kept->uri, ref.uri);

  // The same call goes both ways: with a redo in the state it brings the conversion back, this
  // time over a connection that holds.
  o = undo::undo(ref, settings, ":PG:u");
  EXPECT_EQ(o.kind, undo::Outcome::Redone) << o.message;
  EXPECT_EQ(column("SELECT n FROM d.u ORDER BY id"), converted);
  std::filesystem::remove_all(dir);
}

TEST_F(PgDriverTest, SqlAsciiBytesAndServerTimeZones) {
  Conn admin;
  ASSERT_TRUE(admin.connect(server().uri("postgres")));
  (void)admin.exec("DROP DATABASE IF EXISTS fu_ascii");
  // Sent apart from the DROP above, because several statements in one string run as one
  // transaction and CREATE DATABASE refuses to run inside one. template0 is the template that
  // allows another encoding and locale.
  ASSERT_TRUE(
      admin.exec("CREATE DATABASE fu_ascii ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE "
                 "template0"));
  // This zone is 5 hours 45 minutes ahead of UTC, so a value read in the server's zone would show
  // 05:45 instead of midnight.
  ASSERT_TRUE(admin.exec("ALTER DATABASE fu_ascii SET timezone = 'Asia/Kathmandu'"));
  Conn ascii_db;
  ASSERT_TRUE(ascii_db.connect(server().uri("fu_ascii")));
  // The two spellings differ on purpose: in record 2 the server turns the escape into the lone
  // byte E9, which is no UTF-8, while in record 3 the C++ compiler puts the two UTF-8 bytes into
  // the statement.
  ASSERT_TRUE(
      ascii_db.exec("CREATE SCHEMA d; CREATE TABLE d.a (id int PRIMARY KEY, n text, at timestamptz);"
                    "INSERT INTO d.a VALUES (1, 'plain', '2020-01-01 00:00:00+00'), "
                    "(2, E'caf\\xe9', NULL), (3, 'caf\xc3\xa9', NULL)"));
  auto t = open("a", {}, "fu_admin", "fu_ascii");
  ASSERT_TRUE(t);
  Status rewound = t->rewind();
  ASSERT_TRUE(rewound) << rewound.message();
  EXPECT_EQ(t->get(2)->datetime(), (DateTime{{2020, 1, 1}, 0})) << "read in UTC whatever the server's zone";
  ASSERT_TRUE(t->advance());
  // Only this text is refused: the advance below works and record 3 reads normally.
  Result<Value> latin1 = t->get(1);
  EXPECT_FALSE(latin1);
  EXPECT_NE(latin1.status().message().find("not valid UTF-8"), std::string::npos);
  ASSERT_TRUE(t->advance());
  EXPECT_EQ(t->get(1)->text(), "caf\xc3\xa9");
}

TEST_F(PgDriverTest, NamesResolveExactlyThenSplitThenFolded) {
  // The names are chosen to collide: "S.Tab" is both a table of d with a dot in its name and the
  // table Tab of schema S, and twice exists in two schemas that differ in case.
  sql("CREATE SCHEMA IF NOT EXISTS \"S\"; CREATE TABLE \"S\".\"Tab\" (id int); CREATE TABLE d.\"S.Tab\" (id int);"
      "CREATE TABLE d.\"Mixed\" (id int); CREATE TABLE d.twice (id int); CREATE TABLE \"S\".\"TWICE\" (id int)");
  struct Case {
    const char* name;
    const char* schema;
    const char* table;
  };
  // "S.Tab" is found exactly in d before it is split. "s.tab" matches only without regard to case,
  // and then both as a whole name and as schema and table, so it is refused. "TWICE" is exact,
  // while "Twice" fits two tables.
  for (const Case& c : {Case{"S.Tab", "d", "S.Tab"}, Case{"Mixed", "d", "Mixed"}, Case{"mixed", "d", "Mixed"},
                        Case{"d.MIXED", "d", "Mixed"}, Case{"s.tab", "", ""}, Case{"TWICE", "S", "TWICE"},
                        Case{"Twice", "", ""}, Case{"nosuch", "", ""}}) {
    auto r = resolve(db_, c.name);
    // An empty schema in a case means that the name must be refused.
    if (*c.schema) {
      ASSERT_TRUE(r) << c.name << ": " << r.status().message();
      EXPECT_EQ(r->first, c.schema) << c.name;
      EXPECT_EQ(r->second, c.table) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
  EXPECT_NE(resolve(db_, "Twice").status().message().find("more than one table"), std::string::npos);
  // SetUp clears only the schema d, so this one is dropped here; left behind, its tables would
  // make the CREATE TABLE above fail in the next run.
  sql("DROP SCHEMA \"S\" CASCADE");
}

TEST_F(PgDriverTest, TheUrisTlsParametersReachTheClientLibrary) {
  // The test server speaks no TLS: a URI that requires it does not connect, and says why.
  for (const char* tls : {"sslmode=require", "sslmode=verify-full&sslrootcert=/nonexistent/root.crt"}) {
    std::string uri = server().uri("fu_driver");
    // Only the sslmode part is swapped, so the server and database stay the ones that connect
    // without TLS in the other tests.
    uri.replace(uri.find("sslmode=disable"), std::string("sslmode=disable").size(), tls);
    Conn c;
    Status s = c.connect(uri);
    EXPECT_FALSE(s) << tls;
    EXPECT_NE(s.message().find("SSL was required"), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace fu::pg
