"""What the host sees of mspcfit as a whole: the module object, its globals,
the five callables, name resolution at the moment of use, start-up failures
and the self-test block."""
import builtins
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pandas as pd
import pytest

import mspcfit
from repo_paths import MODULE_SOURCES, REPO, SCRIPTS

WORKED = [[1, 1], [2, 3], [3, 2]]
CALLABLES = ["get_history_value", "pca", "main", "isnumber", "clearmain"]
GLOBALS = ["np", "traceback", "pd", "norm", "f", "chi2", "json", "sys", "requests", "datetime",
           "jenkspy", "xlrd", "smote", "config"] + CALLABLES
MODULE_DIR = pathlib.Path(mspcfit.__file__).resolve().parent
SCRIPTS = SCRIPTS


def module_frames(tb):
    return [frame.name for frame in traceback.extract_tb(tb) if frame.name.startswith("mspcfit.")]


def test_doc_string_names_the_module():
    assert mspcfit.__name__ == "mspcfit"
    assert "PCA source code" in mspcfit.__doc__


@pytest.mark.parametrize("name", CALLABLES)
def test_callables_are_plain_host_functions(name):
    function = getattr(mspcfit, name)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, "mspcfit")
    assert function.__doc__ is None
    assert function.__self__ is mspcfit  # its globals are the module's


