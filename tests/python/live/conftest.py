"""The tests of the live monitor (python -m mspcmon watch): its store, the
watch loop against a simulated plant (live_plant.py), the dashboard's API and
its page in a real browser (chromium.py).

The fixtures shared by every folder are in ../conftest.py."""
import pytest


@pytest.fixture
def browser():
    """A headless Chromium (chromium.start), quit after the test."""
    import chromium

    driver, service = chromium.start()
    yield driver
    driver.quit()
    if service is not None:
        service.stop()
