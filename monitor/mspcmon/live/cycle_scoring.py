"""How a cycle's rows are scored by a watched model of any kind, and what it
carries to the next cycle: a model per operating mode (mspcmon.modes)
assigns each row's mode under its hold from where the last committed
cycle left it (the hold state kept in the live store, part "modes", and
each row's mode beside the rows), so that rows fetched in pieces get the
modes of one pass and a restart resumes in the hold where it stood. Every
other kind scores each cycle as it stands.

Each row's limit is its model's (mspcmon.kinds.row_limits): for modes, its
mode's; NaN (no alarm) for a row of no mode or in the hold.
"""
import numpy as np

from mspcmon import kinds

PART = "modes"


class Scored(object):
    """A cycle's statistics (`stats`, as Model.score), each row's limit of
    the rule's index (`limit`: a number or an array; NaN for none), and
    for a model per mode its rows' modes and the hold state after them."""

    def __init__(self, stats, limit, modes=None, hold=None):
        self.stats = stats
        self.limit = limit
        self.modes = modes
        self.hold = hold

    def write(self, watch_state, model, instants, retention_cut_ms):
        """Keeps the hold state and the rows' modes (in the cycle's
        transaction); drops the modes of rows retention no longer keeps."""
        if self.hold is None:
            return
        watch_state.write(model, PART, self.hold)
        watch_state.write_modes(model, instants, self.modes)
        watch_state.drop_modes_before(model, retention_cut_ms)


def score(model, matrix, rule, watch_state, name):
    """The Scored of the cycle's `matrix` under the alarm `rule` (its
    index and level)."""
    hold = None
    if hasattr(model, "assign"):  # a model per operating mode
        from mspcmon.mode_rule import HoldState

        before = watch_state.read(name, PART) if model.rule is not None else None
        codes, after = model.assign(matrix, None if before is None
                                    else HoldState.from_dict(before))
        stats = model.score(matrix, modes=codes)
        hold = after.as_dict() if after is not None else {}
    else:
        stats = model.score(matrix)
    limit = kinds.row_limits(model, stats, rule.index, rule.level)
    limit = np.nan if limit is None else np.asarray(limit, dtype=np.float64)
    return Scored(stats, np.where(limit == 0, np.nan, limit), stats.get("mode"), hold)


def scores(model, matrix):
    """The scores t = P^T z of rows with every variable present; NaN for
    the others (the score plot shows measured rows only), and for a model
    without one loading matrix (per mode) on every row."""
    if not hasattr(model, "loadings"):
        return np.full((matrix.shape[0], model.k), np.nan)
    z = (matrix - model.mean) / model.std
    with np.errstate(invalid="ignore"):
        return z @ model.loadings
