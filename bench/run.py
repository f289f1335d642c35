#!/usr/bin/python3
"""Runs fmtutil's conversions and its peers as whole processes and prints medians, peak RSS and
ratios taken in the same run, each against its target with met or missed. See
docs/performance.md.

    bench/run.py [--build DIR] [--data DIR] [--scratch DIR] [--runs N] [--warmup N]
                 [--sizes 100000,1000000] [--ten-million] [--ops LIST] [--py-dbf LIST|none]
                 [--py-dbf-max N] [--undo-ops LIST] [--view-size N] [--cores N] [--no-wal]
                 [--no-listing] [--audio] [--one-pass] [--only SUBSTRING] [--skip SUBSTRING]
                 [--json FILE] [--versus DIR]... [--postgres STATE]

A quick look: --sizes 100000 --runs 1 --warmup 0 --py-dbf none (15 to 30 seconds here).

Every change of the three forms' buttons (OPS: the eight distinct ones) runs on each table size
in --sizes: fmtutil on the .dbf with language driver byte 0x03 and on the same file with byte 0,
each beside the C in-place floor (bench/floor.c) on the same file, python3-dbf on the whole
.dbf (bench/peer_dbf.py, up to --py-dbf-max records), and fmtutil on the .db with a rollback
journal and with a write-ahead log, each beside the sqlite3 shell's UPDATE of the same change.
Upercase and DateConversion (--undo-ops) run again with FMTUTIL_UNDO=off on the largest table.
The table view opens the --view-size table (default the largest) of each kind, and the pick of
the largest table through its drop-down (`drop tablelistbox`, `choose tablelistbox T`) runs
beside the same start-up in the same folder.

The cases run in rounds: a round runs every case once, in an order that rotates from round to
round (and is reversed every other round), so a slow spell of the shared machine falls on a case
and its peer alike. The first --warmup rounds are not counted. A case on a table of at most 1,000
records runs 7 times a round and counts the median. Every run starts from a fresh copy of its
table, copied and flushed to disk before the clock starts, and the file system is left to settle
after it. A ratio is taken within each round (a case over its peer in the same round) and
reported as the median of the rounds' ratios with their range. After every run, 20 records
spread over the table are read back (dbfread for .dbf, sqlite3 for .db) and compared with what
the operation must have written (or, for the pick and the view, with the table as made), so no
figure comes from work that was not done. Peak RSS is the child's high-water mark, read through
/usr/bin/time. --cores N runs every case (peers included) under taskset on CPUs 0..N-1.
Conversions keep their undo state (in the scratch directory), as a user's do.
--versus DIR (repeatable) runs every fmtutil case a second time with the fmtutil of another build
(its bin/ and lib/, copied anywhere; the table view with its bin/table_view_bench, when it has
one), listed right after it as "CASE [NAME]" (NAME: the folder's name), in the same rounds, with the ratio of this build over that one: an A/B of two builds of
one change, measured the same way as a case against its peer. --one-pass adds bench/one_pass.c
beside each sqlite3 UPDATE it knows: the same change in one UPDATE whose values come from a C
function, at a fmtutil edit's settings, the least an edit through SQLite's own UPDATE and
default VFS can cost. --audio adds Upercase with a sound device (the per-record cue).
--postgres STATE adds Upercase of a 1,000,000-record table on the server that
tests/postgres/server.sh start STATE started, against psql's UPDATE of the same table, and the
first 50 rows of that table through the store.
"""
import argparse
import datetime
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

import dbfread

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import make_tables  # noqa: E402

TABLE = make_tables.TABLE
TEN_MILLION = 10_000_000

# op: (form, field, destination or None, button, floor args, sqlite UPDATE). The eight distinct
# changes of the three forms' buttons: casefmt's Upercase, LowerCase and LowerCase1 are
# fieldfmt's changes, and datefmt's six date buttons are one change with the date's parts at
# other places, measured with its packed form (DateConversion, mmddyy) and its slashed one
# (DateConversion5, yy/mm/dd).
OPS = {
    "upper": ("fieldfmt", "NAME", None, "Upercase", ["upper", "NAME"], "UPDATE big SET NAME = upper(NAME)"),
    "lower": ("fieldfmt", "NAME", None, "LowerCase", ["lower", "NAME"], "UPDATE big SET NAME = lower(NAME)"),
    # The shell's change is cheaper than the button's (only the field's first character).
    "capital": ("fieldfmt", "NAME", None, "LowerCase1", ["capital", "NAME"],
                "UPDATE big SET NAME = upper(substr(NAME, 1, 1)) || substr(NAME, 2)"),
    "round2": ("fieldfmt", "AMOUNT", None, "LowerCase2", ["round2", "AMOUNT"],
               "UPDATE big SET AMOUNT = round(AMOUNT, 2)"),
    "trunc2": ("fieldfmt", "AMOUNT", None, "LowerCase3", ["trunc2", "AMOUNT"],
               "UPDATE big SET AMOUNT = CAST(AMOUNT * 100 + 0.5 AS INTEGER) / 100.00"),
    "date": ("datefmt", "DSTR", "DDATE", "DateConversion", ["date", "DSTR", "DDATE"],
             "UPDATE big SET DDATE = CASE WHEN substr(DSTR, 5, 2) >= '30' THEN '19' ELSE '20' END"
             " || substr(DSTR, 5, 2) || '-' || substr(DSTR, 1, 2) || '-' || substr(DSTR, 3, 2)"
             " WHERE DSTR <> ''"),
    "date5": ("datefmt", "DSL", "DDATE", "DateConversion5", ["date", "DSL", "DDATE", "4", "7", "1"],
              "UPDATE big SET DDATE = CASE WHEN substr(DSL, 1, 2) >= '30' THEN '19' ELSE '20' END"
              " || substr(DSL, 1, 2) || '-' || substr(DSL, 4, 2) || '-' || substr(DSL, 7, 2)"
              " WHERE DSL <> ''"),
    "zfill": ("datefmt", "ZIP", "ZSTR", "FillWithZeros", ["zfill", "ZIP", "ZSTR"],
              "UPDATE big SET ZSTR = printf('%06d', ZIP)"),
}
ONE_PASS_OPS = ("upper", "round2", "trunc2", "date", "zfill")  # what bench/one_pass.c knows

