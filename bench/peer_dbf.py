#!/usr/bin/python3
"""The python3-dbf peer: rewrites one field of every record of a .dbf, record by record.

    peer_dbf.py FILE OP [LIMIT]

OP is one of upper, lower, round2, trunc2, date, zfill, with the same fields and rules as the
fmtutil buttons on the benchmark tables (see make_tables.py). LIMIT stops after that many
records (for extrapolating on large tables).
"""
import datetime
import decimal
import sys

import dbf

D = decimal.Decimal


def main(argv):
    path, op = argv[1], argv[2]
    limit = int(argv[3]) if len(argv) > 3 else None
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    try:
        for n, rec in enumerate(table):
            if limit is not None and n >= limit:
                break
            with rec:
                if op == "upper":
                    rec.name = rec.name.upper()
                elif op == "lower":
                    rec.name = rec.name.lower()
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
                        rec.ddate = datetime.date(1900 + yy if yy >= 30 else 2000 + yy, int(s[0:2]), int(s[2:4]))
                elif op == "zfill":
                    rec.zstr = "%06d" % rec.zip
                else:
                    raise SystemExit("unknown op " + op)
    finally:
        table.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
