#!/usr/bin/env bash
# The live demo on a fresh machine: installs what is missing, builds,
# installs the module into .venv, then runs scripts/demo_live.py: the
# simulated reactor on a fast clock feeding our history service on
# 127.0.0.1:9000, the monitor following it, the dashboard on
# http://127.0.0.1:8050/ (arguments go to demo_live.py: --speed, --listen,
# --until, --screenshot).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
PY=.venv/bin/python
BUILD=${MSPCFIT_BUILD_DIR:-build/dev}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PWD/$PY"
cmake --build "$BUILD" -j "${MSPCFIT_JOBS:-$(nproc)}"
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
exec $PY scripts/demo_live.py --service "$BUILD/services/mspcfit-service" "$@"
