"""The wheel of scripts/build_wheel.py (the build route of hosts whose Python
the build backend does not support): its tag, its RECORD and its metadata.
The CMake build itself is what every host's suite runs against."""
import base64
import csv
import hashlib
import io
import sys
import zipfile

import pytest
from repo_paths import SCRIPTS

SCRIPTS = SCRIPTS
sys.path.insert(0, str(SCRIPTS))
import build_wheel  # noqa: E402

tags = pytest.importorskip("packaging.tags")

PYPROJECT = """\
[build-system]
requires = ["x"]

[project]
name = "mspcfit"
version = "1.2.3"
description = "A test project"
requires-python = ">=3.6"
dependencies = ["numpy", "scipy>=1.5",
                "pandas"]

[project.optional-dependencies]
report = ["matplotlib>=3.3", "winonly; sys_platform == 'win32'"]
# a comment
live = ["starlette", "uvicorn",
        "plotly"]

[tool.other]
name = "not this one"
"""


def test_the_tag_is_one_this_interpreter_installs():
    assert build_wheel.wheel_tag() in {str(tag) for tag in tags.sys_tags()}


@pytest.fixture
def wheel(tmp_path):
    staging = tmp_path / "staging"
    staging.mkdir()
    (staging / "mspcfit.cpython-test.so").write_bytes(b"\x7fELF not really" * 50)
    (staging / "config.py").write_text("_VOR_IP = '127.0.0.1'\n")
    table = build_wheel.project_table(PYPROJECT)
    path = build_wheel.pack(staging, tmp_path / "dist", table, "# readme\n", "cp3x-cp3x-plat",
                            build_wheel.optional_dependencies(PYPROJECT))
    return path


def test_the_wheel_is_named_by_project_version_and_tag(wheel):
    assert wheel.name == "mspcfit-1.2.3-cp3x-cp3x-plat.whl"


def test_record_lists_every_file_with_its_hash_and_size(wheel):
    with zipfile.ZipFile(str(wheel)) as archive:
        names = archive.namelist()
        record = list(csv.reader(io.StringIO(
            archive.read("mspcfit-1.2.3.dist-info/RECORD").decode("utf-8"))))
        assert sorted(row[0] for row in record) == sorted(names)
        for name, digest, size in record:
            if name.endswith("/RECORD"):
                assert (digest, size) == ("", "")
                continue
            data = archive.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert (digest, size) == ("sha256=" + expected.decode("ascii"), str(len(data)))
        modes = {info.filename: info.external_attr >> 16 for info in archive.infolist()}
    assert modes["mspcfit.cpython-test.so"] == 0o755 and modes["config.py"] == 0o644


def test_metadata_and_wheel_files_say_what_the_project_says(wheel):
    with zipfile.ZipFile(str(wheel)) as archive:
        metadata = archive.read("mspcfit-1.2.3.dist-info/METADATA").decode("utf-8")
        wheel_file = archive.read("mspcfit-1.2.3.dist-info/WHEEL").decode("utf-8")
    head, _, description = metadata.partition("\n\n")
    fields = [tuple(line.split(": ", 1)) for line in head.splitlines()]
    assert fields == [("Metadata-Version", "2.1"), ("Name", "mspcfit"), ("Version", "1.2.3"),
                      ("Summary", "A test project"), ("Requires-Python", ">=3.6"),
                      ("Requires-Dist", "numpy"), ("Requires-Dist", "scipy>=1.5"),
                      ("Requires-Dist", "pandas"), ("Provides-Extra", "report"),
                      ("Requires-Dist", 'matplotlib>=3.3; extra == "report"'),
                      ("Requires-Dist",
                       'winonly; (sys_platform == \'win32\') and extra == "report"'),
                      ("Provides-Extra", "live"),
                      ("Requires-Dist", 'starlette; extra == "live"'),
                      ("Requires-Dist", 'uvicorn; extra == "live"'),
                      ("Requires-Dist", 'plotly; extra == "live"'),
                      ("Description-Content-Type", "text/markdown")]
    assert description == "# readme\n"
    assert "Root-Is-Purelib: false\n" in wheel_file and "Tag: cp3x-cp3x-plat\n" in wheel_file


def test_a_staging_folder_without_the_extension_is_refused(tmp_path):
    staging = tmp_path / "staging"
    staging.mkdir()
    (staging / "config.py").write_text("")
    with pytest.raises(SystemExit, match="no mspcfit extension"):
        build_wheel.pack(staging, tmp_path / "dist", build_wheel.project_table(PYPROJECT), "",
                         "cp3x-cp3x-plat")
    assert not (tmp_path / "dist").exists() or not list((tmp_path / "dist").iterdir())


def test_the_repository_project_reads_as_a_toml_reader_reads_it():
    tomllib = pytest.importorskip("tomllib")  # 3.11 on
    text = (SCRIPTS.parent / "pyproject.toml").read_text(encoding="utf-8")
    project = tomllib.loads(text)["project"]
    table = build_wheel.project_table(text)
    got = {key: build_wheel.string_field(table, key)
           for key in ("name", "version", "description", "requires-python")}
    got["dependencies"] = build_wheel.list_field(table, "dependencies")
    got["optional-dependencies"] = dict(build_wheel.optional_dependencies(text))
    assert got == {key: project[key] for key in got}


@pytest.mark.parametrize("platform, extras, expected", [
    ("linux", (), {"numpy", "scipy", "pandas"}),
    ("linux", ("report",), {"numpy", "scipy", "pandas", "matplotlib"}),
    ("win32", ("report",), {"numpy", "scipy", "pandas", "matplotlib", "winonly"}),
    ("win32", ("live",), {"numpy", "scipy", "pandas", "starlette", "uvicorn", "plotly"}),
    ("linux", ("report", "live"), {"numpy", "scipy", "pandas", "matplotlib", "starlette",
                                   "uvicorn", "plotly"}),
])
def test_an_installer_reads_the_extras_requirements(wheel, platform, extras, expected):
    requirements = pytest.importorskip("packaging.requirements")
    with zipfile.ZipFile(str(wheel)) as archive:
        metadata = archive.read("mspcfit-1.2.3.dist-info/METADATA").decode("utf-8")
    head = metadata.partition("\n\n")[0]
    wanted = set()
    for line in head.splitlines():
        if line.startswith("Requires-Dist: "):
            requirement = requirements.Requirement(line[len("Requires-Dist: "):])
            if requirement.marker is None or any(
                    requirement.marker.evaluate({"extra": extra, "sys_platform": platform})
                    for extra in extras or ("",)):
                wanted.add(requirement.name)
    assert wanted == expected
