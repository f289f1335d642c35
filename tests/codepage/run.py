#!/usr/bin/python3
"""Every conversion button on .dbf tables that declare no code page, and on one that declares
UTF-8 with python3-dbf's language driver 0xF0 (tests/make_tables.py, set "codepages"), each
button on a fresh copy of the table, without and with the code page named (--codepage, or
FMTUTIL_DBF_CODEPAGE). After every button the table is read back by dbfread and by ogrinfo in
its true code page, and checked against a model of the button:

- where fmtutil only assumes cp1252 (no code page declared or named, text not UTF-8), no byte
  at or above 0x80 changes: a text beyond ASCII that the button would change keeps its value,
  and the refusal names the remedy;
- where the code page is known (declared, named, or UTF-8 found in the text), a case button
  makes the change right in that code page (or refuses a value that does not fit);
- every field the button does not write is as it was.

usage: run.py FMTUTIL
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_TABLES = os.path.join(HERE, "..", "make_tables.py")
REFUSAL = "the table does not name its code page (cp1252 is only assumed)"

# file, its code page (Python's name), GDAL's name for it, the name given to --codepage, and
# whether fmtutil knows the code page without being told (declared, or UTF-8 in the text).
TABLES = [
    ("guess_437.dbf", "cp437", "CP437", "437", False),
    ("guess_850.dbf", "cp850", "CP850", "IBM850", False),
    ("guess_88591.dbf", "latin-1", "ISO-8859-1", "ISO-8859-1", False),
    ("guess_utf8.dbf", "utf-8", "UTF-8", "UTF-8", True),
    ("gdal_437.dbf", "cp437", "CP437", "CP437", False),
    ("gdal_88591.dbf", "latin-1", "ISO-8859-1", "88591", False),
    ("dbf_utf8.dbf", "utf-8", "UTF-8", "1252", True),  # declared: the named code page is not used
]


def firstcap(s):
    """The first letter of each word in title case; a word is a run of letters, digits and
    apostrophes (combining marks stay with their letter)."""
    out, in_word = [], False
    for ch in s:
        letter, digit = ch.isalpha(), ch.isdigit()
        if letter or digit or ch in "'\u2019" or (in_word and unicodedata.category(ch).startswith("M")):
            out.append(ch.title() if letter and not in_word else ch)
            in_word = True
        else:
            out.append(ch)
            in_word = False
    return "".join(out)


# form, button, field, destination (None: the field itself), the model of its change of a text
# (None: the button writes no text the model knows; its field is only checked where the code
# page is assumed).
BUTTONS = [
    ("fieldfmt", "Upercase", "NAME", None, str.upper),
    ("fieldfmt", "LowerCase", "CITY", None, str.lower),
    ("fieldfmt", "LowerCase1", "NAME", None, firstcap),
    ("fieldfmt", "LowerCase2", "AMOUNT", None, None),
    ("fieldfmt", "LowerCase3", "AMOUNT", None, None),
    ("casefmt", "Upercase", "CITY", None, str.upper),
    ("casefmt", "LowerCase", "NAME", None, str.lower),
    ("casefmt", "LowerCase1", "CITY", None, firstcap),
    ("datefmt", "DateConversion", "DSTR", "DDATE", None),
    ("datefmt", "FillWithZeros", "NUM", "ZSTR", None),
]


def script(form, table, field, dest, button):
    lines = ["clear tablelistbox", "type tablelistbox " + table, "leave"] if form == "casefmt" else [
        "choose tablelistbox " + table]
    lines.append("choose fieldlistbox " + field)
    if dest:
        lines.append("choose Destination " + dest)
    lines.append("press " + button)
    return "\n".join(lines) + "\n"


def dbfread_rows(path, encoding):
    import dbfread
    t = dbfread.DBF(path, encoding=encoding, char_decode_errors="strict")
    return [dict(r) for r in t], {f.name: f for f in t.fields}


def ogrinfo_texts(path, gdal_encoding, fields):
    """The text fields of each record as ogrinfo reads them in the table's code page."""
    out = subprocess.run(["ogrinfo", "-q", "-al", "-oo", "ENCODING=" + gdal_encoding, path], capture_output=True,
                         check=True).stdout.decode("utf-8")
    rows = []
    for line in out.split("\n"):
        line = line.strip()
        if line.startswith("OGRFeature("):
            rows.append({})
        for f in fields:
            head = f + " (String) = "
            if line == head + "(null)":
                line = head
            if line.startswith(head):
                rows[-1][f] = line[len(head):]

    return rows


