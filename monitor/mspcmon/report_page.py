"""The report of a ``score`` run: the three control charts, the table of
alarm windows and one contribution chart per window, as PNG files and one
HTML page under the output folder."""
import datetime

import numpy as np

from mspcmon import charts, report

_STAMP_FORMATS = ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S")


def axis_positions(labels, label_name):
    """The x positions of the rows: their instants when every label reads as
    a time stamp, else the row numbers."""
    if label_name == "time":
        stamps = []
        for label in labels:
            stamp = _stamp(label)
            if stamp is None:
                break
            stamps.append(stamp)
        else:
            return stamps, "time"
    return list(range(len(labels))), "row"


def _stamp(text):
    for form in _STAMP_FORMATS:
        try:
            return datetime.datetime.strptime(text.strip(), form)
        except ValueError:
            pass
    return None


def _limits(model, index):
    """(level, value) of the limits the model has for `index` (a document
    of main writes -1 where there is none)."""
    return [(level, model.limits[index][level]) for level in ("95", "99")
            if model.limits[index][level] is not None]


def _limit_text(model, index, level):
    value = model.limits[index][level]
    return "none" if value is None else "%.4g" % value


def _share(flags):
    return "%.2f %%" % (100.0 * np.count_nonzero(flags) / max(len(flags), 1))


def write(args, model, names, labels, label_name, statistics, alarms, explained):
    """Writes the charts and the page into args.out; returns the page's path."""
    x, x_name = axis_positions(labels, label_name)
    spans = [(w.start, w.stop) for w in explained]
    source = args.csv if args.csv is not None else \
        "history service: %d points, %s, interval %s" % (len(names), args.time, args.interval)
    summary = report.table_html(None, [
        ("model document", args.document),
        ("data", source),
        ("rows", len(labels)),
        ("variables", "%d (%s)" % (len(names), ", ".join(names))),
        ("components k", model.k),
        ("limits", getattr(args, "limits_note", "the document's")),
        ("alarm windows", "%d: %s over its %s %% limit, at least %d alarm rows, runs up to %d "
                          "quiet rows apart merged" % (len(explained), args.index, args.level,
                                                        args.min_rows, args.merge_gap)),
    ])
    limit_rows = []
    for index in ("T2", "Q", "phi"):
        row = [index]
        for level in ("95", "99"):
            row.append(_limit_text(model, index, level))
        row.append(_share(alarms[index]))
        limit_rows.append(row)
    limits = report.table_html(["index", "95 % limit", "99 % limit",
                                "rows over the %s %% limit" % args.level], limit_rows,
                               numeric_columns=(1, 2, 3))
    control = [
        report.Chart("t2.png", "Hotelling's T2", charts.control_chart(
            x, [("T2", statistics["T2"])],
            _limits(model, "T2"), spans,
            "Hotelling's T\u00b2", "T\u00b2")),
        report.Chart("q.png", "Q (squared prediction error)", charts.control_chart(
            x, [("Q", statistics["Q"])],
            _limits(model, "Q"), spans,
            "Q (squared prediction error)", "Q")),
        report.Chart("phi.png", "combined index phi", charts.control_chart(
            x, [("\u03c6 95", statistics["phi95"]), ("\u03c6 99", statistics["phi99"])],
            _limits(model, "phi"), spans,
            "Combined index \u03c6 (each level against its own limit)", "\u03c6")),
    ]
    window_rows = []
    window_parts = []
    for number, window in enumerate(explained, 1):
        first, last = labels[window.start], labels[window.stop - 1]
        window_rows.append((number, first, last, window.stop - window.start, window.alarm_rows,
                            ", ".join("%s %.3g" % pair for pair in window.top[:3])))
        window_parts.append(report.Chart(
            "window_%d.png" % number, "window %d" % number, charts.contribution_chart(
                names, window.mean_contributions,
                "Window %d: %s to %s, mean RBC of %s" % (number, first, last, args.index)),
            small=True))
    sections = [
        ("Summary", [summary, limits]),
        ("Control charts", control + [report.paragraph(
            "x axis: %s; shaded: the alarm windows." % ("instant" if x_name == "time"
                                                        else "row number"), note=True)]),
    ]
    if explained:
        sections.append(("Alarm windows", [report.table_html(
            ["#", "first row", "last row", "rows", "alarm rows", "top variables (mean RBC)"],
            window_rows, numeric_columns=(0, 3, 4))] + window_parts))
    else:
        sections.append(("Alarm windows", [report.paragraph("No alarm window.")]))
    return report.write_report(args.out, "Monitoring report", sections)
