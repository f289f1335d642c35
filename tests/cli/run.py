#!/usr/bin/env python3
"""The command line of fmtutil: its answers and exit statuses before any form runs, and the
`fmtutil undo` subcommand.

Usage: run.py FMTUTIL SAMPLES VERSION
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

fmtutil, samples, version = sys.argv[1:4]
NO_DISPLAY = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": None}
# A display that is not there: a window that tried to open would fail loudly.
DEAD_DISPLAY = {"DISPLAY": ":97", "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": "xcb"}
USAGE = "usage: fmtutil FORM [--work DIR]"
UNDO_USAGE = "usage: fmtutil undo [--work DIR] TABLE"

# (name, arguments, environment changes, exit status, stdout (exact) or None, texts stderr holds,
#  text stderr must not hold). A text stderr holds that ends in a newline is all of stderr's one
#  line.
CASES = [
    ("version", ["--version"], {}, 0, f"fmtutil {version}\n", "", None),
    ("version with more", ["--version", "extra"], {}, 2, "", ["--version takes no other argument", USAGE], None),
    ("work folder missing", ["datefmt", "--work", "/no/such/folder", "--batch", "-"], {}, 2, "",
     "fmtutil: --work /no/such/folder: no such folder\n", None),
    ("work is a file", ["datefmt", "--work", os.path.join(samples, "dates.dbf"), "--batch", "-"], {}, 2, "",
     f"fmtutil: --work {samples}/dates.dbf: not a folder\n", None),
    ("work empty", ["datefmt", "--work", "", "--batch", "-"], {}, 2, "", ["--work needs a value", USAGE], None),
    ("no display", ["datefmt", "--work", samples], NO_DISPLAY, 1, "",
     "fmtutil: no display: set DISPLAY or use --batch\n", "Qt"),
    ("xcb without display", ["datefmt", "--work", samples], dict(NO_DISPLAY, QT_QPA_PLATFORM="xcb"), 1, "",
     "no display: set DISPLAY or use --batch", "Qt"),
    ("unknown form", ["bogus", "--work", samples, "--batch", "-"], {}, 1, "",
     ["form \"bogus\" not found", "the forms installed: casefmt, datefmt, fieldfmt\n", USAGE], None),
    # With a display named, an unknown form is still said on the terminal: no window is tried.
    ("unknown form with a display", ["help", "--work", samples], DEAD_DISPLAY, 1, "",
     ["fmtutil: form \"help\" not found", "the forms installed: casefmt, datefmt, fieldfmt\n", USAGE], "xcb"),
    # A code page must be one a .cpg file could name, from the option or the environment; the
    # option wins.
    ("unknown code page", ["datefmt", "--work", samples, "--batch", "-", "--codepage", "EBCDIC"], {}, 2, "",
     "fmtutil: --codepage EBCDIC: not a code page known (names as a .cpg file holds them: 437, 850, 1252, UTF-8, "
     "ISO-8859-1, ...)\n", None),
    ("unknown code page in the environment", ["datefmt", "--work", samples, "--batch", "-"],
     {"FMTUTIL_DBF_CODEPAGE": "EBCDIC"}, 2, "", "fmtutil: FMTUTIL_DBF_CODEPAGE=EBCDIC: not a code page known", None),
    ("the option wins over the environment",
     ["datefmt", "--work", samples, "--batch", "-", "--codepage", "cp850"], {"FMTUTIL_DBF_CODEPAGE": "EBCDIC"}, 0,
     None, "", "EBCDIC"),
    # Without a sound card the ALSA library would print its failures to find one.
    ("quiet sound device", ["datefmt", "--work", samples, "--batch", "-", "--audio", "device"], {}, 0, None, "",
     "ALSA lib"),
    # Nothing runs (no transcript) when the sound file asked for cannot be written.
    ("sound file not writable", ["datefmt", "--work", samples, "--batch", "-", "--audio", "/no/such/dir/x.wav"],
     {}, 1, "", "fmtutil: --audio: /no/such/dir/x.wav cannot be written\n", None),
    ("undo of no table", ["undo", "--work", samples, "nosuch.dbf"], {}, 1, "",
     "fmtutil undo: There is no table \"nosuch.dbf\".\n", None),
    ("undo with nothing kept", ["undo", "--work", samples, "names.dbf"], {}, 1, "",
     "fmtutil undo: There is nothing to undo for table \"names.dbf\".\n", None),
    ("undo list of a missing folder", ["undo", "--list", "--work", "/no/such/folder"], {}, 2, "",
     ["fmtutil undo: --work /no/such/folder: no such folder\n", UNDO_USAGE], None),
    ("undo list of a file", ["undo", "--list", "--work", os.path.join(samples, "dates.dbf")], {}, 2, "",
     ["not a folder\n", UNDO_USAGE], None),
    ("run with an unknown button", ["run", "fieldfmt", "names.dbf", "NAME", "Bogus", "--work", samples], {}, 2, "",
     ["fmtutil run: fieldfmt has no button \"Bogus\" (fmtutil run fieldfmt --list names them)\n", "usage: fmtutil run"],
     None),
    ("run with a destination the form lacks", ["run", "fieldfmt", "names.dbf", "NAME", "Upercase", "--dest", "X"], {},
     2, "", ["fmtutil run: fieldfmt has no destination field\n", "usage: fmtutil run"], None),
    ("run of an unknown form", ["run", "bogus", "--list"], {}, 1, "", "fmtutil run: form \"bogus\" not found", None),
    ("run with too few words", ["run", "datefmt", "dates.dbf"], {}, 2, "", "a form, a table, a field and a button",
     None),
    ("run list", ["run", "datefmt", "--list"], {}, 0, None, "", None),
    ("undo with two tables", ["undo", "a.dbf", "b.dbf"], {}, 2, "",
     ["fmtutil undo: one table at a time\n", UNDO_USAGE], None),
]


def run(args, env_changes=None, stdin="", user=None):
    env = dict(os.environ)
    for k, v in (env_changes or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return subprocess.run((user or []) + [fmtutil, *args], input=stdin, capture_output=True, text=True, env=env,
                          timeout=60)


failures = 0


def report(name, problems):
    global failures
    print(("FAIL " if problems else "ok   ") + name + ("".join("\n     " + x for x in problems)))
    failures += bool(problems)


with tempfile.TemporaryDirectory() as tmp:
    priv = os.path.join(tmp, "priv")
    os.mkdir(priv)
    os.environ["FMTUTIL_UNDO_DIR"] = os.path.join(tmp, "undo")
    for name, args, env_changes, status, out, err_has, err_hasnt in CASES:
        if args[0] not in ("undo", "run", "--version"):
            args = args + ["--priv", priv]
        p = run(args, env_changes)
        problems = []
        if p.returncode != status:
            problems.append(f"exit {p.returncode}, expected {status}")
        if out is not None and p.stdout != out:
            problems.append(f"stdout {p.stdout!r}, expected {out!r}")
        for has in [err_has] if isinstance(err_has, str) else err_has:
            if has not in p.stderr:
                problems.append(f"stderr {p.stderr!r} lacks {has!r}")
        if err_hasnt and err_hasnt in p.stderr:
            problems.append(f"stderr {p.stderr!r} holds {err_hasnt!r}")
        if isinstance(err_has, str) and err_has.endswith("\n") and p.stderr.count("\n") != 1:
            problems.append(f"stderr {p.stderr!r} is not one line")
        report(name, problems)

    # `undo --list --work DIR`: DIR's tables alone; a state whose table is gone is dropped, said
    # once. Every line the command says (not the listing) has the one prefix.
    works = {w: os.path.join(tmp, w) for w in ("a", "b")}
    for w in works.values():
        shutil.copytree(samples, w)
    script = "choose tablelistbox {}\nchoose fieldlistbox NAME\npress Upercase\n"
    for w in works.values():
        for table in ("names.dbf", "names.db"):
            run(["fieldfmt", "--work", w, "--priv", priv, "--batch", "-"], stdin=script.format(table))
    os.remove(os.path.join(works["a"], "names.db"))
    problems = []
    first = run(["undo", "--list", "--work", works["a"]])
    again = run(["undo", "--list", "--work", works["a"]])
    every = run(["undo", "--list"])
    listed = lambda p: [l.split("  ")[-1] for l in p.stdout.splitlines()[:-1]]
    if first.returncode != 0 or listed(first) != [os.path.join(works["a"], "names.dbf")]:
        problems.append(f"--list --work a: {first.returncode} {first.stdout!r}")
    if first.stderr != f"fmtutil undo: dropped what was kept for a table that is gone: {works['a']}/names.db\n":
        problems.append(f"the drop is not said once: {first.stderr!r}")
    if again.stderr or listed(again) != listed(first):
        problems.append(f"the second listing: {again.stderr!r} {again.stdout!r}")
    if sorted(listed(every)) != sorted([os.path.join(works["a"], "names.dbf")] +
                                       [os.path.join(works["b"], t) for t in ("names.dbf", "names.db")]):
        problems.append(f"--list without --work: {every.stdout!r}")
    for args in (["names.dbf"], ["names.dbf"], ["--forget", "names.dbf"], ["--forget", "names.dbf"]):
        p = run(["undo", "--work", works["b"], *args])
        for line in (p.stdout + p.stderr).splitlines():
            if not line.startswith("fmtutil undo: "):
                problems.append(f"undo {' '.join(args)}: a line without the prefix: {line!r}")
    report("undo list, drop and prefix", problems)

    # `fmtutil run` makes the gestures of the script it stands for: the same transcript, the same
    # table after it (a name or a caption for the button; the destination of datefmt).
    problems = []
    lists = {f: run(["run", f, "--list"]).stdout for f in ("datefmt", "fieldfmt", "casefmt")}
    for f, line in (("datefmt", 'DateConversion1  "Date from String (ddmmyy)"'),
                    ("fieldfmt", 'LowerCase1  "First character uppercase"'), ("casefmt", 'Upercase    "Uppercase"')):
        if line not in lists[f].splitlines():
            problems.append(f"run {f} --list lacks {line!r}: {lists[f]!r}")
    RUNS = [
        ("datefmt", "dates.dbf", "MMDDYY", "DateConversion", "DDATE", "DateConversion"),
        ("datefmt", "dates.db", "NUM", "FillWithZeros", "ZSTR", "Fill with leading zeros(6 digits total)"),
        ("fieldfmt", "names.dbf", "NAME", "LowerCase1", None, "first character uppercase"),
        ("fieldfmt", "names.db", "AMOUNT", "LowerCase2", None, "LowerCase2"),
        ("casefmt", "people.dbf", "FULLNAME", "Upercase", None, "Uppercase"),
        ("fieldfmt", "names.dbf", "NOSUCH", "Upercase", None, "Upercase"),  # the script's error, the same
    ]
    for n, (form, table, field, button, dest, given) in enumerate(RUNS):
        by_script, by_run = os.path.join(tmp, f"s{n}"), os.path.join(tmp, f"r{n}")
        shutil.copytree(samples, by_script)
        shutil.copytree(samples, by_run)
        script = f"choose tablelistbox {table}\nchoose fieldlistbox {field}\n"
        script += f"choose Destination {dest}\n" if dest else ""
        script += f"press {button}\n"
        s = run([form, "--work", by_script, "--priv", priv, "--batch", "-"], stdin=script)
        r = run(["run", form, table, field, given, "--work", by_run, "--priv", priv] + (["--dest", dest] if dest else []))
        what = f"run {form} {table} {field} {given!r}"
        if (r.returncode, r.stdout) != (s.returncode, s.stdout) or "view " not in s.stdout and s.returncode == 0:
            problems.append(f"{what}: exit {r.returncode} {r.stdout!r}, the script's: {s.returncode} {s.stdout!r}")
        if r.stderr.replace("fmtutil run:", "script line 2:") != s.stderr:
            problems.append(f"{what}: stderr {r.stderr!r}, the script's {s.stderr!r}")
        with open(os.path.join(by_script, table), "rb") as a, open(os.path.join(by_run, table), "rb") as b:
            if a.read() != b.read():
                problems.append(f"{what}: the table is not as the script left it")
    report("run is its four gestures", problems)

    # A working folder the process cannot read: its table list is empty, and the host says why,
    # once. Root reads every folder, so the program runs as nobody there.
    user = None
    if os.geteuid() == 0:
        if shutil.which("setpriv"):
            nobody = pwd.getpwnam("nobody")
            user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        else:
            print("skip unreadable folder: running as root without setpriv, every folder is readable")
    if os.geteuid() != 0 or user:
        shared = tempfile.mkdtemp(dir="/tmp")
        try:
            os.chmod(shared, 0o755)
            hidden, its_priv = os.path.join(shared, "work"), os.path.join(shared, "priv")
            shutil.copytree(samples, hidden)
            os.mkdir(its_priv)
            if user:
                os.chown(its_priv, nobody.pw_uid, nobody.pw_gid)
            os.chmod(hidden, 0o311)  # searchable, not readable
            p = run(["datefmt", "--work", hidden, "--priv", its_priv, "--batch", "-"],
                    {"FMTUTIL_UNDO_DIR": os.path.join(its_priv, "undo")},
                    "drop tablelistbox\nshow list tablelistbox.tableList\n", user)
            want = f'error "The folder \\"{hidden}\\" cannot be read: permission denied."'
            lines = p.stdout.splitlines()
            problems = []
            if p.returncode != 0 or lines.count(want) != 1 or "= list tablelistbox.tableList 0" not in lines:
                problems.append(f"exit {p.returncode}: {p.stdout!r} {p.stderr!r}")
            report("unreadable working folder", problems)
        finally:
            os.chmod(os.path.join(shared, "work"), 0o755)
            shutil.rmtree(shared)
sys.exit(1 if failures else 0)
