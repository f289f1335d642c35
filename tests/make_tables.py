#!/usr/bin/python3
"""Writes the demo and test tables with tools that are not fmtutil's own: python3-dbf for the
.dbf files (GIS tools for some foreign ones; LibreOffice's are committed files, copied) and
Python's sqlite3 module for the .db files.

usage: make_tables.py DIR SET [SET ...]   (sets: dates, names, cases, empty, layouts, blanks,
                                            clutter, tight, broken, readonly, foreign,
                                            codepages, unopenable, dbkinds, all)
"""
import datetime
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import dbf


def make_dbf(path, spec, rows, codepage="cp1252", kind="db3"):
    if os.path.exists(path):
        os.remove(path)
    t = dbf.Table(path, spec, codepage=codepage, dbf_type=kind)
    t.open(dbf.READ_WRITE)
    for r in rows:
        t.append(tuple(r))
    t.close()


def make_db(path, table, columns, rows):
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path)
    cols = ", ".join('"%s" %s' % (n, t) for n, t in columns)
    con.execute('CREATE TABLE "%s" (%s)' % (table, cols))
    marks = ", ".join("?" for _ in columns)
    con.executemany('INSERT INTO "%s" VALUES (%s)' % (table, marks), rows)
    con.commit()
    con.close()


D = datetime.date
# The tables LibreOffice wrote, committed: the tests never start LibreOffice.
LIBREOFFICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "libreoffice")

# Text dates in several layouts, numbers for the zero fill, an empty date column and an empty
# text column. Row 2 is blank at the sources; row 5 names no date.
DATE_ROWS = [
    # MMDDYY    DDMMYY    YYMMDD    YYDDMM    YYSDDSMM    YYSMMSDD    NUM     DDATE            ZSTR
    ("010299", "020199", "990102", "990201", "99/02/01", "99/01/02", 42, None, ""),
    ("", "", "", "", "", "", None, D(2001, 1, 1), "keep"),
    ("123129", "311229", "291231", "293112", "29/31/12", "29/12/31", 999999, None, ""),
    ("022900", "290200", "000229", "002902", "00-29-02", "00.02.29", 0, None, ""),
    ("133199", "311399", "991331", "993113", "99/31/13", "99/13/31", 1234567, None, ""),
    ("07041976x", "04071976", "760704", "760407", "76/04/07", "76/07/04", 7, None, ""),
]
DATE_COLUMNS = [("MMDDYY", "C(10)", "TEXT"), ("DDMMYY", "C(8)", "TEXT"), ("YYMMDD", "C(8)", "TEXT"),
                ("YYDDMM", "C(8)", "TEXT"), ("YYSDDSMM", "C(8)", "TEXT"), ("YYSMMSDD", "C(8)", "TEXT"),
                ("NUM", "N(8,0)", "INTEGER"), ("DDATE", "D", "DATE"), ("ZSTR", "C(6)", "TEXT")]


def dates(d):
    spec = "; ".join("%s %s" % (n, t) for n, t, _ in DATE_COLUMNS)
    make_dbf(os.path.join(d, "dates.dbf"), spec, [r[:8] + (r[8] or " ",) for r in DATE_ROWS])
    rows = [tuple(v.isoformat() if isinstance(v, D) else (None if v == "" else v) for v in r)
            for r in DATE_ROWS]
    make_db(os.path.join(d, "dates.db"), "dates", [(n, s) for n, _, s in DATE_COLUMNS], rows)


# Names in mixed case with accents and apostrophes, amounts with three decimals and
# negatives, a whole-number field.
NAME_ROWS = [
    ("o'neil mcdonald", "new york", 2.675, 12, D(1970, 5, 17)),
    ("ÉLAN ÅSTRÖM", "zürich", 1.005, -3, None),
    ("straße des 17. juni", "BERLIN", -2.675, 0, D(1999, 12, 31)),
    ("", "", None, None, None),
    ("already UPPER 42!", "o'hare", 2.125, 7, D(2000, 2, 29)),
    ("mañana", "são paulo", 2.124, 100, None),
]
NAME_COLUMNS = [("NAME", "C(30)", "TEXT"), ("CITY", "C(20)", "VARCHAR(20)"), ("AMOUNT", "N(12,3)", "NUMERIC"),
                ("QTY", "N(6,0)", "SMALLINT"), ("BORN", "D", "DATE")]


