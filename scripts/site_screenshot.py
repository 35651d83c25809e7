"""Screenshots of the dashboard's site view and alarm figures, for docs/.

Fills a store in a temporary folder with 20 models over six hours of
1-minute rows (scripts/site_store.py: the monitor's own writes, the
operator's acknowledgements and shelves through the alarm book), serves
the dashboard on loopback and takes headless Chromium screenshots:

    .venv/bin/python scripts/site_screenshot.py [--out docs]

writes live_site.png (the site view and the model most to act on) and
live_figures.png (the alarm figures).
"""
import argparse
import os
import pathlib
import random
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_store as ss  # noqa: E402

from mspcmon.live import dashboard, store  # noqa: E402
from mspcmon.live.clock import parse  # noqa: E402

MIN = 60000
T0 = parse("2024-03-04 06:00:00")
HOURS = 6
UNITS = ["feed-heater", "reactor-1", "reactor-2", "stripper", "compressor", "separator",
         "column-A", "column-B", "boiler", "cooling-water", "dryer", "kiln", "pump-house",
         "tank-farm", "flare", "furnace-1", "furnace-2", "scrubber", "extruder", "utilities"]
# (unit, excursions as (first, last) minutes of their alarm rows, what the
# operator does to its alarm: "ack", "shelve" or nothing)
ALARMED = [("reactor-1", [(300, 360)], None), ("compressor", [(330, 360)], None),
           ("column-B", [(200, 250), (262, 280)], "ack"), ("boiler", [(240, 360)], "ack"),
           ("kiln", [(120, 360)], "shelve"), ("dryer", [(150, 200)], None),
           ("stripper", [(20, 40)], None),
           ("flare", [(60 + 12 * i, 64 + 12 * i) for i in range(12)], None)]
RULE = {"off_delay_s": 1800, "reactivate_s": 14400}
# The flare's alarm returns a minute after each burst, and is re-activated
# by the next: the figures' annunciations.
RULES = {"flare": {"off_delay_s": 60, "reactivate_s": 14400}}


def _series(rng, minutes, excursions):
    size = np.abs(rng.normal(0.45, 0.18, len(minutes)))
    alarm = np.zeros(len(minutes), dtype=bool)
    for first, last in excursions:
        inside = (minutes >= first) & (minutes <= last)
        size[inside] = 1.3 + 2.5 * rng.random(int(inside.sum()))
        alarm |= inside
    return size, alarm


def fill(path, seed=5):
    """The site's store at `path`; returns the plant's last instant."""
    rng = np.random.default_rng(seed)
    live = store.Store(path)
    tops = dict(zip(UNITS, rng.choice(ss.POINTS, len(UNITS))))
    plan = {unit: (excursions, act) for unit, excursions, act in ALARMED}
    last = HOURS * 60
    for unit in UNITS:
        ss.register(live, unit, MIN)
        excursions, act = plan.get(unit, ([], None))
        minutes = np.arange(last + 1)
        size, alarm = _series(rng, minutes, excursions)
        gap = unit == "tank-farm"  # its analyser is off: the last rows are gaps
        # A cycle an hour, the window events of the hour with it.
        for hour in range(HOURS):
            chosen = (minutes >= hour * 60 + (hour > 0)) & (minutes <= (hour + 1) * 60)
            rows = [ss.row(T0 + m * MIN, size[m], alarm=alarm[m],
                           gap=gap and m > last - 20) for m in minutes[chosen]]
            events = []
            for number, (first, end) in enumerate(excursions, 1):
                for kind, at in (("opened", first + 4), ("closed", end + 6)):
                    if hour * 60 < at <= (hour + 1) * 60 and at <= last:
                        events.append(ss.window(kind, T0 + at * MIN, number, tops[unit]))
            ss.cycle(live, unit, rows, events, rule=RULES.get(unit, RULE))
        number = ss.live_alarm(live, unit)
        if number is not None and act == "ack":
            live.alarm_book().acknowledge(number, "operator-1", T0 + (last - 30) * MIN)
        elif number is not None and act == "shelve":
            live.alarm_book().shelve(number, "operator-2", T0 + (last - 60) * MIN,
                                     T0 + (last + 240) * MIN, "sensor under maintenance")
    live.close()
    return T0 + last * MIN


def _browser():
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,2600",
                     "--hide-scrollbars"):
        options.add_argument(argument)
    service = webdriver.ChromeService(
        executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(options=options, service=service)


def _wait(driver, script, what, timeout_s=30.0):
    deadline = time.monotonic() + timeout_s
    while not driver.execute_script(script):
        if time.monotonic() > deadline:
            raise SystemExit("site_screenshot: waited %g s for %s" % (timeout_s, what))
        time.sleep(0.2)


def shoot(store_path, out):
    """The two screenshots of the dashboard over `store_path` into `out`."""
    from selenium.webdriver.common.by import By

    address = ("127.0.0.%d" % random.randint(2, 250), random.randint(20000, 40000))
    server = dashboard.start(str(store_path), address)
    driver = _browser()
    try:
        driver.get("http://%s:%d/" % address)
        _wait(driver, "return document.querySelectorAll('#site tr.site-row').length == 20 &&"
                      " document.querySelector('#chart-ten-minutes .main-svg') &&"
                      " document.querySelector('#chart-phi .main-svg')", "the page")
        time.sleep(1.0)  # the charts' last layout
        driver.find_element(By.ID, "site-view").screenshot(str(out / "live_site.png"))
        driver.find_element(By.ID, "figures-view").screenshot(str(out / "live_figures.png"))
    finally:
        driver.quit()
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(pathlib.Path(__file__).resolve().parents[1] /
                                             "docs"), help="the folder of the PNG files")
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "live.sqlite"
        fill(path)
        shoot(path, out)
    for name in ("live_site.png", "live_figures.png"):
        print("%s: %d bytes" % (out / name, (out / name).stat().st_size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
