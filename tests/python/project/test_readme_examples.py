"""The python examples of the README and of docs/: mypy finds the installed
stubs and accepts every example, and each example prints what its text says
it prints, against our service with the Tennessee Eastman set imported."""
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

from repo_paths import REPO

README = REPO / "README.md"
# The user guide first, then the documentation it links to.
DOCUMENTS = [README] + sorted((REPO / "docs").glob("*.md"))
BLOCK = re.compile(r"```python\n(.*?)```\n", re.S)
# "prints `text`" or "prints (...)" followed by an indented block.
INLINE_PRINT = re.compile(r"\A\s*prints `([^`]*)`", re.S)
BLOCK_PRINT = re.compile(r"\A\s*prints[^\n]*\n\n((?:    [^\n]*\n)+)")


def examples():
    """(code, expected output or None) of every python block, in order."""
    found = []
    for document in DOCUMENTS:
        found.extend(examples_of(document.read_text(encoding="utf-8")))
    return found


def examples_of(text):
    """(code, expected output or None) of the python blocks of one text."""
    found = []
    for match in BLOCK.finditer(text):
        after = text[match.end():]
        expected = None
        inline = INLINE_PRINT.match(after)
        block = BLOCK_PRINT.match(after)
        if block:
            expected = "".join(line[4:] + "\n" for line in block.group(1).splitlines())
        elif inline:
            expected = " ".join(inline.group(1).split()) + "\n"
        found.append((match.group(1), expected))
    return found


def test_readme_has_examples():
    assert len([e for e in examples() if e[1] is not None]) >= 3


LINK = re.compile(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)")
HEADING = re.compile(r"^#+ (.*)$", re.M)


def anchor(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_local_links_reach_their_file_and_heading(document):
    text = document.read_text(encoding="utf-8")
    for target, fragment in LINK.findall(text):
        if "://" in target:
            continue
        path = (document.parent / target).resolve() if target else document
        assert path.exists(), "%s links to %s" % (document.name, target)
        if fragment and path.suffix == ".md":
            anchors = {anchor(h) for h in HEADING.findall(path.read_text(encoding="utf-8"))}
            assert fragment in anchors, "%s links to %s#%s" % (document.name, target, fragment)


def installed_stubs():
    """The site-packages folder of this interpreter when it holds the
    installed stub packages, else None (the tests run from the build tree)."""
    purelib = pathlib.Path(sysconfig.get_paths()["purelib"])
    names = ("mspcfit-stubs", "smote-stubs", "config-stubs")
    if all((purelib / name / "__init__.pyi").is_file() for name in names):
        return purelib
    return None


def test_examples_type_check(tmp_path):
    pytest.importorskip("mypy")
    paths = []
    for number, (code, _) in enumerate(examples()):
        path = tmp_path / ("example_%d.py" % number)
        path.write_text(code, encoding="utf-8")
        paths.append(str(path))
    # A request with a mistake the stubs must catch: a text under "smote".
    bad = tmp_path / "bad_request.py"
    bad.write_text('import mspcfit\n'
                   'info: "mspcfit.ClearmainRequest" = {"Train_Data": {"points": "A", '
                   '"time": "t0,t1", "interval": 1, "dead": "0", "limit": "0", "uplow": ""}, '
                   '"conditon": "", "Hyper_para": {"percent": 1}, "smote": "false"}\n'
                   'mspcfit.main({"Train_Data": {"points": "A"}, "Hyper_para": {"percent": 1}})\n',
                   encoding="utf-8")
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("MYPYPATH", None)
    if not imported_installed():
        # The build tree's module: the repository's stubs and the build
        # tree's mspcmon, not what an earlier install left in site-packages.
        import mspcmon
        build_tree = pathlib.Path(mspcmon.__file__).resolve().parents[1]
        env["MYPYPATH"] = os.pathsep.join([str(REPO / "stubs"), str(build_tree)])
    command = [sys.executable, "-m", "mypy", "--python-executable", sys.executable,
               "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
               "--follow-imports=silent"]
    good = subprocess.Popen(command + paths, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, universal_newlines=True)
    out, _ = good.communicate(timeout=240)
    assert good.returncode == 0, out
    wrong = subprocess.Popen(command + [str(bad)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env, universal_newlines=True)
    out, _ = wrong.communicate(timeout=240)
    assert wrong.returncode == 1
    assert 'TypedDict item "smote" has type "bool"' in out, out
    assert 'Missing keys ("time", "interval")' in out, out


def imported_installed():
    """True when the tests run against the installed wheel."""
    import mspcfit
    purelib = pathlib.Path(sysconfig.get_paths()["purelib"]).resolve()
    return pathlib.Path(mspcfit.__file__).resolve().parent == purelib


def test_stubs_are_installed_with_the_module():
    if not imported_installed():
        pytest.skip("mspcfit is imported from the build tree")
    assert installed_stubs() is not None


def tep_data():
    for root in (REPO.parent, REPO.parent.parent, pathlib.Path("/work")):
        path = root / "shared" / "data" / "tep" / "d00.dat"
        if path.is_file():
            return path
    return None


@pytest.fixture
def tep_service(history_service, tmp_path):
    dat = tep_data()
    if dat is None:
        pytest.skip("the Tennessee Eastman set is not beside the repository")
    csv = tmp_path / "tep.csv"
    subprocess.check_call([sys.executable, str(REPO / "services" / "demo" / "import_tep.py"),
                           "--dat", str(dat), "--out", str(csv)], stdout=subprocess.DEVNULL)
    return history_service(csv)


def test_examples_print_what_the_readme_says(tep_service, tmp_path):
    env = dict(os.environ)
    env["MSPCFIT_VOR_IP"] = tep_service.host
    env["MSPCFIT_CLEAN_IP"] = "%s:%d" % (tep_service.host, tep_service.port)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for number, (code, expected) in enumerate(examples()):
        if expected is None:
            continue
        path = tmp_path / ("run_%d.py" % number)
        path.write_text(code, encoding="utf-8")
        run = subprocess.Popen([sys.executable, str(path)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, universal_newlines=True)
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        if "\n" in expected.rstrip("\n"):
            assert out == expected
        else:
            assert " ".join(out.split()) + "\n" == expected


# The check-request example of docs/monitoring.md: its request, its command
# and what the command prints.
CHECK_REQUEST = re.compile(r"```json\n(.*?)```\n\n`python -m mspcmon (check-request request\.json "
                           r"--service) [^`]*` prints\n\n((?:    [^\n]*\n)+)", re.S)


def test_check_request_prints_what_the_docs_say(tep_service, tmp_path):
    text = (REPO / "docs" / "monitoring.md").read_text(encoding="utf-8")
    found = CHECK_REQUEST.search(text)
    assert found, "docs/monitoring.md: the check-request example is not found"
    request, expected = found.group(1), found.group(3)
    (tmp_path / "request.json").write_text(request, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.Popen([sys.executable, "-m", "mspcmon"] + found.group(2).split()
                           + [tep_service.host], cwd=str(tmp_path), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, universal_newlines=True)
    out, err = run.communicate(timeout=120)
    assert run.returncode == 1, err
    assert out == "".join(line[4:] + "\n" for line in expected.splitlines())
