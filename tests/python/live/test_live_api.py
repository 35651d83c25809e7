"""The dashboard's JSON API over a store the watch cycle filled (a fake
history, in-process; the server on a loopback address)."""

import numpy as np
import pytest
import requests

import live_plant as lp
import mspcmon
from mspcmon.live import settings as live_settings, store, watch

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
pytest.importorskip("plotly")

from mspcmon.live import dashboard  # noqa: E402

ROWS = 700
FAULT = (300, 360)
ALLOWED = "monitor.plant.example"  # a name the operator allows


@pytest.fixture
def api(tmp_path):
    model = lp.train(tmp_path / "model.json", names=lp.POINTS, k=2)
    x = lp.with_fault(lp.samples(ROWS, seed=3), *FAULT)
    x[500] = np.nan  # a gap
    folder = tmp_path / "a ?b#c%20"  # read through a file: URI all the same
    folder.mkdir()
    live = store.Store(folder / "live.sqlite")
    settings = live_settings.ModelSettings("plant", str(tmp_path / "model.json"), None,
                                   lp.INTERVAL_MS, 1.0, start_ms=lp.START_MS, lateness_s=0)
    clock = lp.FixedClock(lp.instant(ROWS - 1))
    watch.ModelWatch(settings, live, clock, fetch=lp.FakeHistory(x)).cycle()
    server, address = _serve(folder / "live.sqlite")
    get = _getter(address)
    get.address = address
    yield get, model, x
    server.stop()
    live.close()


def _serve(store_path):
    """The dashboard of `store_path` on a free loopback address, answering
    its address, localhost and ALLOWED."""
    return lp.serve_dashboard(store_path, [ALLOWED])


def _getter(address):
    base = "http://%s:%d" % address

    def get(path, status=200, **options):
        answer = requests.get(base + path, timeout=10, **options)
        assert answer.status_code == status, answer.text
        return answer.json() if answer.headers["Content-Type"].startswith(
            "application/json") else answer.text
    return get


def test_the_rows_of_a_period_with_their_limits_and_the_gap_as_null(api):
    get, model, x = api
    hour = get("/api/models/plant/rows?period=hour")
    assert len(hour["t"]) == 361  # 10 s rows over the hour up to the last one, both ends
    assert hour["t"][-1] == lp.instant(ROWS - 1)
    day = get("/api/models/plant/rows?period=day")
    assert day["t"] == [lp.instant(i) for i in range(ROWS)]
    assert day["status"][500] == "gap" and day["Q"][500] is None and not day["alarm"][500]
    expected = model.score(x)
    np.testing.assert_allclose(np.array(day["Q"][:500], dtype=float), expected["Q"][:500],
                               rtol=1e-12)
    assert day["limits"]["phi"]["99"] == model.limits["phi"]["99"]
    end = lp.instant(100)
    assert get("/api/models/plant/rows?period=hour&end=%d" % end)["t"][-1] == end


def test_the_state_the_windows_and_a_windows_contributions(api):
    get, model, _ = api
    state = get("/api/models")["models"][0]
    assert state["name"] == "plant" and state["names"] == lp.POINTS and state["rows"] == ROWS
    assert state["state"] == "normal"
    found = get("/api/models/plant/windows")["windows"]
    fault = [w for w in found if w["first"] <= lp.instant(FAULT[1])
             and w["last"] >= lp.instant(FAULT[0])]
    assert len(fault) == 1 and fault[0]["closed"] and fault[0]["top"][0] == "X4"
    detail = get("/api/models/plant/windows/%d" % fault[0]["number"])
    assert len(detail["onset"]) == len(detail["mean"]) == 4
    assert detail["trend"]["series"][0]["name"] == "X4"
    assert detail["trend"]["series"][0]["range"]["mean"] == pytest.approx(
        model.mean[3], abs=5e-4)
    assert len(detail["scores"]["window"]["t1"]) == fault[0]["last"] // 10000 - \
        fault[0]["first"] // 10000 + 1
    # t1^2 / l1 + t2^2 / l2 = the T2 limit: its half-axes sqrt(limit * l)
    ellipse = detail["scores"]["ellipse99"]
    limit = model.limits["T2"]["99"]
    assert max(ellipse["x"]) == pytest.approx(np.sqrt(limit * model.eigenvalues[0]))
    assert max(ellipse["y"]) == pytest.approx(np.sqrt(limit * model.eigenvalues[1]), rel=1e-3)
    # told: the alarm over the window (its events are in the store's record)
    events = get("/api/models/plant/events")["events"]
    assert [(e["event"], e["alarm"], e["window"], e["top"][0]) for e in events] == [
        ("opened", 1, fault[0]["number"], "X4")]