def names(d):
    spec = "; ".join("%s %s" % (n, t) for n, t, _ in NAME_COLUMNS)
    make_dbf(os.path.join(d, "names.dbf"), spec, NAME_ROWS)
    # cp437 has no ã: that row's city is one it can hold.
    rows437 = [r if "ã" not in r[1] else (r[0], "göteborg") + r[2:] for r in NAME_ROWS]
    make_dbf(os.path.join(d, "names437.dbf"), spec, rows437, codepage="cp437")
    rows = [tuple(v.isoformat() if isinstance(v, D) else (None if v == "" else v) for v in r) for r in NAME_ROWS]
    make_db(os.path.join(d, "names.db"), "names", [(n, s) for n, _, s in NAME_COLUMNS], rows)


def cases(d):
    rows = [("the quick brown fox",), ("O'BRIEN & SONS",), ("élise dupont",), ("",)]
    make_dbf(os.path.join(d, "people.dbf"), "FULLNAME C(40)", rows)
    make_db(os.path.join(d, "people.db"), "people", [("FULLNAME", "TEXT")], [(r[0] or None,) for r in rows])


def empty(d):
    make_dbf(os.path.join(d, "empty.dbf"), "NAME C(20); AMOUNT N(10,2); DDATE D; TEXT C(6)", [])
    make_db(os.path.join(d, "empty.db"), "empty", [("NAME", "TEXT"), ("AMOUNT", "NUMERIC"), ("DDATE", "DATE"),
                                                   ("TEXT", "TEXT")], [])


# The date form's layouts side by side: the sources of DATE_ROWS with one date destination for
# each layout, so that every button can be read back in one run. Row 1's destinations already
# hold a date (to be overwritten), row 2's (blank at the sources) one that must stay.
LAYOUT_DESTS = ["D_MMDDYY", "D_DDMMYY", "D_YYMMDD", "D_YYDDMM", "D_YYSDDSM", "D_YYSMMSD"]


def layouts(d):
    cols = DATE_COLUMNS[:7] + [(n, "D", "DATE") for n in LAYOUT_DESTS] + [DATE_COLUMNS[8]]
    preset = {0: D(1980, 1, 1), 1: D(2001, 1, 1)}
    rows = [r[:7] + (preset.get(i),) * len(LAYOUT_DESTS) + (r[8],) for i, r in enumerate(DATE_ROWS)]
    make_dbf(os.path.join(d, "layouts.dbf"), "; ".join("%s %s" % (n, t) for n, t, _ in cols),
             [r[:-1] + (r[-1] or " ",) for r in rows])
    make_db(os.path.join(d, "layouts.db"), "layouts", [(n, s) for n, _, s in cols],
            [tuple(v.isoformat() if isinstance(v, D) else (None if v == "" else v) for v in r) for r in rows])


# Date texts that are not six plain characters: too short, an accented letter within the parts
# read (so characters and bytes differ there) or after them, and one in the year's place.
ODD_DATE_ROWS = [("1231",), ("ü12319",), ("12ü319",), ("123199ü",), ("0704ü9",)]


def oddates(d):
    make_dbf(os.path.join(d, "oddates.dbf"), "DSTR C(8); DDATE D", [r + (None,) for r in ODD_DATE_ROWS])


# Blank sources among filled ones: DSTR is blank in records 1, 3 and 4, whose destinations hold
# values to keep; NUM is blank in every record.
BLANK_ROWS = [
    ("", D(1990, 3, 4), None, "aaaaaa"),
    ("010299", D(1991, 1, 1), None, ""),
    ("", None, None, "cccccc"),
    ("", D(1993, 5, 6), None, "dddddd"),
    ("123199", None, None, ""),
]


def blanks(d):
    make_dbf(os.path.join(d, "blanks.dbf"), "DSTR C(6); DDATE D; NUM N(6,0); ZSTR C(6)",
             [r[:3] + (r[3] or " ",) for r in BLANK_ROWS])
    make_db(os.path.join(d, "blanks.db"), "blanks", [("DSTR", "TEXT"), ("DDATE", "DATE"), ("NUM", "INTEGER"),
                                                     ("ZSTR", "TEXT")],
            [tuple(v.isoformat() if isinstance(v, D) else (None if v == "" else v) for v in r) for r in BLANK_ROWS])


