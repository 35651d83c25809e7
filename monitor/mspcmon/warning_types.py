"""The warnings of mspcmon: a category of its own, so that a caller can
filter them (warnings.simplefilter("error", mspcmon.MonitoringWarning))
without touching numpy's or anyone else's."""


class MonitoringWarning(UserWarning):
    """Something about a model or its data that a user should know but that
    does not stop the work."""


class ColumnOrderWarning(MonitoringWarning):
    """The data's columns were matched to the model's variables by name in
    another order than the data gave them."""


class MissingStatisticWarning(MonitoringWarning):
    """The model has no T2 (k = 0) or no Q (k = n): that statistic is 0 on
    every row and never alarms."""


class FitConvergenceWarning(MonitoringWarning):
    """A fit on data with gaps stopped at its most iterations before the
    completion of the missing values settled to its tolerance."""
