#!/bin/bash
# Scale run of the field form: a 1,000,000-record level 3 .dbf (NAME C(30), two or three
# mixed-case words, code page 1252, every 40th record blank) through the Uppercase button in the
# headless front end, under /usr/bin/time -v, three times, each on a fresh copy of the table:
#   none    no sound (the transcript alone says what would be heard);
#   file    --audio FILE.wav: the File backend renders every cue into a WAV file in real time,
#           so its wall time includes the last cue's tail, and the file's length shows how long
#           the run sounded;
#   device  --audio device: SDL's default device (silent where there is none, as on a build
#           machine, which then runs like "none").
# For each run: wall, user and system time, peak resident set size, the per-record cues in the
# transcript (one per record), and a check of every record against the original bytes (read
# directly, not through fmtutil), so that a fast wrong answer does not pass.
#
# usage: bench/upper_million.sh [FMTUTIL] [RECORDS]
#   FMTUTIL  the fmtutil executable (default: build/bin/fmtutil beside this script's parent)
#   RECORDS  the record count (default 1000000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fmtutil=${1:-$here/../build/bin/fmtutil}
records=${2:-1000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/fmtutil-upper.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/work" "$dir/priv"

/usr/bin/python3 - "$here" "$dir/pristine.dbf" "$records" <<'PY'
import sys
sys.path.insert(0, sys.argv.pop(1))
from make_tables import level3_header
path, n = sys.argv[1], int(sys.argv[2])
head = level3_header([("NAME", "C", 30, 0)], n)
words = ["alpha", "Beta", "gAMMA", "délta", "o'neil", "McDonald", "zürich", "Élan", "river", "STONE", "façade"]
with open(path, "wb") as f:
    f.write(head)
    chunk = []
    for i in range(n):
        if i % 40 == 3:
            name = ""
        else:
            k = 2 + i % 2
            name = " ".join(words[(i * 7 + j * 3 + i // 11) % len(words)] for j in range(k))
        chunk.append(b" " + name.encode("cp1252").ljust(30))
        if len(chunk) == 65536:
            f.write(b"".join(chunk))
            chunk = []
    f.write(b"".join(chunk))
    f.write(b"\x1a")
PY
echo "table: $records records, $(stat -c %s "$dir/pristine.dbf") bytes"

cat > "$dir/script" <<'GESTURES'
choose tablelistbox million.dbf
choose fieldlistbox NAME
press Upercase
GESTURES

check() {
  /usr/bin/python3 - "$dir/pristine.dbf" "$dir/work/million.dbf" "$records" <<'PY'
import struct, sys
before, after, n = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), int(sys.argv[3])
count, hdrlen, reclen = struct.unpack_from("<IHH", after, 4)
assert count == n and len(after) == len(before), (count, len(after), len(before))
assert after[32:hdrlen] == before[32:hdrlen], "field descriptors changed"
bad = 0
for i in range(n):
    at = hdrlen + i * reclen
    want = b" " + before[at + 1: at + reclen].decode("cp1252").upper().encode("cp1252")
    if after[at: at + reclen] != want:
        bad += 1
        if bad <= 5:
            print("record %d: %r, expected %r" % (i + 1, after[at: at + reclen], want))
assert after[hdrlen + n * reclen:] == before[hdrlen + n * reclen:], "end of file changed"
print("  check: %d records, %s" % (n, "all as expected" if not bad else "%d wrong" % bad))
sys.exit(1 if bad else 0)
PY
}

status=0
for mode in none file device; do
  cp "$dir/pristine.dbf" "$dir/work/million.dbf"
  rm -f "$dir/priv/"* "$dir/cues.wav"
  audio=()
  case $mode in
    file) audio=(--audio "$dir/cues.wav") ;;
    device) audio=(--audio device) ;;
  esac
  echo "run: $mode ${audio[*]:-}"
  # Standard error holds only what the sound libraries say (ALSA with no card, for one).
  if ! /usr/bin/time -v -o "$dir/time" "$fmtutil" fieldfmt --work "$dir/work" --priv "$dir/priv" \
    --batch "$dir/script" "${audio[@]}" > "$dir/transcript" 2> "$dir/stderr"; then
    echo "  fmtutil failed:"; tail -5 "$dir/stderr"; cat "$dir/time"; exit 1
  fi
  grep -E "Elapsed \(wall clock\)|Maximum resident set size|User time|System time" "$dir/time" | sed 's/^\t*/  /'
  echo "  per-record cues: $(grep -c '/upper.wav"$' "$dir/transcript" || true)"
  grep -E '^(view|error) ' "$dir/transcript" | cut -c1-200 | sed 's/^/  /'
  if [ "$mode" = file ]; then
    /usr/bin/python3 -c 'import sys, soundfile as s; i = s.info(sys.argv[1]); print("  cues.wav: %.1f s at %d Hz" % (i.duration, i.samplerate))' \
      "$dir/cues.wav" 2>/dev/null || echo "  cues.wav: $(stat -c %s "$dir/cues.wav") bytes (16-bit mono, 22050 Hz)"
  fi
  check || status=1
done
exit $status