def test_the_contributions_at_one_instant(api, tmp_path):
    get, model, x = api
    found = get("/api/models/plant/instants/%d" % lp.instant(320))
    assert found["names"] == lp.POINTS and found["status"] == "scored"
    expected = model.contributions(x[320:321], index="phi", level="99")[0]
    np.testing.assert_allclose(found["contributions"], expected, rtol=1e-12)
    assert int(np.argmax(found["contributions"])) == 3  # X4, the faulty one
    # The model is kept once read: a document replaced since is not the one
    # that scored the rows, and is refused when the model is read afresh.
    dashboard._MODELS.clear()
    (tmp_path / "model.json").write_text(mspcmon.fit(lp.samples(300, seed=8), 1).document(),
                                         encoding="utf-8")
    get("/api/models/plant/instants/%d" % lp.instant(321), 409)


@pytest.mark.parametrize("path, status", [
    ("/api/models/nothere/rows", 404), ("/api/models/plant/rows?period=year", 400),
    ("/api/models/plant/rows?end=-1", 400), ("/api/models/plant/windows/999", 404),
    ("/api/models/plant/instants/5", 404),
])
def test_bad_requests_are_answered_with_their_reason(api, path, status):
    get, _, _ = api
    assert "error" in get(path, status)


def _store_of(path, patterns, count, interval_ms=10000):
    """A store at `path` with one model per entry of `patterns` ({name:
    the set of alarm row numbers}), `count` rows each on a grid of
    interval_ms from lp.START_MS."""
    live = store.Store(path)
    for name, alarms in patterns.items():
        live.set_model(name, {"interval_ms": interval_ms, "names": lp.POINTS, "level": "99",
                              "index": "phi", "limits": None})
        rows = [store.Row(lp.START_MS + i * interval_ms, store.SCORED, 1.0, 2.0, 0.5, 0.4,
                          i in alarms, [0.1, 0.2, 0.3, 0.4], [0.5]) for i in range(count)]
        live.commit_cycle(name, rows, [], [], rows[-1].t_ms)
    return live


