#!/usr/bin/python3
"""Runs fmtutil's conversions and its peers as whole processes and prints medians, peak RSS and
ratios taken in the same run. See docs/performance.md.

    bench/run.py [--build DIR] [--data DIR] [--scratch DIR] [--runs N] [--sizes 100000,1000000]
                 [--only SUBSTRING] [--json FILE]

Every case runs once as a warm-up and then N times, each time on a fresh copy of its table
(copied before the clock starts). After every run, 20 records spread over the table are read
back (dbfread for .dbf, sqlite3 for .db) and compared with what the operation must have
written, so no figure comes from work that was not done. Peak RSS is the child's own
ru_maxrss (os.wait4). Conversions keep their undo state (in the scratch directory), as a user's
do; the "undo kept" and "undo off" (FMTUTIL_UNDO=off) pairs run with their rounds interleaved and
give the cost of keeping it.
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

import dbfread

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import make_tables  # noqa: E402

TABLE = make_tables.TABLE

# op: (form, field, destination or None, button, floor args, sqlite UPDATE)
OPS = {
    "upper": ("fieldfmt", "NAME", None, "Upercase", ["upper", "NAME"], 'UPDATE big SET NAME = upper(NAME)'),
    "round2": ("fieldfmt", "AMOUNT", None, "LowerCase2", ["round2", "AMOUNT"],
               'UPDATE big SET AMOUNT = round(AMOUNT, 2)'),
    "trunc2": ("fieldfmt", "AMOUNT", None, "LowerCase3", ["trunc2", "AMOUNT"],
               'UPDATE big SET AMOUNT = CAST(AMOUNT * 100 + 0.5 AS INTEGER) / 100.00'),
    "date": ("datefmt", "DSTR", "DDATE", "DateConversion", ["date", "DSTR", "DDATE"],
             "UPDATE big SET DDATE = CASE WHEN substr(DSTR, 5, 2) >= '30' THEN '19' ELSE '20' END"
             " || substr(DSTR, 5, 2) || '-' || substr(DSTR, 1, 2) || '-' || substr(DSTR, 3, 2)"
             " WHERE DSTR <> ''"),
    "zfill": ("datefmt", "ZIP", "ZSTR", "FillWithZeros", ["zfill", "ZIP", "ZSTR"],
              "UPDATE big SET ZSTR = printf('%06d', ZIP)"),
}

PY_DBF_LIMIT = 100_000  # python3-dbf runs this many records of a larger table; the time is scaled


# ---- expected values ----

def expected(op, i):
    """(field, value) that record i must hold after op, as Python values (None = blank)."""
    r = make_tables.record(i)
    m = r["AMOUNT_MILLI"]
    if op == "upper":
        return "NAME", r["NAME"].upper()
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
        yy = int(s[4:6])
        return "DDATE", datetime.date(1900 + yy if yy >= 30 else 2000 + yy, int(s[0:2]), int(s[2:4]))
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


def check(op, path, count, limit=None):
    """The mismatches between the table at path and what op must have written (limit: only the
    first `limit` records were converted)."""
    idx = sample(min(count, limit) if limit else count)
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
    def __init__(self, name, size, kind, argv, op=None, src=None, setup=None, env=None, scale=1.0,
                 limit=None, note="", peer=None):
        self.name, self.size, self.kind, self.argv = name, size, kind, argv
        self.op, self.src, self.setup, self.env = op, src, setup, env
        self.scale, self.limit, self.note = scale, limit, note
        self.peer = peer  # a case whose rounds run interleaved with this one's
        self.times, self.rss = [], []

    @property
    def median(self):
        return statistics.median(self.times) * self.scale if self.times else float("nan")

    @property
    def peak_rss_mib(self):
        return max(self.rss) / 1024 if self.rss else float("nan")


def run_case(case, runs, scratch):
    for k in range(runs + 1):  # the first run is the warm-up
        run_round(case, k, scratch)
    return case


def run_pair(a, b, runs, scratch):
    """Rounds of two cases interleaved (a, b, b, a, ...), so that a ratio of their medians sees the
    machine in the same state."""
    for k in range(runs + 1):
        for c in ((a, b) if k % 2 == 0 else (b, a)):
            run_round(c, k, scratch)


def run_round(case, k, scratch):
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
        shutil.copyfile(case.src, target)
    argv = [a.replace("{work}", work).replace("{priv}", priv).replace("{table}", target or "")
            for a in case.argv]
    secs, rss = run_once(argv, cwd=work, env=case.env, rss_file=os.path.join(scratch, "rss"))
    if case.op:
        bad = check(case.op, target, case.size, case.limit)
        if bad:
            raise RuntimeError("%s: the table does not hold the result:\n  %s" % (case.name, "\n  ".join(bad[:5])))
    if k > 0:
        case.times.append(secs)
        case.rss.append(rss)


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


def build_cases(args, scratch):
    fmtutil = os.path.join(args.build, "bin", "fmtutil")
    floor = os.path.join(args.build, "bin", "fu_floor")
    first_rows = os.path.join(args.build, "bin", "fu_first_rows")
    view_bench = os.path.join(args.build, "bin", "table_view_bench")
    peer_dbf = os.path.join(HERE, "peer_dbf.py")
    env_quiet = dict(os.environ, SDL_AUDIODRIVER="dummy")
    cases = []
    for size in args.sizes:
        d = os.path.join(args.data, str(size))
        dbf, db = os.path.join(d, TABLE + ".dbf"), os.path.join(d, TABLE + ".db")
        wal = wal_copy(db)
        for op, (_, _, _, button, floor_args, sql) in OPS.items():
            for kind, src, label in (("dbf", dbf, ".dbf"), ("db", db, ".db"), ("db", wal, ".db WAL")):
                form, lines = conversion_script(op, os.path.basename(src))
                script = script_file(scratch, "%s-%s" % (op, kind), lines)
                cases.append(Case("fmtutil %s %s" % (button, label), size, kind,
                                  [fmtutil, form, "--work", "{work}", "--priv", "{priv}", "--batch", script],
                                  op=op, src=src))
            cases.append(Case("floor %s .dbf" % op, size, "dbf", [floor, "{table}"] + floor_args, op=op, src=dbf))
            for src, label in ((db, ".db"), (wal, ".db WAL")):
                cases.append(Case("sqlite3 UPDATE %s %s" % (op, label), size, "db", ["sqlite3", "{table}", sql], op=op,
                                  src=src))
            limit = PY_DBF_LIMIT if size > PY_DBF_LIMIT else None
            argv = ["/usr/bin/python3", peer_dbf, "{table}", floor_args[0]] + ([str(limit)] if limit else [])
            cases.append(Case("python3-dbf %s .dbf" % op, size, "dbf", argv, op=op, src=dbf,
                              scale=size / limit if limit else 1.0, limit=limit,
                              note="first %d records, time x%d" % (limit, size // limit) if limit else ""))
        # The per-record cue: the same conversion with sound disabled and with a sound device.
        form, lines = conversion_script("upper", TABLE + ".dbf")
        script = script_file(scratch, "upper-dbf", lines)
        cases.append(Case("fmtutil Upercase .dbf --audio device", size, "dbf",
                          [fmtutil, form, "--work", "{work}", "--priv", "{priv}", "--batch", script,
                           "--audio", "device"], op="upper", src=dbf, env=env_quiet))
        cases.append(Case("cp .dbf", size, "dbf", ["cp", "{table}", "{work}/copy.dbf"], src=dbf))
        cases.append(Case("cp .db", size, "db", ["cp", "{table}", "{work}/copy.db"], src=db))
    big = max(args.sizes)
    d = os.path.join(args.data, str(big))
    # Keeping the undo state (the default) beside the same conversion with keeping off.
    for op in ("upper", "date"):
        for kind in ("dbf", "db"):
            src = os.path.join(d, TABLE + "." + kind)
            form, lines = conversion_script(op, os.path.basename(src))
            script = script_file(scratch, "%s-%s" % (op, kind), lines)
            argv = [fmtutil, form, "--work", "{work}", "--priv", "{priv}", "--batch", script]
            button = OPS[op][3]
            off = Case("fmtutil %s .%s, undo off" % (button, kind), big, kind, argv, op=op, src=src,
                       env=dict(os.environ, FMTUTIL_UNDO="off"))
            cases.append(Case("fmtutil %s .%s, undo kept" % (button, kind), big, kind, argv, op=op, src=src,
                              peer=off))
            cases.append(off)
    for kind in ("dbf", "db"):
        src = os.path.join(d, TABLE + "." + kind)
        cases.append(Case("first 50 rows .%s (store)" % kind, big, kind, [first_rows, "{table}", "50"], src=src))
        if os.path.exists(view_bench):
            cases.append(Case("table view first rows .%s" % kind, big, kind,
                              [view_bench, "--benchmark_min_time=0", "{table}"], src=src,
                              env=dict(os.environ, QT_QPA_PLATFORM="offscreen")))
    listing = os.path.join(args.data, "list10000")
    make_listing(listing)
    nothing = script_file(scratch, "nothing", ["# nothing"])
    drop = script_file(scratch, "drop", ["drop tablelistbox"])

    def link_listing(work):
        for name in os.listdir(listing):
            os.link(os.path.join(listing, name), os.path.join(work, name))

    cases.append(Case("datefmt start-up only", 10000, "dir",
                      [fmtutil, "datefmt", "--work", "{work}", "--priv", "{priv}", "--batch", nothing],
                      setup=link_listing))
    cases.append(Case("datefmt table list of 10000", 10000, "dir",
                      [fmtutil, "datefmt", "--work", "{work}", "--priv", "{priv}", "--batch", drop],
                      setup=link_listing))
    return cases


def wal_copy(db):
    """The same table in a database in write-ahead-log mode (DIR/wal/big.db beside DIR/big.db)."""
    out = os.path.join(os.path.dirname(db), "wal", os.path.basename(db))
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(db):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        shutil.copyfile(db, out + ".tmp")
        con = sqlite3.connect(out + ".tmp")
        con.execute("PRAGMA journal_mode=WAL")
        con.close()
        os.replace(out + ".tmp", out)
    return out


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

def report(cases, out):
    by = {(c.name, c.size): c for c in cases}

    def ratio(a, b):
        ca, cb = by.get(a), by.get(b)
        if not ca or not cb or not ca.times or not cb.times:
            return None
        return ca.median / cb.median

    lines = ["| case | records | median s | min s | peak RSS MiB | note |", "|---|---:|---:|---:|---:|---|"]
    for c in cases:
        if not c.times:
            continue
        lines.append("| %s | %d | %.3f | %.3f | %.1f | %s |" % (c.name, c.size, c.median, min(c.times) * c.scale,
                                                           c.peak_rss_mib, c.note))
    lines += ["", "| ratio | records | value | target |", "|---|---:|---:|---|"]
    sizes = sorted({c.size for c in cases if c.kind in ("dbf", "db")})
    for size in sizes:
        for op, (_, _, _, button, _, _) in OPS.items():
            rows = [
                ("%s .dbf / floor" % button, ratio(("fmtutil %s .dbf" % button, size), ("floor %s .dbf" % op, size)),
                 "<= 2"),
                ("python3-dbf / %s .dbf" % button,
                 (lambda r: 1 / r if r else None)(ratio(("fmtutil %s .dbf" % button, size),
                                                        ("python3-dbf %s .dbf" % op, size))), ">= 50"),
                ("%s .db / sqlite3 UPDATE" % button,
                 ratio(("fmtutil %s .db" % button, size), ("sqlite3 UPDATE %s .db" % op, size)), "<= 1.0"),
                ("%s .db WAL / sqlite3 UPDATE" % button,
                 ratio(("fmtutil %s .db WAL" % button, size), ("sqlite3 UPDATE %s .db WAL" % op, size)), "<= 1.0"),
            ]
            for label, v, target in rows:
                if v is not None:
                    lines.append("| %s | %d | %.2f | %s |" % (label, size, v, target))
        v = ratio(("fmtutil Upercase .dbf --audio device", size), ("fmtutil Upercase .dbf", size))
        if v is not None:
            # The whole process, the device's start-up and the last cue's play-out included: what
            # the target bounds is the per-record slope below.
            lines.append("| Upercase .dbf, sound device / no sound (whole process) | %d | %.2f | see per record |"
                         % (size, v))
    # The device's start-up and the last cue's play-out are paid once; the per-record cost is the
    # slope between two sizes.
    if len(sizes) >= 2:
        lo, hi = sizes[0], sizes[-1]
        dev = [by.get(("fmtutil Upercase .dbf --audio device", n)) for n in (lo, hi)]
        non = [by.get(("fmtutil Upercase .dbf", n)) for n in (lo, hi)]
        if all(c and c.times for c in dev + non):
            v = (dev[1].median - dev[0].median) / (non[1].median - non[0].median)
            lines.append("| Upercase .dbf per record (%d to %d), sound device / no sound | %d | %.2f | <= 1.10 |"
                         % (lo, hi, hi, v))
    for c in cases:
        if c.peer and c.times and c.peer.times:
            target = "<= 1.10" if c.kind == "dbf" else "<= 1.25"
            spread = "%.2f-%.2f" % (min(c.times) / max(c.peer.times), max(c.times) / min(c.peer.times))
            lines.append("| %s / undo off (range %s) | %d | %.2f | %s |" % (c.name, spread, c.size,
                                                                        c.median / c.peer.median, target))
    a, b = by.get(("datefmt table list of 10000", 10000)), by.get(("datefmt start-up only", 10000))
    if a and b and a.times and b.times:
        lines.append("| table list of 10000, less start-up (ms) | 10000 | %.1f | < 200 |" % ((a.median - b.median) * 1000))
    print("\n".join(lines), file=out)
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--data", default="/tmp/fu-bench-data")
    ap.add_argument("--scratch", default="/tmp/fu-bench-run")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--only", action="append", default=[], help="run only cases whose name contains this")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",")]
    for s in args.sizes:
        make_tables.main(["make_tables.py", args.data, str(s)])
    os.makedirs(args.scratch, exist_ok=True)
    # Conversions keep their undo state in the scratch directory, on the tables' file system.
    os.environ["FMTUTIL_UNDO_DIR"] = os.path.join(args.scratch, "undo")
    cases = build_cases(args, args.scratch)
    if args.only:
        cases = [c for c in cases if any(o in c.name for o in args.only)]
    peers = {id(c.peer) for c in cases if c.peer}
    for c in cases:
        if id(c) in peers and c.times:
            pass
        elif c.peer:
            run_pair(c, c.peer, args.runs, args.scratch)
        elif id(c) not in peers:
            run_case(c, args.runs, args.scratch)
        print("%-45s %8d  median %8.3f s  peak RSS %6.1f MiB %s" % (c.name, c.size, c.median, c.peak_rss_mib, c.note),
              file=sys.stderr, flush=True)
    report(cases, sys.stdout)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"name": c.name, "records": c.size, "times": c.times, "scale": c.scale,
                        "peak_rss_kib": c.rss, "note": c.note} for c in cases], f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
