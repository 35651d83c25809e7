"""How a control chart draws its limits, in the report's PNG charts and on
the live dashboard alike, so that the two levels can never be read the one
for the other: the 99 % limit a solid line of the darker colour, the 95 %
one dashed in the lighter, each labelled with its level.

Which limits go on a chart: T2 and Q are one series whatever the level, so
both their limits are drawn; phi at a level weighs Q and T2 by their limits
at that level, so a phi series has the one limit of its own level (the 95 %
limit of phi is on another scale than the series at 99 %).
"""
from mspcmon.indices import LEVELS

STYLES = {"95": {"color": "#e69f00", "dash": "dash"},
          "99": {"color": "#d55e00", "dash": "solid"}}
WIDTH = 1.2
_MATPLOTLIB_DASH = {"dash": "--", "solid": "-"}


def label(level):
    return "%s %% limit" % level


def levels_drawn(index, level):
    """The levels whose limits are drawn on the chart of `index`, whose
    series is at `level` (phi's only)."""
    return (str(level),) if index == "phi" else LEVELS


def matplotlib_style(level):
    """The keywords of matplotlib's axhline for the limit at `level`."""
    style = STYLES[level]
    return {"color": style["color"], "linestyle": _MATPLOTLIB_DASH[style["dash"]],
            "linewidth": WIDTH}


def lines(limits, index, level):
    """[{"level", "value", "label", "color", "dash", "width"}] of the limits
    drawn on the chart of `index` at `level` (levels_drawn), those that
    `limits` (index -> level -> value or None) has, 95 first."""
    found = (limits or {}).get(index) or {}
    return [dict(STYLES[one], level=one, value=found[one], label=label(one), width=WIDTH)
            for one in levels_drawn(index, level) if found.get(one) is not None]
