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
  libgtest-dev libbenchmark-dev
  clang clang-format libclang-rt-14-dev
  chromium chromium-driver
)

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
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