# Files of the working directory that are not tables to be listed, beside one that is: an
# upper-case .DBF, which is not listed but opens when typed.
def clutter(d):
    for name in ("notes.txt", "old.dbf.bak", "x.db-journal", "dbf"):
        with open(os.path.join(d, name), "w") as f:
            f.write("not a table\n")
    make_dbf(os.path.join(d, "UPPER.DBF"), "DSTR C(6); DDATE D", [("070476", None)])


# Results that do not fit: upper-case "straße" needs seven characters of a C(6) field, and
# some letters change case into ones the file's code page lacks (µ -> Greek capital mu in
# cp1252; ÿ -> Ÿ and Ω -> ω in cp437).
def tight(d):
    make_dbf(os.path.join(d, "tight.dbf"), "WORD C(6)", [("straße",), ("maße",), ("µ-wert",), ("abc",), ("",)])
    make_dbf(os.path.join(d, "tight437.dbf"), "WORD C(6)", [("ÿes",), ("ΩMEGA",), ("Abc",)], codepage="cp437")


# A listed name that does not open: a .dbf file that is not a table.
def broken(d):
    with open(os.path.join(d, "broken.dbf"), "w") as f:
        f.write("not a table\n")


# A table without any write permission, which the host treats as read-only even for a
# privileged user: its edit is refused at once, which shows where a button's cues fall.
def readonly(d):
    path = os.path.join(d, "ro.dbf")
    make_dbf(path, "NAME C(10); AMOUNT N(8,3)", [("ab", 1.005), ("Cd", None)])
    os.chmod(path, 0o444)


def unopenable(d):
    """Listed tables that do not open, each for its own reason: an SQLite file with a damaged
    b-tree page, a .dbf whose language driver byte names no known code page, one whose header
    is damaged (a header length shorter than its field descriptors), and one with a memo field
    whose memo file is missing."""
    path = os.path.join(d, "damaged.db")
    make_db(path, "damaged", [("NAME", "TEXT")], [("name %d %s" % (i, "x" * 200),) for i in range(100)])
    with open(path, "r+b") as f:
        f.seek(2 * 4096 + 20)
        f.write(b"\xff" * 400)
    for stem in ("ldid", "header"):
        make_dbf(os.path.join(d, stem + ".dbf"), "NAME C(10)", [("ann",)])
    with open(os.path.join(d, "ldid.dbf"), "r+b") as f:
        f.seek(29)
        f.write(b"\xee")
    with open(os.path.join(d, "header.dbf"), "r+b") as f:
        f.seek(8)
        f.write((40).to_bytes(2, "little"))
    make_dbf(os.path.join(d, "nomemo.dbf"), "NAME C(10); NOTE M", [("ann", "a memo")])
    os.remove(os.path.join(d, "nomemo.dbt"))


PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"


def dbkinds(d):
    """SQLite tables of kinds beyond the plain one: pics.db with a BLOB column and one declared
    without a type, holding a PNG header, other binary data, a text and a number; keyed.db, a
    WITHOUT ROWID table keyed by a text; linked.db, a symlink to target.db in the folder real."""
    make_db(os.path.join(d, "pics.db"), "pics", [("NAME", "TEXT"), ("DATA", "BLOB"), ("MISC", "")],
            [("one", PNG, PNG), ("two", b"abc", "text value"), ("three", None, 42)])
    path = os.path.join(d, "keyed.db")
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE keyed (CODE TEXT PRIMARY KEY, NAME TEXT) WITHOUT ROWID")
    con.executemany("INSERT INTO keyed VALUES (?, ?)", [("b", "bob smith"), ("a", "ann lee"), ("c", None)])
    con.commit()
    con.close()
    os.makedirs(os.path.join(d, "real"), exist_ok=True)
    make_db(os.path.join(d, "real", "target.db"), "target", [("NAME", "TEXT")], [("ann",), ("Bo",)])
    if os.path.lexists(os.path.join(d, "linked.db")):
        os.remove(os.path.join(d, "linked.db"))
    os.symlink(os.path.join("real", "target.db"), os.path.join(d, "linked.db"))


