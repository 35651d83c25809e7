"""The demo's path against our service, for the tests: the simulated
reactor (services/demo/simulate.py), the model demo_train.py trains through
mspcfit.main and the monitoring of demo_monitor.py, as scripts/demo.sh runs
them (about 5 s)."""
import sys

import mspcfit
from repo_paths import REPO

sys.path.insert(0, str(REPO / "scripts"))
sys.path.insert(0, str(REPO / "services" / "demo"))

import demo_monitor  # noqa: E402
import demo_train  # noqa: E402
import simulate  # noqa: E402


def write_plant_csv(path):
    """The demo's four days of history as the CSV that the service imports."""
    stamps, measured = simulate.simulate(simulate.DAYS, simulate.SEED)
    simulate.write_csv(path, stamps, measured)
    return path


def run_demo(service, monkeypatch, folder, extra_args=()):
    """Trains and monitors against `service` (our history service holding
    the demo's history); returns (the document's text, the report folder,
    what demo_monitor printed is left on stdout). demo_monitor's exit status
    must be 0."""
    service.configure(monkeypatch)
    text = mspcfit.main(demo_train.request())
    document = folder / "model.json"
    document.write_text(text, encoding="utf-8")
    out = folder / "report"
    status = demo_monitor.main(["--document", str(document), "--out", str(out)]
                               + list(extra_args))
    assert status == 0, "demo_monitor exited with %d" % status
    return text, out
