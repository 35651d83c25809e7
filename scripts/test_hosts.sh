#!/usr/bin/env bash
# Runs the pytest suite on other host interpreters. For each version X.Y
# given (default: the hosts CI tests, 3.6 and 3.13; `all`: 3.6 to 3.13) it
# makes .venvXY when missing (scripts/hosts.sh), builds and installs the
# module and _smote for that interpreter and runs tests/python against the
# installed module:
#
#   - from 3.7 on with `pip install --no-build-isolation .`, the way in;
#   - on 3.6, where the build backend does not run, with the wheel that
#     scripts/build_wheel.py builds with CMake directly.
#
# The services are not built again: the tests use the service of the main
# build, $MSPCFIT_SERVICE_BIN (default build/dev/services/mspcfit-service,
# which scripts/test.sh builds).
#
#   bash scripts/test_hosts.sh [all | X.Y ...] [-- PYTEST ARGUMENTS]
#
# Ends with one line per host (its pytest summary) and fails when any host
# is missing or fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/hosts.sh

ALL_HOSTS="3.6 3.7 3.8 3.9 3.10 3.11 3.12 3.13"
versions=()
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; break ;;
    all) read -r -a versions <<<"$ALL_HOSTS" ;;
    *) versions+=("$1") ;;
  esac
  shift
done
[ ${#versions[@]} -gt 0 ] || read -r -a versions <<<"$MSPCFIT_CI_HOSTS"

SERVICE=${MSPCFIT_SERVICE_BIN:-$PWD/build/dev/services/mspcfit-service}
if [ ! -x "$SERVICE" ]; then
  echo "test_hosts: no service binary at $SERVICE (run scripts/test.sh first, or set MSPCFIT_SERVICE_BIN)" >&2
  exit 1
fi
export MSPCFIT_SERVICE_BIN=$SERVICE
# The machine is shared: the module build runs at most this many jobs.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

install_module() {
  local version=$1 venv=$2 wheel
  if [ "$version" = "3.6" ]; then
    wheel=$("$venv/bin/python" scripts/build_wheel.py --jobs "$CMAKE_BUILD_PARALLEL_LEVEL" | tail -n 1)
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
  else
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation .
  fi
}

summaries=()
status=0
for version in "${versions[@]}"; do
  echo "== test_hosts: CPython $version"
  if ! host_venv "$version"; then
    summaries+=("$version: no environment (see above)")
    status=1
    continue
  fi
  venv=$(host_venv_dir "$version")
  if ! install_module "$version" "$venv"; then
    summaries+=("$version: the module did not build or install")
    status=1
    continue
  fi
  log=$(mktemp)
  set +e
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python "$@" 2>&1 | tee "$log"
  result=${PIPESTATUS[0]}
  set -e
  summaries+=("$version ($("$venv/bin/python" -c 'import platform; print(platform.python_version())')): $(grep -E '^=*.*[0-9]+ (passed|failed|error)' "$log" | tail -n 1 | tr -d '=' | sed 's/^ *//')")
  rm -f "$log"
  [ "$result" -eq 0 ] || status=1
done

echo "== test_hosts: summary"
printf '%s\n' "${summaries[@]}"
exit $status
