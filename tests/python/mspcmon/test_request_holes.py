"""Holes in a request's spans: stretches without a stored sample that the
history service fills with a straight line (or a held value). check_request
reports them per point with the rows they fill; train refuses such a request
unless told to skip or keep them. Expected stamps and rows are counted by
hand from the fixture: A is stored every 180 s except rows 10 to 25."""
import json
import warnings

import numpy as np
import pytest

import mspcfit
import mspcmon
from mspcmon import request_probe, service_routes
from mspcmon.request_check import ERROR, WARNING
from mspcmon.stored import cut_spans
from service_fixture import csv_text

START = np.datetime64("2024-01-01 00:00:00")


def stamp(row):
    return str(START + np.timedelta64(180 * row, "s")).replace("T", " ")


@pytest.fixture
def plant(history_service, monkeypatch):
    """A, B, C every 180 s, rows 0..40 (2 h); A has no sample at rows 10..25:
    a stretch from row 9 to row 26, 17 intervals, 16 rows filled."""
    rng = np.random.RandomState(3)
    rows = []
    for i in range(41):
        a = 50 + rng.normal()
        rows.append((stamp(i), None if 10 <= i <= 25 else a, 2 * a + rng.normal(),
                     rng.normal()))
    service = history_service(csv_text(["A", "B", "C"], rows))
    service.configure(monkeypatch)
    return service


def request_for(points="A,B,C", time=None):
    return {"Train_Data": {"points": points, "time": time or "%s,%s" % (stamp(0), stamp(40)),
                           "interval": 180000},
            "Hyper_para": {"percent": 1}}


HOLE_OF_A = ("'A' has no stored sample over 1 stretch(es) longer than 10 intervals: span 1 "
             "'%s,%s' from %s to %s (16 rows); the history service fills 16 of the 41 rows "
             "there with a straight line between the samples around them (or holds a value "
             "past them), not measurements; cut the spans around them "
             "(mspcmon.train(..., holes=\"skip\")) or keep them (holes=\"keep\")"
             % (stamp(0), stamp(40), stamp(9), stamp(26)))


def test_check_request_reports_the_hole_and_its_rows(plant):
    problems = mspcmon.check_request(request_for(), service=plant.host)
    assert [tuple(p) for p in problems] == [(ERROR, "Train_Data.time", HOLE_OF_A)]


@pytest.mark.parametrize("hole_intervals", [17, None])
def test_a_stretch_within_the_stated_intervals_is_no_hole(plant, hole_intervals):
    assert mspcmon.check_request(request_for(), service=plant.host,
                                 hole_intervals=hole_intervals) == []


def test_a_service_that_cannot_tell_is_judged_by_its_values(plant, monkeypatch):
    """Its answers hold a straight line over rows 10 to 27 (indices 9 to 26)."""
    monkeypatch.setattr(service_routes, "HOLES_PATH", "/no/such/route")
    problems = mspcmon.check_request(request_for(), service=plant.host)
    assert [(p.level, p.key) for p in problems] == [(WARNING, "Train_Data.time")]
    assert problems[0].message.startswith(
        "'A' lies on a straight line (or holds one value) over 1 run(s) longer than 10 "
        "intervals, 18 rows: span 1 '%s,%s' rows 10 to 27 (from %s); "
        % (stamp(0), stamp(40), stamp(9)))


@pytest.mark.parametrize("values, runs", [
    ([1.0, 2.0, 3.0, 4.0, 9.0, 1.0], [(0, 3)]),
    ([5.0, 5.0, 5.0, 1.0, 2.0], [(0, 2)]),
    ([1.0, 4.0, 2.0, 8.0], []),
    ([0.1, 0.2, 0.30000000000000004, 0.4], [(0, 3)]),   # rounding of an interpolation
    ([3.0, 1.0, 2.0, 3.0, 4.0], [(1, 4)]),
], ids=["rising-then-not", "held", "none", "rounded", "at-the-end"])
def test_straight_runs(values, runs):
    assert request_probe.straight_runs(values) == runs


H = request_probe.Hole


