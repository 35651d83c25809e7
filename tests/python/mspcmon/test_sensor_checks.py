"""The per-sensor checks (mspcmon.sensor_checks, mspcmon.sensor_events):
the charts against their recursions written out, the frozen runs of a small
matrix with gaps, the side file, and on the Tennessee Eastman runs faults
injected into d00_te, each named as its kind, with the false alarm rate of
the clean run."""
import json

import numpy as np
import pytest

from mspcmon import sensor_checks, sensor_events
from repo_paths import TEP

NAMES = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]
HAS_TEP = (TEP / "d00.dat").is_file()
# Where the faults are injected into d00_te (0-based row).
FAULT_ROW = 400


def _ewma_loop(u, lam):
    z, out = 0.0, []
    for value in u:
        z = lam * value + (1 - lam) * z
        out.append(z)
    return np.array(out)


def _cusum_loop(v, k):
    upper, lower, out = 0.0, 0.0, []
    for value in v:
        upper = max(0.0, upper + value - k)
        lower = max(0.0, lower - value - k)
        out.append(max(upper, lower))
    return np.array(out)


def _longest_equal_run(x):
    """Longest run of equal consecutive readings, by a plain loop."""
    best = current = 1
    for a, b in zip(x[:-1], x[1:]):
        current = current + 1 if a == b else 1
        best = max(best, current)
    return best


@pytest.fixture(scope="module")
def white():
    rng = np.random.default_rng(5)
    return rng.normal(10.0, 2.0, (2000, 3))


def test_charts_equal_their_recursions(white):
    checks = sensor_checks.learn(white, names=["a", "b", "c"])
    data = white[:300] + np.linspace(0.0, 3.0, 300).reshape(-1, 1)
    found = checks.check(data)
    s = checks.settings
    for j in range(3):
        mean, std, rho = (checks.limits[key][j] for key in ("mean", "std", "rho"))
        u = (data[:, j] - mean) / std
        keep = (1 - s.ewma_lambda) * rho
        sd = np.sqrt(s.ewma_lambda / (2 - s.ewma_lambda) * (1 + keep) / (1 - keep))
        np.testing.assert_allclose(found.ewma[:, j], _ewma_loop(u, s.ewma_lambda) / sd,
                                   rtol=1e-10, atol=1e-12)
        v = u / np.sqrt((1 + rho) / (1 - rho))
        np.testing.assert_allclose(found.cusum[:, j], _cusum_loop(v, s.cusum_k), atol=1e-9)


def test_learned_limits_are_the_stated_quantiles(white):
    s = sensor_checks.SensorSettings()
    checks = sensor_checks.learn(white, names=["a", "b", "c"], settings=s)
    x = white[:, 1]
    low, high = np.quantile(x, s.range_quantiles)
    assert checks.limits["low"][1] == pytest.approx(low - s.range_margin * (high - low))
    assert checks.limits["high"][1] == pytest.approx(high + s.range_margin * (high - low))
    rate = s.rate_margin * np.quantile(np.abs(np.diff(x)), s.rate_quantile)
    assert checks.limits["rate_limit"][1] == pytest.approx(rate)
    assert checks.limits["std"][1] == pytest.approx(np.std(x, ddof=1))


def test_frozen_run_skips_gaps_and_names_its_start():
    rng = np.random.default_rng(1)
    training = rng.normal(0.0, 1.0, (200, 1))
    checks = sensor_checks.learn(training, names=["TI-1"])
    assert checks.limits["frozen_rows"][0] == 6  # max(6, 3 * 1): white noise never repeats
    x = rng.normal(0.0, 1.0, 40)
    x[10:30] = x[9]  # frozen from row 9 (the last change) on
    x[[14, 15, 16]] = np.nan  # a gap inside: neither breaks nor extends the run
    found = checks.check(x.reshape(-1, 1))
    frozen = found.flags["frozen"][:, 0]
    # Present rows 9..13 are 5 readings, 17 the 6th: the first alarm.
    assert np.flatnonzero(frozen).tolist() == list(range(17, 30))
    assert found.run_start[17, 0] == 9
    events = sensor_events.events(checks, x.reshape(-1, 1), found)
    named = [e for e in events if e.kind == "frozen"]
    assert len(named) == 1 and named[0].since == 9
    labels = ["t%d" % i for i in range(40)]
    assert named[0].headline(labels) == "TI-1 frozen since t9"


def test_stuck_is_a_change_below_the_resolution():
    rng = np.random.default_rng(2)
    checks = sensor_checks.learn(rng.normal(0.0, 1.0, (300, 1)), names=["PI-1"],
                                 given={"PI-1": {"resolution": 0.01}})
    x = rng.normal(0.0, 1.0, 60)
    x[20:50] = x[19] + 0.004 * np.arange(1, 31)  # creeps by less than 0.01 a sample
    events = sensor_events.events(checks, x.reshape(-1, 1))
    assert [(e.kind, e.since) for e in events if e.kind in ("stuck", "frozen")] == \
        [("stuck", 19)]


def test_side_file_round_trip_and_refusals(white):
    checks = sensor_checks.learn(white, names=["a", "b", "c"]).bound_to("{\"doc\": 1}")
    text = sensor_checks.text(checks)
    back = sensor_checks.read(text, "{\"doc\": 1}")
    assert back.names == ("a", "b", "c")
    for key in checks.limits:
        np.testing.assert_array_equal(back.limits[key], checks.limits[key])
    np.testing.assert_array_equal(back.check(white).any, checks.check(white).any)
    with pytest.raises(ValueError, match="another document"):
        sensor_checks.read(text, "{\"doc\": 2}")
    content = json.loads(text)
    content["version"] = 2
    with pytest.raises(ValueError, match="version 2"):
        sensor_checks.read(json.dumps(content))
    with pytest.raises(ValueError, match="kind"):
        sensor_checks.read("{\"kind\": \"mspcmon.companion\"}")


