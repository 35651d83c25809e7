"""Builds the mspcfit wheel for the interpreter that runs this script, with
CMake directly: the route for hosts whose Python the build backend of
`pip install .` does not support (CPython 3.6). Standard library only.

    /path/to/python scripts/build_wheel.py [--build-dir DIR] [--dist-dir DIR] [--jobs N]
    python scripts/build_wheel.py --pack STAGING --tag TAG [--dist-dir DIR]

It configures and builds the extensions `mspcfit` and `_smote` (no tests,
benchmarks or services) against this interpreter, installs them with the
sibling modules into a staging folder and packs that folder as a wheel
(WHEEL, METADATA and RECORD in the .dist-info folder), tagged for this
interpreter and platform. With --pack it only packs a staging folder that a
build for another platform installed (scripts/build_windows.sh), under the
tag given. Then:

    /path/to/python -m pip install dist/mspcfit-<version>-<tag>.whl
"""
import argparse
import base64
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import zipfile

REPO = pathlib.Path(__file__).resolve().parents[1]


def project_table(text):
    """The [project] table of pyproject.toml as its text (no TOML reader in
    the standard library before 3.11; the table is kept simple)."""
    match = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S)
    if match is None:
        raise SystemExit("build_wheel: pyproject.toml has no [project] table")
    return match.group(1)


def string_field(table, key):
    match = re.search(r'^%s\s*=\s*"([^"]*)"\s*$' % re.escape(key), table, re.M)
    if match is None:
        raise SystemExit("build_wheel: pyproject.toml [project] has no %s" % key)
    return match.group(1)


def list_field(table, key):
    match = re.search(r"^%s\s*=\s*\[(.*?)\]" % re.escape(key), table, re.M | re.S)
    return re.findall(r'"([^"]*)"', match.group(1)) if match else []


def optional_dependencies(text):
    """[(extra, [requirement, ...]), ...] of the [project.optional-dependencies]
    table of pyproject.toml, in the file's order; [] without the table."""
    match = re.search(r"^\[project\.optional-dependencies\]\s*$(.*?)(?=^\[|\Z)", text,
                      re.M | re.S)
    if match is None:
        return []
    table = match.group(1)
    names = re.findall(r"^([A-Za-z0-9][A-Za-z0-9_.-]*)\s*=\s*\[", table, re.M)
    return [(name, list_field(table, name)) for name in names]


def wheel_tag():
    """interpreter-abi-platform of the running interpreter, as pip expects it
    for an extension: cp36-cp36m-linux_x86_64."""
    interpreter = "cp%d%d" % sys.version_info[:2]
    soabi = sysconfig.get_config_var("SOABI") or ""  # cpython-36m-x86_64-linux-gnu
    match = re.match(r"cpython-(\d+)(\w*)", soabi)
    abi = "cp%s%s" % (match.group(1), match.group(2)) if match else interpreter
    if sys.platform == "win32":  # no SOABI there; pymalloc's "m" until 3.7
        abi = interpreter + ("m" if sys.version_info < (3, 8) else "")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "%s-%s-%s" % (interpreter, abi, platform)


def run(command):
    print("build_wheel: " + " ".join(command), flush=True)
    subprocess.check_call(command, cwd=str(REPO))


def build_and_stage(build_dir, staging, jobs):
    configure = ["cmake", "-S", str(REPO), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DPython3_EXECUTABLE=" + sys.executable, "-DMSPCFIT_BUILD_TESTS=OFF",
                 "-DMSPCFIT_BUILD_BENCH=OFF", "-DMSPCFIT_BUILD_SERVICES=OFF"]
    if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    # Further options as scikit-build-core takes them (a vcpkg toolchain on Windows).
    configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
    run(configure)
    # --config for generators with several configurations (Visual Studio).
    run(["cmake", "--build", str(build_dir), "-j", str(jobs), "--config", "Release"])
    if staging.exists():
        shutil.rmtree(str(staging))
    run(["cmake", "--install", str(build_dir), "--prefix", str(staging), "--config", "Release"])


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def extra_requirement(requirement, extra):
    """`requirement` of the extra `extra` as a Requires-Dist value: its own
    marker, if any, joined to the extra's."""
    name, _, marker = requirement.partition(";")
    if marker.strip():
        return '%s; (%s) and extra == "%s"' % (name.strip(), marker.strip(), extra)
    return '%s; extra == "%s"' % (name.strip(), extra)


