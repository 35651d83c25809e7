"""The charts of the model itself, as PNG images: the explained variance
per component with the cumulative share and the cross-validated PRESS
(scree), the scores of two components with their T2 ellipses, and the
loadings of the first components."""
import math

import numpy as np

from mspcmon.report.figure import new_figure, plain, png, shorten, wrapped

# At most this many components on the scree chart.
SCREE_COMPONENTS = 40
# At most this many variables named on a loadings axis; more get every
# n-th name.
_NAMED_VARIABLES = 60
_NORMAL_COLOUR = "#56b4e9"
_ALARM_COLOUR = "#d55e00"
_ELLIPSE_STYLE = {"95": {"color": "#e69f00", "linestyle": "--"},
                  "99": {"color": "#d55e00", "linestyle": "-"}}


def ellipse_radius(level):
    """chi2_2(p) = -2 ln(1 - p): the value of t_a^2 / l_a + t_b^2 / l_b under
    which a share p of normal rows lies (two independent normal scores)."""
    return -2.0 * math.log(1.0 - float(level) / 100.0)


def scree_chart(eigenvalues, k, press=None, title="Explained variance per component"):
    """Bars of the share of the variance per component, the cumulative share
    (line, right axis) and, when given, PRESS per k (k = 1 .. n - 1, None
    where there is none) on its own axis; the chosen k marked. At most the
    first SCREE_COMPONENTS components."""
    eigenvalues = np.asarray(eigenvalues, dtype=float)
    share = 100.0 * eigenvalues / eigenvalues.sum()
    shown = min(len(share), SCREE_COMPONENTS)
    components = np.arange(1, shown + 1)
    figure = new_figure(10, 3.4)
    axes = figure.add_subplot(1, 1, 1)
    axes.bar(components, share[:shown], color="#0072b2", label="explained %")
    axes.set_xlabel("component")
    axes.set_ylabel("explained variance %")
    cumulative = axes.twinx()
    cumulative.plot(components, np.cumsum(share)[:shown], color="#222", marker=".",
                    label="cumulative %")
    cumulative.set_ylim(0, 105)
    cumulative.set_ylabel("cumulative %")
    handles = axes.get_legend_handles_labels()
    handles = (handles[0] + cumulative.get_legend_handles_labels()[0],
               handles[1] + cumulative.get_legend_handles_labels()[1])
    if press is not None:
        values = np.array([np.nan if v is None else v for v in press[:shown]], dtype=float)
        third = axes.twinx()
        third.spines["right"].set_position(("axes", 1.08))
        third.plot(np.arange(1, len(values) + 1), values, color="#009e73", marker="s",
                   markersize=3, label="PRESS (cross-validated)")
        third.set_ylabel("PRESS", color="#009e73")
        handles = (handles[0] + third.get_legend_handles_labels()[0],
                   handles[1] + third.get_legend_handles_labels()[1])
    if 0 < k <= shown:
        axes.axvline(k, color="#d55e00", linewidth=1.5)
        axes.text(k, 1.01, " k = %d" % k, transform=axes.get_xaxis_transform(),
                  color="#d55e00", fontsize=9, va="bottom")
    elif k == 0:
        axes.text(0.5, 1.01, "k = 0: no retained component", transform=axes.transAxes,
                  color="#d55e00", fontsize=9, ha="center", va="bottom")
    axes.legend(handles[0], handles[1], fontsize=8, loc="center right")
    axes.set_title(wrapped(title, 8, 11), fontsize=11, loc="left", pad=14)
    figure.tight_layout()
    return png(figure)


def _ellipse(axes, radius, first, second, style, label):
    angle = np.linspace(0.0, 2.0 * math.pi, 200)
    axes.plot(math.sqrt(radius * first) * np.cos(angle),
              math.sqrt(radius * second) * np.sin(angle), linewidth=1.2, label=label, **style)


def score_plot(scores, alarms, eigenvalues, a, b, title):
    """Scores t_a against t_b (1-based a, b) of the rows with scores
    (m x k, NaN rows left out), normal rows and alarm rows in two colours,
    with the 95 and 99 % ellipses t_a^2 / l_a + t_b^2 / l_b = chi2_2(p)."""
    scores = np.asarray(scores, dtype=float)
    alarms = np.asarray(alarms, dtype=bool)
    ta, tb = scores[:, a - 1], scores[:, b - 1]
    present = np.isfinite(ta) & np.isfinite(tb)
    figure = new_figure(5.2, 4.8)
    axes = figure.add_subplot(1, 1, 1)
    quiet = present & ~alarms
    loud = present & alarms
    axes.scatter(ta[quiet], tb[quiet], s=6, color=_NORMAL_COLOUR, label="no alarm",
                 linewidths=0)
    axes.scatter(ta[loud], tb[loud], s=6, color=_ALARM_COLOUR, label="alarm", linewidths=0)
    for level in ("95", "99"):
        _ellipse(axes, ellipse_radius(level), eigenvalues[a - 1], eigenvalues[b - 1],
                 _ELLIPSE_STYLE[level], "%s %% ellipse" % level)
    axes.axhline(0, color="#999", linewidth=0.5)
    axes.axvline(0, color="#999", linewidth=0.5)
    axes.set_xlabel("t%d" % a)
    axes.set_ylabel("t%d" % b)
    axes.set_title(wrapped(title, 4.4, 10), fontsize=10, loc="left")
    axes.legend(fontsize=7, loc="upper right")
    figure.tight_layout()
    return png(figure)


def loadings_chart(loadings, names, components=3, title="Loadings"):
    """One bar panel per component (the first `components`): the loading of
    every variable, in column order."""
    loadings = np.asarray(loadings, dtype=float)
    n, k = loadings.shape
    shown = min(k, components)
    figure = new_figure(10, 1.0 + 1.6 * max(shown, 1))
    step = max(1, int(math.ceil(n / float(_NAMED_VARIABLES))))
    positions = np.arange(n)
    for c in range(shown):
        axes = figure.add_subplot(shown, 1, c + 1)
        values = loadings[:, c]
        axes.bar(positions, values, color=np.where(values >= 0, "#0072b2", "#d55e00"))
        axes.axhline(0, color="#555", linewidth=0.6)
        axes.set_ylabel("p%d" % (c + 1))
        axes.set_xlim(-0.5, n - 0.5)
        axes.grid(True, axis="y", alpha=0.3)
        if c == shown - 1:
            axes.set_xticks(positions[::step])
            axes.set_xticklabels([plain(shorten(names[i], 18)) for i in positions[::step]],
                                 rotation=90, fontsize=7)
        else:
            axes.set_xticks([])
        if c == 0:
            axes.set_title(wrapped(title, 9.5, 11), fontsize=11, loc="left")
    figure.tight_layout()
    return png(figure)
