"""The offline install bundle's builder and checker (scripts/build_bundle.py,
scripts/check_bundle.py) on small wheels made here: the pins of a host, the
requirements read for the target, the tags and Requires-Python of the wheels,
the manifest, and pip's own resolver on the same folder. The real bundles
are built and checked in CI (scripts/test_windows.sh)."""
import subprocess
import sys
import zipfile

import pytest
from repo_paths import SCRIPTS

sys.path.insert(0, str(SCRIPTS))
pytest.importorskip("packaging.utils")
import build_bundle  # noqa: E402
import check_bundle  # noqa: E402

PY36 = build_bundle.Target("3.6")


def make_wheel(folder, name, version, tag="py3-none-any", requires=(), requires_python=None,
               extras=()):
    """A wheel with only its metadata: enough for pip's resolver and the checks."""
    dist_info = "%s-%s.dist-info" % (name, version)
    lines = ["Metadata-Version: 2.1", "Name: " + name, "Version: " + version]
    if requires_python:
        lines.append("Requires-Python: " + requires_python)
    lines += ["Provides-Extra: " + extra for extra in extras]
    lines += ["Requires-Dist: " + requirement for requirement in requires]
    path = folder / ("%s-%s-%s.whl" % (name, version, tag))
    with zipfile.ZipFile(str(path), "w") as archive:
        archive.writestr(dist_info + "/METADATA", "\n".join(lines) + "\n\n")
        archive.writestr(dist_info + "/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\n"
                         "Tag: %s\n" % tag)
        archive.writestr(dist_info + "/RECORD", "")
    return check_bundle.Wheel(path)


@pytest.fixture
def bundle(tmp_path):
    """mspcfit and its dependencies, as the 3.6 host's bundle would hold them."""
    folder = tmp_path / "mspcfit-0.1.0-bundle-cp36-win_amd64"
    folder.mkdir()
    wheels = [
        make_wheel(folder, "mspcfit", "0.1.0", "cp36-cp36m-win_amd64",
                   ["numpy", 'charts>=3.3; extra == "report"',
                    "winrt; (sys_platform == 'win32' and python_version < '3.7') and "
                    'extra == "report"', 'web; extra == "live"'], ">=3.6.8", ["report", "live"]),
        make_wheel(folder, "numpy", "1.19.5", "cp36-cp36m-win_amd64", requires_python=">=3.6"),
        make_wheel(folder, "charts", "3.3.4", requires=["numpy>=1.15"]),
        make_wheel(folder, "winrt", "14.0", "cp36-cp36m-win_amd64"),
        make_wheel(folder, "web", "0.19.1", requires=[
            'backport; python_version < "3.7"', 'newer; python_version >= "3.8"',
            'console; platform_system == "Windows"']),
        make_wheel(folder, "backport", "0.8", requires_python=">=3.6, <3.7"),
        make_wheel(folder, "console", "0.4.5"),
    ]
    return folder, {w.project: w for w in wheels}


@pytest.mark.parametrize("extras, expected", [
    ((), {"mspcfit", "numpy"}),
    (("report",), {"mspcfit", "numpy", "charts", "winrt"}),
    # the markers are the target's: 3.6 on Windows, not this interpreter's
    (("live",), {"mspcfit", "numpy", "web", "backport", "console"}),
    (("report", "live"), {"mspcfit", "numpy", "charts", "winrt", "web", "backport", "console"}),
])
def test_the_requirements_are_read_for_the_target(bundle, extras, expected):
    _, by_project = bundle
    files, problems = check_bundle.closure(PY36, by_project, extras)
    assert problems == []
    assert files == {by_project[p].path.name for p in expected}


def test_a_requirement_the_bundle_cannot_meet_is_named(bundle):
    folder, by_project = bundle
    del by_project["backport"]
    by_project["numpy"] = make_wheel(folder, "numpy", "1.14.0", "cp36-cp36m-win_amd64")
    _, problems = check_bundle.closure(PY36, by_project, ("report", "live"))
    assert sorted(problems) == [
        "charts-3.3.4-py3-none-any.whl needs numpy>=1.15, the bundle has "
        "numpy-1.14.0-cp36-cp36m-win_amd64.whl",
        'web-0.19.1-py3-none-any.whl needs backport; python_version < "3.7", the bundle has '
        "no wheel of it"]


