"""The report of a ``score`` run, as PNG files and one HTML page under the
output folder: the model (explained variance and PRESS, loadings), the
control charts with the numbered alarm windows, the score plot, and per
window the onset and mean contributions against their limits, the heat map
of its contributions and the trend of its top variables."""
import collections
import json

import numpy as np

from mspcmon import alarm_windows, gaps, limit_lines, range_check
from mspcmon.report import charts, model_charts, page, window_charts
from mspcmon.stamps import read_label

# Windows drawn in full (contributions, heat map, trend); the others are in
# the table and in windows.csv.
CHARTED_WINDOWS = 12
# Top variables of a window's trend chart.
TREND_VARIABLES = 3



class ReportSettings(collections.namedtuple("ReportSettings", (
        "out", "document", "source", "index", "level", "min_rows", "merge_gap", "onset_rows",
        "score_pair", "limits_note"))):
    """What a report shows besides the results: the folder it is written
    into, the model document's path, a line naming the data, the index and
    level whose alarms made the windows, the window rule's parameters, the
    pair of components of the score plot and which limits were used (None:
    said from the model)."""


PHI_NOTE = ("\u03c695 and \u03c699 are two statistics: each weighs Q and T\u00b2 by the "
            "limits of its own level, so the 99 % limit of \u03c699 may lie below the "
            "95 % limit of \u03c695. The chart shows \u03c6 of the level the alarms use, "
            "against its own limit.")


def axis_positions(labels, label_name):
    """The x positions of the rows: their instants when every label reads as
    a time stamp, else the row numbers."""
    if label_name == "time":
        stamps = []
        for label in labels:
            stamp = read_label(label)
            if stamp is None:
                break
            stamps.append(stamp)
        else:
            return stamps, "time"
    return list(range(len(labels))), "row"


def plain_model(model):
    """The plain model whose columns the model charts show: a kind's `pca`
    (mspcmon.kinds; a dynamic model's lagged columns), else the model."""
    return getattr(model, "pca", None) or model


def _plain_rows(model, values):
    """The rows of `values` (the plant's) in the plain model's columns (a
    dynamic model's lagged rows), for its PRESS curve."""
    if values is None or plain_model(model) is model:
        return values
    return model.lagged(values)


def _limits(model, index, level):
    """(level, value) of the limits drawn on the chart of `index` at `level`
    (limit_lines.levels_drawn) that the model has."""
    return [(one["level"], one["value"]) for one in limit_lines.lines(model.limits, index, level)]


def _limit_text(model, index, level):
    value = model.limits[index][level]
    return "none" if value is None else "%.4g" % value


def _share(flags):
    return "%.2f %%" % (100.0 * np.count_nonzero(flags) / max(len(flags), 1))


def statistics_note(model):
    """What a model with k = 0 or k = n lacks, or None."""
    if model.k == 0:
        return ("k = 0: the model keeps no component, so it has no T\u00b2 (0 on every row, "
                "no limit) and no \u03c6 (it weighs T\u00b2 by its limit); Q covers the whole "
                "standardised row and is the statistic to watch (--index Q).")
    if not model.has_q:
        return ("k = n: the model keeps every component, so nothing is left for Q (0 on "
                "every row, no limit) and it has no \u03c6; T\u00b2 is the statistic to "
                "watch (--index T2).")
    return None


def _limits_source(model):
    return "calibrated on normal data" if model.calibrated else "the document's"


def training_press(values):
    """PRESS per k (choose_k's table) of the training matrix `values`, or
    None without one or when it cannot be cross-validated."""
    if values is None:
        return None
    import mspcmon

    try:
        return [row["press"] for row in mspcmon.choose_k(values)["table"]]
    except (ValueError, np.linalg.LinAlgError):  # too few rows, a fold-constant column
        return None


def _outside_table(outside):
    """The variables outside their training range, how far and on what share
    of the rows."""
    rows = [(item.name, "%.6g to %.6g" % (item.low, item.high),
             "%d (%.6g)" % (item.below, item.furthest_below),
             "%d (%.6g)" % (item.above, item.furthest_above), "%.1f %%" % (100.0 * item.share))
            for item in outside]
    return page.table_html(["variable", "training range", "rows below (furthest)",
                            "rows above (furthest)", "share of rows"], rows,
                           numeric_columns=(4,))


def _summary(settings, model, names, labels, explained):
    rules = ("%d: %s over its %s %% limit, at least %d alarm rows, runs up to %d quiet rows "
             "apart merged, windows no further apart than their own length joined; "
             "headline: the top variable of the first %d alarm rows (onset)"
             % (len(explained), settings.index, settings.level, settings.min_rows,
                settings.merge_gap, settings.onset_rows))
    fitted = ([("fitted on data with gaps", gaps.describe(model.fitting))]
              if model.fitting else [])
    return page.table_html(None, [
        ("model document", settings.document),
        ("data", settings.source),
        ("rows", len(labels)),
        ("variables", "%d (%s)" % (len(names), ", ".join(names))),
        ("components k", model.k),
        ("limits", settings.limits_note or _limits_source(model)),
        ("alarm windows", rules),
    ] + fitted)


