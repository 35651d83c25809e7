"""Debian's headless Chromium through Selenium, for the dashboard's browser
tests: Selenium 4 on the current hosts, 3.141 (its last release for 3.6) on
the plant's 3.6 host. Test modules skip themselves with skip_unless_ready();
the `browser` fixture (conftest.py) starts one browser a test."""
import os
import pathlib
import shutil

import pytest

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
WAIT_S = 30


def skip_unless_ready():
    """Skips the calling module without Selenium, the dashboard's packages
    or Chromium and its driver."""
    for name in ("selenium.webdriver", "starlette", "uvicorn", "plotly"):
        pytest.importorskip(name)
    if not (pathlib.Path(CHROMEDRIVER).exists() and pathlib.Path(CHROMIUM).exists()):
        pytest.skip("chromium and chromium-driver are not installed", allow_module_level=True)


def start():
    """(driver, the driver's service if the caller stops it)."""
    from selenium import webdriver

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,1800"):
        options.add_argument(argument)
    # The browser is not ours: a sanitizer preloaded for our modules (the
    # sanitizer run of the suite) would stop it at start.
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver, service = _start_chrome(webdriver, options, env)
    driver.set_page_load_timeout(WAIT_S)
    return driver, service


def _start_chrome(webdriver, options, env):
    """Selenium 4's Chrome over a service with `env`; on the 3.6 host
    Selenium 3.141, whose Chrome takes no environment, so its service is
    started here and the browser driven through it."""
    if hasattr(webdriver, "ChromeService"):
        service = webdriver.ChromeService(executable_path=CHROMEDRIVER, env=env)
        return webdriver.Chrome(options=options, service=service), None
    from selenium.webdriver.chrome.service import Service

    service = Service(CHROMEDRIVER, env=env)
    service.start()
    try:
        return webdriver.Remote(command_executor=service.service_url,
                                desired_capabilities=options.to_capabilities()), service
    except Exception:
        service.stop()
        raise


def until(driver, condition, what):
    """condition(driver)'s first true value, polled every 0.2 s for at most
    WAIT_S."""
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, WAIT_S, poll_frequency=0.2).until(
        lambda d: condition(d), message="waiting for " + what)
