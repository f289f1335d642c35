#!/usr/bin/python3
"""The python3-dbf peer: rewrites one field of every record of a .dbf, record by record.

    peer_dbf.py FILE OP

OP is one of upper, lower, capital, round2, trunc2, date, date5, zfill, with the same fields and
rules as the fmtutil buttons on the benchmark tables (see make_tables.py and run.py's OPS). It
converts the whole table.
"""
import datetime
import decimal
import re
import sys

import dbf

D = decimal.Decimal
WORD = re.compile(r"[A-Za-z0-9']+")


def capital(text):
    """The first character of each word upper case (a word: letters, digits, apostrophes)."""
    return WORD.sub(lambda m: m.group(0)[0].upper() + m.group(0)[1:], text)


def century(yy):
    return 1900 + yy if yy >= 30 else 2000 + yy


def main(argv):
    path, op = argv[1], argv[2]
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    try:
        for rec in table:
            with rec:
                if op == "upper":
                    rec.name = rec.name.upper()
                elif op == "lower":
                    rec.name = rec.name.lower()
                elif op == "capital":
                    rec.name = capital(rec.name)
                elif op in ("round2", "trunc2"):
                    x = D(repr(rec.amount))
                    if op == "round2":
                        y = x.quantize(D("0.01"), rounding=decimal.ROUND_HALF_UP)
                    else:
                        y = (x * 100 + D("0.5")).to_integral_value(rounding=decimal.ROUND_DOWN) / 100
                    rec.amount = float(y)
                elif op == "date":
                    s = rec.dstr.strip()
                    if s:
                        yy = int(s[4:6])
                        rec.ddate = datetime.date(century(yy), int(s[0:2]), int(s[2:4]))
                elif op == "date5":
                    s = rec.dsl.strip()
                    if s:
                        rec.ddate = datetime.date(century(int(s[0:2])), int(s[3:5]), int(s[6:8]))
                elif op == "zfill":
                    rec.zstr = "%06d" % rec.zip
                else:
                    raise SystemExit("unknown op " + op)
    finally:
        table.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