def foreign(d):
    """Tables as GIS writers leave them, made by those writers themselves:
    gdal.dbf/.shp/.shx/.cpg   ogr2ogr -lco ENCODING=UTF-8 (byte 29 = 0, .cpg "UTF-8"), a NULL number,
                              a field named "Straße"
    gdal437.dbf/.cpg          ogr2ogr -lco ENCODING=CP437
    lo_utf8.dbf               LibreOffice's dBase export in UTF-8 (byte 29 = 0, no .cpg), committed
    lo850.dbf/.cpg            LibreOffice's dBase export in cp850, committed, with a .cpg "850" added
    pyshp.dbf/.shp/.shx       pyshp, UTF-8 and no .cpg, a NULL number
    SHAPE.DBF                 shapelib's dbfcreate/dbfadd (language driver 0x57, cp1252), a NULL number
    zips.dbf                  shapelib again: ZIP N(6) with a NULL and (damaged by hand) "4x6", ZSTR C(7)
    vfp.dbf/.fpt              python3-dbf's Visual FoxPro table in cp1252: a double (B) and a memo
    fox8.dbf/.fpt             python3-dbf's Visual FoxPro table in UTF-8 (language driver 0xF0)
    """
    for n in os.listdir(d):
        if n.split(".")[0] in ("gdal", "gdal437", "lo_utf8", "lo850", "pyshp", "SHAPE", "zips", "vfp", "fox8"):
            os.remove(os.path.join(d, n))
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "gdal.csv")
        with open(csv, "w", encoding="utf-8") as f:
            f.write("x,y,NAME,NUM,Straße\n1,2,MÜLLER straße,2.675,Hauptstraße\n3,4,Zoë ångström,,ÖDE\n")
        for stem, enc in (("gdal", "UTF-8"), ("gdal437", "CP437")):
            subprocess.run(["ogr2ogr", "-f", "ESRI Shapefile", "-lco", "ENCODING=" + enc, "-oo", "AUTODETECT_TYPE=YES",
                            "-oo", "X_POSSIBLE_NAMES=x", "-oo", "Y_POSSIBLE_NAMES=y", os.path.join(tmp, stem + ".shp"),
                            csv], check=True, capture_output=True)
            for ext in (".dbf", ".shp", ".shx", ".cpg"):
                if stem == "gdal" or ext in (".dbf", ".cpg"):
                    shutil.copy(os.path.join(tmp, stem + ext), os.path.join(d, stem + ext))
    # LibreOffice's dBase export (byte 29 is always 0, whatever the character set chosen), as
    # tests/fixtures/libreoffice/make_fixtures.sh made it.
    for stem, made in (("lo_utf8", "names_utf8.dbf"), ("lo850", "names_850.dbf")):
        shutil.copy(os.path.join(LIBREOFFICE, made), os.path.join(d, stem + ".dbf"))
    # A cp850 table without a language driver reads as cp850 only where a .cpg file says so.
    with open(os.path.join(d, "lo850.cpg"), "w") as f:
        f.write("850\n")
    import shapefile
    w = shapefile.Writer(os.path.join(d, "pyshp"), shapeType=shapefile.POINT, encoding="utf-8")
    w.field("NAME", "C", 20)
    w.field("NUM", "N", 8, 3)
    for name, num in (("MÜLLER straße", 1.005), ("ÀÉÎ", None)):
        w.point(1, 2)
        w.record(name, num)
    w.close()
    base = os.path.join(d, "SHAPE")
    subprocess.run(["dbfcreate", base, "-s", "NAME", "20", "-n", "NUM", "8", "2"], check=True)
    for name, num in (("Straße nord", "12.5"), ("ÖDE", "")):
        # dbfcreate marks the table cp1252 (language driver 0x57); dbfadd stores the bytes it is given.
        subprocess.run([b"dbfadd", (base + ".dbf").encode(), name.encode("cp1252"), num.encode()], check=True)
    os.rename(base + ".dbf", base + ".DBF")
    base = os.path.join(d, "zips")
    subprocess.run(["dbfcreate", base, "-n", "ZIP", "6", "0", "-s", "ZSTR", "7"], check=True)
    for z in ("123", "", "456"):
        subprocess.run(["dbfadd", base + ".dbf", z, ""], check=True)
    with open(base + ".dbf", "r+b") as f:  # the third ZIP damaged by hand: not a number
        head = f.read(12)
        hlen, reclen = head[8] | head[9] << 8, head[10] | head[11] << 8
        f.seek(hlen + 2 * reclen + 1)
        f.write(b"   4x6")
    t = dbf.Table(os.path.join(d, "vfp.dbf"), "NAME C(10); RATIO B; NOTE M", codepage="cp1252", dbf_type="vfp")
    t.open(dbf.READ_WRITE)
    for row in (("one", 2.675, "crème brûlée"), ("two", -1.005, ""), ("three", 3.0, "déjà vu")):
        t.append(row)
    t.close()
    t = dbf.Table(os.path.join(d, "fox8.dbf"), "NAME C(20); NOTE M", codepage="utf8", dbf_type="vfp")
    t.open(dbf.READ_WRITE)
    t.append(("straße", "memo"))
    t.close()