def metadata_text(table, readme, extras=()):
    lines = ["Metadata-Version: 2.1", "Name: " + string_field(table, "name"),
             "Version: " + string_field(table, "version"),
             "Summary: " + string_field(table, "description")]
    requires = re.search(r'^requires-python\s*=\s*"([^"]*)"', table, re.M)
    if requires:
        lines.append("Requires-Python: " + requires.group(1))
    lines += ["Requires-Dist: " + dependency for dependency in list_field(table, "dependencies")]
    for extra, requirements in extras:
        lines.append("Provides-Extra: " + extra)
        lines += ["Requires-Dist: " + extra_requirement(requirement, extra)
                  for requirement in requirements]
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def pack(staging, dist_dir, table, readme, tag, extras=()):
    name = re.sub(r"[-_.]+", "_", string_field(table, "name"))
    version = string_field(table, "version")
    dist_info = "%s-%s.dist-info" % (name, version)
    files = []  # (archive name, bytes)
    for path in sorted(p for p in staging.rglob("*") if p.is_file()):
        files.append((path.relative_to(staging).as_posix(), path.read_bytes()))
    if not any(n.startswith("mspcfit.") for n, _ in files):
        raise SystemExit("build_wheel: the install step put no mspcfit extension in %s" % staging)
    wheel = ("Wheel-Version: 1.0\nGenerator: mspcfit build_wheel.py\n"
             "Root-Is-Purelib: false\nTag: %s\n" % tag)
    files.append((dist_info + "/WHEEL", wheel.encode("utf-8")))
    files.append((dist_info + "/METADATA",
                  metadata_text(table, readme, extras).encode("utf-8")))
    record = [record_line(n, data) for n, data in files] + [dist_info + "/RECORD,,"]
    files.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))

    dist_dir.mkdir(parents=True, exist_ok=True)
    target = dist_dir / ("%s-%s-%s.whl" % (name, version, tag))
    partial = target.with_suffix(".partial")
    with zipfile.ZipFile(str(partial), "w", zipfile.ZIP_DEFLATED) as archive:
        for archive_name, data in files:
            info = zipfile.ZipInfo(archive_name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            # Extensions keep their execute bit when pip unpacks them.
            info.external_attr = (0o755 if archive_name.endswith((".so", ".pyd")) else 0o644) << 16
            archive.writestr(info, data)
    os.replace(str(partial), str(target))
    return target


def main(argv=None):
    tag_version = "py%d%d" % sys.version_info[:2]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=pathlib.Path, default=REPO / "build" / tag_version,
                        help="CMake build folder (default build/pyXY)")
    parser.add_argument("--dist-dir", type=pathlib.Path, default=REPO / "dist",
                        help="where the wheel is written (default dist/)")
    parser.add_argument("--jobs", type=int, default=4, help="parallel build jobs (default 4)")
    parser.add_argument("--pack", type=pathlib.Path, metavar="STAGING",
                        help="pack this installed staging folder, build nothing")
    parser.add_argument("--tag", help="the wheel tag of --pack, e.g. cp36-cp36m-win_amd64")
    args = parser.parse_args(argv)
    if (args.pack is None) != (args.tag is None):
        parser.error("--pack and --tag go together")

    if args.pack is not None:
        staging = args.pack.resolve()
        tag = args.tag
    else:
        build_dir = args.build_dir.resolve()
        staging = build_dir / "wheel-staging"
        build_and_stage(build_dir, staging, args.jobs)
        tag = wheel_tag()
    text = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    target = pack(staging, args.dist_dir.resolve(), project_table(text), readme, tag,
                  optional_dependencies(text))
    print(str(target))
    return 0


if __name__ == "__main__":
    sys.exit(main())
