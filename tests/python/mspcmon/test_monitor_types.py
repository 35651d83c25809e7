"""mspcmon's types: a checker reads the stubs shipped beside the code (py.typed)
and accepts a typed use of the API, refuses a wrong level, index and request
key; the same wrong level is refused at run time with the allowed values."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import mspcmon
from repo_paths import REPO

GOOD = '''
from typing import TYPE_CHECKING, List, Optional, Tuple

import numpy as np

import mspcmon

if TYPE_CHECKING:  # the stubs' names, not the code's
    from mspcmon.indices import Level

X = np.random.RandomState(0).normal(size=(200, 4))
X[:, 1] += X[:, 0]
model = mspcmon.fit(X, 2, names=["a", "b", "c", "d"])
level: "Level" = "95"
q: np.ndarray = model.score(X)["Q"]
flags: np.ndarray = model.alarms(X, level=level)["phi"]
rbc: np.ndarray = model.contributions(X, index="T2", method="classical", level="99")
order: List[int] = model.column_order(["b", "a", "c", "d"])
names: Optional[Tuple[str, ...]] = model.names
limit: Optional[float] = model.limits["Q"]["99"]
k: int = mspcmon.choose_k(X, explained=0.9)["suggested_k"]
read = mspcmon.from_document(model.document(), companion=model.companion_json())
problems = mspcmon.check_request({
    "Train_Data": {"points": "A,B", "time": "2024-01-01 00:00:00,2024-01-02 00:00:00",
                   "interval": 60000},
    "Hyper_para": {"percent": 1}})
print(len(problems), order, k, read.names == names)
'''

# Each wrong line, with what the checker must say of it.
WRONG = [
    ("model.alarms(X, level=99)", 'Argument "level" to "alarms" of "Model"'),
    ('model.contributions(X, index="SPE")', 'Argument "index" to "contributions"'),
    ('mspcmon.check_request({"Train_Data": {"points": "A", "time": "t0,t1", '
     '"interval": 60000}, "Hyper_param": {"percent": 1}})', 'check_request'),
]


def checker(tmp_path):
    """The mypy command line and environment that see this build's mspcmon
    and stubs: the installed package, or the build tree and stubs/."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    env.pop("PYTHONPATH", None)
    site = pathlib.Path(mspcmon.__file__).resolve().parents[1]
    if "site-packages" not in str(site):
        env["MYPYPATH"] = os.pathsep.join([str(REPO / "stubs"), str(site)])
    command = [sys.executable, "-m", "mypy", "--python-executable", sys.executable,
               "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
               "--follow-imports=silent", "--show-error-codes"]
    return command, env


def check(tmp_path, name, code):
    path = tmp_path / name
    path.write_text(code, encoding="utf-8")
    command, env = checker(tmp_path)
    done = subprocess.run(command + [str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=env, universal_newlines=True,
                          timeout=240)
    return done.returncode, done.stdout


def test_a_typed_use_passes_the_checker_and_runs(tmp_path):
    pytest.importorskip("mypy")
    status, out = check(tmp_path, "good.py", GOOD)
    assert status == 0, out
    ran = subprocess.run([sys.executable, str(tmp_path / "good.py")], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split()[1:5] == ["[1,", "0,", "2,", "3]"]


def test_wrong_levels_indices_and_request_keys_fail_the_checker(tmp_path):
    pytest.importorskip("mypy")
    prelude = GOOD.split("problems = ")[0]
    code = prelude + "".join(line + "\n" for line, _ in WRONG)
    status, out = check(tmp_path, "wrong.py", code)
    assert status == 1, out
    first = prelude.count("\n") + 1
    for number, (line, said) in enumerate(WRONG, first):
        at = [text for text in out.splitlines() if ":%d: error:" % number in text]
        assert at and said in at[0], (line, out)
    assert out.count(": error:") == len(WRONG), out


@pytest.mark.parametrize("level", [99, 95, 99.0, "90", None, b"99"])
def test_a_wrong_level_is_refused_at_run_time(level):
    model = mspcmon.fit(np.random.RandomState(1).normal(size=(50, 3)), 1)
    for call in (lambda: model.alarms(model.mean, level=level),
                 lambda: model.contributions(model.mean, level=level)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "level is %r, expected one of '95', '99' (a text)" % (level,)
