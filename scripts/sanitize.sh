#!/usr/bin/env bash
# Builds the core, the module and the service with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the GoogleTest and pytest suites under
# them. The interpreter itself is not instrumented: the ASan runtime is
# preloaded and leak detection is off for it. Any report ends the run with a
# non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${MSPCFIT_SKIP_BOOTSTRAP:-}" ] || bash scripts/bootstrap.sh
PY=$PWD/.venv/bin/python
BUILD=${MSPCFIT_ASAN_BUILD_DIR:-build/asan}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMSPCFIT_SANITIZE=ON -DMSPCFIT_BUILD_FUZZ=ON \
  -DMSPCFIT_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$PY"
cmake --build "$BUILD" -j "${MSPCFIT_JOBS:-$(nproc)}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --test-dir "$BUILD" --output-on-failure -j "${MSPCFIT_JOBS:-$(nproc)}"

ASAN_RUNTIME=$(gcc -print-file-name=libasan.so)
# libstdc++ preloaded beside it: the runtime finds the real __cxa_throw only in a
# library loaded before it, and extensions that carry their own C++ runtime
# (matplotlib's, say) abort on their first exception otherwise.
STDCXX_RUNTIME=$(gcc -print-file-name=libstdc++.so.6)
env LD_PRELOAD="$ASAN_RUNTIME $STDCXX_RUNTIME" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  PYTHONMALLOC=malloc \
  PYTHONPATH="$PWD/$BUILD/python" \
  MSPCFIT_SERVICE_BIN="$PWD/$BUILD/services/mspcfit-service" \
  "$PY" -m pytest -q -p no:cacheprovider tests/python "$@"
