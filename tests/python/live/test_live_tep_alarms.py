"""The Tennessee Eastman replay of bench/tep_alarms.py, from memory (the
shared data folder beside the repository; skipped when it is absent): one
alarm per fault with its root variable at the onset (IDV 4: XMV(10); IDV
6: the A feed XMEAS(1) or its valve XMV(3); IDV 11: XMV(10) or the reactor
temperature XMEAS(9)), and no more alarms on the normal d00_te than its
calibrated 99 % limits allow (9.6 rows of 960 over them: one window of 5
alarm rows at most)."""
import os
import sys

import pytest

from mspcmon.live import alarm_states
from repo_paths import BENCH, TEP

pytestmark = pytest.mark.skipif(not (TEP / "d00.dat").is_file(),
                                reason="no TEP data in %s" % TEP)


@pytest.fixture(scope="module")
def replayed(tmp_path_factory):
    sys.path.insert(0, str(BENCH))
    try:
        import tep_alarms
        import tep_figures
    finally:
        sys.path.remove(str(BENCH))
    import mspcmon

    normal = tep_figures.load(TEP, "d00_te")
    model = mspcmon.fit(tep_figures.load(TEP, "d00"), 11,
                        names=tep_figures.NAMES).calibrate(normal)

    def run(name):
        folder = str(tmp_path_factory.mktemp(name))
        document = os.path.join(folder, "model.json")
        model.save(document)
        return tep_alarms.replay(folder, document, tep_figures.load(TEP, name),
                                 alarm_states.AlarmRule(), None)[0]

    return run


@pytest.mark.parametrize("name, roots", [
    ("d04_te", {"XMV(10)"}), ("d06_te", {"XMV(3)", "XMEAS(1)"}),
    ("d11_te", {"XMV(10)", "XMEAS(9)"})], ids=["IDV 4", "IDV 6", "IDV 11"])
def test_one_alarm_per_fault_with_its_root_at_the_onset(replayed, name, roots):
    opened = [b for b in replayed(name) if b["event"] == "opened"]
    assert len(opened) == 1 and opened[0]["top"][0] in roots


def test_the_normal_run_gives_no_more_than_its_limits_allow(replayed):
    assert len([b for b in replayed("d00_te") if b["event"] == "opened"]) <= 1
