"""The checks of the Windows build (scripts/check_windows.py) on texts made
here: what objdump prints of a module, a wheel's layout and RECORD, and the
two GoogleTest reports it compares. The checks themselves run on the real
wheels and suites in CI (scripts/test_windows.sh)."""
import json
import sys
import zipfile

import pytest
from repo_paths import SCRIPTS

SCRIPTS = SCRIPTS
sys.path.insert(0, str(SCRIPTS))
import build_wheel  # noqa: E402
import check_windows  # noqa: E402

# objdump -p of a module, cut to the tables the check reads.
OBJDUMP = """\
The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 0003d000	0003d050 00000000 00000000 0003ded0 0003d3b8

	DLL Name: KERNEL32.dll
	vma:  Hint/Ord Member-Name Bound-To
	3d720	   20  AddVectoredExceptionHandler
	3d73e	  141  CloseHandle

 0003d014	0003d0d8 00000000 00000000 0003df10 0003d440

	DLL Name: python36.dll
	vma:  Hint/Ord Member-Name Bound-To
	3e0f0	   22  PyBool_FromLong
	3e102	  640  _Py_NoneStruct

 00000000	00000000 00000000 00000000 00000000 00000000

The Export Tables (interpreted .edata section contents)

[Ordinal/Name Pointer] Table
	[   0] PyInit__smote

The Function Table (interpreted .pdata section contents)
"""


def test_the_tables_of_objdump_are_read_dll_by_dll():
    exports, imports = check_windows.parse_pe_tables(OBJDUMP)
    assert exports == ["PyInit__smote"]
    assert imports == {"KERNEL32.dll": ["AddVectoredExceptionHandler", "CloseHandle"],
                       "python36.dll": ["PyBool_FromLong", "_Py_NoneStruct"]}


@pytest.mark.parametrize("text, module, expected", [
    (OBJDUMP, "_smote", []),
    (OBJDUMP, "mspcfit", ["exports ['PyInit__smote'], expected only PyInit_mspcfit"]),
    (OBJDUMP.replace("[   0] PyInit__smote", "[   0] PyInit__smote\n\t[   1] _ZNSt6thread"),
     "_smote", ["exports ['PyInit__smote', '_ZNSt6thread'], expected only PyInit__smote"]),
    (OBJDUMP.replace("KERNEL32.dll", "libstdc++-6.dll"), "_smote",
     ["needs the MinGW runtime libstdc++-6.dll"]),
    # The client's system DLLs are allowed in mspcfit only.
    (OBJDUMP.replace("KERNEL32.dll", "WS2_32.dll"), "_smote",
     ["imports from WS2_32.dll (allowed: KERNEL32.dll, msvcrt.dll, python36.dll)"]),
    (OBJDUMP.replace("KERNEL32.dll", "WS2_32.dll").replace("PyInit__smote", "PyInit_mspcfit"),
     "mspcfit", []),
    (OBJDUMP.replace("python36.dll", "python313.dll"), "_smote",
     ["imports from python313.dll (allowed: KERNEL32.dll, msvcrt.dll, python36.dll)",
      "imports nothing from python36.dll"]),
])
def test_a_module_exports_its_init_and_imports_from_the_allowed_dlls(monkeypatch, text, module,
                                                                     expected):
    monkeypatch.setattr(check_windows, "pe_tables", lambda path: check_windows.parse_pe_tables(text))
    problems, python_names = check_windows.check_module("x.pyd", module, "python36.dll")
    assert problems == expected


# What `cmake --install` of a Linux build puts in its folder, in short.
LINUX_INSTALL = ["mspcfit.cpython-311-x86_64-linux-gnu.so", "_smote.cpython-311-x86_64-linux-gnu.so",
                 "config.py", "smote.py", "mspcfit-stubs/__init__.pyi", "mspcmon/__init__.py",
                 "mspcmon/__init__.pyi", "mspcmon/py.typed",
                 "mspcmon/_core.cpython-311-x86_64-linux-gnu.so"]


@pytest.fixture
def linux_install(tmp_path):
    folder = tmp_path / "linux-install"
    for name in LINUX_INSTALL:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(b"\x7fELF" + name.encode("ascii"))
    return folder


