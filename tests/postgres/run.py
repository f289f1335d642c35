#!/usr/bin/python3
"""Server tables through fmtutil, against the server tests/postgres/server.sh started.

Every button of the three forms runs on a .db (written by Python's sqlite3) and on the same table
on the server (written by psql): the transcripts are the same but for the table's name, and the
values read back (by sqlite3 and psql) are the same. Then what only a server table has: a table
locked by another session, a lock that ends by itself, a kill mid-edit, hostile names, the name
rules, refusals of the server inside a batch, and the password, which is in no transcript, error,
process list or server log.

usage: run.py FMTUTIL PLUGIN_DIR STATE     (exit 77, with one line, when the server is not installed)
"""
import csv
import io
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

FMTUTIL, PLUGIN_DIR, STATE = sys.argv[1:4]
DB = "fu_scenarios"

if os.path.exists(os.path.join(STATE, "skip")):
    print("skipped: " + open(os.path.join(STATE, "skip")).read().strip())
    sys.exit(77)
ENV = dict(os.environ)
with open(os.path.join(STATE, "env")) as f:
    for line in f:
        k, _, v = line.strip().partition("=")
        ENV[k] = v
ENV["FMTUTIL_UNDO"] = "off"
PASSWORD = open(ENV["PGPASSFILE"]).read().split("\n")[0].rsplit(":", 1)[1]
URI = ENV["FU_PG_URI"].replace("/postgres?", "/%s?" % DB)


