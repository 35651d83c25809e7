"""Runs the self-test block of mspcfit: a three-component fit of every row of
the sheet "Sheet1" of "train_data_1.xlsx" in the current directory.

The block runs only when the module's __name__ is "__main__". An extension
module cannot be started with "python -m", so the module is created here from
its import spec, named "__main__" before its start-up runs, and executed.

    cd <directory holding train_data_1.xlsx>
    PYTHONPATH=<directory holding mspcfit and its siblings> python run_selftest.py

The fit's result is discarded; the only output is the empty line that a sheet
with fewer than three columns gives. A failing start-up ends with its traceback.
"""
import importlib.util
import sys


def run():
    """Loads mspcfit as the main program and returns the module object, which
    then also holds the globals `worksheet`, `data`, `_` and `item`."""
    spec = importlib.util.find_spec("mspcfit")
    if spec is None:
        sys.exit("run_selftest: mspcfit is not on the module search path")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    spec.loader.exec_module(module)
    return module


if __name__ == "__main__":
    run()
