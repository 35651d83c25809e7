"""The dashboard in a real browser (Debian's headless Chromium through
Selenium): the charts are drawn, a window appears after a fault reaches the
history, its contributions open, and a hostile point name is shown as
text. Every wait is bounded; everything listens on loopback."""
import json
import random

import pytest

import chromium
import live_plant as lp

chromium.skip_unless_ready()

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

HOSTILE = '<img src=x onerror="document.title=\'pwned\'">'
WAIT_S = chromium.WAIT_S
_until = chromium.until


def test_the_dashboard_draws_shows_a_new_window_and_its_contributions(tmp_path, browser):
    points = ["X1", "X2", "X3", HOSTILE]
    service = lp.Service(tmp_path)
    normal = lp.samples(400, seed=3)
    service.append(0, normal, points)
    service.start()
    lp.train(tmp_path / "model.json")
    address = "127.0.0.%d" % random.randint(2, 250)
    port = random.randint(20000, 40000)
    path = lp.settings(tmp_path, tmp_path / "model.json", service.host, speed=200,
                       start_row=0, points=points, cycle_s=0.2)
    # the clock starts at row 0 now; rows arrive 20 a second of wall time
    process = lp.watch_process(path, service.host, tmp_path, "--listen",
                               "%s:%d" % (address, port))
    try:
        lp.wait_for(lambda: lp.committed(tmp_path)[0] >= 50, WAIT_S, "first rows")
        browser.get("http://%s:%d/" % (address, port))
        _until(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#chart-phi .main-svg"),
               "the phi chart")
        assert int(browser.find_element(By.TAG_NAME, "body").get_attribute(
            "data-charts-drawn")) > 0
        for index in ("T2", "Q", "phi"):
            assert browser.find_elements(By.CSS_SELECTOR, "#chart-%s .scatterlayer .trace"
                                         % index)
        assert browser.find_elements(By.CSS_SELECTOR, "#windows tbody tr") == []
        # The fault reaches the history while the monitor runs.
        done = lp.committed(tmp_path)[0]
        faulty = lp.with_fault(lp.samples(200, seed=4, first=400), 0, 200, offset=1.5)
        service.append(done + 20, faulty, points)
        _until(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "tr.window-row"),
               "a window in the list")
        row = browser.find_element(By.CSS_SELECTOR, "tr.window-row")
        assert HOSTILE in row.text  # the name as text, not as markup
        row.click()
        _until(browser, lambda d: d.find_elements(By.CSS_SELECTOR,
                                                  "#contributions .barlayer .trace"),
               "the contribution bars")
        title = browser.find_element(By.ID, "detail-title").text
        assert title.startswith("Window 1:") and HOSTILE in title
        assert browser.find_elements(By.CSS_SELECTOR, "#trend .scatterlayer .trace")
        assert browser.find_elements(By.CSS_SELECTOR, "#scores .scatterlayer .trace")
        assert browser.title == "mspcmon live"
        assert not browser.find_elements(By.CSS_SELECTOR, "img")
        state = browser.find_element(By.ID, "state").text
        assert "alarm" in state and HOSTILE in state
        # A click on the phi chart shows the contributions at that instant.
        drag = browser.find_element(By.CSS_SELECTOR, "#chart-phi .nsewdrag")
        ActionChains(browser).move_to_element(drag).click().perform()
        _until(browser, lambda d: d.find_element(By.ID, "detail-title").text.startswith(
            "Instant "), "the contributions of an instant")
        _until(browser, lambda d: d.find_elements(By.CSS_SELECTOR,
                                                  "#contributions .barlayer .trace"),
               "the bars of the instant")
        browser.save_screenshot(str(tmp_path / "dashboard.png"))
        api = json.loads(browser.execute_script(
            "return JSON.stringify(await (await fetch('/api/models')).json())"))
        assert api["models"][0]["names"] == points
    finally:
        process.terminate()
        process.wait(timeout=10)
        service.stop()


# The site view and the charts over a store written by the monitor's own
# functions (scripts/site_store.py), served in-process: minute rows, the
# clock of the plant at minute 60.
MIN = 60000


