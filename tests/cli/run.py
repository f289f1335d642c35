#!/usr/bin/env python3
"""The command line of fmtutil: its answers and exit statuses before any form runs.

Usage: run.py FMTUTIL SAMPLES VERSION
"""
import os
import subprocess
import sys
import tempfile

fmtutil, samples, version = sys.argv[1:4]
NO_DISPLAY = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": None}

# (name, arguments, environment changes, exit status, stdout (exact) or None, text stderr holds,
#  text stderr must not hold)
CASES = [
    ("version", ["--version"], {}, 0, f"fmtutil {version}\n", "", None),
    ("work folder missing", ["datefmt", "--work", "/no/such/folder", "--batch", "-"], {}, 2, "",
     "--work /no/such/folder: no such folder", None),
    ("work is a file", ["datefmt", "--work", os.path.join(samples, "dates.dbf"), "--batch", "-"], {}, 2, "",
     "no such folder", None),
    ("no display", ["datefmt", "--work", samples], NO_DISPLAY, 1, "",
     "fmtutil: no display: set DISPLAY or use --batch\n", "Qt"),
    ("xcb without display", ["datefmt", "--work", samples], dict(NO_DISPLAY, QT_QPA_PLATFORM="xcb"), 1, "",
     "no display: set DISPLAY or use --batch", "Qt"),
    ("unknown form", ["bogus", "--work", samples, "--batch", "-"], {}, 1, "",
     "the forms installed: casefmt, datefmt, fieldfmt\n", None),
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
]

failures = 0
with tempfile.TemporaryDirectory() as priv:
    for name, args, env_changes, status, out, err_has, err_hasnt in CASES:
        env = dict(os.environ)
        for k, v in env_changes.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        p = subprocess.run([fmtutil, *args, "--priv", priv], input="", capture_output=True, text=True, env=env,
                           timeout=60)
        problems = []
        if p.returncode != status:
            problems.append(f"exit {p.returncode}, expected {status}")
        if out is not None and p.stdout != out:
            problems.append(f"stdout {p.stdout!r}, expected {out!r}")
        if err_has not in p.stderr:
            problems.append(f"stderr {p.stderr!r} lacks {err_has!r}")
        if err_hasnt and err_hasnt in p.stderr:
            problems.append(f"stderr {p.stderr!r} holds {err_hasnt!r}")
        if err_has.endswith("\n") and p.stderr.count("\n") != 1:
            problems.append(f"stderr {p.stderr!r} is not one line")
        print(("FAIL " if problems else "ok   ") + name + ("".join("\n     " + x for x in problems)))
        failures += bool(problems)
sys.exit(1 if failures else 0)