# The targets (docs/performance.md): a bound on a ratio's median, or on a time or a size.
DBF_BOUND, DB_BOUND = 1.5, 1.0
UNDO_BOUND = {"dbf": 1.10, "db": 1.25}
VIEW_SECONDS, RSS_MIB = 0.100, 64.0
TARGET_SIZE = 1_000_000  # the ratio targets hold from this many records on


# ---- expected values ----

def capital(text):
    """ASCII text with the first character of each word upper case (a word: a run of letters,
    digits and apostrophes); every other character as it was."""
    out, in_word = [], False
    for c in text:
        if c.isascii() and (c.isalnum() or c == "'"):
            out.append(c.upper() if not in_word else c)
            in_word = True
        else:
            out.append(c)
            in_word = False
    return "".join(out)


def century(yy):
    return 1900 + yy if yy >= 30 else 2000 + yy


def expected(op, i):
    """(field, value) that record i must hold after op, as Python values (None = blank); op
    "same": the table as it was made."""
    r = make_tables.record(i)
    m = r["AMOUNT_MILLI"]
    if op == "same":
        return "NAME", r["NAME"]
    if op == "upper":
        return "NAME", r["NAME"].upper()
    if op == "lower":
        return "NAME", r["NAME"].lower()
    if op == "capital":
        return "NAME", capital(r["NAME"])
    if op == "first":  # the shell's cheaper change beside LowerCase1: the field's first character
        return "NAME", r["NAME"][:1].upper() + r["NAME"][1:]
    if op == "round2":
        cents = -((-m + 5) // 10) if m < 0 else (m + 5) // 10
        return "AMOUNT", cents / 100
    if op == "trunc2":
        t = m + 5
        cents = -((-t) // 10) if t < 0 else t // 10
        return "AMOUNT", cents / 100
    if op == "date":
        s = r["DSTR"]
        if s is None:
            return "DDATE", None
        return "DDATE", datetime.date(century(int(s[4:6])), int(s[0:2]), int(s[2:4]))
    if op == "date5":
        s = r["DSL"]
        if s is None:
            return "DDATE", None
        return "DDATE", datetime.date(century(int(s[0:2])), int(s[3:5]), int(s[6:8]))
    if op == "zfill":
        return "ZSTR", "%06d" % r["ZIP"]
    raise ValueError(op)


def sample(count, n=20):
    return sorted({(k * (count - 1)) // (n - 1) for k in range(n)})


def read_dbf(path, indices):
    t = dbfread.DBF(path, load=False, char_decode_errors="strict")
    parser = dbfread.FieldParser(t)
    out = []
    with open(path, "rb") as f:
        for i in indices:
            f.seek(t.header.headerlen + i * t.header.recordlen)
            raw = f.read(t.header.recordlen)
            rec, at = {}, 1
            for fld in t.fields:
                rec[fld.name] = parser.parse(fld, raw[at:at + fld.length])
                at += fld.length
            out.append(rec)
    return out


def read_db(path, indices):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        out = []
        for i in indices:
            cur = con.execute('SELECT * FROM "%s" WHERE rowid = ?' % TABLE, (i + 1,))
            names = [d[0] for d in cur.description]
            row = cur.fetchone()
            out.append(dict(zip(names, row)))
        return out
    finally:
        con.close()


def normalise(field, v):
    if v is None or v == "":
        return None
    if field == "DDATE" and isinstance(v, str):
        return datetime.date.fromisoformat(v)
    if isinstance(v, str):
        return v.rstrip()
    return v


def check(op, path, count):
    """The mismatches between the table at path and what op must have written."""
    idx = sample(count)
    recs = read_dbf(path, idx) if path.endswith(".dbf") else read_db(path, idx)
    bad = []
    for i, rec in zip(idx, recs):
        field, want = expected(op, i)
        got = normalise(field, rec[field])
        if isinstance(want, float):
            ok = isinstance(got, (int, float)) and abs(got - want) < 1e-6
        else:
            ok = got == want
        city = normalise("CITY", rec["CITY"])
        if not ok or city != make_tables.record(i)["CITY"]:
            bad.append("record %d: %s is %r, expected %r" % (i + 1, field, got, want))
    return bad


# ---- running ----

def run_once(argv, cwd=None, env=None, rss_file=None):
    """Wall seconds and peak RSS (KiB) of one child process; its stdout goes to /dev/null.

    The child is started through /usr/bin/time: a child forked straight from this Python
    process would report Python's own resident size as its peak (Linux keeps the high-water
    mark across exec), and time's is a small fraction of what any case here uses."""
    with open(os.devnull, "wb") as devnull:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file, "--"] + argv, cwd=cwd, env=env,
                           stdout=devnull, stderr=subprocess.PIPE)
        t1 = time.perf_counter()
    if p.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(argv), p.returncode,
                                                  p.stderr.decode(errors="replace")[-2000:]))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return t1 - t0, rss


