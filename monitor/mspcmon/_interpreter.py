"""The oldest interpreter mspcmon runs on, checked when mspcmon is imported.

The pinned releases of the plant's host decide it: pyparsing 3.1.4 (under
matplotlib) needs CPython 3.6.8, the last 3.6 release with a python.org
Windows installer; anyio 3.6.2 needs 3.6.2, pandas 1.1.5 3.6.1.
pyproject.toml's requires-python says the same, which pip checks at install
time (scripts/check_bundle.py pins it to the bundle's wheels); this is the
check of an interpreter that got the files some other way.
"""
import sys

MINIMUM_PYTHON = (3, 6, 8)


def check(version_info):
    """Raises ImportError, naming both versions, when `version_info` is
    older than MINIMUM_PYTHON."""
    if tuple(version_info[:3]) < MINIMUM_PYTHON:
        raise ImportError(
            "mspcmon needs CPython %s or newer, this is %s: install 64-bit CPython 3.6.8 "
            "(docs/windows.md)" % (".".join(map(str, MINIMUM_PYTHON)),
                                   ".".join(map(str, version_info[:3]))))


check(sys.version_info)