def _kept_rows(found, interval_ms=10000):
    return [(t - lp.START_MS) // interval_ms for t in found["t"]]


def test_thinning_keeps_every_alarm_row(tmp_path):
    alarms = {7, 401, 402, 999}
    live = _store_of(tmp_path / "live.sqlite", {"all": alarms, "few": alarms}, 1000)
    meta = live.models()["all"]
    kept = _kept_rows(dashboard.rows_view(live, "all", meta, "day", None, most=100))
    assert kept == sorted(kept)
    assert alarms <= set(kept)
    assert set(range(0, 1000, 10)) <= set(kept) and len(kept) == 100 + 4
    first = dashboard.rows_view(live, "few", meta, "day", lp.START_MS + 99 * 10000, most=100)
    assert _kept_rows(first) == list(range(100))
    live.close()


# Alarm rows of a period of 50,000 rows (5.8 days of 10 s rows), more than
# a chart's 20,000 instants: none, a short one, every other row, all.
PATTERNS = {"none": set(), "short": {5, 30001, 30002, 49999},
            "alternate": set(range(1, 50000, 2)), "all": set(range(50000))}


@pytest.fixture(scope="module")
def week(tmp_path_factory):
    """The dashboard over a store of the PATTERNS models, 50,000 rows each."""
    path = tmp_path_factory.mktemp("week") / "live.sqlite"
    _store_of(path, PATTERNS, 50000).close()
    server, address = _serve(path)
    yield _getter(address)
    server.stop()


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
def test_a_long_period_is_thinned_in_the_query_with_its_alarm_rows(week, monkeypatch,
                                                                   pattern):
    decoded = []
    whole_row = store.Store._row
    monkeypatch.setattr(store.Store, "_row", staticmethod(
        lambda found: decoded.append(1) or whole_row(found)))
    found = week("/api/models/%s/rows?period=week" % pattern)
    kept = _kept_rows(found)
    most = 20000
    assert kept == sorted(set(kept)) and len(kept) <= 2 * most + 2  # bounded rows
    assert len(decoded) <= 1  # no row read with its samples but the last one
    step = found["step"]
    assert step == 3 and set(range(0, 50000, step)) <= set(kept)  # the grid
    alarms = PATTERNS[pattern]
    assert [found["alarm"][i] for i in range(len(kept))] == [k in alarms for k in kept]
    if len(alarms - set(range(0, 50000, step))) <= most:
        assert alarms <= set(kept)  # every alarm row
    else:  # too many: an alarm row in every step that has one
        assert {k // step for k in kept if k in alarms} == {a // step for a in alarms}


def test_heavy_requests_are_bounded_and_the_others_answered_busy(week, monkeypatch):
    import threading

    inside = threading.Semaphore(0)
    release = threading.Event()

    def held(method):
        def read(self, model, first_ms, last_ms, *args, **kwargs):
            if last_ms - first_ms > 3600000:  # a day or a week: held till released
                inside.release()
                release.wait(10)
            return method(self, model, first_ms, last_ms, *args, **kwargs)
        return read

    for name in ("rows", "chart_rows"):  # the whole rows' read and the chart's
        if hasattr(store.Store, name):
            monkeypatch.setattr(store.Store, name, held(getattr(store.Store, name)))
    monkeypatch.setattr(dashboard, "_HEAVY_WAIT_S", 0.2, raising=False)
    answers = []
    first = [threading.Thread(target=lambda: answers.append(week(
        "/api/models/short/rows?period=week&end=%d" % (lp.START_MS + 40000 * 10000))))
        for _ in range(2)]
    for thread in first:
        thread.start()
    try:
        for _ in first:
            assert inside.acquire(timeout=10)
        busy = week("/api/models/short/rows?period=day&end=%d" % lp.START_MS, 503)
        assert "try again" in busy["error"]
        week("/api/models/short/rows?period=hour&end=%d" % lp.START_MS)  # light: answered
    finally:
        release.set()
        for thread in first:
            thread.join(10)
    assert len(answers) == 2 and all(len(a["t"]) > 0 for a in answers)


def test_the_contributions_follow_a_recalibration_with_the_document_kept(tmp_path):
    """Limits file or companion replaced, the document kept: the
    contributions of an instant are those of the recalibrated model."""
    for replaced in ("limits", "companion"):
        folder = tmp_path / replaced
        folder.mkdir()
        lp.train(folder / "model.json", names=lp.POINTS, k=2)
        model = mspcmon.load(str(folder / "model.json"))  # with its companion's names
        limits = str(folder / "limits.json") if replaced == "limits" else None
        first = model.calibrate(lp.samples(300, seed=21))
        if limits:
            first.write_limits(limits)
        else:
            first.save(str(folder / "model.json"))
        x = lp.with_fault(lp.samples(40, seed=3), 20, 30)
        live = store.Store(folder / "live.sqlite")
        settings = live_settings.ModelSettings("plant", str(folder / "model.json"), None,
                                               lp.INTERVAL_MS, 1.0, limits=limits,
                                               start_ms=lp.START_MS, lateness_s=0)
        clock = lp.FixedClock(lp.instant(19))
        w = watch.ModelWatch(settings, live, clock, fetch=lp.FakeHistory(x))
        w.cycle()
        server, address = _serve(folder / "live.sqlite")
        try:
            get = _getter(address)
            path = "/api/models/plant/instants/%d" % lp.instant(10)
            np.testing.assert_allclose(get(path)["contributions"], first.contributions(
                x[10:11], index="phi", level="99")[0], rtol=1e-12)
            wider = model.calibrate(3.0 * lp.samples(300, seed=22))  # recalibrated
            if limits:
                wider.write_limits(limits)
            else:
                wider.save(str(folder / "model.json"))
            assert (folder / "model.json").read_text(encoding="utf-8") == model.document()
            clock.now = lp.instant(39)
            w.cycle()  # the monitor reloads it
            assert live.models()["plant"]["limits"] == _limits_as_stored(wider)
            expected = wider.contributions(x[10:11], index="phi", level="99")[0]
            assert not np.allclose(expected, first.contributions(x[10:11], index="phi",
                                                                 level="99")[0], rtol=1e-3)
            np.testing.assert_allclose(get(path)["contributions"], expected, rtol=1e-12)
        finally:
            server.stop()
            live.close()


def _limits_as_stored(model):
    import json

    return json.loads(json.dumps(model.limits))


LONG = "1" * 5000
BEYOND_64_BITS = str(2 ** 64 + 5)


BAD_PARAMETERS = {
    "end superscript two": ("/api/models/plant/rows?end=%C2%B2", "end is '\xb2'"),
    "end Arabic-Indic": ("/api/models/plant/rows?end=%D9%A3%D9%A0%D9%A0", "expected an instant"),
    "end 5000 digits": ("/api/models/plant/rows?end=" + LONG, "(5000 characters)"),
    "end beyond 64 bits": ("/api/models/plant/rows?end=" + BEYOND_64_BITS, BEYOND_64_BITS),
    "end with a space": ("/api/models/plant/rows?end=12%2034", "end is '12 34'"),
    "end empty": ("/api/models/plant/rows?end=", "end is ''"),
    "period not UTF-8": ("/api/models/plant/rows?period=%FF", "period is"),
    "window beyond 64 bits": ("/api/models/plant/windows/" + BEYOND_64_BITS,
                              "the window number is"),
    "window Arabic-Indic": ("/api/models/plant/windows/%D9%A3", "the window number is"),
    "window negative": ("/api/models/plant/windows/-1", "the window number is '-1'"),
    "instant 5000 digits": ("/api/models/plant/instants/" + LONG, "the instant is"),
    "instant beyond 64 bits": ("/api/models/plant/instants/" + BEYOND_64_BITS,
                               "the instant is"),
    "instant exponent": ("/api/models/plant/instants/1e3", "the instant is '1e3'"),
}


@pytest.mark.parametrize("case", sorted(BAD_PARAMETERS))
def test_every_bad_parameter_is_a_400_with_its_reason_and_no_traceback(api, case):
    import logging

    get = api[0]
    path, reason = BAD_PARAMETERS[case]
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger = logging.getLogger("uvicorn.error")
    logger.addHandler(handler)
    try:
        found = get(path, 400)
    finally:
        logger.removeHandler(handler)
    assert reason in found["error"] and len(found["error"]) < 200
    assert [r for r in records if r.levelno >= logging.WARNING] == []


@pytest.mark.parametrize("host, status", [
    ("{address}", 200), ("{address}:{port}", 200), ("localhost:{port}", 200),
    (ALLOWED, 200), (ALLOWED.upper() + ":{port}", 200),
    ("evil.example", 400), ("evil.example:{port}", 400), ("{address}.evil.example", 400),
    ("sub." + ALLOWED, 400), ("127.0.0.1.nip.io:{port}", 400), ("[::1]:{port}", 400),
])
def test_the_dashboard_answers_its_own_host_names_only(api, host, status):
    get = api[0]
    address, port = get.address
    header = host.format(address=address, port=port)
    for path in ("/api/models", "/"):
        found = get(path, status, headers={"Host": header})
        if status == 400:
            assert "host" in found.lower()


@pytest.fixture
def raw_get(tmp_path, monkeypatch):
    """GET of a path exactly as written (no normalising of "..") against a
    dashboard whose page folder has a sibling folder and file beside it."""
    import http.client

    static = tmp_path / "static"
    static.mkdir()
    (static / "app.js").write_text("var shown = 1;\n")
    (static / "index.html").write_text("<html></html>\n")
    (tmp_path / "static_secret").mkdir()
    (tmp_path / "static_secret" / "key.txt").write_text("secret\n")
    (tmp_path / "static1.js").write_text("secret\n")
    monkeypatch.setattr(dashboard, "_STATIC", str(static))
    live = store.Store(tmp_path / "live.sqlite")
    live.close()
    server, address = _serve(tmp_path / "live.sqlite")

    def get(path):
        connection = http.client.HTTPConnection(*address, timeout=10)
        try:
            connection.request("GET", path)
            answer = connection.getresponse()
            return answer.status, answer.getheader("Content-Type"), answer.read()
        finally:
            connection.close()

    yield get
    server.stop()


@pytest.mark.parametrize("path", [
    "/static/../static1.js", "/static/../static_secret/key.txt", "/static/..%2fstatic1.js",
    "/static/%5c%5c127.0.0.1%5cshare%5cx.js", "/static/nothing.js", "/static/",
])
def test_the_page_files_only_are_served(raw_get, path):
    status, _, body = raw_get(path)
    assert status == 404 and b"secret" not in body


def test_a_page_file_is_served_with_its_media_type(raw_get):
    status, media_type, body = raw_get("/static/app.js")
    assert (status, media_type.split(";")[0], body) == (200, "text/javascript",
                                                        b"var shown = 1;\n")


def test_the_charts_scales_the_limits_drawn_and_the_rbc_limits(api):
    get, model, _ = api
    day = get("/api/models/plant/rows?period=day")
    drawn = {index: [(one["level"], one["value"]) for one in lines]
             for index, lines in day["limit_lines"].items()}
    assert drawn == {"T2": [("95", model.limits["T2"]["95"]), ("99", model.limits["T2"]["99"])],
                     "Q": [("95", model.limits["Q"]["95"]), ("99", model.limits["Q"]["99"])],
                     "phi": [("99", model.limits["phi"]["99"])]}  # its own level's alone
    window = get("/api/models/plant/windows")["windows"][-1]
    detail = get("/api/models/plant/windows/%d" % window["number"])
    np.testing.assert_allclose(detail["contribution_limits"],
                               model.contribution_limits("phi", "99"), rtol=1e-12)
    instant = get("/api/models/plant/instants/%d" % lp.instant(320))
    np.testing.assert_allclose(instant["contribution_limits"],
                               model.contribution_limits("phi", "99"), rtol=1e-12)
    assert get("/api/models/plant/alarm-spans?period=day")["alarms"][0]["number"] == 1
