"""The layers that docs/architecture.md draws, checked against the sources:
which component's public headers each native folder includes, and which
parts of mspcmon import which."""
import ast
import re

import pytest

from repo_paths import REPO

# folder: what its sources may include of the others, as the architecture
# page draws it and CONTRIBUTING's table rules it: a component's public
# headers (#include "mspcfit/<name>/...") or one header ("<name>/<file>").
NATIVE_LAYERS = {
    "json": {"json"},
    "model": {"json", "model"},
    "history": {"json", "history"},
    "cleaning": {"json", "history", "cleaning"},
    "cpython": {"model", "cpython"},
    "module": {"json", "model", "history", "cleaning", "cpython"},
    "siblings": {"cpython"},
    "monitor": {"model", "cpython", "history/address.h", "cleaning/cleaning_request.h"},
    "services": {"json", "service"},
}
PUBLIC_INCLUDE = re.compile(r'^\s*#\s*include\s+"mspcfit/(([a-z_]+)/[^"]+)"', re.M)
OWN_INCLUDE = re.compile(r'^\s*#\s*include\s+"((?!mspcfit/)[^"]+)"', re.M)
PACKAGE = REPO / "monitor" / "mspcmon"
SUB_FOLDERS = ("cli", "report", "live")


def native_sources(folder):
    return sorted(p for p in (REPO / folder).rglob("*") if p.suffix in (".cpp", ".h"))


@pytest.mark.parametrize("folder", sorted(NATIVE_LAYERS))
def test_a_native_folder_includes_only_the_layers_below_it(folder):
    allowed = NATIVE_LAYERS[folder]
    beyond = {}
    for path in native_sources(folder):
        for header, component in PUBLIC_INCLUDE.findall(path.read_text(encoding="utf-8")):
            if component not in allowed and header not in allowed:
                beyond.setdefault(header, str(path.relative_to(REPO)))
    assert not beyond, "%s/ includes %r" % (folder, beyond)


@pytest.mark.parametrize("folder", sorted(NATIVE_LAYERS))
def test_a_private_header_is_included_by_its_own_folder_only(folder):
    """A header included by its own path ("parallel.h") is a file of the
    same folder: another folder's src/ is its own."""
    own = REPO / folder
    stray = {}
    for path in native_sources(folder):
        for header in OWN_INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not (path.parent / header).is_file() and not list(own.rglob(header)):
                stray.setdefault(header, str(path.relative_to(REPO)))
    assert not stray, "%s/ includes headers of other folders: %r" % (folder, stray)


def test_the_folders_hold_native_sources():
    """The table names real folders (a renamed one would pass unseen)."""
    assert all(native_sources(folder) for folder in NATIVE_LAYERS)


def imported_modules(path):
    """The mspcmon modules that `path` imports, as dotted names."""
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names.add(node.module)
            names.update(node.module + "." + alias.name for alias in node.names)
    return {name for name in names if name == "mspcmon" or name.startswith("mspcmon.")}


def part_of(relative):
    """The part of mspcmon a module file belongs to: a sub-folder or "top"
    (python -m mspcmon, __main__.py, is the command line's entry)."""
    if relative == relative.__class__("__main__.py"):
        return "cli"
    first = relative.parts[0]
    return first if first in SUB_FOLDERS else "top"


def package_modules():
    return sorted(PACKAGE.rglob("*.py"))


def _imported_parts(path):
    return {name.split(".")[1] for name in imported_modules(path)
            if name.count(".") >= 1 and name.split(".")[1] in SUB_FOLDERS}


@pytest.mark.parametrize("path", package_modules(), ids=lambda p: str(p.relative_to(PACKAGE)))
def test_a_module_imports_no_part_above_its_own(path):
    """Only cli/ imports cli/; the top imports no sub-folder; report/ and
    live/ import the top and their own folder, not each other."""
    own = part_of(path.relative_to(PACKAGE))
    allowed = set(SUB_FOLDERS) if own == "cli" else ({own} if own != "top" else set())
    assert _imported_parts(path) <= allowed, (own, sorted(imported_modules(path)))


@pytest.mark.parametrize("path", sorted((PACKAGE / "live").rglob("*.py")),
                         ids=lambda p: str(p.relative_to(PACKAGE)))
def test_the_live_monitor_does_not_reach_into_the_request_checker(path):
    """The service's address and routes are data access (service_routes),
    which the watcher and the checker both import."""
    checker = {"mspcmon.request_probe", "mspcmon.request_check"}
    assert not imported_modules(path) & checker


def test_the_package_has_its_parts():
    parts = {part_of(p.relative_to(PACKAGE)) for p in package_modules()}
    assert parts == {"top"} | set(SUB_FOLDERS)


ARCHITECTURE = REPO / "docs" / "architecture.md"
# A path the page names from a folder of the repository or of the package:
# `model/src/document.cpp`, `cli/cmd_score.py`, `live/store` (a module
# without its suffix), `cli/inputs.read_table` (a module's name), `tests/cpp/`.
NAMED_PATH = re.compile(r"`([a-z_.]+/[\w/.-]*)`")
# Where the page's paths start: the repository, the package's folder.
PATH_ROOTS = (REPO, REPO / "monitor", PACKAGE)


def named_paths():
    """The paths of the page that start at a folder of a root (a path named
    inside a table row, `src/`, reads from that row's folder: left out)."""
    firsts = {p.name for root in PATH_ROOTS for p in root.iterdir() if p.is_dir()}
    names = set(NAMED_PATH.findall(ARCHITECTURE.read_text(encoding="utf-8")))
    return sorted(name for name in names if name.split("/")[0] in firsts)


def exists(name):
    stem = name if name.endswith("/") else re.sub(r"\.(?!py$|cpp$|h$)\w+$", "", name)
    for root in PATH_ROOTS:
        path = root / stem
        if path.exists() or list(path.parent.glob(path.name + ".*")):
            return True
    return False


def test_the_architecture_page_names_real_files():
    names = named_paths()
    assert len(names) > 30, names
    assert [name for name in names if not exists(name)] == []
