#!/usr/bin/env bash
# Installs the Debian packages fmtutil needs (only those missing) and configures a build.
# Usage: [FU_SETUP=runtime] scripts/setup.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true

# What building and running fmtutil needs (scripts/run-demo.sh installs only these)...
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-qpa-plugins
  libsqlite3-dev libicu-dev libsdl2-dev libsndfile1-dev libpq-dev
  fonts-liberation fontconfig
)
# ...and what the tests, the benchmarks and the package check need besides (FU_SETUP=runtime
# leaves these out).
test_packages=(
  sqlite3 xvfb xauth qt6-base-private-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format clang-tidy libclang-rt-14-dev
  espeak-ng sox
  python3 python3-dbf python3-dbfread gdal-bin shapelib python3-pyshp
  hyperfine e2fsprogs lintian locales acl attr strace
)
# The tables LibreOffice writes are committed (tests/fixtures/libreoffice): only remaking them
# needs it (libreoffice-calc-nogui libreoffice-base-drivers), never a test.
[ "${FU_SETUP:-all}" = runtime ] || packages+=("${test_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The SQLite driver's tests read declared types under a Turkish locale, whose case mapping of 'i'
# differs from ASCII's.
if ! locale -a 2>/dev/null | grep -qi '^tr_TR\.utf-\?8$'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" localedef -i tr_TR -f UTF-8 tr_TR.UTF-8 || echo "tr_TR.UTF-8 could not be made; the locale test skips"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