def _limit_table(model, alarms, level):
    rows = []
    for index in ("T2", "Q", "phi"):
        rows.append([index, _limit_text(model, index, "95"), _limit_text(model, index, "99"),
                     _share(alarms[index])])
    return page.table_html(["index", "95 % limit", "99 % limit",
                              "rows over the %s %% limit" % level], rows,
                             numeric_columns=(1, 2, 3))


def _control_charts(model, x, statistics, spans, level):
    phi_note = None
    if model.limits["phi"][level] is None:
        lacking = [name for index, name in (("Q", "Q"), ("T2", "T\u00b2"))
                   if model.limits[index][level] is None]
        phi_note = ("no \u03c6 at %s %%: it weighs Q and T\u00b2 by their limits, and the "
                    "model has no %s limit" % (level, " or ".join(lacking) or "\u03c6"))
    t2_note = "no T\u00b2: k = 0" if model.k == 0 else None
    q_note = "no Q: k = n" if not model.has_q else None
    return [
        page.Chart("t2.png", "Hotelling's T2", charts.control_chart(
            x, [("T2", statistics["T2"])], _limits(model, "T2", level), spans,
            "Hotelling's T\u00b2", "T\u00b2", note=t2_note)),
        page.Chart("q.png", "Q (squared prediction error)", charts.control_chart(
            x, [("Q", statistics["Q"])], _limits(model, "Q", level), spans,
            "Q (squared prediction error)", "Q", note=q_note)),
        page.Chart("phi.png", "combined index phi", charts.control_chart(
            x, [("\u03c6 %s" % level, statistics["phi" + level])],
            _limits(model, "phi", level), spans,
            "Combined index \u03c6 %s against its own %s %% limit" % (level, level),
            "\u03c6 %s" % level, note=phi_note)),
    ]


def _model_charts(score_pair, model, names, eigenvalues, press, scores, flags):
    parts = [page.Chart("scree.png", "explained variance and PRESS", model_charts.scree_chart(
        eigenvalues, model.k, press,
        "Explained variance per component, cumulative share%s; chosen k = %d"
        % (" and cross-validated PRESS" if press is not None else "", model.k)))]
    if press is None:
        parts.append(page.paragraph(
            "PRESS needs the training data (score --training CSV).", note=True))
    if model.k >= 1:
        columns = plain_model(model)
        parts.append(page.Chart("loadings.png", "loadings", model_charts.loadings_chart(
            columns.loadings, list(columns.names or names), 3,
            "Loadings of the first components")))
    if model.k < 2:
        parts.append(page.paragraph("The score plot needs k >= 2 components.", note=True))
    else:
        a, b = score_pair
        parts.append(page.Chart("scores.png", "score plot", model_charts.score_plot(
            scores, flags, model.eigenvalues, a, b,
            "Scores t%d against t%d (complete rows), ellipses: 95 and 99 %% of normal rows"
            % (a, b))))
    return parts


def _window_row(number, window, labels):
    return (number, labels[window.start], labels[window.stop - 1],
            window.stop - window.start, window.alarm_rows,
            ", ".join("%s %.3g" % pair for pair in window.onset_top[:3]),
            ", ".join("%s %.3g" % pair for pair in window.top[:3]))


def _window_parts(number, window, names, labels, x, matrix, model, rbc_limits,
                  training_span, index, level):
    first, last = labels[window.start], labels[window.stop - 1]
    span = "Window %d: %s to %s" % (number, first, last)
    parts = [page.Chart(
        "window_%d.png" % number, "window %d contributions" % number,
        charts.contribution_chart(
            names, window.onset_contributions, window.mean_contributions, rbc_limits,
            "%s, RBC of %s: onset (first %d alarm rows) and window mean"
            % (span, index, len(window.onset)),
            limit_label="%s %% limit of one row's RBC" % level)),
        page.Chart("window_%d_heat.png" % number, "window %d heat map" % number,
                     window_charts.heat_map(window, names, rbc_limits, x,
                                            "%s: RBC of %s per row" % (span, index), level))]
    top = list(window.onset_indices[:TREND_VARIABLES])
    low, high = training_span if training_span is not None else (None, None)
    parts.append(page.Chart(
        "window_%d_trend.png" % number, "window %d trends" % number,
        window_charts.trend_chart(x, matrix, window, top, names, model.mean, model.std, low,
                                  high, "%s: the onset's top variables" % span)))
    return parts