class Case:
    def __init__(self, name, size, kind, argv, op=None, src=None, setup=None, env=None, note="", after=None):
        self.name, self.size, self.kind, self.argv = name, size, kind, argv
        self.op, self.src, self.setup, self.env, self.note = op, src, setup, env, note
        self.after = after
        self.times, self.rss = {}, []  # times: round -> seconds

    @property
    def median(self):
        return statistics.median(self.times.values()) if self.times else float("nan")

    @property
    def peak_rss_mib(self):
        return max(self.rss) / 1024 if self.rss else float("nan")


def status(median, worst, bound, strict=False):
    """Whether a median keeps its bound ("met", "missed", "met (range crosses)" when the worst
    round does not), or "-" without a bound."""
    if bound is None:
        return "-"
    ok = (lambda v: v < bound) if strict else (lambda v: v <= bound)
    if not ok(median):
        return "missed"
    return "met" if ok(worst) else "met (range crosses)"


@dataclass
class Ratio:
    """num's time over den's, taken within each round (inverted: den over num); bound: the
    target's upper bound on the median, or None."""
    label: str
    size: int
    num: Case
    den: Case
    bound: float = None
    invert: bool = False

    def per_round(self):
        rounds = sorted(set(self.num.times) & set(self.den.times))
        a = [self.num.times[r] / self.den.times[r] for r in rounds]
        return [1 / v for v in a] if self.invert else a

    @property
    def target(self):
        return "<= %.2f" % self.bound if self.bound is not None else "-"

    def status(self):
        v = self.per_round()
        return status(statistics.median(v), max(v), self.bound) if v else "-"


def fresh_copy(src, dst):
    """Copies src to dst and flushes it to disk, so that no run pays for the copy's write-back."""
    with open(src, "rb") as i, open(dst, "wb") as o:
        shutil.copyfileobj(i, o, 1 << 24)
        o.flush()
        os.fsync(o.fileno())


def settle(path, quiet=0.02, most=0.25):
    """Waits (outside the clock) until the free space of path's file system stops changing: a
    replaced table may still be being freed by a process of its own, and the next run should
    not share the disk with that. On a machine where others write, the free space never stops
    changing: the wait ends after `most` seconds (a table is freed in its unlink, before its
    process ends; what may follow is the file system's own bookkeeping)."""
    t0 = time.perf_counter()
    last = os.statvfs(path).f_bfree
    while time.perf_counter() - t0 < most:
        time.sleep(quiet)
        now = os.statvfs(path).f_bfree
        if now == last:
            return
        last = now


def run_case(case, scratch, prefix):
    """Runs case once on fresh files; (seconds, peak RSS KiB)."""
    work = os.path.join(scratch, "work")
    priv = os.path.join(scratch, "priv")
    # What a conversion keeps for undo lies in the scratch directory (the table's file system),
    # emptied before each run.
    for d in (work, priv, os.path.join(scratch, "undo")):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    if case.setup:
        case.setup(work)
    target = None
    if case.src:
        target = os.path.join(work, os.path.basename(case.src))
        fresh_copy(case.src, target)
    argv = [a.replace("{work}", work).replace("{priv}", priv).replace("{table}", target or "")
            for a in case.argv]
    secs, rss = run_once(prefix + argv, cwd=work, env=case.env, rss_file=os.path.join(scratch, "rss"))
    if case.after:
        case.after(work)
    if case.op:
        bad = check(case.op, target, case.size)
        if bad:
            hint = " (a build that does not edit WAL databases: --no-wal leaves them out)" if "(WAL)" in case.name else ""
            raise RuntimeError("%s: the table does not hold the result%s:\n  %s"
                               % (case.name, hint, "\n  ".join(bad[:5])))
    settle(work)
    return secs, rss


