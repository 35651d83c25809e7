"""The layers that docs/architecture.md draws, checked against the sources:
which component's public headers each native folder includes, and which
parts of mspcmon import which."""
import ast
import re

import pytest

from repo_paths import REPO

# folder: the components whose public headers (#include "mspcfit/<name>/...")
# its sources may include, as the architecture page draws them.
NATIVE_LAYERS = {
    "json": {"json"},
    "model": {"json", "model"},
    "history": {"json", "history"},
    "cleaning": {"json", "history", "cleaning"},
    "module": {"json", "model", "history", "cleaning"},
    "monitor": {"model"},
    "siblings": set(),
    "services": {"json", "service"},
}
PUBLIC_INCLUDE = re.compile(r'^\s*#\s*include\s+"mspcfit/([a-z_]+)/', re.M)
PACKAGE = REPO / "monitor" / "mspcmon"
SUB_FOLDERS = ("cli", "report", "live")


def native_sources(folder):
    return sorted(p for p in (REPO / folder).rglob("*") if p.suffix in (".cpp", ".h"))


@pytest.mark.parametrize("folder", sorted(NATIVE_LAYERS))
def test_a_native_folder_includes_only_the_layers_below_it(folder):
    found = {}
    for path in native_sources(folder):
        for name in PUBLIC_INCLUDE.findall(path.read_text(encoding="utf-8")):
            found.setdefault(name, path.relative_to(REPO))
    beyond = {name: str(path) for name, path in found.items()
              if name not in NATIVE_LAYERS[folder]}
    assert not beyond, "%s/ includes %r" % (folder, beyond)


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


def test_the_package_has_its_parts():
    parts = {part_of(p.relative_to(PACKAGE)) for p in package_modules()}
    assert parts == {"top"} | set(SUB_FOLDERS)
