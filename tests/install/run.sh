#!/usr/bin/env bash
# An install as a user gets it: `cmake --install` into a fresh prefix, the build and source trees
# hidden (a private mount namespace with an empty tmpfs over each, where the system allows it),
# then the installed fmtutil runs headless on copies of the samples: the plug-ins, the private
# libraries and the cues are found in PREFIX/lib/fmtutil. Where lintian is installed, the .deb
# is built with CPack and must pass it without errors.
# Usage: run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fmtutil-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/usr

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/fmtutil lib/fmtutil/libfu_host.so lib/fmtutil/datefmt.so \
         lib/fmtutil/fieldfmt.so lib/fmtutil/casefmt.so lib/fmtutil/fmtutil-sound.so lib/fmtutil/backup.wav \
         share/man/man1/fmtutil.1.gz share/applications/fmtutil-datefmt.desktop \
         share/applications/fmtutil-fieldfmt.desktop share/applications/fmtutil-casefmt.desktop \
         share/icons/hicolor/scalable/apps/fmtutil.svg; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f is not installed"; exit 1; }
done
if ls "$prefix"/lib/*.so >/dev/null 2>&1; then
  echo "FAIL: private libraries in the public lib/: $(ls "$prefix"/lib/*.so)"
  exit 1
fi
if readelf -d "$prefix/bin/fmtutil" "$prefix"/lib/fmtutil/*.so | grep -E 'R(UN)?PATH' | grep -F "$build"; then
  echo "FAIL: an installed file looks for libraries in the build tree"
  exit 1
fi
# An empty runpath entry is the current directory: a library there would be loaded first.
if readelf -d "$prefix/bin/fmtutil" "$prefix"/lib/fmtutil/*.so "$build/bin/fmtutil" "$build"/lib/fmtutil/*.so |
  grep -E 'R(UN)?PATH' | grep -E '\[:|::|:\]'; then
  echo "FAIL: a runpath with an empty entry"
  exit 1
fi

mkdir "$tmp/work" "$tmp/priv"
cp -r "$src/samples/." "$tmp/work/"
cat >"$tmp/script" <<'SCRIPT'
choose tablelistbox dates.dbf
choose fieldlistbox MMDDYY
choose Destination DDATE
press DateConversion
press #BUTTON5
SCRIPT
# What the conversion keeps for undo stays in the scratch folder, not the user's.
export FMTUTIL_UNDO_DIR="$tmp/undo"
run=("$prefix/bin/fmtutil" datefmt --work "$tmp/work" --priv "$tmp/priv" --batch "$tmp/script")
mkdir "$tmp/probe"
if unshare -m sh -c 'mount -t tmpfs none "$1"' sh "$tmp/probe" 2>/dev/null; then
  # Both trees hidden: nothing of them can be reached while the installed program runs.
  unshare -m sh -c 'mount -t tmpfs none "$1" && mount -t tmpfs none "$2" && shift 2 && exec "$@"' \
    sh "$build" "$src" "${run[@]}" >"$tmp/transcript"
else
  echo "note: no private mount namespace here; the build tree stays visible"
  "${run[@]}" >"$tmp/transcript"
fi
grep -qF "sound \"$prefix/lib/fmtutil/backup.wav\"" "$tmp/transcript" ||
  { echo "FAIL: the start-up cue was not found beside the plug-ins"; cat "$tmp/transcript"; exit 1; }
grep -q '^view "dates.dbf" ' "$tmp/transcript" ||
  { echo "FAIL: the conversion did not run to its table view"; cat "$tmp/transcript"; exit 1; }
grep -qx closed "$tmp/transcript" || { echo "FAIL: the form did not close"; exit 1; }
cmp -s "$src/samples/dates.dbf" "$tmp/work/dates.dbf" && { echo "FAIL: the table was not changed"; exit 1; }
echo "ok: installed fmtutil ran on the samples"

if command -v lintian >/dev/null && command -v cpack >/dev/null; then
  (cd "$build" && cpack -B "$tmp/pkg" >/dev/null)
  deb=$(ls "$tmp"/pkg/fmtutil_*.deb)
  for dep in fonts-liberation libicu libsqlite3-0; do
    dpkg-deb -f "$deb" Depends | grep -q "$dep" || { echo "FAIL: the package does not depend on $dep"; exit 1; }
  done
  lintian --fail-on error --suppress-tags maintscript-calls-ldconfig "$deb"
  echo "ok: lintian accepts $(basename "$deb")"
else
  echo "note: lintian is not installed; the .deb was not checked"
fi
