#!/usr/bin/python3
"""Reliability runs of fmtutil as a whole: the executable and its forms, driven by gesture
scripts (`fmtutil FORM --batch`), on tables that are killed mid-edit, on full and read-only
disks, damaged, badly named, or edited by two programs at once. Tables are read back with
tools that are not fmtutil's own (dbfread, the sqlite3 shell and module).

usage: run.py FMTUTIL [--only PART[,PART...]] [--kills N] [--records N] [--keep]
parts: kill disk readonly damaged names two others memokill undo priv commit shared (all by default)
    --kills N    kills for each button and driver (default 10, or $FU_FAULT_KILLS)
    --records N  records of the big tables of the kill runs (default 200000, 20000 for a
                 sanitizer build, or $FU_FAULT_RECORDS)

Each check prints PASS or FAIL; the figures of the runs follow; the last line is
"N passed, N failed" and the exit status is 1 when a check failed. Parts that need mounts
are skipped, with the reason, where the machine refuses them.
"""
import argparse
import collections
import hashlib
import os
import platform
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tables as T  # noqa: E402

TMP_SUFFIX = ".fmtutil-tmp"


class Results:
    def __init__(self):
        self.passed = self.failed = 0
        self.figures = []
        self.failures = []

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("PASS %s" % name)
        else:
            self.failed += 1
            self.failures.append("FAIL %s%s" % (name, (": " + detail) if detail else ""))
            print(self.failures[-1])
        sys.stdout.flush()
        return ok

    def figure(self, text):
        self.figures.append(text)
        print("  > " + text)

    def skip(self, name, why):
        self.figure("SKIPPED %s: %s" % (name, why))


R = Results()


# ---- Running fmtutil ----

def quote(s):
    """A script TEXT as one double-quoted string with C escapes."""
    out = []
    for ch in s:
        if ch in '\\"':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


class Button:
    def __init__(self, kind, form, button, source, dest=None, blank_title=None):
        self.kind, self.form, self.button, self.source, self.dest = kind, form, button, source, dest
        self.blank_title = blank_title

    def script(self, table, typed=False, via=None, source=None):
        """Lines that name TABLE, pick the field (and destination), then press the button. A
        typed name goes through the picker's text, as a user typing it. VIA is a table that
        opens: its lists give the fields first, then TABLE is named (a table that does not open
        keeps the field choices, so the press tries to open it)."""
        pick = ["choose fieldlistbox " + quote(source or self.source)]
        if self.dest:
            pick.append("choose Destination " + quote(self.dest))
        name = ["clear tablelistbox", "type tablelistbox " + quote(table), "leave"] if typed else \
            ["choose tablelistbox " + quote(table)]
        if via:
            return ["choose tablelistbox " + quote(via)] + pick + name + ["press " + self.button]
        return name + pick + ["press " + self.button]


BUTTONS = [
    Button("case", "fieldfmt", "Upercase", "NAME"),
    Button("round", "fieldfmt", "LowerCase2", "AMT"),
    Button("date", "datefmt", "DateConversion", "DSTR", "DDATE", "Date error"),
    Button("zero", "datefmt", "FillWithZeros", "NUM", "ZSTR", "Data error"),
]
BY_KIND = {b.kind: b for b in BUTTONS}
# Every conversion button of each form, with the source (and destination) field they work on.
EVERY_BUTTON = [
    ("fieldfmt", "NAME", None, ["Upercase", "LowerCase", "LowerCase1", "LowerCase2", "LowerCase3"]),
    ("datefmt", "DSTR", "DDATE", ["DateConversion"] + ["DateConversion%d" % k for k in range(1, 6)] +
     ["FillWithZeros"]),
    ("casefmt", "NAME", None, ["Upercase", "LowerCase", "LowerCase1"]),
]
# What each form says when the table it is to convert does not open.
NOT_OPEN = {"fieldfmt": ("Could not open TABLE", "You have to enter a valid table name"),
            "datefmt": ("Could not open TABLE", "You have to enter a valid table name"),
            "casefmt": ("Error", "You blew it!  You have to enter the table name and field name")}


class Fmt:
    def __init__(self, exe):
        self.exe = exe

    def argv(self, form, work, priv, hold=None):
        a = [self.exe, form, "--work", work, "--priv", priv, "--batch", "-"]
        return a + (["--hold-message", hold] if hold else [])

    def run(self, form, work, priv, lines, timeout=300):
        p = subprocess.run(self.argv(form, work, priv), input=("\n".join(lines) + "\n").encode(),
                           capture_output=True, timeout=timeout)
        return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))

    def start(self, form, work, priv, lines, hold=None, stdout=subprocess.DEVNULL):
        p = subprocess.Popen(self.argv(form, work, priv, hold), stdin=subprocess.PIPE, stdout=stdout,
                             stderr=subprocess.PIPE)
        p.stdin.write(("\n".join(lines) + "\n").encode())
        p.stdin.close()
        return p

    def hold(self, form, work, priv, lines, title, timeout=120):
        """Starts a run that stops at the first message titled TITLE; returns the process once
        that message is showing (None if the run ended or timed out first) and the lines so far."""
        p = self.start(form, work, priv, lines, hold=title, stdout=subprocess.PIPE)
        seen, deadline = [], time.monotonic() + timeout
        prefix = "message " + quote(title)
        while time.monotonic() < deadline:
            raw = p.stdout.readline()
            if not raw:
                break
            line = raw.decode("utf-8", "replace").rstrip("\n")
            seen.append(line)
            if line.startswith(prefix):
                return p, seen
        kill(p)
        return None, seen


def kill(p):
    if p.poll() is None:
        p.send_signal(signal.SIGKILL)
    p.wait()
    for f in (p.stdout, p.stderr):
        if f:
            f.close()


class Run:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err
        self.lines = out.splitlines()

    def errors(self):
        return [l for l in self.lines if l.startswith("error ")]

    def messages(self, title):
        return [l for l in self.lines if l.startswith("message " + quote(title))]

    def crashed(self):
        """A signal, a sanitizer report, or an exit status other than 0."""
        bad = ("AddressSanitizer", "runtime error:", "LeakSanitizer", "terminate called")
        return self.rc != 0 or any(b in self.err for b in bad)

    def why(self):
        return "rc=%s stderr=%r tail=%r" % (self.rc, self.err[-600:], self.lines[-4:])


def table_list(fmt, work, priv):
    """The entries of the table picker's drop-down."""
    r = fmt.run("datefmt", work, priv, ["drop tablelistbox", "show list tablelistbox"])
    for l in r.lines:
        if l.startswith("= list tablelistbox"):
            return r, parse_quoted(l.split(" ", 4)[4] if l.count(" ") >= 4 else "")
    return r, None