@pytest.mark.parametrize("name, tag, requires_python, expected", [
    ("good", "cp36-cp36m-win_amd64", ">=3.6", []),
    ("stable", "cp36-abi3-win_amd64", None, []),
    ("linux", "cp36-cp36m-manylinux2014_x86_64", None,
     ["linux-1.0-cp36-cp36m-manylinux2014_x86_64.whl is not for CPython 3.6 on 64-bit Windows"]),
    ("later", "cp37-cp37m-win_amd64", None,
     ["later-1.0-cp37-cp37m-win_amd64.whl is not for CPython 3.6 on 64-bit Windows"]),
    ("newer", "py3-none-any", ">=3.7",
     ["newer-1.0-py3-none-any.whl requires Python >=3.7, not 3.6.8"]),
])
def test_every_wheel_is_for_the_target(tmp_path, name, tag, requires_python, expected):
    wheels = [make_wheel(tmp_path, name, "1.0", tag, requires_python=requires_python),
              make_wheel(tmp_path, "pinned", "1.0", requires_python=">=3.6.8")]
    assert check_bundle.check_wheels(PY36, wheels) == expected


def test_the_oldest_release_is_the_one_pyproject_names(tmp_path):
    # pyproject.toml says >=3.6.8: a bundle that admits 3.6.2 is out of step with it
    wheels = [make_wheel(tmp_path, "a", "1.0", requires_python=">=3.6.2"),
              make_wheel(tmp_path, "b", "1.0", requires_python=">=3.6.1")]
    assert check_bundle.oldest_patch(PY36, wheels) == "3.6.2"
    assert check_bundle.check_wheels(PY36, wheels) == [
        "the wheels need CPython 3.6.2 or newer, pyproject.toml's requires-python says >=3.6.8"]


def test_one_project_twice_is_refused(tmp_path):
    wheels = [make_wheel(tmp_path, "a", "1.0", requires_python=">=3.6.8"),
              make_wheel(tmp_path, "a", "1.1")]
    assert check_bundle.check_wheels(PY36, wheels) == [
        "a-1.0-py3-none-any.whl and a-1.1-py3-none-any.whl: one project twice"]


def test_the_manifest_lists_every_file_as_it_is(bundle):
    folder, _ = bundle
    (folder / build_bundle.MANIFEST).write_text(build_bundle.manifest_text(folder))
    assert check_bundle.check_manifest(folder) == []
    manifest = (folder / build_bundle.MANIFEST).read_text()
    assert manifest.splitlines()[0] == "# bytes\tsha256\tfile"
    assert len(manifest.splitlines()) == 1 + 7
    with zipfile.ZipFile(str(folder / "console-0.4.5-py3-none-any.whl"), "a") as archive:
        archive.writestr("console/__init__.py", "")
    assert check_bundle.check_manifest(folder) == [
        "MANIFEST.txt does not list the bundle's files, sizes and hashes as they are"]


REQUIREMENTS = """\
numpy==1.19.5; python_version < "3.7"
numpy==2.5.5; python_version >= "3.12"
colorama==0.4.5; python_version < "3.7" and sys_platform == "win32"  # Windows only
pytest==7.0.1; python_version < "3.7"
"""


@pytest.mark.parametrize("version, expected", [
    ("3.6", ["numpy==1.19.5", "colorama==0.4.5", "pytest==7.0.1"]),
    ("3.13", ["numpy==2.5.5"]),
    ("3.9", []),
])
def test_the_pins_are_those_of_the_hosts_evaluated_for_windows(version, expected):
    assert build_bundle.pins(build_bundle.Target(version), [REQUIREMENTS]) == expected


@pytest.mark.parametrize("text, message", [
    ('numpy>=1.19; python_version < "3.7"', "is not pinned"),
    ('numpy==1.19.5; python_version < "3.7"\nNumPy==1.19.4', "NumPy is pinned twice"),
])
def test_a_pin_that_is_not_one_is_refused(text, message):
    with pytest.raises(SystemExit, match=message):
        build_bundle.pins(PY36, [text])


def test_the_repository_pins_each_package_once_per_host():
    texts = [(SCRIPTS.parent / name).read_text() for name in build_bundle.REQUIREMENTS]
    for version in ("3.6", "3.13"):
        assert build_bundle.pins(build_bundle.Target(version), texts)


def pip_version():
    try:
        output = subprocess.run([sys.executable, "-m", "pip", "--version"], check=True,
                                stdout=subprocess.PIPE, universal_newlines=True).stdout
    except subprocess.CalledProcessError:
        return (0,)
    return tuple(int(p) for p in output.split()[1].split(".")[:2])


@pytest.mark.skipif(pip_version() < (22, 2), reason="pip's --dry-run --report needs pip 22.2")
@pytest.mark.parametrize("extras", check_bundle.EXTRA_SETS)
def test_pips_resolver_agrees_with_the_requirements_read_here(bundle, extras):
    folder, by_project = bundle
    requirement = "mspcfit[%s]" % ",".join(extras) if extras else "mspcfit"
    ours, _ = check_bundle.closure(PY36, by_project, extras)
    assert set(build_bundle.resolve(PY36, requirement, folder, None)) == ours