@pytest.mark.parametrize("settings, message", [
    ({"ewma_lambda": 0.0}, "ewma_lambda"),
    ({"cusum_h": -1.0}, "cusum_h"),
    ({"range_quantiles": (0.9, 0.1)}, "range_quantiles"),
])
def test_bad_settings_are_named(settings, message):
    with pytest.raises(ValueError, match=message):
        sensor_checks.SensorSettings(**settings)


# -- Tennessee Eastman -------------------------------------------------------

def _load(name):
    data = np.loadtxt(str(TEP / (name + ".dat")))
    return data.T if data.shape[0] == len(NAMES) else data


@pytest.fixture(scope="module")
def tep():
    if not HAS_TEP:
        pytest.skip("no TEP data in %s" % TEP)
    training, normal = _load("d00"), _load("d00_te")
    return training, normal, sensor_checks.learn(training, names=NAMES)


def _inject(kind, normal, training, column):
    """d00_te with one fault on `column` from FAULT_ROW: frozen at the
    reading before it for 60 rows, a spike of 10 training std on one row, a
    step of 10 std, a drift of 0.05 std a row to the end."""
    data = normal.copy()
    std = training[:, column].std(ddof=1)
    if kind == "frozen":
        data[FAULT_ROW:FAULT_ROW + 60, column] = data[FAULT_ROW - 1, column]
    elif kind == "spike":
        data[FAULT_ROW, column] += 10 * std
    elif kind == "step":
        data[FAULT_ROW:, column] += 10 * std
    elif kind == "drift":
        data[FAULT_ROW:, column] += 0.05 * std * np.arange(1, data.shape[0] - FAULT_ROW + 1)
    return data


FAULTS = [
    ("frozen", 8), ("frozen", 37), ("frozen", 49),  # XMEAS(9), analyser XMEAS(38), XMV(8)
    ("spike", 0), ("spike", 20), ("spike", 45),
    ("step", 6), ("step", 10), ("step", 45),
    ("drift", 0), ("drift", 10), ("drift", 49),
]


@pytest.mark.parametrize("kind, column", FAULTS,
                         ids=["%s-%s" % (kind, NAMES[column]) for kind, column in FAULTS])
def test_injected_fault_is_named_as_its_kind(tep, kind, column):
    training, normal, checks = tep
    data = _inject(kind, normal, training, column)
    mine = [e for e in sensor_events.events(checks, data)
            if e.variable == NAMES[column] and e.stop > FAULT_ROW - 1]
    assert mine, "%s on %s: no event" % (kind, NAMES[column])
    if kind == "frozen":
        # Named within 3 x the longest run of equal readings in training
        # (at least 6) of the freeze; since its start, or earlier when the
        # reading (an analyser's) was held already.
        held = _longest_equal_run(training[:, column])
        event = mine[0]
        assert event.kind == "frozen"
        assert event.start <= FAULT_ROW - 1 + max(6, 3 * held)
        assert FAULT_ROW - 1 - held < event.since <= FAULT_ROW - 1
    elif kind == "spike":
        event = mine[0]
        assert (event.kind, event.start) == ("spike", FAULT_ROW)
        assert event.stop <= FAULT_ROW + 2 + sensor_events.DEFAULT_SPIKE_ROWS
    elif kind == "step":
        event = mine[0]
        assert (event.kind, event.start, event.stop) == ("step", FAULT_ROW, data.shape[0])
    else:
        # The drift reaches 5 std after 100 rows: named by then, and the
        # event lasts to the end as the drift does.
        last = mine[-1]
        assert (last.kind, last.stop) == ("drift", data.shape[0])
        assert FAULT_ROW < last.start <= FAULT_ROW + 100
        assert all(e.kind in ("drift", "out of range") for e in mine)


def test_clean_run_false_alarm_rate(tep):
    """On the clean d00_te (all 960 rows normal) under 1 % of the
    (row, variable) cells alarm (measured: 0.70 %), and none is frozen."""
    _, normal, checks = tep
    found = checks.check(normal)
    assert found.rate() < 0.01
    assert not found.flags["frozen"].any()


def test_blocks_carry_every_check_across_their_boundary(monkeypatch, white):
    """The same flags and charts in blocks of 7 rows as in one block: a
    freeze, a gap and a step cross the boundaries."""
    checks = sensor_checks.learn(white, names=["a", "b", "c"])
    data = white[:200].copy()
    data[30:60, 0] = data[29, 0]
    data[[40, 41, 49], 0] = np.nan
    data[100:, 1] += 30.0
    data[:12, 2] = np.nan  # no reading before the first blocks
    whole = checks.check(data)
    monkeypatch.setattr("mspcmon.sensor_scan.BLOCK_ROWS", 7)
    blocks = checks.check(data)
    for check in sensor_checks.CHECKS:
        np.testing.assert_array_equal(blocks.flags[check], whole.flags[check], err_msg=check)
    np.testing.assert_array_equal(blocks.run_start, whole.run_start)
    np.testing.assert_allclose(blocks.ewma, whole.ewma, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(blocks.cusum, whole.cusum, rtol=1e-12, atol=1e-9)
    assert whole.flags["frozen"][:, 0].any() and whole.flags["rate"][:, 1].any()
