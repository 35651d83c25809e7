"""Where things are, for the tests: this folder of shared test helpers, the
repository, its scripts, benchmarks and module sources, and the Tennessee
Eastman data beside the checkout."""
import pathlib

HELPERS = pathlib.Path(__file__).resolve().parent
REPO = HELPERS.parents[1]
SCRIPTS = REPO / "scripts"
BENCH = REPO / "bench"
MODULE_SOURCES = REPO / "module"
TEP = REPO.parent / "shared" / "data" / "tep"
