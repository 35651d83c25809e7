"""Makes the offline install bundle of one Windows host: our win_amd64 wheel
and every dependency's win_amd64 wheel for that CPython, downloaded from the
package index, for a plant host without internet (docs/windows.md):

    python scripts/build_bundle.py X.Y [--dist-dir dist] [--cache build/windows/downloads]

Needs pip 22.2 or newer (its resolver report) and `packaging` (the main .venv
has both). The pins are those the Linux hosts test: requirements.txt and
requirements-live.txt, their markers evaluated for CPython X.Y on 64-bit
Windows, written as the bundle's constraints.txt; pip resolves the rest
(what the pinned releases themselves require) for that interpreter. The
downloads stay in the cache folder, so a second run fetches only what
changed. The bundle, dist/mspcfit-<version>-bundle-cpXY-win_amd64/, holds:

    *.whl             exactly the wheels that `mspcfit[report,live]` resolves to
    constraints.txt   the pins
    requirements.txt  one line per extra
    INSTALL.txt       the one command, the check, update and uninstall
    check_install.py  the check of an installed host (scripts/check_install.py)
    MANIFEST.txt      every other file with its size and SHA-256

`scripts/check_bundle.py` proves it (CI: scripts/test_windows.sh).
"""
import argparse
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import build_wheel  # noqa: E402

REQUIREMENTS = ("requirements.txt", "requirements-live.txt")
EXTRAS = ("report", "live")
# The patch release the bundle is resolved for: 3.6.8 is the last release of
# 3.6 with a python.org Windows installer (later ones are source only).
FULL_VERSIONS = {"3.6": "3.6.8"}
MANIFEST = "MANIFEST.txt"
# Pinned packages that the index has as source only, pure Python: each is
# built here into a py3-none-any wheel (scripts/check_bundle.py
# refuses a wheel with native code that is not tagged for the target).
# contextvars 2.4: anyio's backport of the module that 3.7 adds.
SOURCE_ONLY = ("contextvars",)


class Target(object):
    """CPython X.Y on 64-bit Windows, as pip's options and the markers of a
    requirements file name it."""

    def __init__(self, version):
        if not re.match(r"^3\.\d+$", version):
            raise SystemExit("build_bundle: '%s' is not a version X.Y such as 3.6" % version)
        self.version = version
        self.full_version = FULL_VERSIONS.get(version, version + ".0")
        self.cp = "cp" + version.replace(".", "")
        minor = int(version.split(".")[1])
        # pymalloc's "m" in the ABI tag until 3.7
        self.abi = self.cp + ("m" if minor < 8 else "")

    def pip_options(self):
        return ["--only-binary=:all:", "--platform", "win_amd64", "--implementation", "cp",
                "--python-version", self.full_version, "--abi", self.abi, "--abi", "abi3",
                "--abi", "none"]

    def environment(self):
        """The marker variables of this interpreter (PEP 508)."""
        return {"python_version": self.version, "python_full_version": self.full_version,
                "implementation_name": "cpython", "implementation_version": self.full_version,
                "platform_python_implementation": "CPython", "sys_platform": "win32",
                "platform_system": "Windows", "os_name": "nt", "platform_machine": "AMD64",
                "platform_release": "", "platform_version": ""}

    def bundle_name(self, version):
        return "mspcfit-%s-bundle-%s-win_amd64" % (version, self.cp)


def pins(target, texts):
    """[name==version, ...] of the requirement texts whose markers hold for
    the target, in the files' order; a package pinned twice is an error."""
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    found, seen = [], {}
    for text in texts:
        for line in text.splitlines():
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            requirement = Requirement(line)
            if requirement.marker is not None and not requirement.marker.evaluate(
                    target.environment()):
                continue
            specifiers = list(requirement.specifier)
            if len(specifiers) != 1 or specifiers[0].operator != "==":
                raise SystemExit("build_bundle: '%s' is not pinned (name==version)" % line)
            key = canonicalize_name(requirement.name)
            if key in seen:
                raise SystemExit("build_bundle: %s is pinned twice for CPython %s: '%s', '%s'"
                                 % (requirement.name, target.version, seen[key], line))
            seen[key] = line
            found.append("%s==%s" % (requirement.name, specifiers[0].version))
    return found


