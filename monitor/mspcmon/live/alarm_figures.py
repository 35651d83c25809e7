"""The alarm figures of the live store, per model and for the site, beside
the EEMUA 191 ones: annunciations (an alarm opened, or told re-activated)
per hour and per 10 minutes, floods (10-minute periods, on the clock's
grid, with more than FLOOD_COUNT), the longest-standing alarms and the
chattering ones (`chatter` annunciations or more within `chatter_ms`);
and the 10-minute periods with an annunciation, for a chart of them.

The period of a model is from its first stored row to its last instant;
the site's from the first to the last of all. Cost: one read of the alarm
changes.
"""
from mspcmon.live.clock import stamp

TEN_MIN_MS = 600000
HOUR_MS = 3600000
# EEMUA 191: about one alarm per 10 minutes per operator can be managed;
# more than 10 in 10 minutes is a flood.
EEMUA_PER_10_MIN = 1
EEMUA_PER_HOUR = 6 * EEMUA_PER_10_MIN
FLOOD_COUNT = 10
LONGEST = 5


def _period(live, model):
    first = live.rows(model, limit=1)
    last = live.last_instant(model)
    return (first[0].t_ms if first else None), last


def _figures(annunciations, first_ms, last_ms, alarms, chatter, chatter_ms):
    hours = max(last_ms - first_ms, 1) / float(HOUR_MS) if first_ms is not None else 0.0
    buckets = {}
    for _, t_ms in annunciations:
        buckets[t_ms // TEN_MIN_MS] = buckets.get(t_ms // TEN_MIN_MS, 0) + 1
    by_alarm = {}
    for number, t_ms in annunciations:
        by_alarm.setdefault(number, []).append(t_ms)
    chattering = sorted(n for n, times in by_alarm.items() if _most_within(times, chatter_ms)
                        >= chatter)
    standing = sorted(((a.closed_ms if a.closed_ms is not None else last_ms) - a.opened_ms,
                       a.number, a.model, a.state) for a in alarms)
    return {"from": first_ms, "to": last_ms, "hours": hours,
            "annunciations": len(annunciations),
            "opened": len({n for n, _ in annunciations}),
            "per_hour": len(annunciations) / hours if hours else 0.0,
            "per_10_min": len(annunciations) / hours / 6.0 if hours else 0.0,
            "peak_10_min": max(buckets.values()) if buckets else 0,
            "floods": sum(1 for count in buckets.values() if count > FLOOD_COUNT),
            "ten_minutes": [[b * TEN_MIN_MS, count] for b, count in sorted(buckets.items())],
            "chattering": chattering,
            "longest": [{"alarm": n, "model": m, "state": s, "standing_s": d / 1000.0}
                        for d, n, m, s in reversed(standing[-LONGEST:])]}


def _most_within(times, span_ms):
    """The most of the sorted instants `times` within any span of span_ms."""
    times = sorted(times)
    most, first = 0, 0
    for last, t_ms in enumerate(times):
        while t_ms - times[first] > span_ms:
            first += 1
        most = max(most, last - first + 1)
    return most


def figures(live, now_ms, chatter=3, chatter_ms=60000):
    """{"models": {name: figures}, "site": figures} of the store `live`."""
    book = live.alarm_book()
    told = [(number, model, t_ms) for number, model, kind, t_ms, _, _, _, was_told, _
            in book.changes() if kind in ("opened", "reactivated") and was_told]
    alarms = book.alarms()
    out, ends = {}, []
    for model in live.models():
        first, last = _period(live, model)
        if first is None:
            continue
        ends.append((first, last))
        out[model] = _figures([(n, t) for n, m, t in told if m == model], first, last,
                              [a for a in alarms if a.model == model], chatter, chatter_ms)
    site = _figures([(n, t) for n, _, t in told], min(f for f, _ in ends) if ends else None,
                    max(last for _, last in ends) if ends else now_ms, alarms, chatter,
                    chatter_ms)
    return {"models": out, "site": site, "chatter": chatter, "chatter_s": chatter_ms / 1000.0}


def _lines(name, f):
    yield "%s: %s to %s (%.1f h): %d alarms opened, %d annunciations" % (
        name, stamp(f["from"]) if f["from"] is not None else "-",
        stamp(f["to"]) if f["to"] is not None else "-", f["hours"], f["opened"],
        f["annunciations"])
    yield "  per hour %.2f (EEMUA 191: about %d manageable)" % (f["per_hour"], EEMUA_PER_HOUR)
    yield "  per 10 minutes %.2f on average, %d at most (EEMUA 191: about %d manageable)" % (
        f["per_10_min"], f["peak_10_min"], EEMUA_PER_10_MIN)
    yield "  floods (more than %d in 10 minutes, EEMUA 191's flood): %d" % (FLOOD_COUNT,
                                                                            f["floods"])
    yield "  chattering alarms: %s" % (", ".join(str(n) for n in f["chattering"]) or "none")
    for entry in f["longest"]:
        yield "  longest standing: alarm %d (%s, %s) %.0f min" % (
            entry["alarm"], entry["model"], entry["state"], entry["standing_s"] / 60.0)


def text(found):
    """The figures as lines of text."""
    lines = ["alarm figures (chattering: %d annunciations or more within %g s)"
             % (found["chatter"], found["chatter_s"])]
    for name in sorted(found["models"]):
        lines.extend(_lines("model %s" % name, found["models"][name]))
    lines.extend(_lines("site", found["site"]))
    return "\n".join(lines)
