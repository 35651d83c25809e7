"""The tests of our history and cleaning service (mspcfit-service): its
store and import, the history and cleaning routes, its cache, its limits
under load and attack, and the demo data's import.

The fixtures shared by every folder are in ../conftest.py."""
