#!/usr/bin/env bash
# Builds the DBF fuzzer with clang (libFuzzer, address and undefined-behaviour sanitizers) and
# runs it for SECONDS (default 60) over the committed corpus of damaged files.
# Usage: tests/fuzz/run.sh [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=${FU_FUZZ_BUILD:-$root/build-fuzz}
cxx=${CXX_FUZZ:-$(command -v clang++ || command -v clang++-14)}
mkdir -p "$out"
src=(host/src/dbf_fuzz.cpp host/src/dbf_driver.cpp host/src/dbf_format.cpp host/src/dbf_memo.cpp
     host/src/dbf_file.cpp host/src/periodic_sync.cpp host/src/value.cpp host/src/value_functions.cpp)
objs=()
for s in "${src[@]}"; do
  o="$out/$(basename "$s" .cpp).o"
  if [ ! -f "$o" ] || [ "$root/$s" -nt "$o" ] || [ -n "$(find "$root/host/src" "$root/host/include" -name '*.h' -newer "$o")" ]; then
    "$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
      -I"$root/host/include" -c "$root/$s" -o "$o"
  fi
  objs+=("$o")
done
"$cxx" -fsanitize=fuzzer,address,undefined -pthread "${objs[@]}" -licuuc -o "$out/dbf_fuzz"
work="$out/corpus"
mkdir -p "$work"
cp -n "$here"/corpus/* "$work"/ 2>/dev/null || true
ASAN_OPTIONS=detect_leaks=1 "$out/dbf_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$work" "$here/corpus"
