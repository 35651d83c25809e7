"""The demo end to end against our service: the simulated reactor, the model
that demo_train.py trains through mspcfit.main, and the monitoring of
demo_monitor.py. The stuck TI-202 and the AI-301 drift must come out as
alarm windows whose largest mean contribution is the faulty point."""
import json

import pytest

from demo_run import demo_monitor, demo_train, run_demo, write_plant_csv


@pytest.fixture(scope="module")
def plant_csv(tmp_path_factory):
    return write_plant_csv(tmp_path_factory.mktemp("demo") / "plant.csv")


def test_demo_finds_both_faults(tmp_path, history_service, monkeypatch, plant_csv, capsys):
    text, out = run_demo(history_service(plant_csv), monkeypatch, tmp_path)
    assert json.loads(text)["K"] == demo_train.COMPONENTS
    printed = capsys.readouterr().out

    periods = demo_monitor.by_period(demo_monitor.read_windows(str(out)))
    for name, _, _, faulty in demo_monitor.FAULTS:
        found = periods[name]
        assert found, "%s: no alarm window\n%s" % (name, printed)
        assert [w["top1"] for w in found] == [faulty] * len(found), printed
    # The drift lasts to the end of the history: so does its last window.
    assert periods["AI-301 drift"][-1]["last"] == "2024-01-04 23:59:00"
    assert (out / "report.html").is_file() and "stuck TI-202" in printed