def test_the_layout_is_the_linux_install_with_windows_module_names(linux_install):
    assert check_windows.expected_layout("cp36-cp36m-win_amd64", linux_install) == {
        "mspcfit.cp36-win_amd64.pyd", "_smote.cp36-win_amd64.pyd", "config.py", "smote.py",
        "mspcfit-stubs/__init__.pyi", "mspcmon/__init__.py", "mspcmon/__init__.pyi",
        "mspcmon/py.typed", "mspcmon/_core.cp36-win_amd64.pyd"}


def staged_wheel(tmp_path, linux_install, tag, drop=(), extra=()):
    """A wheel packed by build_wheel.py from a staging folder that holds the
    expected layout of `tag`, less `drop`, plus `extra`."""
    staging = tmp_path / "staging"
    for name in (check_windows.expected_layout(tag, linux_install) - set(drop)) | set(extra):
        (staging / name).parent.mkdir(parents=True, exist_ok=True)
        (staging / name).write_bytes(b"MZ" + name.encode("ascii"))
    table = build_wheel.project_table((SCRIPTS.parent / "pyproject.toml").read_text())
    return build_wheel.pack(staging, tmp_path / "dist", table, "# readme\n", tag)


@pytest.fixture
def layout_problems(monkeypatch, linux_install):
    """The problems of check_wheel, module checks aside (the files are no PE)."""
    monkeypatch.setattr(check_windows, "check_module", lambda path, module, dll: ([], []))
    return lambda wheel: check_windows.check_wheel(wheel, linux_install)[0]


def test_a_complete_wheel_has_the_layout_and_record_expected(tmp_path, linux_install,
                                                             layout_problems):
    wheel = staged_wheel(tmp_path, linux_install, "cp36-cp36m-win_amd64")
    assert wheel.name.endswith("-cp36-cp36m-win_amd64.whl")
    assert layout_problems(wheel) == []
    names = set(zipfile.ZipFile(str(wheel)).namelist())
    assert {"mspcfit.cp36-win_amd64.pyd", "mspcmon/_core.cp36-win_amd64.pyd",
            "config.py", "mspcfit-stubs/__init__.pyi", "mspcmon/__init__.py"} <= names


def test_a_wheel_without_a_module_or_with_a_stray_file_is_refused(tmp_path, linux_install,
                                                                  layout_problems):
    wheel = staged_wheel(tmp_path, linux_install, "cp313-cp313-win_amd64",
                         drop=["_smote.cp313-win_amd64.pyd"], extra=["libstdc++-6.dll"])
    assert layout_problems(wheel) == [
        "files ['_smote.cp313-win_amd64.pyd'] missing, ['libstdc++-6.dll'] unexpected"]


def test_a_wheel_whose_record_does_not_match_its_files_is_refused(tmp_path, linux_install,
                                                                  layout_problems):
    wheel = staged_wheel(tmp_path, linux_install, "cp313-cp313-win_amd64")
    changed = tmp_path / "changed.whl"
    with zipfile.ZipFile(str(wheel)) as source, zipfile.ZipFile(str(changed), "w") as target:
        for info in source.infolist():
            data = source.read(info.filename)
            target.writestr(info, b"changed" if info.filename == "config.py" else data)
    renamed = changed.with_name(wheel.name)
    changed.replace(renamed)
    assert layout_problems(renamed) == ["RECORD's hash or size of config.py is wrong"]


def report(directory, suite, tests, log=""):
    """A --gtest_output=json report of `tests` ({name: "passed" | "failed" |
    "skipped"}, all in suite Case) and the console output beside it."""
    cases = []
    for name, outcome in tests.items():
        case = {"name": name, "result": "SKIPPED" if outcome == "skipped" else "COMPLETED"}
        if outcome == "failed":
            case["failures"] = [{"failure": "x"}]
        cases.append(case)
    directory.mkdir(exist_ok=True)
    (directory / (suite + ".json")).write_text(
        json.dumps({"testsuites": [{"name": "Case", "testsuite": cases}]}))
    (directory / (suite + ".log")).write_text(log)


def skipped_log(name, message):
    return "[ RUN      ] Case.%s\nfile.cpp:56: Skipped\n%s\n[  SKIPPED ] Case.%s (0 ms)\n" % (
        name, message, name)


