"""A model that carries its variables: names from fit or a DataFrame, the
matching of columns to them, and the companion file beside the document."""
import hashlib
import json
import warnings

import numpy as np
import pandas as pd
import pytest

import mspcfit
import mspcmon
from service_fixture import csv_text
from mspcmon import companion
from repo_paths import TEP

NAMES = ["feed", "temp", "press", "level"]


def plant(seed=3, m=300):
    rng = np.random.RandomState(seed)
    sources = rng.randn(m, 2)
    x = sources @ rng.randn(2, 4) + 0.3 * rng.randn(m, 4)
    return x * [1.0, 5.0, 0.2, 30.0] + [10.0, 300.0, 2.0, 50.0]


X = plant()
FRAME = pd.DataFrame(X, columns=NAMES)


def recorded_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in caught if issubclass(w.category, mspcmon.MonitoringWarning)]


# ---------------------------------------------------------------------------
# Names from fit.

@pytest.mark.parametrize("data,names,expected", [
    (FRAME, None, tuple(NAMES)),
    (X, NAMES, tuple(NAMES)),
    (FRAME, NAMES, tuple(NAMES)),
    (X, None, None),
], ids=["DataFrame", "names=", "both agreeing", "none"])
def test_fit_takes_the_names(data, names, expected):
    model = mspcmon.fit(data, 2, names=names)
    assert model.names == expected
    assert model.document() == mspcfit.pca(X, 2)  # names never touch the document


@pytest.mark.parametrize("data,names,fragment", [
    (X, NAMES[:3], "holds 3 names, expected 4"),
    (X, ["a", "b", "a", "c"], "'a' is named twice"),
    (X, ["a", "", "b", "c"], "variable 1 has no name"),
    (X, ["a", 2, "b", "c"], "variable 1 has no name"),
    (X, "feed", "got one text"),
    (pd.DataFrame(X), None, "variable 0 has no name"),
    (FRAME, ["feed", "temp", "level", "press"], "differ from the DataFrame's columns"),
], ids=["count", "twice", "empty", "not a text", "one text", "int columns", "disagree"])
def test_bad_names_are_refused(data, names, fragment):
    with pytest.raises(ValueError, match=fragment):
        mspcmon.fit(data, 2, names=names)


# ---------------------------------------------------------------------------
# Matching a header to the names.

@pytest.mark.parametrize("header,expected", [
    (NAMES, [0, 1, 2, 3]),
    (["temp", "feed", "level", "press"], [1, 0, 3, 2]),
    (["level", "press", "temp", "feed"], [3, 2, 1, 0]),
    (["feed", "temp", "press"], "missing: 'level'"),
    (NAMES + ["flow"], "not variables of the model: 'flow'"),
    (["feed", "temp", "press", "levle"], "missing: 'level'; not variables of the model: 'levle'"),
    (["feed", "", "press", "level"], "column 1 has no name"),
    (["feed", "temp", "temp", "press", "level"], "named twice: 'temp'"),
], ids=["same order", "two swaps", "reversed", "missing", "extra", "misspelt", "unnamed",
        "twice"])
def test_column_order(header, expected):
    model = mspcmon.fit(FRAME, 2)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            model.column_order(header)
    else:
        order = model.column_order(header)
        assert order == expected
        assert [header[i] for i in order] == NAMES


def test_a_model_without_names_takes_any_header_of_its_width():
    model = mspcmon.fit(X, 2)
    assert model.column_order(["x", "y", "z", "w"]) == [0, 1, 2, 3]
    with pytest.raises(ValueError, match="3 columns, the model 4 variables"):
        model.column_order(["x", "y", "z"])


def test_a_data_frame_is_scored_by_column_name():
    model = mspcmon.fit(FRAME, 2)
    shuffled = FRAME[["press", "level", "feed", "temp"]]
    expected = model.score(X)
    (got, caught) = recorded_warnings(lambda: model.score(shuffled))
    assert [w.category for w in caught] == [mspcmon.ColumnOrderWarning]
    for name in ("T2", "Q", "phi99"):
        np.testing.assert_array_equal(got[name], expected[name])
    contributions, _ = recorded_warnings(lambda: model.contributions(shuffled))
    np.testing.assert_array_equal(contributions, model.contributions(X))
    # in the model's order: no warning
    _, caught = recorded_warnings(lambda: model.score(FRAME))
    assert caught == []


