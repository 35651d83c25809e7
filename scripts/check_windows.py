"""Checks of the Windows build made on Linux (scripts/build_windows.sh),
standard library and binutils only:

    python scripts/check_windows.py wheels LINUX_INSTALL dist/*win_amd64.whl
    python scripts/check_windows.py suites LINUX_BUILD WINDOWS_BUILD
    python scripts/check_windows.py stand-in OUT.c

`wheels`: each wheel holds what the Linux wheel holds (the files that
`cmake --install` of the Linux build put in LINUX_INSTALL: the three
extensions, the sibling modules, the stubs, mspcmon) under its win_amd64 tag,
with a RECORD line (hash and size) for every file; each .pyd exports its PyInit_
function and nothing else, and imports only from pythonXY.dll of its own
version, the system's C runtime, KERNEL32.dll and, for mspcfit, the system
DLLs of the HTTP client (`x86_64-w64-mingw32-objdump -p`); no MinGW runtime
DLL. Every name imported from pythonXY.dll is in cmake/windows/python.def and
every name there is imported by some module.

`suites`: the JSON reports (--gtest_output=json) of the GoogleTest suites
run on Linux and under Wine give every test the same outcome, except the
tests of the LAPACK path, which the Windows build (Eigen only) skips.

`stand-in`: writes the C source of a stand-in pythonXY.dll for loading the
modules under Wine without an interpreter (tests/windows/load_module.c).
"""
import base64
import csv
import hashlib
import io
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

REPO = pathlib.Path(__file__).resolve().parents[1]
OBJDUMP = "x86_64-w64-mingw32-objdump"

# The system DLLs a module may import; mspcfit's HTTP client (libcurl with
# Schannel) adds sockets, certificates and the system's random numbers.
SYSTEM_DLLS = {"KERNEL32.dll", "msvcrt.dll"}
CLIENT_DLLS = {"WS2_32.dll", "CRYPT32.dll", "ADVAPI32.dll", "bcrypt.dll"}
MINGW_DLLS = {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}
# What Windows itself provides to any program: its system DLLs (lower case,
# as the loader compares names) and the API sets, the UCRT's api-ms-win-crt-*
# among them (part of Windows 10; python.org's installer adds it on older
# Windows).
WINDOWS_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll",
                "ole32.dll", "oleaut32.dll", "comctl32.dll", "comdlg32.dll", "ws2_32.dll",
                "crypt32.dll", "bcrypt.dll", "msvcrt.dll", "psapi.dll", "ucrtbase.dll",
                "version.dll", "winmm.dll", "shlwapi.dll", "ntdll.dll", "rpcrt4.dll",
                "secur32.dll", "iphlpapi.dll", "userenv.dll", "dbghelp.dll", "imm32.dll",
                "d3d11.dll", "dxgi.dll", "d3dcompiler_47.dll"}
WINDOWS_API_SETS = ("api-ms-win-core-", "api-ms-win-crt-")
# The skip message of the tests that need LAPACK (tests/cpp/model).
LAPACK_SKIP = "built without LAPACK"


def fail(message):
    raise SystemExit("check_windows: " + message)


def pe_tables(path):
    """(exported names, {DLL name: [imported names]}) of a PE file, as
    objdump -p prints them."""
    text = subprocess.run([OBJDUMP, "-p", str(path)], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True).stdout
    return parse_pe_tables(text)


def parse_pe_tables(text):
    exports, imports, current, in_exports = [], {}, None, False
    for line in text.splitlines():
        dll = re.match(r"\s*DLL Name: (\S+)", line)
        if dll:
            current = imports.setdefault(dll.group(1), [])
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_exports, current = True, None
            continue
        if in_exports:
            name = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if name:
                exports.append(name.group(1))
                continue
            in_exports = False
        if current is not None:
            name = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
            if name:
                current.append(name.group(1))
            elif not line.strip() or line.strip().startswith("vma:"):
                continue
            else:
                current = None
    return exports, imports


