"""The tables that README.md and docs/ quote from a run are the blocks a
script writes (scripts/docblocks.py): the deterministic ones are made again
here and must equal the document's text, else the failure names the command
that writes them again. The demo's period table runs the demo's path against
our service (about 5 s), the TEP tables bench/tep_figures.py on the shared
data (about 3 s)."""
import io
import shlex
import sys

import pytest

from demo_run import demo_monitor, run_demo, write_plant_csv
from repo_paths import BENCH, REPO, SCRIPTS, TEP

sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(SCRIPTS))

import docblocks  # noqa: E402
import tep_figures  # noqa: E402

DOCUMENTS = [REPO / "README.md"] + sorted((REPO / "docs").glob("*.md"))


def test_demo_period_table_is_the_readmes(tmp_path, history_service, monkeypatch, capsys):
    plant = write_plant_csv(tmp_path / "plant.csv")
    _, out = run_demo(history_service(plant), monkeypatch, tmp_path)
    printed = capsys.readouterr().out
    table = demo_monitor.summary(demo_monitor.read_windows(str(out)))
    assert table in printed
    message = docblocks.difference(REPO / "README.md", demo_monitor.DOC_BLOCK,
                                   docblocks.as_code(table))
    assert message is None, message


def test_tep_tables_are_the_monitoring_docs():
    if not (TEP / "d00.dat").is_file():
        pytest.skip("the Tennessee Eastman set is not beside the repository")
    document = REPO / "docs" / "monitoring.md"
    for name, text in tep_figures.doc_blocks(TEP).items():
        message = docblocks.difference(document, name, text)
        assert message is None, message


def test_modes_bench_table_is_the_monitoring_docs(capsys):
    import modes_bench

    modes_bench.main([])
    message = docblocks.difference(REPO / "docs" / "monitoring.md", "modes-bench",
                                   docblocks.as_code(capsys.readouterr().out))
    assert message is None, message


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_every_block_names_a_command_of_the_repository(document):
    """Each block's command runs a script of scripts/ or bench/ that exists
    and names the document it writes."""
    relative = document.relative_to(REPO).as_posix()
    for block in docblocks.blocks(document.read_text(encoding="utf-8")):
        words = shlex.split(block.command)
        scripts = [w for w in words if w.startswith(("scripts/", "bench/"))]
        assert scripts and all((REPO / w).is_file() for w in scripts), block
        assert relative in words, "%s: %s does not write %s" % (block.name, block.command,
                                                                 relative)


SAMPLE = ("intro\n\n<!-- begin: t (made by: bash scripts/demo.sh) -->\n\n    old\n\n"
          "<!-- end: t -->\n\nafter\n")


@pytest.mark.parametrize("content, expected", [
    ("    new", "    new"),
    ("\n\n    a\n    b\n\n", "    a\n    b"),
    ("", ""),
], ids=["one line", "surrounding blank lines dropped", "empty"])
def test_a_written_block_reads_back(content, expected):
    text = docblocks.replace(SAMPLE, "t", content)
    assert text.startswith("intro\n\n<!-- begin: t") and text.endswith("<!-- end: t -->\n\nafter\n")
    assert docblocks.find(text, "t").content == expected
    assert docblocks.replace(text, "t", content) == text


def test_difference_names_the_command_and_the_change(tmp_path):
    path = tmp_path / "doc.md"
    path.write_text(SAMPLE, encoding="utf-8")
    assert docblocks.difference(path, "t", "    old") is None
    message = docblocks.difference(path, "t", "    new")
    assert "bash scripts/demo.sh" in message
    assert "-    old" in message and "+    new" in message
    assert docblocks.write(path, "t", "    new") is True
    assert docblocks.difference(path, "t", "    new") is None


@pytest.mark.parametrize("text, error", [
    ("<!-- begin: t (made by: x) -->\nno end\n", "no end marker"),
    ("nothing here\n", "no block 't'"),
], ids=["begin without end", "no block"])
def test_a_broken_or_missing_block_is_refused(text, error):
    with pytest.raises(ValueError, match=error):
        docblocks.find(text, "t")


def test_the_command_line_checks_and_writes(tmp_path, monkeypatch, capsys):
    path = tmp_path / "doc.md"
    path.write_text(SAMPLE, encoding="utf-8")
    monkeypatch.setattr(sys, "stdin", io.StringIO("new\n"))
    assert docblocks.main(["--check", "--code", str(path), "t"]) == 1
    assert "bash scripts/demo.sh" in capsys.readouterr().err
    monkeypatch.setattr(sys, "stdin", io.StringIO("new\n"))
    assert docblocks.main(["--code", str(path), "t"]) == 0
    assert docblocks.find(path.read_text(encoding="utf-8"), "t").content == "    new"