@pytest.mark.parametrize("spans, holes, expected", [
    ([("2024-01-01 00:00:00", "2024-01-01 10:00:00")], [],
     [("2024-01-01 00:00:00", "2024-01-01 10:00:00")]),
    ([("2024-01-01 00:00:00", "2024-01-01 10:00:00")],
     [H(0, "2024-01-01 02:00:00", "2024-01-01 05:00:00", 0)],
     [("2024-01-01 00:00:00", "2024-01-01 02:00:00"),
      ("2024-01-01 05:00:00", "2024-01-01 10:00:00")]),
    # a hole at the start and one at the end of the span leave the middle
    ([("2024-01-01 00:00:00", "2024-01-01 10:00:00")],
     [H(0, "2024-01-01 00:00:00", "2024-01-01 01:00:00", 0),
      H(0, "2024-01-01 09:00:00", "2024-01-01 10:00:00", 0)],
     [("2024-01-01 01:00:00", "2024-01-01 09:00:00")]),
    # holes of two points that overlap cut once; the second span is untouched
    ([("2024-01-01 00:00:00", "2024-01-01 10:00:00"),
      ("2024-01-02 00:00:00", "2024-01-02 01:00:00")],
     [H(0, "2024-01-01 02:00:00", "2024-01-01 05:00:00", 0),
      H(0, "2024-01-01 04:00:00", "2024-01-01 06:00:00", 0)],
     [("2024-01-01 00:00:00", "2024-01-01 02:00:00"),
      ("2024-01-01 06:00:00", "2024-01-01 10:00:00"),
      ("2024-01-02 00:00:00", "2024-01-02 01:00:00")]),
    # a hole over the whole span leaves nothing of it
    ([("2024-01-01 00:00:00", "2024-01-01 10:00:00")],
     [H(0, "2024-01-01 00:00:00", "2024-01-01 10:00:00", 0)], []),
], ids=["no-hole", "middle", "both-ends", "overlapping", "whole-span"])
def test_cut_spans(spans, holes, expected):
    assert cut_spans(spans, holes) == expected


def test_train_refuses_a_request_with_holes_and_writes_nothing(plant, tmp_path):
    with pytest.raises(mspcmon.HolesError) as caught:
        mspcmon.train(request_for(), tmp_path / "m.json")
    assert HOLE_OF_A in str(caught.value)
    assert not any(p.name.startswith("m.") for p in tmp_path.iterdir())


def test_train_skips_the_holes_when_told(plant, tmp_path):
    """The spans cut at rows 9 and 26: rows 0..9 and 26..40, 10 + 15 rows."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = mspcmon.train(request_for(), tmp_path / "m.json", holes="skip")
    time = "%s,%s;%s,%s" % (stamp(0), stamp(9), stamp(26), stamp(40))
    assert [str(w.message) for w in caught] == [
        "train: cut the spans around 1 stretch(es) without stored samples of 1 point(s) "
        "(holes=\"skip\"): \"time\" is now %r" % time]
    assert model.source["request"]["Train_Data"]["time"] == time
    cut = request_for(time=time)
    assert (tmp_path / "m.json").read_text() == mspcfit.main(cut)
    assert json.loads(mspcfit.main(cut))  # 25 rows: a model
    assert mspcmon.check_request(cut, service=plant.host) == []


def test_train_keeps_the_holes_when_told(plant, tmp_path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        mspcmon.train(request_for(), tmp_path / "m.json", holes="keep")
    assert len(caught) == 1 and "kept the stretches" in str(caught[0].message)
    assert (tmp_path / "m.json").read_text() == mspcfit.main(request_for())


def test_train_refuses_an_unknown_holes_choice(tmp_path):
    with pytest.raises(ValueError, match="holes='drop', expected None"):
        mspcmon.train(request_for(), tmp_path / "m.json", holes="drop")


@pytest.mark.parametrize("extra, status, expected", [
    ((), 1, "error: Train_Data.time: " + HOLE_OF_A),
    (("--hole-intervals", "17"), 0, None),
], ids=["reported", "within-the-stated-intervals"])
def test_command_line_reports_the_holes(plant, tmp_path, extra, status, expected):
    import subprocess
    import sys
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request_for()), encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "mspcmon", "check-request", str(path),
                           "--service", plant.host] + list(extra), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == status, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == (expected or "%s: no problem found" % path)