def def_entries():
    """(name, is data) of every export listed in cmake/windows/python.def."""
    entries = []
    for line in (REPO / "cmake" / "windows" / "python.def").read_text().splitlines():
        fields = line.split()
        if fields and line.startswith((" ", "\t")) and not fields[0].startswith(";"):
            entries.append((fields[0], fields[1:] == ["DATA"]))
    return entries


def def_names():
    return [name for name, _ in def_entries()]


def stand_in_source():
    """C source of a stand-in pythonXY.dll that exports every name of
    python.def (functions that do nothing, zeroed variables): enough for the
    Windows loader to resolve a module's imports, never to run its calls."""
    lines = ["/* Made by scripts/check_windows.py stand-in. */"]
    for name, data in def_entries():
        if data:
            lines.append("__declspec(dllexport) char %s[512];" % name)
        else:
            lines.append("__declspec(dllexport) void %s(void) {}" % name)
    return "\n".join(lines) + "\n"


def check_module(path, module, python_dll):
    """The problems of one .pyd: its exports and the DLLs it imports from."""
    exports, imports = pe_tables(path)
    init = "PyInit_" + module.rsplit(".", 1)[-1]
    problems = []
    if exports != [init]:
        problems.append("exports %s, expected only %s" % (exports, init))
    allowed = SYSTEM_DLLS | {python_dll} | (CLIENT_DLLS if module == "mspcfit" else set())
    for dll in sorted(imports):
        if dll in MINGW_DLLS:
            problems.append("needs the MinGW runtime %s" % dll)
        elif dll not in allowed:
            problems.append("imports from %s (allowed: %s)" % (dll, ", ".join(sorted(allowed))))
    if python_dll not in imports:
        problems.append("imports nothing from %s" % python_dll)
    return problems, imports.get(python_dll, [])


def python_org_dlls(python_dll):
    """What a python.org install of the version of `python_dll` puts beside
    python.exe (lower case): the interpreter's DLLs and the runtime of the
    compiler it was built with, vcruntime140.dll; vcruntime140_1.dll (the
    64-bit exception handling of later compilers) only from 3.8 on."""
    minor = int(python_dll[len("python3"):-len(".dll")])
    dlls = {python_dll.lower(), "python3.dll", "vcruntime140.dll"}
    if minor >= 8:
        dlls.add("vcruntime140_1.dll")
    return dlls


def wheel_binaries(wheel):
    """[(archive name, exports, {DLL: names})] of every .pyd and .dll in
    `wheel`, as objdump -p reads them."""
    found = []
    with zipfile.ZipFile(str(wheel)) as archive:
        with tempfile.TemporaryDirectory(prefix="check_windows") as scratch:
            path = pathlib.Path(scratch) / "binary"
            for name in archive.namelist():
                if name.lower().endswith((".pyd", ".dll")):
                    path.write_bytes(archive.read(name))
                    found.append((name,) + pe_tables(path))
    return found


def prefix_dlls(wheel_names):
    """The DLLs (lower case) that wheels install beside python.exe: the
    files directly in a wheel's .data/data/ folder land in sys.prefix, the
    application's folder, which the Windows loader searches first."""
    return {name.rsplit("/", 1)[-1].lower() for name in wheel_names
            if re.match(r"[^/]+\.data/data/[^/]+\.dll$", name, re.I)}


def binary_problems(name, exports, imports, python_dll, provided):
    """The problems of one .pyd or .dll of a wheel for the interpreter of
    `python_dll`: it imports only from Windows, from what python.org's install
    of that version provides and from `provided` (lower-case names: the DLLs
    shipped in the same wheel, those that the install puts beside
    python.exe); a .pyd exports the PyInit_ function of its name."""
    allowed = python_org_dlls(python_dll) | set(provided)
    problems = []
    for dll in sorted(imports):
        lower = dll.lower()
        if not (lower in allowed or lower in WINDOWS_DLLS or lower.startswith(WINDOWS_API_SETS)):
            problems.append("imports from %s, which neither Windows nor python.org's install "
                            "provides nor the wheel ships" % dll)
    if name.lower().endswith(".pyd"):
        init = "PyInit_" + name.rsplit("/", 1)[-1].split(".", 1)[0]
        if init not in exports:
            problems.append("exports no %s" % init)
    return problems


