"""Demo plant history: a continuous stirred-tank reactor with feed preheater
and cooling jacket, sampled every 10 s for four days from 2024-01-01 00:00:00.

Writes a CSV for `mspcfit-service import` (header "time,<point>,..."; an empty
cell means no sample). Fixed seed: every run writes the same file.

Measurements (12):
  FI-101  feed flow, m3/h                 TI-101  feed temperature, degC
  FI-102  preheater steam flow, kg/h      LI-201  reactor level, %
  TI-201  reactor temperature, degC       PI-201  reactor pressure, bar
  FI-202  coolant flow, m3/h              TI-202  coolant inlet temperature, degC
  TI-203  coolant outlet temperature      FI-301  product flow, m3/h
  AI-301  product composition, mol %      TI-301  product temperature after the cooler
  (AI-301 is an analyser that reports once a minute: its other cells are empty.)

What happens:
  - load changes: the production plan moves the feed flow set point between
    85 % and 110 % of 12 m3/h at most shift changes (06:00, 14:00, 22:00),
    ramped in over some 20 minutes, and the feed wanders slowly between;
    flows, duties, level, temperatures, pressure and composition follow
    through first-order lags, so the measurements are strongly correlated;
  - the cooling water header: its temperature (TI-202) rises with the load
    (more heat returned to the tower), swings over the day and moves with
    the header's minute-scale swings, which its neighbours (the coolant
    outlet TI-203, the coolant flow FI-202 that the reactor temperature
    controller sets, the product cooler TI-301) follow;
  - a daily swing of the feed temperature, and sensor noise;
  - stuck sensor: TI-202 repeats its last value from 2024-01-02 06:00:00 up
    to 2024-01-02 10:00:00 (the cells are filled, the value is frozen);
  - drifting fault: from 2024-01-03 12:00:00 the AI-301 analyser drifts
    upwards by 0.25 mol % per hour until the end of the history.

Normal operation, free of both faults: 2024-01-01 00:00:00 to
2024-01-02 05:59:50 and 2024-01-02 10:00:00 to 2024-01-03 11:59:50.

usage: python simulate.py [--out FILE] [--days N] [--seed N]
"""
import argparse
import datetime
import pathlib

import numpy as np

START = datetime.datetime(2024, 1, 1)
STEP_S = 10
STUCK_FROM = datetime.datetime(2024, 1, 2, 6, 0, 0)
STUCK_TO = datetime.datetime(2024, 1, 2, 10, 0, 0)
DRIFT_FROM = datetime.datetime(2024, 1, 3, 12, 0, 0)
DRIFT_PER_HOUR = 0.25
ANALYSER_EVERY = 6  # samples: once a minute
# The demo's history: four days from this seed (scripts/demo.sh).
DAYS = 4
SEED = 20240101

POINTS = ["FI-101", "TI-101", "FI-102", "LI-201", "TI-201", "PI-201",
          "FI-202", "TI-202", "TI-203", "FI-301", "AI-301", "TI-301"]


def lag(u, tau_s, y0=None):
    """First-order lag of the input series u with time constant tau_s."""
    a = STEP_S / (tau_s + STEP_S)
    y = np.empty_like(u)
    y[0] = u[0] if y0 is None else y0
    for i in range(1, len(u)):
        y[i] = y[i - 1] + a * (u[i] - y[i - 1])
    return y


def ar1(rng, n, phi, sigma):
    """A slow, zero-mean disturbance: AR(1) with coefficient phi."""
    e = rng.normal(0.0, sigma, n)
    x = np.empty(n)
    x[0] = 0.0
    for i in range(1, n):
        x[i] = phi * x[i - 1] + e[i]
    return x


def load_profile(rng, n):
    """Feed set point as a share of 12 m3/h: moved by the production plan at
    the shift changes (06:00, 14:00, 22:00), to a new level at most shifts,
    with a slow wander of the feed between."""
    levels = [0.85, 0.9, 0.95, 1.0, 1.05, 1.1]
    shift = 8 * 3600 // STEP_S
    load = np.empty(n)
    current = 1.0
    start = 0
    end = 6 * 3600 // STEP_S
    while start < n:
        load[start:end] = current
        start, end = end, end + shift
        if rng.uniform() < 0.75:
            current = rng.choice([lv for lv in levels if abs(lv - current) > 0.07])
    return load + ar1(rng, n, 0.998, 0.0008)


