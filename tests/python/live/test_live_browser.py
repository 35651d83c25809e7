"""The dashboard in a real browser (Debian's headless Chromium through
Selenium): the charts are drawn, a window appears after a fault reaches the
history, its contributions open, and a hostile point name is shown as
text. Every wait is bounded; everything listens on loopback."""
import json
import random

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