def expected_layout(tag, linux_install):
    """The files of the wheel of tag cpXY-...-win_amd64, dist-info aside:
    what `cmake --install` of the Linux build put in `linux_install` (the
    Linux wheel's files), each extension .cpython-...so as .cpXY-win_amd64.pyd."""
    suffix = ".%s-win_amd64.pyd" % tag.split("-")[0]
    files = set()
    for path in linux_install.rglob("*"):
        if path.is_file():
            name = path.relative_to(linux_install).as_posix()
            files.add(re.sub(r"\.cpython-[^/]*\.so$", suffix, name))
    return files


def check_record(archive, dist_info):
    problems = []
    record = list(csv.reader(io.StringIO(archive.read(dist_info + "/RECORD").decode("utf-8"))))
    if sorted(row[0] for row in record) != sorted(archive.namelist()):
        problems.append("RECORD does not list exactly the wheel's files")
    for name, digest, size in record:
        if name == dist_info + "/RECORD":
            if (digest, size) != ("", ""):
                problems.append("RECORD lists a hash of itself")
            continue
        data = archive.read(name)
        expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        if (digest, size) != ("sha256=" + expected.decode("ascii"), str(len(data))):
            problems.append("RECORD's hash or size of %s is wrong" % name)
    return problems


def check_wheel(wheel, linux_install):
    match = re.match(r"mspcfit-([^-]+)-((cp3\d+)-cp3\d+m?-win_amd64)\.whl$", wheel.name)
    if match is None:
        return ["the name is not mspcfit-<version>-cpXY-cpXY[m]-win_amd64.whl"], set()
    version, tag, interpreter = match.groups()
    python_dll = "python%s.dll" % interpreter[2:]
    dist_info = "mspcfit-%s.dist-info" % version
    problems, python_imports = [], set()
    with zipfile.ZipFile(str(wheel)) as archive:
        names = set(archive.namelist())
        payload = {n for n in names if not n.startswith(dist_info + "/")}
        expected = expected_layout(tag, linux_install)
        if payload != expected:
            problems.append("files %s missing, %s unexpected"
                            % (sorted(expected - payload), sorted(payload - expected)))
        if names - payload != {dist_info + "/" + n for n in ("WHEEL", "METADATA", "RECORD")}:
            problems.append("the dist-info folder is not WHEEL, METADATA and RECORD")
            return problems, python_imports
        if "Tag: %s\n" % tag not in archive.read(dist_info + "/WHEEL").decode("utf-8"):
            problems.append("WHEEL does not carry the tag %s" % tag)
        problems += check_record(archive, dist_info)
        with tempfile.TemporaryDirectory(prefix="check_windows") as scratch:
            for name in sorted(n for n in payload if n.endswith(".pyd")):
                path = pathlib.Path(scratch) / name.replace("/", "_")
                path.write_bytes(archive.read(name))
                module = name.split(".", 1)[0].replace("/", ".")
                found, used = check_module(path, module, python_dll)
                problems += ["%s: %s" % (name, p) for p in found]
                python_imports |= set(used)
    return problems, python_imports


def check_wheels(linux_install, paths):
    problems, used = [], set()
    if not any(linux_install.rglob("mspcfit.*")):
        return ["%s holds no install of the Linux build" % linux_install]
    for path in paths:
        found, names = check_wheel(path, linux_install)
        problems += ["%s: %s" % (path.name, p) for p in found]
        used |= names
        if not found:
            print("check_windows: %s: layout, RECORD, exports and imports as expected" % path.name)
    listed = set(def_names())
    if used - listed:
        problems.append("imported but not in python.def: %s" % sorted(used - listed))
    if listed - used:
        problems.append("in python.def but imported by no module: %s" % sorted(listed - used))
    return problems


