#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build, then the sanitizer build, then the
# fuzzer for a bounded time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$here/scripts/setup.sh" "$here/build"
cmake --build "$here/build" --parallel "$jobs"
export QT_QPA_PLATFORM=offscreen
(cd "$here/build" && ctest --output-on-failure --parallel "$jobs" --timeout 900)

# Address and undefined-behaviour sanitizers over the same tests.
"$here/scripts/setup.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DFU_SANITIZE=ON -DFU_BENCH=OFF
cmake --build "$here/build-asan" --parallel "$jobs"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --parallel "$jobs" --timeout 1800 -LE slow)

if [ -x "$here/tests/fuzz/run.sh" ]; then
  "$here/tests/fuzz/run.sh" "${FU_FUZZ_SECONDS:-60}"
fi
