"""The dashboard's JSON API over a store the watch cycle filled (a fake
history, in-process; the server on a loopback address)."""
import random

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
    server = None
    for _ in range(10):
        address = ("127.0.0.%d" % random.randint(2, 250), random.randint(20000, 40000))
        try:
            server = dashboard.start(str(folder / "live.sqlite"), address)
            break
        except dashboard.DashboardError:
            continue
    assert server is not None
    base = "http://%s:%d" % address

    def get(path, status=200):
        answer = requests.get(base + path, timeout=10)
        assert answer.status_code == status, answer.text
        return answer.json()

    yield get, model, x
    server.stop()
    live.close()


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
    events = get("/api/models/plant/events")["events"]
    assert {(e["event"], e["window"]) for e in events} >= {("opened", fault[0]["number"]),
                                                            ("closed", fault[0]["number"])}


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


def test_thinning_keeps_every_alarm_row():
    import collections
    Row = collections.namedtuple("Row", "t_ms alarm")
    alarms = {7, 401, 402, 999}
    rows = [Row(i, i in alarms) for i in range(1000)]
    kept = dashboard.thinned(rows, most=100)
    times = [r.t_ms for r in kept]
    assert times == sorted(times)
    assert alarms <= set(times)
    assert set(range(0, 1000, 10)) <= set(times) and len(kept) == 100 + 4
    assert dashboard.thinned(rows[:100], most=100) == rows[:100]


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
    server = None
    for _ in range(10):
        address = ("127.0.0.%d" % random.randint(2, 250), random.randint(20000, 40000))
        try:
            server = dashboard.start(str(tmp_path / "live.sqlite"), address)
            break
        except dashboard.DashboardError:
            continue
    assert server is not None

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
