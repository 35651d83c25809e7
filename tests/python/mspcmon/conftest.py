"""The tests of mspcmon, the monitoring package: the model and its document,
scoring, alarm windows, the companion file, cross-validation, the request
checker, the command line and the report. The live monitor has its own
folder (live/).

The fixtures shared by every folder are in ../conftest.py."""
