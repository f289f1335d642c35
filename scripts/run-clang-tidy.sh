#!/usr/bin/env bash
# Runs clang-tidy (the repository's .clang-tidy) over every C and C++ source that git tracks,
# with the compile commands of BUILD_DIR (configured with -DFU_QT=ON so that every source is
# compiled there), JOBS files at a time. A tracked source that the build does not compile is an
# error too, so that no file escapes the check. Prints the findings of each failing file.
# Usage: scripts/run-clang-tidy.sh [BUILD_DIR] [JOBS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
jobs=${2:-$(nproc)}
tidy=$(command -v clang-tidy || command -v clang-tidy-14) || { echo "run-clang-tidy: no clang-tidy (scripts/setup.sh installs it)" >&2; exit 2; }

cd "$here"
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "run-clang-tidy: no $db (configure the build first)" >&2; exit 2; }
mapfile -t sources < <(git ls-files '*.cpp' '*.c')
missing=()
for s in "${sources[@]}"; do
  grep -q -F "\"file\": \"$here/$s\"" "$db" || missing+=("$s")
done
if ((${#missing[@]})); then
  echo "run-clang-tidy: not compiled in $build, so not checked: ${missing[*]}" >&2
  exit 2
fi
# g++'s warning options that clang does not know are not findings; -Wthread-safety checks the
# locking annotations (host/src/base/thread_safety.h).
printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 1 sh -c '
  out=$("$1" -p "$2" --quiet --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wthread-safety "$3" 2>&1) || { printf "%s\n" "$out"; exit 1; }
' sh "$tidy" "$build" || { echo "run-clang-tidy: findings above" >&2; exit 1; }
echo "clang-tidy: ${#sources[@]} sources clean"
