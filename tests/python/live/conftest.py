"""The tests of the live monitor (python -m mspcmon watch): its store, the
watch loop against a simulated plant (live_plant.py), the dashboard's API and
its page in a real browser.

The fixtures shared by every folder are in ../conftest.py."""