def _rbc_limits(model, index, level):
    """The scale of the contribution bars: the RBC's own control limits, NaN
    where the index has no limit to weigh (phi without a Q or T2 limit)."""
    try:
        return model.contribution_limits(index, level)
    except ValueError:
        return np.full(model.n_variables, np.nan)


def write(settings, model, names, labels, label_name, matrix, statistics, alarms, explained,
          training_values=None, outside=None, sensor_rows=None):
    """Writes the charts and the page into settings.out (a ReportSettings);
    returns the page's path. training_values: the training matrix, for PRESS
    (None: without it); outside: the variables outside their training range
    (range_check.Outside; None or empty: no such section); sensor_rows: the
    sensor checks' table (mspcmon.sensor_events.table_rows; None: not run)."""
    x, x_name = axis_positions(labels, label_name)
    spans = [(w.start, w.stop) for w in explained]
    document = json.loads(plain_model(model).document())
    summary = [_summary(settings, model, names, labels, explained),
               _limit_table(model, alarms, settings.level)]
    note = statistics_note(model)
    if note:
        summary.append(page.paragraph(note))
    hidden = alarm_windows.hidden_detection_text(
        alarm_windows.hidden_detection(alarms, settings.index), settings.index)
    if hidden:
        summary.append(page.paragraph(hidden[0].upper() + hidden[1:] + "."))
    if outside:
        summary += [page.paragraph(
            "Values outside the training range: a variable far outside it (a sentinel, "
            "another unit) makes the statistics of its rows meaningless."), _outside_table(outside)]
    scores = model.component_scores(matrix) if model.k >= 2 else None
    sections = [
        ("Summary", summary),
        ("Model", _model_charts(settings.score_pair, model, names, document["featValue"],
                                training_press(_plain_rows(model, training_values)), scores,
                                alarms[settings.index])),
        ("Control charts", _control_charts(model, x, statistics, spans, settings.level) + [
            page.paragraph(PHI_NOTE, note=True),
            page.paragraph("x axis: %s; shaded and numbered: the alarm windows."
                             % ("instant" if x_name == "time" else "row number"),
                             note=True)]),
    ]
    if not explained:
        why = ""
        if model.limits[settings.index][settings.level] is None:
            why = " (the model has no %s limit at %s %%)" % (settings.index, settings.level)
        sections.append(("Alarm windows", [page.paragraph("No alarm window%s." % why)]))
        return page.write_report(settings.out, "Monitoring report",
                                 sections + _sensor_section(sensor_rows))
    rbc_limits = _rbc_limits(model, settings.index, settings.level)
    table = page.table_html(
        ["#", "first row", "last row", "rows", "alarm rows", "top variables at the onset (RBC)",
         "top variables over the window (mean RBC)"],
        [_window_row(number, window, labels) for number, window in enumerate(explained, 1)],
        numeric_columns=(0, 3, 4))
    parts = [table, page.paragraph(
        "The onset is a window's first %d alarm rows: a fault shows first in the variables "
        "it acts on and spreads to others, which then lead the mean over a long window. "
        "Ticks: each variable's %s %% limit of one row's RBC, (\u03be\u1d62\u1d40MSM\u03be\u1d62 "
        "/ \u03be\u1d62\u1d40M\u03be\u1d62)\u00b7\u03c7\u00b2\u2081 at %s %%, M the "
        "index's quadratic form, S the training covariance; the heat map is coloured "
        "in multiples of it." % (settings.onset_rows, settings.level, settings.level),
        note=True)]
    span = range_check.training_range(model.document(), model.n_variables)
    for number, window in enumerate(explained[:CHARTED_WINDOWS], 1):
        parts += _window_parts(number, window, names, labels, x, matrix, model, rbc_limits,
                               span, settings.index, settings.level)
    if len(explained) > CHARTED_WINDOWS:
        parts.append(page.paragraph("Charts of the first %d windows; all are in the table "
                                      "and in windows.csv." % CHARTED_WINDOWS, note=True))
    sections.append(("Alarm windows", parts))
    return page.write_report(settings.out, "Monitoring report",
                             sections + _sensor_section(sensor_rows))


def _sensor_section(rows):
    """The "Sensor checks" section of the page ([] when they were not run)."""
    from mspcmon.sensor_events import TABLE_HEADER

    if rows is None:
        return []
    if not rows:
        return [("Sensor checks", [page.paragraph("No sensor event.")])]
    return [("Sensor checks", [
        page.table_html(list(TABLE_HEADER), rows, numeric_columns=range(5, len(TABLE_HEADER))),
        page.paragraph("Each sensor on its own: frozen (unchanged) and stuck (changing less "
                       "than its resolution) readings, jumps beyond its rate limit, readings "
                       "beyond its range, EWMA and CUSUM charts; the limits were learned from "
                       "the training data (docs/monitoring.md, \"Sensor checks\"). The columns "
                       "of the checks count their alarm rows.", note=True)])]