# The rows of tests/fixtures/libreoffice's guess.csv: a text for each case button (cp437 and
# cp850 hold all of them, as ISO-8859-1 does), dates as text, numbers to round and to zero-fill
# into a text that holds accents.
GUESS_COLUMNS = [("NAME", "C(20)", "String(20)"), ("CITY", "C(9)", "String(9)"), ("DSTR", "C(6)", "String(6)"),
                 ("NUM", "N(3,0)", "Integer(3)"), ("AMOUNT", "N(6,3)", "Real(6.3)"), ("ZSTR", "C(8)", "String(8)"),
                 ("DDATE", "D", "Date")]
GUESS_ROWS = [
    ("müller straße", "zürich", "010299", 7, 2.675, "zzzzzz", D(1999, 12, 31)),
    ("ñandú", "göteborg", "123129", 12, 1.005, "éèêë", None),
    ("ÿves", "o'hare", "", -3, -2.675, "", D(2000, 2, 29)),
    ("plain words and more", "new york", "022900", 42, None, "abc", None),
    ("ÉLAN ÅSTRÖM", "MALMÖ", "070476", 0, 3.5, "ÄÉ", None),
]


def codepages(d):
    """Tables that declare no code page (byte 29 = 0, no .cpg), each holding GUESS_ROWS:
    guess_437.dbf guess_850.dbf     LibreOffice's dBase export in IBM437, IBM850, ISO-8859-1 and
    guess_88591.dbf guess_utf8.dbf  UTF-8 (the committed files)
    gdal_437.dbf gdal_88591.dbf     ogr2ogr -lco ENCODING=CP437 / ISO-8859-1, the .cpg lost
    and one that declares UTF-8 with an id of its own:
    dbf_utf8.dbf                    python3-dbf, codepage='utf8' (language driver 0xF0)
    """
    for n in ("437", "850", "88591", "utf8"):
        shutil.copy(os.path.join(LIBREOFFICE, "guess_%s.dbf" % n), os.path.join(d, "guess_%s.dbf" % n))
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "guess.csv")
        with open(csv, "w", encoding="utf-8") as f:
            f.write(",".join(c[0] for c in GUESS_COLUMNS) + "\n")
            for r in GUESS_ROWS:
                f.write(",".join("" if v is None else v.isoformat() if isinstance(v, D) else str(v) for v in r) + "\n")
        with open(os.path.join(tmp, "guess.csvt"), "w") as f:
            f.write(",".join(c[2] for c in GUESS_COLUMNS) + "\n")
        for stem, enc in (("gdal_437", "CP437"), ("gdal_88591", "ISO-8859-1")):
            subprocess.run(["ogr2ogr", "-f", "ESRI Shapefile", "-lco", "ENCODING=" + enc,
                            os.path.join(tmp, stem + ".dbf"), csv], check=True, capture_output=True)
            shutil.copy(os.path.join(tmp, stem + ".dbf"), os.path.join(d, stem + ".dbf"))
    make_dbf(os.path.join(d, "dbf_utf8.dbf"), "; ".join("%s %s" % (n, t) for n, t, _ in GUESS_COLUMNS), GUESS_ROWS,
             codepage="utf8")


SETS = {"dates": dates, "names": names, "cases": cases, "empty": empty, "layouts": layouts, "oddates": oddates,
        "blanks": blanks,
        "clutter": clutter, "tight": tight,
        "broken": broken, "readonly": readonly, "foreign": foreign, "codepages": codepages,
        "unopenable": unopenable, "dbkinds": dbkinds}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    for s in sys.argv[2:]:
        for name in (SETS if s == "all" else [s]):
            SETS[name](d)


if __name__ == "__main__":
    main()
