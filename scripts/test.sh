#!/usr/bin/env bash
# The test command: installs what is missing, builds everything, runs the
# GoogleTest suites (ctest), installs the module into .venv with pip and runs
# the pytest suite against the installed module and our own service.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${MSPCFIT_SKIP_BOOTSTRAP:-}" ] || bash scripts/bootstrap.sh
PY=.venv/bin/python
BUILD=${MSPCFIT_BUILD_DIR:-build/dev}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMSPCFIT_BUILD_FUZZ=ON \
  -DPython3_EXECUTABLE="$PWD/$PY"
cmake --build "$BUILD" -j "${MSPCFIT_JOBS:-$(nproc)}"
ctest --test-dir "$BUILD" --output-on-failure -j "${MSPCFIT_JOBS:-$(nproc)}"
# A parameterised case without a name generator is listed by its raw bytes,
# which change from build to build (tests/cpp/case_names.h names them).
if ctest --test-dir "$BUILD" -N | grep 'object <' >&2; then
  echo "test: the GoogleTest cases above are named by raw bytes" >&2
  exit 1
fi

$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
MSPCFIT_SERVICE_BIN="$PWD/$BUILD/services/mspcfit-service" \
  $PY -m pytest -q -p no:cacheprovider tests/python "$@"
