"""Applying a trained principal-component monitoring model.

The companion of ``mspcfit``: score new data with a model, see when and why it
alarms, judge its limits and check training requests before they are sent.
"""
import mspcmon._interpreter  # noqa: F401  (first: refuses an interpreter too old)
from mspcmon.adaptive import AdaptiveModel, fit_adaptive  # noqa: F401
from mspcmon.crossval import choose_k  # noqa: F401
from mspcmon.document import from_document  # noqa: F401
from mspcmon.dynamic import DynamicModel, fit_dynamic  # noqa: F401
from mspcmon.cluster import train_many  # noqa: F401
from mspcmon.model import Model, fit  # noqa: F401
from mspcmon.request_check import check_request  # noqa: F401
from mspcmon.stored import HolesError, load, train  # noqa: F401
from mspcmon.warning_types import (  # noqa: F401
    ColumnOrderWarning, FitConvergenceWarning, MissingStatisticWarning, MonitoringWarning)


def fit_modes(X, k, rule=None, names=None, **options):
    """A model per operating mode (mspcmon.modes.fit_modes; imported when
    called, so that the plain path imports none of the kinds)."""
    from mspcmon.modes import fit_modes as fit_per_mode

    return fit_per_mode(X, k, rule, names, **options)