def parse_quoted(s):
    """The C-escaped double-quoted strings of a transcript line, as bytes decoded to text."""
    out, i = [], 0
    while i < len(s):
        if s[i] != '"':
            i += 1
            continue
        i += 1
        buf = bytearray()
        while i < len(s) and s[i] != '"':
            if s[i] == "\\":
                i += 1
                c = s[i]
                if c == "x":
                    buf.append(int(s[i + 1:i + 3], 16))
                    i += 2
                else:
                    buf += {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0"}.get(c, c.encode())
            else:
                buf += s[i].encode()
            i += 1
        out.append(buf.decode("utf-8", "replace"))
        i += 1
    return out


# ---- Files ----

def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def snapshot(root, dir_times=True):
    """Every entry under ROOT: kind, size, mode, mtime and content hash (a directory's size and
    mtime, which change when a file is made and removed in it, only with DIR_TIMES)."""
    snap = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            if os.path.isdir(p) and not os.path.islink(p):
                snap[os.path.relpath(p, root)] = (st.st_mode,) + ((st.st_size, st.st_mtime_ns) if dir_times else ())
                continue
            h = sha(p) if os.path.isfile(p) and not os.path.islink(p) else None
            snap[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, h)
    return snap


def diff(before, after):
    return sorted(set(k for k in set(before) | set(after) if before.get(k) != after.get(k)))


def temps(directory):
    return sorted(n for n in os.listdir(directory) if n.endswith(TMP_SUFFIX))


def fresh_dir(root, name):
    d = os.path.join(root, name)
    if os.path.exists(d):
        shutil.rmtree(d)
    os.makedirs(d)
    return d


def dbf_opens(path, expect_records=None):
    """dbfread reads every record of PATH; returns (ok, records or reason)."""
    import dbfread
    try:
        rows = list(dbfread.DBF(path, char_decode_errors="strict", load=False))
    except Exception as e:  # noqa: BLE001 - any failure of the other tool is the finding
        return False, repr(e)
    if expect_records is not None and len(rows) != expect_records:
        return False, "%d records" % len(rows)
    return True, rows


def db_opens(path, table, expect_records=None):
    """The sqlite3 shell finds the database intact and counts the table's records."""
    q = '"%s"' % table.replace('"', '""')
    p = subprocess.run(["sqlite3", "-readonly", path, "PRAGMA integrity_check; SELECT count(*) FROM %s;" % q],
                       capture_output=True, text=True, timeout=120)
    lines = p.stdout.split()
    ok = p.returncode == 0 and lines[:1] == ["ok"] and (expect_records is None or lines[1:2] == [str(expect_records)])
    return ok, (p.stdout + p.stderr).strip()


def db_rows(path, table):
    # Read as any SQLite program reads: a journal left by a killed edit is rolled back first, which
    # a read-only connection could not do.
    con = sqlite3.connect("file:%s?mode=rw" % urllib.parse.quote(path), uri=True)
    try:
        return [tuple(r) for r in con.execute('SELECT * FROM "%s" ORDER BY rowid' % table.replace('"', '""'))]
    finally:
        con.close()


def db_mode_and_check(path):
    """The journal mode and PRAGMA integrity_check of a database, read as any SQLite program
    reads it (a read-write connection rolls a hot journal back first)."""
    con = sqlite3.connect(path)
    try:
        return con.execute("PRAGMA journal_mode").fetchone()[0], con.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        con.close()


def db_state(path, table, want_rows):
    """'' when the database holds exactly WANT_ROWS in TABLE and passes integrity_check, else why not."""
    try:
        mode, check = db_mode_and_check(path)
        rows = db_rows(path, table)
    except sqlite3.Error as e:
        return repr(e)
    if check != "ok":
        return "integrity_check: " + check
    if rows != want_rows:
        diffs = [i for i, (a, b) in enumerate(zip(rows, want_rows)) if a != b]
        return "%d rows, %d expected, first difference at %s" % (len(rows), len(want_rows), diffs[:1])
    return ""


def opens_in_other_tool(path, table, records):
    if path.endswith(".dbf"):
        ok, why = dbf_opens(path, records)
        return ok, why if not ok else ""
    return db_opens(path, table, records)


# ---- 1. Kill at any moment ----

SYSCALLS_X86_64 = {0: "read", 1: "write", 3: "close", 17: "pread", 18: "pwrite", 74: "fsync", 75: "fdatasync",
                   82: "rename", 257: "openat", 264: "renameat", 316: "renameat2", 326: "copy_file_range",
                   40: "sendfile", 275: "splice", 7: "poll", 34: "pause"}


def syscall_of(pid):
    """What the process is doing in the kernel right now (x86-64 names), or 'running'."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            first = f.read().split()[0]
    except (OSError, IndexError):
        return "gone"
    if first == "running" or platform.machine() != "x86_64":
        return first
    return SYSCALLS_X86_64.get(int(first), "syscall %s" % first)


def kill_in_fsync(fmt, button, work, priv, table, what, timeout=60):
    """Runs BUTTON and kills it while it is inside fsync() of WHAT: "temp" (its temporary file,
    just before the rename) or "dir" (the working directory, just after it). Returns True when
    caught there, False when the run ended first, None where /proc cannot tell (not x86-64).

    A process seen in the fsync is stopped first (SIGSTOP takes effect when the call returns),
    then killed. The look from here can be late (an fsync of the temporary file may be over, or
    the descriptor it named may already be another), so a stop counts only when the rename has
    (for "dir") or has not yet (for "temp") happened: the table's inode tells."""
    if platform.machine() != "x86_64":
        return None
    ino = os.stat(os.path.join(work, table)).st_ino
    p = fmt.start(button.form, work, priv, button.script(table))
    deadline = time.monotonic() + timeout
    try:
        while p.poll() is None and time.monotonic() < deadline:
            try:
                with open("/proc/%d/syscall" % p.pid) as f:
                    fields = f.read().split()
                if not fields or fields[0] not in ("74", "75"):
                    continue
                target = os.readlink("/proc/%d/fd/%d" % (p.pid, int(fields[1], 16)))
            except (OSError, ValueError, IndexError):
                continue
            hit = target.endswith(TMP_SUFFIX) if what == "temp" else target == os.path.realpath(work)
            if hit and os.path.dirname(target) in (os.path.realpath(work), os.path.dirname(os.path.realpath(work))):
                p.send_signal(signal.SIGSTOP)
                stopped_by = time.monotonic() + 5
                while time.monotonic() < stopped_by and process_state(p.pid) not in ("T", "t", "Z", None):
                    time.sleep(0.0005)
                renamed = os.stat(os.path.join(work, table)).st_ino != ino
                p.send_signal(signal.SIGKILL)
                kill(p)
                return renamed if what == "dir" else not renamed
        return False
    finally:
        kill(p)


def process_state(pid):
    """The state letter of /proc/PID/stat, or None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def watched_run(fmt, button, work, priv, table):
    """An uninterrupted run, watched: when the temporary file first showed, when the table was
    replaced (its inode changed), when the process ended (seconds from the start)."""
    path = os.path.join(work, table)
    ino = os.stat(path).st_ino
    t_tmp = t_ren = None
    t0 = time.monotonic()
    p = fmt.start(button.form, work, priv, button.script(table))
    while p.poll() is None:
        now = time.monotonic() - t0
        if t_tmp is None and temps(work):
            t_tmp = now
        if t_ren is None and os.stat(path).st_ino != ino:
            t_ren = now
        time.sleep(0.0005)
    t_end = time.monotonic() - t0
    err = p.stderr.read().decode("utf-8", "replace")
    kill(p)
    return p.returncode, err, t_tmp, t_ren if t_ren is not None else t_end, t_end


def kill_schedule(n, t_tmp, t_ren):
    """N moments: a fifth before the edit begins, a quarter in the last quarter of the edit
    (the commit), the rest spread over the edit."""
    t_tmp = t_tmp if t_tmp is not None else t_ren * 0.2
    n_start = max(1, n // 5)
    n_commit = max(1, n // 4)
    n_edit = max(0, n - n_start - n_commit)
    edit = max(t_ren - t_tmp, 0.001)
    times = [t_tmp * (i + 0.5) / n_start for i in range(n_start)]
    times += [t_tmp + edit * 0.75 * (i + 0.5) / max(n_edit, 1) for i in range(n_edit)]
    times += [t_ren - edit * 0.25 + (edit * 0.25 + 0.01) * (i + 0.5) / n_commit for i in range(n_commit)]
    return times


def part_kill(fmt, root, kills, records):
    total = {"kills": 0, "as before": 0, "converted": 0, "in between": 0, "held": 0, "in fsync": 0}
    base = fresh_dir(root, "kill-base")
    T.write_big(base, "big", records)
    # A .db is edited in place, in SQLite's own transaction: part_kill_db.
    for driver in (".dbf",):
        table = "big" + driver
        orig = os.path.join(base, table)
        orig_hash = sha(orig)
        ok, why = opens_in_other_tool(orig, "big", records)
        R.check("kill: the big %s table opens in the other tool before the runs" % driver, ok, why)
        for b in BUTTONS:
            name = "kill %s %s" % (b.kind, driver)
            work, priv = fresh_dir(root, "kill-work"), fresh_dir(root, "kill-priv")
            path = os.path.join(work, table)
            shutil.copy2(orig, path)
            rc, err, t_tmp, t_ren, t_end = watched_run(fmt, b, work, priv, table)
            if not R.check("%s: the uninterrupted run ends well" % name, rc == 0 and not temps(work),
                           "rc=%s %s %s" % (rc, err[-300:], temps(work))):
                continue
            conv_hash = sha(path)
            R.check("%s: the uninterrupted run changes the table" % name, conv_hash != orig_hash)
            ok, why = opens_in_other_tool(path, "big", records)
            R.check("%s: the converted table opens in the other tool" % name, ok, why)
            outcome = {"as before": 0, "converted": 0}
            phases, calls, bad, left, left_by, fsyncs = {}, {}, [], set(), 0, 0
            stash = fresh_dir(root, "kill-stash")
            for t in kill_schedule(kills, t_tmp, t_ren):
                # A fresh copy of the table; the temporary files of earlier kills were moved aside,
                # so that a file left now tells that this run was killed during its edit.
                os.unlink(path)
                shutil.copy2(orig, path)
                ino = os.stat(path).st_ino
                p = fmt.start(b.form, work, priv, b.script(table))
                time.sleep(t)
                call = syscall_of(p.pid)
                kill(p)
                now = sha(path)
                new_tmps = temps(work)
                for n in new_tmps:
                    os.rename(os.path.join(work, n), os.path.join(stash, n))
                if os.stat(path).st_ino != ino:
                    phase = "after the rename"
                elif new_tmps:
                    phase = "during the edit"
                else:
                    phase = "before the edit"
                phases[phase] = phases.get(phase, 0) + 1
                if phase == "during the edit":
                    calls[call] = calls.get(call, 0) + 1
                left |= set(new_tmps)
                left_by += 1 if new_tmps else 0
                if now == orig_hash:
                    outcome["as before"] += 1
                elif now == conv_hash:
                    outcome["converted"] += 1
                else:
                    bad.append("%.3fs (%s)" % (t, phase))
                if phase != "after the rename" and now != orig_hash:
                    bad.append("%.3fs: changed without the rename" % t)
            R.check("%s: after each of %d kills the table is as before or fully converted" % (name, kills), not bad,
                    ", ".join(bad))
            total["kills"] += kills
            total["as before"] += outcome["as before"]
            total["converted"] += outcome["converted"]
            total["in between"] += kills - outcome["as before"] - outcome["converted"]
            # Two moments on either side of the commit point, caught in fsync(): of the
            # temporary file (before the rename: as before) and of the directory (after it).
            for what, want, label in (("temp", orig_hash, "as before"), ("dir", conv_hash, "converted")):
                for _attempt in range(5):  # a quick fsync may end before it is seen
                    for n in temps(work):
                        os.rename(os.path.join(work, n), os.path.join(stash, n))
                        left.add(n)
                        left_by += 1
                    os.unlink(path)
                    shutil.copy2(orig, path)
                    caught = kill_in_fsync(fmt, b, work, priv, table, what)
                    if caught is not False:
                        break
                if caught:
                    R.check("%s: killed inside the fsync of the %s, the table is %s" %
                            (name, "temporary file" if what == "temp" else "directory", label), sha(path) == want)
                    fsyncs += 1
                    total["kills"] += 1
                    total["in fsync"] += 1
                    total["as before" if what == "temp" else "converted"] += sha(path) == want
                    total["in between"] += sha(path) not in (orig_hash, conv_hash)
                else:
                    R.figure("%s: the fsync of the %s was not caught (%s)" %
                             (name, what, "not x86-64" if caught is None else "too quick"))
                for n in temps(work):
                    os.rename(os.path.join(work, n), os.path.join(stash, n))
                    left.add(n)
                    left_by += 1
            R.figure("%s: run %.2fs (temporary file at %.2fs, rename at %.2fs); %d kills: %s; outcome %s; "
                     "in the kernel at kills during the edit: %s; %d more kills inside fsync()" %
                     (name, t_end, t_tmp or 0, t_ren, kills, phases, outcome, calls or "-", fsyncs))
            for n in os.listdir(stash):
                os.rename(os.path.join(stash, n), os.path.join(work, n))
            leftover_checks(fmt, name, work, priv, table, conv_hash, left, left_by)
        for b in (BY_KIND["date"], BY_KIND["zero"]):
            name = "kill %s %s held on %r" % (b.kind, driver, b.blank_title)
            work, priv = fresh_dir(root, "kill-work"), fresh_dir(root, "kill-priv")
            path = os.path.join(work, table)
            shutil.copy2(orig, path)
            p, seen = fmt.hold(b.form, work, priv, b.script(table), b.blank_title)
            if not R.check("%s: the message is held mid-edit" % name, p is not None and temps(work),
                           "transcript %r" % seen[-3:]):
                continue
            kill(p)
            R.check("%s: the table is as before" % name, sha(path) == orig_hash)
            total["kills"] += 1
            total["held"] += 1
            total["as before"] += sha(path) == orig_hash
            total["in between"] += sha(path) != orig_hash
            R.figure("%s: killed while the message showed; left behind: %s" % (name, temps(work)))
    R.figure("kill: %d kills of %d-record tables (%d inside fsync, %d while a message was held): %d left the table "
             "as before, %d fully converted, %d in between" %
             (total["kills"], records, total["in fsync"], total["held"], total["as before"], total["converted"],
              total["in between"]))


def fresh_db_copy(src, path):
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    shutil.copy2(src, path)


def part_kill_db(fmt, root, kills, records):
    """Kills of .db edits, in a rollback-journal and in a write-ahead-log database: the edit is
    SQLite's own transaction on the file, so every kill leaves the rows as they were or all
    converted, and PRAGMA integrity_check ok. Another program's connection, open across an edit,
    reads and writes correctly afterwards."""
    base = fresh_dir(root, "killdb-base")
    T.write_big(base, "big", records)
    plain = os.path.join(base, "big.db")
    wal_dir = fresh_dir(root, "killdb-wal")
    wal = os.path.join(wal_dir, "big.db")
    shutil.copy2(plain, wal)
    con = sqlite3.connect(wal)
    con.execute("PRAGMA journal_mode=WAL")
    con.close()
    orig_rows = db_rows(plain, "big")
    totals = {"kills": 0, "as before": 0, "converted": 0, "in between": 0}
    for mode, orig in (("rollback journal", plain), ("write-ahead log", wal)):
        for b in BUTTONS:
            name = "kill %s .db (%s)" % (b.kind, mode)
            work, priv = fresh_dir(root, "killdb-work"), fresh_dir(root, "killdb-priv")
            path = os.path.join(work, "big.db")
            fresh_db_copy(orig, path)
            t0 = time.monotonic()
            r = fmt.run(b.form, work, priv, b.script("big.db"))
            t_end = time.monotonic() - t0
            if not R.check("%s: the uninterrupted run ends well" % name, not r.errors() and not r.crashed(), r.why()):
                continue
            conv_rows = db_rows(path, "big")
            R.check("%s: the uninterrupted run changes the table and keeps its mode" % name,
                    conv_rows != orig_rows and db_mode_and_check(path) == ("wal" if "log" in mode else "delete", "ok"))
            outcome, bad, calls = {"as before": 0, "converted": 0}, [], {}
            for k in range(kills):
                t = t_end * 1.1 * (k + 0.5) / kills
                fresh_db_copy(orig, path)
                p = fmt.start(b.form, work, priv, b.script("big.db"))
                time.sleep(t)
                call = syscall_of(p.pid)
                kill(p)
                if not db_state(path, "big", orig_rows):
                    outcome["as before"] += 1
                elif not db_state(path, "big", conv_rows):
                    outcome["converted"] += 1
                    calls[call] = calls.get(call, 0) + 1
                else:
                    bad.append("%.3fs: %s" % (t, db_state(path, "big", orig_rows)))
            R.check("%s: after each of %d kills the rows are as before or all converted, integrity ok" %
                    (name, kills), not bad, ", ".join(bad))
            totals["kills"] += kills
            totals["as before"] += outcome["as before"]
            totals["converted"] += outcome["converted"]
            totals["in between"] += len(bad)
            R.figure("%s: run %.2fs; %d kills: %s" % (name, t_end, kills, outcome))
        for b in (BY_KIND["date"], BY_KIND["zero"]):
            name = "kill %s .db (%s) held on %r" % (b.kind, mode, b.blank_title)
            work, priv = fresh_dir(root, "killdb-work"), fresh_dir(root, "killdb-priv")
            path = os.path.join(work, "big.db")
            fresh_db_copy(orig, path)
            p, seen = fmt.hold(b.form, work, priv, b.script("big.db"), b.blank_title)
            if not R.check("%s: the message is held mid-edit" % name, p is not None, "transcript %r" % seen[-3:]):
                continue
            R.check("%s: another program reads the rows as before meanwhile" % name,
                    not db_state(path, "big", orig_rows), db_state(path, "big", orig_rows))
            kill(p)
            why = db_state(path, "big", orig_rows)
            R.check("%s: killed, the rows are as before" % name, not why, why)
            totals["kills"] += 1
            totals["as before" if not why else "in between"] += 1
        # Another program keeps the database open across an edit: it reads the change and goes
        # on writing (a copy put in its place would answer "attempt to write a readonly database").
        name = "another connection across a .db edit (%s)" % mode
        work, priv = fresh_dir(root, "killdb-work"), fresh_dir(root, "killdb-priv")
        path = os.path.join(work, "big.db")
        fresh_db_copy(orig, path)
        other = sqlite3.connect(path, timeout=5)
        first = other.execute("SELECT NAME FROM big ORDER BY rowid LIMIT 1").fetchone()
        r = fmt.run(BY_KIND["case"].form, work, priv, BY_KIND["case"].script("big.db"))
        try:
            now = other.execute("SELECT NAME FROM big ORDER BY rowid LIMIT 1").fetchone()
            other.execute("INSERT INTO big (NAME) VALUES ('written afterwards')")
            other.commit()
            wrote = ""
        except sqlite3.Error as e:
            now, wrote = None, repr(e)
        other.close()
        ok, why = converted_ok(path, "big", "case", records)
        R.check("%s: it reads the change, writes afterwards, the table stays consistent" % name,
                not r.errors() and now == ((first[0] or "").upper() or first[0],) and not wrote and ok and
                db_mode_and_check(path)[1] == "ok" and db_rows(path, "big")[-1][2] == "written afterwards",
                "%s %r %s %s" % (r.why(), now, wrote, why))
    R.figure("kill .db: %d kills of %d-record tables: %d left the rows as before, %d all converted, %d in between" %
             (totals["kills"], records, totals["as before"], totals["converted"], totals["in between"]))


def leftover_checks(fmt, name, work, priv, table, conv_hash, left, left_by):
    """Temporary files of killed runs are not tables: not listed, not opened when typed, and
    the next edit removes them."""
    R.figure("%s: %d kills left a temporary file, %d distinct names (%s)" %
             (name, left_by, len(left), ", ".join(sorted(left)[:2]) + (" ..." if len(left) > 2 else "")))
    still = temps(work)
    R.check("%s: no left file ends in .db or .dbf" % name, not [n for n in still if n.endswith((".db", ".dbf"))])
    r, entries = table_list(fmt, work, priv)
    R.check("%s: the table list is only the table" % name, entries == [table], "list %r %s" % (entries, r.why()))
    if still:
        b = BY_KIND["case"]
        r = fmt.run(b.form, work, priv, b.script(still[0], typed=True, via=table))
        R.check("%s: a left file typed as the table does not open" % name,
                r.messages("Could not open TABLE") and not r.crashed(), r.why())
    os.unlink(os.path.join(work, table))
    shutil.copy2(os.path.join(os.path.dirname(work), "kill-base", table), os.path.join(work, table))
    b = [x for x in BUTTONS if name.split()[1] == x.kind][0]
    r = fmt.run(b.form, work, priv, b.script(table))
    R.check("%s: the next run converts the table and removes the left files" % name,
            sha(os.path.join(work, table)) == conv_hash and not temps(work), "left %r %s" % (temps(work), r.why()))


# ---- Mount helpers ----

def sh(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True)


class Mount:
    """A mount made for one test, undone on exit."""

    def __init__(self, target, *argv):
        self.target = target
        os.makedirs(target, exist_ok=True)
        self.result = sh("mount", *argv, target)
        self.ok = self.result.returncode == 0

    def remount(self, options):
        r = sh("mount", "-o", options, self.target)
        return r.returncode == 0, r.stderr.strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.ok:
            r = sh("umount", self.target)
            if r.returncode != 0:
                sh("umount", "-l", self.target)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fill_to(directory, leave):
    """A filler file that leaves about LEAVE bytes free on DIRECTORY's file system."""
    size = free_bytes(directory) - leave
    size -= size % 4096
    if size > 0:
        with open(os.path.join(directory, "filler"), "wb") as f:
            os.posix_fallocate(f.fileno(), 0, size)


# ---- 2. Full disk ----

def part_disk(fmt, root):
    mnt = os.path.join(root, "disk")
    priv = fresh_dir(root, "disk-priv")
    n = 60000
    upper_rows = [(None,) * 2 + (T.big_row(i, n)[2].upper(),) + T.big_row(i, n)[3:] for i in range(n)]
    upper_rows[0] = upper_rows[0][:2] + ("lower case first",) + upper_rows[0][3:]
    cases = [
        # name, table, rows, button, free bytes left after the table; where the disk fills
        ("dbf, every block changes", "t.dbf", None, "case", 900 * 1024, "the edit"),
        ("dbf, one block changes", "t.dbf", upper_rows, "case", 1200 * 1024, "the commit"),
        ("db, the journal does not fit", "t.db", None, "case", 400 * 1024, "the edit"),
        ("db, the journal fits, the dates do not", "t.db", None, "date", None, "the commit, which writes the pages"),
    ]
    for label, table, rows, kind, leave, where in cases:
        name = "disk full (%s)" % label
        with Mount(mnt, "-t", "tmpfs", "-o", "size=16m", "tmpfs") as m:
            if not m.ok:
                R.skip(name, "mount -t tmpfs refused: " + m.result.stderr.strip())
                return
            rows = rows or [T.big_row(i, n) for i in range(n)]
            path = os.path.join(mnt, table)
            if table.endswith(".dbf"):
                T.write_dbf(path, T.BIG_FIELDS, rows)
            else:
                T.write_db(path, "t", T.BIG_SQL, rows)
            if leave is None:
                leave = os.path.getsize(path) + 64 * 1024
            fill_to(mnt, leave)
            before = snapshot(mnt)
            rows_before = db_rows(path, "t") if table.endswith(".db") else None
            b = BY_KIND[kind]
            r = fmt.run(b.form, mnt, priv, b.script(table))
            errs = r.errors()
            R.check("%s: an error line says the disk is full (and blames no read)" % name,
                    len(errs) == 1 and "disk is full." in errs[0] and " read" not in errs[0] and not r.crashed(),
                    r.why())
            changed = diff(before, snapshot(mnt))
            if rows_before is not None:
                # Edited in place: SQLite rolled its transaction back, so the rows are as they were
                # (the file's time may tell of pages written and restored).
                why = db_state(path, "t", rows_before)
                changed = [c for c in changed if c != table] + ([why] if why else [])
            R.check("%s: nothing changed, no temporary file left" % name, not changed, "changed %r" % changed)
            R.figure("%s: set up to fill during %s, %d KiB free; %s" %
                     (name, where, leave // 1024, errs[0][:160] if errs else "no error line"))


# ---- 3. Files that cannot be written ----

def small_tables(directory, stem="t", n=40, kinds=(".dbf", ".db")):
    rows = [T.big_row(i, n) for i in range(n)]
    out = []
    for k in kinds:
        p = os.path.join(directory, stem + k)
        if k == ".dbf":
            T.write_dbf(p, T.BIG_FIELDS, rows)
        else:
            T.write_db(p, stem, T.BIG_SQL, rows)
        out.append(stem + k)
    return out


def refused(name, fmt, work, priv, table, watch, expect, kinds=("case", "date")):
    """Each button's run on TABLE shows one error line holding EXPECT and changes nothing
    under WATCH."""
    for kind in kinds:
        b = BY_KIND[kind]
        before = snapshot(watch)
        r = fmt.run(b.form, work, priv, b.script(table))
        errs = r.errors()
        R.check("%s %s %s: refused with %r" % (name, table, kind, expect),
                len(errs) == 1 and expect in errs[0] and not r.crashed(), r.why())
        R.check("%s %s %s: nothing changed" % (name, table, kind), not diff(before, snapshot(watch)),
                repr(diff(before, snapshot(watch))))
        if errs and kind == "case":
            R.figure("%s %s: %s" % (name, table, errs[0][:200]))


def part_readonly(fmt, root):
    priv = fresh_dir(root, "ro-priv")
    # An immutable table, then an immutable directory.
    work = fresh_dir(root, "ro-immutable")
    for t in small_tables(work):
        if sh("chattr", "+i", os.path.join(work, t)).returncode != 0:
            R.skip("immutable file", "chattr +i refused here")
            break
        refused("immutable file", fmt, work, priv, t, work, "read-only")
        sh("chattr", "-i", os.path.join(work, t))
    if sh("chattr", "+i", work).returncode == 0:
        for t in os.listdir(work):
            refused("immutable directory", fmt, work, priv, t, work, "read-only")
        sh("chattr", "-i", work)
    else:
        R.skip("immutable directory", "chattr +i refused here")
    # A read-only bind mount.
    src = fresh_dir(root, "ro-src")
    small_tables(src)
    with Mount(os.path.join(root, "ro-bind"), "--bind", src) as m:
        if not m.ok:
            R.skip("read-only bind mount", m.result.stderr.strip())
        else:
            ok, why = m.remount("remount,ro,bind")
            if not ok:
                R.skip("read-only bind mount", why)
            else:
                for t in sorted(os.listdir(m.target)):
                    refused("read-only bind mount", fmt, m.target, priv, t, src, "read-only")
    # A small ext2 image mounted read-only.
    img = os.path.join(root, "ro.img")
    if sh("mkfs.ext2", "-q", "-F", img, "2M").returncode != 0:
        sh("dd", "if=/dev/zero", "of=" + img, "bs=1M", "count=2")
        sh("mkfs.ext2", "-q", "-F", img)
    with Mount(os.path.join(root, "ro-ext2"), "-o", "loop", img) as m:
        if not m.ok:
            R.skip("read-only ext2 image", "loop mount refused: " + m.result.stderr.strip())
        else:
            small_tables(m.target)
            ok, why = m.remount("remount,ro")
            if not ok:
                R.skip("read-only ext2 image", why)
            else:
                for t in ("t.dbf", "t.db"):
                    refused("read-only ext2 image", fmt, m.target, priv, t, m.target, "read-only")
    # No write permission bit: refused for a privileged user too, as by everyone else.
    work = fresh_dir(root, "ro-mode")
    for t in small_tables(work):
        os.chmod(os.path.join(work, t), 0o444)
        refused("mode 0444%s" % (" as root" if os.geteuid() == 0 else ""), fmt, work, priv, t, work, "read-only")
    # Locked by another program: the sqlite3 shell in BEGIN IMMEDIATE, an flock on the .dbf.
    work = fresh_dir(root, "ro-locked")
    small_tables(work)
    shell = subprocess.Popen(["sqlite3", os.path.join(work, "t.db")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    shell.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n")
    shell.stdin.flush()
    if R.check("locked: the sqlite3 shell holds BEGIN IMMEDIATE", shell.stdout.readline().strip() == "held"):
        refused("locked by the sqlite3 shell", fmt, work, priv, "t.db", work, "being changed by another program")
    shell.stdin.write("ROLLBACK;\n.quit\n")
    shell.stdin.close()
    shell.wait()
    import fcntl
    with open(os.path.join(work, "t.dbf"), "rb") as f:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)
        refused("locked by another program's flock", fmt, work, priv, "t.dbf", work,
                "being changed by another program")


# ---- 4. Damaged and foreign files ----

def damaged_files(work):
    """Files that must not open, each with a name that says what is wrong; returns the
    names. Also memo.dbf: a memo pointer past its memo file (the table opens)."""
    fields = [("NAME", "C", 20, 0), ("DSTR", "C", 6, 0), ("DDATE", "D", 8, 0), ("NUM", "N", 8, 0),
              ("ZSTR", "C", 6, 0), ("AMT", "N", 12, 3)]
    rows = [("mixed Case %d" % i, "010299", None, i, None, 1.25) for i in range(30)]
    good = T.dbf_bytes(fields, rows)
    hlen = 32 + 32 * len(fields) + 1

    def patched(data, at, new):
        return data[:at] + new + data[at + len(new):]

    def field_at(k, off, new):
        return patched(good, 32 + 32 * k + off, new)

    import struct
    files = {
        "zero.dbf": b"",
        "text.dbf": b"NAME,CITY\nann,paris\n",
        "truncated.dbf": good[:hlen + 10 * 61 + 17],
        "header_only.dbf": good[:hlen - 5],
        "count_lies.dbf": patched(good, 4, struct.pack("<I", 4096)),
        "count_huge.dbf": patched(good, 4, struct.pack("<I", 0xFFFFFFFF)),
        "hdrlen_lies.dbf": patched(good, 8, struct.pack("<H", 0xFFF0)),
        "hdrlen_short.dbf": patched(good, 8, struct.pack("<H", 40)),
        "reclen_lies.dbf": patched(good, 10, struct.pack("<H", 7)),
        "width_zero.dbf": field_at(0, 16, b"\0"),
        "width_numeric.dbf": field_at(3, 16, b"\x40"),
        "width_date.dbf": field_at(2, 16, b"\x03"),
        "decimals_wide.dbf": field_at(5, 17, b"\x20"),
        "type_unknown.dbf": field_at(1, 11, b"Z"),
        "no_name.dbf": field_at(0, 0, b"\0" * 11),
        "no_terminator.dbf": patched(good, hlen - 1, b"\x20"),
        "version_unknown.dbf": patched(good, 0, b"\x99"),
        "codepage_unknown.dbf": patched(good, 29, b"\xee"),
        "no_fields.dbf": T.dbf_bytes([], []),
        "memo_missing.dbf": T.dbf_bytes(fields + [("NOTE", "M", 10, 0)], [r + (0,) for r in rows], version=0x83),
        "text.db": b"SQLite format 2\0not a database at all\n",
        "zero.db": b"",
    }
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    # SQLite files: cut short, a page count past the end, several tables none named like the
    # file, a damaged b-tree page, WAL mode, a table without rowids.
    def db(name, sql, rows_sql=()):
        p = os.path.join(work, name)
        con = sqlite3.connect(p)
        con.executescript(sql)
        for s in rows_sql:
            con.execute(s)
        con.commit()
        con.close()
        return p

    cols = "NAME TEXT, DSTR TEXT, DDATE DATE, NUM INTEGER, ZSTR TEXT, AMT NUMERIC"
    fill = ";".join("INSERT INTO %%s VALUES ('mixed Case %d', '010299', NULL, %d, NULL, 1.25)" % (i, i)
                    for i in range(2000)) + ";"
    p = db("cut.db", "CREATE TABLE cut (%s);" % cols + fill.replace("%s", "cut"))
    with open(p, "r+b") as f:
        f.truncate(os.path.getsize(p) // 2)
    p = db("pages_lie.db", "CREATE TABLE pages_lie (%s);" % cols + fill.replace("%s", "pages_lie"))
    with open(p, "r+b") as f:
        f.seek(28)
        f.write(struct.pack(">I", 10000))
    db("several.db", "CREATE TABLE a (%s); CREATE TABLE b (%s); CREATE TABLE c (%s);" % (cols, cols, cols))
    p = db("btree.db", "CREATE TABLE btree (%s);" % cols + fill.replace("%s", "btree"))
    with open(p, "r+b") as f:
        f.seek(2 * 4096 + 20)
        f.write(b"\xff" * 400)
    p = db("wal.db", "PRAGMA journal_mode=WAL; CREATE TABLE wal (%s);" % cols + fill.replace("%s", "wal"))
    db("norowid.db", "CREATE TABLE norowid (NAME TEXT PRIMARY KEY, DSTR TEXT, DDATE DATE, NUM INTEGER, ZSTR TEXT,"
                     " AMT NUMERIC) WITHOUT ROWID; INSERT INTO norowid VALUES ('mixed Case', '010299', NULL, 1, NULL,"
                     " 1.25);")
    # A memo pointer past the memo file: the table opens, that record's memo cannot be read.
    memo_rows = [r + (1 if i != 3 else 999,) for i, r in enumerate(rows)]
    with open(os.path.join(work, "memo.dbf"), "wb") as f:
        f.write(T.dbf_bytes(fields + [("NOTE", "M", 10, 0)], memo_rows, version=0x83))
    with open(os.path.join(work, "memo.dbt"), "wb") as f:
        f.write(struct.pack("<I", 2) + bytes(508) + b"a memo\x1a\x1a".ljust(512, b"\0"))
    return sorted(n for n in os.listdir(work) if n.endswith((".db", ".dbf")))


def part_damaged(fmt, root):
    work, priv = fresh_dir(root, "damaged-work"), fresh_dir(root, "damaged-priv")
    names = damaged_files(work)
    small_tables(work, "good")
    opening = {"memo.dbf", "good.dbf", "good.db", "wal.db", "norowid.db"}
    before = snapshot(work)
    r, entries = table_list(fmt, work, priv)
    listed = sorted(os.listdir(work))
    expect = [n for n in listed if n.endswith(".db")] + [n for n in listed if n.endswith(".dbf")]
    R.check("damaged: the table list lists every file, in order", entries == expect and not r.crashed(),
            "%r %s" % (entries, r.why()))
    crashes, wrong, runs, presses = [], [], 0, 0
    for i, n in enumerate(x for x in names if x not in opening):
        for k, (form, source, dest, buttons) in enumerate(EVERY_BUTTON):
            # The fields are chosen on good.dbf, then the damaged table is chosen or typed
            # (in turn), then every button of the form is pressed.
            typed = (i + k) % 2 == 1
            lines = ["choose tablelistbox good.dbf", "choose fieldlistbox " + source]
            lines += ["choose Destination " + dest] if dest else []
            lines += ["clear tablelistbox", "type tablelistbox " + quote(n), "leave"] if typed else \
                ["choose tablelistbox " + quote(n)]
            r = fmt.run(form, work, priv, lines + ["press " + b for b in buttons])
            runs += 1
            presses += len(buttons)
            if r.crashed():
                crashes.append("%s %s: %s" % (n, form, r.why()))
            elif len([m for m in r.messages(NOT_OPEN[form][0]) if NOT_OPEN[form][1] in m]) != len(buttons) or \
                    len(r.errors()) != 1 or ('Table \\"%s\\" does not open: ' % n) not in r.errors()[0]:
                wrong.append("%s %s: %r" % (n, form, [l for l in r.lines if l.startswith(("message", "error"))
                                                      and "backup" not in l and "RED BOX" not in l]))
    R.check("damaged: no run crashes", not crashes, "; ".join(crashes[:5]))
    R.check("damaged: choosing the table says once why it does not open, every button that it does not, and "
            "nothing else", not wrong,
            "; ".join(wrong[:5]))
    changed = diff(before, snapshot(work))
    R.check("damaged: no file changed (bytes, mtimes), none added", not changed, repr(changed))
    # A table kept in write-ahead-log mode is edited in its own log, and stays in that mode.
    for b in (BY_KIND["case"], BY_KIND["date"]):
        r = fmt.run(b.form, work, priv, b.script("wal.db"))
        mode, check = db_mode_and_check(os.path.join(work, "wal.db"))
        R.check("damaged wal.db %s: the edit goes through in the log, the file stays consistent" % b.kind,
                not r.errors() and not r.crashed() and mode == "wal" and check == "ok",
                "%s %s %s" % (r.why(), mode, check))
    # A WITHOUT ROWID table opens and is converted by its primary key.
    r = fmt.run(BY_KIND["date"].form, work, priv, BY_KIND["date"].script("norowid.db"))
    mode, check = db_mode_and_check(os.path.join(work, "norowid.db"))
    con = sqlite3.connect(os.path.join(work, "norowid.db"))
    rows = con.execute("SELECT NAME, DSTR, DDATE FROM norowid").fetchall()
    con.close()
    R.check("damaged norowid.db date: a WITHOUT ROWID table is converted by its key",
            not r.errors() and not r.crashed() and check == "ok" and rows == [("mixed Case", "010299", "1999-01-02")],
            "%s %s %r" % (r.why(), check, rows))
    # A memo pointer past the memo file: the table opens. Converting another field converts
    # every record and leaves every other byte (the pointers, the memo file) as it was; the case
    # button on the memo field itself changes nothing and reports the records.
    memo = os.path.join(work, "memo.dbf")
    with open(memo, "rb") as f:
        old = f.read()
    b = BY_KIND["case"]
    r = fmt.run(b.form, work, priv, b.script("memo.dbf"))
    with open(memo, "rb") as f:
        new = f.read()
    hlen, reclen = old[8] | old[9] << 8, old[10] | old[11] << 8
    other = lambda data: [data[:1]] + [data[hlen + k * reclen + 21:hlen + (k + 1) * reclen] for k in range(30)]
    ok, rows = dbf_opens(memo)
    R.check("damaged memo.dbf: another field converts in every record, nothing else changes",
            ok and not r.errors() and not r.crashed() and all(x["NAME"] == x["NAME"].upper() for x in rows) and
            other(old) == other(new) and snapshot(work)["memo.dbt"] == before["memo.dbt"], r.why())
    with open(memo, "wb") as f:
        f.write(old)
    with open(os.path.join(work, "memo.dbt"), "rb") as f:
        old_memo = f.read()
    r = fmt.run(b.form, work, priv, ["choose tablelistbox memo.dbf", "choose fieldlistbox NOTE", "press Upercase"])
    errs = r.errors()
    with open(memo, "rb") as f:
        new = f.read()
    with open(os.path.join(work, "memo.dbt"), "rb") as f:
        new_memo = f.read()
    note = lambda data, k: data[hlen + k * reclen + 21:hlen + (k + 1) * reclen]
    ok, rows = dbf_opens(memo)
    # Record 4's memo cannot be read: it is reported by its source field and keeps its pointer;
    # the others get new blocks appended to the memo file, whose old blocks stay as they were.
    R.check("damaged memo.dbf: the readable memos are converted, record 4 reported and kept",
            len(errs) == 1 and "Record 4, field NOTE" in errs[0] and not r.crashed() and
            note(new, 3) == note(old, 3) and new_memo[4:len(old_memo)] == old_memo[4:] and
            new[hlen:hlen + 3 * reclen + 21] != old[hlen:hlen + 3 * reclen + 21], r.why())
    R.figure("damaged: %d files that do not open, every button of the three forms (%d runs, %d presses): "
             "%d crashes, %d wrong reports; the memo field of memo.dbf: %s" %
             (len(names) - 2, runs, presses, len(crashes), len(wrong), errs[0][:300] if errs else "-"))


def part_memo_kill(fmt, root, kills, records):
    """Kills during a case change of a memo field: the table is as before or converted, the
    memo file's old blocks stay byte for byte, and both files read in dbfread and python3-dbf
    with every memo old or every memo new, as the table says."""
    base = fresh_dir(root, "memo-kill-base")
    n = max(records // 20, 2000)
    fields = [("NAME", "C", 10, 0), ("NOTE", "M", 10, 0)]
    rows = [("n%d" % i, "%10d" % (i + 1)) for i in range(n)]
    table = bytearray(T.dbf_bytes([("NAME", "C", 10, 0), ("NOTE", "C", 10, 0)], rows, version=0x83))
    table[32 + 32 + 11] = ord("M")
    memo = bytearray(struct.pack("<I", n + 1) + bytes(508))
    for i in range(n):
        memo += ("note %d" % i).encode().ljust(510, b" ") [:510] + b"\x1a\x1a"
    for name, data in (("memo.dbf", table), ("memo.dbt", memo)):
        with open(os.path.join(base, name), "wb") as f:
            f.write(data)
    b = Button("memo", "fieldfmt", "Upercase", "NOTE")
    orig_hash = sha(os.path.join(base, "memo.dbf"))

    def state(work):
        """'old', 'new' or why the pair does not read as one of them."""
        path = os.path.join(work, "memo.dbf")
        ok, got = dbf_opens(path, n)
        if not ok:
            return "dbfread: " + str(got)[:200]
        notes = [r["NOTE"].rstrip() for r in got]
        try:
            import dbf as pydbf
            t = pydbf.Table(path)
            t.open(pydbf.READ_ONLY)
            try:
                py_notes = [r.note.rstrip() for r in t]
            finally:
                t.close()
        except Exception as e:  # noqa: BLE001 - any failure of the other tool is the finding
            return "python3-dbf: " + repr(e)[:200]
        if notes != py_notes:
            return "dbfread and python3-dbf disagree"
        with open(os.path.join(work, "memo.dbt"), "rb") as f:
            head = f.read(len(memo))
        if head[4:] != memo[4:]:
            return "an old memo block changed"
        if notes == ["note %d" % i for i in range(n)]:
            return "old"
        if notes == ["NOTE %d" % i for i in range(n)]:
            return "new"
        return "some memos old, some new"

    work, priv = fresh_dir(root, "memo-kill-work"), fresh_dir(root, "memo-kill-priv")
    for name in ("memo.dbf", "memo.dbt"):
        shutil.copy2(os.path.join(base, name), os.path.join(work, name))
    rc, err, t_tmp, t_ren, t_end = watched_run(fmt, b, work, priv, "memo.dbf")
    if not R.check("memo kill: the uninterrupted run converts every memo", rc == 0 and state(work) == "new",
                   "rc=%s %s %s" % (rc, err[-300:], state(work))):
        return
    outcomes, bad = {}, []
    for t in kill_schedule(kills, t_tmp, t_ren):
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        for name in ("memo.dbf", "memo.dbt"):
            shutil.copy2(os.path.join(base, name), os.path.join(work, name))
        p = fmt.start(b.form, work, priv, b.script("memo.dbf"))
        time.sleep(t)
        kill(p)
        got = state(work)
        outcomes[got] = outcomes.get(got, 0) + 1
        if got not in ("old", "new") or (got == "old") != (sha(os.path.join(work, "memo.dbf")) == orig_hash):
            bad.append("%.3fs: %s" % (t, got))
    R.check("memo kill: after each of %d kills table and memo read all old or all new" % kills, not bad,
            ", ".join(bad))
    R.figure("memo kill: %d records, run %.2fs (rename at %.2fs); %d kills: %s" % (n, t_end, t_ren, kills, outcomes))


# ---- 5. Hostile names ----

HOSTILE_TABLES = [
    "my table", "quo\"te", "it's", "semi;colon", "select", "DROP TABLE x;--", "ñandú", "日本語", "-dash",
    "new\nline", "back\\slash", "%s%n", "$(touch pwned)", "a*b?", "tab\there",
]
HOSTILE_FIELDS_DB = ["a b", "q\"uote", "it's", "semi;col", "select", "x'); DROP TABLE t;--", "ümlaut", "[br]"]
HOSTILE_FIELDS_DBF = [b"A B", b"Q\"T", b"IT'S", b"S;C", b"SELECT", b"\xc4\xd6\xdc"]


def long_stem(ext):
    return "L" * (255 - len(ext) - 2) + "é"  # 255 bytes with the extension, a two-byte letter last


def write_hostile(work, stem, ext, n=8):
    rows = [T.big_row(i, n) for i in range(n)]
    path = os.path.join(work, stem + ext)
    if ext == ".dbf":
        T.write_dbf(path, T.BIG_FIELDS, rows)
    else:
        tmp = os.path.join(work, "short.db")
        T.write_db(tmp, stem, T.BIG_SQL, rows)
        os.rename(tmp, path)
    return stem + ext


def expected_after(kind, row):
    """The source and destination values of a big_row after KIND's button (None: unchanged)."""
    dstr, ddate, name, amt, num, zstr = row
    if kind == "case":
        return 2, name.upper() if name else name
    if kind == "round":
        return 3, None
    if kind == "date":
        return 1, None if dstr is None else "20%s-%s-%s" % (dstr[4:6], dstr[0:2], dstr[2:4])
    return 5, None if num is None else "%06d" % num


def converted_ok(path, stem, kind, n=8):
    """The table's records after KIND's button: only the destination field changed, as expected."""
    rows = [T.big_row(i, n) for i in range(n)]
    if path.endswith(".db"):
        try:
            got = db_rows(path, stem)
        except sqlite3.Error as e:
            return False, repr(e)
    else:
        ok, got = dbf_opens(path, n)
        if not ok:
            return False, got
        got = [tuple(r.values()) for r in got]
    for want, have in zip(rows, got):
        col, value = expected_after(kind, want)
        for c in range(6):
            w = want[c]
            h = have[c]
            if path.endswith(".dbf") and w is None and c in (0, 2, 5):
                w = ""
            if c == col and value is not None:
                w = value
            if c == col and kind == "round":
                w = None if want[3] is None else round(want[3], 2)
                h = None if h is None else round(float(h), 2)
            if c == 1 and w and hasattr(h, "isoformat"):
                h = h.isoformat()
            if c == 1 and isinstance(h, str) and not h:
                h = None
            if w != h and not (isinstance(w, float) and h is not None and abs(float(h) - w) < 1e-9):
                return False, "record %r: field %d is %r, expected %r" % (want, c, h, w)
    return True, ""


def part_names(fmt, root):
    outer = fresh_dir(root, "names")
    work, priv, outside = (os.path.join(outer, d) for d in ("work", "priv", "outside"))
    for d in (work, priv, outside):
        os.makedirs(d)
    tables = []
    for stem in HOSTILE_TABLES + [long_stem(".dbf")]:
        tables.append(write_hostile(work, stem, ".dbf"))
    for stem in HOSTILE_TABLES + [long_stem(".db")]:
        tables.append(write_hostile(work, stem, ".db"))
    # Fields with hostile names, in one .db and one .dbf.
    n = 8
    rows = [T.big_row(i, n) for i in range(n)]
    T.write_db(os.path.join(work, "fields.db"), "fields", [(f, "TEXT") for f in HOSTILE_FIELDS_DB],
               [tuple((r[2] or "") + " " + f for f in HOSTILE_FIELDS_DB) for r in rows])
    with open(os.path.join(work, "fields.dbf"), "wb") as f:
        f.write(T.dbf_bytes([(x, "C", 20, 0) for x in HOSTILE_FIELDS_DBF],
                            [tuple(("v%d " % i + "mixed")[:20] for _ in HOSTILE_FIELDS_DBF) for i in range(n)]))
    for d in (work, outside):
        write_hostile(d, "x", ".dbf")
        write_hostile(d, "x", ".db")
    r, entries = table_list(fmt, work, priv)
    want = sorted(t for t in os.listdir(work) if t.endswith(".db")) + \
        sorted(t for t in os.listdir(work) if t.endswith(".dbf"))
    R.check("names: the table list holds every hostile name", entries is not None and
            sorted(entries) == sorted(want) and not r.crashed(), "%r vs %r %s" % (entries, want, r.why()))
    failures, refusals = [], []

    def one(label, table, kind, typed, expect_path, check=None, source=None, via=None):
        """A conversion of TABLE; nothing under OUTER but EXPECT_PATH (and the private lists)
        may change, and EXPECT_PATH must be converted unless the table is reported not to open."""
        b = BY_KIND[kind]
        before = snapshot(outer, dir_times=False)
        res = fmt.run(b.form, work, priv, b.script(table, typed=typed, source=source, via=via))
        after = snapshot(outer, dir_times=False)
        changed = [p for p in diff(before, after) if not p.startswith("priv" + os.sep)]
        allowed = [os.path.relpath(expect_path, outer)] if expect_path else []
        not_open = res.messages("Could not open TABLE")
        if res.crashed():
            failures.append("%s: %s" % (label, res.why()))
        elif [c for c in changed if c not in allowed]:
            failures.append("%s: changed %r" % (label, changed))
        elif not_open:
            refusals.append(label)
            if expect_path and check:
                failures.append("%s: reported as not opening" % label)
        elif res.errors() and table == long_stem(".db") + ".db" and not changed and \
                "too long for the journal" in res.errors()[0]:
            refusals.append(label)  # "<name>-journal" cannot be made beside a 255-byte name
        elif res.errors():
            failures.append("%s: %r" % (label, res.errors()))
        elif expect_path and check:
            ok, why = check(expect_path)
            if not ok:
                failures.append("%s: %s" % (label, why))

    for t in tables:
        stem = os.path.splitext(t)[0]
        for b in BUTTONS:
            write_hostile(work, stem, os.path.splitext(t)[1])
            one("%r %s" % (t, b.kind), t, b.kind, False, os.path.join(work, t),
                lambda p, s=stem, k=b.kind: converted_ok(p, s, k))
    # Hostile field names, each converted by the case button and read back.
    for t, fnames in (("fields.db", HOSTILE_FIELDS_DB), ("fields.dbf", [x.decode("cp1252") for x in HOSTILE_FIELDS_DBF])):
        for f in fnames:
            path = os.path.join(work, t)
            before_rows = db_rows(path, "fields") if t.endswith(".db") else [tuple(x.values()) for x in
                                                                              dbf_opens(path)[1]]
            k = fnames.index(f)

            def check(p, before_rows=before_rows, k=k, t=t):
                now = db_rows(p, "fields") if t.endswith(".db") else [tuple(x.values()) for x in dbf_opens(p)[1]]
                for b_row, n_row in zip(before_rows, now):
                    want = tuple(v.upper() if i == k else v for i, v in enumerate(b_row))
                    if tuple(n_row) != want:
                        return False, "field %r: %r, expected %r" % (f, n_row, want)
                return True, ""
            one("%s field %r" % (t, f), t, "case", False, path, check, source=f)
    # Paths typed into the picker: outside the working directory, absolute, globs, nothing.
    typed = [
        ("../outside/x.dbf", os.path.join(outside, "x.dbf")),
        ("../outside/x", os.path.join(outside, "x.db")),
        (os.path.join(outside, "x.db"), os.path.join(outside, "x.db")),
        ("../../../../../../../../etc/passwd.dbf", None),
        ("..", None), (".", None), ("/", None), ("../outside", None), ("*.dbf", None), ("?.db", None),
        ("x.dbf/..", None), ("./x.dbf", os.path.join(work, "x.dbf")), ("x.dbf\0y", None),
    ]
    for text, target in typed:
        for kind in ("case", "date"):
            stem = "x"
            for d in (work, outside):
                write_hostile(d, stem, ".dbf")
                write_hostile(d, stem, ".db")
            # A name that opens is typed first, then its fields are chosen; otherwise the fields
            # of x.dbf are chosen first, so that the press tries to open the typed name.
            one("typed %r %s" % (text, kind), text, kind, True, target,
                (lambda p, s=stem, k=kind: converted_ok(p, s, k)) if target else None, via=None if target else "x.dbf")
    R.check("names: every conversion touches only the named table, or reports it does not open", not failures,
            "\n    ".join(failures[:12]))
    R.figure("names: %d tables x %d buttons, %d hostile fields, %d typed paths x 2 buttons; reported as not "
             "opening (each by both buttons): %s" %
             (len(tables), len(BUTTONS), len(HOSTILE_FIELDS_DB) + len(HOSTILE_FIELDS_DBF), len(typed),
              ", ".join(sorted(set(r.rsplit(" ", 1)[0] for r in refusals))) or "none"))


# ---- 6. Two front ends at once ----

def part_two(fmt, root):
    for driver in (".dbf", ".db"):
        work, priv, priv2 = (fresh_dir(root, "two-" + d) for d in ("work", "priv", "priv2"))
        n = 2000
        table = small_tables(work, "big", n, kinds=(driver,))[0]
        path = os.path.join(work, table)
        orig = sha(path)
        for holder, other in ((BY_KIND["date"], BY_KIND["case"]), (BY_KIND["zero"], BY_KIND["date"]),
                              (BY_KIND["date"], BY_KIND["date"])):
            name = "two front ends %s: %s held, %s pressed" % (driver, holder.kind, other.kind)
            p, seen = fmt.hold(holder.form, work, priv, holder.script(table), holder.blank_title)
            if not R.check("%s: the first is held mid-edit" % name, p is not None, repr(seen[-3:])):
                continue
            r = fmt.run(other.form, work, priv2, other.script(table))
            errs = r.errors()
            R.check("%s: the second is refused with an error line" % name,
                    len(errs) == 1 and "being changed by another program" in errs[0] and not r.crashed(), r.why())
            ok, why = opens_in_other_tool(path, "big", n)
            R.check("%s: a reader sees the table as before meanwhile" % name, ok and sha(path) == orig, why)
            kill(p)
            R.check("%s: the table is as before after the first is killed" % name, sha(path) == orig)
            if errs and holder is other:
                R.figure("%s: %s" % (name, errs[0][:200]))
        # Afterwards the second can convert: every record, only the chosen field.
        r = fmt.run("fieldfmt", work, priv2, BY_KIND["case"].script(table))
        ok, why = converted_ok(path, "big", "case", n)
        R.check("two front ends %s: a later run converts, the table consistent" % driver,
                not r.errors() and ok and sha(path) != orig and not temps(work), why + r.why())


# ---- The commit window ----

# The system calls of a conversion at which a run is killed, each at its every call.
COMMIT_CALLS = ("rename", "link", "unlink", "fsync", "fdatasync")


def traced_env(undo):
    """The environment of a run under strace (LeakSanitizer cannot run under ptrace: a sanitizer
    build checks for leaks in the runs that are not traced)."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ, FMTUTIL_UNDO_DIR=undo, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")


def traced(fmt, form, work, priv, undo, lines, strace, timeout=120):
    """FORM run under strace with the arguments STRACE, its undo state in UNDO."""
    env = traced_env(undo)
    p = subprocess.run(["strace", "-f", "-qq"] + strace + ["--"] + fmt.argv(form, work, priv),
                       input=("\n".join(lines) + "\n").encode(), capture_output=True, timeout=timeout, env=env)
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


def undo_in(fmt, work, undo, table):
    p = subprocess.run([fmt.exe, "undo", "--work", work, table], capture_output=True, timeout=120,
                       env=dict(os.environ, FMTUTIL_UNDO_DIR=undo))
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace").strip()


def part_commit(fmt, root):
    """A conversion killed (SIGKILL, SIGTERM) at each rename, link, unlink, fsync and fdatasync
    it makes, through strace's signal injection: the table is as it was or fully converted and
    opens; after SIGTERM the undo state matches the table (a converted table undoes at once) and
    no file is left; whatever the signal, the next conversion converts (nothing it left is taken
    for another name of the table) and its undo gives back the table the killed run left, with
    nothing left beside the table or in the undo folder but the state that undo keeps. Then a
    second conversion arriving while the first is stopped between its undo link and its commit
    is told the table is being changed by another program."""
    probe = fresh_dir(root, "commit-probe")
    if not shutil.which("strace") or traced(fmt, "datefmt", probe, probe, probe, ["close"], ["-e", "trace=none"]).rc:
        R.skip("commit window", "strace cannot trace here")
        return
    import concurrent.futures
    n = 40
    case, lower = BY_KIND["case"], Button("lower", "fieldfmt", "LowerCase", "NAME")
    base = fresh_dir(root, "commit-base")
    small_tables(base, "t", n, kinds=(".dbf",))
    orig = open(os.path.join(base, "t.dbf"), "rb").read()

    def setup(name):
        d = fresh_dir(root, name)
        dirs = [os.path.join(d, x) for x in ("work", "priv", "undo")]
        for x in dirs:
            os.makedirs(x)
        with open(os.path.join(dirs[0], "t.dbf"), "wb") as f:
            f.write(orig)
        return dirs

    # The converted table, and the calls an uninterrupted conversion makes.
    work, priv, undo = setup("commit-ref")
    log = os.path.join(root, "commit-ref.trace")
    r = traced(fmt, case.form, work, priv, undo, case.script("t.dbf"),
               ["-o", log, "-e", "trace=" + ",".join(COMMIT_CALLS)])
    converted = sha(os.path.join(work, "t.dbf"))
    counts = collections.Counter()
    for line in open(log):
        name = line.split(None, 1)[1].split("(", 1)[0] if " " in line else ""
        if name in COMMIT_CALLS:
            counts[name] += 1
    if not R.check("commit window: an uninterrupted conversion converts", not r.errors() and not r.crashed() and
                   converted != sha(os.path.join(base, "t.dbf")) and counts["rename"] and counts["link"], r.why()):
        return
    # The next conversion of either: the text may not be ASCII, so lowering the converted table
    # need not give the bytes of the lowered original.
    lowered = {"converted": fmt_run_in(fmt, lower, work, priv, undo) and sha(os.path.join(work, "t.dbf"))}
    work, priv, undo = setup("commit-ref2")
    lowered["before"] = fmt_run_in(fmt, lower, work, priv, undo) and sha(os.path.join(work, "t.dbf"))

    def one(call, k, sig):
        label = "%s %s #%d" % (sig, call, k)
        work, priv, undo = setup("commit-%s-%s-%d" % (sig, call, k))
        path = os.path.join(work, "t.dbf")
        r = traced(fmt, case.form, work, priv, undo, case.script("t.dbf"),
                   ["-o", "/dev/null", "-e", "trace=" + call, "-e", "inject=%s:signal=%s:when=%d" % (call, sig, k)])
        bad = []
        left = sha(path)
        state = first = {sha(os.path.join(base, "t.dbf")): "before", converted: "converted"}.get(left)
        if state is None or not dbf_opens(path, n)[0]:
            bad.append("the table is neither as before nor converted")
        if sig == "TERM":
            if temps(work):
                bad.append("a temporary file stays: %r" % temps(work))
            if state == "converted":
                rc, out = undo_in(fmt, work, undo, "t.dbf")
                if rc != 0 or sha(path) != sha(os.path.join(base, "t.dbf")):
                    bad.append("the converted table does not undo: %s" % out)
                left, state = sha(path), "before"
        r2 = fmt_run_in(fmt, lower, work, priv, undo)
        if r2.errors() or r2.crashed() or sha(path) != lowered.get(state):
            bad.append("the next conversion: %s" % r2.why())
        rc, out = undo_in(fmt, work, undo, "t.dbf")
        if rc != 0 or sha(path) != left:
            bad.append("its undo: %s" % out)
        if temps(work) or os.stat(path).st_nlink != 1:
            bad.append("left beside the table: %r, %d links" % (temps(work), os.stat(path).st_nlink))
        kept = sorted(os.listdir(undo))
        if len(kept) != 2 or not any(k.endswith(".manifest") for k in kept):
            bad.append("the undo folder holds %r" % kept)
        return label, first, bad

    points = [(c, k, s) for s in ("KILL", "TERM") for c in COMMIT_CALLS for k in range(1, counts[c] + 1)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        results = list(pool.map(lambda a: one(*a), points))
    failed = [(label, bad) for label, _, bad in results if bad]
    states = collections.Counter((label.split()[0], st) for label, st, _ in results)
    R.check("commit window: %d kills at every rename, link, unlink, fsync and fdatasync (SIGKILL, SIGTERM): "
            "the table before or converted, the next conversion and its undo work, nothing left" % len(points),
            not failed, "; ".join("%s: %s" % (l, ", ".join(b)) for l, b in failed[:4]) +
            (" (%d of %d)" % (len(failed), len(points)) if failed else ""))
    R.figure("commit window: calls of a conversion %s; %s" % (
        dict(counts), ", ".join("%s %s: %d" % (s, st, c) for (s, st), c in sorted(states.items(), key=str))))

    # A second conversion while the first is stopped in its commit, its undo link made.
    work, priv, undo = setup("commit-two")
    priv2 = os.path.join(os.path.dirname(work), "priv2")
    os.makedirs(priv2)
    env = traced_env(undo)
    p = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=link", "-e",
                          "inject=link:signal=STOP:when=1", "--"] + fmt.argv(case.form, work, priv),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    p.stdin.write(("\n".join(case.script("t.dbf")) + "\n").encode())
    p.stdin.close()
    p.stdin = None
    stopped, deadline = None, time.monotonic() + 60
    while stopped is None and time.monotonic() < deadline and p.poll() is None:
        for child in open("/proc/%d/task/%d/children" % (p.pid, p.pid)).read().split():
            if process_state(int(child)) in ("t", "T") and os.listdir(undo):
                stopped = int(child)
        time.sleep(0.02)
    if R.check("commit window: the first conversion is stopped with its undo link made", stopped is not None):
        r = fmt_run_in(fmt, lower, work, priv2, undo)
        errs = r.errors()
        R.check("commit window: a second conversion meanwhile is told the table is being changed by another "
                "program", len(errs) == 1 and "being changed by another program" in errs[0], r.why())
        os.kill(stopped, signal.SIGCONT)
    out, err = p.communicate(timeout=60)
    r = Run(p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
    rc, said = undo_in(fmt, work, undo, "t.dbf")
    R.check("commit window: the first then converts, and undoes",
            not r.errors() and not r.crashed() and rc == 0 and sha(os.path.join(work, "t.dbf")) == sha(
                os.path.join(base, "t.dbf")), r.why() + " " + said)

    # An undo killed at its rename over the table (its second rename: the first puts its pending
    # manifest in place) leaves that manifest naming a second name of the table: the next
    # conversion drops both and converts.
    work, priv, undo = setup("commit-undo")
    fmt_run_in(fmt, case, work, priv, undo)
    p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                        "inject=rename:signal=KILL:when=2", "--", fmt.exe, "undo", "--work", work, "t.dbf"],
                       capture_output=True, timeout=60, env=traced_env(undo))
    path = os.path.join(work, "t.dbf")
    r = fmt_run_in(fmt, lower, work, priv, undo)
    rc, said = undo_in(fmt, work, undo, "t.dbf")
    R.check("commit window: after an undo killed at its rename the next conversion converts, and undoes",
            p.returncode != 0 and not r.errors() and not r.crashed() and rc == 0 and sha(path) == converted,
            r.why() + " " + said)


def fmt_run_in(fmt, button, work, priv, undo):
    env = dict(os.environ, FMTUTIL_UNDO_DIR=undo)
    p = subprocess.run(fmt.argv(button.form, work, priv), input=("\n".join(button.script("t.dbf")) + "\n").encode(),
                       capture_output=True, timeout=120, env=env)
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


# ---- 7. Other programs and other users ----

# Appends records to a big table (T.BIG_FIELDS) until STOP exists, printing each record's NAME
# once it is written. "lock": as a cooperating program does it (a POSIX lock, waited for; a file
# replaced meanwhile is opened again); "nolock": without any lock.
APPENDER = r"""
import fcntl, os, struct, sys, time
path, locking, stop, pause = sys.argv[1], sys.argv[2] == "lock", sys.argv[3], float(sys.argv[4])
k = 0
while not os.path.exists(stop):
    f = open(path, "r+b")
    if locking:
        fcntl.lockf(f, fcntl.LOCK_EX)
        if os.fstat(f.fileno()).st_ino != os.stat(path).st_ino:
            f.close()
            continue
    count, hlen, reclen = struct.unpack("<IHH", f.read(12)[4:12])
    name = "appended %d" % k
    rec = b" 010203" + b" " * 8 + name.encode().ljust(20) + b"0.000".rjust(12) + b"1".rjust(8) + b" " * 6
    assert len(rec) == reclen
    f.seek(hlen + count * reclen)
    f.write(rec + b"\x1a")
    f.seek(4)
    f.write(struct.pack("<I", count + 1))
    f.flush()
    if locking:
        fcntl.lockf(f, fcntl.LOCK_UN)
    f.close()
    print(name, flush=True)
    k += 1
    time.sleep(pause)
"""


def append_during_edits(fmt, work, priv, table, n, mode, pause, tries):
    """Runs the case button on TABLE up to TRIES times while the appender writes: until a run
    converts the table (mode "lock": the appender waits for the edit's lock), or until a run is
    refused (mode "nolock": an edit short enough to fall between two appends converts the table
    and is tried again, as the case change may be made twice). Returns the runs' error lines, the
    appended names, the table's records afterwards (or why they do not read), the converted
    flag of the original records (True, False, or None when mixed) and the runs themselves."""
    stop = os.path.join(work, "stop")
    ap = subprocess.Popen([sys.executable, "-c", APPENDER, os.path.join(work, table), mode, stop, str(pause)],
                          stdout=subprocess.PIPE, text=True)
    time.sleep(0.2)
    errors, runs = [], []
    for _ in range(tries):
        r = fmt.run("fieldfmt", work, priv, BY_KIND["case"].script(table))
        errors.append(r.errors())
        runs.append(r)
        if bool(r.errors()) == (mode == "nolock"):
            break
    open(stop, "w").close()
    names = ap.communicate()[0].split("\n")[:-1]
    os.unlink(stop)
    ok, rows = dbf_opens(os.path.join(work, table))
    if not ok:
        return errors, names, rows, None, runs
    originals = [r["NAME"] for r in rows[:n]]
    want = [(T.big_row(i, n)[2] or "") for i in range(n)]
    converted = True if originals == [w.upper() for w in want] else False if originals == want else None
    return errors, names, rows, converted, runs


def run_as(fmt, uid, gid, groups, form, work, priv, lines):
    """A run of fmtutil as another user (setpriv), or None when setpriv is refused here."""
    argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--groups=" + ",".join(map(str, groups))]
    probe = subprocess.run(argv + ["true"], capture_output=True)
    if probe.returncode != 0:
        return None
    # That user keeps its undo state in a folder of its own, as it would in its home.
    undo_dir = tempfile.mkdtemp(prefix="undo-%d-" % uid, dir=os.path.dirname(os.path.abspath(work)))
    os.chown(undo_dir, uid, gid)
    env = dict(os.environ, FMTUTIL_UNDO_DIR=undo_dir)
    p = subprocess.run(argv + fmt.argv(form, work, priv), input=("\n".join(lines) + "\n").encode(),
                       capture_output=True, timeout=120, env=env)
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


def part_others(fmt, root):
    os.chmod(root, 0o755)  # other users run fmtutil below it
    case = BY_KIND["case"]
    n = 40
    upper = lambda path: dbf_opens(path, n)[0] and all(
        r["NAME"] == (T.big_row(i, n)[2] or "").upper() for i, r in enumerate(dbf_opens(path, n)[1]))

    # Owner, group and mode survive the edit, run as root on another user's table.
    if os.geteuid() == 0:
        for uid, gid, mode in ((1234, 2345, 0o664), (0, 2345, 0o640), (1234, 1234, 0o2604)):
            work, priv = fresh_dir(root, "id-work"), fresh_dir(root, "id-priv")
            table = small_tables(work, kinds=(".dbf",))[0]
            path = os.path.join(work, table)
            os.chown(path, uid, gid)
            os.chmod(path, mode)
            r = fmt.run(case.form, work, priv, case.script(table))
            st = os.stat(path)
            R.check("identity: a table %d:%d %o edited by root keeps its owner, group and mode" % (uid, gid, mode),
                    not r.errors() and upper(path) and (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (uid, gid, mode),
                    "now %d:%d %o %s" % (st.st_uid, st.st_gid, st.st_mode & 0o7777, r.why()))
    else:
        R.skip("identity as root", "not run as root")

    # A POSIX ACL and a user attribute survive every kind of conversion: the named user and group
    # keep their write access, the owning group gets none (the mode's group bits are the mask).
    work, priv = fresh_dir(root, "acl-work"), fresh_dir(root, "acl-priv")
    table = small_tables(work, kinds=(".dbf",))[0]
    path = os.path.join(work, table)
    acl = "user::rw-,user:1234:rw-,group::r--,group:2345:rw-,mask::rw-,other::r--"
    made = sh("setfacl", "--set", acl, path).returncode == 0 and \
        sh("setfattr", "-n", "user.note", "-v", "kept", path).returncode == 0
    if made:
        want = sh("getfacl", "-c", "-n", path).stdout
        for b in BUTTONS:
            old = sha(path)
            r = fmt.run(b.form, work, priv, b.script(table))
            now = sh("getfacl", "-c", "-n", path).stdout
            note = os.getxattr(path, "user.note") if "user.note" in os.listxattr(path) else None
            R.check("identity: %s converts and keeps the table's ACL (%s) and its user.note" % (b.kind, acl),
                    not r.errors() and not r.crashed() and sha(path) != old and now == want and note == b"kept" and
                    os.stat(path).st_mode & 0o777 == 0o664, "%r %r %s" % (now, note, r.why()))
    else:
        R.skip("identity: ACL and user attributes", "setfacl/setfattr refused here")

    # A group-shared table edited by a member of the group who is not its owner: the copy could
    # not be the owner's, so the edit is refused and nothing changes. Its owner, who is also in
    # the group, edits it and it stays the owner's and the group's.
    work, priv = fresh_dir(root, "shared-work"), fresh_dir(root, "shared-priv")
    table = small_tables(work, kinds=(".dbf",))[0]
    path = os.path.join(work, table)
    os.chown(work, 0, 2000)
    os.chmod(work, 0o2775)
    os.chown(path, 1000, 2000)
    os.chmod(path, 0o664)
    os.chmod(priv, 0o777)
    before = snapshot(work)
    r = run_as(fmt, 1001, 1001, [2000], case.form, work, priv, case.script(table))
    if r is None:
        R.skip("identity as a member of the group", "setpriv cannot change the user here")
    else:
        errs = r.errors()
        R.check("identity: a member of the group, not the owner, is refused and nothing changes",
                len(errs) == 1 and "belongs to another user or group" in errs[0] and not r.crashed() and
                not diff(before, snapshot(work)), r.why() + repr(diff(before, snapshot(work))))
        r = run_as(fmt, 1000, 1000, [2000], case.form, work, priv, case.script(table))
        st = os.stat(path)
        R.check("identity: the owner edits the group's table, it stays 1000:2000 664",
                r is not None and not r.errors() and upper(path) and
                (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1000, 2000, 0o664),
                "now %d:%d %o %s" % (st.st_uid, st.st_gid, st.st_mode & 0o7777, r.why() if r else ""))

    # A symlinked table is edited at its target; hard-linked names are refused.
    outer = fresh_dir(root, "links")
    work, target_dir = (os.path.join(outer, d) for d in ("work", "target"))
    priv = fresh_dir(root, "links-priv")
    for d in (work, target_dir):
        os.makedirs(d)
    small_tables(target_dir, kinds=(".dbf",))
    target = os.path.join(target_dir, "t.dbf")
    os.symlink(os.path.join("..", "target", "t.dbf"), os.path.join(work, "link.dbf"))
    r = fmt.run(case.form, work, priv, case.script("link.dbf"))
    R.check("links: a symlinked table is converted at its target, the link stays a link",
            not r.errors() and os.path.islink(os.path.join(work, "link.dbf")) and upper(target) and
            not temps(work) and not temps(target_dir), r.why())
    # A symlinked table with a memo file beside its target only; then a POSIX lock on that
    # memo file keeps the edit out.
    import struct
    memo_fields = [("NAME", "C", 20, 0), ("NOTE", "M", 10, 0)]
    T.write_dbf(os.path.join(target_dir, "m.dbf"), memo_fields, [("name %d" % i, 1) for i in range(n)], version=0x83)
    with open(os.path.join(target_dir, "m.dbt"), "wb") as f:
        f.write(struct.pack("<I", 2) + bytes(508) + b"a memo\x1a\x1a".ljust(512, b"\0"))
    os.symlink(os.path.join("..", "target", "m.dbf"), os.path.join(work, "mlink.dbf"))
    memo_before = sha(os.path.join(target_dir, "m.dbt"))
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys\nf = open(sys.argv[1], 'r+b')\n"
                               "fcntl.lockf(f, fcntl.LOCK_EX)\nprint('held', flush=True)\nsys.stdin.read()",
                               os.path.join(target_dir, "m.dbt")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    held = holder.stdout.readline().strip() == "held"
    before = snapshot(outer)
    r = fmt.run(case.form, work, priv, case.script("mlink.dbf"))
    errs = r.errors()
    R.check("links: a POSIX lock on the memo file of a symlinked table refuses the edit, nothing changes",
            held and len(errs) == 1 and "being changed by another program" in errs[0] and
            not diff(before, snapshot(outer)), r.why())
    holder.stdin.close()
    holder.wait()
    r = fmt.run(case.form, work, priv, case.script("mlink.dbf"))
    ok, rows = dbf_opens(os.path.join(target_dir, "m.dbf"), n)
    R.check("links: a symlinked table whose memo file is beside its target converts, the memo file as it was",
            not r.errors() and ok and all(x["NAME"] == ("name %d" % i).upper() for i, x in enumerate(rows)) and
            os.path.islink(os.path.join(work, "mlink.dbf")) and sha(os.path.join(target_dir, "m.dbt")) == memo_before,
            r.why() + ("" if ok else rows))
    small_tables(target_dir, "h", kinds=(".dbf",))
    os.link(os.path.join(target_dir, "h.dbf"), os.path.join(work, "hard.dbf"))
    before = snapshot(outer)
    r = fmt.run(case.form, work, priv, case.script("hard.dbf"))
    errs = r.errors()
    R.check("links: a table with two hard links is refused, nothing changes",
            len(errs) == 1 and "hard links" in errs[0] and not r.crashed() and not diff(before, snapshot(outer)),
            r.why())

    # A POSIX lock held by another process refuses the edit.
    work, priv = fresh_dir(root, "posix-work"), fresh_dir(root, "posix-priv")
    small_tables(work, kinds=(".dbf",))
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys\nf = open(sys.argv[1], 'r+b')\n"
                               "fcntl.lockf(f, fcntl.LOCK_EX)\nprint('held', flush=True)\nsys.stdin.read()",
                               os.path.join(work, "t.dbf")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if R.check("posix lock: another process holds lockf(LOCK_EX)", holder.stdout.readline().strip() == "held"):
        refused("locked by another program's POSIX lock", fmt, work, priv, "t.dbf", work,
                "the table is being changed by another program.")
    holder.stdin.close()
    holder.wait()

    # Records appended during edits: by a program that takes the lock, never lost (it waits,
    # and finds the new file); by one that takes none, the edit sees the change and keeps out.
    # (The pauses let an edit begin between two appends, in a sanitizer build too.)
    n = 100000
    for mode, pause in (("lock", 0.005), ("nolock", 0.003)):
        work, priv = fresh_dir(root, "append-work"), fresh_dir(root, "append-priv")
        T.write_dbf(os.path.join(work, "big.dbf"), T.BIG_FIELDS, [T.big_row(i, n) for i in range(n)])
        errors, names, rows, converted, runs = append_during_edits(fmt, work, priv, "big.dbf", n, mode, pause, 5)
        if converted is None:
            R.check("append (%s): the table reads as before or converted, with the appended records" % mode, False,
                    rows if isinstance(rows, str) else "original records mixed")
            continue
        appended = [r["NAME"].lower() for r in rows[n:]]
        last = errors[-1]
        if mode == "lock":
            R.check("append under a POSIX lock during an edit: every appended record is kept, the table %s" %
                    ("converted" if converted else "as before"), appended == names and len(names) > 0 and
                    (converted or bool(last)) and not any(r.crashed() for r in runs),
                    "%d appended, %d in the table; errors %r; last run %s" %
                    (len(names), len(appended), errors, runs[-1].why()))
            R.figure("append under a POSIX lock: %d records appended, %d runs (%s), the table %s" %
                     (len(names), len(errors), "; ".join(e[0][:120] if e else "converted" for e in errors),
                      "converted" if converted else "as before"))
        else:
            told = [e for e in errors if len(e) == 1 and
                    "the table was changed by another program during the conversion." in e[0]]
            R.check("append without a lock during an edit: the edit is refused with the reason, the records kept",
                    told and appended == names and (converted or bool(last)),
                    "%d appended, %d in the table; errors %r" % (len(names), len(appended), errors))
            if told:
                R.figure("append without a lock: %s" % told[0][0][:200])

    # Named pipes (and a folder) named like tables: refused at once, with no wait for a writer.
    work, priv = fresh_dir(root, "fifo-work"), fresh_dir(root, "fifo-priv")
    small_tables(work)
    os.mkfifo(os.path.join(work, "pipe.dbf"))
    os.mkfifo(os.path.join(work, "pipe.db"))
    os.makedirs(os.path.join(work, "dir.dbf"))
    for name in ("pipe.dbf", "pipe.db", "dir.dbf"):
        for b in (BY_KIND["case"], BY_KIND["date"]):
            try:
                r = fmt.run(b.form, work, priv, b.script(name, typed=True, via="t.dbf"), timeout=20)
                R.check("not a file: %s typed, %s: does not open, no wait" % (name, b.kind),
                        r.messages("Could not open TABLE") and not r.crashed(), r.why())
            except subprocess.TimeoutExpired:
                R.check("not a file: %s typed, %s: does not open, no wait" % (name, b.kind), False, "hung")
    try:
        r, entries = table_list(fmt, work, priv)
        R.check("not a file: the table list is built beside named pipes", entries is not None and not r.crashed(),
                r.why())
    except subprocess.TimeoutExpired:
        R.check("not a file: the table list is built beside named pipes", False, "hung")

    # A signal during an edit removes its copy and ends the process by that signal.
    n = 2000
    work, priv = fresh_dir(root, "signal-work"), fresh_dir(root, "signal-priv")
    table = small_tables(work, "big", n, kinds=(".dbf",))[0]
    orig = sha(os.path.join(work, table))
    b = BY_KIND["date"]
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
        p, seen = fmt.hold(b.form, work, priv, b.script(table), b.blank_title)
        if not R.check("signal %s: the edit is held with its copy beside the table" % sig.name,
                       p is not None and temps(work), repr(seen[-3:])):
            continue
        p.send_signal(sig)
        rc = p.wait(timeout=30)
        kill(p)
        R.check("signal %s: the copy is removed, the table as before, the process ended by the signal" % sig.name,
                not temps(work) and sha(os.path.join(work, table)) == orig and rc == -sig,
                "rc=%s left %r" % (rc, temps(work)))

    # A table file that may grow no larger: both drivers say so in the same words.
    import resource

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))

    work, priv = fresh_dir(root, "fsize-work"), fresh_dir(root, "fsize-priv")
    for t in small_tables(work, n=3000):
        before = snapshot(work)
        rows_before = db_rows(os.path.join(work, t), "t") if t.endswith(".db") else None
        p = subprocess.run(fmt.argv("datefmt", work, priv), input="\n".join(BY_KIND["date"].script(t)) + "\n",
                           capture_output=True, text=True, timeout=120, preexec_fn=limited)
        errs = Run(p.returncode, p.stdout, p.stderr).errors()
        if t.endswith(".db"):
            # A journal SQLite could not finish with is rolled back by the next program that opens
            # the database, as any SQLite reader does; then the file is as it was.
            con = sqlite3.connect(os.path.join(work, t))
            con.execute("PRAGMA integrity_check").fetchall()
            con.close()
        # A .db is unchanged when it holds the same rows (its bytes may differ after a rollback).
        changed = [f for f in diff(before, snapshot(work))
                   if not (f == t and rows_before is not None and db_rows(os.path.join(work, t), "t") == rows_before)]
        R.check("file size limit %s: refused as too large, nothing changed" % t,
                len(errs) == 1 and "the file would grow beyond the size allowed." in errs[0] and not changed,
                "%r %r" % (errs, changed))
# ---- 7. Forms started together on one private folder ----

def part_priv(fmt, root, rounds=6, forms=24):
    """Many forms start at once on one private folder and each rebuilds the table list there:
    every form lists every table once, and no temporary file stays behind. A --priv folder that
    is missing is made, mode 0700, and the list is whole."""
    work = fresh_dir(root, "priv-work")
    tables = small_tables(work, "a", 3) + small_tables(work, "b", 3) + small_tables(work, "c", 3, kinds=(".db",))
    want = sorted(t for t in tables if t.endswith(".db")) + sorted(t for t in tables if t.endswith(".dbf"))
    priv = fresh_dir(root, "priv-shared")
    bad, runs = [], 0
    lines = ["drop tablelistbox", "show list tablelistbox"]
    for k in range(rounds):
        procs = [fmt.start(("datefmt", "fieldfmt")[i % 2], work, priv, lines, stdout=subprocess.PIPE)
                 for i in range(forms)]
        for p in procs:
            out, err = p.stdout.read(), p.stderr.read()
            p.wait(timeout=120)
            r = Run(p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))
            runs += 1
            entries = None
            for l in r.lines:
                if l.startswith("= list "):
                    entries = parse_quoted(l.split(" ", 4)[4] if l.count(" ") >= 4 else "")
            if entries != want or r.errors() or r.crashed():
                bad.append("round %d: %r %r %s" % (k, entries, r.errors()[:1], r.why()[-200:]))
    left = [n for n in os.listdir(priv) if n not in ("answer.db", "deleted.db")]
    R.check("private folder race: %d forms at once, %d times: every list whole, no error" % (forms, rounds),
            not bad, "; ".join(bad[:3]) + (" (%d bad of %d)" % (len(bad), runs) if bad else ""))
    R.check("private folder race: nothing but the private tables stays", not left, repr(left))
    # A missing --priv folder is made, with the folders above it that are missing, each 0700.
    # One that cannot be made (below a regular file) is reported once, and the list of the
    # working folder's tables is whole all the same.
    top = os.path.join(root, "priv-missing")
    if os.path.exists(top):
        shutil.rmtree(top)
    os.makedirs(top)
    open(os.path.join(top, "file"), "w").close()
    for label, priv, made, errors in (("missing", "p", ["p"], 0), ("missing with its parents", "a/b/p",
                                      ["a", "a/b", "a/b/p"], 0), ("that cannot be made", "file/p", [], 1)):
        r, entries = table_list(fmt, work, os.path.join(top, priv))
        modes = [os.stat(os.path.join(top, d)).st_mode & 0o777 for d in made if os.path.isdir(os.path.join(top, d))]
        errs = r.errors()
        R.check("private folder %s: %s, the list whole" % (label, "made with mode 0700" if made else "one error"),
                entries == want and modes == [0o700] * len(made) and len(errs) == errors and not r.crashed() and
                (not errors or "cannot be created" in errs[0]), "%r %r %s" % (entries, modes, r.why()))
    R.figure("private folder race: %d runs, %d with a wrong list or an error" % (runs, len(bad)))
    # The lists are the host's scratch tables: a pick flushes nothing to the disk. With the
    # private folder the working folder, the lists are written among the user's tables, and
    # are flushed as they are.
    if not shutil.which("strace"):
        R.skip("private tables unflushed", "strace cannot trace here")
        return
    pick = ["drop tablelistbox", "choose tablelistbox " + want[-1], "show list tablelistbox"]
    one = fresh_dir(root, "priv-flush-work")
    for t in tables:
        shutil.copy(os.path.join(work, t), one)
    for label, w, priv, flushed in (("a pick flushes nothing", work, fresh_dir(root, "priv-flush"), False),
                                    ("in the working folder, a pick flushes", one, one, True)):
        log = os.path.join(root, "priv-flush.trace")
        r = traced(fmt, "datefmt", w, priv, fresh_dir(root, "priv-flush-undo"), pick,
                   ["-o", log, "-e", "trace=fsync,fdatasync"])
        syncs = sum(1 for l in open(log) if "sync(" in l)
        entries = [parse_quoted(l.split(" ", 4)[4]) for l in r.lines if l.startswith("= list ")]
        R.check("private tables %s (%d fsync or fdatasync), the list whole" % (label, syncs),
                bool(syncs) == flushed and len(entries) == 1 and set(want) <= set(entries[0]) and not r.errors() and
                not r.crashed(), "%r %s" % (entries, r.why()))


def sanitized(exe):
    r = sh("ldd", exe)
    return "libasan" in r.stdout or "libubsan" in r.stdout


# ---- 7. Undo ----

def undo_cmd(fmt, work, *args, timeout=300):
    p = subprocess.run([fmt.exe, "undo", "--work", work] + list(args), capture_output=True, timeout=timeout)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace").strip()


def table_state(path, table="big"):
    """What a table holds: a .dbf's bytes, a .db's rows as the sqlite3 module reads them."""
    return sha(path) if path.endswith(".dbf") else tuple(db_rows(path, table))


def write_table(path, table, rows):
    if path.endswith(".dbf"):
        T.write_dbf(path, T.BIG_FIELDS, rows)
    else:
        T.write_db(path, table, T.BIG_SQL, rows)


def put_back(pristine, path):
    """PATH made a fresh copy of PRISTINE, with no journal, log or index of the file it replaces
    beside it (nothing has it open)."""
    for suffix in ("-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    shutil.copyfile(pristine, path + ".new")
    os.replace(path + ".new", path)


def part_undo(fmt, root, kills, records):
    records = min(records, 50000)  # an undo of a .db is a whole edit: a quarter of the kill part's tables
    priv = fresh_dir(root, "undo-priv")
    case = BY_KIND["case"]
    rows = [T.big_row(i, records) for i in range(records)]
    for label in (".dbf", ".db", ".db wal"):
        driver = label.split()[0]
        work = fresh_dir(root, "undo-" + label[1:].replace(" ", "-"))
        table = "big" + driver
        path = os.path.join(work, table)
        pristine = os.path.join(root, "undo-pristine-" + label[1:].replace(" ", "-") + driver)
        write_table(pristine, "big", rows)
        if label.endswith("wal"):
            con = sqlite3.connect(pristine)
            con.execute("PRAGMA journal_mode=WAL")
            con.close()
        put_back(pristine, path)
        orig = table_state(path)
        r = fmt.run(case.form, work, priv, case.script(table))
        conv = table_state(path)
        R.check("undo %s: the conversion keeps its state and says nothing of it" % label,
                not r.errors() and conv != orig, r.why())
        t0 = time.monotonic()
        rc, out = undo_cmd(fmt, work, table)
        t_undo = time.monotonic() - t0
        R.check("undo %s: an undo gives the original back" % label, rc == 0 and table_state(path) == orig, out)
        rc, out = undo_cmd(fmt, work, table)
        R.check("undo %s: a second undo redoes the conversion" % label,
                rc == 0 and out.startswith("fmtutil undo: Redid") and table_state(path) == conv, out)
        rc, out = undo_cmd(fmt, work, table)
        R.check("undo %s: a third undo undoes it again" % label, rc == 0 and table_state(path) == orig, out)
        # Kills at moments spread over an undo's run, from the start of the process to a little
        # past the end its uninterrupted run took.
        outcome = collections.Counter()
        for k in range(kills):
            put_back(pristine, path)
            fmt.run(case.form, work, priv, case.script(table))
            p = subprocess.Popen([fmt.exe, "undo", "--work", work, table], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            time.sleep(1.2 * t_undo * k / max(kills, 1))
            p.send_signal(signal.SIGKILL)
            p.wait()
            state = table_state(path)
            where = "undone" if state == orig else "as before" if state == conv else "in between"
            outcome[where] += 1
            ok, why = opens_in_other_tool(path, "big", records)
            R.check("undo %s: killed %.3fs into an undo: the table before or after it (%s), intact" %
                    (label, 1.2 * t_undo * k / max(kills, 1), where), where != "in between" and ok, why)
            if where == "as before":
                rc, out = undo_cmd(fmt, work, table)
                R.check("undo %s: after the kill an undo still undoes" % label,
                        rc == 0 and table_state(path) == orig, out)
        R.figure("undo %s: an undo of %d records takes %.2fs; %d kills: %s" %
                 (label, records, t_undo, kills, dict(outcome)))
        # Another program changes the table after the conversion: the undo is refused.
        put_back(pristine, path)
        fmt.run(case.form, work, priv, case.script(table))
        if driver == ".dbf":
            with open(path, "r+b") as f:
                f.seek(-3, os.SEEK_END)
                f.write(b"Z")
        else:
            # A .db is known by the cells the conversion changed: one of them.
            sh("sqlite3", path, "UPDATE big SET NAME = 'x' WHERE rowid = 1")
        changed = table_state(path)
        rc, out = undo_cmd(fmt, work, table)
        R.check("undo %s: refused after another program changed the table, which stays as it is" % label,
                rc == 1 and "was changed at" in out and "Nothing was undone." in out and table_state(path) == changed,
                out)
        R.figure("undo %s after another program: %s" % (label, out[:160]))
        # From the shell: the kept state listed with its size, then forgotten.
        rc, out = undo_cmd(fmt, work, "--list")
        listed = [l for l in out.splitlines() if l.endswith(" " + os.path.realpath(path))]
        R.check("undo %s: --list shows the kept state and its size" % label,
                rc == 0 and len(listed) == 1 and "Upercase (fieldfmt)" in listed[0] and
                any(u in listed[0] for u in ("KiB", "MiB", "bytes")), out)
        rc, out = undo_cmd(fmt, work, "--forget", table)
        rc2, out2 = undo_cmd(fmt, work, table)
        R.check("undo %s: --forget drops it: nothing to undo, the table as it was" % label,
                rc == 0 and rc2 == 1 and "nothing to undo" in out2 and table_state(path) == changed, out + out2)
    undo_disk(fmt, root)


def undo_disk(fmt, root):
    """On a tmpfs the user's undo folder (on another file system) cannot hold a table's state:
    it is kept in .fmtutil-undo beside the table, and where that has no room the conversion goes
    on and says it cannot be undone."""
    mnt = os.path.join(root, "undo-disk")
    priv = fresh_dir(root, "undo-disk-priv")
    n = 60000
    case = BY_KIND["case"]
    for driver in (".dbf", ".db"):
        for room in (True, False):
            name = "undo %s on a tmpfs %s" % (driver, "with room" if room else "without room for the kept state")
            with Mount(mnt, "-t", "tmpfs", "-o", "size=16m", "tmpfs") as m:
                if not m.ok:
                    R.skip(name, "mount -t tmpfs refused: " + m.result.stderr.strip())
                    return
                table = "t" + driver
                path = os.path.join(mnt, table)
                write_table(path, "t", [T.big_row(i, n) for i in range(n)])
                orig = table_state(path, "t")
                size = os.path.getsize(path)
                if not room:
                    # The edit's own copy fits; after it, less than the table's size (.dbf) or less
                    # than the margin the edit keeps (.db) is left.
                    fill_to(mnt, size + (size // 2 if driver == ".dbf" else 1024 * 1024))
                r = fmt.run(case.form, mnt, priv, case.script(table))
                errs = r.errors()
                converted = table_state(path, "t") != orig and opens_in_other_tool(path, "t", n)[0]
                folder = os.path.join(mnt, ".fmtutil-undo")
                if room:
                    mode = os.stat(folder).st_mode & 0o777 if os.path.isdir(folder) else None
                    R.check("%s: converted, its state kept beside the table (mode 0700)" % name,
                            not errs and converted and mode == 0o700, "%s mode=%r" % (r.why(), mode))
                    rc, out = undo_cmd(fmt, mnt, table)
                    R.check("%s: the undo gives the original back" % name,
                            rc == 0 and table_state(path, "t") == orig, out)
                else:
                    R.check("%s: converted all the same, one error line says it cannot be undone" % name,
                            converted and len(errs) == 1 and "cannot be undone" in errs[0] and not r.crashed(),
                            r.why())
                    rc, out = undo_cmd(fmt, mnt, table)
                    R.check("%s: nothing to undo, nothing left in the undo folder" % name,
                            rc == 1 and "nothing to undo" in out and not os.listdir(folder) if os.path.isdir(folder)
                            else rc == 1 and "nothing to undo" in out, out)
                    R.figure("%s: %s" % (name, errs[0][:160] if errs else "no error line"))


# ---- 8. A database shared with another writer ----

# Inserts a row into table "big" every PAUSE seconds until STOP exists, as another program does
# it (BEGIN IMMEDIATE; INSERT; COMMIT, trying again while the database is busy), printing the
# rowid of each insert once its commit returned, and "ERROR <why>" for any failure but busy.
INSERTER = r"""
import os, sqlite3, sys, time
path, stop, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])
con = sqlite3.connect(path, timeout=0, isolation_level=None)
k = 0
while not os.path.exists(stop):
    try:
        con.execute("BEGIN IMMEDIATE")
        rowid = con.execute("INSERT INTO big(NAME, NUM) VALUES (?, ?)", ("inserted %d" % k, -k)).lastrowid
        con.execute("COMMIT")
        print(rowid, flush=True)
        k += 1
    except sqlite3.OperationalError as e:
        if con.in_transaction:
            try:
                con.execute("ROLLBACK")
            except sqlite3.Error:
                pass
        if "locked" not in str(e) and "busy" not in str(e):
            print("ERROR %s" % e, flush=True)
    time.sleep(pause)
con.close()
"""


def shared_db(work, mode, n):
    path = os.path.join(work, "big.db")
    T.write_db(path, "big", T.BIG_SQL, [T.big_row(i, n) for i in range(n)])
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=%s" % mode)
    con.close()
    return path


def part_shared(fmt, root, n=60000, runs=3):
    """Another program inserts a row every 2 ms while the case button converts the table, in
    both journal modes: each insert it was told succeeded is kept, it sees no error but busy, and
    the original records are all converted after a run that says so, all as they were after one
    that says it failed. Then two edits of one table at once: one waits or is refused, neither
    breaks SQLite's locking."""
    case = BY_KIND["case"]
    want = [(T.big_row(i, n)[2] or "") for i in range(n)]
    for mode in ("wal", "delete"):
        work, priv = fresh_dir(root, "shared-" + mode), fresh_dir(root, "shared-priv-" + mode)
        path = shared_db(work, mode, n)
        upper = False
        for k in range(runs):
            stop = os.path.join(work, "stop")
            ap = subprocess.Popen([sys.executable, "-c", INSERTER, path, stop, "0.002"], stdout=subprocess.PIPE,
                                  text=True)
            time.sleep(0.1)
            r = fmt.run(case.form, work, priv, case.script("big.db"))
            open(stop, "w").close()
            lines = ap.communicate()[0].split("\n")[:-1]
            os.unlink(stop)
            inserted = [int(x) for x in lines if not x.startswith("ERROR")]
            errors = [x for x in lines if x.startswith("ERROR")]
            name = "shared %s, run %d" % (mode, k + 1)
            R.check("%s: the other program sees no error but busy" % name, not errors and inserted, repr(errors[:3]))
            try:
                rows = dict(sqlite3.connect(path).execute("SELECT rowid, NAME FROM big").fetchall())
                check = db_mode_and_check(path)
            except sqlite3.Error as e:
                R.check("%s: the database reads" % name, False, repr(e))
                break
            R.check("%s: the database is intact, in its mode" % name, check == (mode, "ok"), repr(check))
            R.check("%s: every insert the other program was told of is kept" % name,
                    all(i in rows for i in inserted), "%d of %d" % (sum(i in rows for i in inserted), len(inserted)))
            originals = [rows.get(i + 1) for i in range(n)]
            # Runs after the first make an upper-case table upper-case again: all or nothing either way.
            converted = originals == [w.upper() for w in want]
            as_was = originals == ([w.upper() for w in want] if upper else want)
            errs = r.errors()
            R.check("%s: the records are %s, as the run says" % (name, "as they were" if errs else "all converted"),
                    (as_was if errs else converted) and not r.crashed(),
                    "%d of %d upper-case; %s" % (sum(o == w.upper() for o, w in zip(originals, want)), n, r.why()))
            upper = upper or (converted and not errs)
            R.figure("%s: %d inserts, %s" % (name, len(inserted), errs[0][:120] if errs else "converted"))
    # Two edits of one table at once, in a log: one converts, the other converts after it or is
    # refused as busy; no crash, and SQLite's locks hold.
    work, priv, priv2 = (fresh_dir(root, "shared-two-" + d) for d in ("work", "priv", "priv2"))
    path = shared_db(work, "wal", n // 4)
    bad = []
    for k in range(8):
        a = fmt.start(case.form, work, priv, case.script("big.db"), stdout=subprocess.PIPE)
        b = fmt.start(case.form, work, priv2, case.script("big.db"), stdout=subprocess.PIPE)
        for p in (a, b):
            text = (p.stdout.read() + p.stderr.read()).decode("utf-8", "replace")
            p.wait()
            if p.returncode < 0 or "locking protocol" in text or "malformed" in text:
                bad.append("rc %d: %s" % (p.returncode, text[-300:]))
    R.check("shared wal: two edits at once: no crash, no locking failure", not bad, repr(bad[:2]))
    R.check("shared wal: two edits at once: the database is intact", db_mode_and_check(path) == ("wal", "ok"))

    shared_undo(fmt, root)


def under_strace(fmt, strace_args, argv, lines=None):
    p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null"] + strace_args + argv,
                       input=("\n".join(lines) + "\n").encode() if lines else None, capture_output=True, timeout=300)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


def shared_undo(fmt, root, n=20000):
    """In both journal modes: a conversion can be undone and redone; a flush that fails during
    the commit is reported by what the table then holds (an undo's redo kept when it is undone);
    an undo killed before its commit leaves the table as converted, and the next undo undoes."""
    if not shutil.which("strace"):
        R.skip("shared undo", "no strace")
        return
    case = BY_KIND["case"]
    for mode in ("wal", "delete"):
        work, priv = fresh_dir(root, "shared-undo-" + mode), fresh_dir(root, "shared-undo-priv-" + mode)
        pristine = os.path.join(root, "shared-undo-pristine-%s.db" % mode)
        path = os.path.join(work, "big.db")
        shared_db(os.path.dirname(pristine), mode, n)
        os.replace(os.path.join(os.path.dirname(pristine), "big.db"), pristine)

        def fresh():
            undo_cmd(fmt, work, "--forget", "big.db")
            for suffix in ("-wal", "-shm", "-journal"):
                if os.path.exists(path + suffix):
                    os.unlink(path + suffix)
            shutil.copyfile(pristine, path)

        fresh()
        orig = table_state(path)
        r = fmt.run(case.form, work, priv, case.script("big.db"))
        conv = table_state(path)
        rc, out = undo_cmd(fmt, work, "big.db")
        R.check("shared undo %s: a conversion is undone" % mode, rc == 0 and table_state(path) == orig, out + r.why())
        rc, out = undo_cmd(fmt, work, "big.db")
        R.check("shared undo %s: and redone" % mode, rc == 0 and out.startswith("fmtutil undo: Redid") and table_state(path) == conv,
                out)
        # An fdatasync that fails, at each of the conversion's first ones in turn.
        told = collections.Counter()
        for when in range(1, 9):
            fresh()
            rc, out = under_strace(fmt, ["-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=%d" % when],
                                   fmt.argv(case.form, work, priv), case.script("big.db"))
            state = table_state(path)
            said = "as it was" if "left as it was" in out else "not durable" if "may not be on the disk" in out \
                else "converted" if "could not be saved" not in out else "?"
            told[said] += 1
            R.check("shared undo %s: EIO at fdatasync %d of a conversion: the table is %s, as the run says" %
                    (mode, when, said), state == (orig if said == "as it was" else conv) and said != "?", out[-400:])
            if state == conv and "cannot be undone" not in out:
                rc, out = under_strace(fmt, ["-e", "trace=fdatasync", "-e",
                                             "inject=fdatasync:error=EIO:when=%d" % when],
                                       [fmt.exe, "undo", "--work", work, "big.db"])
                state = table_state(path)
                undone = "Nothing was undone" not in out
                R.check("shared undo %s: EIO at fdatasync %d of an undo: the table is %s, as the undo says" %
                        (mode, when, "undone" if undone else "as converted"),
                        state == (orig if undone else conv), out[-400:])
                if undone:
                    rc, out = undo_cmd(fmt, work, "big.db")
                    R.check("shared undo %s: after it, the redo is kept" % mode,
                            rc == 0 and out.startswith("fmtutil undo: Redid") and table_state(path) == conv, out)
        R.figure("shared undo %s: conversions with a failed fdatasync: %s" % (mode, dict(told)))
        # An undo killed as it removes its journal (the moment of its commit), then the next undo
        # (a log's commit removes no file).
        if mode != "delete":
            continue
        fresh()
        fmt.run(case.form, work, priv, case.script("big.db"))
        under_strace(fmt, ["-e", "trace=unlink", "-e", "inject=unlink:signal=KILL:when=1"],
                     [fmt.exe, "undo", "--work", work, "big.db"])
        # The next undo comes first: reading the table here would roll the killed undo's journal back.
        rc, out = undo_cmd(fmt, work, "big.db")
        R.check("shared undo %s: after an undo killed before its commit, the next undo undoes" % mode,
                rc == 0 and out.startswith("fmtutil undo: Undid") and table_state(path) == orig, out)


PARTS = {"kill": None, "disk": part_disk, "readonly": part_readonly, "damaged": part_damaged, "names": part_names,
         "two": part_two, "others": part_others, "memokill": None, "undo": None,
         "priv": part_priv, "commit": part_commit, "shared": part_shared}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fmtutil")
    ap.add_argument("--only", default=",".join(PARTS))
    ap.add_argument("--kills", type=int, default=int(os.environ.get("FU_FAULT_KILLS", "10")))
    ap.add_argument("--records", type=int, default=int(os.environ.get("FU_FAULT_RECORDS", "0")))
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    a = ap.parse_args()
    fmt = Fmt(os.path.abspath(a.fmtutil))
    if not a.records:
        # A build with the sanitizers converts some twenty times slower: a smaller table keeps
        # the run short, and the kill moments follow its own timing all the same.
        a.records = 20000 if sanitized(fmt.exe) else 200000
        print("big tables: %d records%s" % (a.records, " (a sanitizer build)" if a.records < 200000 else ""))
    # A terminated run still unmounts and removes what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    root = tempfile.mkdtemp(prefix="fmtutil-fault-")
    # What conversions keep for undo goes to a folder of this run's own, beside the scratch
    # directory (whose tree some parts compare before and after).
    undo_dir = tempfile.mkdtemp(prefix="fmtutil-fault-undo-")
    os.environ["FMTUTIL_UNDO_DIR"] = undo_dir
    t0 = time.monotonic()
    try:
        for part in a.only.split(","):
            t = time.monotonic()
            print("== %s" % part)
            if part == "kill":
                part_kill(fmt, root, a.kills, a.records)
                part_kill_db(fmt, root, a.kills, a.records)
            elif part == "memokill":
                part_memo_kill(fmt, root, a.kills, a.records)
            elif part == "undo":
                part_undo(fmt, root, a.kills, a.records)
            else:
                PARTS[part](fmt, root)
            R.figure("%s took %.1fs" % (part, time.monotonic() - t))
    finally:
        if a.keep:
            print("scratch directory kept: " + root)
        else:
            sh("chattr", "-R", "-i", root)
            shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(undo_dir, ignore_errors=True)
    print("\nFigures:")
    for f in R.figures:
        print("  " + f)
    print("total %.1fs" % (time.monotonic() - t0))
    # Again at the end, where a shortened log keeps them.
    for f in R.failures:
        print(f)
    print("%d passed, %d failed" % (R.passed, R.failed))
    return 1 if R.failed else 0


if __name__ == "__main__":
    sys.exit(main())