@pytest.mark.parametrize("frame,fragment", [
    (FRAME.drop(columns=["temp"]), "missing: 'temp'"),
    (FRAME.assign(flow=1.0), "not variables of the model: 'flow'"),
    (pd.DataFrame(X), "columns 0, 1, 2, 3 have no name"),
], ids=["missing", "extra", "unnamed"])
def test_a_data_frame_that_does_not_match_is_refused(frame, fragment):
    model = mspcmon.fit(FRAME, 2)
    with pytest.raises(ValueError, match=fragment):
        model.score(frame)


# ---------------------------------------------------------------------------
# The companion file.

def test_companion_holds_what_the_document_does_not():
    model = mspcmon.fit(FRAME, 2, source={"csv": "normal.csv"})
    content = json.loads(model.companion_json())
    assert content["kind"] == "mspcmon.companion"
    assert content["document_sha256"] == hashlib.sha256(
        mspcfit.pca(X, 2).encode("utf-8")).hexdigest()
    assert (content["names"], content["rows"], content["k"], content["n_variables"]) == (
        NAMES, 300, 2, 4)
    assert content["source"] == {"csv": "normal.csv"}
    assert content["limits"] is None  # the document's limits stay in the document


def test_companion_round_trip_with_calibrated_limits(tmp_path):
    calibrated = mspcmon.fit(FRAME, 2, source="normal.csv").calibrate(plant(seed=9))
    document_path = tmp_path / "model.json"
    companion_path = calibrated.save(document_path)
    assert companion_path == str(tmp_path / "model.companion.json")
    assert document_path.read_text() == mspcfit.pca(X, 2)
    for read in (mspcmon.load(document_path),
                 mspcmon.from_document(document_path.read_text(),
                                       companion=open(companion_path).read()),
                 mspcmon.from_document(document_path.read_text(),
                                       limits=open(companion_path).read())):
        assert read.names == tuple(NAMES)
        assert (read.training_rows, read.source, read.calibrated) == (300, "normal.csv", True)
        assert read.limits == calibrated.limits


@pytest.mark.parametrize("path,expected", [
    ("model.json", "model.companion.json"), ("plant/TEP.JSON", "plant/TEP.companion.json"),
    ("model.txt", "model.txt.companion.json"), ("model", "model.companion.json"),
])
def test_default_companion_path(path, expected):
    assert companion.default_path(path) == expected


def other_document():
    return mspcmon.fit(X[:200], 2).document()


def tampered(change):
    content = json.loads(mspcmon.fit(FRAME, 2).companion_json())
    change(content)
    return json.dumps(content)


@pytest.mark.parametrize("document,companion_text,fragment", [
    (other_document(), mspcmon.fit(FRAME, 2).companion_json(), "belongs to another document"),
    (mspcfit.pca(X, 2) + " ", mspcmon.fit(FRAME, 2).companion_json(),
     "belongs to another document"),
    (json.loads(mspcfit.pca(X, 2)), mspcmon.fit(FRAME, 2).companion_json(),
     "pass the document as text"),
    (mspcfit.pca(X, 2), tampered(lambda c: c.update(kind="mspcmon.limits")), "\"kind\""),
    (mspcfit.pca(X, 2), tampered(lambda c: c.update(names=["a", "b", "a", "c"])),
     "'a' is named twice"),
    (mspcfit.pca(X, 2), tampered(lambda c: c.update(names=["a", "b"])), "holds 2 names"),
    (mspcfit.pca(X, 2), "{", "not JSON text"),
], ids=["other document", "one byte more", "parsed document", "kind", "names twice",
        "names short", "not JSON"])
def test_a_companion_that_does_not_fit_is_refused(document, companion_text, fragment):
    with pytest.raises(ValueError, match=fragment):
        mspcmon.from_document(document, companion=companion_text)


def test_old_limits_files_are_still_read():
    calibrated = mspcmon.fit(X, 2).calibrate(plant(seed=9))
    read = mspcmon.from_document(mspcfit.pca(X, 2), limits=calibrated.limits_json())
    assert read.limits == calibrated.limits and read.names is None


# ---------------------------------------------------------------------------
# Training through mspcfit's entries.

REQUEST = {"Train_Data": {"points": ",".join(NAMES), "time": "t0,t1", "interval": 1000},
           "Hyper_para": {"percent": 2}}


