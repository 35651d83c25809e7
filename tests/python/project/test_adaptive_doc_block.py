"""The adaptive model's TEP tables in docs/monitoring.md are what
bench/adaptive_bench.py --doc writes (about 2 s on the shared data)."""
import sys

import pytest

from repo_paths import BENCH, REPO, SCRIPTS, TEP

sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(SCRIPTS))

import adaptive_bench  # noqa: E402
import docblocks  # noqa: E402


def test_the_adaptive_tables_are_the_monitoring_docs():
    if not (TEP / "d00.dat").is_file():
        pytest.skip("the Tennessee Eastman set is not beside the repository")
    message = docblocks.difference(REPO / "docs" / "monitoring.md", adaptive_bench.DOC_BLOCK,
                                   adaptive_bench.doc_text(TEP))
    assert message is None, message
