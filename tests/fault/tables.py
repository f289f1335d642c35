#!/usr/bin/python3
"""Tables for the reliability runs, written byte by byte (a .dbf) or through Python's sqlite3
module (a .db), so that their contents are known exactly and large ones are quick to make.

A big table has these fields, one per conversion button:
    DSTR  C(6)     mmddyy text for the date buttons     -> DDATE D
    NAME  C(20)    mixed-case text for the case buttons
    AMT   N(12,3)  three decimals for the rounding buttons
    NUM   N(8,0)   whole numbers for the zero fill      -> ZSTR C(6)
Record BLANK_AT (1-based, the middle) is blank in DSTR and NUM, so that the date buttons and the
zero fill show their blank-source message there.
"""
import datetime
import os
import sqlite3
import struct

BIG_FIELDS = [("DSTR", "C", 6, 0), ("DDATE", "D", 8, 0), ("NAME", "C", 20, 0), ("AMT", "N", 12, 3),
              ("NUM", "N", 8, 0), ("ZSTR", "C", 6, 0)]
BIG_SQL = [("DSTR", "TEXT"), ("DDATE", "DATE"), ("NAME", "TEXT"), ("AMT", "NUMERIC"), ("NUM", "INTEGER"),
           ("ZSTR", "TEXT")]
WORDS = ["alpha", "Bravo", "CHARLIE", "delta", "écho", "Foxtrot", "o'neil", "straße"]


def big_row(i, n):
    """Record i (0-based) of n, as Python values (None for blank)."""
    if i == n // 2:
        return (None, None, "blank sources", 1.5, None, None)
    m, d, y = 1 + i % 12, 1 + i % 28, i % 100
    name = "%s %s %d" % (WORDS[i % len(WORDS)], WORDS[(i // 8) % len(WORDS)], i % 1000)
    return ("%02d%02d%02d" % (m, d, y), None, name[:20], (i % 100000) / 1000.0 - 7.5, i % 1000000, None)


def dbf_bytes(fields, rows, version=0x03, ldid=0x03, date=(1999, 12, 31), codec="cp1252"):
    """A level-3 .dbf: header, descriptors, 0x0D, records with a blank deletion flag, 0x1A."""
    reclen = 1 + sum(f[2] for f in fields)
    hlen = 32 + 32 * len(fields) + 1
    out = bytearray(struct.pack("<BBBBIHH", version, date[0] - 1900, date[1], date[2], len(rows), hlen, reclen))
    out += bytes(17) + bytes([ldid]) + bytes(2)
    for name, kind, width, dec in fields:
        raw = name.encode(codec) if isinstance(name, str) else name
        out += raw[:11].ljust(11, b"\0") + kind.encode() + bytes(4) + bytes([width, dec]) + bytes(14)
    out += b"\r"
    for row in rows:
        out += b" "
        for (name, kind, width, dec), v in zip(fields, row):
            out += field_bytes(kind, width, dec, v, codec)
    out += b"\x1a"
    return bytes(out)


def field_bytes(kind, width, dec, v, codec="cp1252"):
    if v is None:
        return b" " * width
    if kind == "C":
        return v.encode(codec).ljust(width, b" ")[:width]
    if kind == "N":
        return (("%.*f" % (dec, v)) if dec else "%d" % v).rjust(width).encode()
    if kind == "D":
        return v.strftime("%Y%m%d").encode()
    if kind == "L":
        return b"T" if v else b"F"
    if kind == "M":
        return ("%10d" % v).encode()
    raise ValueError(kind)


def write_dbf(path, fields, rows, **kw):
    with open(path, "wb") as f:
        f.write(dbf_bytes(fields, rows, **kw))


def write_db(path, table, columns, rows):
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path)
    q = lambda s: '"%s"' % s.replace('"', '""')
    con.execute("CREATE TABLE %s (%s)" % (q(table), ", ".join("%s %s" % (q(n), t) for n, t in columns)))
    con.executemany("INSERT INTO %s VALUES (%s)" % (q(table), ", ".join("?" for _ in columns)), rows)
    con.commit()
    con.close()


def write_big(directory, stem, n):
    """STEM.dbf and STEM.db with n records each."""
    rows = [big_row(i, n) for i in range(n)]
    write_dbf(os.path.join(directory, stem + ".dbf"), BIG_FIELDS, rows)
    write_db(os.path.join(directory, stem + ".db"), stem, BIG_SQL, rows)


if __name__ == "__main__":
    import sys
    write_big(sys.argv[1], sys.argv[2], int(sys.argv[3]))
