"""Tables as plant historians export them: other separators and decimal
marks, a named column of instants, a units row, quality texts and
sentinels read as missing. Each case is a small file whose values are
written out by hand."""
import csv
import json

import numpy as np
import pytest

from mspcmon import cli, tables
from repo_paths import TEP

NAN = float("nan")


def write(tmp_path, text, name="export.csv"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return path


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("text, options, names, stamps, values", [
    ("time;A;B\n2024-01-01 00:00:00;1,5;-2\n2024-01-01 00:01:00;3e2;0,25\n",
     dict(sep=";", decimal=","), ["A", "B"], ["2024-01-01 00:00:00", "2024-01-01 00:01:00"],
     [[1.5, -2.0], [300.0, 0.25]]),
    ("A\tB\n1.5\t2\n", dict(sep="\t"), ["A", "B"], None, [[1.5, 2.0]]),
    ("Timestamp,A,B\n2024-01-07 00:00:00,1,2\n", {}, ["A", "B"], ["2024-01-07 00:00:00"],
     [[1.0, 2.0]]),
    (" Date Time ,A\nt0,1\n", {}, ["A"], ["t0"], [[1.0]]),
    ("DATETIME,A\nt0,1\n", {}, ["A"], ["t0"], [[1.0]]),
    ("A,When,B\n1,t0,2\n3,t1,4\n", dict(time_column="When"), ["A", "B"], ["t0", "t1"],
     [[1.0, 2.0], [3.0, 4.0]]),
    ("time,A,B\n,degC,kPa\nt0,1,2\n", dict(units_row=True), ["A", "B"], ["t0"], [[1.0, 2.0]]),
    ("time,A,B\nt0,Bad Input,2\nt1,1, I/O Timeout\nt2,Shutdown,3\n",
     dict(na_values=["Bad Input", "I/O Timeout", "Shutdown"]), ["A", "B"], ["t0", "t1", "t2"],
     [[NAN, 2.0], [1.0, NAN], [NAN, 3.0]]),
    ("A,B\n-9999,2\n1,-9999.0\n-9999.5,-9.999e3\n", dict(na_values=["-9999"]), ["A", "B"], None,
     [[NAN, 2.0], [1.0, NAN], [-9999.5, NAN]]),
    ("A;B\nBad Input;1,5\n", dict(sep=";", decimal=",", na_values=["Bad Input"]), ["A", "B"],
     None, [[NAN, 1.5]]),
], ids=["semicolons and decimal commas", "tabs", "Timestamp", "Date Time", "DATETIME",
        "--time-column", "units row skipped", "quality texts", "a sentinel number",
        "all at once"])
def test_exports_are_read_with_their_options(tmp_path, text, options, names, stamps, values):
    table = tables.read_table(write(tmp_path, text), tables.ReadOptions(**options))
    assert table.names == names
    assert (None if table.stamps is None else list(table.stamps)) == stamps
    np.testing.assert_array_equal(table.values, values)


@pytest.mark.parametrize("text, options, message", [
    ("time;A;B\n2024-01-01 00:00:00;1,5;2\n", {},
     "line 1: the header is one cell holding 2 ';': the file looks semicolon-separated; "
     "read it with --sep ';' (and --decimal ',' when its numbers have decimal commas)"),
    ("time;A;B\n2024-01-01 00:00:00;1,5;2\n", dict(sep=";"),
     "line 2, column 'A': '1,5' is not a number; it looks like a decimal comma: read the "
     "file with --decimal ','"),
    ("time,A,B\n,degC,kPa\nt0,1,2\n", {},
     "line 2: the line looks like a units row ('degC', 'kPa'); skip it with --units-row, or "
     "delete the line"),
    ("Zeit,A\n2024-01-07 00:00:00,1\n", {},
     "line 2, column 'Zeit': '2024-01-07 00:00:00' is not a number; it looks like a time "
     "stamp: name the column of instants with --time-column"),
    ("time,A,B\nt0,1,2\nt1,Bad Input,2\n", {},
     "line 3, column 'A': 'Bad Input' is not a number; if it marks a missing sample, read it "
     "as one with --na-values 'Bad Input'"),
    ("time,A,B\nt0,1,2\n", dict(time_column="When"),
     "line 1: no column 'When' for the instants (--time-column); the header names 'time', "
     "'A', 'B'"),
    ("A,B\n1,2\n3;4\n", {},
     "line 3: 1 cells, expected 2 as in the header; the line holds ';': read a "
     "semicolon-separated file with --sep ';'"),
    ("A;B\n1.5;2\n", dict(sep=";", decimal=","),
     "line 2, column 'A': '1.5' is not a number"),
], ids=["semicolons", "decimal comma", "units row", "a stamp column of another name",
        "a quality text", "no such time column", "a semicolon line", "a point under ','"])
def test_exports_are_refused_with_the_cause_and_the_fix(tmp_path, text, options, message):
    path = write(tmp_path, text)
    with pytest.raises(tables.TableError) as caught:
        tables.read_table(path, tables.ReadOptions(**options))
    assert str(caught.value) == "%s, %s" % (path, message)


@pytest.mark.parametrize("options, words", [
    (dict(sep=",", decimal=","), "the separator and the decimal mark are both ','"),
    (dict(sep=";;"), "the separator must be one character"),
    (dict(decimal="'"), "the decimal mark must be '.' or ','"),
])
def test_bad_read_options_are_refused(options, words):
    with pytest.raises(ValueError, match=words):
        tables.ReadOptions(**options)


def plant_text(rows=120, seed=5, sep=",", decimal="."):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(rows, 2))
    values = np.column_stack([base[:, 0], base[:, 0] + 0.1 * base[:, 1],
                              rng.normal(size=rows), base[:, 1] * 3.0])
    lines = ["Timestamp" + sep + sep.join(["A", "B", "C", "D"])]
    for i, row in enumerate(values):
        cells = [repr(float(v)).replace(".", decimal) for v in row]
        lines.append("2024-01-01 %02d:%02d:00%s%s" % (i // 60, i % 60, sep, sep.join(cells)))
    return "\n".join(lines) + "\n", values


def test_fit_of_a_european_export_equals_the_fit_of_its_comma_form(tmp_path, capsys):
    comma, _ = plant_text()
    european, _ = plant_text(sep=";", decimal=",")
    plain = write(tmp_path, comma, "comma.csv")
    other = write(tmp_path, european, "european.csv")
    status, _, err = run(["fit", "--csv", plain, "-k", 2, "--out", tmp_path / "a.json"], capsys)
    assert status == 0, err
    status, _, err = run(["fit", "--csv", other, "-k", 2, "--out", tmp_path / "b.json",
                          "--sep", ";", "--decimal", ","], capsys)
    assert status == 0, err
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def test_score_says_how_many_rows_were_estimated(tmp_path, capsys):
    text, _ = plant_text()
    status, _, err = run(["fit", "--csv", write(tmp_path, text, "train.csv"), "-k", 2, "--out",
                          tmp_path / "m.json"], capsys)
    assert status == 0, err
    lines = text.splitlines()
    lines[3] = lines[3].rsplit(",", 1)[0] + ",Bad Input"        # row 2: one gap
    lines[6] = lines[6].rsplit(",", 2)[0] + ",-9999,"          # row 5: two gaps
    lines[9] = lines[9].split(",")[0] + ",,,,"                  # row 8: no sample at all
    scored = write(tmp_path, "\n".join(lines) + "\n", "test.csv")
    argv = ["score", "--document", tmp_path / "m.json", "--csv", scored, "--no-report",
            "--out", tmp_path / "out"]
    status, _, err = run(argv, capsys)
    assert status == 1 and "--na-values 'Bad Input'" in err
    status, out, err = run(argv + ["--na-values", "Bad Input", "--na-values=-9999"], capsys)
    assert status == 0, err
    assert ("estimated rows   2 of 120 rows miss a sample (an empty cell or one read as "
            "missing): their statistics are estimated from the variables present; 1 rows "
            "have no sample at all and are not scored (nan)") in out.splitlines()


def test_fit_names_the_line_and_column_of_a_gap(tmp_path, capsys):
    text, _ = plant_text()
    lines = text.splitlines()
    cells = lines[7].split(",")
    cells[3] = ""
    lines[7] = ",".join(cells)
    path = write(tmp_path, "\n".join(lines) + "\n", "gap.csv")
    status, _, err = run(["fit", "--csv", path, "-k", 2], capsys)
    assert status == 1
    assert ("gap.csv, line 8, column 'C': a missing sample (an empty cell or one read as "
            "missing); a fit needs complete rows: 1 cells on 1 rows are missing") in err


def stamped(rows, order=None, repeat=None):
    """A 120-row export (plant_text) with its data lines in `order` and the
    data lines `repeat` written twice (each right after itself)."""
    text, _ = plant_text()
    header, *lines = text.splitlines()
    if order is not None:
        lines = [lines[i] for i in order]
    if repeat:
        for i in sorted(repeat, reverse=True):
            lines.insert(i + 1, lines[i])
    return header + "\n" + "\n".join(lines) + "\n"


def reversed_rows(first, last):
    order = list(range(120))
    order[first:last + 1] = order[first:last + 1][::-1]
    return order


@pytest.mark.parametrize("text, message", [
    (stamped(120, repeat=[10, 40]),
     "2 rows repeat an earlier row's instant (lines 13, 44)"),
    (stamped(120, order=reversed_rows(50, 75)),
     "25 rows go back in time from the row above (lines 53, 54, 55, 56, 57 and 20 more)"),
], ids=["duplicated stamps", "rows 50-75 reversed"])
@pytest.mark.parametrize("command", ["fit", "score", "calibrate"])
def test_stamps_out_of_order_are_refused_naming_the_lines(tmp_path, capsys, command, text,
                                                         message):
    clean, _ = plant_text()
    status, _, err = run(["fit", "--csv", write(tmp_path, clean, "train.csv"), "-k", 2, "--out",
                          tmp_path / "m.json"], capsys)
    assert status == 0, err
    path = write(tmp_path, text, "odd.csv")
    argv = {"fit": ["fit", "--csv", path, "-k", 2],
            "score": ["score", "--document", tmp_path / "m.json", "--csv", path, "--no-report",
                      "--out", tmp_path / "out"],
            "calibrate": ["calibrate", "--document", tmp_path / "m.json", "--csv", path,
                          "--out", tmp_path / "c.json"]}[command]
    status, _, err = run(argv, capsys)
    assert status == 1
    assert "odd.csv: the stamps are not in time order: %s; " % message in err
    assert "--sort-stamps" in err


def test_sort_stamps_scores_as_the_ordered_file(tmp_path, capsys):
    clean, _ = plant_text()
    status, _, err = run(["fit", "--csv", write(tmp_path, clean, "train.csv"), "-k", 2, "--out",
                          tmp_path / "m.json"], capsys)
    assert status == 0, err
    messy = write(tmp_path, stamped(120, order=reversed_rows(50, 75), repeat=[3]), "messy.csv")
    results = []
    for path, extra in ((tmp_path / "train.csv", []), (messy, ["--sort-stamps"])):
        out = tmp_path / ("out_" + path.stem)
        status, stdout, err = run(["score", "--document", tmp_path / "m.json", "--csv", path,
                                   "--no-report", "--out", out] + extra, capsys)
        assert status == 0, err
        results.append((stdout, (out / "scores.csv").read_bytes()))
    assert results[1][1] == results[0][1]
    assert ("stamps           120 rows sorted into time order (25 went back in time); dropped "
            "1 rows that repeat another row exactly (line 6)") in results[1][0].splitlines()


def test_sort_stamps_refuses_a_repeated_instant_with_other_values(tmp_path, capsys):
    text, _ = plant_text()
    lines = text.splitlines()
    stamp = lines[5].split(",")[0]
    lines.insert(9, stamp + ",1,2,3,4")
    path = write(tmp_path, "\n".join(lines) + "\n", "twice.csv")
    status, _, err = run(["fit", "--csv", path, "-k", 2, "--sort-stamps"], capsys)
    assert status == 1
    assert ("twice.csv: 1 rows repeat an earlier row's instant with other values (line 10): "
            "nothing tells which is right; delete the wrong ones") in err


def fitted(tmp_path, capsys, text=None):
    text = text if text is not None else plant_text()[0]
    train = write(tmp_path, text, "train.csv")
    status, _, err = run(["fit", "--csv", train, "-k", 2, "--out", tmp_path / "m.json"], capsys)
    assert status == 0, err
    return train


def with_cells(text, cells):
    """The table text with the cells {(data row, variable column): text}."""
    header, *lines = text.splitlines()
    for (row, column), cell in cells.items():
        parts = lines[row].split(",")
        parts[column + 1] = cell
        lines[row] = ",".join(parts)
    return header + "\n" + "\n".join(lines) + "\n"


def robust_range(column, k=20.0):
    median = np.median(column)
    spread = 1.4826 * np.median(np.abs(column - median))
    return median - k * spread, median + k * spread


@pytest.mark.parametrize("cells, extra, words", [
    ({(3, 1): "-9999", (8, 1): "-9999", (50, 1): "-9999"}, [],
     "column 'B': 3 values a sentinel (-9999) (lines 5, 10, 52)"),
    ({(7, 0): "1e30", (9, 2): "-1e+30"}, [],
     "column 'A': 1 values a sentinel (1e+30) (line 9); column 'C': 1 values a sentinel "
     "(-1e+30) (line 11)"),
    ({(4, 3): "-12345"}, ["--sentinels=-12345"], "column 'D': 1 values a sentinel (-12345)"),
    ({(20, 2): "60.0", (30, 2): "-75.5"}, [],
     "column 'C': 2 values far outside the column's robust range {low:.6g} to {high:.6g} "
     "(median +- 20 robust standard deviations) (lines 22, 32)"),
], ids=["-9999", "+-1e30", "a sentinel named", "far values"])
@pytest.mark.parametrize("command", ["fit", "calibrate"])
def test_screening_refuses_sentinels_and_far_values(tmp_path, capsys, command, cells, extra,
                                                    words):
    clean, values = plant_text()
    fitted(tmp_path, capsys, clean)
    odd = write(tmp_path, with_cells(clean, cells), "odd.csv")
    argv = (["fit", "--csv", odd, "-k", 2] if command == "fit" else
            ["calibrate", "--document", tmp_path / "m.json", "--csv", odd, "--out",
             tmp_path / "c.json"]) + extra
    status, _, err = run(argv, capsys)
    column = values[:, 2].copy()
    column[[20, 30]] = 60.0, -75.5
    low, high = robust_range(column)
    assert status == 1
    assert words.format(low=low, high=high) in err
    assert "--accept-outliers" in err
    status, out, err = run(argv + ["--accept-outliers"], capsys)
    assert status == 0, err
    assert "(--accept-outliers)" in out


def test_a_clean_table_is_not_screened_out(tmp_path, capsys):
    for name in ("d00.dat", "d00_te.dat"):
        matrix = np.loadtxt(TEP / name)
        matrix = matrix.T if matrix.shape[0] < matrix.shape[1] else matrix
        from mspcmon import screening
        assert screening.screen(matrix, ["x%d" % i for i in range(52)]) == []


def test_score_names_a_variable_in_kelvin(tmp_path, capsys):
    rng = np.random.default_rng(11)
    train_values = np.column_stack([rng.normal(size=200), rng.normal(size=200),
                                    80.0 + 0.5 * rng.normal(size=200)])
    lines = ["A,B,T"] + [",".join(repr(float(v)) for v in row) for row in train_values]
    fitted(tmp_path, capsys, "\n".join(lines) + "\n")
    test_values = train_values[:60].copy()
    test_values[:, 2] += 273.15
    path = write(tmp_path, "A,B,T\n" + "".join(",".join(repr(float(v)) for v in row) + "\n"
                                              for row in test_values), "kelvin.csv")
    out_dir = tmp_path / "out"
    status, out, err = run(["score", "--document", tmp_path / "m.json", "--csv", path,
                            "--out", out_dir], capsys)
    assert status == 0, err
    written_max = json.loads((tmp_path / "m.json").read_text("utf-8"))["Train_X_max"][2]
    assert written_max == pytest.approx(train_values[:, 2].max(), abs=0.0005)
    above = test_values[:, 2].max() - written_max
    assert above > 273.0
    assert ("  T: up to %.6g above its training maximum (%.6g) on 60 rows (100.0 %% of rows)"
            % (above, written_max)) in out.splitlines()
    assert "A:" not in out and "B:" not in out
    with open(str(out_dir / "ranges.csv"), encoding="utf-8") as handle:
        rows = list(csv.reader(handle))
    assert rows[0][:3] == ["variable", "train_min", "train_max"]
    assert rows[-1][0] == "T" and float(rows[-1][7]) == pytest.approx(above, rel=1e-12)
    assert float(rows[-1][5]) == 1.0
    assert "Values outside the training range" in (out_dir / "report.html").read_text("utf-8")
    header = (out_dir / "scores.csv").read_text("utf-8").splitlines()[0]
    assert header == "row,T2,Q,phi95,phi99,estimated,alarm_T2_99,alarm_Q_99,alarm_phi_99"


def test_scoring_the_training_rows_says_nothing_new(tmp_path, capsys):
    train = fitted(tmp_path, capsys)
    status, out, err = run(["score", "--document", tmp_path / "m.json", "--csv", train,
                            "--no-report", "--out", tmp_path / "out"], capsys)
    assert status == 0, err
    assert "outside" not in out and "estimated rows" not in out and "stamps " not in out
    assert not (tmp_path / "out" / "ranges.csv").exists()


TEN_PROBLEMS = """Timestamp,A,B,C,D,E,E
,degC,kPa,%,m3/h,bar,bar
2024-01-01 00:00:00,1.0,2.0,3.0,4.0,5,5
2024-01-01 00:01:00,1.1,Bad Input,3.1,4.1,5,5
2024-01-01 00:02:00,1.2,2.2,"3,5",4.2,5,5
2024-01-01 00:03:00,1.3,2.3,3.3,True,5,5
2024-01-01 00:04:00,1.4,2.4,,4.4,5,5
2024-01-01 00:04:00,1.5,2.5,3.5,4.5,5,5
2024-01-01 00:03:30,1.6,2.6,3.6,4.6,5,5
2024-01-01 00:07:00,-9999,2.7,3.7,4.7,5,5
2024-01-01 00:08:00,1.8,2.8,3.8,4.8,5,5,6
2024-01-01 00:09:00,1.9,2.9,3.9,1e6,5,5
2024-01-01 00:10:00,2.0,3.0,4.0,4.9,5,5
2024-01-01 00:11:00,2.1,3.1,4.1,5.0,5,5
2024-01-01 00:12:00,2.2,Shutdown,4.2,5.1,5,5
2024-01-01 00:13:00,2.3,Bad Input,4.3,5.2,5,5
"""


def test_validate_lists_every_problem_at_once(tmp_path, capsys):
    path = write(tmp_path, TEN_PROBLEMS, "ten.csv")
    status, out, err = run(["validate", "--csv", path], capsys)
    assert status == 1, err
    found = [line.replace(str(path), "F") for line in out.splitlines()]
    d = [4.0, 4.1, 4.2, 4.4, 4.5, 4.6, 4.7, 1e6, 4.9, 5.0, 5.1, 5.2]  # column D as read
    low, high = robust_range(np.array(d))
    expected = [
        "F, line 2: the line looks like a units row ('degC', 'kPa', '%', 'm3/h'); skip it "
        "with --units-row, or delete the line",
        "F, line 11: 8 cells, expected 7 as in the header",
        "F, column 'B': 3 cells are not numbers ('Bad Input', 'Shutdown'), lines 4, 15, 16; "
        "if they mark missing samples, read them as such with --na-values "
        "'Bad Input,Shutdown'",
        "F, line 5, column 'C': '3,5' is not a number; it looks like a decimal comma: read "
        "the file with --decimal ',' --sep ';'",
        "F, line 6, column 'D': 'True' is not a number",
        "F, line 1, column 'E': the name is given to 2 columns; give each column its own name",
        "F, column 'C': 1 missing samples (line 7); fit and choose-k need complete rows "
        "(delete or fill them), score estimates those rows",
        "F, column 'Timestamp': the stamps are not in time order: 1 rows repeat an earlier "
        "row's instant (line 8); 1 rows go back in time from the row above (line 9); put the "
        "file in order, or pass --sort-stamps to sort its rows by instant (rows that repeat "
        "another row exactly are then dropped)",
        "F, column 'A': 1 values a sentinel (-9999) (line 10); mark them missing with "
        "--na-values=-9999; fit and calibrate refuse them unless --accept-outliers",
        "F, column 'D': 1 values far outside the column's robust range %.6g to %.6g (median "
        "+- 20 robust standard deviations) (line 12); delete those rows or mark the values "
        "missing; fit and calibrate refuse them unless --accept-outliers" % (low, high),
        "F, column 'E': the column never changes: it carries nothing a model can use; leave "
        "it out of the table",
    ]
    for line in expected:
        assert line in found
    assert found[-1] == "F: %d problems" % (len(found) - 1)
    assert len(found) - 1 == len(expected) + 1  # both columns named E never change


def test_validate_passes_a_clean_table_and_checks_a_document(tmp_path, capsys):
    train = fitted(tmp_path, capsys)
    status, out, err = run(["validate", "--csv", train, "--document", tmp_path / "m.json"],
                           capsys)
    assert status == 0, err
    assert out == "%s: no problem found\n" % train
    text = train.read_text("utf-8").replace("Timestamp,A,B,C,D", "Timestamp,A,B,C,X")
    other = write(tmp_path, text, "renamed.csv")
    status, out, _ = run(["validate", "--csv", other, "--document", tmp_path / "m.json"],
                         capsys)
    assert status == 1 and "'X'" in out and "'D'" in out


def test_a_document_without_companion_is_named(tmp_path, capsys):
    import mspcfit

    text, values = plant_text()
    document = tmp_path / "plain.json"
    document.write_text(mspcfit.pca(values, 2), encoding="utf-8")
    swapped = text.replace("Timestamp,A,B,C,D", "Timestamp,B,A,C,D")
    path = write(tmp_path, swapped, "swapped.csv")
    argv = ["score", "--document", document, "--csv", path, "--no-report", "--out",
            tmp_path / "out"]
    status, out, err = run(argv, capsys)
    assert status == 0, err
    assert out.count("columns          taken by position: %s has no companion" % document) == 1
    status, out, err = run(["name", "--document", document, "--points", "A,B,C,D"], capsys)
    assert status == 0, err
    assert out == "companion        %s (4 variables: A, B, C, D)\n" % (
        tmp_path / "plain.companion.json")
    status, out, err = run(argv, capsys)
    assert status == 0, err
    assert "taken by position" not in out
    assert "columns          matched by name and reordered to the model's order" in out


@pytest.mark.parametrize("rows, words", [
    ("all", "the calibration rows are the model's training rows ("),
    ("all and more", "the calibration data hold about 100 % of the model's training rows ("),
    ("half", "of the model's training rows ("),
    ("none", None),
], ids=["the training rows", "with other rows", "half of them", "other rows only"])
def test_calibration_on_training_rows_is_warned(tmp_path, capsys, rows, words):
    train = fitted(tmp_path, capsys, plant_text(rows=200)[0])
    lines = train.read_text("utf-8").splitlines()
    other = plant_text(rows=200, seed=99)[0].splitlines()
    other = [line.replace("2024-01-01", "2024-02-01") for line in other]
    body = {"all": lines[1:], "all and more": lines[1:] + other[1:],
            "half": lines[1:101] + other[1:101], "none": other[1:]}[rows]
    path = write(tmp_path, lines[0] + "\n" + "\n".join(body) + "\n", "normal.csv")
    status, _, err = run(["calibrate", "--document", tmp_path / "m.json", "--csv", path, "--out",
                          tmp_path / "c.json"], capsys)
    assert status == 0, err
    if words is None:
        assert err == ""
        return
    assert err.startswith("python -m mspcmon calibrate: warning: ") and err.count("\n") == 1
    assert words + "%s, 200 rows, 2024-01-01 00:00:00 to 2024-01-01 03:19:00)" % train in err
    assert "limits set on them come out too tight; calibrate on other normal data" in err
    if rows == "half":
        share = float(err.split("hold about ")[1].split(" %")[0])
        assert 0 < share < 100


def tep_table(tmp_path, name):
    matrix = np.loadtxt(str(TEP / (name + ".dat")))
    matrix = matrix.T if matrix.shape[0] < matrix.shape[1] else matrix
    path = tmp_path / (name + ".csv")
    path.write_text(",".join("x%d" % (i + 1) for i in range(52)) + "\n" + "".join(
        ",".join(repr(float(v)) for v in row) + "\n" for row in matrix), encoding="utf-8")
    return path, matrix


@pytest.mark.skipif(not (TEP / "d04_te.dat").is_file(), reason="no TEP data")
def test_detection_the_headline_hides_is_said(tmp_path, capsys):
    import mspcmon

    train, train_values = tep_table(tmp_path, "d00")
    normal, normal_values = tep_table(tmp_path, "d00_te")
    fault, fault_values = tep_table(tmp_path, "d04_te")
    doc = tmp_path / "tep.json"
    for argv in (["fit", "--csv", train, "-k", 9, "--out", doc],
                 ["calibrate", "--document", doc, "--csv", normal]):
        status, _, err = run(argv, capsys)
        assert status == 0, err
    calibrated = mspcmon.load(doc)  # as written: rounded to the document's digits
    stats = calibrated.score(fault_values)
    q = 100.0 * np.mean(stats["Q"] > calibrated.limits["Q"]["99"])
    phi = 100.0 * np.mean(stats["phi99"] > calibrated.limits["phi"]["99"])
    assert q > phi + 10.0 and q > 1.25 * phi  # the case: IDV 4 under calibrated limits
    out_dir = tmp_path / "out"
    status, out, err = run(["score", "--document", doc, "--csv", fault, "--out", out_dir],
                           capsys)
    assert status == 0, err
    line = ("detection        Q alarms on %.1f %% of the rows, far more than phi (%.1f %%), "
            "whose alarms make the windows: the windows show part of what the model detects; "
            "--index Q makes them of Q's alarms" % (q, phi))
    assert line in out.splitlines(), out
    assert "far more than phi" in (out_dir / "report.html").read_text("utf-8")
    assert "outside training" not in out  # a fault moves x9 and x51 out, not far out
    status, out, err = run(["score", "--document", doc, "--csv", normal, "--no-report",
                            "--out", out_dir], capsys)
    assert status == 0, err
    assert "detection        " not in out


def test_score_time_past_a_points_last_sample_is_missing(tmp_path, capsys, history_service,
                                                         monkeypatch):
    import mspcfit
    import mspcmon
    from service_fixture import csv_text

    text, values = plant_text(rows=120)
    fitted(tmp_path, capsys, text)
    # A, B and C stored up to 01:59, D only up to 00:59
    rows = [("2024-01-01 %02d:%02d:00" % divmod(i, 60),) + tuple(
        None if (c == 3 and i >= 60) else v for c, v in enumerate(row))
        for i, row in enumerate(values)]
    service = history_service(csv_text(["A", "B", "C", "D"], rows))
    service.configure(monkeypatch)
    span = "2024-01-01 00:00:00,2024-01-01 02:29:00"  # 30 rows past every point's end
    status, out, err = run(["score", "--document", tmp_path / "m.json", "--points", "A,B,C,D",
                            "--time", span, "--interval", 60000, "--no-report", "--out",
                            tmp_path / "out"], capsys)
    assert status == 0, err
    assert ("held values      90 rows lie past the last stored sample of 4 points (A after "
            "2024-01-01 01:59:00, B after 2024-01-01 01:59:00, C after 2024-01-01 01:59:00 "
            "and 1 more): the history holds the last value there, read as missing for those "
            "points") in out.splitlines()
    assert ("estimated rows   60 of 150 rows miss a sample (an empty cell or one read as "
            "missing): their statistics are estimated from the variables present; 30 rows "
            "have no sample at all and are not scored (nan)") in out.splitlines()
    fetched = mspcfit.get_history_value("A,B,C,D", span, 60000)
    fetched[60:, 3] = np.nan
    fetched[120:, :] = np.nan
    expected = mspcmon.load(tmp_path / "m.json").score(fetched)["Q"]
    with open(str(tmp_path / "out" / "scores.csv"), encoding="utf-8") as handle:
        scored = [float(row[2]) for row in list(csv.reader(handle))[1:]]
    np.testing.assert_array_equal(scored, expected)


def _issue_case(tmp_path, case):
    """(file, extra arguments) of one row of the table of real-data faults,
    each a small variation of the 120-row export of plant_text."""
    text, _ = plant_text()
    header, *lines = text.splitlines()

    def table(body, name="case.csv", head=header):
        return write(tmp_path, head + "\n" + "\n".join(body) + "\n", name)

    if case == "sentinels in training data":
        return table([line if i != 30 else line.rsplit(",", 1)[0] + ",-9999"
                      for i, line in enumerate(lines)])
    if case == "sentinels in scored data":
        return table([line if i != 30 else line.rsplit(",", 1)[0] + ",1e30"
                      for i, line in enumerate(lines)])
    if case == "a variable in another unit":
        return table([line.rsplit(",", 1)[0] + ",%r" % (float(line.rsplit(",", 1)[1]) + 273.15)
                      for line in lines])
    if case == "duplicated stamps":
        return table(lines[:50] + lines[49:])
    if case == "stamps out of order":
        return table(lines[:20] + lines[20:46][::-1] + lines[46:])
    if case == "semicolons and decimal commas":
        return write(tmp_path, plant_text(sep=";", decimal=",")[0], "case.csv")
    if case == "Timestamp and a units row":
        return table(["," + ",".join(["degC", "kPa", "%", "m3/h"])] + lines)
    if case == "quality strings":
        return table([line if i != 12 else line.rsplit(",", 1)[0] + ",I/O Timeout"
                      for i, line in enumerate(lines)])
    if case in ("empty cells (score)", "empty cells (fit)"):
        return table([line if i != 12 else line.rsplit(",", 1)[0] + ","
                      for i, line in enumerate(lines)])
    if case == "calibrating on the training rows":
        return table(lines)
    if case == "a document without companion":
        return table(lines, head=header.replace("A,B", "B,A"))
    raise AssertionError(case)


# Each row of the table of what a plant's real data did: the command, and
# the words of its refusal (status 1) or of the line that says what it did.
ISSUE_ROWS = [
    ("sentinels in training data", "fit", 1, "column 'D': 1 values a sentinel (-9999) (line 32)"),
    ("sentinels in scored data", "score", 0, "  D: up to 1e+30 above its training maximum"),
    ("a variable in another unit", "score", 0, "above its training maximum"),
    ("duplicated stamps", "score", 1, "1 rows repeat an earlier row's instant (line 52)"),
    ("duplicated stamps", "fit", 1, "1 rows repeat an earlier row's instant (line 52)"),
    ("stamps out of order", "score", 1, "25 rows go back in time from the row above (lines 23,"),
    ("semicolons and decimal commas", "score", 1, "the file looks semicolon-separated; read it "
     "with --sep ';' (and --decimal ','"),
    ("Timestamp and a units row", "score", 1, "line 2: the line looks like a units row ('degC',"
     " 'kPa', '%', 'm3/h'); skip it with --units-row"),
    ("quality strings", "score", 1, "read it as one with --na-values 'I/O Timeout'"),
    ("empty cells (score)", "score", 0, "estimated rows   1 of 120 rows miss a sample"),
    ("empty cells (fit)", "fit", 1, "case.csv, line 14, column 'D': a missing sample"),
    ("calibrating on the training rows", "calibrate", 0,
     "warning: the calibration rows are the model's training rows"),
    ("a document without companion", "score-plain", 0,
     "columns          taken by position: "),
]


@pytest.mark.parametrize("case, command, status, words", ISSUE_ROWS,
                         ids=["%s: %s" % (row[0], row[1]) for row in ISSUE_ROWS])
def test_real_data_is_never_silently_wrong(tmp_path, capsys, case, command, status, words):
    import mspcfit

    fitted(tmp_path, capsys)
    plain = tmp_path / "plain.json"
    plain.write_text(mspcfit.pca(plant_text()[1], 2), encoding="utf-8")
    path = _issue_case(tmp_path, case)
    argv = {"fit": ["fit", "--csv", path, "-k", 2],
            "score": ["score", "--document", tmp_path / "m.json", "--csv", path, "--no-report",
                      "--out", tmp_path / "out"],
            "score-plain": ["score", "--document", plain, "--csv", path, "--no-report",
                            "--out", tmp_path / "out"],
            "calibrate": ["calibrate", "--document", tmp_path / "m.json", "--csv", path,
                          "--out", tmp_path / "c.json"]}[command]
    got, out, err = run(argv, capsys)
    assert got == status, err
    assert words in out + err


@pytest.mark.parametrize("cell, words", [
    (-9999.0, "point 'C': a sentinel (-9999) as its training minimum"),
    (1e30, "point 'C': a sentinel (1e+30) as its training maximum"),
    (500.0, "point 'C': a training range"),
    (None, None),
], ids=["-9999", "1e30", "a far value", "clean"])
def test_train_refuses_a_history_with_sentinels(tmp_path, monkeypatch, cell, words):
    import mspcfit
    import mspcmon

    _, values = plant_text(rows=1440)
    if cell is not None:
        values[700, 2] = cell
    monkeypatch.setattr(mspcfit, "main", lambda info: mspcfit.pca(values, 2))
    request = {"Train_Data": {"points": "A,B,C,D", "time": "t0,t1", "interval": 1000},
               "Hyper_para": {"percent": 2}}
    if words is None:
        mspcmon.train(request, tmp_path / "m.json")
        return
    with pytest.raises(ValueError) as caught:
        mspcmon.train(request, tmp_path / "m.json")
    assert words in str(caught.value) and "accept_outliers=True" in str(caught.value)
    assert list(tmp_path.iterdir()) == []
    model = mspcmon.train(request, tmp_path / "m.json", accept_outliers=True)
    assert model.names == ("A", "B", "C", "D") and (tmp_path / "m.json").exists()
