"""The monitor on the Tennessee Eastman benchmark (the shared data folder
beside the repository; skipped when it is absent): k = 11 on d00.dat."""
import pathlib

import numpy as np
import pytest

import mspcfit
import mspcmon

TEP = pathlib.Path(__file__).resolve().parents[3] / "shared" / "data" / "tep"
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