def test_train_writes_document_and_companion(tmp_path, monkeypatch):
    calls = []

    def main(info):
        calls.append(info)
        return mspcfit.pca(X, info["Hyper_para"]["percent"]).replace("NaN", "-1")

    monkeypatch.setattr(mspcfit, "main", main)
    model = mspcmon.train(REQUEST, tmp_path / "plant.json")
    assert calls == [REQUEST]
    assert (tmp_path / "plant.json").read_text() == main(REQUEST)
    read = mspcmon.load(tmp_path / "plant.json")
    assert read.names == model.names == tuple(NAMES)
    assert read.source == {"entry": "main", "request": REQUEST}


def test_train_on_cleaned_data_keeps_the_cleaned_row_count(tmp_path, monkeypatch):
    def clearmain(info):
        doc = json.loads(mspcfit.pca(X, 2).replace("NaN", "-1"))
        doc.update(BeforeCleanSamNum=320, AfterCleanSamNum=300, CleanOrNot=True)
        return json.dumps(doc)

    monkeypatch.setattr(mspcfit, "clearmain", clearmain)
    mspcmon.train(REQUEST, tmp_path / "plant.json", cleaned=True)
    read = mspcmon.load(tmp_path / "plant.json")
    assert (read.names, read.training_rows) == (tuple(NAMES), 300)
    assert read.source["entry"] == "clearmain"


def test_train_refuses_the_failure_result_and_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.setattr(mspcfit, "clearmain", lambda info: '[{"CleanOrNot": false}]')
    with pytest.raises(ValueError, match="failure result"):
        mspcmon.train(REQUEST, tmp_path / "plant.json", cleaned=True)
    assert list(tmp_path.iterdir()) == []


def test_train_against_the_history_service_names_the_columns_as_main_orders_them(
        tmp_path, history_service, monkeypatch):
    stamps = ["2024-03-01 12:%02d:00" % minute for minute in range(40)]
    rows = [(stamp,) + tuple(X[i]) for i, stamp in enumerate(stamps)]
    history_service(csv_text(NAMES, rows)).configure(monkeypatch)
    points = ["level", "feed", "press", "temp"]  # another order than the CSV's
    info = {"Train_Data": {"points": ",".join(points),
                           "time": "%s,%s" % (stamps[0], stamps[-1]), "interval": 60000},
            "Hyper_para": {"percent": 2}}
    model = mspcmon.train(info, tmp_path / "plant.json")
    columns = [NAMES.index(name) for name in points]
    assert (tmp_path / "plant.json").read_text() == mspcfit.main(info)
    assert model.names == tuple(points)
    np.testing.assert_allclose(model.mean, np.round(X[:40][:, columns].mean(axis=0), 3))
    frame = pd.DataFrame(X[:40], columns=NAMES)  # the CSV's order, matched by name
    got, caught = recorded_warnings(lambda: mspcmon.load(tmp_path / "plant.json").score(frame))
    assert [w.category for w in caught] == [mspcmon.ColumnOrderWarning]
    np.testing.assert_array_equal(got["Q"], model.score(X[:40][:, columns])["Q"])


# ---------------------------------------------------------------------------
# On the Tennessee Eastman benchmark: XMEAS(1) and XMV(10) swapped in the
# normal test run, as a user's export might give them.

TEP = TEP
TEP_NAMES = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]


def tep(name):
    data = np.loadtxt(str(TEP / (name + ".dat")))
    return data.T if data.shape[0] == len(TEP_NAMES) else data


@pytest.mark.skipif(not (TEP / "d00.dat").is_file(), reason="no TEP data in %s" % TEP)
def test_tep_columns_swapped_by_name_score_as_in_order(tmp_path):
    model = mspcmon.fit(pd.DataFrame(tep("d00"), columns=TEP_NAMES), 11)
    model.save(tmp_path / "tep.json")
    read = mspcmon.load(tmp_path / "tep.json")
    normal = pd.DataFrame(tep("d00_te"), columns=TEP_NAMES)
    swapped = list(TEP_NAMES)
    swapped[0], swapped[50] = swapped[50], swapped[0]
    assert swapped[0] == "XMV(10)"
    order = read.column_order(swapped)
    assert order[0] == 50 and order[50] == 0
    got, caught = recorded_warnings(lambda: read.alarms(normal[swapped]))
    assert [w.category for w in caught] == [mspcmon.ColumnOrderWarning]
    expected = read.alarms(normal.values)
    for index in ("T2", "Q", "phi"):
        np.testing.assert_array_equal(got[index], expected[index])
    with pytest.raises(ValueError, match=r"missing: 'XMEAS\(1\)'"):
        read.score(normal.drop(columns=["XMEAS(1)"]))