def psql(sql, db=DB, check=True, user=None):
    env = dict(ENV, PGDATABASE=db)
    if user:
        env["PGUSER"] = user
    p = subprocess.run([ENV["FU_PG_BINDIR"] + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "--csv", "-c", sql],
                       env=env, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise RuntimeError("psql: %s\n%s" % (sql, p.stderr))
    return list(csv.reader(io.StringIO(p.stdout)))


def session(db=DB):
    """A psql session of its own, fed statement by statement (for locks held across a run)."""
    return subprocess.Popen([ENV["FU_PG_BINDIR"] + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"],
                            env=dict(ENV, PGDATABASE=db), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def run(form, script, work, alias=True, extra_env=None, aliases=None):
    env = dict(ENV, **(extra_env or {}))
    args = [FMTUTIL, form, "--work", work, "--priv", os.path.join(work, ".priv"), "--batch", "-"]
    for a in (aliases if aliases is not None else (["PG=" + URI] if alias else [])):
        args += ["--alias", a]
    p = subprocess.run(args, input=script, capture_output=True, text=True, env=env, timeout=120)
    out = p.stdout.replace(os.path.realpath(PLUGIN_DIR), "@HOME@")
    return p.returncode, out, p.stderr


def said(out):
    """The transcript's text with its quotes unescaped, for looking for a sentence in it."""
    return out.replace('\\"', '"')


# One table, in SQLite's and the server's words: the fields every button works on.
COLUMNS = [  # name, SQLite type, server type
    ("id", "INTEGER PRIMARY KEY", "bigint PRIMARY KEY"),
    ("NAME", "TEXT", "text"), ("CITY", "VARCHAR(20)", "varchar(20)"), ("AMOUNT", "NUMERIC", "numeric"),
    ("QTY", "SMALLINT", "smallint"), ("NUM", "INTEGER", "integer"), ("ZSTR", "TEXT", "text"),
    ("MMDDYY", "TEXT", "text"), ("DDMMYY", "TEXT", "text"), ("YYMMDD", "TEXT", "text"), ("YYDDMM", "TEXT", "text"),
    ("YYSDDSMM", "TEXT", "text"), ("YYSMMSDD", "TEXT", "text"), ("DDATE", "DATE", "date"),
]
ROWS = [
    (1, "o'neil mcdonald", "new york", 2.675, 12, 42, None, "010299", "020199", "990102", "990201", "99/02/01",
     "99/01/02", None),
    (2, "ÉLAN ÅSTRÖM", "zürich", 1.005, -3, None, "keep", None, None, None, None, None, None, "2001-01-01"),
    (3, "straße des 17. juni", "BERLIN", -2.675, 0, 999999, None, "123129", "311229", "291231", "293112", "29/31/12",
     "29/12/31", None),
    (4, None, None, None, None, 0, None, "022900", "290200", "000229", "002902", "00-29-02", "00.02.29", None),
    (5, "already UPPER 42!", "o'hare", 2.125, 7, 1234567, None, "133199", "311399", "991331", "993113", "99/31/13",
     "99/13/31", None),
    (6, "mañana", "são paulo", 2.124, 100, 7, None, "07041976x", "04071976", "760704", "760407", "76/04/07",
     "76/07/04", "1999-12-31"),
]


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + v.replace("'", "''") + "'"


def make_tables(work, table="t"):
    con = sqlite3.connect(os.path.join(work, table + ".db"))
    con.execute('CREATE TABLE "%s" (%s)' % (table, ", ".join('"%s" %s' % (n, t) for n, t, _ in COLUMNS)))
    con.executemany('INSERT INTO "%s" VALUES (%s)' % (table, ", ".join("?" for _ in COLUMNS)), ROWS)
    con.commit()
    con.close()
    psql('DROP TABLE IF EXISTS public."%s"; CREATE TABLE public."%s" (%s); INSERT INTO public."%s" VALUES %s' % (
        table, table, ", ".join('"%s" %s' % (n, t) for n, _, t in COLUMNS), table,
        ", ".join("(%s)" % ", ".join(sql_literal(v) for v in r) for r in ROWS)))


def norm(v):
    """A value as both readers give it: blank (NULL or '') as None, numbers as floats."""
    if v is None or v == "":
        return None
    try:
        return float(v)
    except (TypeError, ValueError):
        return str(v)


def db_values(work, table="t"):
    con = sqlite3.connect(os.path.join(work, table + ".db"))
    rows = [[norm(v) for v in r] for r in con.execute('SELECT * FROM "%s" ORDER BY id' % table)]
    con.close()
    return rows


def pg_values(table="t"):
    return [[norm(v) for v in r] for r in psql('SELECT * FROM public."%s" ORDER BY id' % table)[1:]]


def script_for(table, field, button, dest=None):
    s = "clear tablelistbox\ntype tablelistbox %s\nleave\nchoose fieldlistbox %s\n" % (table, field)
    if dest:
        s += "choose Destination %s\n" % dest
    return s + "press %s\n" % button


BUTTONS = [  # form, source field, button, destination
    ("casefmt", "NAME", "Upercase", None), ("casefmt", "CITY", "LowerCase", None),
    ("casefmt", "NAME", "LowerCase1", None),
    ("fieldfmt", "NAME", "Upercase", None), ("fieldfmt", "CITY", "LowerCase", None),
    ("fieldfmt", "NAME", "LowerCase1", None), ("fieldfmt", "AMOUNT", "LowerCase2", None),
    ("fieldfmt", "AMOUNT", "LowerCase3", None), ("fieldfmt", "QTY", "LowerCase2", None),
    ("fieldfmt", "NAME", "LowerCase2", None),
    ("datefmt", "MMDDYY", "DateConversion", "DDATE"), ("datefmt", "DDMMYY", "DateConversion1", "DDATE"),
    ("datefmt", "YYMMDD", "DateConversion2", "DDATE"), ("datefmt", "YYDDMM", "DateConversion3", "DDATE"),
    ("datefmt", "YYSDDSMM", "DateConversion4", "DDATE"), ("datefmt", "YYSMMSDD", "DateConversion5", "DDATE"),
    ("datefmt", "NUM", "FillWithZeros", "ZSTR"), ("datefmt", "NAME", "DateConversion", "AMOUNT"),
]

problems = []


def expect(cond, what):
    if not cond:
        problems.append(what)
    return cond


def every_button(tmp):
    for form, field, button, dest in BUTTONS:
        work = tempfile.mkdtemp(dir=tmp)
        make_tables(work)
        name = "%s %s %s" % (form, button, field)
        rc1, file_out, err1 = run(form, script_for("t.db", field, button, dest), work)
        rc2, server_out, err2 = run(form, script_for(":PG:t", field, button, dest), work)
        expect(rc1 == 0 and rc2 == 0, "%s: exit %d/%d: %s %s" % (name, rc1, rc2, err1, err2))
        expect(file_out.replace('t.db', 'TABLE') == server_out.replace(':PG:t', 'TABLE'),
               "%s: transcripts differ:\n--- .db\n%s--- server\n%s" % (name, file_out, server_out))
        expect(db_values(work) == pg_values(), "%s: values differ:\n%s\n%s" % (name, db_values(work), pg_values()))


def field_list_and_names(tmp):
    work = tempfile.mkdtemp(dir=tmp)
    make_tables(work)
    psql('DROP SCHEMA IF EXISTS "Sales" CASCADE; CREATE SCHEMA "Sales"; '
         'CREATE TABLE "Sales"."Orders" (id int PRIMARY KEY, "Who" text); INSERT INTO "Sales"."Orders" VALUES (1, \'x\');'
         'DROP TABLE IF EXISTS public."a.b", public."T2", public."t2";'
         'CREATE TABLE public."a.b" (id int PRIMARY KEY, "Dot" text); INSERT INTO public."a.b" VALUES (1, \'y\');'
         'DROP SCHEMA IF EXISTS other CASCADE; CREATE SCHEMA other; CREATE TABLE other.t (id int PRIMARY KEY);'
         'CREATE TABLE public."T2" (id int); CREATE TABLE public."t2" (id int);')
    # The field list of a server table is its columns in order; the table list offers files only.
    rc, out, _ = run("casefmt", "clear tablelistbox\ntype tablelistbox :PG:public.t\nleave\n"
                     "show list fieldlistbox\nclear tablelistbox\nleave\ndrop tablelistbox\n"
                     "show list tablelistbox\n", work)
    fields = [l for l in out.split("\n") if l.startswith("= list fieldlistbox")]
    expect(fields and all('"%s"' % c[0] in fields[0] for c in COLUMNS if c[0] != "id"), "field list: %s" % out)
    tables = [l for l in out.split("\n") if l.startswith("= list tablelistbox")]
    expect(tables and ":PG:" not in tables[0] and "t.db" in tables[0], "table list: %s" % out)
    for typed, field, ok in [(":PG:Sales.Orders", "Who", True),     # split at the first dot
                             (":pg:sales.orders", "Who", True),     # alias and name without regard to case
                             (":PG:a.b", "Dot", True),              # the exact name first
                             (":PG:t2", "id", True),                # the exact one of two that fold alike
                             (":PG:T3", "id", False),               # no such table
                             (":PG:T", "id", False)]:               # public.t and other.t: ambiguous
        rc, out, _ = run("casefmt", "clear tablelistbox\ntype tablelistbox %s\nleave\nshow list fieldlistbox\n" % typed,
                         work)
        has = '"%s"' % field in "".join(l for l in out.split("\n") if l.startswith("= list fieldlistbox"))
        expect(has == ok, "name %s: %s" % (typed, out))
        # A name that opens nothing says why, once, when it is chosen.
        expect(ok or said(out).count('error "') == 1, "name %s: no reason given: %s" % (typed, out))
        if typed == ":PG:T":
            expect("names more than one table" in out, "ambiguous: %s" % out)
    psql("DROP SCHEMA other CASCADE")


def locked(tmp):
    work = tempfile.mkdtemp(dir=tmp)
    make_tables(work)
    before = pg_values()
    for hold in ["BEGIN; LOCK TABLE public.t IN SHARE MODE;",              # another editor's lock
                 "BEGIN; UPDATE public.t SET \"QTY\" = \"QTY\" WHERE id = 1;"]:  # an uncommitted UPDATE
        s = session()
        s.stdin.write(hold + "\nSELECT 1;\n")
        s.stdin.flush()
        time.sleep(0.5)
        t0 = time.time()
        rc, out, _ = run("casefmt", script_for(":PG:t", "NAME", "Upercase"), work)
        took = time.time() - t0
        s.stdin.write("ROLLBACK;\n")
        s.stdin.close()
        s.wait()
        expect("being changed by another program. Nothing will be changed." in out, "lock %s: %s" % (hold, out))
        expect(took < 10, "lock %s: took %.1fs" % (hold, took))
    expect(pg_values() == before, "a refused edit changed the table")
    # A lock of VACUUM's level held for half a second: the edit waits for it and goes on.
    s = session()
    s.stdin.write("BEGIN; LOCK TABLE public.t IN SHARE UPDATE EXCLUSIVE MODE; SELECT pg_sleep(0.5); COMMIT;\n")
    s.stdin.flush()
    time.sleep(0.2)
    rc, out, _ = run("casefmt", script_for(":PG:t", "NAME", "Upercase"), work)
    s.stdin.close()
    s.wait()
    expect('view ":PG:t" 6' in out and pg_values()[0][1] == "O'NEIL MCDONALD", "short lock: %s" % out)


def killed(tmp):
    """The server's backend terminated, and fmtutil killed, in the middle of an edit."""
    work = tempfile.mkdtemp(dir=tmp)
    # The first batch's UPDATE takes 3 s (a statement trigger that sleeps): the edit is killed in it.
    psql("DROP TABLE IF EXISTS public.big; CREATE TABLE public.big (id bigint PRIMARY KEY, name text); "
         "INSERT INTO public.big SELECT g, 'name ' || g FROM generate_series(1, 20000) g;"
         "CREATE OR REPLACE FUNCTION public.slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "PERFORM pg_sleep(3); RETURN NULL; END $$;"
         "CREATE TRIGGER slow BEFORE UPDATE ON public.big FOR EACH STATEMENT EXECUTE FUNCTION public.slow();")
    before = psql("SELECT md5(string_agg(name, ',' ORDER BY id)) FROM public.big")
    script = "clear tablelistbox\ntype tablelistbox :PG:big\nleave\nchoose fieldlistbox name\npress Upercase\n"
    for how in ("terminate", "sigkill"):
        env = {}
        p = subprocess.Popen([FMTUTIL, "casefmt", "--work", work, "--priv", os.path.join(work, ".priv"), "--batch", "-",
                              "--alias", "PG=" + URI], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(ENV, **env))
        p.stdin.write(script)
        p.stdin.close()
        pid = None
        for _ in range(500):  # wait for the edit's first UPDATE
            rows = psql("SELECT pid FROM pg_stat_activity WHERE query LIKE 'UPDATE %big%' AND state = 'active'")
            if len(rows) > 1:
                pid = rows[1][0]
                break
            time.sleep(0.02)
        if expect(pid is not None, "%s: the edit never locked the table" % how):
            if how == "terminate":
                psql("SELECT pg_terminate_backend(%s)" % pid)
            else:
                p.kill()
        out = p.stdout.read()
        p.wait(timeout=60)
        time.sleep(1.5)  # a killed client's backend ends within client_connection_check_interval
        expect(psql("SELECT md5(string_agg(name, ',' ORDER BY id)) FROM public.big") == before,
               "%s: the table changed" % how)
        if how == "terminate" and pid is not None:
            expect("could not be changed" in out and "left as it was" in out and "view " not in out,
                   "terminate: not said: %s" % out[-2000:])


def refusals(tmp):
    """CHECK, domain and trigger refusals among 12,000 records: the others are changed."""
    work = tempfile.mkdtemp(dir=tmp)
    psql("DROP TABLE IF EXISTS public.r; DROP DOMAIN IF EXISTS public.shortname; "
         "CREATE DOMAIN public.shortname AS text CHECK (VALUE <> 'NAME 7');"
         "CREATE TABLE public.r (id bigint PRIMARY KEY, name text CHECK (name <> 'NAME 5000'), "
         "nick public.shortname, other text);"
         "INSERT INTO public.r SELECT g, 'name ' || g, 'name ' || g, 'x' FROM generate_series(1, 12000) g;"
         "CREATE OR REPLACE FUNCTION public.no_9999() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.name = 'NAME 9999' THEN RAISE EXCEPTION 'record 9999 stays as it is'; END IF; RETURN NEW; END $$;"
         "CREATE TRIGGER no_9999 BEFORE UPDATE ON public.r FOR EACH ROW EXECUTE FUNCTION public.no_9999();")
    rc, out, _ = run("casefmt", script_for(":PG:r", "name", "Upercase"), work)
    out = said(out)
    expect("2 records of table \":PG:r\" kept their old value" in out, "check/trigger report: %s" % out[-1500:])
    expect("Record 5000, field name, value \"NAME 5000\": the server says: new row for relation" in out and
           "Record 9999, field name, value \"NAME 9999\": the server says: record 9999 stays as it is" in out,
           "refusal reasons: %s" % out[-1500:])
    rows = dict((int(a), b) for a, b in psql("SELECT id, name FROM public.r")[1:])
    expect(rows[5000] == "name 5000" and rows[9999] == "name 9999" and rows[1] == "NAME 1" and
           rows[12000] == "NAME 12000" and sum(v.startswith("NAME") for v in rows.values()) == 11998,
           "refusals: the other records were not all changed")
    rc, out, _ = run("casefmt", script_for(":PG:r", "nick", "Upercase"), work)
    out = said(out)
    expect("1 record of table \":PG:r\" kept its old value" in out and "Record 7, field nick" in out,
           "domain refusal: %s" % out[-800:])


def timeout(tmp):
    """--statement-timeout ends a statement that runs longer, and the edit with it: the one batch,
    written at the commit, and the first of two, whose answer comes while the scan converts the
    second."""
    for records in (1, 20000):
        work = tempfile.mkdtemp(dir=tmp)
        psql("DROP TABLE IF EXISTS public.st; CREATE TABLE public.st (id int PRIMARY KEY, n text); "
             "INSERT INTO public.st SELECT g, 'a' FROM generate_series(1, %d) g;"
             "CREATE OR REPLACE FUNCTION public.slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "PERFORM pg_sleep(3); RETURN NULL; END $$;"
             "CREATE TRIGGER slow BEFORE UPDATE ON public.st FOR EACH STATEMENT EXECUTE FUNCTION public.slow();"
             % records)
        p = subprocess.run([FMTUTIL, "casefmt", "--work", work, "--priv", os.path.join(work, ".priv"), "--batch", "-",
                            "--alias", "PG=" + URI, "--statement-timeout", "0.5"],
                           input=script_for(":PG:st", "n", "Upercase"), capture_output=True, text=True, env=ENV,
                           timeout=60)
        expect("statement timeout" in p.stdout and "left as it was" in p.stdout and
               psql("SELECT count(*) FROM public.st WHERE n <> 'a'")[1] == ["0"],
               "timeout, %d records: %s" % (records, p.stdout[-2000:]))


def hostile(tmp):
    work = tempfile.mkdtemp(dir=tmp)
    name = 'x"; DROP TABLE public.keepme; --'
    col = 'n"a\'me'
    psql("CREATE TABLE IF NOT EXISTS public.keepme (id int); DROP TABLE IF EXISTS public.%s; "
         "CREATE TABLE public.%s (id int PRIMARY KEY, %s text); INSERT INTO public.%s VALUES (1, 'robert''); --')" % (
             ('"%s"' % name.replace('"', '""'),) * 2 + ('"%s"' % col.replace('"', '""'),) +
             ('"%s"' % name.replace('"', '""'),)))
    rc, out, _ = run("casefmt", "clear tablelistbox\ntype tablelistbox \":PG:%s\"\nleave\nchoose fieldlistbox \"%s\"\n"
                     "press Upercase\n" % (name.replace('"', '\\"'), col.replace('"', '\\"')), work)
    expect(psql("SELECT %s FROM public.%s" % ('"%s"' % col.replace('"', '""'), '"%s"' % name.replace('"', '""')))[1] ==
           ["ROBERT'); --"], "hostile names: %s" % out)
    expect(len(psql("SELECT 1 FROM pg_class WHERE relname = 'keepme'")) == 2, "a name ran as SQL")


def password(tmp):
    """The password is in no transcript, error, process list or server log; a URI with one is refused."""
    work = tempfile.mkdtemp(dir=tmp)
    make_tables(work)
    with_pw = URI.replace("fu_admin@", "fu_admin:%s@" % PASSWORD)
    for uri in (with_pw, URI + "&password=" + PASSWORD):
        rc, out, err = run("casefmt", "", work, aliases=["PG=" + uri])
        expect(rc == 2 and "password" in err and PASSWORD not in err + out, "URI with a password: %d %s" % (rc, err))
    # A wrong password file: the error says so without any password in it.
    bad = os.path.join(work, "bad.pgpass")
    with open(bad, "w") as f:
        f.write("*:*:*:*:not-the-password\n")
    os.chmod(bad, 0o600)
    rc, out, err = run("casefmt", "clear tablelistbox\ntype tablelistbox :PG:t\nleave\npress Upercase\n", work,
                       extra_env={"PGPASSFILE": bad})
    expect("password authentication failed" in out and "You must have a valid table!" in out and
           "not-the-password" not in out + err, "bad password: %s" % out)
    seen = []
    p = subprocess.Popen([FMTUTIL, "casefmt", "--work", work, "--priv", os.path.join(work, ".priv"), "--batch", "-",
                          "--alias", "PG=" + URI], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=ENV)
    threading.Thread(target=lambda: seen.append(subprocess.run(["ps", "-eo", "args"], capture_output=True,
                                                               text=True).stdout)).start()
    out, err = p.communicate(script_for(":PG:t", "NAME", "Upercase") + script_for(":PG:t", "NAME", "LowerCase"))
    seen.append(subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout)
    log = open(ENV["FU_PG_LOG"], errors="replace").read()
    expect('view ":PG:t" 6' in out, "the edit did not run: %s" % out)
    expect(PASSWORD not in out + err + "".join(seen) + log, "the password was shown")


def undo_cmd(work, *args):
    env = dict(ENV, FMTUTIL_UNDO="on", FMTUTIL_UNDO_DIR=os.path.join(work, ".undo"))
    p = subprocess.run([FMTUTIL, "undo", "--alias", "PG=" + URI] + list(args), capture_output=True, text=True,
                       env=env, timeout=60)
    return p.returncode, p.stdout + p.stderr


def undo(tmp):
    """fmtutil undo --alias puts a server table back, a second undo redoes, and a record changed
    since refuses the whole undo; a table without an integer key says it cannot be undone."""
    work = tempfile.mkdtemp(dir=tmp)
    make_tables(work)
    before = pg_values()
    env = {"FMTUTIL_UNDO": "on", "FMTUTIL_UNDO_DIR": os.path.join(work, ".undo")}
    rc, out, _ = run("fieldfmt", script_for(":PG:t", "AMOUNT", "LowerCase2"), work, extra_env=env)
    rc, out, _ = run("casefmt", script_for(":PG:t", "NAME", "Upercase"), work, extra_env=env)
    expect("cannot be undone" not in out and 'view ":PG:t" 6' in out, "undo kept: %s" % out)
    after = pg_values()
    rc, out = undo_cmd(work, ":PG:t")
    expect(rc == 0 and out.startswith("fmtutil undo: Undid Uppercase of "), "undo: %d %s" % (rc, out))
    expect([r[1] for r in pg_values()] == [r[1] for r in before], "undo did not put NAME back")
    rc, out = undo_cmd(work, ":pg:T")
    expect(rc == 0 and out.startswith("fmtutil undo: Redid Uppercase on ") and pg_values() == after, "redo: %d %s" % (rc, out))
    rc, out = undo_cmd(work, ":PG:t")
    psql("""UPDATE public.t SET "NAME" = 'changed since' WHERE id = 3""")
    changed = pg_values()
    rc, out = undo_cmd(work, ":PG:t")
    expect(rc == 1 and 'Table ":PG:t" was changed after the undo of Uppercase of ' in out and
           "Nothing was undone." in out and pg_values() == changed, "undo after a change: %d %s" % (rc, out))
    psql("DROP TABLE IF EXISTS public.nokey; CREATE TABLE public.nokey (n text); INSERT INTO public.nokey VALUES ('a')")
    rc, out, _ = run("casefmt", script_for(":PG:nokey", "n", "Upercase"), work, extra_env=env)
    expect(said(out).endswith('error "This conversion of table ":PG:nokey" cannot be undone: the table has no '
                              'one-column integer primary key to find its records by again."\nview ":PG:nokey" 1\n'),
           "no key: %s" % out)
    expect(psql("SELECT n FROM public.nokey")[1] == ["A"], "no key: not changed by ctid")


def fnv_hex(text):
    """The id of a server table's kept state (undo.cpp's id_of): FNV-1a of its URI and schema.table."""
    h = 14695981039346656037
    for c in text.encode():
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def undo_everywhere(tmp):
    """A server table's state among the file tables': fmtutil run --alias keeps it, undo --list
    names it (by its alias when one is given, never with a password), the cap counts it, --forget
    drops it, and the script's undo gesture undoes, redoes and refuses as on a .db."""
    work = tempfile.mkdtemp(dir=tmp)
    make_tables(work)
    undo_dir = os.path.join(work, ".undo")
    env = dict(ENV, FMTUTIL_UNDO="on", FMTUTIL_UNDO_DIR=undo_dir)
    said_all = []

    def cmd(*args, extra=None):
        p = subprocess.run([FMTUTIL] + list(args), capture_output=True, text=True, env=dict(env, **(extra or {})),
                           timeout=120)
        said_all.append(p.stdout + p.stderr)
        return p.returncode, p.stdout + p.stderr

    before = pg_values()
    # fmtutil run takes --alias as the forms do; a URI with a password is refused, unrepeated.
    for table in ("t.db", ":PG:t"):
        rc, out = cmd("run", "casefmt", table, "NAME", "Upercase", "--work", work, "--alias", "PG=" + URI)
        expect(rc == 0 and 'view "%s" 6' % table in out and "cannot be undone" not in out, "run %s: %s" % (table, out))
    expect([r[1] for r in pg_values()] == [r[1] for r in db_values(work)] != [r[1] for r in before],
           "run --alias: the server table was not converted")
    with_pw = URI.replace("fu_admin@", "fu_admin:%s@" % PASSWORD)
    rc, out = cmd("run", "casefmt", ":PG:t", "NAME", "Upercase", "--work", work, "--alias", "PG=" + with_pw)
    expect(rc == 2 and "password" in out, "run with a password in the URI: %d %s" % (rc, out))

    # The listing: by the alias given, else by the URI and schema.table.
    rc, out = cmd("undo", "--list", "--alias", "PG=" + URI)
    lines = out.split("\n")
    expect(rc == 0 and any(l.endswith("  :PG:public.t") and "Upercase (casefmt)" in l for l in lines) and
           any(l.endswith(os.path.join(os.path.realpath(work), "t.db")) for l in lines) and
           "2 kept states" in out, "list with the alias: %s" % out)
    rc, out = cmd("undo", "--list")
    expect(rc == 0 and any(l.endswith("  %s public.t" % URI) for l in out.split("\n")), "list by URI: %s" % out)
    # With --work, the tables of that folder alone: no server table's.
    rc, out = cmd("undo", "--list", "--work", work)
    expect(rc == 0 and "public.t" not in out and "1 kept state" in out, "list of a folder: %s" % out)

    # The script's undo gesture, on the .db and on the server table: the same lines but the name.
    script = "undo %s\nundo %s\n"
    rc1, file_out, _ = run("casefmt", script % ("t.db", "t.db"), work, extra_env=env)
    rc2, server_out, _ = run("casefmt", script % (":PG:t", ":PG:t"), work, extra_env=env)
    said_all.extend([file_out, server_out])
    expect('undo ":PG:t" undone "Upercase"' in server_out and 'undo ":PG:t" redone "Upercase"' in server_out and
           file_out.replace('"t.db"', '"TABLE"') == server_out.replace('":PG:t"', '"TABLE"'),
           "undo gesture:\n--- .db\n%s--- server\n%s" % (file_out, server_out))
    rc, out, _ = run("casefmt", "undo :PG:t\n", work, extra_env=env)
    expect('undo ":PG:t" undone "Upercase"' in out and pg_values() == before, "undo gesture: not put back: %s" % out)
    # Another change since: the gesture refuses, and changes nothing.
    psql("""UPDATE public.t SET "NAME" = 'changed since' WHERE id = 2""")
    changed = pg_values()
    rc, out, _ = run("casefmt", "undo :PG:t\n", work, extra_env=env)
    said_all.append(out)
    expect('undo ":PG:t" refused "Table ":PG:t" was changed after the undo of Uppercase of ' in said(out)
           and "Nothing was undone." in out and pg_values() == changed, "undo gesture after a change: %s" % out)

    # --forget drops it; then there is nothing to undo.
    rc, out = cmd("undo", "--forget", "--alias", "PG=" + URI, ":PG:t")
    expect(rc == 0 and 'Forgot what was kept for table ":PG:t".' in out, "forget: %d %s" % (rc, out))
    rc, out = cmd("undo", "--list", "--alias", "PG=" + URI)
    expect("public.t" not in out and "1 kept state" in out, "forgotten, yet listed: %s" % out)
    rc, out = cmd("undo", "--alias", "PG=" + URI, ":PG:t")
    expect(rc == 1 and 'There is nothing to undo for table ":PG:t".' in out, "undo after forget: %s" % out)

    # The cap counts a server table's state: past it, a newer file state drops the older server one.
    rc, out = cmd("run", "casefmt", ":PG:t", "CITY", "Upercase", "--work", work, "--alias", "PG=" + URI)
    time.sleep(1.1)  # states are ordered by the second they were kept in
    rc, out = cmd("run", "casefmt", "t.db", "CITY", "Upercase", "--work", work, extra={"FMTUTIL_UNDO_CAP": "1"})
    rc, out = cmd("undo", "--list", "--alias", "PG=" + URI)
    expect("public.t" not in out and "1 kept state" in out, "the cap left the server state: %s" % out)
    expect(PASSWORD not in "".join(said_all), "the password was shown")


def undo_old_state(tmp):
    """A state an older build kept (`server-<id>.undo`, its conversion in its own header, no
    manifest) is listed and undone."""
    work = tempfile.mkdtemp(dir=tmp)
    make_tables(work)
    before = pg_values()
    undo_dir = os.path.join(work, ".undo")
    env = dict(ENV, FMTUTIL_UNDO="on", FMTUTIL_UNDO_DIR=undo_dir)
    run("casefmt", script_for(":PG:t", "NAME", "Upercase"), work, extra_env=env)
    changes = [f for f in os.listdir(undo_dir) if f.endswith(".changes")]
    if not expect(len(changes) == 1, "no state kept: %s" % os.listdir(undo_dir)):
        return
    data = open(os.path.join(undo_dir, changes[0]), "rb").read()
    magic = b"fmtutil server undo 3\n"
    expect(data.startswith(magic), "kept state: %r" % data[:40])
    # The older header: URI, schema, table, then form, button, caption, redo and time.
    rest, at = data[len(magic):], 0
    for _ in range(3):
        at += 8 + int.from_bytes(rest[at:at + 8], "little")

    def text(t):
        return len(t).to_bytes(8, "little") + t

    old = (b"fmtutil server undo 2\n" + rest[:at] + text(b"casefmt") + text(b"Upercase") + text(b"Uppercase") +
           (0).to_bytes(8, "little") + (1700000000).to_bytes(8, "little") + rest[at:])
    for f in os.listdir(undo_dir):
        os.unlink(os.path.join(undo_dir, f))
    with open(os.path.join(undo_dir, "server-%s.undo" % fnv_hex(URI + "\npublic.t")), "wb") as f:
        f.write(old)
    p = subprocess.run([FMTUTIL, "undo", "--list", "--alias", "PG=" + URI], capture_output=True, text=True, env=env)
    expect("Upercase (casefmt)" in p.stdout and ":PG:public.t" in p.stdout, "old state not listed: %s" % p.stdout)
    p = subprocess.run([FMTUTIL, "undo", "--alias", "PG=" + URI, ":PG:t"], capture_output=True, text=True, env=env)
    expect(p.returncode == 0 and "Undid Uppercase of " in p.stdout and pg_values() == before,
           "old state not undone: %s %s" % (p.stdout, p.stderr))


for case in (every_button, undo, undo_everywhere, undo_old_state, field_list_and_names, locked, killed, refusals, timeout, hostile, password):
    if not psql("SELECT 1 FROM pg_database WHERE datname = '%s'" % DB, db="postgres")[1:]:
        psql("CREATE DATABASE %s" % DB, db="postgres")
    tmp = tempfile.mkdtemp(prefix="fmtutil-pg-")
    before = len(problems)
    try:
        case(tmp)
    except Exception as e:  # noqa: BLE001 - a case that raises is a failed case
        problems.append("%s raised %r" % (case.__name__, e))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("%s %s" % ("ok  " if len(problems) == before else "FAIL", case.__name__))
for p in problems:
    print("FAIL " + p)
sys.exit(1 if problems else 0)
