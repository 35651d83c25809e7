#!/usr/bin/env bash
# Installs what mspcfit needs on a Debian 12 machine: the C++ libraries and
# tools from Debian's archive, and the pinned Python packages in .venv (made
# with the python3 first on PATH) and in one environment per further host
# that CI tests (.venv36, .venv313: scripts/hosts.sh; pyenv's interpreters,
# a missing one fails the bootstrap). Safe to run again: it installs only
# what is missing. Debian's Chromium and its driver serve the live dashboard's
# browser test.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev libboost-math-dev libopenblas-dev
  libcurl4-openssl-dev libboost-dev libsqlite3-dev
  # the time zones of `mspcfit-service import --timezone`
  tzdata
  libgtest-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  chromium chromium-driver
  # the certificate of the dashboard's TLS test
  openssl
  # The Windows build (scripts/build_windows.sh): the MinGW-w64 cross
  # compilers, Wine to run its tests, GoogleTest's sources and apt-get source.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine64 googletest dpkg-dev
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# apt-get source (the Windows build compiles libcurl from curl's sources)
# needs source entries: made once from the machine's own binary entries, in
# both of apt's formats, so that they name the archive it already uses.
SOURCES_FILE=/etc/apt/sources.list.d/mspcfit-deb-src.sources
LIST_FILE=/etc/apt/sources.list.d/mspcfit-deb-src.list
apt_update=""
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "bootstrap: adding the source entries of this machine's archive"
  binary_sources=(/etc/apt/sources.list.d/*.sources)
  if [ -e "${binary_sources[0]}" ]; then
    awk 'FNR == 1 && NR > 1 { print "" } { sub(/^Types:.*$/, "Types: deb-src"); print }' \
      "${binary_sources[@]}" | $SUDO tee "$SOURCES_FILE" >/dev/null
  fi
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list; then
    sed -n -e 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $SUDO tee "$LIST_FILE" >/dev/null
  fi
  apt_update=1
fi

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "$apt_update" ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  echo "bootstrap: creating .venv with $(command -v python3)"
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt \
  -r requirements-live.txt

source scripts/hosts.sh
for version in $MSPCFIT_CI_HOSTS; do
  host_venv "$version" || { echo "bootstrap: no environment for CPython $version" >&2; exit 1; }
done
