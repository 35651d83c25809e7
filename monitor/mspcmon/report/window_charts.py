"""The charts of one alarm window, as PNG images: the heat map of its
contributions (variables x rows) and the trend of its top variables against
their training range."""
import numpy as np

from mspcmon.report.charts import is_instants
from mspcmon.alarm_windows import largest_first
from mspcmon.report.figure import label_margin, new_figure, plain, png, shorten, wrapped

# At most this many variables on a heat map.
HEAT_VARIABLES = 20
# Rows shown before a window on its trend chart: this share of its length,
# at least _MIN_CONTEXT rows.
_CONTEXT_SHARE = 0.5
_MIN_CONTEXT = 20


def heat_variables(window, count=HEAT_VARIABLES, onset_first=5):
    """The indices of the variables a window's heat map shows, top to
    bottom: the onset's `onset_first` leading variables, then those of the
    largest window-mean contribution (NaN: none)."""
    chosen = [int(i) for i in largest_first(window.onset_contributions)[:onset_first]]
    for i in largest_first(window.mean_contributions):
        if len(chosen) >= count:
            break
        if int(i) not in chosen:
            chosen.append(int(i))
    return np.array(chosen[:count], dtype=int)


def heat_map(window, names, limits, x, title, level="99"):
    """The RBC of the window's top variables over its rows, each cell the
    mean over a few consecutive rows (window.heat), coloured on a log scale
    as a multiple of the variable's own RBC limit at `level` (`limits`;
    None or NaN: the raw RBC). The onset rows are marked under the map."""
    from matplotlib.colors import LogNorm

    chosen = heat_variables(window)
    values = np.asarray(window.heat, dtype=float)[chosen]
    scale = None if limits is None else np.asarray(limits, dtype=float)[chosen]
    scaled = scale is not None and np.isfinite(scale).all() and (scale > 0).all()
    if scaled:
        values = values / scale[:, None]
    shown = np.where(np.isfinite(values) & (values > 0), values, np.nan)
    positive = shown[np.isfinite(shown)]
    low = max(float(positive.min()), 1e-3 * float(positive.max())) if positive.size else 1e-3
    high = float(positive.max()) if positive.size else 1.0
    figure = new_figure(10, 1.2 + 0.22 * len(chosen) + 0.6)
    axes = figure.add_subplot(1, 1, 1)
    edges = window.heat_edges
    image = axes.imshow(shown, aspect="auto", interpolation="nearest", cmap="magma_r",
                        norm=LogNorm(vmin=low, vmax=max(high, low * 1.0001)),
                        extent=(edges[0] - 0.5, edges[-1] - 0.5, len(chosen) - 0.5, -0.5))
    axes.set_yticks(range(len(chosen)))
    labels = [shorten(names[i], 28) for i in chosen]
    axes.set_yticklabels([plain(label) for label in labels], fontsize=8)
    onset = np.asarray(window.onset)
    if onset.size:
        axes.axvspan(onset[0] - 0.5, onset[-1] + 0.5, ymin=0, ymax=0.03, color="#0072b2")
    _row_ticks(axes, x, edges)
    colourbar = figure.colorbar(image, ax=axes, pad=0.01)
    colourbar.set_label("RBC / its %s %% limit" % level if scaled else "RBC", fontsize=8)
    axes.set_title(wrapped(title, 8.8 - label_margin(labels, 8), 10, max_lines=2),
                   fontsize=10, loc="left")
    figure.tight_layout()
    return png(figure)


def _row_ticks(axes, x, edges):
    """Tick labels of the rows: their labels (instants or numbers)."""
    first, last = int(edges[0]), int(edges[-1]) - 1
    ticks = np.unique(np.linspace(first, last, min(6, last - first + 1)).round().astype(int))
    axes.set_xticks(ticks)
    if is_instants(x):
        axes.set_xticklabels([x[t].strftime("%m-%d %H:%M") for t in ticks], fontsize=8)
    else:
        axes.set_xticklabels([str(x[t]) for t in ticks], fontsize=8)
    axes.set_xlabel("row" if not is_instants(x) else "instant")


def trend_chart(x, matrix, window, variables, names, mean, std, low=None, high=None,
                title=""):
    """One panel per variable (indices `variables`): its samples from a
    little before the window to its end, the window shaded, against its
    training mean, mean +- 3 std and, when given, the training min and max
    (`low`, `high`: n values each, the document's "Train_X_min" and
    "Train_X_max")."""
    count = max(len(variables), 1)
    context = max(_MIN_CONTEXT, int(_CONTEXT_SHARE * (window.stop - window.start)))
    first = max(0, window.start - context)
    rows = list(range(first, window.stop))
    positions = [x[r] for r in rows]
    figure = new_figure(10, 0.9 + 1.7 * count)
    for p, variable in enumerate(variables):
        axes = figure.add_subplot(count, 1, p + 1)
        axes.axvspan(x[window.start], x[window.stop - 1], color="#cc79a7", alpha=0.2,
                     linewidth=0)
        axes.plot(positions, matrix[first:window.stop, variable], color="#0b3c8c",
                  linewidth=0.9, label="samples")
        centre, spread = float(mean[variable]), 3.0 * float(std[variable])
        axes.axhline(centre, color="#555", linewidth=0.8, label="training mean")
        axes.axhline(centre + spread, color="#e69f00", linestyle="--", linewidth=0.9,
                     label="mean \u00b1 3\u03c3")
        axes.axhline(centre - spread, color="#e69f00", linestyle="--", linewidth=0.9)
        if low is not None and high is not None:
            axes.axhline(float(low[variable]), color="#009e73", linestyle=":", linewidth=1.0,
                         label="training min / max")
            axes.axhline(float(high[variable]), color="#009e73", linestyle=":",
                         linewidth=1.0)
        axes.set_title(wrapped(names[variable], 9.5, 9, max_lines=1), fontsize=9, loc="left")
        axes.set_xlim(positions[0], positions[-1])
        axes.grid(True, alpha=0.3)
        if p == 0:  # above the first panel, clear of the samples
            axes.legend(fontsize=7, loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=4,
                        frameon=False, borderaxespad=0.1)
    if title:
        figure.suptitle(wrapped(title, 9.5, 10, max_lines=2), fontsize=10, x=0.01,
                        ha="left")
    if is_instants(positions):
        figure.autofmt_xdate()
    figure.tight_layout()
    return png(figure)
