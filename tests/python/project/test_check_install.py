"""The check of an installed host (scripts/check_install.py, shipped in the
offline bundles) run against this interpreter's install, and the oldest
interpreter mspcmon accepts, pinned to what pyproject.toml tells pip."""
import importlib.util
import os
import subprocess
import sys

import pytest
from repo_paths import REPO

sys.path.insert(0, str(REPO / "scripts"))
import build_wheel  # noqa: E402

from mspcmon import _interpreter  # noqa: E402

CHECK = REPO / "scripts" / "check_install.py"
LIVE_PACKAGES = ("starlette", "uvicorn", "plotly")


def run_check(tmp_path, *parts, shadow=None):
    """Runs the check from another folder, as on the host: nothing of the
    repository on the path but what the suite runs against (the sanitizer
    run's build tree on PYTHONPATH); `shadow`, a folder whose modules hide
    the installed ones."""
    env = dict(os.environ)
    if shadow is not None:
        env["PYTHONPATH"] = os.pathsep.join(
            [str(shadow)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return subprocess.run([sys.executable, str(CHECK)] + list(parts), cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=120, env=env)


def installed(name):
    return importlib.util.find_spec(name) is not None


def test_the_installed_parts_pass(tmp_path):
    parts = ["core"]
    if installed("matplotlib"):
        parts.append("report")
    if all(installed(name) for name in LIVE_PACKAGES):
        parts.append("live")
    result = run_check(tmp_path, *parts)
    assert result.returncode == 0, result.stdout
    lines = result.stdout.splitlines()
    assert lines[-1] == "check_install: all checks passed"
    assert [line.split(":")[1].strip() for line in lines[1:-1]] == parts


def test_a_missing_package_names_the_extra_to_install(tmp_path):
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "matplotlib.py").write_text("raise ImportError('No module named matplotlib')\n")
    result = run_check(tmp_path, "core", "report", shadow=shadow)
    assert result.returncode == 1
    assert ('check_install: report: FAILED, not installed (pip install "mspcfit[report]"; '
            "docs/windows.md)") in result.stdout
    assert "check_install: core: mspcfit" in result.stdout
    assert result.stdout.splitlines()[-1] == "check_install: failed: report"


def test_an_unknown_part_is_refused(tmp_path):
    result = run_check(tmp_path, "dashboard")
    assert result.returncode == 2 and "unknown part ['dashboard']" in result.stdout


@pytest.mark.parametrize("version, refused", [
    ((3, 5, 10), True), ((3, 6, 0), True), ((3, 6, 7), True), ((3, 6, 8), False),
    ((3, 6, 15), False), ((3, 13, 0), False), ((4, 0, 0), False),
])
def test_an_interpreter_older_than_the_pins_need_is_refused(version, refused):
    if not refused:
        _interpreter.check(version + ("final", 0))
        return
    with pytest.raises(ImportError) as caught:
        _interpreter.check(version + ("final", 0))
    message = str(caught.value)
    assert "needs CPython 3.6.8 or newer, this is %d.%d.%d" % version in message
    assert "docs/windows.md" in message


def test_the_minimum_is_what_pip_checks_at_install_time():
    text = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    requires = build_wheel.string_field(build_wheel.project_table(text), "requires-python")
    assert requires == ">=" + ".".join(map(str, _interpreter.MINIMUM_PYTHON))
