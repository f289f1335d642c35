#!/usr/bin/env bash
# Sets up, builds and opens a form on the bundled sample tables.
# Usage: scripts/run-demo.sh [datefmt|fieldfmt|casefmt]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
form=${1:-datefmt}
"$here/scripts/setup.sh" "$here/build" -DFU_QT=ON
cmake --build "$here/build" --parallel
# Work on a copy, so the samples stay as they were committed.
work=$(mktemp -d "${TMPDIR:-/tmp}/fmtutil-samples.XXXXXX")
cp -r "$here/samples/." "$work/"
echo "Working directory: $work"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the form under Xvfb (DISPLAY=:99)."
  Xvfb :99 -screen 0 1280x800x24 >/dev/null 2>&1 &
  export DISPLAY=:99
  sleep 1
fi
exec "$here/build/bin/fmtutil" "$form" --work "$work"
