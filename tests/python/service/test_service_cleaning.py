"""Our service's cleaning endpoint, spoken to as clearmain speaks: ItemsInfo and
SamplingTimePeriods as the host's str() of lists of dicts, the constraint as clearmain
assembles it, each value percent-encoded from UTF-8. Expected series come from np.interp
over the CSV that the store was given."""
import datetime
from urllib.parse import quote

import numpy as np
import pytest
import requests

from service_fixture import csv_text

T0 = datetime.datetime(2024, 1, 1)
RAW_SECONDS = [0, 10, 20, 30, 40, 50, 60]
RAW = {
    "A": [0.0, 10.0, 10.0, 10.0, 40.0, 35.0, 50.0],
    "B": [5.0, 5.0, 5.0, 8.0, 9.0, 9.0, 9.0],
}
# Two spans that share the instant 00:00:30; 16 instants of 2 s each.
SPANS = [(0, 30), (30, 60)]
PERIOD_MS = 2000
TIMEOUT_S = 30


def stamp(seconds):
    return (T0 + datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%d %H:%M:%S")


def store_csv(raw):
    names = list(raw)
    rows = [(stamp(s),) + tuple(raw[n][i] for n in names) for i, s in enumerate(RAW_SECONDS)]
    return csv_text(names, rows)


def module_constraint(ranges, condition):
    """The constraint text as clearmain builds it from limit pairs and a condition."""
    condition = condition.replace("=", "==").replace(">=", ">").replace("<=", "<")
    text = ""
    for point, (low, high) in ranges:
        text += "[" + point + "]>" + low + " and " + "[" + point + "]<" + high + " and "
    text = text[:-4] if ranges else "1==1"
    return (text + " and (" + condition + ")").replace("\n", " ")


def cleaning_url(service, items, spans, constraint, period, dcount):
    values = (str(items), str(spans), constraint, str(period), str(dcount))
    return service.cleaning_url + (
        "?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s&DCount=%s"
        % tuple(quote(v, safe="") for v in values))


def items_info(dead):
    return [{"ItemName": p, "ClearDeadZone": "true" if d else "false"} for p, d in dead.items()]


def span_info(spans=SPANS):
    return [{"StartingTime": stamp(a), "TerminalTime": stamp(b)} for a, b in spans]


def sampled(raw, spans=SPANS):
    """Per point the np.interp values at the grid of every span, spans concatenated, and
    the length of each span's grid."""
    grids = [np.arange(a * 1000, b * 1000 + 1, PERIOD_MS) for a, b in spans]
    xs = np.array(RAW_SECONDS) * 1000.0
    series = {p: np.concatenate([np.interp(g, xs, v) for g in grids]) for p, v in raw.items()}
    return series, [len(g) for g in grids]


def stuck_mask(values, lengths, dcount):
    """True at every instant in a run of at least dcount equal values inside one span."""
    mask = np.zeros(len(values), dtype=bool)
    start = 0
    for n in lengths:
        segment = values[start:start + n]
        breaks = np.flatnonzero(np.diff(segment) != 0) + 1
        for a, b in zip(np.r_[0, breaks], np.r_[breaks, n]):
            if b - a >= dcount:
                mask[start + a:start + b] = True
        start += n
    return mask


@pytest.fixture
def service(history_service):
    return history_service(store_csv(RAW))


def get(url):
    return requests.get(url, timeout=TIMEOUT_S)


CASES = [
    # (limit pairs, condition as the user writes it, numpy form of the condition, DCount)
    ([], "", lambda A, B: np.ones_like(A, dtype=bool), 4),
    ([], "[A]=10", lambda A, B: A == 10, 4),
    ([("A", ("1", "45"))], "[A]==10 or [B]>=8.5", lambda A, B: (A == 10) | (B >= 8.5), 4),
    ([("B", ("-5", "8.9"))], "not [B]!=8 and [A]<=40", lambda A, B: ~(B != 8) & (A <= 40), 6),
    ([("A", ("1", "45")), ("B", ("0", "100"))], "([A]+[B])*2 > 50",
     lambda A, B: (A + B) * 2 > 50, 11),
    ([], "[A]>0\nand [B]<9", lambda A, B: (A > 0) & (B < 9), 12),
]


@pytest.mark.parametrize("ranges,condition,expected_condition,dcount", CASES)
def test_cleaned_series_match_interpolation(service, ranges, condition, expected_condition,
                                            dcount):
    dead = {"A": False, "B": True}
    constraint = module_constraint(ranges, condition)
    answer = get(cleaning_url(service, items_info(dead), span_info(), constraint, PERIOD_MS,
                              dcount))
    assert answer.status_code == 200, answer.text
    body = answer.json()

    series, lengths = sampled(RAW)
    A, B = series["A"], series["B"]
    keep = expected_condition(A, B) & ~stuck_mask(B, lengths, dcount)
    for point, (low, high) in ranges:
        keep &= (series[point] > float(low)) & (series[point] < float(high))

    assert list(body) == ["ClearData", "BeforeCleanSamNum", "AfterCleanSamNum"]
    assert body["BeforeCleanSamNum"] == sum(lengths)
    assert body["AfterCleanSamNum"] == int(keep.sum())
    assert len(body["ClearData"]) == 2
    np.testing.assert_allclose(body["ClearData"][0], A[keep], rtol=1e-12, atol=0)
    np.testing.assert_allclose(body["ClearData"][1], B[keep], rtol=1e-12, atol=0)


def test_cleaned_series_line_up_with_the_history_endpoint(service):
    """Without cleaning, every point's series is the history endpoint's values, spans in
    order, value for value."""
    answer = get(cleaning_url(service, items_info({"B": False, "A": False}), span_info(),
                              "1==1 and ()", PERIOD_MS, 4))
    assert answer.status_code == 200, answer.text
    clear = answer.json()["ClearData"]
    for column, point in zip(clear, ["B", "A"]):
        history = []
        for a, b in SPANS:
            rows = get(service.history_url + "?" + "&".join(
                "%s=%s" % (k, quote(v, safe="")) for k, v in [
                    ("ItemName", point), ("StartingTime", stamp(a)),
                    ("TerminalTime", stamp(b)), ("SamplingPeriod", str(PERIOD_MS))])).json()
            history += [row[1] for row in rows]
        assert column == history


@pytest.mark.parametrize("b_raw,dcount,expected_kept", [
    # B constant over both spans: a run across them would be 32 long.
    ([7.0] * 7, 16, 0),   # a run fills each span of 16 instants
    ([7.0] * 7, 17, 32),  # no run reaches 17: runs stop at the span's end
    # B's plateaus of 11 instants (0..20 s, 40..60 s); B is 8 at the end of the first span
    # and at the start of the second, a run of two only across the spans.
    (RAW["B"], 2, 10),
    (RAW["B"], 11, 10),
    (RAW["B"], 12, 32),
])
def test_dead_zone_runs_stop_at_span_ends(history_service, b_raw, dcount, expected_kept):
    service = history_service(store_csv({"A": RAW["A"], "B": b_raw}))
    answer = get(cleaning_url(service, items_info({"A": False, "B": True}), span_info(),
                              "1==1 and ()", PERIOD_MS, dcount))
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert body["BeforeCleanSamNum"] == 32
    assert body["AfterCleanSamNum"] == expected_kept
    assert len(body["ClearData"][0]) == len(body["ClearData"][1]) == expected_kept


def test_names_beyond_ascii_and_with_quotes(history_service):
    """The host prints such names in double quotes or with \\' escapes; the constraint
    names them as they are."""
    names = ["温度'A", "P \"x\" 'y'\t2"]
    raw = {names[0]: RAW["A"], names[1]: RAW["B"]}
    service = history_service(store_csv(raw))
    items = items_info({names[0]: False, names[1]: False})
    assert "\\'" in str(items) and "\\t" in str(items)  # the host's escapes are exercised
    constraint = module_constraint([(names[0], ("20", "100"))], "[%s]>8" % names[1])
    answer = get(cleaning_url(service, items, span_info(), constraint, PERIOD_MS, 4))
    assert answer.status_code == 200, answer.text
    series, _ = sampled(raw)
    keep = (series[names[0]] > 20) & (series[names[0]] < 100) & (series[names[1]] > 8)
    body = answer.json()
    assert body["AfterCleanSamNum"] == int(keep.sum()) > 0
    np.testing.assert_allclose(body["ClearData"][0], series[names[0]][keep], rtol=1e-12)


GOOD = dict(items=items_info({"A": False, "B": True}), spans=span_info(),
            constraint="1==1 and ()", period=PERIOD_MS, dcount=4)


def url_with(service, **changes):
    values = dict(GOOD, **changes)
    return cleaning_url(service, values["items"], values["spans"], values["constraint"],
                        values["period"], values["dcount"])


@pytest.mark.parametrize("changes,status,reason", [
    (dict(items="[{'ItemName': 'A'"), 400, "ItemsInfo: unterminated mapping at character 18"),
    (dict(items="[{'ItemName': 'A}]"), 400, "unterminated quoted text starting at character 15"),
    (dict(items="[" * 1000), 400, "nesting deeper than 32 at character 33"),
    (dict(items=[{"ItemName": "A", "ClearDeadZone": "yes"}]), 400, "ClearDeadZone is 'yes'"),
    (dict(items=items_info({"A": False, "Z": False})), 404, "unknown point 'Z'"),
    (dict(spans=span_info([(30, 20)])), 400, "is before StartingTime"),
    (dict(spans=[{"StartingTime": "yesterday", "TerminalTime": stamp(1)}]), 400,
     "StartingTime is 'yesterday'"),
    (dict(period="-5"), 400, "SamplingPeriod is '-5'"),
    (dict(dcount="many"), 400, "DCount is 'many'"),
    (dict(constraint="1==1 and ([Z]====3)"), 400,
     "Constraint: unknown point 'Z' (not in ItemsInfo) at character 11"),
    (dict(constraint="[A]>0 and ([B]<"), 400, "at character 16"),
    (dict(constraint="(" * 200 + ")" * 200), 400, "nesting deeper than 64 at character 65"),
])
def test_bad_requests_get_a_one_line_reason(service, changes, status, reason):
    answer = get(url_with(service, **changes))
    assert answer.status_code == status
    assert reason in answer.text
    assert answer.text.strip().count("\n") == 0
    # The server goes on serving.
    assert get(url_with(service)).status_code == 200


def test_a_missing_parameter_is_named(service):
    url = url_with(service).replace("&DCount=4", "")
    answer = get(url)
    assert answer.status_code == 400
    assert "DCount" in answer.text


def test_more_instants_than_the_cap_are_refused(history_service):
    service = history_service(store_csv(RAW), max_samples=31)
    assert get(url_with(service)).status_code == 400
    assert get(url_with(service, spans=span_info([(0, 30)]))).status_code == 200
