#!/usr/bin/env bash
# An install as a user gets it, twice: `cmake --install` into a fresh prefix, and the .deb that
# CPack makes, checked by lintian (no error, no warning) and unpacked into a fresh root
# (dpkg -x). Each time the installed fmtutil then runs headless on copies of the samples with the
# build and source trees hidden (a private mount namespace with an empty tmpfs over each, where
# the system allows it): the plug-ins and the private libraries are found in PREFIX/lib/fmtutil,
# the cues beside them, as links to their files in PREFIX/share/fmtutil.
# Usage: run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fmtutil-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# What the conversions keep for undo stays in the scratch folder, not the user's.
export FMTUTIL_UNDO_DIR="$tmp/undo"

# check_tree PREFIX: the files an install holds, and where they must not be.
check_tree() {
  local prefix=$1 f
  for f in bin/fmtutil lib/fmtutil/libfu_host.so lib/fmtutil/datefmt.so \
           lib/fmtutil/fieldfmt.so lib/fmtutil/casefmt.so lib/fmtutil/fmtutil-sound.so share/fmtutil/backup.wav \
           share/man/man1/fmtutil.1.gz share/applications/fmtutil-datefmt.desktop \
           share/applications/fmtutil-fieldfmt.desktop share/applications/fmtutil-casefmt.desktop \
           share/icons/hicolor/scalable/apps/fmtutil.svg; do
    [ -e "$prefix/$f" ] || { echo "FAIL: $f is not installed in $prefix"; exit 1; }
  done
  if ls "$prefix"/lib/*.so >/dev/null 2>&1; then
    echo "FAIL: private libraries in the public lib/: $(ls "$prefix"/lib/*.so)"
    exit 1
  fi
  # The cues are the same on every architecture: their files lie in share/, and lib/ holds
  # relative links to them beside the plug-ins, where a form looks.
  for f in "$prefix"/share/fmtutil/*.wav; do
    local link=$prefix/lib/fmtutil/${f##*/}
    [ -f "$f" ] && [ ! -L "$f" ] || { echo "FAIL: $f is not a file"; exit 1; }
    [ -L "$link" ] && [ "$(readlink "$link")" = "../../share/fmtutil/${f##*/}" ] ||
      { echo "FAIL: $link is not a relative link to $f"; exit 1; }
  done
  if readelf -d "$prefix/bin/fmtutil" "$prefix"/lib/fmtutil/*.so | grep -E 'R(UN)?PATH' | grep -F "$build"; then
    echo "FAIL: an installed file looks for libraries in the build tree"
    exit 1
  fi
  # An empty runpath entry is the current directory: a library there would be loaded first.
  if readelf -d "$prefix/bin/fmtutil" "$prefix"/lib/fmtutil/*.so | grep -E 'R(UN)?PATH' | grep -E '\[:|::|:\]'; then
    echo "FAIL: a runpath with an empty entry"
    exit 1
  fi
}

# run_installed PREFIX NAME: the installed fmtutil converts a copy of dates.dbf, headless.
run_installed() {
  local prefix=$1 name=$2 work=$tmp/$2-work priv=$tmp/$2-priv
  mkdir "$work" "$priv"
  cp -r "$src/samples/." "$work/"
  local run=("$prefix/bin/fmtutil" run datefmt dates.dbf MMDDYY DateConversion --dest DDATE --work "$work"
             --priv "$priv")
  if unshare -m sh -c 'mount -t tmpfs none "$1"' sh "$tmp/probe" 2>/dev/null; then
    # Both trees hidden: nothing of them can be reached while the installed program runs.
    unshare -m sh -c 'mount -t tmpfs none "$1" && mount -t tmpfs none "$2" && shift 2 && exec "$@"' \
      sh "$build" "$src" "${run[@]}" >"$tmp/$name.transcript"
  else
    echo "note: no private mount namespace here; the build tree stays visible"
    "${run[@]}" >"$tmp/$name.transcript"
  fi
  grep -qxF "sound \"$prefix/lib/fmtutil/backup.wav\"" "$tmp/$name.transcript" ||
    { echo "FAIL: $name: the start-up cue was not played beside the plug-in"; cat "$tmp/$name.transcript"; exit 1; }
  grep -q '^view "dates.dbf" ' "$tmp/$name.transcript" ||
    { echo "FAIL: $name: the conversion did not run to its table view"; cat "$tmp/$name.transcript"; exit 1; }
  cmp -s "$src/samples/dates.dbf" "$work/dates.dbf" && { echo "FAIL: $name: the table was not changed"; exit 1; }
  echo "ok: $name: the installed fmtutil ran on the samples"
}

mkdir "$tmp/probe"
cmake --install "$build" --prefix "$tmp/usr" >/dev/null
check_tree "$tmp/usr"
# The build tree is laid out as the install: its runpaths are the installed ones.
if readelf -d "$build/bin/fmtutil" "$build"/lib/fmtutil/*.so | grep -E 'R(UN)?PATH' | grep -E '\[:|::|:\]'; then
  echo "FAIL: a runpath with an empty entry in the build tree"
  exit 1
fi
run_installed "$tmp/usr" install

(cd "$build" && cpack -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/pkg/fmtutil_*.deb)
for dep in fonts-liberation libicu libsqlite3-0; do
  dpkg-deb -f "$deb" Depends | grep -q "$dep" || { echo "FAIL: the package does not depend on $dep"; exit 1; }
done
# Every library is private: no maintainer script, so no ldconfig run.
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'post(inst|rm)|pre(inst|rm)' &&
  { echo "FAIL: the package has maintainer scripts"; exit 1; }
if command -v lintian >/dev/null; then
  status=0
  lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 || status=$?
  # Its own note on running as root is no finding of the package's.
  grep -v 'running with root privileges is not recommended' "$tmp/lintian.log" || true
  [ "$status" -eq 0 ] || { echo "FAIL: lintian finds errors or warnings"; exit 1; }
  echo "ok: lintian accepts $(basename "$deb") without errors or warnings"
else
  echo "note: lintian is not installed (scripts/setup.sh installs it); the .deb was not checked"
fi
dpkg -x "$deb" "$tmp/root"
check_tree "$tmp/root/usr"
run_installed "$tmp/root/usr" package
