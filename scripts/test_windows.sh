#!/usr/bin/env bash
# The proof of the Windows build on this Linux machine (CI runs it):
#
#   bash scripts/test_windows.sh
#
# 1. scripts/build_windows.sh --tests: the cp36 and cp313 win_amd64 wheels and
#    the GoogleTest suites cross-built for Windows;
# 2. the wheels checked (scripts/check_windows.py wheels): layout, RECORD,
#    exports and imports of every .pyd; each host's offline bundle checked
#    (scripts/check_bundle.py): its manifest, pip's resolver and the wheels'
#    own requirements resolving every extra from the bundle alone, every
#    .pyd and .dll of the dependencies' wheels, the versions of the Linux
#    host's environment (.venv36, .venv313);
# 3. each suite run once under Wine (headless, bounded by a time-out) and
#    once on Linux (the suites of $MSPCFIT_BUILD_DIR, default build/dev, built
#    here if missing), and their outcomes compared test by test
#    (scripts/check_windows.py suites). The documents of the worked cases
#    are compared byte for byte inside the suites, and the threaded fit's
#    bits across thread counts, on both systems alike.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
OUT=${MSPCFIT_WINDOWS_BUILD:-$REPO/build/windows}
LINUX_BUILD=${MSPCFIT_BUILD_DIR:-build/dev}
SUITES="json model history cleaning monitor"
SUITE_SECONDS=${MSPCFIT_WINE_SECONDS:-600}
PY=${MSPCFIT_PYTHON:-python3}

WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
[ -x "$WINE" ] || { echo "test_windows: no Wine (bash scripts/bootstrap.sh installs wine64)" >&2; exit 1; }
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEDEBUG=-all WINEPREFIX=$OUT/wine-prefix WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() { "$WINESERVER" -k 2>/dev/null || true; }
trap stop_wine EXIT

# The Linux build of the same sources (up to date: CI's test.sh built it),
# whose install is what the Linux wheel holds.
if [ ! -f "$LINUX_BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$LINUX_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE="$REPO/.venv/bin/python" >/dev/null
fi
cmake --build "$LINUX_BUILD" -j "${MSPCFIT_JOBS:-4}" >/dev/null
reports=$OUT/reports
rm -rf "$reports"
mkdir -p "$reports/linux" "$reports/windows"
cmake --install "$LINUX_BUILD" --prefix "$reports/linux-install" >/dev/null

bash scripts/build_windows.sh --tests 3.6 3.13
"$PY" scripts/check_windows.py wheels "$reports/linux-install" "$REPO"/dist/mspcfit-*-win_amd64.whl

# Each bundle against its Linux host's environment; the 3.6 one also with the
# pip that 3.6.8 ships (18.1: pyenv's 3.6 interpreter still has it).
source scripts/hosts.sh
status=0
for version in 3.6 3.13; do
  options=()
  venv=$REPO/$(host_venv_dir "$version")
  [ -x "$venv/bin/python" ] && options+=(--venv "$venv")
  [ "$version" = 3.6 ] && options+=(--host-pip "$(host_python 3.6)")
  "${MSPCFIT_BUNDLE_PYTHON:-$REPO/.venv/bin/python}" scripts/check_bundle.py \
    "$REPO"/dist/mspcfit-*-bundle-cp${version/./}-win_amd64 "${options[@]}" || status=1
done

for suite in $SUITES; do
  timeout "$SUITE_SECONDS" "$LINUX_BUILD/tests/cpp/$suite/${suite}_tests" --gtest_brief=1 \
    --gtest_output="json:$reports/linux/$suite.json" >"$reports/linux/$suite.log" 2>&1 ||
    { echo "test_windows: the Linux $suite suite failed ($reports/linux/$suite.log)" >&2; status=1; }
  # Wine takes a Windows path for the report: Z: is the Linux root.
  # The whole console output: check_windows.py reads the skips' messages there.
  timeout "$SUITE_SECONDS" "$WINE" "$OUT/cp313/tests/cpp/$suite/${suite}_tests.exe" \
    --gtest_output="json:Z:$reports/windows/$suite.json" \
    >"$reports/windows/$suite.log" 2>&1 ||
    { echo "test_windows: the $suite suite failed under Wine ($reports/windows/$suite.log)" >&2
      status=1; }
done
"$PY" scripts/check_windows.py suites "$reports/linux" "$reports/windows" || status=1

# Each module of each wheel loaded by the Windows loader (Wine's) beside a
# stand-in pythonXY.dll: every DLL it needs is found, its start-up code runs,
# its init function is there. Calling it needs a real interpreter.
loads=$OUT/loads
rm -rf "$loads"
mkdir -p "$loads"
"$PY" scripts/check_windows.py stand-in "$loads/python.c"
x86_64-w64-mingw32-gcc-posix -O1 -o "$loads/load_module.exe" tests/windows/load_module.c
for wheel in "$REPO"/dist/mspcfit-*-win_amd64.whl; do
  cp=$(basename "$wheel" | sed -E 's/^mspcfit-[^-]+-(cp3[0-9]+)-.*/\1/')
  mkdir -p "$loads/$cp"
  "$PY" -m zipfile -e "$wheel" "$loads/$cp"
  x86_64-w64-mingw32-gcc-posix -shared -o "$loads/$cp/python${cp#cp}.dll" "$loads/python.c"
  cp "$loads/$cp/python${cp#cp}.dll" "$loads/$cp/mspcmon/"
  for module in "$loads/$cp"/*.pyd "$loads/$cp"/mspcmon/*.pyd; do
    name=$(basename "$module")
    timeout "$SUITE_SECONDS" "$WINE" "$loads/load_module.exe" "Z:$module" "PyInit_${name%%.*}" \
      >>"$loads/loads.log" 2>&1 ||
      { echo "test_windows: $cp/$name does not load ($loads/loads.log)" >&2; status=1; }
  done
done
grep -c ' loads, ' "$loads/loads.log" | sed 's/^/test_windows: modules loaded by the Windows loader: /'

# The Windows client against a server on the Linux side (loopback): a body of
# about a megabyte with non-ASCII text, three times, and a wait that the
# time-out ends.
peer=$reports/peer
mkdir -p "$peer"
"$PY" -c 'import json, sys
rows = [{"ItemName": "T%d \u00b0C" % i, "Value": i / 7.0} for i in range(20000)]
open(sys.argv[1], "w", encoding="utf-8").write(json.dumps(rows, ensure_ascii=False))' \
  "$peer/body.json"
"$PY" tests/cpp/history/peer_server.py "$peer/body.json" "$peer/port" 120 &
server=$!
for _ in $(seq 100); do [ -s "$peer/port" ] && break; sleep 0.1; done
if [ -s "$peer/port" ] &&
  MSPCFIT_PEER_URL=127.0.0.1:$(cat "$peer/port") MSPCFIT_PEER_BODY="Z:$peer/body.json" \
    timeout "$SUITE_SECONDS" "$WINE" "$OUT/cp313/tests/cpp/history/history_tests.exe" \
    --gtest_filter='HttpSessionPeer.*' >"$peer/history.log" 2>&1 &&
  grep -q '^\[  PASSED  \] 2 tests' "$peer/history.log"; then
  echo "test_windows: the Windows client against a Linux server: both peer tests passed"
else
  echo "test_windows: the Windows client against a Linux server failed ($peer/history.log)" >&2
  status=1
fi
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
exit $status
