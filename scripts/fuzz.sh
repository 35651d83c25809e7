#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and fuzzes each one for a bounded time. Any
# crash, leak, time-out or failed check fails the run; the inputs that caused
# them are copied to fuzz/regressions/<target>/, where the replay run of ctest
# checks them from then on.
#
#   MSPCFIT_FUZZ_SECONDS   time per target (default 60)
#   MSPCFIT_FUZZ_RSS_MB    memory limit per target process (default 2048)
#   MSPCFIT_FUZZ_JOBS      targets fuzzed at the same time (default: all)
#   MSPCFIT_FUZZ_BUILD_DIR build directory (default build/fuzz)
#   arguments              target names to fuzz (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_TARGET=${MSPCFIT_FUZZ_SECONDS:-60}
RSS_MB=${MSPCFIT_FUZZ_RSS_MB:-2048}
BUILD=${MSPCFIT_FUZZ_BUILD_DIR:-build/fuzz}
PY=$ROOT/.venv/bin/python
[ -x "$PY" ] || PY=$(command -v python3)

# The libraries under test get the coverage instrumentation of the fuzzer;
# the targets link the engine itself.
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMSPCFIT_BUILD_FUZZ=ON -DMSPCFIT_SANITIZE=ON -DMSPCFIT_BUILD_TESTS=OFF \
  -DMSPCFIT_BUILD_BENCH=OFF -DPython3_EXECUTABLE="$PY" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link"

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    TARGETS+=("$name")
  done
fi
build_targets=()
for name in "${TARGETS[@]}"; do build_targets+=("fuzz_$name"); done
cmake --build "$BUILD" -j "${MSPCFIT_JOBS:-$(nproc)}" --target "${build_targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: a working corpus under the build directory (seeds plus what the
# run finds), so the corpus in the repository stays small.
fuzz_one() {
  local name=$1
  local work=$BUILD/fuzz-work/$name
  local crashes=$work/crashes
  rm -rf "$crashes"
  mkdir -p "$work/corpus" "$crashes"
  cp -n fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true
  local status=0
  "$BUILD/fuzz/fuzz_$name" "$work/corpus" fuzz/corpus/"$name" \
    -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb="$RSS_MB" -timeout=10 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$crashes/" \
    >"$work/log" 2>&1 || status=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo 0)
  local found=0
  for artifact in "$crashes"/*; do
    [ -f "$artifact" ] || continue
    found=$((found + 1))
    mkdir -p fuzz/regressions/"$name"
    cp "$artifact" fuzz/regressions/"$name"/
  done
  echo "$name: $execs executions, exit $status, $found new regression inputs"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "---- $name log (tail) ----"
    tail -n 60 "$work/log"
    return 1
  fi
}

JOBS=${MSPCFIT_FUZZ_JOBS:-${#TARGETS[@]}}
failed=0
pids=()
names=()
for name in "${TARGETS[@]}"; do
  fuzz_one "$name" &
  pids+=($!)
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done

# The regression inputs, old and new, once more through every target.
for name in "${TARGETS[@]}"; do
  "$BUILD/fuzz/fuzz_$name" -runs=0 -artifact_prefix="$BUILD/fuzz-work/$name/crashes/" \
    fuzz/corpus/"$name" fuzz/regressions/"$name" \
    >"$BUILD/fuzz-work/$name/replay.log" 2>&1 || {
    echo "$name: replay of the corpus and the regressions fails"
    tail -n 40 "$BUILD/fuzz-work/$name/replay.log"
    failed=1
  }
done
exit $failed
