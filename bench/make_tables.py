#!/usr/bin/python3
"""Writes the benchmark tables: the same records as a level 3 .dbf (code page 1252) and as a .db.

    make_tables.py OUTDIR [COUNT ...]      (default counts: 100000 1000000)

For each COUNT it writes OUTDIR/COUNT/big.dbf (language driver byte 0x03), OUTDIR/COUNT/big0.dbf
(the same file with language driver byte 0, as most level 3 writers leave it), OUTDIR/COUNT/big.db
(table "big", rollback journal) and OUTDIR/COUNT/big-wal.db (the same database in WAL mode). A
folder whose .dbf has another record layout than FIELDS is written again. The records
are a fixed function of the record number (seeded generator), so every run makes the same bytes
and bench/run.py can recompute any record it samples (see record()).

Fields (DBF type / SQLite declared type):
  NAME   C(30) / TEXT      two or three mixed-case words
  CITY   C(20) / TEXT      one of a few city names
  DSTR   C(6)  / TEXT      mmddyy text; about 2% blank
  DSL    C(8)  / TEXT      the same date as yy/mm/dd text (blank where DSTR is)
  DDATE  D     / DATE      blank
  AMOUNT N(12,3) / NUMERIC three decimals, some negative
  QTY    N(6,0) / SMALLINT
  ZIP    N(6,0) / INTEGER  0 .. 999999
  ZSTR   C(6)  / TEXT      blank
"""
import datetime
import multiprocessing
import os
import random
import shutil
import sqlite3
import struct
import sys

# (name, DBF type, width, decimals, SQLite declared type)
FIELDS = [
    ("NAME", "C", 30, 0, "TEXT"),
    ("CITY", "C", 20, 0, "TEXT"),
    ("DSTR", "C", 6, 0, "TEXT"),
    ("DSL", "C", 8, 0, "TEXT"),
    ("DDATE", "D", 8, 0, "DATE"),
    ("AMOUNT", "N", 12, 3, "NUMERIC"),
    ("QTY", "N", 6, 0, "SMALLINT"),
    ("ZIP", "N", 6, 0, "INTEGER"),
    ("ZSTR", "C", 6, 0, "TEXT"),
]
RECORD_LEN = 1 + sum(f[2] for f in FIELDS)
TABLE = "big"

WORDS = ["alpha", "Baker", "cHARLIE", "delta", "Echo", "foxTrot", "golf", "Hotel", "india", "JULIET",
         "kilo", "Lima", "mike", "November", "oscar", "PAPA", "quebec", "Romeo", "sierra", "Tango",
         "uniform", "Victor", "whiskey", "X-ray", "yankee", "Zulu", "o'brien", "mcDonald", "van", "der"]
CITIES = ["Springfield", "Riverton", "Lakeside", "Fairview", "Georgetown", "Madison", "Clinton",
          "Ashland", "Burlington", "Centerville", "Dover", "Franklin", "Greenville", "Hudson"]


def record(i):
    """Record i (0-based) as a dict of Python values; blanks are None."""
    r = random.Random(i * 7919 + 17)
    nwords = 2 + r.randrange(2)
    name = " ".join(r.choice(WORDS) for _ in range(nwords))[:30]
    city = r.choice(CITIES)
    if r.random() < 0.02:
        dstr = dsl = None
    else:
        mm, dd, yy = r.randrange(1, 13), r.randrange(1, 29), r.randrange(100)
        dstr = "%02d%02d%02d" % (mm, dd, yy)
        dsl = "%02d/%02d/%02d" % (yy, mm, dd)
    amount_milli = r.randrange(-5_000_000, 95_000_000)  # -5000.000 .. 94999.999
    qty = r.randrange(0, 10000)
    zip_ = r.randrange(0, 1_000_000)
    return {"NAME": name, "CITY": city, "DSTR": dstr, "DSL": dsl, "DDATE": None, "AMOUNT_MILLI": amount_milli,
            "QTY": qty, "ZIP": zip_, "ZSTR": None}


