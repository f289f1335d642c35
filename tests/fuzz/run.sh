#!/usr/bin/env bash
# Builds the fuzz targets (CMake, -DFU_FUZZ=ON: clang, libFuzzer, address and undefined-behaviour
# sanitizers) and runs them side by side for SECONDS each (default 60): the DBF reader, the edit
# path of each driver, and the gesture parser. Each starts from its committed corpus (and the
# edit targets also from the test tables of tests/make_tables.py); a failing input is left in
# BUILD/artifacts and fails the run.
# Usage: tests/fuzz/run.sh [SECONDS]   (FU_FUZZ_BUILD: the build directory, default build-fuzz)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=${FU_FUZZ_BUILD:-$root/build-fuzz}
cc=$(command -v clang || command -v clang-14)
cxx=$(command -v clang++ || command -v clang++-14)
CC=$cc CXX=$cxx cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFU_FUZZ=ON -DFU_QT=OFF \
  -DFU_TESTS=OFF -DFU_BENCH=OFF >/dev/null
cmake --build "$out" --parallel "$(nproc)" --target fuzz_targets

tables="$out/tables"
rm -rf "$tables" && mkdir -p "$tables"
/usr/bin/python3 "$root/tests/make_tables.py" "$tables" all >/dev/null

# target  committed corpus  extra seeds
runs=(
  "dbf_read_fuzz corpus"
  "dbf_edit_fuzz corpus dbf"
  "sqlite_edit_fuzz corpus_db db"
  "gestures_fuzz corpus_gestures"
)
mkdir -p "$out/artifacts"
pids=()
for run in "${runs[@]}"; do
  read -r target seeds ext <<<"$run"
  work="$out/corpus/$target"
  mkdir -p "$work"
  cp -n "$here/$seeds"/* "$work"/ 2>/dev/null || true
  if [ -n "${ext:-}" ]; then
    for t in "$tables"/*."$ext"; do cp -n "$t" "$work/table_$(basename "$t")"; done
  fi
  ASAN_OPTIONS=detect_leaks=1 "$out/bin/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/artifacts/$target-" "$work" \
    >"$out/$target.log" 2>&1 &
  pids+=("$!:$target")
done
failed=0
for p in "${pids[@]}"; do
  if wait "${p%%:*}"; then
    echo "fuzz: ${p#*:} clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/${p#*:}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: ${p#*:} FAILED; its log:" && tail -n 60 "$out/${p#*:}.log"
    failed=1
  fi
done
exit "$failed"
