#!/usr/bin/env bash
# Sets up what the demo needs, builds the program, and opens a form on a copy of the bundled
# sample tables. Without a display it says so and replays the form's demo script
# (scripts/demo/FORM.script) headless instead, printing what a user would see and hear.
# Usage: scripts/run-demo.sh [datefmt|fieldfmt|casefmt]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
form=${1:-datefmt}
case $form in
  datefmt | fieldfmt | casefmt) ;;
  *) echo "usage: scripts/run-demo.sh [datefmt|fieldfmt|casefmt]" >&2; exit 2 ;;
esac
build=$here/build-demo
# Only the build and runtime packages, and only the program, its plug-ins and modules: no tests.
FU_SETUP=runtime "$here/scripts/setup.sh" "$build" -DFU_QT=ON -DFU_TESTS=OFF -DFU_BENCH=OFF
cmake --build "$build" --parallel --target fmtutil

# A copy of the samples, so the bundled tables stay as they were committed; removed at the end.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fmtutil-demo.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/work" "$tmp/priv"
cp -r "$here/samples/." "$tmp/work/"
# What a conversion keeps for undo goes with the copied tables: nothing of the demo is left in
# the user's own undo folder once the folder is removed.
export FMTUTIL_UNDO_DIR="$tmp/undo"
run=("$build/bin/fmtutil" "$form" --work "$tmp/work" --priv "$tmp/priv")
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Opening $form on a copy of samples/ ($tmp/work)."
  "${run[@]}"
else
  echo "No display (DISPLAY and WAYLAND_DISPLAY are not set): replaying scripts/demo/$form.script headless."
  echo "Run it from a desktop session to see the window."
  "${run[@]}" --batch "$here/scripts/demo/$form.script"
fi
