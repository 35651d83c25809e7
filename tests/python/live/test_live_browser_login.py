"""The login and the operator's writes in a real browser (headless Chromium,
chromium.py): log in through the form, acknowledge the alarm the monitor
opened, shelve it until an instant with a reason, unshelve it, each change
seen on the page and kept in the store with who; a write with a wrong CSRF
token is refused. The dashboard runs in-process on a loopback address over a
store the watch cycle filled from a fake history."""
import json

import pytest

import chromium
import live_plant as lp

chromium.skip_unless_ready()
pytest.importorskip("itsdangerous")

from selenium.webdriver.common.by import By  # noqa: E402

from mspcmon.live import auth, login as live_login  # noqa: E402
from mspcmon.live import settings as live_settings, store, watch  # noqa: E402
from mspcmon.live.clock import stamp  # noqa: E402

ROWS = 400
PASSWORD = "pump house 9"
until = chromium.until


@pytest.fixture
def site(tmp_path):
    """The dashboard over a store holding alarm 1 of model "plant" (a fault
    in rows 200 to 260), its clock at the last row; operator "ann"."""
    lp.train(tmp_path / "model.json", names=lp.POINTS, k=2)
    x = lp.with_fault(lp.samples(ROWS, seed=3), 200, 260)
    live = store.Store(tmp_path / "live.sqlite")
    model = live_settings.ModelSettings("plant", str(tmp_path / "model.json"), None,
                                        lp.INTERVAL_MS, 1.0, start_ms=lp.START_MS, lateness_s=0)
    clock = lp.FixedClock(lp.instant(ROWS - 1))
    watch.ModelWatch(model, live, clock, fetch=lp.FakeHistory(x)).cycle()
    assert [a.state for a in live.alarm_book().alarms("plant")] == ["active"]
    settings_path = tmp_path / "watch.json"
    settings_path.write_text(json.dumps({
        "store": "live.sqlite", "models": [{"name": "plant", "document": "model.json",
                                            "interval_ms": lp.INTERVAL_MS}],
        "dashboard": {"operators": [{"name": "ann", "hash": auth.make_hash(
            PASSWORD, auth.PBKDF2, (1000,))}]}}))
    config = live_settings.read(str(settings_path))
    logs = []
    login = live_login.Login(config.login, logs.append)
    server, address = lp.serve_dashboard(tmp_path / "live.sqlite", [], login, clock)
    yield "http://%s:%d" % address, live, clock, logs
    server.stop()
    live.close()


def _text(driver, selector):
    """The text of the first element `selector` finds, read at once (the
    list is drawn again when its alarms change), or None."""
    return driver.execute_script("const e = document.querySelector(arguments[0]); "
                                 "return e ? e.textContent : null", selector)


def _state(driver):
    return _text(driver, 'tr.alarm-row[data-number="1"] td.alarm-state')


def _post(driver, path, token):
    """The status of a JSON POST made by the page's own origin."""
    return driver.execute_script(
        "return (await fetch(arguments[0], {method: 'POST', headers: {'Content-Type': "
        "'application/json', 'X-CSRF-Token': arguments[1]}, body: '{}'})).status", path, token)


def test_log_in_acknowledge_shelve_and_unshelve_from_the_page(site, browser):
    base, live, clock, logs = site
    browser.get(base + "/")
    until(browser, lambda d: _state(d) == "active", "the alarm in the list")
    assert not browser.find_elements(By.CSS_SELECTOR, "button.alarm-ack")  # not logged in
    assert _post(browser, "/api/models/plant/alarms/1/ack", "") == 403
    browser.find_element(By.ID, "login-link").click()
    browser.find_element(By.NAME, "name").send_keys("ann")
    browser.find_element(By.NAME, "password").send_keys(PASSWORD)
    browser.find_element(By.ID, "login-submit").click()
    until(browser, lambda d: _text(d, "#operator") == "ann", "the operator's name")
    until(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "button.alarm-ack"),
          "the Acknowledge button")
    browser.find_element(By.CSS_SELECTOR, "button.alarm-ack").click()
    until(browser, lambda d: _state(d) == "acknowledged", "the acknowledged state")
    assert _text(browser, "tr.alarm-row td.alarm-acked") == "ann at " + stamp(clock.now)
    # a write with another token than the session's is refused, and changes nothing
    assert _post(browser, "/api/models/plant/alarms/1/unshelve", "not-the-token") == 403
    assert any("CSRF token is missing or wrong" in line for line in logs)
    browser.find_element(By.CSS_SELECTOR, "button.alarm-shelve").click()
    until_field = browser.find_element(By.ID, "shelve-until")
    assert until_field.get_attribute("value") == stamp(clock.now + 3600000)
    until_field.clear()
    until_field.send_keys(stamp(clock.now + 2 * 3600000))
    browser.find_element(By.ID, "shelve-reason").send_keys("analyser <b>AI-301</b> recalibrated")
    browser.find_element(By.ID, "shelve-submit").click()
    until(browser, lambda d: _state(d) == "shelved", "the shelved state")
    assert _text(browser, "tr.alarm-row td.alarm-shelf") == "until %s by ann: analyser <b>AI-301</b> recalibrated" % stamp(
        clock.now + 2 * 3600000)
    assert not browser.find_elements(By.CSS_SELECTOR, "#alarm-actions b")  # text, not markup
    browser.find_element(By.CSS_SELECTOR, "button.alarm-unshelve").click()
    until(browser, lambda d: _state(d) == "acknowledged", "the state after the shelf")
    record = [(kind, by) for _, _, kind, _, _, by, _, _, _ in live.alarm_book().changes(1)]
    assert record == [("opened", "monitor"), ("acknowledged", "ann"), ("shelved", "ann"),
                      ("unshelved", "ann")]
    browser.find_element(By.ID, "logout").click()
    until(browser, lambda d: d.find_elements(By.ID, "login-link"), "the login link again")
    assert not browser.find_elements(By.CSS_SELECTOR, "button.alarm-shelve")