def amount_text(milli):
    sign = "-" if milli < 0 else ""
    a = abs(milli)
    return "%s%d.%03d" % (sign, a // 1000, a % 1000)


def level3_header(fields, count, language_driver=0x03):
    """A level 3 DBF header, last updated today, for `count` records of `fields` (name, type,
    width, decimals), with the language driver byte 29 (0x03: code page 1252)."""
    today = datetime.date.today()
    header_len = 32 + 32 * len(fields) + 1
    record_len = 1 + sum(f[2] for f in fields)
    head = struct.pack("<BBBBIHH", 0x03, today.year - 1900, today.month, today.day, count, header_len,
                       record_len)
    head += b"\0" * 17 + bytes([language_driver]) + b"\0" * 2
    assert len(head) == 32
    for name, typ, width, dec in fields:
        head += struct.pack("<11sc4sBB14s", name.encode("ascii"), typ.encode("ascii"), b"\0" * 4, width, dec,
                            b"\0" * 14)
    return head + b"\r"


def dbf_header(count):
    return level3_header([f[:4] for f in FIELDS], count)


def dbf_record(rec):
    parts = [b" "]
    for name, typ, width, dec, _ in FIELDS:
        if name == "AMOUNT":
            text = amount_text(rec["AMOUNT_MILLI"]).rjust(width)
        else:
            v = rec[name]
            if v is None:
                text = " " * width
            elif typ == "N":
                text = str(v).rjust(width)
            else:
                text = v.ljust(width)
        b = text.encode("cp1252")
        assert len(b) == width, (name, text)
        parts.append(b)
    return b"".join(parts)


CHUNK = 50_000  # records a worker makes at a time


def _dbf_chunk(first, count):
    return b"".join(dbf_record(record(i)) for i in range(first, min(first + CHUNK, count)))


def _chunks(count):
    """The records' bytes in order, CHUNK records at a time, made by one worker per core (a
    record is a pure function of its number, so the bytes do not depend on the split)."""
    starts = range(0, count, CHUNK)
    if count <= CHUNK:
        yield from (_dbf_chunk(s, count) for s in starts)
        return
    with multiprocessing.get_context("fork").Pool(min(os.cpu_count() or 1, 12)) as pool:
        yield from pool.imap(_dbf_chunk_star, [(s, count) for s in starts])


def _dbf_chunk_star(args):
    return _dbf_chunk(*args)


def write_dbf(path, count):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(dbf_header(count))
        for chunk in _chunks(count):
            f.write(chunk)
        f.write(b"\x1a")
    os.replace(tmp, path)


def _rows_of_dbf(path, count):
    """The rows of the .db read back from the .dbf written for the same count (the same values as
    record(i), without making each record again)."""
    header_len = 32 + 32 * len(FIELDS) + 1
    spans, at = [], 1
    for name, typ, width, _, _ in FIELDS:
        spans.append((name, typ, at, at + width))
        at += width
    with open(path, "rb") as f:
        f.seek(header_len)
        left = count
        while left > 0:
            n = min(left, 8192)
            block = f.read(n * RECORD_LEN)
            left -= n
            for k in range(n):
                raw = block[k * RECORD_LEN:(k + 1) * RECORD_LEN]
                row = []
                for name, typ, a, b in spans:
                    text = raw[a:b].decode("cp1252").strip()
                    if not text or name in ("DDATE", "ZSTR"):
                        row.append(None)
                    elif name in ("QTY", "ZIP"):
                        row.append(int(text))
                    else:
                        row.append(text)  # NUMERIC affinity stores the decimal text as a REAL
                yield tuple(row)


def write_db(path, count, rows=None):
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    cols = ", ".join('"%s" %s' % (f[0], f[4]) for f in FIELDS)
    con.execute('CREATE TABLE "%s" (%s)' % (TABLE, cols))

    def made():
        for i in range(count):
            r = record(i)
            # NUMERIC affinity stores the decimal text as a REAL.
            yield (r["NAME"], r["CITY"], r["DSTR"], r["DSL"], None, amount_text(r["AMOUNT_MILLI"]), r["QTY"], r["ZIP"],
                   None)

    con.execute("PRAGMA journal_mode = OFF")
    con.execute("PRAGMA synchronous = OFF")
    con.executemany('INSERT INTO "%s" VALUES (%s)' % (TABLE, ",".join("?" * len(FIELDS))), rows if rows is not None else made())
    con.commit()
    con.close()
    os.replace(tmp, path)


def write_wal_copy(db, path):
    """The same database in WAL mode (kept in its header, so every copy of the file opens in it)."""
    tmp = path + ".tmp"
    with open(db, "rb") as src, open(tmp, "wb") as dst:
        while True:
            block = src.read(1 << 24)
            if not block:
                break
            dst.write(block)
    con = sqlite3.connect(tmp)
    mode = con.execute("PRAGMA journal_mode = WAL").fetchone()[0]
    con.close()
    assert mode == "wal", mode
    for extra in ("-wal", "-shm"):
        assert not os.path.exists(tmp + extra)
    os.replace(tmp, path)


def write_byte0_copy(dbf, path):
    """The same .dbf with language driver byte 0 (no code page declared)."""
    tmp = path + ".tmp"
    with open(dbf, "rb") as src, open(tmp, "wb") as dst:
        shutil.copyfileobj(src, dst, 1 << 24)
        dst.seek(29)
        dst.write(b"\0")
    os.replace(tmp, path)


def layout_matches(dbf):
    with open(dbf, "rb") as f:
        head = f.read(32)
    return len(head) == 32 and struct.unpack("<H", head[10:12])[0] == RECORD_LEN


def main(argv):
    if len(argv) < 2 or argv[1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 0 if argv[1:2] in (["-h"], ["--help"]) else 2
    out = argv[1]
    counts = [int(c) for c in argv[2:]] or [100_000, 1_000_000]
    for count in counts:
        d = os.path.join(out, str(count))
        os.makedirs(d, exist_ok=True)
        dbf = os.path.join(d, TABLE + ".dbf")
        db = os.path.join(d, TABLE + ".db")
        wal = os.path.join(d, TABLE + "-wal.db")
        byte0 = os.path.join(d, TABLE + "0.dbf")
        if os.path.exists(dbf) and not layout_matches(dbf):
            for old in (dbf, db, wal, byte0):
                if os.path.exists(old):
                    os.remove(old)
        if not os.path.exists(dbf):
            write_dbf(dbf, count)
        if not os.path.exists(db):
            write_db(db, count, _rows_of_dbf(dbf, count))
        if not os.path.exists(wal):
            write_wal_copy(db, wal)
        if not os.path.exists(byte0):
            write_byte0_copy(dbf, byte0)
        print(d)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