def round_order(cases, k, rounds):
    """The order of round k: the list rotated by an even share of its length per round, and
    reversed every other round (so a case and the peer listed beside it swap places)."""
    n = len(cases)
    shift = (k * n) // max(rounds, 1) % n if n else 0
    order = cases[shift:] + cases[:shift]
    return order[::-1] if k % 2 else order


# A case on a table this small takes a few milliseconds, where one slow spell of the shared
# machine decides the figure: a round runs it this many times (each on a fresh copy) and counts
# the median.
SMALL, SMALL_REPEATS = 1000, 7


def run_rounds(cases, runs, warmup, scratch, prefix):
    total = warmup + runs
    for k in range(total):
        t0 = time.perf_counter()
        for c in round_order(cases, k, total):
            got = [run_case(c, scratch, prefix) for _ in range(SMALL_REPEATS if c.size <= SMALL else 1)]
            secs, rss = statistics.median(g[0] for g in got), max(g[1] for g in got)
            if k >= warmup:
                c.times[k - warmup] = secs
                c.rss.append(rss)
        print("round %d of %d%s: %.1f s" % (k + 1, total, " (warm-up)" if k < warmup else "",
                                           time.perf_counter() - t0), file=sys.stderr, flush=True)


def script_file(scratch, name, lines):
    path = os.path.join(scratch, name + ".script")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def conversion_script(op, table_file):
    form, field, dest, button, _, _ = OPS[op]
    lines = ["type tablelistbox " + table_file, "leave", "choose fieldlistbox " + field]
    if dest:
        lines.append("choose Destination " + dest)
    lines.append("press " + button)
    return form, lines


def at_target_size(size, bound):
    return bound if size >= TARGET_SIZE else None


def parse_ops(text):
    ops = [o for o in text.split(",") if o] if text != "all" else list(OPS)
    unknown = [o for o in ops if o not in OPS]
    if unknown:
        raise SystemExit("unknown op %s (known: %s)" % (", ".join(unknown), ", ".join(OPS)))
    return ops


