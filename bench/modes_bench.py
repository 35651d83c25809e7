#!/usr/bin/env python3
"""One global model against a model per grade on the two-grade plant
(bench/two_grade_plant.py): false alarms at the grade switches and on
steady rows, and the detection of a small fault within a grade, at 99 %.

    .venv/bin/python bench/modes_bench.py [--hold 10] [--k 2]

Trained on one run of the plant (6 grade runs of 600 rows, 5 switches, each
a ramp of 10 rows), scored on another (another seed). "At switches": the
rows from each ramp's first to 60 rows after it; the per-grade models
leave the ramp's rows in the dead band between the grades ("no mode") and
the hold's rows ("transition") unscored, which the table counts. The fault:
x4 offset by 3 of its within-grade standard deviations over the second
half of every grade-B run. Both models keep k components (default 2).
"""
import argparse

import numpy as np

import mspcmon
import two_grade_plant as plant

WINDOW = 60


def _rates(alarms, rows):
    return {index: 100.0 * float(alarms[index][rows].mean()) for index in ("T2", "Q", "phi")}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hold", type=int, default=10)
    parser.add_argument("--k", type=int, default=2)
    args = parser.parse_args(argv)
    X, names, _, _ = plant.make(rows_per_run=600, runs=6, ramp=10, seed=11)
    fresh, _, grade, switches = plant.make(rows_per_run=600, runs=6, ramp=10, seed=12)
    ramp = np.zeros(fresh.shape[0], dtype=bool)
    after = np.zeros(fresh.shape[0], dtype=bool)
    for at in switches:
        ramp[at:at + 10] = True
        after[at + 10:at + 10 + WINDOW] = True
    at_switch = ramp | after
    steady = ~at_switch
    faulty = fresh.copy()
    fault = np.zeros(fresh.shape[0], dtype=bool)
    b_runs = [(at + 10, at + 10 + 600) for i, at in enumerate(switches) if i % 2 == 0]
    for first, stop in b_runs:
        fault[first + 300:stop] = True
    x4 = names.index("x4")
    faulty[fault, x4] += 3.0 * X[X[:, 0] > 50, x4].std()

    one = mspcmon.fit(np.ascontiguousarray(X[:, 1:]), args.k, names=names[1:])
    rows = [("global model", one.alarms(np.ascontiguousarray(fresh[:, 1:]), "99"),
             one.alarms(np.ascontiguousarray(faulty[:, 1:]), "99"), None)]
    for name, rule in (("per grade", plant.RULE), ("wide ranges", plant.WIDE_RULE)):
        per = mspcmon.fit_modes(X, args.k, rule, names=names, hold=args.hold)
        rows.append((name, per.alarms(fresh, "99"), per.alarms(faulty, "99"),
                     per.score(fresh)["mode"]))
    print("two-grade plant: %d rows, %d switches (ramps of 10 rows), hold %d rows, k = %d; "
          "alarm rows in %% at 99 %%, T2 / Q / phi" % (fresh.shape[0], len(switches), args.hold,
                                                      args.k))
    print("%-13s %-20s %-20s %-20s %-20s %s" % ("model", "ramp rows (%d)" % ramp.sum(),
                                                "%d rows after" % WINDOW, "steady rows",
                                                "fault detected", "unscored at switches"))
    for name, normal, fault_alarms, modes in rows:
        parts = [_rates(normal, ramp), _rates(normal, after), _rates(normal, steady),
                 _rates(fault_alarms, fault)]
        unscored = "-" if modes is None else "%d of %d rows" % (
            int(np.isin(modes[at_switch], ["no mode", "transition"]).sum()),
            int(at_switch.sum()))
        print("%-13s " % name + " ".join("%-20s" % ("%4.1f / %4.1f / %4.1f"
                                                   % (p["T2"], p["Q"], p["phi"]))
                                         for p in parts) + " " + unscored)
    past_hold = after.copy()
    for at in switches:
        past_hold[at:at + 10 + args.hold] = False
    print("per grade, rows past the ramp and the hold in the %d rows after each switch: %d Q "
          "alarm rows of %d (steady bands)" % (WINDOW, int(rows[1][1]["Q"][past_hold].sum()),
                                int(past_hold.sum())))
    return 0


if __name__ == "__main__":
    main()
