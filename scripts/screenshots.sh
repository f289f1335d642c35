#!/usr/bin/env bash
# Takes the screenshots of docs/ (the three forms and a table view after a conversion) on a
# private Xvfb server with the X11 platform, as a user's screen would show them, and copies them
# into docs/. Needs a build with the Qt tests (scripts/setup.sh build -DFU_QT=ON).
# Usage: scripts/screenshots.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target qt_test
# -displayfd: the server picks a free display number and writes it once it is ready.
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb <&3
read -r display <&3
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
shots=$build/screenshots
rm -rf "$shots"
DISPLAY=:$display QT_QPA_PLATFORM=xcb "$build/bin/qt_test" --gtest_filter=FormWindow.Screenshots >/dev/null
for form in datefmt fieldfmt casefmt; do
  cp "$shots/${form}_red.png" "$here/docs/screenshot-$form.png"
done
cp "$shots/table_view.png" "$here/docs/screenshot-table-view.png"
ls -l "$here"/docs/screenshot-*.png