def build_cases(args, scratch):
    """(cases, ratios, bounds). A case's peer is listed right after it; bounds: (case, seconds,
    MiB) for the cases a time or memory target bounds."""
    fmtutil = os.path.join(args.build, "bin", "fmtutil")
    floor = os.path.join(args.build, "bin", "fu_floor")
    one_pass = os.path.join(args.build, "bin", "fu_one_pass")
    first_rows = os.path.join(args.build, "bin", "fu_first_rows")
    view_bench = os.path.join(args.build, "bin", "table_view_bench")
    peer_dbf = os.path.join(HERE, "peer_dbf.py")
    env_quiet = dict(os.environ, SDL_AUDIODRIVER="dummy")
    cases, ratios, bounds = [], [], []

    def add(case):
        cases.append(case)
        return case

    def fmtutil_case(op, src, name, size, kind, extra=(), env=None):
        form, lines = conversion_script(op, os.path.basename(src))
        script = script_file(scratch, "%s-%s" % (op, os.path.basename(src).replace(".", "-")), lines)
        argv = ["--work", "{work}", "--priv", "{priv}", "--batch", script] + list(extra)
        ours = add(Case(name, size, kind, [fmtutil, form] + argv, op=op, src=src, env=env))
        for other in args.versus:
            label = os.path.basename(os.path.normpath(other))
            theirs = add(Case("%s [%s]" % (name, label), size, kind, [os.path.join(other, "bin", "fmtutil"), form] + argv,
                              op=op, src=src, env=env))
            ratios.append(Ratio("%s: this build / %s" % (name, label), size, ours, theirs))
        return ours

    def tables(size):
        d = os.path.join(args.data, str(size))
        dbfs = ((".dbf", os.path.join(d, TABLE + ".dbf")), (".dbf byte 0", os.path.join(d, TABLE + "0.dbf")))
        dbs = ((".db", os.path.join(d, TABLE + ".db")), (".db WAL", os.path.join(d, TABLE + "-wal.db")))
        return dbfs, dbs[:1] if args.no_wal else dbs

    ops = parse_ops(args.ops)
    py_ops = parse_ops(args.py_dbf)
    for size in args.sizes:
        dbfs, dbs = tables(size)
        for op in ops:
            _, _, _, button, floor_args, sql = OPS[op]
            for label, dbf in dbfs:
                ours = fmtutil_case(op, dbf, "fmtutil %s %s" % (button, label), size, "dbf")
                peer = add(Case("floor %s %s" % (op, label), size, "dbf", [floor, "{table}"] + floor_args, op=op,
                                src=dbf))
                ratios.append(Ratio("%s %s / floor" % (button, label), size, ours, peer,
                                    at_target_size(size, DBF_BOUND)))
                if label == ".dbf" and op in py_ops and size <= args.py_dbf_max:
                    # The whole table, record by record.
                    py = add(Case("python3-dbf %s .dbf" % op, size, "dbf",
                                  ["/usr/bin/python3", peer_dbf, "{table}", floor_args[0]], op=op, src=dbf))
                    ratios.append(Ratio("python3-dbf / %s .dbf" % button, size, ours, py, invert=True))
            for label, db in dbs:
                ours = fmtutil_case(op, db, "fmtutil %s %s" % (button, label), size, "db")
                peer = add(Case("sqlite3 UPDATE %s %s" % (op, label), size, "db", ["sqlite3", "{table}", sql],
                                op="first" if op == "capital" else op, src=db))
                ratios.append(Ratio("%s %s / sqlite3 UPDATE" % (button, label), size, ours, peer,
                                    at_target_size(size, DB_BOUND)))
                if args.one_pass and op in ONE_PASS_OPS:
                    one = add(Case("one pass %s %s" % (op, label), size, "db", [one_pass, "{table}", op],
                                   op=op, src=db))
                    ratios.append(Ratio("one pass %s %s / sqlite3 UPDATE" % (op, label), size, one, peer))
        if args.audio and size >= 100_000:
            # The per-record cue: the same conversion with sound disabled and with a sound device.
            dev = fmtutil_case("upper", dbfs[0][1], "fmtutil Upercase .dbf --audio device", size, "dbf",
                               extra=("--audio", "device"), env=env_quiet)
            non = next((c for c in cases if c.name == "fmtutil Upercase .dbf" and c.size == size), None)
            if non:
                # The whole process, the device's start-up and the last cue's play-out included;
                # report() gives the per-record slope.
                ratios.append(Ratio("Upercase .dbf, sound device / no sound (whole process)", size, dev, non))
        add(Case("cp .dbf", size, "dbf", ["cp", "{table}", "{work}/copy.dbf"], src=dbfs[0][1]))
        add(Case("cp .db", size, "db", ["cp", "{table}", "{work}/copy.db"], src=dbs[0][1]))
    # Keeping the undo state (the default, as a user runs it) beside the same conversion with
    # keeping off.
    big = max(args.sizes)
    dbfs, dbs = tables(big)
    for op in parse_ops(args.undo_ops):
        button = OPS[op][3]
        for label, src in dbfs[:1] + dbs:
            kind = "dbf" if label.startswith(".dbf") else "db"
            kept = fmtutil_case(op, src, "fmtutil %s %s, undo kept" % (button, label), big, kind)
            off = fmtutil_case(op, src, "fmtutil %s %s, undo off" % (button, label), big, kind,
                               env=dict(os.environ, FMTUTIL_UNDO="off"))
            ratios.append(Ratio("%s %s, undo kept / undo off" % (button, label), big, kept, off,
                                at_target_size(big, UNDO_BOUND[kind])))
    # The first rows of a table view: through the store, and in the desktop's view.
    view = args.view_size or big
    vdbfs, vdbs = tables(view)
    for label, src in vdbfs + vdbs[:1]:
        kind = "dbf" if label.startswith(".dbf") else "db"
        add(Case("first 50 rows %s (store)" % label, view, kind, [first_rows, "{table}", "50"], src=src, op="same"))
        if os.path.exists(view_bench):
            c = add(Case("table view first rows %s" % label, view, kind,
                         [view_bench, "--benchmark_min_time=0", "{table}"], src=src, op="same",
                         env=dict(os.environ, QT_QPA_PLATFORM="offscreen")))
            # The targets bound the view of 10,000,000 records.
            bounds.append((c, VIEW_SECONDS if view >= TEN_MILLION else None, RSS_MIB if view >= TEN_MILLION else None))
            for other in args.versus:
                theirs_bench = os.path.join(other, "bin", "table_view_bench")
                if not os.path.exists(theirs_bench):
                    continue
                tag = os.path.basename(os.path.normpath(other))
                theirs = add(Case("table view first rows %s [%s]" % (label, tag), view, kind,
                                  [theirs_bench] + c.argv[1:], src=src, op="same", env=c.env))
                ratios.append(Ratio("table view first rows %s: this build / %s" % (label, tag), view, c, theirs))
    # The pick of a table through its drop-down, as the desktop makes it, beside the same
    # start-up in the same folder; report() gives the difference.
    nothing = script_file(scratch, "nothing", ["# nothing"])
    for label, src in dbfs + dbs[:1]:
        name = os.path.basename(src)
        pick = script_file(scratch, "pick-" + name.replace(".", "-"),
                           ["drop tablelistbox", "choose tablelistbox " + name])
        kind = "dbf" if label.startswith(".dbf") else "db"
        add(Case("fieldfmt start-up beside %s" % label, big, kind,
                 [fmtutil, "fieldfmt", "--work", "{work}", "--priv", "{priv}", "--batch", nothing], src=src, op="same"))
        add(Case("fieldfmt pick %s through the drop-down" % label, big, kind,
                 [fmtutil, "fieldfmt", "--work", "{work}", "--priv", "{priv}", "--batch", pick], src=src, op="same"))
    if args.listing:
        listing = os.path.join(args.data, "list10000")
        make_listing(listing)
        drop = script_file(scratch, "drop", ["drop tablelistbox"])

        def link_listing(work):
            for name in os.listdir(listing):
                os.link(os.path.join(listing, name), os.path.join(work, name))

        add(Case("datefmt start-up only", 10000, "dir",
                 [fmtutil, "datefmt", "--work", "{work}", "--priv", "{priv}", "--batch", nothing], setup=link_listing))
        add(Case("datefmt table list of 10000", 10000, "dir",
                 [fmtutil, "datefmt", "--work", "{work}", "--priv", "{priv}", "--batch", drop], setup=link_listing))
    if args.postgres:
        postgres_cases(args, scratch, fmtutil, add, ratios)
    return cases, ratios, bounds


