"""Proves an offline install bundle of scripts/build_bundle.py on this machine,
as far as one can without Windows (CI: scripts/test_windows.sh):

    python scripts/check_bundle.py BUNDLE [--venv .venv36]

- MANIFEST.txt lists exactly the bundle's other files, with their sizes and
  SHA-256;
- every wheel is tagged for the bundle's interpreter (CPython X.Y, 64-bit
  Windows), one per project, and its Requires-Python admits the release the
  bundle is for (3.6.8); the oldest 3.6 release that all admit is the one
  pyproject.toml's requires-python names;
- `mspcfit`, `mspcfit[report]`, `mspcfit[live]` and `mspcfit[report,live]`
  each resolve completely from the bundle alone, twice: by reading every
  wheel's requirements here (markers evaluated for the target) and by pip's
  own resolver (a dry run, offline, for the target's platform); both give
  the same wheels, and the last one every wheel of the bundle;
- every .pyd and .dll that each of those installs imports only what Windows,
  python.org's install of that version, the same wheel or a DLL installed
  beside python.exe provides (scripts/check_windows.py), a .pyd exports its
  PyInit_ function;
- with --venv, every pinned project has in the bundle the version that the
  Linux host's environment has (the host's tests run with the same pins);
- with --host-pip, the pip that the host's release ships (3.6.8: pip 18.1,
  the resolver before pip 20.3) downloads the one command's requirement
  from the bundle alone.

Needs `packaging` and pip 22.2 or newer (the main .venv has both).
"""
import argparse
import email.parser
import json
import pathlib
import re
import subprocess
import sys
import zipfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import build_bundle  # noqa: E402
import build_wheel  # noqa: E402
import check_windows  # noqa: E402

from packaging.requirements import Requirement  # noqa: E402
from packaging.specifiers import SpecifierSet  # noqa: E402
from packaging.tags import compatible_tags, cpython_tags  # noqa: E402
from packaging.utils import canonicalize_name, parse_wheel_filename  # noqa: E402

EXTRA_SETS = ((), ("report",), ("live",), ("report", "live"))


class Wheel(object):
    """One wheel of the bundle: its project, version, tags and metadata."""

    def __init__(self, path):
        self.path = path
        name, version, _, self.tags = parse_wheel_filename(path.name)
        self.project = canonicalize_name(name)
        self.version = str(version)
        with zipfile.ZipFile(str(path)) as archive:
            self.names = archive.namelist()
            metadata = [n for n in self.names if re.match(r"[^/]+\.dist-info/METADATA$", n)]
            text = archive.read(metadata[0]).decode("utf-8")
        message = email.parser.Parser().parsestr(text, headersonly=True)
        self.requires_python = message.get("Requires-Python") or ""
        self.requires = [Requirement(r) for r in message.get_all("Requires-Dist") or []]


def target_of(bundle):
    match = re.match(r"mspcfit-[^-]+-bundle-cp3(\d+)-win_amd64$", bundle.name)
    if match is None:
        raise SystemExit("check_bundle: %s is not named mspcfit-<version>-bundle-cpXY-win_amd64"
                         % bundle.name)
    return build_bundle.Target("3." + match.group(1))


def check_manifest(bundle):
    listed = (bundle / build_bundle.MANIFEST).read_text(encoding="utf-8")
    expected = build_bundle.manifest_text(bundle)
    if listed == expected:
        return []
    return ["MANIFEST.txt does not list the bundle's files, sizes and hashes as they are"]


def target_tags(target):
    version = tuple(int(p) for p in target.version.split("."))
    tags = set(cpython_tags(version, [target.abi, "abi3", "none"], ["win_amd64"]))
    tags |= set(compatible_tags(version, target.cp, ["win_amd64"]))
    return tags


def oldest_patch(target, wheels):
    """The oldest X.Y.N that every wheel's Requires-Python admits (None: none
    up to X.Y.30)."""
    for patch in range(31):
        release = "%s.%d" % (target.version, patch)
        if all(SpecifierSet(w.requires_python).contains(release, prereleases=True)
               for w in wheels):
            return release
    return None