def simulate(days, seed):
    rng = np.random.default_rng(seed)
    n = days * 86400 // STEP_S
    t = np.arange(n) * STEP_S
    day = 2 * np.pi * t / 86400.0

    load = lag(load_profile(rng, n), 1200.0)  # set point moves ramped in by the operators
    feed_flow = 12.0 * load + ar1(rng, n, 0.99, 0.01)
    feed_temp = 25.0 + 3.0 * np.sin(day) + ar1(rng, n, 0.999, 0.005)
    steam = 420.0 * (feed_flow / 12.0) * (80.0 - feed_temp) / 55.0
    reactor_temp = 85.0 + 3.0 * lag(load - 1.0, 600.0) + ar1(rng, n, 0.995, 0.01)
    level = 50.0 + 30.0 * lag(load - 1.0, 1800.0) + ar1(rng, n, 0.99, 0.02)
    product_flow = 0.98 * lag(feed_flow, 900.0)
    composition = (92.0 - 6.0 * lag(load - 1.0, 1200.0)
                   + 0.3 * (reactor_temp - 85.0) + ar1(rng, n, 0.995, 0.005))
    # The cooling water header: warmer at higher load (more heat returned to
    # the tower) and with the header's own minute-scale swings, which the
    # coolant outlet, the coolant flow controller and the product cooler see:
    # a stuck TI-202 parts from them as soon as the load or the header moves.
    coolant_in = (18.0 + 1.5 * np.sin(day - 0.3) + 10.0 * lag(load - 1.0, 900.0)
                  + ar1(rng, n, 0.98, 0.16))
    coolant_flow = 30.0 * load * (1.0 + 0.02 * (feed_temp - 25.0)) * (1.0 + 0.06 * (coolant_in - 18.0))
    coolant_out = coolant_in + 14.0 * 30.0 * load / coolant_flow + 0.1 * (reactor_temp - 85.0)
    # The pressure follows the throughput (the drop across the outlet valve)
    # besides the temperature and the level.
    pressure = 2.0 + 0.5 * (lag(load, 120.0) - 1.0) + 0.03 * (reactor_temp - 85.0) + 0.005 * (level - 50.0)
    product_temp = 40.0 + 0.3 * (reactor_temp - 85.0) + 5.0 * (load - 1.0) + 0.2 * (coolant_in - 18.0)

    noise = {"FI-101": 0.05, "TI-101": 0.1, "FI-102": 3.0, "LI-201": 0.3, "TI-201": 0.05,
             "PI-201": 0.01, "FI-202": 0.3, "TI-202": 0.1, "TI-203": 0.1, "FI-301": 0.05,
             "AI-301": 0.05, "TI-301": 0.1}
    truth = {"FI-101": feed_flow, "TI-101": feed_temp, "FI-102": steam, "LI-201": level,
             "TI-201": reactor_temp, "PI-201": pressure, "FI-202": coolant_flow,
             "TI-202": coolant_in, "TI-203": coolant_out, "FI-301": product_flow,
             "AI-301": composition, "TI-301": product_temp}
    measured = {p: truth[p] + rng.normal(0.0, noise[p], n) for p in POINTS}

    stamps = [START + datetime.timedelta(seconds=int(s)) for s in t]
    stuck = np.array([STUCK_FROM <= s < STUCK_TO for s in stamps])
    first = int(np.argmax(stuck))
    measured["TI-202"][stuck] = measured["TI-202"][first - 1]
    hours_of_drift = np.array([max(0.0, (s - DRIFT_FROM).total_seconds() / 3600.0) for s in stamps])
    measured["AI-301"] += DRIFT_PER_HOUR * hours_of_drift
    return stamps, measured


def write_csv(path, stamps, measured):
    path.parent.mkdir(parents=True, exist_ok=True)
    columns = [measured[p] for p in POINTS]
    analyser = POINTS.index("AI-301")
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(",".join(["time"] + POINTS) + "\n")
        for i, stamp in enumerate(stamps):
            cells = ["%.4f" % c[i] for c in columns]
            if i % ANALYSER_EVERY:
                cells[analyser] = ""
            out.write(stamp.strftime("%Y-%m-%d %H:%M:%S") + "," + ",".join(cells) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("build/demo/plant.csv"))
    parser.add_argument("--days", type=int, default=DAYS)
    parser.add_argument("--seed", type=int, default=SEED)
    args = parser.parse_args()
    stamps, measured = simulate(args.days, args.seed)
    write_csv(args.out, stamps, measured)
    print("wrote %d instants of %d points to %s" % (len(stamps), len(POINTS), args.out))


if __name__ == "__main__":
    main()
