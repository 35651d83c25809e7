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
        if self.hold is None or self.modes is None:
            return
        watch_state.write(model, PART, self.hold)
        watch_state.write_modes(model, instants, self.modes)
        watch_state.drop_modes_before(model, retention_cut_ms)


def score(model, matrix, rule, hold=None, modes=None):
    """The Scored of the rows of `matrix` under the alarm `rule` (its index
    and level). A model per mode takes each row's mode from `modes` (rows
    scored again: the modes they were stored with), else from its rule
    under the hold, from `hold` (the state the last cycle stored; None: the
    start)."""
    after = None
    if hasattr(model, "assign"):  # a model per operating mode
        from mspcmon.mode_rule import HoldState

        if modes is None:
            codes, state = model.assign(matrix, None if hold is None
                                        else HoldState.from_dict(hold))
            after = state.as_dict()
        else:
            codes = modes
        stats = model.score(matrix, modes=codes)
    else:
        stats = model.score(matrix)
    limit = kinds.row_limits(model, stats, rule.index, rule.level)
    limit = np.nan if limit is None else np.asarray(limit, dtype=np.float64)
    return Scored(stats, np.where(limit == 0, np.nan, limit), stats.get("mode"), after)


def stored_modes(store, name, model, times):
    """The modes the rows at `times` were stored with (a model per mode;
    None for any other, or when a row's is not kept: its mode is then
    told again by the rule, from the start)."""
    if not hasattr(model, "assign") or len(times) == 0:
        return None
    kept = dict(store.watch_state().modes(name, int(times[0]), int(times[-1])))
    found = [kept.get(int(t)) for t in times]
    return None if None in found else found