def records(path):
    """The record bytes (after the header) of a table."""
    with open(path, "rb") as f:
        data = f.read()
    return data[data[8] | data[9] << 8:]


def check(work, orig, table, encoding, gdal_encoding, known, button, transcript):
    form, name, field, dest, model = button
    target = dest or field
    path, before_path = os.path.join(work, table), os.path.join(orig, table)
    rows, fields = dbfread_rows(path, encoding)
    old, _ = dbfread_rows(before_path, encoding)
    texts = [n for n, f in fields.items() if f.type == "C"]
    problems = []
    assumed = not known
    if assumed:
        a, b = records(before_path), records(path)
        changed = [i for i in range(min(len(a), len(b))) if a[i] != b[i] and (a[i] >= 0x80 or b[i] >= 0x80)]
        if len(a) != len(b) or changed:
            problems.append("bytes beyond ASCII changed at %r" % changed[:8])
    refused_for_code_page = False
    for i, (r, o) in enumerate(zip(rows, old)):
        for n in fields:
            if n != target and r[n] != o[n]:
                problems.append("record %d: %s changed from %r to %r" % (i + 1, n, o[n], r[n]))
        if fields[target].type != "C":
            continue
        if assumed and not o[target].isascii():
            if r[target] != o[target]:
                problems.append("record %d: %s beyond ASCII changed: %r -> %r" % (i + 1, target, o[target], r[target]))
            refused_for_code_page = refused_for_code_page or (model is None or model(o[target]) != o[target])
        if model is not None:
            want = model(o[target])
            try:
                fits = len(want.encode(encoding)) <= fields[target].length
            except UnicodeEncodeError:
                fits = False
            if not fits or (assumed and not (want.isascii() and o[target].isascii())):
                want = o[target]
            if r[target] != want:
                problems.append("record %d: %s is %r, expected %r" % (i + 1, target, r[target], want))
    if refused_for_code_page != (REFUSAL in transcript):
        problems.append("the code page's refusal %s" % ("is missing" if refused_for_code_page else "was not expected"))
    for i, (r, g) in enumerate(zip(rows, ogrinfo_texts(path, gdal_encoding, texts))):
        for n in texts:
            if g.get(n, "") != r[n]:
                problems.append("record %d: ogrinfo reads %s as %r, dbfread as %r" % (i + 1, n, g.get(n), r[n]))
    return problems


def main():
    fmtutil = sys.argv[1]
    failed = passed = 0
    with tempfile.TemporaryDirectory(prefix="fmtutil-codepage-") as tmp:
        orig = os.path.join(tmp, "orig")
        subprocess.run(["/usr/bin/python3", MAKE_TABLES, orig, "codepages"], check=True)
        for table, encoding, gdal_encoding, named, known in TABLES:
            for button in BUTTONS:
                for how in ("assumed", "--codepage", "FMTUTIL_DBF_CODEPAGE"):
                    if how == "FMTUTIL_DBF_CODEPAGE" and button[1] != "Upercase":
                        continue
                    work, priv = os.path.join(tmp, "work"), os.path.join(tmp, "priv")
                    for d in (work, priv):
                        shutil.rmtree(d, ignore_errors=True)
                        os.mkdir(d)
                    shutil.copy(os.path.join(orig, table), work)
                    env = dict(os.environ, FMTUTIL_UNDO="off")
                    env.pop("FMTUTIL_DBF_CODEPAGE", None)
                    args = [fmtutil, button[0], "--work", work, "--priv", priv, "--batch", "-"]
                    if how == "--codepage":
                        args += ["--codepage", named]
                    elif how == "FMTUTIL_DBF_CODEPAGE":
                        env[how] = named
                    p = subprocess.run(args, input=script(button[0], table, button[2], button[3], button[1]).encode(),
                                       capture_output=True, env=env, timeout=60)
                    out = p.stdout.decode("utf-8", "replace")
                    problems = [] if p.returncode == 0 else ["exit status %d: %s" % (p.returncode, p.stderr.decode())]
                    if not problems:
                        problems = check(work, orig, table, encoding, gdal_encoding, known or how != "assumed",
                                         button, out)
                    what = "%s %s %s %s (%s)" % (table, button[0], button[1], button[2], how)
                    if problems:
                        failed += 1
                        print("FAIL " + what + "".join("\n  " + x for x in problems) + "\n  transcript:\n    " +
                              out.replace("\n", "\n    "))
                    else:
                        passed += 1
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
