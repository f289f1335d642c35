#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build, clang-tidy over every source, the
# fuzz targets for a bounded time, then the sanitizer build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# The test server each build's tests start (tests/postgres/server.sh) is stopped however the run
# ends, also when ctest itself is interrupted before its cleanup.
trap '"$here/tests/postgres/server.sh" stop "$here/build/pg-test"; "$here/tests/postgres/server.sh" stop "$here/build-asan/pg-test"' EXIT
"$here/scripts/setup.sh" "$here/build" -DFU_QT=ON
# Every C and C++ file as .clang-format lays it out.
(cd "$here" && git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror)
cmake --build "$here/build" --parallel "$jobs"
export QT_QPA_PLATFORM=offscreen
(cd "$here/build" && ctest --output-on-failure --parallel "$jobs" --timeout 900)

# .clang-tidy's checks over every source, with the release build's compile commands.
"$here/scripts/run-clang-tidy.sh" "$here/build" "$jobs"

# The fuzz targets (DBF reader, both drivers' edit paths, gesture parser), side by side for a
# bounded time each.
"$here/tests/fuzz/run.sh" "${FU_FUZZ_SECONDS:-60}"

# Address and undefined-behaviour sanitizers over the same tests (their summary closes the run).
"$here/scripts/setup.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DFU_SANITIZE=ON -DFU_BENCH=OFF
cmake --build "$here/build-asan" --parallel "$jobs"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --parallel "$jobs" --timeout 1800 -LE slow)