def check_wheels(target, wheels):
    problems, tags, seen = [], target_tags(target), {}
    for wheel in wheels:
        if not tags & set(wheel.tags):
            problems.append("%s is not for CPython %s on 64-bit Windows"
                            % (wheel.path.name, target.version))
        if wheel.project in seen:
            problems.append("%s and %s: one project twice" % (seen[wheel.project], wheel.path.name))
        seen[wheel.project] = wheel.path.name
        if not SpecifierSet(wheel.requires_python).contains(target.full_version,
                                                            prereleases=True):
            problems.append("%s requires Python %s, not %s" % (wheel.path.name,
                                                              wheel.requires_python,
                                                              target.full_version))
    oldest = oldest_patch(target, wheels)
    print("check_bundle: the oldest CPython %s release that every wheel admits: %s"
          % (target.version, oldest))
    text = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    declared = build_wheel.string_field(build_wheel.project_table(text), "requires-python")
    named = build_bundle.minimum_release(target, declared)
    if oldest is None:
        pass  # no release admits them all: the wheels' own problems above say which
    elif target.version == "3.6" and declared != ">=%s" % oldest:
        problems.append("the wheels need CPython %s or newer, pyproject.toml's "
                        "requires-python says %s" % (oldest, declared))
    elif oldest not in (named, named + ".0"):
        problems.append("the wheels need CPython %s or newer, INSTALL.txt says %s"
                        % (oldest, named))
    return problems


def closure(target, by_project, extras, environment=None):
    """(the wheels that mspcfit[extras] installs from the bundle, the
    problems): every requirement whose marker holds for the target (or the
    marker variables `environment`), with the extras asked of its project,
    met by the bundle's one wheel of its project."""
    environment = environment or target.environment()
    todo, asked, problems = [("mspcfit", set(extras))], {}, []
    while todo:
        project, wanted = todo.pop()
        if project not in by_project:
            problems.append("no wheel of %s" % project)
            continue
        if project in asked and wanted <= asked[project]:
            continue
        asked[project] = asked.get(project, set()) | wanted
        wheel = by_project[project]
        for requirement in wheel.requires:
            markers = [dict(environment, extra=e) for e in sorted(asked[project]) + [""]]
            if requirement.marker is not None and not any(
                    requirement.marker.evaluate(m) for m in markers):
                continue
            needed = canonicalize_name(requirement.name)
            found = by_project.get(needed)
            if found is None or not requirement.specifier.contains(found.version,
                                                                   prereleases=True):
                problems.append("%s needs %s, the bundle has %s"
                                % (wheel.path.name, requirement,
                                   found.path.name if found else "no wheel of it"))
                continue
            todo.append((needed, set(requirement.extras)))
    return {by_project[p].path.name for p in asked if p in by_project}, problems


def check_binaries(target, wheels, installed):
    """The problems of the .pyd and .dll files of the wheels `installed`."""
    python_dll = "python%s.dll" % target.cp[2:]
    beside_python = check_windows.prefix_dlls(
        [n for w in wheels if w.path.name in installed for n in w.names])
    problems = []
    for wheel in wheels:
        if wheel.path.name not in installed:
            continue
        binaries = check_windows.wheel_binaries(wheel.path)
        shipped = {n.rsplit("/", 1)[-1].lower() for n, _, _ in binaries
                   if n.lower().endswith(".dll")}
        for name, exports, imports in binaries:
            problems += ["%s: %s: %s" % (wheel.path.name, name, p) for p in
                         check_windows.binary_problems(name, exports, imports, python_dll,
                                                       shipped | beside_python)]
    return problems


def check_resolution(target, bundle, wheels):
    by_project = {w.project: w for w in wheels}
    problems = []
    for extras in EXTRA_SETS:
        requirement = "mspcfit[%s]" % ",".join(extras) if extras else "mspcfit"
        ours, found = closure(target, by_project, extras)
        problems += ["%s: %s" % (requirement, p) for p in found]
        pips = set(build_bundle.resolve(target, requirement, bundle, None))
        if pips != ours:
            problems.append("%s: pip resolves %s, the requirements read here %s"
                            % (requirement, sorted(pips - ours), sorted(ours - pips)))
        binary_problems = check_binaries(target, wheels, ours)
        problems += ["%s: %s" % (requirement, p) for p in binary_problems]
        print("check_bundle: %s: %d wheels resolve from the bundle alone (pip and the "
              "requirements read here agree), their .pyd and .dll files %s"
              % (requirement, len(ours), "pass" if not binary_problems else "FAIL"))
        if extras == EXTRA_SETS[-1] and ours != {w.path.name for w in wheels}:
            problems.append("wheels that nothing installs: %s"
                            % sorted({w.path.name for w in wheels} - ours))
    return problems


