#!/bin/bash
# Scale run of the date form: a 1,000,000-record level 3 .dbf (DSTR C(6) in mmddyy layout,
# every 50th record blank, so 20,000 blank sources, each of which shows a message; DDATE D
# blank) converted by the mmddyy button in the headless front end, under /usr/bin/time -v.
# Prints the wall time and peak resident set size, then checks the table with a reader of its
# own (the record bytes read directly) so that a fast wrong answer does not pass.
#
# usage: bench/datefmt_million.sh [FMTUTIL] [RECORDS]
#   FMTUTIL  the fmtutil executable (default: build/bin/fmtutil beside this script's parent)
#   RECORDS  the record count (default 1000000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fmtutil=${1:-$here/../build/bin/fmtutil}
records=${2:-1000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/fmtutil-million.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/work" "$dir/priv"

/usr/bin/python3 - "$here" "$dir/work/million.dbf" "$records" <<'PY'
import sys
sys.path.insert(0, sys.argv.pop(1))
from make_tables import level3_header
path, n = sys.argv[1], int(sys.argv[2])
head = level3_header([("DSTR", "C", 6, 0), ("DDATE", "D", 8, 0)], n)
blank_date = b" " * 8
with open(path, "wb") as f:
    f.write(head)
    chunk = []
    for i in range(n):
        if i % 50 == 7:
            src = b"      "
        else:
            src = b"%02d%02d%02d" % (1 + i % 12, 1 + i % 28, i % 100)
        chunk.append(b" " + src + blank_date)
        if len(chunk) == 65536:
            f.write(b"".join(chunk))
            chunk = []
    f.write(b"".join(chunk))
    f.write(b"\x1a")
PY
blanks=$(( (records + 42) / 50 ))
echo "table: $records records, $blanks blank sources, $(stat -c %s "$dir/work/million.dbf") bytes"

cat > "$dir/script" <<'GESTURES'
choose tablelistbox million.dbf
choose fieldlistbox DSTR
choose Destination DDATE
press DateConversion
GESTURES

/usr/bin/time -v -o "$dir/time" "$fmtutil" datefmt --work "$dir/work" --priv "$dir/priv" --batch "$dir/script" \
  > "$dir/transcript"
grep -E "Elapsed \(wall clock\)|Maximum resident set size|User time|System time" "$dir/time"
messages=$(grep -c '^message "Date error"' "$dir/transcript" || true)
echo "blank-source messages: $messages"
grep -E '^(view|error) ' "$dir/transcript" | cut -c1-200

/usr/bin/python3 - "$dir/work/million.dbf" "$records" "$messages" <<'PY'
import struct, sys
path, n, messages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "rb") as f:
    data = f.read()
count, hdrlen, reclen = struct.unpack_from("<IHH", data, 4)
assert count == n, count
bad = 0
for i in range(n):
    rec = data[hdrlen + i * reclen: hdrlen + (i + 1) * reclen]
    src, got = rec[1:7], rec[7:15]
    if i % 50 == 7:
        want = b" " * 8
    else:
        m, d, y = int(src[0:2]), int(src[2:4]), int(src[4:6])
        want = b"%04d%02d%02d" % (1900 + y if y >= 30 else 2000 + y, m, d)
        assert src == b"%02d%02d%02d" % (1 + i % 12, 1 + i % 28, i % 100), (i, src)
    if got != want:
        bad += 1
        if bad <= 5:
            print("record %d: DDATE %r, expected %r" % (i + 1, got, want))
blanks = sum(1 for i in range(n) if i % 50 == 7)
assert messages == blanks, (messages, blanks)
print("check: %d records, %s" % (n, "all as expected" if not bad else "%d wrong" % bad))
sys.exit(1 if bad else 0)
PY