def skip_messages(log):
    """{suite.test: what the test printed} of the skipped tests in a suite's
    console output (the JSON report of GoogleTest 1.12 leaves skips' messages
    out)."""
    messages, current, lines = {}, None, []
    for line in log.splitlines():
        started = re.match(r"\[ RUN      \] (\S+)", line)
        if started:
            current, lines = started.group(1), []
        elif re.match(r"\[  SKIPPED \] (\S+)", line) and current is not None:
            messages[current] = "\n".join(lines)
            current = None
        elif current is not None:
            lines.append(line)
    return messages


def outcomes(report):
    """{suite.test: (outcome, skip message)} of a --gtest_output=json report
    and of the console output beside it (same name, .log)."""
    log = report.with_suffix(".log")
    messages = skip_messages(log.read_text(encoding="utf-8", errors="replace")
                             if log.exists() else "")
    found = {}
    for suite in json.loads(report.read_text(encoding="utf-8"))["testsuites"]:
        for test in suite["testsuite"]:
            name = "%s.%s" % (suite["name"], test["name"])
            if test.get("failures"):
                found[name] = ("failed", "")
            elif test.get("result") == "SKIPPED":
                found[name] = ("skipped", messages.get(name, ""))
            else:
                found[name] = ("passed", "")
    return found


def compare_suite(linux, windows):
    """The differences of one suite's outcomes on Linux and under Wine, and
    how many tests of the LAPACK path skipped on Windows only."""
    problems, lapack_only = [], 0
    if sorted(linux) != sorted(windows):
        problems.append("the suites differ in their tests: %s" % sorted(set(linux) ^ set(windows)))
    for name in sorted(set(linux) & set(windows)):
        if windows[name][0] == linux[name][0]:
            continue
        if windows[name][0] == "skipped" and LAPACK_SKIP in windows[name][1]:
            lapack_only += 1
            continue
        problems.append("%s: %s on Linux, %s under Wine" % (name, linux[name][0], windows[name][0]))
    problems += ["%s failed under Wine" % n for n, (o, _) in sorted(windows.items()) if o == "failed"]
    return problems, lapack_only


def check_suites(linux_dir, windows_dir):
    problems, reports = [], sorted(windows_dir.glob("*.json"))
    if not reports:
        problems.append("no reports in %s" % windows_dir)
    for windows_report in reports:
        suite = windows_report.stem
        linux_report = linux_dir / windows_report.name
        if not linux_report.exists():
            problems.append("%s: no Linux report" % suite)
            continue
        windows = outcomes(windows_report)
        found, lapack_only = compare_suite(outcomes(linux_report), windows)
        if found:
            problems += ["%s: %s" % (suite, p) for p in found]
        else:
            print("check_windows: %s: %d tests, the same outcomes as on Linux (%d of the LAPACK "
                  "path skipped on Windows only)" % (suite, len(windows), lapack_only))
    return problems


def main(argv):
    if len(argv) >= 3 and argv[0] == "wheels":
        problems = check_wheels(pathlib.Path(argv[1]), [pathlib.Path(p) for p in argv[2:]])
    elif len(argv) == 3 and argv[0] == "suites":
        problems = check_suites(pathlib.Path(argv[1]), pathlib.Path(argv[2]))
    elif len(argv) == 2 and argv[0] == "stand-in":
        pathlib.Path(argv[1]).write_text(stand_in_source())
        problems = []
    else:
        fail("usage: check_windows.py wheels LINUX_INSTALL WHEEL... | "
             "suites LINUX_DIR WINDOWS_DIR | stand-in OUT.c")
    for problem in problems:
        print("check_windows: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
