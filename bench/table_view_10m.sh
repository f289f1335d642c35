#!/usr/bin/env bash
# The desktop table view opened on a 10,000,000-record .dbf (offscreen): the time to its first
# painted rows (table_view_bench, in-process, medians of repetitions with their spread) and the
# peak RSS of the whole process. Targets: under 100 ms, at most 64 MiB.
# Usage: bench/table_view_10m.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fmtutil-view10m.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$tmp/big.dbf" <<'PY'
import struct, sys
n = 10_000_000
head = bytearray(32)
head[0] = 3
head[1:4] = bytes([124, 1, 1])
struct.pack_into("<IHH", head, 4, n, 32 + 64 + 1, 15)
head[29] = 3
def field(name, kind, length):
    f = bytearray(32)
    f[:len(name)] = name.encode()
    f[11] = ord(kind)
    f[16] = length
    return f
with open(sys.argv[1], "wb") as out:
    out.write(head + field("DSTR", "C", 6) + field("DDATE", "D", 8) + b"\r")
    for _ in range(n // 100000):
        out.write(b" 010299        " * 100000)
    out.write(b"\x1a")
PY
export QT_QPA_PLATFORM=offscreen
"$build/bin/table_view_bench" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true "$tmp/big.dbf" |
  grep -E "median|stddev"
/usr/bin/time -f "peak RSS %M KiB" "$build/bin/table_view_bench" --benchmark_min_time=0 "$tmp/big.dbf" 2>&1 >/dev/null |
  grep "peak RSS"
