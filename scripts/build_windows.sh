#!/usr/bin/env bash
# Builds the 64-bit Windows wheels of mspcfit on this Debian machine with the
# MinGW-w64 cross compilers (bootstrap.sh installs them), one per CPython
# version:
#
#   bash scripts/build_windows.sh [--tests] [X.Y ...]     (default: 3.6 3.13)
#
# For each version it builds mspcfit, _smote and mspcmon._core as .pyd files
# against the headers of pyenv's interpreter of that version with our
# Windows pyconfig.h (cmake/windows/pyconfig.h) and an import library of
# pythonXY.dll made here from cmake/windows/python.def, installs them with the
# sibling modules, the stubs and mspcmon, and packs
# dist/mspcfit-<version>-cpXY-cpXY[m]-win_amd64.whl. libcurl comes from
# Debian's source package, built once for MinGW with Schannel (TLS of the
# system) into build/windows/curl. --tests also builds the GoogleTest suites
# (with the last version's build) for scripts/test_windows.sh.
#
# Then, per version, the offline install bundle of a host without internet
# (scripts/build_bundle.py, docs/windows.md): dist/mspcfit-<version>-bundle-
# cpXY-win_amd64/, our wheel and every dependency's win_amd64 wheel from the
# package index, with the pins of the Linux hosts. It runs with the main
# .venv's interpreter ($MSPCFIT_BUNDLE_PYTHON; it needs pip 22.2 and
# packaging); --no-bundle skips it.
#
# Everything lands under build/windows/ (the downloads in
# build/windows/downloads); a second run rebuilds and fetches only what
# changed.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
source scripts/hosts.sh

OUT=${MSPCFIT_WINDOWS_BUILD:-$REPO/build/windows}
JOBS=${MSPCFIT_JOBS:-4}
MINGW=x86_64-w64-mingw32
tests=OFF
bundles=yes
versions=()
for argument in "$@"; do
  case $argument in
    --tests) tests=ON ;;
    --no-bundle) bundles=no ;;
    3.*) versions+=("$argument") ;;
    *) echo "build_windows: unknown argument '$argument' (expected --tests, --no-bundle or X.Y)" >&2
       exit 2 ;;
  esac
done
[ ${#versions[@]} -gt 0 ] || versions=(3.6 3.13)

for tool in $MINGW-g++-posix $MINGW-dlltool $MINGW-objdump cmake ninja; do
  command -v "$tool" >/dev/null || {
    echo "build_windows: $tool is missing (bash scripts/bootstrap.sh installs it)" >&2
    exit 1
  }
done
TOOLCHAIN=$REPO/cmake/windows/toolchain-mingw64.cmake
mkdir -p "$OUT"

# libcurl, static, HTTP(S) only, Schannel for TLS: Debian's source of the
# version that Linux links, so both builds run the same client library.
build_curl() {
  local prefix=$OUT/curl source
  [ -f "$prefix/lib/cmake/CURL/CURLConfig.cmake" ] && return 0
  mkdir -p "$OUT/src"
  source=$(find "$OUT/src" -maxdepth 1 -type d -name 'curl-*' | head -n 1)
  if [ -z "$source" ]; then
    echo "build_windows: fetching Debian's curl source"
    (cd "$OUT/src" && apt-get source -qq curl) || {
      echo "build_windows: apt-get source curl failed (bootstrap.sh adds Debian's deb-src entry)" >&2
      exit 1
    }
    source=$(find "$OUT/src" -maxdepth 1 -type d -name 'curl-*' | head -n 1)
  fi
  echo "build_windows: building libcurl for Windows from $source"
  cmake -S "$source" -B "$OUT/curl-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_FLAGS=-w \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DENABLE_UNICODE=OFF >"$OUT/curl-configure.log" ||
    { tail -n 30 "$OUT/curl-configure.log" >&2; exit 1; }
  cmake --build "$OUT/curl-build" -j "$JOBS" >"$OUT/curl-build.log" ||
    { tail -n 30 "$OUT/curl-build.log" >&2; exit 1; }
  cmake --install "$OUT/curl-build" >/dev/null
}

# Eigen and Boost are header-only: links to Debian's headers in a folder of
# their own (the cross compiler must not see /usr/include itself).
link_headers() {
  mkdir -p "$OUT/headers"
  ln -sfn /usr/include/eigen3 "$OUT/headers/eigen3"
  ln -sfn /usr/include/boost "$OUT/headers/boost"
}

# The headers of CPython X.Y with our pyconfig.h, and libpythonXY.dll.a.
prepare_python() {
  local version=$1 target=$2 python include dll
  python=$(host_python "$version")
  include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  dll=python${version/./}.dll
  rm -rf "$target/include"
  mkdir -p "$target"
  cp -r "$include" "$target/include"
  cp "$REPO/cmake/windows/pyconfig.h" "$target/include/pyconfig.h"
  $MINGW-dlltool --input-def "$REPO/cmake/windows/python.def" --dllname "$dll" \
    --output-lib "$target/lib${dll}.a"
}

# The wheel tag of CPython X.Y on 64-bit Windows: cp36-cp36m-win_amd64 (the
# "m" of pymalloc builds before 3.8), cp313-cp313-win_amd64.
wheel_tag() {
  local version=$1 cp=cp${1/./}
  if [ "${version#3.}" -lt 8 ]; then
    echo "$cp-${cp}m-win_amd64"
  else
    echo "$cp-$cp-win_amd64"
  fi
}

build_version() {
  local version=$1 with_tests=$2 cp=cp${1/./} build
  build=$OUT/$cp
  prepare_python "$version" "$OUT/python-$cp"
  cmake -S "$REPO" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DMSPCFIT_BUILD_TESTS="$with_tests" -DMSPCFIT_BUILD_BENCH=OFF \
    -DMSPCFIT_BUILD_SERVICES=OFF -DMSPCFIT_WINDOWS_HEADERS="$OUT/headers" \
    -DMSPCFIT_WINDOWS_PYTHON="$OUT/python-$cp" -DMSPCFIT_WINDOWS_PYTAG="$cp" \
    -DCURL_DIR="$OUT/curl/lib/cmake/CURL" >"$build.configure.log" ||
    { tail -n 30 "$build.configure.log" >&2; exit 1; }
  cmake --build "$build" -j "$JOBS"
  rm -rf "$build/wheel-staging"
  cmake --install "$build" --prefix "$build/wheel-staging" >/dev/null
  "${MSPCFIT_PYTHON:-python3}" scripts/build_wheel.py --pack "$build/wheel-staging" \
    --tag "$(wheel_tag "$version")" --dist-dir "$REPO/dist"
}

build_curl
link_headers
last=${versions[${#versions[@]} - 1]}
for version in "${versions[@]}"; do
  with_tests=OFF
  [ "$version" = "$last" ] && with_tests=$tests
  build_version "$version" "$with_tests"
done
if [ "$bundles" = yes ]; then
  bundle_python=${MSPCFIT_BUNDLE_PYTHON:-$REPO/.venv/bin/python}
  [ -x "$bundle_python" ] || {
    echo "build_windows: no $bundle_python for the bundles (bash scripts/bootstrap.sh makes .venv)" >&2
    exit 1
  }
  for version in "${versions[@]}"; do
    "$bundle_python" scripts/build_bundle.py "$version" --dist-dir "$REPO/dist" \
      --cache "$OUT/downloads"
  done
fi
