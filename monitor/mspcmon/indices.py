"""The monitoring statistics and the levels of their limits, as the model,
its document and its limits file name them."""
import math

LEVELS = ("95", "99")
INDICES = ("T2", "Q", "phi")


def limit_or_nan(value):
    """A document's limit as a float, NaN for "no limit" (-1 or NaN)."""
    return float("nan") if value is None or math.isnan(value) or value == -1 else float(value)


def limits_mapping(limits):
    """The public form of limits (index -> level -> float, NaN for no limit):
    None where there is no limit."""
    return {index: {level: (None if math.isnan(value) else value)
                    for level, value in per_level.items()}
            for index, per_level in limits.items()}