def constraints_text(target, texts):
    header = ("# The pins of the Linux hosts' tests (%s), for CPython %s on 64-bit Windows:\n"
              "# made by scripts/build_bundle.py; test-only packages are pinned too and\n"
              "# simply not installed.\n" % (", ".join(REQUIREMENTS), target.full_version))
    return header + "".join(line + "\n" for line in pins(target, texts))


# pip evaluates the markers of requirements (python_version, sys_platform, ...)
# for the interpreter it runs on, even with --platform and --python-version:
# without this, click's colorama (Windows only) and anyio's backports (3.6
# only) would be left out. So pip runs here with the target's marker
# variables in place of this interpreter's (scripts/check_bundle.py
# checks the result with its own reading of every wheel's requirements).
PIP_FOR_TARGET = """
import json, sys
from pip._vendor.packaging import markers
environment = json.loads(sys.argv[1])
markers.default_environment = lambda: dict(environment)
from pip._internal.cli.main import main
sys.argv = ["pip"] + sys.argv[2:]
sys.exit(main())
"""


def pip(target, arguments, offline=False):
    """Runs this interpreter's pip as the target's (its marker variables);
    offline, without any configuration file or PIP_ variable of this machine,
    so that only the folders named are read."""
    environment = dict(os.environ)
    options = arguments[:1] + ["--disable-pip-version-check"]
    if offline:
        environment = {k: v for k, v in environment.items() if not k.startswith("PIP_")}
        environment["PIP_CONFIG_FILE"] = os.devnull
        options.append("--isolated")
    command = [sys.executable, "-c", PIP_FOR_TARGET, json.dumps(target.environment())]
    result = subprocess.run(command + options + arguments[1:], env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if result.returncode != 0:
        print(result.stdout, file=sys.stderr)
        raise SystemExit("build_bundle: pip %s failed" % arguments[0])
    return result.stdout


def resolve(target, requirement, folder, constraints):
    """The files (names) that pip's resolver installs for `requirement` on the
    target from `folder` alone, by its report of a dry run."""
    with tempfile.TemporaryDirectory(prefix="bundle") as scratch:
        report = pathlib.Path(scratch) / "report.json"
        # pip install checks Requires-Python against the running interpreter
        # even with --python-version: the download above chose by the target's,
        # and scripts/check_bundle.py checks every wheel's for it.
        arguments = ["install", "--dry-run", "--ignore-installed", "--ignore-requires-python",
                     "--quiet", "--report",
                     str(report), "--target", str(pathlib.Path(scratch) / "target"),
                     "--no-index", "--find-links", str(folder)] + target.pip_options()
        if constraints is not None:
            arguments += ["--constraint", str(constraints)]
        pip(target, arguments + [requirement], offline=True)
        installs = json.loads(report.read_text(encoding="utf-8"))["install"]
    return sorted(urllib.parse.unquote(item["download_info"]["url"].rsplit("/", 1)[-1])
                  for item in installs)


def sha256(path):
    digest = hashlib.sha256()
    with open(str(path), "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def manifest_text(bundle):
    """One line per file of the bundle but the manifest: size, SHA-256, name."""
    lines = ["# bytes\tsha256\tfile"]
    for path in sorted(p for p in bundle.iterdir() if p.name != MANIFEST):
        lines.append("%d\t%s\t%s" % (path.stat().st_size, sha256(path), path.name))
    return "\n".join(lines) + "\n"


def requirements_lines(version):
    return "".join("mspcfit[%s]==%s\n" % (extra, version) for extra in EXTRAS)


def install_text(target, version, minimum):
    """INSTALL.txt, with Windows line ends (Notepad)."""
    name = target.bundle_name(version)
    text = """mspcfit {version}: offline install bundle for 64-bit CPython {x_y} on Windows

Needs 64-bit CPython {needs}.
On an older one pip stops: "mspcfit requires Python '>=...'".
The full recipe: docs/windows.md of the repository.

1. Copy this folder to the host, e.g. to C:\\{name}
2. Install (no internet needed):
     py -{x_y} -m pip install --no-index --find-links C:\\{name} "mspcfit[report,live]"
3. Check the installation (core, report, dashboard):
     py -{x_y} C:\\{name}\\check_install.py
   It ends with "check_install: all checks passed".

Update: copy the new bundle's folder and run step 2 with --upgrade added.
Uninstall: py -{x_y} -m pip uninstall mspcfit
  (its dependencies stay; the wheels' names here are the list to remove too).
Verify the copy: MANIFEST.txt lists every file's SHA-256; in PowerShell:
     Get-FileHash -Algorithm SHA256 C:\\{name}\\*
""".format(version=version, x_y=target.version, name=name,
           needs="%s (any release)" % minimum if minimum == target.version else
           "%s or a later %s release%s" % (
               minimum, target.version, " (3.6.8 is python.org's last Windows installer of 3.6)"
               if target.version == "3.6" else ""))
    return text.replace("\n", "\r\n")


def minimum_release(target, requires_python):
    """The oldest release of the target's X.Y that the bundle needs, as
    INSTALL.txt names it: requires-python's X.Y.Z when it is of that X.Y
    (3.6.8), else X.Y itself (scripts/check_bundle.py checks both against the
    wheels)."""
    declared = requires_python.lstrip(">=")
    return declared if declared.startswith(target.version + ".") else target.version


def our_wheel(dist_dir, target, version):
    tag = "%s-%s-win_amd64" % (target.cp, target.abi)
    wheel = dist_dir / ("mspcfit-%s-%s.whl" % (version, tag))
    if not wheel.is_file():
        raise SystemExit("build_bundle: no %s (bash scripts/build_windows.sh %s builds it)"
                         % (wheel, target.version))
    return wheel


def build(target, dist_dir, cache):
    text = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    table = build_wheel.project_table(text)
    version = build_wheel.string_field(table, "version")
    minimum = minimum_release(target, build_wheel.string_field(table, "requires-python"))
    wheel = our_wheel(dist_dir, target, version)
    texts = [(REPO / name).read_text(encoding="utf-8") for name in REQUIREMENTS]

    downloads = cache / target.cp
    downloads.mkdir(parents=True, exist_ok=True)
    constraints = downloads / "constraints.txt"
    constraints.write_text(constraints_text(target, texts), encoding="utf-8")
    shutil.copy2(str(wheel), str(downloads / wheel.name))
    everything = "%s[%s]" % (downloads / wheel.name, ",".join(EXTRAS))
    pinned = {line.split("==")[0].lower() for line in pins(target, texts)}
    for name in SOURCE_ONLY:
        if name in pinned:
            pip(target, ["wheel", "--quiet", "--no-deps", "--no-binary", name, "--wheel-dir",
                         str(downloads), "--constraint", str(constraints), name])
    pip(target, ["download", "--quiet", "--dest", str(downloads), "--find-links", str(downloads),
                 "--constraint", str(constraints)] + target.pip_options() + [everything])
    files = resolve(target, everything, downloads, constraints)

    bundle = dist_dir / target.bundle_name(version)
    if bundle.exists():
        shutil.rmtree(str(bundle))
    bundle.mkdir(parents=True)
    for name in files:
        shutil.copy2(str(downloads / name), str(bundle / name))
    shutil.copy2(str(constraints), str(bundle / "constraints.txt"))
    shutil.copy2(str(REPO / "scripts" / "check_install.py"), str(bundle / "check_install.py"))
    (bundle / "requirements.txt").write_text(requirements_lines(version), encoding="utf-8")
    (bundle / "INSTALL.txt").write_bytes(install_text(target, version, minimum).encode("ascii"))
    (bundle / MANIFEST).write_text(manifest_text(bundle), encoding="utf-8")
    size = sum(p.stat().st_size for p in bundle.iterdir())
    print("build_bundle: %s: %d wheels, %.1f MB" % (bundle, len(files), size / 1e6))
    return bundle


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("version", help="the host's CPython X.Y, e.g. 3.6")
    parser.add_argument("--dist-dir", type=pathlib.Path, default=REPO / "dist",
                        help="where our wheels are and the bundle goes (default dist/)")
    parser.add_argument("--cache", type=pathlib.Path,
                        default=REPO / "build" / "windows" / "downloads",
                        help="the downloads, kept between runs (default build/windows/downloads)")
    args = parser.parse_args(argv)
    build(Target(args.version), args.dist_dir.resolve(), args.cache.resolve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