@pytest.fixture
def site_page(tmp_path, browser):
    import sys

    from mspcmon.live import store
    from repo_paths import SCRIPTS

    sys.path.insert(0, str(SCRIPTS))
    import site_store as ss

    live = store.Store(tmp_path / "live.sqlite")
    for name in ("boiler", "column", "pump"):
        ss.register(live, name, MIN)
        ss.cycle(live, name, [ss.row(lp.START_MS + m * MIN, 0.5) for m in range(40)])
    for name, opened in (("boiler", 40), ("column", 45)):
        ss.cycle(live, name, [ss.row(lp.START_MS + m * MIN, 3.0, alarm=True)
                              for m in range(40, 61)],
                 [ss.window("opened", lp.START_MS + opened * MIN, 1, top="TI-202")])
    live.alarm_book().acknowledge(ss.live_alarm(live, "column"), "ann",
                                  lp.START_MS + 50 * MIN)
    server, address = lp.serve_dashboard(tmp_path / "live.sqlite")
    browser.get("http://%s:%d/" % address)
    yield browser, live, ss
    server.stop()
    live.close()


def _site(driver):
    """[(model, state, text)] of the site view's rows, read at once (the
    table is drawn afresh at every poll)."""
    return [tuple(row) for row in driver.execute_script(
        "return Array.from(document.querySelectorAll('#site tr.site-row'))"
        ".map(r => [r.dataset.model, r.dataset.state, r.textContent]);")]


def _states(driver):
    return [row[:2] for row in _site(driver)]


def test_the_site_view_lists_the_models_and_shows_a_new_alarm(site_page):
    browser, live, ss = site_page
    _until(browser, lambda d: len(_site(d)) == 3, "the site view")
    assert _states(browser) == [("boiler", "active"), ("column", "acknowledged"),
                                ("pump", "normal")]
    first = _site(browser)[0][2]
    assert "alarm active" in first and "TI-202" in first
    # The store gets an alarm of the pump: it comes first, the newest active one.
    ss.cycle(live, "pump", [ss.row(lp.START_MS + m * MIN, 3.0, alarm=True)
                            for m in range(40, 62)],
             [ss.window("opened", lp.START_MS + 55 * MIN, 1, top="PI-303")])
    _until(browser, lambda d: _states(d)[:1] == [("pump", "active")], "the pump's new alarm")
    site = _site(browser)
    assert [row[:2] for row in site[1:]] == [("boiler", "active"), ("column", "acknowledged")]
    assert "PI-303" in site[0][2]
    _until(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#figures tr.figures-site"),
           "the alarm figures")
    assert "EEMUA 191" in browser.find_element(By.ID, "eemua").text


# The y pixel of every line drawn on a chart, by trace name (the SVG path
# of each trace: plotly draws them in the order of its data).
_LINES_Y = """
const gd = document.getElementById(arguments[0]);
const traces = gd.querySelectorAll('.scatterlayer .trace');
const out = {};
gd._fullData.forEach((t, i) => {
  const path = traces[i] && traces[i].querySelector('path.js-line');
  const d = path ? path.getAttribute('d') : '';
  const y = d.match(/^M[-0-9.e]+,([-0-9.e]+)/);
  out[t.name] = y ? parseFloat(y[1]) : null;
});
return JSON.stringify({ y: out, type: gd._fullLayout.yaxis.type,
  labels: (gd.layout.annotations || []).map(a => a.text) });
"""


def _lines(driver, chart):
    return json.loads(driver.execute_script(_LINES_Y, chart))


def test_the_limits_read_99_above_95_and_the_log_toggle(site_page):
    browser, _, _ = site_page
    _until(browser, lambda d: _site(d), "the site view")
    # a click on its row (drawn afresh at every poll: found and clicked at once)
    browser.execute_script(
        "document.querySelector('#site tr.site-row[data-model=\"boiler\"]').click();")
    _until(browser, lambda d: "boiler" in d.find_element(By.ID, "model-title").text and
           "99 % limit" in _lines(d, "chart-T2")["y"], "the boiler's charts")
    for scale in ("linear", "log"):
        for chart in ("chart-T2", "chart-Q"):
            drawn = _lines(browser, chart)
            assert drawn["type"] == scale
            assert drawn["y"]["99 % limit"] < drawn["y"]["95 % limit"]  # pixels: 99 above
            assert {"95 % limit", "99 % limit", "alarm 1 (alarm active)"} <= set(
                drawn["labels"])
        phi = _lines(browser, "chart-phi")
        assert "99 % limit" in phi["y"] and "95 % limit" not in phi["y"]
        if scale == "linear":
            browser.find_element(By.ID, "log-scale").click()
            _until(browser, lambda d: _lines(d, "chart-T2")["type"] == "log", "the log axis")
    assert browser.find_element(By.ID, "log-scale").get_attribute("aria-pressed") == "true"
    # the shelve form stays hidden until a Shelve button opens it, whatever its layout
    assert not browser.find_element(By.ID, "shelve-form").is_displayed()
