"""`python -m mspcmon`: fit, score (from a CSV file and from our history
service) and their one-line errors."""
import base64
import csv
import json
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import mspcfit
import mspcmon
from mspcmon import cli, tables
from service_fixture import csv_text

NAMES = ["A", "B", "C", "D"]
FAULT = slice(120, 140)  # rows where B is pushed off its relation with A


def plant(rows=300, seed=7):
    """Four correlated variables: A a slow signal, B and C follow it, D noise."""
    rng = np.random.default_rng(seed)
    a = np.cumsum(rng.normal(size=rows)) * 0.3
    return np.column_stack([a, 2.0 * a + rng.normal(0, 0.2, rows),
                            -a + rng.normal(0, 0.2, rows), rng.normal(size=rows)])


def write_table(path, matrix, names=NAMES, stamps=True):
    with open(str(path), "w", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow((["time"] if stamps else []) + list(names))
        for i, row in enumerate(matrix):
            cells = ["" if np.isnan(v) else repr(float(v)) for v in row]
            writer.writerow((["2024-01-01 %02d:%02d:00" % divmod(i, 60)] if stamps else [])
                            + cells)
    return path


@pytest.fixture
def trained(tmp_path):
    """(document path, training matrix) of a 2-component model."""
    train = plant()
    doc = tmp_path / "model.json"
    doc.write_text(mspcfit.pca(train, 2), encoding="utf-8")
    return doc, train


def faulty():
    test = plant(seed=8)
    test[FAULT, 1] += 6.0
    return test


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def read_scores(path):
    with open(str(path), newline="") as source:
        rows = list(csv.reader(source))
    return rows[0], rows[1:]


def test_fit_writes_the_document_of_pca(tmp_path, capsys):
    train = plant()
    table = write_table(tmp_path / "train.csv", train)
    out = tmp_path / "doc.json"
    status, stdout, err = run(["fit", "--csv", table, "-k", 2, "--out", out], capsys)
    assert status == 0 and err == ""
    assert out.read_text(encoding="utf-8") == mspcfit.pca(train, 2)
    status, stdout, err = run(["fit", "--csv", table, "-k", 3], capsys)
    assert status == 0 and stdout == mspcfit.pca(train, 3) + "\n"


def test_score_from_csv_writes_statistics_windows_and_report(tmp_path, capsys, trained):
    doc, _ = trained
    test = faulty()
    table = write_table(tmp_path / "test.csv", test)
    out = tmp_path / "out"
    status, stdout, err = run(["score", "--document", doc, "--csv", table, "--out", out],
                              capsys)
    assert status == 0, err
    model = mspcmon.from_document(doc.read_text(encoding="utf-8"))
    expected = model.score(test)
    flags = model.alarms(test, level="99")
    header, rows = read_scores(out / "scores.csv")
    assert header[:6] == ["time", "T2", "Q", "phi95", "phi99", "estimated"]
    assert [r[0] for r in rows] == ["2024-01-01 %02d:%02d:00" % divmod(i, 60)
                                    for i in range(len(test))]
    for c, key in enumerate(["T2", "Q", "phi95", "phi99"]):
        np.testing.assert_array_equal([float(r[c + 1]) for r in rows], expected[key])
    for c, key in enumerate(["T2", "Q", "phi"]):
        assert [r[6 + c] == "1" for r in rows] == list(flags[key])

    # The fault is one window, and B (the variable pushed) explains it.
    lines = [row for row in stdout.splitlines() if re.match(r"\s+\d+\s", row)]
    fault_lines = [row.split() for row in lines if "02:19:00" in row]
    assert len(fault_lines) == 1, stdout
    number, _, first, _, last, span, alarm_rows, top = fault_lines[0][:8]
    assert (first, last, span, alarm_rows, top) == ("02:00:00", "02:19:00", "20", "20", "B")

    # The page embeds every PNG written beside it.
    page = (out / "report.html").read_text(encoding="utf-8")
    embedded = [base64.b64decode(e) for e in
                re.findall(r'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', page)]
    pngs = sorted(p.name for p in out.iterdir() if p.suffix == ".png")
    assert {"t2.png", "q.png", "phi.png", "window_1.png"} <= set(pngs)
    assert len(embedded) == len(pngs)
    assert sorted(embedded) == sorted((out / p).read_bytes() for p in pngs)


def test_score_window_rule_options(tmp_path, capsys, trained):
    doc, _ = trained
    table = write_table(tmp_path / "test.csv", faulty(), stamps=False)
    # The fault holds 20 alarm rows: a window needing 21 is no window.
    status, stdout, _ = run(["score", "--document", doc, "--csv", table, "--out",
                             tmp_path / "out", "--index", "Q", "--min-rows", 21,
                             "--no-report"], capsys)
    assert status == 0
    assert not any("120" in row.split()[1:2] for row in stdout.splitlines()[2:])
    assert not (tmp_path / "out" / "report.html").exists()
    header, rows = read_scores(tmp_path / "out" / "scores.csv")
    assert header[0] == "row" and rows[-1][0] == str(len(rows) - 1)


def test_score_rows_with_gaps_are_estimated(tmp_path, capsys, trained):
    doc, _ = trained
    test = plant(seed=9)[:50]
    test[10, 3] = np.nan
    test[11, :] = np.nan
    table = write_table(tmp_path / "gaps.csv", test)
    status, _, err = run(["score", "--document", doc, "--csv", table, "--out",
                          tmp_path / "out", "--no-report"], capsys)
    assert status == 0, err
    _, rows = read_scores(tmp_path / "out" / "scores.csv")
    assert rows[10][5] == "1" and rows[9][5] == "0"
    assert rows[11][1] == "nan" and rows[11][6:] == ["0", "0", "0"]


def bad_files(tmp_path, trained):
    doc, train = trained
    files = {
        "doc": doc,
        "good": write_table(tmp_path / "good.csv", train[:20]),
        "three": write_table(tmp_path / "three.csv", train[:20, :3], NAMES[:3]),
        "notjson": tmp_path / "notjson.json",
        "nomember": tmp_path / "nomember.json",
        "text": tmp_path / "text.csv",
        "inf": write_table(tmp_path / "inf.csv", np.where(np.eye(20, 4) > 0, np.inf,
                                                          train[:20])),
        "nan": write_table(tmp_path / "nan.csv", np.where(np.eye(20, 4) > 0, np.nan,
                                                          train[:20])),
    }
    files["notjson"].write_text("{not json", encoding="utf-8")
    document = json.loads(doc.read_text(encoding="utf-8"))
    del document["selectVec"]
    files["nomember"].write_text(json.dumps(document), encoding="utf-8")
    files["text"].write_text("A,B,C,D\n1,2,x,4\n", encoding="utf-8")
    return files


@pytest.mark.parametrize("argv, status, message", [
    (["score", "--document", "{notjson}", "--csv", "{good}"], 1, "notjson.json: not a model"),
    (["score", "--document", "{nomember}", "--csv", "{good}"], 1, "selectVec"),
    (["score", "--document", "{missing}", "--csv", "{good}"], 1, "cannot read the document"),
    (["score", "--document", "{doc}", "--csv", "{three}"], 1,
     "the document's model has 4 variables, the data 3 columns (A, B, C)"),
    (["score", "--document", "{doc}", "--csv", "{text}"], 1, "line 2, column 'C': 'x'"),
    (["score", "--document", "{doc}", "--csv", "{inf}"], 1, "the data cannot be scored: "),
    (["score", "--document", "{doc}", "--csv", "{good}", "--out", "{doc}"], 1,
     "cannot write the results"),
    (["fit", "--csv", "{nan}", "-k", "2"], 1, "nan.csv, line 2, column 'A': a missing sample"),
    (["fit", "--csv", "{good}", "-k", "9"], 1, "k = 9"),
    (["score", "--document", "{doc}"], 2, "give --csv FILE, or all of"),
    (["score", "--document", "{doc}", "--csv", "{good}", "--points", "A"], 2, "not both"),
    (["score", "--document", "{doc}", "--points", "A,B,C,D", "--time", "x,y"], 2, "all of"),
    (["score", "--document", "{doc}", "--csv", "{good}", "--min-rows", "0"], 2,
     "--min-rows must be at least 1"),
])
def test_errors_are_one_line(tmp_path, capsys, trained, argv, status, message):
    files = bad_files(tmp_path, trained)
    files["missing"] = tmp_path / "missing.json"
    argv = [a.format(**files) for a in argv]
    if argv[0] == "score" and "--out" not in argv:
        argv += ["--out", str(tmp_path / "out")]
    try:
        got = cli.main(argv)
    except SystemExit as exit:
        got = exit.code
    _, err = capsys.readouterr()
    assert got == status
    assert message in err
    if status == 1:
        assert err.count("\n") == 1 and "Traceback" not in err
        assert err.startswith("python -m mspcmon %s: error: " % argv[0])


def test_module_entry_exits_without_traceback(tmp_path):
    missing = tmp_path / "none.json"
    done = subprocess.Popen([sys.executable, "-m", "mspcmon", "score", "--document",
                             str(missing), "--csv", str(missing)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)
    out, err = done.communicate(timeout=60)
    assert done.returncode == 1 and out == ""
    assert err.strip().count("\n") == 0 and "cannot read the document" in err


SPAN = "2024-01-01 00:00:00,2024-01-01 02:09:00"  # ends on the fault's 10 rows
SPAN2 = "2024-01-01 03:00:00,2024-01-01 03:09:00"


@pytest.fixture
def plant_service(history_service, monkeypatch, trained):
    """Our service holding the faulty test rows one a minute from 00:00."""
    test = faulty()[:130]
    rows = [("2024-01-01 %02d:%02d:00" % divmod(i, 60),) + tuple(r) for i, r in enumerate(test)]
    rows += [("2024-01-01 03:%02d:00" % i,) + tuple(test[i]) for i in range(10)]
    service = history_service(csv_text(NAMES, rows))
    service.configure(monkeypatch)
    return service, test


def test_score_from_the_history_service(tmp_path, capsys, trained, plant_service):
    doc, _ = trained
    _, test = plant_service
    status, stdout, err = run(["score", "--document", doc, "--points", ",".join(NAMES),
                               "--time", SPAN + ";" + SPAN2, "--interval", 60000,
                               "--out", tmp_path / "out"], capsys)
    assert status == 0, err
    assert err == ""  # no progress bar when stderr is no terminal
    _, rows = read_scores(tmp_path / "out" / "scores.csv")
    assert [r[0] for r in rows[:2]] == ["2024-01-01 00:00:00", "2024-01-01 00:01:00"]
    assert rows[129][0] == "2024-01-01 02:09:00" and rows[130][0] == "2024-01-01 03:00:00"
    assert len(rows) == 140 and rows[-1][0] == "2024-01-01 03:09:00"
    fetched = mspcfit.get_history_value(",".join(NAMES), SPAN + ";" + SPAN2, 60000)
    model = mspcmon.from_document(doc.read_text(encoding="utf-8"))
    np.testing.assert_array_equal([float(r[2]) for r in rows], model.score(fetched)["Q"])
    assert "2024-01-01 02:00:00  2024-01-01 02:09:00" in stdout and (tmp_path / "out" / "report.html").exists()


def test_unknown_point_is_named(tmp_path, capsys, trained, plant_service):
    doc, _ = trained
    status, _, err = run(["score", "--document", doc, "--points", "A,B,NOPE,D", "--time",
                          SPAN, "--interval", 60000, "--out", tmp_path / "out"], capsys)
    assert status == 1
    assert err.startswith("python -m mspcmon score: error: point 'NOPE': ")
    assert err.count("\n") == 1


def test_progress_on_a_terminal(tmp_path, capsys, trained, plant_service, monkeypatch):
    doc, _ = trained
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    status, _, err = run(["score", "--document", doc, "--points", ",".join(NAMES), "--time",
                          SPAN, "--interval", 60000, "--out", tmp_path / "out",
                          "--no-report"], capsys)
    assert status == 0
    assert err.split("\r")[-1] == "fetching [" + "#" * 30 + "] 4/4 points\n"
    assert err.count("\r") == 4


def test_choose_k_prints_the_table_and_the_suggestion(tmp_path, capsys):
    train = plant()
    table = write_table(tmp_path / "train.csv", train, stamps=False)
    status, stdout, err = run(["choose-k", "--csv", table], capsys)
    assert status == 0 and err == ""
    lines = stdout.splitlines()
    rows = [row.split() for row in lines[1:-1]]
    assert [int(r[0]) for r in rows] == [1, 2, 3, 4]
    # Explained shares: the eigenvalues of the standardised covariance.
    z = (train - train.mean(0)) / train.std(0)
    eigenvalues = np.sort(np.linalg.eigvalsh(np.cov(z.T)))[::-1]
    np.testing.assert_allclose([float(r[1]) for r in rows],
                               100 * eigenvalues / eigenvalues.sum(), atol=0.006)
    np.testing.assert_allclose([float(r[2]) for r in rows],
                               100 * np.cumsum(eigenvalues) / eigenvalues.sum(), atol=0.006)
    assert rows[-1][3] == "-"
    suggested = mspcmon.choose_k(train)["suggested_k"]
    assert lines[-1].startswith("suggested k = %d: " % suggested)
    assert [r[0] for r in rows if "suggested" in r] == [str(suggested)]


def test_choose_k_refuses_a_bad_table(tmp_path, capsys):
    table = tmp_path / "short.csv"
    table.write_text("a,b\n1,2\n2,1\n", encoding="utf-8")
    status, _, err = run(["choose-k", "--csv", table], capsys)
    assert status == 1 and err.count("\n") == 1 and "short.csv: " in err


def with_blank_lines(path):
    """The table at `path` with blank lines: after the header, inside, at the end."""
    lines = path.read_text(encoding="utf-8").splitlines(True)
    blanked = path.parent / ("blank_" + path.name)
    blanked.write_text(lines[0] + "\n" + "".join(lines[1:5]) + "  \n" + "".join(lines[5:])
                       + "\n\n", encoding="utf-8")
    return blanked


@pytest.mark.parametrize("command", [
    ["fit", "-k", 2],
    ["choose-k"],
    ["score", "--document", "{doc}", "--no-report", "--out", "{out}"],
])
def test_blank_lines_are_skipped(tmp_path, capsys, trained, command):
    doc, train = trained
    table = write_table(tmp_path / "train.csv", train)
    argv = [str(a).format(doc=doc, out=tmp_path / "out") for a in command]
    status, plain, err = run([argv[0], "--csv", table] + argv[1:], capsys)
    assert status == 0, err
    status, blanked, err = run([argv[0], "--csv", with_blank_lines(table)] + argv[1:], capsys)
    assert status == 0, err
    assert blanked.replace("blank_train.csv", "train.csv") == plain


# A cell that pandas' reader refuses and float() reads: the exact path.
@pytest.mark.parametrize("odd_cell", [None, "1_000"], ids=["fast path", "exact path"])
def test_table_values_read_as_float_reads_them(tmp_path, odd_cell):
    rng = np.random.default_rng(3)
    values = rng.normal(size=(50, 3)) * 10.0 ** rng.integers(-8, 8, size=(50, 3))
    cells = [[repr(float(v)) for v in row] for row in values]
    cells[0] = ["1e5", " 2.5", "-0"]
    cells[1] = ["", "nan", "  "]
    if odd_cell is not None:
        cells[40][1] = odd_cell
    stamps = ["2024-01-01 00:%02d:00" % i for i in range(49)] + ["zweite Stunde \u00e9"]
    path = tmp_path / "table.csv"
    path.write_text("time,A,\"B, C\",D\n" + "".join(
        "%s,%s\n" % (stamp, ",".join(row)) for stamp, row in zip(stamps, cells)),
        encoding="utf-8")
    table = tables.read_table(path)
    assert table.names == ["A", "B, C", "D"]
    assert list(table.stamps) == stamps and table.stamps[49] == stamps[49]
    expected = [[float(c) if c.strip() else np.nan for c in row] for row in cells]
    np.testing.assert_array_equal(table.values, expected)
    assert table.values.dtype == np.float64 and table.values.flags.c_contiguous


@pytest.mark.parametrize("text, message", [
    ("A,B\n1,2\n3\n", "line 3: 1 cells, expected 2 as in the header"),
    ("A,B\n1,2\n\n3,4,5\n", "line 4: 3 cells, expected 2 as in the header"),
    ("A,B\n1,2\n\n3,x\n", "line 4, column 'B': 'x' is not a number"),
    ("time,A,B\nt0,1,2\n\nt1,0x10,2\n", "line 4, column 'A': '0x10' is not a number"),
    ("A,B\n1,2\n,\n3,1e5e5\n", "line 4, column 'B': '1e5e5' is not a number"),
    ("\n\n", "the file is empty; expected a header of column names"),
    # pandas' reader takes a column of these as 1.0 and 0.0; float() refuses them
    ("A,B\n1,True\n3,false\n", "line 2, column 'B': 'True' is not a number"),
    ("A,B\nFALSE,2\nTrue,4\n", "line 2, column 'A': 'FALSE' is not a number"),
    ("time,A,B\nt0,1,2\n\nt1,3, TRUE\n", "line 4, column 'B': ' TRUE' is not a number"),
    ("time,A,B\nt0,1,\nt1,3,tRuE\n", "line 3, column 'B': 'tRuE' is not a number"),
])
def test_table_errors_name_the_line_and_cell(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(tables.TableError) as caught:
        tables.read_table(path)
    assert str(caught.value) == "%s%s%s" % (path, ", " if "line" in message else ": ", message)


def deep_document(path):
    path.write_text("[" * 100000 + "]" * 100000, encoding="utf-8")
    return path


def huge_member(path, doc):
    document = json.loads(doc.read_text(encoding="utf-8"))
    document["Train_X_mean"][0] = 10 ** 400
    path.write_text(json.dumps(document), encoding="utf-8")
    return path


def huge_request(path):
    path.write_text('{"Train_Data": {"points": "A,B", "time": "2024-01-01 00:00:00,'
                    '2024-01-01 01:00:00", "interval": 1%s}, "Hyper_para": {"percent": 1}}'
                    % ("0" * 400), encoding="utf-8")
    return path


def no_memory(*args, **kwargs):
    raise MemoryError()


@pytest.mark.parametrize("case, message", [
    ("deep document", "deep.json: not a model document: nested more deeply"),
    ("huge member", "huge.json: not a model document: int too large to convert to float"),
    ("deep request", "deep_request.json: not JSON that can be read: nested more deeply"),
    ("huge request", "Train_Data.interval: 1000"),
    ("no memory", "out of memory"),
])
def test_every_failure_is_one_line(tmp_path, capsys, trained, monkeypatch, case, message):
    doc, train = trained
    table = write_table(tmp_path / "good.csv", train[:20])
    out = str(tmp_path / "out")
    argv = {
        "deep document": ["score", "--document", deep_document(tmp_path / "deep.json"),
                          "--csv", table, "--out", out],
        "huge member": ["score", "--document", huge_member(tmp_path / "huge.json", doc),
                        "--csv", table, "--out", out],
        "deep request": ["check-request", deep_document(tmp_path / "deep_request.json")],
        "huge request": ["check-request", huge_request(tmp_path / "huge_request.json")],
        "no memory": ["fit", "--csv", table, "-k", 2],
    }[case]
    if case == "no memory":
        monkeypatch.setattr(tables, "_parse_fast", no_memory)
    status, out, err = run(argv, capsys)
    assert status == 1
    assert message in out + err
    assert "Traceback" not in err and err.count("\n") <= 1


def test_score_scores_each_row_once(tmp_path, capsys, trained, monkeypatch):
    doc, _ = trained
    table = write_table(tmp_path / "test.csv", faulty())
    calls = []
    score = mspcmon.Model.score

    def counted(self, X):
        calls.append(len(X))
        return score(self, X)

    monkeypatch.setattr(mspcmon.Model, "score", counted)
    status, _, err = run(["score", "--document", doc, "--csv", table, "--out",
                          tmp_path / "out", "--no-report"], capsys)
    assert status == 0, err
    assert calls == [len(faulty())]


@pytest.fixture
def named(tmp_path, capsys):
    """(document path, training matrix) of a 2-component model that `fit`
    wrote with its companion (the variable names of the table's header)."""
    train = plant()
    doc = tmp_path / "named.json"
    status, _, err = run(["fit", "--csv", write_table(tmp_path / "train.csv", train), "-k", 2,
                          "--out", doc], capsys)
    assert status == 0, err
    return doc, train


def order_statistic(values, level):
    """The calibrated limit: the value of rank ceil(p (m + 1)) among m."""
    values = np.sort(values)
    return values[int(np.ceil(float(level) / 100 * (len(values) + 1))) - 1]


@pytest.mark.parametrize("explicit", [False, True], ids=["companion beside", "--limits"])
def test_calibrate_then_score_with_the_calibrated_limits(tmp_path, capsys, named, explicit):
    doc, _ = named
    normal = plant(rows=400, seed=11)
    extra = ["--out", tmp_path / "limits.json"] if explicit else []
    status, stdout, err = run(["calibrate", "--document", doc, "--csv",
                               write_table(tmp_path / "normal.csv", normal)] + extra, capsys)
    assert status == 0, err
    written = tmp_path / ("limits.json" if explicit else "named.companion.json")
    assert "calibrated limits %s (400 rows of " % written in stdout

    model = mspcmon.from_document(doc.read_text(encoding="utf-8"))
    stats = model.score(normal)
    limits = {"T2": order_statistic(stats["T2"], "99"), "Q": order_statistic(stats["Q"], "99")}
    limits["phi"] = order_statistic(stats["Q"] / limits["Q"] + stats["T2"] / limits["T2"], "99")

    test = faulty()
    argv = ["score", "--document", doc, "--csv", write_table(tmp_path / "test.csv", test),
            "--out", tmp_path / "out", "--no-report"]
    status, stdout, err = run(argv + (["--limits", written] if explicit else []), capsys)
    assert status == 0, err
    assert "limits           calibrated on 400 rows of normal data (%s)" % written in stdout
    header, rows = read_scores(tmp_path / "out" / "scores.csv")
    scored = model.score(test)
    for c, index in enumerate(["T2", "Q", "phi"]):
        value = scored["phi99"] if index == "phi" else scored[index]
        statistic = value if index != "phi" else (scored["Q"] / limits["Q"]
                                                   + scored["T2"] / limits["T2"])
        assert [r[6 + c] == "1" for r in rows] == list(statistic > limits[index])


def test_score_without_calibration_says_it_uses_the_document(tmp_path, capsys, trained):
    doc, _ = trained
    status, stdout, err = run(["score", "--document", doc, "--csv",
                               write_table(tmp_path / "test.csv", faulty()), "--out",
                               tmp_path / "out", "--no-report"], capsys)
    assert status == 0, err
    assert "limits           the document's (%s)" % doc in stdout


def test_calibrate_needs_99_rows(tmp_path, capsys, named):
    doc, _ = named
    status, _, err = run(["calibrate", "--document", doc, "--csv",
                          write_table(tmp_path / "few.csv", plant(rows=98, seed=3))], capsys)
    assert status == 1 and err.count("\n") == 1 and "few.csv: cannot calibrate: " in err


def assert_reordered_by_name(tmp_path, capsys, doc, test, names, order):
    """score of `test` with its columns in `order` (header too) gives the
    statistics of `test` in the model's order, and says it reordered."""
    table = write_table(tmp_path / "swapped.csv", test[:, order], [names[c] for c in order])
    status, stdout, err = run(["score", "--document", doc, "--csv", table, "--out",
                               tmp_path / "out", "--no-report"], capsys)
    assert status == 0, err
    assert "matched by name and reordered to the model's order" in stdout
    _, rows = read_scores(tmp_path / "out" / "scores.csv")
    model = mspcmon.from_document(doc.read_text(encoding="utf-8"))
    np.testing.assert_array_equal([float(r[2]) for r in rows], model.score(test)["Q"])


def test_score_matches_the_columns_by_name(tmp_path, capsys, named):
    assert_reordered_by_name(tmp_path, capsys, named[0], faulty(), NAMES, [3, 1, 0, 2])


@pytest.mark.parametrize("names, words", [
    (["A", "B", "C", "E"], "missing: 'D'; not variables of the model: 'E'"),
    (["A", "B", "C"], "missing: 'D'"),
])
def test_score_refuses_columns_the_model_does_not_have(tmp_path, capsys, named, names, words):
    doc, _ = named
    table = write_table(tmp_path / "bad.csv", faulty()[:, :len(names)], names)
    status, _, err = run(["score", "--document", doc, "--csv", table, "--out",
                          tmp_path / "out", "--no-report"], capsys)
    assert status == 1 and err.count("\n") == 1
    assert words in err


@pytest.mark.parametrize("k, words", [(0, "k = 0: the model has no T2 (no components)"),
                                      (4, "k = n = 4: the model has no Q (no residual space)")])
def test_fit_and_score_warn_of_a_missing_statistic(tmp_path, capsys, k, words):
    # Independent columns: every eigenvalue stays clear of the document's rounding.
    table = write_table(tmp_path / "train.csv", np.random.default_rng(5).normal(size=(200, 4)))
    doc = tmp_path / "model.json"
    status, _, err = run(["fit", "--csv", table, "-k", k, "--out", doc], capsys)
    assert status == 0, err
    assert err == "python -m mspcmon fit: warning: %s" % words + err.split(words, 1)[1]
    assert err.count("\n") == 1
    status, _, err = run(["score", "--document", doc, "--csv", table, "--out",
                          tmp_path / "out", "--no-report"], capsys)
    assert status == 0, err
    assert err.startswith("python -m mspcmon score: warning: " + words)


def test_points_are_matched_by_name_before_fetching(tmp_path, capsys, named, plant_service):
    doc, _ = named
    service, _ = plant_service
    status, stdout, err = run(["score", "--document", doc, "--points", "B,A,D,C", "--time",
                               SPAN, "--interval", 60000, "--out", tmp_path / "out",
                               "--no-report"], capsys)
    assert status == 0, err
    assert "matched by name and reordered to the model's order" in stdout
    _, rows = read_scores(tmp_path / "out" / "scores.csv")
    fetched = mspcfit.get_history_value(",".join(NAMES), SPAN, 60000)
    model = mspcmon.from_document(doc.read_text(encoding="utf-8"))
    np.testing.assert_array_equal([float(r[2]) for r in rows], model.score(fetched)["Q"])

    requests_before = service.log().count("GetSamplingValueArrayFloat")
    status, _, err = run(["score", "--document", doc, "--points", "A,B,C,X", "--time", SPAN,
                          "--interval", 60000, "--out", tmp_path / "out"], capsys)
    assert status == 1 and "missing: 'D'; not variables of the model: 'X'" in err
    assert service.log().count("GetSamplingValueArrayFloat") == requests_before


TEP_NAMES = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]


def tep_set(name):
    """A Tennessee Eastman run (the shared data beside the repository), one
    row per instant; skips the test when the data is absent."""
    from repo_paths import REPO
    for root in (REPO.parent, REPO.parent.parent, pathlib.Path("/work")):
        path = root / "shared" / "data" / "tep" / (name + ".dat")
        if path.is_file():
            data = np.loadtxt(str(path))
            return data.T if data.shape[0] == len(TEP_NAMES) else data
    pytest.skip("the Tennessee Eastman set is not beside the repository")


def test_tep_columns_swapped_are_matched_by_name(tmp_path, capsys):
    train, test = tep_set("d00"), tep_set("d06_te")
    doc = tmp_path / "tep.json"
    status, _, err = run(["fit", "--csv", write_table(tmp_path / "d00.csv", train, TEP_NAMES),
                          "-k", 11, "--out", doc], capsys)
    assert status == 0, err
    # XMEAS(1) and XMV(10) trade places, header and data alike.
    a, b = TEP_NAMES.index("XMEAS(1)"), TEP_NAMES.index("XMV(10)")
    order = list(range(len(TEP_NAMES)))
    order[a], order[b] = b, a
    assert_reordered_by_name(tmp_path, capsys, doc, test, TEP_NAMES, order)
    # Renamed, the column is refused by name.
    renamed = write_table(tmp_path / "renamed.csv", test,
                          ["XMEAS(1)x"] + TEP_NAMES[1:])
    status, _, err = run(["score", "--document", doc, "--csv", renamed, "--out",
                          tmp_path / "out", "--no-report"], capsys)
    assert status == 1 and "missing: 'XMEAS(1)'; not variables of the model: 'XMEAS(1)x'" \
        in err


@pytest.mark.parametrize("share", ["0.5", "0.9", "0.999", "1"])
def test_choose_k_by_share_of_variance(tmp_path, capsys, share):
    train = plant()
    table = write_table(tmp_path / "train.csv", train, stamps=False)
    status, stdout, err = run(["choose-k", "--csv", table, "--explained", share], capsys)
    assert status == 0, err
    z = (train - train.mean(0)) / train.std(0)
    eigenvalues = np.sort(np.linalg.eigvalsh(np.cov(z.T)))[::-1]
    cumulative = np.cumsum(eigenvalues) / eigenvalues.sum()
    wanted = int(np.argmax(cumulative >= float(share) - 1e-12)) + 1
    lines = stdout.splitlines()
    assert [r.split()[0] for r in lines[1:-1] if "suggested" in r] == [str(wanted)]
    assert lines[-1].startswith("suggested k = %d: " % wanted)


def test_choose_k_refuses_a_share_outside_0_to_1(tmp_path, capsys):
    table = write_table(tmp_path / "train.csv", plant(), stamps=False)
    status, _, err = run(["choose-k", "--csv", table, "--explained", "1.5"], capsys)
    assert status == 1 and err.count("\n") == 1 and "explained is 1.5" in err