PG_RECORDS = 1_000_000


def postgres_cases(args, scratch, fmtutil, add, ratios):
    """Upercase of 1,000,000 records of a table on the server tests/postgres/server.sh started
    (--postgres STATE) against psql's UPDATE of the same table, reset (outside the clock) from a
    pristine copy before every run and checked after it."""
    env = dict(os.environ)
    with open(os.path.join(args.postgres, "env")) as f:
        env.update(line.strip().split("=", 1) for line in f if "=" in line)
    env["FMTUTIL_UNDO"] = "off"
    psql = [os.path.join(env["FU_PG_BINDIR"], "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-tA"]

    def sql(text):
        return subprocess.run(psql + ["-c", text], env=env, check=True, capture_output=True, text=True).stdout

    sql("DROP TABLE IF EXISTS public.big, public.big_orig;"
        "CREATE TABLE public.big_orig (id bigint PRIMARY KEY, \"NAME\" text, \"AMOUNT\" numeric);"
        "INSERT INTO public.big_orig SELECT g, 'o''neil mcdonald ' || g, g / 1000.0 "
        "FROM generate_series(1, %d) g;"
        "CREATE TABLE public.big (LIKE public.big_orig INCLUDING ALL)" % PG_RECORDS)

    def reset(_work):
        sql("TRUNCATE public.big; INSERT INTO public.big SELECT * FROM public.big_orig")
        sql("VACUUM ANALYZE public.big")

    def verify(_work):
        bad = sql("SELECT count(*) FROM public.big WHERE \"NAME\" <> upper(\"NAME\")").strip()
        if bad != "0":
            raise RuntimeError("the server table holds %s records not upper-cased" % bad)

    script = script_file(scratch, "pg-upper", ["clear tablelistbox", "type tablelistbox :PG:big", "leave",
                                               "choose fieldlistbox NAME", "press Upercase"])
    uri = env["FU_PG_URI"]
    ours = add(Case("fmtutil Upercase server table", PG_RECORDS, "pg",
                    [fmtutil, "fieldfmt", "--work", "{work}", "--priv", "{priv}", "--batch", script,
                     "--alias", "PG=" + uri], setup=reset, env=env, after=verify))
    for other in args.versus:
        label = os.path.basename(os.path.normpath(other))
        theirs = add(Case("fmtutil Upercase server table [%s]" % label, PG_RECORDS, "pg",
                          [os.path.join(other, "bin", "fmtutil")] + ours.argv[1:], setup=reset, env=env,
                          after=verify))
        ratios.append(Ratio("fmtutil Upercase server table: this build / %s" % label, PG_RECORDS, ours, theirs))
    peer = add(Case("psql UPDATE upper server table", PG_RECORDS, "pg",
                    psql + ["-c", 'UPDATE public.big SET "NAME" = upper("NAME")'], setup=reset, env=env,
                    after=verify))
    ratios.append(Ratio("Upercase server table / psql UPDATE", PG_RECORDS, ours, peer, 1.5))
    # The first rows of the same table as a view reads them: open, the exact count, 50 records.
    add(Case("first 50 rows server table (store)", PG_RECORDS, "pg",
             [os.path.join(args.build, "bin", "fu_first_rows"), "--server", uri, "public.big", "50"],
             setup=reset, env=env))


def make_listing(d):
    """10,000 small tables: 5,000 .dbf and 5,000 .db (hard links would do, but each is its own file)."""
    if os.path.isdir(d) and len(os.listdir(d)) == 10000:
        return
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    small_dbf = make_tables.dbf_header(3) + b"".join(make_tables.dbf_record(make_tables.record(i)) for i in range(3)) + b"\x1a"
    small_db = os.path.join(d, "t00000.db")
    make_tables.write_db(small_db, 3)
    with open(small_db, "rb") as f:
        db_bytes = f.read()
    for k in range(5000):
        with open(os.path.join(d, "t%05d.dbf" % k), "wb") as f:
            f.write(small_dbf)
        with open(os.path.join(d, "t%05d.db" % k), "wb") as f:
            f.write(db_bytes)


# ---- report ----

def spread(values, fmt):
    return (fmt + "-" + fmt) % (min(values), max(values)) if values else ""


def differences(cases, pairs):
    """(label, size, per-round milliseconds of a less b) for each (label, a's name, b's name)."""
    by = {c.name: c for c in cases}
    out = []
    for label, x, y in pairs:
        a, b = by.get(x), by.get(y)
        if a and b and a.times and b.times:
            rounds = sorted(set(a.times) & set(b.times))
            out.append((label, a.size, [(a.times[k] - b.times[k]) * 1000 for k in rounds]))
    return out


def summary_rows(cases, ratios, bounds, versus=()):
    """The rows that compare: (what, records, median, min, max, target, status) for each ratio,
    each time or memory bound, each peak RSS bound and each difference."""
    rows = []
    for r in ratios:
        v = r.per_round()
        if v:
            rows.append((r.label, r.size, statistics.median(v), min(v), max(v), r.target, r.status()))
    for c, seconds, mib in bounds:
        if c.times:
            t = list(c.times.values())
            rows.append(("%s, seconds" % c.name, c.size, c.median, min(t), max(t),
                         "< %.3f" % seconds if seconds else "-",
                         status(c.median, max(t), seconds, strict=True) if seconds else "-"))
            rows.append(("%s, peak RSS MiB" % c.name, c.size, c.peak_rss_mib, min(c.rss) / 1024, c.peak_rss_mib,
                         "<= %.0f" % mib if mib else "-", status(c.peak_rss_mib, c.peak_rss_mib, mib)))
    # Every edit's peak RSS, the largest of each size.
    edits = [c for c in cases if c.name.startswith("fmtutil ") and c.op and c.rss and "[" not in c.name]
    for size in sorted({c.size for c in edits}):
        at = [c for c in edits if c.size == size]
        top = max(at, key=lambda c: c.peak_rss_mib)
        rows.append(("peak RSS of every edit, MiB (largest: %s)" % top.name, size, top.peak_rss_mib,
                     min(c.peak_rss_mib for c in at), top.peak_rss_mib, "<= %.0f" % RSS_MIB,
                     status(top.peak_rss_mib, top.peak_rss_mib, RSS_MIB) if size >= TARGET_SIZE else "-"))
    pairs = []
    for c in cases:
        if c.name.startswith("fieldfmt pick "):
            label = c.name[len("fieldfmt pick "):-len(" through the drop-down")]
            pairs.append(("pick of %s through the drop-down, less start-up (ms)" % label, c.name,
                          "fieldfmt start-up beside %s" % label))
    pairs.append(("table list of 10000, less start-up (ms)", "datefmt table list of 10000", "datefmt start-up only"))
    for label, size, v in differences(cases, pairs):
        rows.append((label, size, statistics.median(v), min(v), max(v), "-", "-"))
    # The device's start-up and the last cue's play-out are paid once; the per-record cost is the
    # slope between two sizes, taken within each round.
    by = {(c.name, c.size): c for c in cases}
    for suffix in [""] + [" [%s]" % os.path.basename(os.path.normpath(o)) for o in versus]:
        sizes = sorted({c.size for c in cases if c.name == "fmtutil Upercase .dbf --audio device" + suffix})
        if len(sizes) < 2:
            continue
        lo, hi = sizes[0], sizes[-1]
        dev = [by.get(("fmtutil Upercase .dbf --audio device" + suffix, n)) for n in (lo, hi)]
        non = [by.get(("fmtutil Upercase .dbf" + suffix, n)) for n in (lo, hi)]
        if all(c and c.times for c in dev + non):
            rounds = sorted(set.intersection(*(set(c.times) for c in dev + non)))
            ns = [((dev[1].times[k] - dev[0].times[k]) - (non[1].times[k] - non[0].times[k])) * 1e9 / (hi - lo)
                  for k in rounds]
            if ns:
                rows.append(("Upercase .dbf%s per record (%d to %d), sound device less no sound (ns)" % (suffix, lo, hi),
                             hi, statistics.median(ns), min(ns), max(ns), "-", "-"))
    return rows


def report(cases, ratios, bounds, out, versus=()):
    lines = ["| case | records | median s | min-max s | peak RSS MiB | note |", "|---|---:|---:|---|---:|---|"]
    for c in cases:
        if c.times:
            lines.append("| %s | %d | %.3f | %s | %.1f | %s |" % (c.name, c.size, c.median,
                                                               spread(list(c.times.values()), "%.3f"),
                                                               c.peak_rss_mib, c.note))
    lines += ["", "| ratio or figure | records | median | min-max | target | status |", "|---|---:|---:|---|---|---|"]
    rows = summary_rows(cases, ratios, bounds, versus)
    for what, size, med, lo, hi, target, st in rows:
        fmt = "%.3f" if "seconds" in what else "%.1f" if ("MiB" in what or "(ms)" in what or "(ns)" in what) else "%.2f"
        lines.append(("| %s | %d | " + fmt + " | %s | %s | %s |")
                     % (what, size, med, (fmt + "-" + fmt) % (lo, hi), target, "**missed**" if st == "missed" else st))
    judged = [r for r in rows if r[6] != "-"]
    missed = [r for r in judged if r[6] == "missed"]
    lines += ["", "Targets: %d judged, %d met, %d missed%s." % (
        len(judged), len(judged) - len(missed), len(missed),
        (": " + "; ".join("%s at %d" % (r[0], r[1]) for r in missed)) if missed else "")]
    print("\n".join(lines), file=out)
    return rows


def source_build():
    """The commit of the source tree the runner is in ("-dirty" when it has changes), which names
    the build measured when --build is built from it."""
    p = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty", "--abbrev=7"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return p.stdout.strip() if p.returncode == 0 else None


def ratio_json(r):
    v = r.per_round()
    return {"label": r.label, "records": r.size, "per_round": v, "median": statistics.median(v),
            "min": min(v), "max": max(v), "target": r.target, "status": r.status()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--data", default="/tmp/fu-bench-tables")
    ap.add_argument("--scratch", default="/tmp/fu-bench-run")
    ap.add_argument("--runs", type=int, default=5, help="counted rounds")
    ap.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted")
    ap.add_argument("--sizes", default="1000000", help="records of the tables, comma-separated")
    ap.add_argument("--ten-million", action="store_true", help="add 10,000,000 records to --sizes")
    ap.add_argument("--ops", default="all", help="the changes to measure (comma-separated; %s)" % ",".join(OPS))
    ap.add_argument("--py-dbf", default="all", help="the changes python3-dbf makes (comma-separated, or none)")
    ap.add_argument("--py-dbf-max", type=int, default=1_000_000, help="the largest table python3-dbf converts")
    ap.add_argument("--undo-ops", default="upper,date", help="the changes measured with undo kept and off")
    ap.add_argument("--view-size", type=int,
                    help="records of the table the table view opens (default the largest of --sizes)")
    ap.add_argument("--audio", action="store_true", help="add the per-record cue with a sound device")
    ap.add_argument("--no-listing", dest="listing", action="store_false",
                    help="leave out the table list of 10,000 tables")
    ap.add_argument("--cores", type=int, help="run every case under taskset on CPUs 0..N-1")
    ap.add_argument("--no-wal", action="store_true", help="leave out the .db cases on WAL databases")
    ap.add_argument("--one-pass", action="store_true",
                    help="add bench/one_pass.c beside each sqlite3 UPDATE: the change in one UPDATE at fmtutil's settings")
    ap.add_argument("--only", action="append", default=[], help="run only cases whose name contains this")
    ap.add_argument("--skip", action="append", default=[], help="leave out cases whose name contains this")
    ap.add_argument("--json", help="also write the figures to this file (bench/results/ keeps those the docs quote)")
    ap.add_argument("--postgres", metavar="STATE",
                    help="add Upercase of a 1,000,000-record server table against psql's UPDATE, on the server "
                         "that tests/postgres/server.sh start STATE started")
    ap.add_argument("--versus", action="append", default=[],
                    help="also run every fmtutil case with the build in this folder (bin/, lib/)")
    args = ap.parse_args()
    if args.py_dbf == "none":
        args.py_dbf = ""
    args.sizes = sorted({int(s) for s in args.sizes.split(",")} | ({TEN_MILLION} if args.ten_million else set()))
    prefix = ["taskset", "-c", "0-%d" % (args.cores - 1)] if args.cores else []
    make_tables.main(["make_tables.py", args.data] + [str(s) for s in sorted(set(args.sizes) | {args.view_size or 0} - {0})])
    os.makedirs(args.scratch, exist_ok=True)
    # Conversions keep their undo state in the scratch directory, on the tables' file system.
    os.environ["FMTUTIL_UNDO_DIR"] = os.path.join(args.scratch, "undo")
    cases, ratios, bounds = build_cases(args, args.scratch)
    if args.only:
        cases = [c for c in cases if any(o in c.name for o in args.only)]
    cases = [c for c in cases if not any(o in c.name for o in args.skip)]
    t0 = time.perf_counter()
    run_rounds(cases, args.runs, args.warmup, args.scratch, prefix)
    elapsed = time.perf_counter() - t0
    for c in cases:
        print("%-56s %8d  median %8.3f s  peak RSS %6.1f MiB %s" % (c.name, c.size, c.median, c.peak_rss_mib, c.note),
              file=sys.stderr)
    print("bench/run.py %s: %d cases, %d rounds, %.0f s%s.\n" % (
        " ".join(sys.argv[1:]), len(cases), args.warmup + args.runs, elapsed,
        "; every case pinned to CPUs 0-%d (taskset)" % (args.cores - 1) if args.cores else
        "; all %d CPUs" % os.cpu_count()))
    rows = report(cases, ratios, bounds, sys.stdout, args.versus)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"build": source_build(), "command": ["bench/run.py"] + sys.argv[1:],
                       "cores": args.cores or os.cpu_count(), "rounds": args.runs, "seconds": elapsed,
                       "cases": [{"name": c.name, "records": c.size, "times": [c.times[k] for k in sorted(c.times)],
                                  "peak_rss_kib": c.rss, "note": c.note} for c in cases],
                       "ratios": [ratio_json(r) for r in ratios if r.per_round()],
                       "summary": [{"what": w, "records": n, "median": m, "min": lo, "max": hi, "target": t,
                                    "status": st} for w, n, m, lo, hi, t, st in rows]}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