@pytest.mark.parametrize("windows, log, expected", [
    ({"a": "passed", "b": "passed"}, "", []),
    # Tests of the LAPACK path skip on Windows, which has none.
    ({"a": "passed", "b": "skipped"}, skipped_log("b", "built without LAPACK"), []),
    ({"a": "passed", "b": "skipped"}, skipped_log("b", "no AVX2/FMA on this CPU"),
     ["model: Case.b: passed on Linux, skipped under Wine"]),
    ({"a": "failed", "b": "passed"}, "",
     ["model: Case.a: passed on Linux, failed under Wine", "model: Case.a failed under Wine"]),
    ({"a": "passed"}, "", ["model: the suites differ in their tests: ['Case.b']"]),
])
def test_the_suites_give_every_test_the_outcome_it_has_on_linux(tmp_path, windows, log, expected):
    report(tmp_path / "linux", "model", {"a": "passed", "b": "passed"})
    report(tmp_path / "windows", "model", windows, log)
    assert check_windows.check_suites(tmp_path / "linux", tmp_path / "windows") == expected



# The DLLs of the wheels of the dependencies: Windows, python.org's install
# of the version, the same wheel and what an install puts beside python.exe.
@pytest.mark.parametrize("name, imports, python_dll, provided, expected", [
    ("pkg/_m.cp36-win_amd64.pyd", ["python36.dll", "VCRUNTIME140.dll", "KERNEL32.dll",
                                   "api-ms-win-crt-runtime-l1-1-0.dll"], "python36.dll", [], []),
    ("pkg/_m.cp36-win_amd64.pyd", ["python36.dll", "MSVCP140.dll"], "python36.dll", [],
     ["imports from MSVCP140.dll, which neither Windows nor python.org's install provides nor "
      "the wheel ships"]),
    # the loader compares names without case
    ("pkg/_m.cp36-win_amd64.pyd", ["python36.dll", "MSVCP140.dll"], "python36.dll",
     ["msvcp140.dll"], []),
    # python.org's 3.6 has no vcruntime140_1.dll; 3.8 and later have it
    ("pkg/_m.cp36-win_amd64.pyd", ["python36.dll", "VCRUNTIME140_1.dll"], "python36.dll", [],
     ["imports from VCRUNTIME140_1.dll, which neither Windows nor python.org's install "
      "provides nor the wheel ships"]),
    ("pkg/_m.cp313-win_amd64.pyd", ["python313.dll", "VCRUNTIME140_1.dll"], "python313.dll", [],
     []),
    ("pkg/_m.cp36-win_amd64.pyd", ["python37.dll"], "python36.dll", [],
     ["imports from python37.dll, which neither Windows nor python.org's install provides nor "
      "the wheel ships"]),
    ("pkg/_m.abi3.pyd", ["python3.dll"], "python36.dll", [], []),
    ("pkg/.libs/libopenblas.ABC.gfortran-win_amd64.dll", ["KERNEL32.dll", "msvcrt.dll"],
     "python36.dll", [], []),
    ("pkg/_m.cp36-win_amd64.pyd", ["python36.dll", "libopenblas.ABC.gfortran-win_amd64.dll"],
     "python36.dll", ["libopenblas.abc.gfortran-win_amd64.dll"], []),
])
def test_a_dependency_binary_imports_only_what_the_host_provides(name, imports, python_dll,
                                                                 provided, expected):
    exports = ["PyInit__m"] if name.endswith(".pyd") else ["openblas_get_config"]
    problems = check_windows.binary_problems(name, exports, {dll: ["f"] for dll in imports},
                                             python_dll, set(provided))
    assert problems == expected


def test_a_dependency_module_exports_its_init():
    assert check_windows.binary_problems("pkg/_m.cp36-win_amd64.pyd", ["PyInit_other"],
                                         {"python36.dll": ["f"]}, "python36.dll", set()) == [
        "exports no PyInit__m"]


def test_only_the_dlls_of_a_wheels_data_folder_land_beside_python():
    names = ["rt-1.0.data/data/msvcp140.dll", "rt-1.0.data/data/Scripts/msvcp140_1.dll",
             "rt/concrt140.dll", "rt-1.0.data/purelib/x.dll", "rt-1.0.data/data/readme.txt"]
    assert check_windows.prefix_dlls(names) == {"msvcp140.dll"}
