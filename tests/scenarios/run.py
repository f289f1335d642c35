#!/usr/bin/python3
"""Runs the scenario cases: each replays a gesture script through `fmtutil --batch` on a fresh
working directory and compares the transcript with the one expected, then runs the case's
checks on the tables, read back by readers that are not fmtutil's own (dbfread, sqlite3).

A case file:
    form: datefmt                  the form to open
    tables: dates names            fixture sets written by tests/make_tables.py (optional)
    args: --codepage 850           more arguments for fmtutil (optional)
    exit: 0                        the expected exit status (optional, default 0)
    --- script
    <gesture lines>
    --- expect
    <transcript lines>; @HOME@ stands for the plug-in directory, @WORK@ and @PRIV@ for the
    working and private directories
    --- check                      (optional) Python statements; see CHECK_HELPERS below

usage: run.py [--update] FMTUTIL PLUGIN_DIR CASE_OR_DIR...
  --update   rewrite the expect section of each case whose transcript differs with the one
             printed (review the diff before committing it)
"""
import datetime
import difflib
import filecmp
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_TABLES = os.path.join(HERE, "..", "make_tables.py")


def parse(path):
    header, sections, current = {}, {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f.read().split("\n"):
            if raw.startswith("--- "):
                current = raw[4:].strip()
                sections[current] = []
            elif current is None:
                if raw.strip() and not raw.startswith("#"):
                    k, _, v = raw.partition(":")
                    header[k.strip()] = v.strip()
            else:
                sections[current].append(raw)
    for k in sections:
        while sections[k] and not sections[k][-1].strip():
            sections[k].pop()
    return header, sections


def dbf_rows(work, name, **kw):
    import dbfread
    return [dict(r) for r in dbfread.DBF(os.path.join(work, name), char_decode_errors="strict", **kw)]


def db_rows(work, name, table=None):
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(work, name), uri=True)
    con.row_factory = sqlite3.Row
    table = table or os.path.splitext(name)[0]
    rows = [dict(r) for r in con.execute('SELECT * FROM "%s" ORDER BY rowid' % table.replace('"', '""'))]
    con.close()
    return rows


def rewrite_expect(path, got):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("--- expect") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("--- ")), len(lines))
    lines[start:end] = got
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")


def run_case(path, fmtutil, plugin_dir, update=False):
    header, sections = parse(path)
    with tempfile.TemporaryDirectory(prefix="fmtutil-case-") as tmp:
        work, priv, orig = (os.path.join(tmp, d) for d in ("work", "priv", "orig"))
        for d in (work, priv):
            os.mkdir(d)
        sets = header.get("tables", "").split()
        if sets:
            subprocess.run(["/usr/bin/python3", MAKE_TABLES, work] + sets, check=True)
        shutil.copytree(work, orig)
        script = "\n".join(sections.get("script", [])) + "\n"
        # What a conversion keeps for undo goes to a folder of this case's own.
        env = dict(os.environ, FMTUTIL_UNDO_DIR=os.path.join(tmp, "undo"))
        p = subprocess.run([fmtutil, header["form"], "--work", work, "--priv", priv, "--batch", "-"] +
                           header.get("args", "").split(),
                           input=script.encode(), capture_output=True, timeout=120, env=env)
        out = p.stdout.decode("utf-8", "replace")
        for real, token in ((os.path.realpath(plugin_dir), "@HOME@"), (work, "@WORK@"), (priv, "@PRIV@")):
            out = out.replace(real, token)
        got = out.rstrip("\n").split("\n") if out.strip() else []
        want = sections.get("expect", [])
        problems = []
        if got != want and update:
            rewrite_expect(path, got)
        elif got != want:
            problems.append("transcript differs:\n" + "\n".join(
                difflib.unified_diff(want, got, "expected", "actual", lineterm="")))
        code = int(header.get("exit", "0"))
        if p.returncode != code:
            problems.append("exit status %d, expected %d; stderr: %s" % (p.returncode, code, p.stderr.decode()))
        if "check" in sections and not problems:
            env = {
                "D": datetime.date, "W": work, "P": priv,
                "dbf_rows": lambda name, **kw: dbf_rows(work, name, **kw),
                "db_rows": lambda name, table=None: db_rows(work, name, table),
                "orig_dbf_rows": lambda name, **kw: dbf_rows(orig, name, **kw),
                "orig_db_rows": lambda name, table=None: db_rows(orig, name, table),
                "unchanged": lambda name: filecmp.cmp(os.path.join(work, name), os.path.join(orig, name), False),
                "files": lambda d=work: sorted(os.listdir(d)),
            }
            try:
                exec(compile("\n".join(sections["check"]), path, "exec"), env)
            except AssertionError as e:
                problems.append("check failed: %s" % ((e.args[0] if e.args else "assertion"),))
            except Exception as e:  # noqa: BLE001 - any failure of a check is the case's failure
                problems.append("check raised %r" % e)
        return problems


def main():
    args = sys.argv[1:]
    update = args[:1] == ["--update"]
    if update:
        args = args[1:]
    fmtutil, plugin_dir = args[0], args[1]
    cases = []
    for a in args[2:]:
        if os.path.isdir(a):
            cases += sorted(os.path.join(a, f) for f in os.listdir(a) if f.endswith(".case"))
        else:
            cases.append(a)
    passed = failed = 0
    for c in cases:
        problems = run_case(c, fmtutil, plugin_dir, update)
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (os.path.relpath(c), "\n  ".join("\n".join(problems).split("\n"))))
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
