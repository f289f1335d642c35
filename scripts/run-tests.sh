#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build, the fuzzer for a bounded time, then
# the sanitizer build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$here/scripts/setup.sh" "$here/build" -DFU_QT=ON
# Every C and C++ file as .clang-format lays it out.
(cd "$here" && git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror)
cmake --build "$here/build" --parallel "$jobs"
export QT_QPA_PLATFORM=offscreen
(cd "$here/build" && ctest --output-on-failure --parallel "$jobs" --timeout 900)

# The DBF reader's fuzzer, for a bounded time.
if [ -x "$here/tests/fuzz/run.sh" ]; then
  "$here/tests/fuzz/run.sh" "${FU_FUZZ_SECONDS:-60}"
fi

# Address and undefined-behaviour sanitizers over the same tests (their summary closes the run).
"$here/scripts/setup.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DFU_SANITIZE=ON -DFU_BENCH=OFF
cmake --build "$here/build-asan" --parallel "$jobs"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --parallel "$jobs" --timeout 1800 -LE slow)