@pytest.mark.parametrize("name,args,kwargs,message", [
    ("main", (), {"info": {}}, "main() takes no keyword arguments"),
    ("main", ({},), {"info": {}}, "main() takes no keyword arguments"),
    ("main", ({}, {}), {}, "main() takes exactly one argument (2 given)"),
    ("main", (), {}, "main() takes exactly one argument (0 given)"),
    ("isnumber", (), {"limits": []}, "isnumber() takes no keyword arguments"),
    ("isnumber", ([], []), {"x": 1}, "isnumber() takes no keyword arguments"),
    ("isnumber", ([], []), {}, "isnumber() takes exactly one argument (2 given)"),
    ("clearmain", (), {"info": {}}, "clearmain() takes no keyword arguments"),
    ("clearmain", (1, 2, 3), {}, "clearmain() takes exactly one argument (3 given)"),
])
def test_one_argument_callables_bind_before_their_body(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(mspcfit, name)(*args, **kwargs)
    assert str(info.value) == message
    assert module_frames(info.tb) == []


# The module's own sources and the CPython code it shares with its siblings.
SOURCES = [MODULE_SOURCES, REPO / "cpython" / "src"]


def source_lines(file):
    """The lines of the source file `file` of the module or of cpython/."""
    paths = [folder / file for folder in SOURCES if (folder / file).exists()]
    assert len(paths) == 1, (file, paths)
    return paths[0].read_text(encoding="utf-8").splitlines()


@pytest.mark.parametrize("call,name,file", [
    (lambda: mspcfit.pca(), "mspcfit.pca", "pca_binding.cpp"),
    (lambda: mspcfit.pca([1], 1), "mspcfit.pca", "fit_call.cpp"),
    (lambda: mspcfit.pca(WORKED, 1.5), "mspcfit.pca", "fit_call.cpp"),
    (lambda: mspcfit.get_history_value(), "mspcfit.get_history_value", "history_binding.cpp"),
    (lambda: mspcfit.main(5), "mspcfit.main", "main_binding.cpp"),
    (lambda: mspcfit.isnumber(object()), "mspcfit.isnumber", "isnumber_binding.cpp"),
], ids=["pca binding", "pca vector", "pca fractional k", "history binding", "main not a dict",
        "isnumber not iterable"])
def test_frames_name_the_line_of_the_failing_step_in_the_source(call, name, file):
    # The frame is the innermost one, and its line in the source file is a
    # failing step (every failure of a body returns through MSPCFIT_FAIL, of
    # the fit path shared with mspcmon through failed_at).
    with pytest.raises(Exception) as info:
        call()
    frame = traceback.extract_tb(info.tb)[-1]
    assert (frame.name, frame.filename) == (name, file)
    source = source_lines(file)
    assert 0 < frame.lineno <= len(source)
    line = source[frame.lineno - 1]
    assert "MSPCFIT_FAIL(step)" in line or "failed_at(step, __LINE__)" in line


def exported_symbols(path):
    """The defined dynamic symbols of a shared object, as nm lists them."""
    listing = subprocess.run(["nm", "-D", "--defined-only", str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    return sorted(line.split()[-1] for line in listing.stdout.splitlines() if line.strip())


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None,
                    reason="reads the ELF export table with nm")
@pytest.mark.parametrize("name", ["mspcfit", "_smote"])
def test_extensions_export_their_init_function_only(name):
    module = __import__(name)
    assert exported_symbols(module.__file__) == ["PyInit_" + name]


# ---------------------------------------------------------------------------
# Module-level names are looked up at the moment of use.

def test_rebinding_np_changes_the_next_call(monkeypatch):
    doubled = type("DoublingNumpy", (), {"array": staticmethod(lambda x: np.array(x) * 2)})
    monkeypatch.setattr(mspcfit, "np", doubled)
    assert json.loads(mspcfit.pca(WORKED, 1))["Train_X_max"] == [6, 6]
    monkeypatch.undo()
    assert json.loads(mspcfit.pca(WORKED, 1))["Train_X_max"] == [3, 3]


def test_deleted_np_is_a_name_error(monkeypatch):
    monkeypatch.delattr(mspcfit, "np")
    with pytest.raises(NameError) as info:
        mspcfit.pca(WORKED, 1)
    assert str(info.value) == "name 'np' is not defined"
    assert module_frames(info.tb) == ["mspcfit.pca"]


def test_linalg_error_class_comes_from_the_np_global(monkeypatch):
    class Refusal(Exception):
        pass
    fake = type("FakeNumpy", (), {"array": staticmethod(np.array),
                                  "linalg": type("FakeLinalg", (), {"LinAlgError": Refusal})})
    monkeypatch.setattr(mspcfit, "np", fake)
    with pytest.raises(Refusal, match="one row is too few"):
        mspcfit.pca([[1.0, 2.0]], 1)


def test_print_falls_back_to_the_builtins(monkeypatch, capfd):
    assert "print" not in vars(mspcfit)
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **kw: calls.append(a))
    assert mspcfit.pca(WORKED, 3) is None
    monkeypatch.undo()
    assert calls == [()] and capfd.readouterr().out == ""


def test_a_print_global_shadows_the_builtin(monkeypatch, capfd):
    def refuse(*args, **kwargs):
        raise RuntimeError("print rebound")
    monkeypatch.setattr(mspcfit, "print", refuse, raising=False)
    with pytest.raises(RuntimeError, match="print rebound") as info:
        mspcfit.pca(WORKED, 3)
    assert module_frames(info.tb) == ["mspcfit.pca"]
    assert capfd.readouterr().out == ""


def test_a_reference_in_another_namespace_uses_the_module_globals(monkeypatch):
    namespace = {}
    exec("from mspcfit import pca", namespace)
    namespace["np"] = None  # the caller's own globals play no part
    namespace["print"] = None
    assert namespace["pca"](WORKED, 1) == mspcfit.pca(WORKED, 1)
    monkeypatch.delattr(mspcfit, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        namespace["pca"](WORKED, 1)


# ---------------------------------------------------------------------------
# Start-up, each in a fresh interpreter whose search path starts with a
# directory that holds the module and the sibling modules of the case.

GOOD_SMOTE = "def smote(data, smote_index, smote_num):\n    return data\n"
GOOD_CONFIG = "_VOR_IP = '127.0.0.1'\n_CLEAN_IP = '127.0.0.1:9000'\n"

IMPORT_PROBE = textwrap.dedent("""
    import json, sys, traceback
    sys.path.insert(0, {directory!r})

    class HideInstalled:
        # Siblings the case leaves out stay missing even when installed.
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name in {hidden!r}:
                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
            return None

    sys.meta_path.insert(0, HideInstalled)
    {before}
    try:
        import mspcfit
    except BaseException as error:
        frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
        print(json.dumps({{"type": type(error).__name__, "message": str(error), "frames": frames,
                          "loaded": "mspcfit" in sys.modules}}))
    else:
        print(json.dumps({{"type": None, "globals": list(vars(mspcfit)),
                          "file": mspcfit.__file__}}))
""")


def import_in_fresh_host(directory, siblings, before=""):
    shutil.copy(mspcfit.__file__, directory)
    for name, text in siblings.items():
        (directory / f"{name}.py").write_text(text)
    hidden = sorted({"smote", "config"} - set(siblings))
    probe = IMPORT_PROBE.format(directory=str(directory), before=before, hidden=hidden)
    done = subprocess.run([sys.executable, "-I", "-c", probe], cwd=directory,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_start_up_binds_the_globals_in_order(tmp_path):
    outcome = import_in_fresh_host(tmp_path, {"smote": GOOD_SMOTE, "config": GOOD_CONFIG})
    assert outcome["type"] is None and outcome["file"].startswith(str(tmp_path))
    names = outcome["globals"]
    assert names[names.index("np"):] == GLOBALS


@pytest.mark.parametrize("siblings,before,error,message", [
    ({"config": GOOD_CONFIG}, "", "ModuleNotFoundError", "No module named 'smote'"),
    ({"config": GOOD_CONFIG, "smote": "oversample = None\n"}, "", "ImportError",
     "cannot import name smote"),
    ({"smote": GOOD_SMOTE}, "", "ModuleNotFoundError", "No module named 'config'"),
    ({"smote": GOOD_SMOTE, "config": GOOD_CONFIG}, "sys.modules['xlrd'] = None",
     "ModuleNotFoundError", "import of xlrd halted; None in sys.modules"),
    ({"smote": GOOD_SMOTE, "config": GOOD_CONFIG}, "import scipy.stats; del scipy.stats.f",
     "ImportError", "cannot import name f"),
    ({"smote": GOOD_SMOTE, "config": GOOD_CONFIG},
     "import scipy.stats.distributions as d; del d.chi2", "ImportError", "cannot import name chi2"),
], ids=["no smote", "smote without smote", "no config", "no xlrd", "scipy.stats without f",
        "distributions without chi2"])
def test_start_up_failures(tmp_path, siblings, before, error, message):
    outcome = import_in_fresh_host(tmp_path, siblings, before)
    assert (outcome["type"], outcome["message"]) == (error, message)
    assert "init mspcfit" in outcome["frames"]
    assert outcome["loaded"] is False


def test_config_without_addresses_still_starts(tmp_path):
    outcome = import_in_fresh_host(tmp_path, {"smote": GOOD_SMOTE, "config": "SOMETHING = 1\n"})
    assert outcome["type"] is None


# ---------------------------------------------------------------------------
# The self-test block, through the launcher.

def write_sheet(directory, columns, rows=12):
    values = np.random.default_rng(columns).normal(size=(rows, columns)) * 10 + 50
    frame = pd.DataFrame(values, columns=[f"P{j}" for j in range(columns)])
    frame.to_excel(directory / "train_data_1.xlsx", sheet_name="Sheet1", index=False,
                   engine="openpyxl")
    return frame


def run_in(directory, *command):
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    return subprocess.run([sys.executable, *command], cwd=directory, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)


SELF_TEST_PROBE = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {scripts!r})
    import run_selftest
    module = run_selftest.run()
    print(json.dumps({{
        "name": module.__name__,
        "tail": list(vars(module))[-4:],
        "columns": list(module.worksheet.columns),
        "data": [row.tolist() for row in module.data],
        "last": [module._, module.item.tolist()],
    }}))
""")


def test_self_test_leaves_its_globals(tmp_path):
    frame = write_sheet(tmp_path, columns=4)
    done = run_in(tmp_path, "-c", SELF_TEST_PROBE.format(scripts=str(SCRIPTS)))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 1  # the block itself prints nothing
    outcome = json.loads(lines[0])
    assert outcome["name"] == "__main__"
    assert sorted(outcome["tail"]) == ["_", "data", "item", "worksheet"]
    assert outcome["columns"] == list(frame.columns)
    assert np.allclose(outcome["data"], frame.to_numpy())
    assert outcome["last"][0] == len(frame) - 1
    assert np.allclose(outcome["last"][1], frame.to_numpy()[-1])


def test_self_test_on_two_columns_prints_one_empty_line(tmp_path):
    write_sheet(tmp_path, columns=2)
    done = run_in(tmp_path, str(SCRIPTS / "run_selftest.py"))
    assert (done.returncode, done.stdout) == (0, "\n"), done.stderr


def error_of_reading_sheet1(directory):
    """The name of the exception pandas itself raises for the missing sheet:
    ValueError from pandas 1.2 on; before, its default .xlsx reader (xlrd)
    raises its own error."""
    try:
        pd.read_excel(str(directory / "train_data_1.xlsx"), sheet_name="Sheet1")
    except Exception as caught:
        if tuple(int(part) for part in pd.__version__.split(".")[:2]) >= (1, 2):
            assert isinstance(caught, ValueError)
        return type(caught).__name__
    raise AssertionError("pandas read a sheet that is not there")


@pytest.mark.parametrize("prepare,error", [
    (lambda d: None, "FileNotFoundError"),
    (lambda d: pd.DataFrame({"a": [1.0, 2.0]}).to_excel(d / "train_data_1.xlsx", sheet_name="Other"),
     error_of_reading_sheet1),
    (lambda d: pd.DataFrame({"a": [1.0, 1.0], "b": [1.0, 2.0], "c": [3.0, 4.0]}).to_excel(
        d / "train_data_1.xlsx", sheet_name="Sheet1", index=False), "LinAlgError"),
], ids=["no file", "no Sheet1", "constant column"])
def test_self_test_failures_end_the_start_up(tmp_path, prepare, error):
    prepare(tmp_path)
    if callable(error):
        error = error(tmp_path)
    done = run_in(tmp_path, str(SCRIPTS / "run_selftest.py"))
    assert done.returncode != 0 and done.stdout == ""
    assert "init mspcfit" in done.stderr and error in done.stderr.splitlines()[-1]
