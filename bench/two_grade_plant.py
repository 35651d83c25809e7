"""A plant that runs two grades: two operating points with different means
and correlations, switching a few times, each switch a ramp of the grade
tag and of the means over `ramp` rows.

Columns: "GRADE" (the grade tag: about 20 in grade A, 60 in grade B, moving
linearly over a switch's ramp) and six process variables x1..x6 built from
two latent factors whose loadings and means differ between the grades, plus
independent noise, so that one global model sees the grades as two clusters
and per-grade models see each grade's own correlations.

make(rows_per_run, runs, ramp, seed) -> (X, names, grade_of_row, switches):
X the rows, grade_of_row "A"/"B" by the tag's side of 40 (the ramp's rows
by where the tag is), switches the rows where each ramp begins.
"""
import numpy as np

NAMES = ["GRADE", "x1", "x2", "x3", "x4", "x5", "x6"]
# The grades' ranges of the tag: the steady band of each (the tag is 20 or
# 60, noise 0.5), so that a switch's ramp is of no mode; WIDE_RULE splits
# the tag's span at a dead band of 30 to 50 instead, and the ramp's first
# rows are then scored by the grade they leave.
RULE = {"grade A": {"point": "GRADE", "low": 0, "high": 22.5},
        "grade B": {"point": "GRADE", "low": 57.5, "high": 100}}
WIDE_RULE = {"grade A": {"point": "GRADE", "low": 0, "high": 30},
             "grade B": {"point": "GRADE", "low": 50, "high": 100}}

_MEANS = {"A": np.array([10.0, 5.0, 50.0, 2.0, 30.0, 8.0]),
          "B": np.array([14.0, 3.0, 58.0, 2.6, 22.0, 12.0])}
_LOADINGS = {"A": np.array([[1.0, 0.8, 2.0, 0.1, -1.5, 0.5],
                            [0.2, -0.5, 0.3, 0.05, 0.6, 1.0]]),
             "B": np.array([[0.6, -0.9, 1.2, 0.2, 1.0, -0.4],
                            [0.8, 0.4, -1.0, 0.03, 0.2, 0.9]])}
_NOISE = np.array([0.1, 0.08, 0.2, 0.01, 0.15, 0.05])
_TAG = {"A": 20.0, "B": 60.0}


def _grade_rows(rng, grade, count):
    factors = rng.standard_normal((count, 2))
    return _MEANS[grade] + factors @ _LOADINGS[grade] + _NOISE * rng.standard_normal((count, 6))


def make(rows_per_run=600, runs=6, ramp=10, seed=0):
    rng = np.random.RandomState(seed)
    blocks, tags, switches = [], [], []
    at = 0
    for run in range(runs):
        grade = "A" if run % 2 == 0 else "B"
        if run > 0:
            was = "B" if grade == "A" else "A"
            switches.append(at)
            share = (np.arange(ramp) + 1.0) / (ramp + 1.0)
            mean = np.outer(1 - share, _MEANS[was]) + np.outer(share, _MEANS[grade])
            blocks.append(mean + _NOISE * rng.standard_normal((ramp, 6)))
            tags.append((1 - share) * _TAG[was] + share * _TAG[grade])
            at += ramp
        blocks.append(_grade_rows(rng, grade, rows_per_run))
        tags.append(_TAG[grade] + 0.5 * rng.standard_normal(rows_per_run))
        at += rows_per_run
    values = np.vstack(blocks)
    tag = np.concatenate(tags)
    X = np.column_stack([tag, values])
    grade_of_row = np.where(tag < 40, "A", "B")
    return X, list(NAMES), grade_of_row, switches
