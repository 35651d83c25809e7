"""Control charts and contribution charts as PNG images (matplotlib on its
Agg canvas, see figure.py). Every text that comes from the data is drawn as
plain text."""
import numpy as np

from mspcmon import limit_lines
from mspcmon.alarm_windows import largest_first
from mspcmon.report.figure import label_margin, new_figure, plain, png, shorten, wrapped

# The colour of the shaded alarm windows (the limits': mspcmon.limit_lines).
_WINDOW_COLOUR = "#cc79a7"
_SERIES_COLOUR = "#0b3c8c"
# Onset and window-mean bars.
_ONSET_COLOUR = "#0072b2"
_MEAN_COLOUR = "#a6cee3"
# Above this ratio of the largest value to the smallest limit an axis is
# logarithmic, so that the limits stay readable beside a large fault.
_LOG_RATIO = 30.0


def is_instants(x):
    """True when the positions are instants (datetimes), not row numbers."""
    return bool(x) and not isinstance(x[0], (int, float, np.number))


def _shade(axes, x, windows):
    """Shades every window and writes its number above it."""
    for number, (start, stop) in enumerate(windows, 1):
        left, right = x[start], x[stop - 1]
        if left == right:
            axes.axvline(left, color=_WINDOW_COLOUR, alpha=0.5, linewidth=2)
        else:
            axes.axvspan(left, right, color=_WINDOW_COLOUR, alpha=0.25, linewidth=0)
        axes.text(left, 1.01, str(number), transform=axes.get_xaxis_transform(),
                  fontsize=8, color="#7a2f5f", ha="left", va="bottom")


def log_scale_wanted(values, limits):
    """True when the largest finite value is over _LOG_RATIO times the
    smallest positive limit (and every value shown is positive)."""
    values = np.asarray(values, dtype=float)
    finite = values[np.isfinite(values)]
    limits = [v for v in limits if v is not None and np.isfinite(v) and v > 0]
    if finite.size == 0 or not limits:
        return False
    return float(finite.max()) > _LOG_RATIO * min(limits)


def control_chart(x, series, limits, windows, title, ylabel, note=None):
    """A control chart as PNG bytes.

    x: the row positions (numbers or datetimes), one per row.
    series: list of (label, values) drawn as lines; values may hold NaN.
    limits: list of (level, value) pairs, level "95" or "99": horizontal lines.
    windows: (start, stop) row ranges, shaded and numbered from 1.
    note: a text drawn in the middle of the chart (what it cannot show).
    """
    figure = new_figure(10, 3.0)
    axes = figure.add_subplot(1, 1, 1)
    x = list(x)
    _shade(axes, x, windows)
    shown = []
    for label, values in series:
        values = np.asarray(values, dtype=float)
        axes.plot(x, values, linewidth=0.8, label=plain(label), color=_SERIES_COLOUR)
        shown.append(values)
    for level, value in limits:
        axes.axhline(value, label=limit_lines.label(level), **limit_lines.matplotlib_style(level))
    values = np.concatenate(shown) if shown else np.empty(0)
    if log_scale_wanted(values, [v for _, v in limits]) and np.nanmin(values) > 0:
        axes.set_yscale("log")
    if x:
        axes.set_xlim(x[0], x[-1])
    if note:
        axes.text(0.5, 0.7, wrapped(note, 8, 10), transform=axes.transAxes, ha="center",
                  va="center", fontsize=10, color="#555",
                  bbox={"facecolor": "white", "edgecolor": "#bbb"})
    axes.set_title(wrapped(title, 9.0, 11, max_lines=2), fontsize=11, loc="left", pad=12)
    axes.set_ylabel(plain(ylabel))
    axes.grid(True, alpha=0.3)
    handles, labels = axes.get_legend_handles_labels()
    if windows:
        from matplotlib.patches import Patch
        handles.append(Patch(color=_WINDOW_COLOUR, alpha=0.25))
        labels.append("alarm window (numbered)")
    if handles:
        axes.legend(handles, labels, fontsize=8, loc="upper left")
    if is_instants(x):
        figure.autofmt_xdate()  # instants: slanted date labels
    figure.tight_layout()
    return png(figure)


def contribution_chart(names, onset, mean, limits, title, top=10, xlabel=None,
                       limit_label="99 % limit of one row's RBC"):
    """Bars of the `top` variables of the onset's contributions as PNG bytes,
    the largest at the top: the onset's mean RBC (dark) over the window's
    mean RBC (light), each labelled with its value, and each variable's own
    RBC limit as a black tick (`limits`: n values, NaN for none; None draws
    no ticks; `limit_label` names it). `mean` None draws the onset bars
    alone."""
    onset = np.asarray(onset, dtype=float)
    order = largest_first(onset)[:top][::-1]
    labels = [plain(shorten(names[i], 32)) for i in order]
    figure = new_figure(6, 0.35 * len(order) + 1.2)
    axes = figure.add_subplot(1, 1, 1)
    positions = np.arange(len(order))
    height = 0.4 if mean is not None else 0.8
    bars = axes.barh(positions + (height / 2 if mean is not None else 0), onset[order],
                     height=height, color=_ONSET_COLOUR, label="onset")
    drawn = list(onset[order])
    if mean is not None:
        mean = np.asarray(mean, dtype=float)
        axes.barh(positions - height / 2, mean[order], height=height, color=_MEAN_COLOUR,
                  label="window mean")
        drawn += list(mean[order])
    if limits is not None:
        limits = np.asarray(limits, dtype=float)
        axes.scatter(limits[order], positions, marker="|", s=220, color="black",
                     linewidths=1.5, label=limit_label, zorder=3)
        drawn += list(limits[order])
    for bar, value in zip(bars, onset[order]):
        axes.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, " %.3g" % value,
                  va="center", fontsize=7)
    drawn = np.array([v for v in drawn if np.isfinite(v) and v > 0])
    if drawn.size and drawn.max() > _LOG_RATIO * drawn.min():
        axes.set_xscale("log")
    axes.set_yticks(positions)
    axes.set_yticklabels(labels, fontsize=9)
    axes.set_xlabel(plain(xlabel or "reconstruction-based contribution"))
    axes.set_title(wrapped(title, 5.8 - label_margin(labels, 9), 10), fontsize=10, loc="left")
    axes.legend(fontsize=7, loc="lower right")
    axes.margins(x=0.15)
    figure.tight_layout()
    return png(figure)
