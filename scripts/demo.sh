#!/usr/bin/env bash
# The demo on a fresh machine: installs what is missing, builds, installs the
# module into .venv, simulates four days of a reactor's history (cached under
# build/demo), serves it with our history data service on 127.0.0.1:9000
# (another port with MSPCFIT_DEMO_PORT=9100, say),
# trains a model on the normal-operation days and writes out/demo_model.json,
# then monitors all four days with it: the alarm windows on stdout, the
# statistics and the report in out/demo_report/.
#   bash scripts/demo.sh --doc README.md    # also writes the period table into the README
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
PY=.venv/bin/python
BUILD=${MSPCFIT_BUILD_DIR:-build/dev}
DEMO=build/demo
SERVICE="$BUILD/services/mspcfit-service"
PORT=${MSPCFIT_DEMO_PORT:-9000}
case "$PORT" in
  '' | *[!0-9]*)
    echo "demo: MSPCFIT_DEMO_PORT must be a port number, got '$PORT'" >&2
    exit 2
    ;;
esac

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE="$PWD/$PY"
cmake --build "$BUILD" -j "${MSPCFIT_JOBS:-$(nproc)}"
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .

# The store is made again only when the simulation changed.
mkdir -p "$DEMO"
if [ ! -s "$DEMO/plant.sqlite" ] || [ services/demo/simulate.py -nt "$DEMO/plant.sqlite" ]; then
  $PY services/demo/simulate.py --out "$DEMO/plant.csv"
  rm -f "$DEMO/plant.sqlite"
  "$SERVICE" import --store "$DEMO/plant.sqlite" --csv "$DEMO/plant.csv"
fi

"$SERVICE" serve --store "$DEMO/plant.sqlite" --listen "127.0.0.1:$PORT" 2>"$DEMO/service.log" &
SERVICE_PID=$!
trap 'kill -TERM "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true' EXIT

# Wait until it answers (or has died: the port taken, say).
for _ in $(seq 100); do
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    echo "demo: the history service did not start:" >&2
    cat "$DEMO/service.log" >&2
    exit 1
  fi
  grep -q '^listening on' "$DEMO/service.log" && break
  sleep 0.1
done

mkdir -p out
MSPCFIT_VOR_IP="127.0.0.1:$PORT" $PY scripts/demo_train.py --out out/demo_model.json
MSPCFIT_VOR_IP="127.0.0.1:$PORT" $PY scripts/demo_monitor.py --document out/demo_model.json \
  --out out/demo_report "$@"
