"""The tests of the project as a whole: the README's and docs' examples and
links, the wheel built for 3.6 and the Windows build's checks.

The fixtures shared by every folder are in ../conftest.py."""
