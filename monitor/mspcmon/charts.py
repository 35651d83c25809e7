"""Control charts and contribution charts as PNG images (matplotlib, drawn
on its Agg canvas: no display and no global pyplot state)."""
import io

import numpy as np

# Colours of the two limits and of the shaded alarm windows.
_LIMIT_STYLE = {"95": {"color": "#e69f00", "linestyle": "--"},
                "99": {"color": "#d55e00", "linestyle": "-"}}
_WINDOW_COLOUR = "#cc79a7"
# The statistics' lines: dark blue; of two, the first light blue under the
# second in dark blue.
_SERIES_COLOURS = {1: ("#0b3c8c",), 2: ("#56b4e9", "#0b3c8c")}
# Above this ratio of the largest value to the 99 % limit the y axis is
# logarithmic, so that the limits stay readable beside a large fault.
_LOG_RATIO = 30.0


def _figure(width, height):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(width, height), dpi=100)
    FigureCanvasAgg(figure)
    return figure


def _png(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return buffer.getvalue()


def _shade(axes, x, windows):
    for start, stop in windows:
        left, right = x[start], x[stop - 1]
        if left == right:
            axes.axvline(left, color=_WINDOW_COLOUR, alpha=0.5, linewidth=2)
        else:
            axes.axvspan(left, right, color=_WINDOW_COLOUR, alpha=0.25, linewidth=0)


def control_chart(x, series, limits, windows, title, ylabel):
    """A control chart as PNG bytes.

    x: the row positions (numbers or datetimes), one per row.
    series: list of (label, values) drawn as lines; values may hold NaN.
    limits: list of (level, value) pairs, level "95" or "99": horizontal lines.
    windows: (start, stop) row ranges shaded in the background.
    """
    figure = _figure(10, 3.0)
    axes = figure.add_subplot(1, 1, 1)
    x = list(x)
    _shade(axes, x, windows)
    largest = 0.0
    colours = _SERIES_COLOURS.get(len(series), (None,) * len(series))
    for (label, values), colour in zip(series, colours):
        values = np.asarray(values, dtype=float)
        axes.plot(x, values, linewidth=0.8, label=label, color=colour)
        if np.isfinite(values).any():
            largest = max(largest, float(np.nanmax(values)))
    top_limit = 0.0
    for level, value in limits:
        axes.axhline(value, label="%s %% limit" % level, linewidth=1.2, **_LIMIT_STYLE[level])
        top_limit = max(top_limit, value)
    if top_limit > 0 and largest > _LOG_RATIO * top_limit:
        axes.set_yscale("log")
    axes.set_title(title, fontsize=11, loc="left")
    axes.set_ylabel(ylabel)
    axes.grid(True, alpha=0.3)
    if windows:
        from matplotlib.patches import Patch
        handles, labels = axes.get_legend_handles_labels()
        handles.append(Patch(color=_WINDOW_COLOUR, alpha=0.25))
        labels.append("alarm window")
        axes.legend(handles, labels, fontsize=8, loc="upper left")
    else:
        axes.legend(fontsize=8, loc="upper left")
    if x and not isinstance(x[0], (int, float, np.number)):
        figure.autofmt_xdate()  # instants: slanted date labels
    figure.tight_layout()
    return _png(figure)


def contribution_chart(names, values, title, top=10):
    """A bar chart of the `top` largest contributions as PNG bytes, the
    largest at the top, each bar labelled with its value."""
    values = np.asarray(values, dtype=float)
    order = np.argsort(np.where(np.isnan(values), -np.inf, values), kind="stable")[::-1][:top]
    shown = [names[i] for i in order][::-1]
    heights = values[order][::-1]
    figure = _figure(6, 0.35 * len(shown) + 1.2)
    axes = figure.add_subplot(1, 1, 1)
    bars = axes.barh(range(len(shown)), heights, color="#0072b2")
    axes.set_yticks(range(len(shown)))
    axes.set_yticklabels(shown, fontsize=9)
    axes.set_xlabel("mean reconstruction-based contribution")
    axes.set_title(title, fontsize=10, loc="left")
    for bar, value in zip(bars, heights):
        axes.text(bar.get_width(), bar.get_y() + bar.get_height() / 2, " %.3g" % value,
                  va="center", fontsize=8)
    axes.margins(x=0.15)
    figure.tight_layout()
    return _png(figure)