def check_host_pip(target, bundle, wheels, python):
    """The pip of the host's own release (3.6.8 ships pip 18.1, without
    pip's later resolver) finds every wheel of the one command's
    requirement in the bundle, offline, for the target's platform; run here
    by `python` (pyenv's 3.6 has that pip), it evaluates the markers for this
    machine, so the wheels that only Windows needs are left out of what it
    must find."""
    import os
    import tempfile

    here = json.loads(subprocess.run(
        [python, "-c", "import json, platform, sys; print(json.dumps({'sys_platform': "
         "sys.platform, 'platform_system': platform.system(), 'os_name': __import__('os')."
         "name, 'python_full_version': platform.python_version()}))"],
        stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout)
    expected, _ = closure(target, {w.project: w for w in wheels}, EXTRA_SETS[-1],
                          dict(target.environment(), **here))
    environment = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    environment["PIP_CONFIG_FILE"] = os.devnull
    with tempfile.TemporaryDirectory(prefix="bundle") as scratch:
        result = subprocess.run(
            [python, "-m", "pip", "--isolated", "download", "--disable-pip-version-check",
             "--no-index", "--find-links", str(bundle), "--dest", scratch]
            # pip 18 takes one --abi and the version as XY
            + ["--only-binary=:all:", "--platform", "win_amd64", "--implementation", "cp",
               "--python-version", target.cp[2:], "--abi", target.abi]
            + ["mspcfit[%s]" % ",".join(EXTRA_SETS[-1])],
            env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            universal_newlines=True)
        found = set(os.listdir(scratch))
    version = result.stdout and subprocess.run(
        [python, "-m", "pip", "--version"], stdout=subprocess.PIPE,
        universal_newlines=True).stdout.split()[1]
    if result.returncode != 0 or found != expected:
        return ["pip %s of %s: %s" % (version, python, result.stdout[-2000:] if result.returncode
                                      else "found %s, expected %s" % (sorted(found ^ expected),
                                                                      sorted(expected)))]
    print("check_bundle: pip %s (the host's) finds the %d wheels of %s it needs here in the "
          "bundle" % (version, len(found), "mspcfit[%s]" % ",".join(EXTRA_SETS[-1])))
    return []


def check_host_versions(target, wheels, venv):
    """Every pinned project of the bundle has the version that the Linux
    host's environment has; what is not pinned or not there is only told."""
    listing = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "list",
                              "--format=json", "--disable-pip-version-check"],
                             stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    host = {canonicalize_name(p["name"]): p["version"] for p in json.loads(listing)}
    texts = [(REPO / name).read_text(encoding="utf-8") for name in build_bundle.REQUIREMENTS]
    pinned = {canonicalize_name(line.split("==")[0]): line.split("==")[1]
              for line in build_bundle.pins(target, texts)}
    problems, unpinned, absent = [], [], []
    for wheel in wheels:
        if wheel.project == "mspcfit":
            continue
        if wheel.project not in pinned:
            unpinned.append(wheel.project)
        if wheel.project not in host:
            absent.append(wheel.project)
        elif host[wheel.project] != wheel.version and wheel.project in pinned:
            problems.append("%s %s in the bundle, %s on the Linux host (%s)"
                            % (wheel.project, wheel.version, host[wheel.project], venv))
    print("check_bundle: versions as on the Linux host %s; not pinned: %s; not on that host "
          "(Windows only): %s" % (venv, ", ".join(unpinned) or "none",
                                  ", ".join(absent) or "none"))
    return problems


def check(bundle, venv=None, host_pip=None):
    target = target_of(bundle)
    wheels = [Wheel(p) for p in sorted(bundle.glob("*.whl"))]
    problems = check_manifest(bundle) + check_wheels(target, wheels)
    problems += check_resolution(target, bundle, wheels)
    if venv is not None:
        problems += check_host_versions(target, wheels, venv)
    if host_pip is not None:
        problems += check_host_pip(target, bundle, wheels, host_pip)
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bundle", type=pathlib.Path)
    parser.add_argument("--venv", type=pathlib.Path,
                        help="the Linux host's environment whose versions the bundle must have")
    parser.add_argument("--host-pip", metavar="PYTHON",
                        help="an interpreter with the pip of the host's release (pyenv's 3.6: "
                             "pip 18.1), whose download from the bundle is checked too")
    args = parser.parse_args(argv)
    problems = check(args.bundle.resolve(), args.venv, args.host_pip)
    for problem in problems:
        print("check_bundle: " + problem, file=sys.stderr)
    if not problems:
        print("check_bundle: %s: complete" % args.bundle.name)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
