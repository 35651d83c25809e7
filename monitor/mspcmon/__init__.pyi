from typing import Any

from mspcmon.crossval import choose_k as choose_k
from mspcmon.document import from_document as from_document
from mspcmon.dynamic import DynamicModel as DynamicModel, fit_dynamic as fit_dynamic
from mspcmon.cluster import train_many as train_many
from mspcmon.model import Model as Model, fit as fit
from mspcmon.request_check import check_request as check_request
from mspcmon.stored import HolesError as HolesError, load as load, train as train
from mspcmon.warning_types import (
    ColumnOrderWarning as ColumnOrderWarning,
    FitConvergenceWarning as FitConvergenceWarning,
    MissingStatisticWarning as MissingStatisticWarning,
    MonitoringWarning as MonitoringWarning,
)
from mspcmon.adaptive import AdaptiveModel as AdaptiveModel, fit_adaptive as fit_adaptive

def fit_modes(X: Any, k: int, rule: Any = ..., names: Any = ..., **options: Any) -> Any: ...
