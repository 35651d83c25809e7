"""The monitor on the Tennessee Eastman benchmark (the shared data folder
beside the repository; skipped when it is absent): k = 11 on d00.dat."""

import numpy as np
import pytest

import mspcfit
import mspcmon
from repo_paths import TEP

TEP = TEP
NAMES = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]
FAULT_START = 160  # the faults of the _te runs begin with sample 161

pytestmark = pytest.mark.skipif(not (TEP / "d00.dat").is_file(),
                                reason="no TEP data in %s" % TEP)


def load(name):
    data = np.loadtxt(str(TEP / (name + ".dat")))
    if data.shape[0] == len(NAMES) and data.shape[1] != len(NAMES):
        data = data.T  # d00.dat holds one variable per row
    assert data.shape[1] == len(NAMES)
    return data


@pytest.fixture(scope="module")
def training():
    return load("d00")


@pytest.fixture(scope="module")
def model(training):
    return mspcmon.fit(training, 11)


@pytest.fixture(scope="module")
def normal():
    return load("d00_te")


def test_document_is_that_of_pca(training, model):
    assert model.document() == mspcfit.pca(training, 11)


def test_document_model_agrees_to_its_rounding(model, normal):
    read = mspcmon.from_document(model.document())
    full, rounded = model.score(normal), read.score(normal)
    for name in ("T2", "Q"):
        relative = np.abs(rounded[name] - full[name]) / full[name]
        assert np.median(relative) < 0.01 and relative.max() < 0.05, name


def test_calibrated_limits_hold_on_the_other_half(model, normal):
    odd, even = normal[1::2], normal[0::2]
    document_rates = model.false_alarm_rate(even)
    assert document_rates["Q"]["99"] > 0.05  # what calibration is for
    rates = model.calibrate(odd).false_alarm_rate(even)
    assert rates["T2"]["99"] <= 0.02 and rates["Q"]["99"] <= 0.02


@pytest.mark.parametrize("fault", ["d04_te", "d11_te", "d14_te"])
def test_cooling_water_faults_point_to_the_cooling_loop(model, fault):
    faulty = load(fault)[FAULT_START:]
    for index in ("T2", "Q", "phi"):
        mean_rbc = model.contributions(faulty, index=index, method="rbc").mean(axis=0)
        top = NAMES[int(np.argmax(mean_rbc))]
        assert top in ("XMV(10)", "XMEAS(9)", "XMEAS(21)"), (index, top)


def phi_windows(model, fault):
    from mspcmon import alarm_windows

    data = load(fault)
    flags = model.alarms(data, level="99")["phi"]
    found = alarm_windows.alarm_windows(flags)
    return found, alarm_windows.explain(model, data, found, flags, NAMES, "phi", "99")


# The faults whose root cause is known, and the variables it acts on first:
# IDV 6 the A feed (its flow and valve), IDV 4, 11 and 14 the reactor
# cooling water (valve, reactor temperature, its outlet temperature), IDV 7
# the C header (stream 4: its flow and valve).
ONSET_CAUSES = [
    ("d06_te", ("XMEAS(1)", "XMV(3)")),
    ("d04_te", ("XMV(10)", "XMEAS(9)", "XMEAS(21)")),
    ("d11_te", ("XMV(10)", "XMEAS(9)", "XMEAS(21)")),
    ("d14_te", ("XMV(10)", "XMEAS(9)", "XMEAS(21)")),
]


@pytest.mark.parametrize("k", [9, 11])
@pytest.mark.parametrize("fault, causes", ONSET_CAUSES)
def test_the_onset_names_the_root_cause(training, k, fault, causes):
    found, explained = phi_windows(mspcmon.fit(training, k), fault)
    first = explained[0]
    assert FAULT_START - 10 <= first.start <= FAULT_START + 10, found
    assert first.headline in causes, (first.onset_top[:3], first.top[:3])


def test_the_onset_of_the_a_feed_loss_differs_from_the_window_mean(model):
    # Over the 800 rows of IDV 6 the fault has spread through the plant: the
    # mean of the window names what it spread to.
    _, explained = phi_windows(model, "d06_te")
    first = explained[0]
    assert first.headline in ("XMEAS(1)", "XMV(3)")
    assert first.top[0][0] not in ("XMEAS(1)", "XMV(3)")


def test_the_intermittent_cooling_fault_is_one_window(model):
    found, _ = phi_windows(model, "d11_te")
    assert len(found) == 1 and found[0][0] < FAULT_START + 10
