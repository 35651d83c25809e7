"""The pieces of the mspcmon command line that need no model: the alarm
windows, the progress bar, the CSV tables and the instants of a history
request."""
import csv
import datetime
import io
import json

import numpy as np
import pytest

from mspcmon import alarm_windows, history, tables
from mspcmon.cli.progress import ProgressBar


def flags(text):
    """'11..1' -> booleans: '1' an alarm row, '.' a quiet one."""
    return np.array([c == "1" for c in text])


@pytest.mark.parametrize("series, min_rows, merge_gap, expected", [
    ("", 5, 5, []),
    ("......", 1, 0, []),
    ("11111", 5, 0, [(0, 5)]),
    ("1111", 5, 0, []),                                # one row short
    ("..111.", 3, 0, [(2, 5)]),                        # starts and ends on alarm rows
    ("11..111", 5, 2, [(0, 7)]),                       # the gap of 2 merges: 5 alarm rows
    ("11..111", 5, 1, []),                             # not merged: runs of 2 and 3
    ("111.....111", 5, 5, [(0, 11)]),                  # a gap of exactly merge_gap
    ("111......111", 5, 5, []),                        # one quiet row more: two short runs
    ("11111......11111", 5, 5, [(0, 5), (11, 16)]),
    ("1.1.1", 3, 1, [(0, 5)]),                         # alarm rows count, not the span
    ("1.1.1", 4, 1, []),
    ("1.1.1", 1, 0, [(0, 1), (2, 3), (4, 5)]),
    ("1" + "." * 20 + "1111111", 5, 5, [(21, 28)]),  # a lone false alarm is dropped
    # Windows joined across fewer rows than each of them holds:
    ("1" * 10 + "." * 9 + "1" * 10, 5, 5, [(0, 29)]),
    ("1" * 10 + "." * 10 + "1" * 10, 5, 5, [(0, 10), (20, 30)]),   # as many rows apart
    ("1" * 30 + "." * 9 + "1" * 8, 5, 5, [(0, 30), (39, 47)]),     # the next one shorter
    ("1" * 10 + "." * 9 + "1" * 10 + "." * 15 + "1" * 20, 5, 5, [(0, 64)]),  # built so far
    ("1" * 10 + "...." + "1" + "...." + "1" * 10, 5, 0, [(0, 29)]),  # false alarm inside
    ("1" * 10 + "." * 9 + "1" * 10, 5, 0, [(0, 29)]),
])
def test_alarm_windows(series, min_rows, merge_gap, expected):
    assert alarm_windows.alarm_windows(flags(series), min_rows, merge_gap) == expected


def test_alarm_windows_nan_statistics_never_alarm():
    statistic = np.array([5.0, np.nan, 5.0, 5.0, np.nan, 0.1])
    with np.errstate(invalid="ignore"):
        over = statistic > 1.0
    assert alarm_windows.alarm_windows(over, 3, 1) == [(0, 4)]


@pytest.mark.parametrize("args, message", [
    (dict(min_rows=0), "min_rows"),
    (dict(min_rows=2.5), "min_rows"),
    (dict(merge_gap=-1), "merge_gap"),
])
def test_alarm_windows_refuses_bad_rules(args, message):
    with pytest.raises(ValueError, match=message):
        alarm_windows.alarm_windows(flags("111"), **args)


def test_alarm_windows_refuses_a_matrix():
    with pytest.raises(ValueError, match="one-dimensional"):
        alarm_windows.alarm_windows(np.ones((2, 2), dtype=bool))


def test_top_variables_order_and_nan_last():
    names = ["a", "b", "c", "d"]
    assert alarm_windows.top_variables([0.5, np.nan, 2.0, 1.0], names, 3) == [
        ("c", 2.0), ("d", 1.0), ("a", 0.5)]
    assert alarm_windows.top_variables([0.5, np.nan], ["a", "b"], 10)[1][0] == "b"


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_draws_in_place_on_a_terminal():
    stream = FakeTerminal()
    with ProgressBar(4, label="fetching", unit="points", stream=stream) as bar:
        for _ in range(4):
            bar.advance()
    text = stream.getvalue()
    frames = text.rstrip("\n").split("\r")[1:]
    assert len(frames) == 4 and text.endswith("\n") and text.count("\n") == 1
    assert frames[1] == "fetching [" + "#" * 15 + "." * 15 + "] 2/4 points"
    assert frames[-1] == "fetching [" + "#" * 30 + "] 4/4 points"


def test_progress_bar_is_silent_on_a_file_unless_asked():
    quiet = io.StringIO()
    with ProgressBar(2, stream=quiet) as bar:
        bar.advance()
    assert quiet.getvalue() == ""
    forced = io.StringIO()
    with ProgressBar(0, stream=forced, enabled=True) as bar:
        bar.advance(0)
    assert forced.getvalue() == "\r[" + "#" * 30 + "] 0/0\n"


def write(tmp_path, text, name="data.csv"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return path


def test_read_table_with_time_column_and_gaps(tmp_path):
    path = write(tmp_path, "\ufefftime,A,\"B,1\"\n2024-01-01 00:00:00,1.5,\n"
                           "2024-01-01 00:01:00, -2e3 ,7\n")
    table = tables.read_table(path)
    assert table.names == ["A", "B,1"]
    assert table.stamps == ["2024-01-01 00:00:00", "2024-01-01 00:01:00"]
    np.testing.assert_array_equal(table.values, [[1.5, np.nan], [-2000.0, 7.0]])


def test_read_table_without_time_column(tmp_path):
    table = tables.read_table(write(tmp_path, "x1,x2\n1,2\n3,4\n"))
    assert table.names == ["x1", "x2"] and table.stamps is None
    np.testing.assert_array_equal(table.values, [[1, 2], [3, 4]])


@pytest.mark.parametrize("text, message", [
    ("", "empty"),
    ("time\n2024-01-01 00:00:00\n", "no variable"),
    ("A,B\n1,2\n3\n", r"line 3: 1 cells, expected 2"),
    ("time,A,B\nt0,1,2\nt1,1,x9\n", r"line 3, column 'B': 'x9' is not a number"),
])
def test_read_table_refuses_with_line_and_column(tmp_path, text, message):
    with pytest.raises(tables.TableError, match=message):
        tables.read_table(write(tmp_path, text))


def test_read_table_missing_file(tmp_path):
    with pytest.raises(tables.TableError, match="cannot read"):
        tables.read_table(tmp_path / "nope.csv")


def test_write_statistics_reads_back_exactly(tmp_path):
    values = {"T2": np.array([0.1, 1e-300]), "Q": np.array([1 / 3.0, np.nan]),
              "phi95": np.array([2.5, 7.0]), "phi99": np.array([1e20, 0.0]),
              "estimated": np.array([False, True])}
    alarms = {"T2": np.array([False, True]), "Q": np.array([True, False]),
              "phi": np.array([True, True])}
    path = tmp_path / "scores.csv"
    tables.write_statistics(path, ["t0", "t1"], "time", values, alarms, "99")
    with open(str(path), newline="") as source:
        rows = list(csv.reader(source))
    assert rows[0] == ["time", "T2", "Q", "phi95", "phi99", "estimated",
                       "alarm_T2_99", "alarm_Q_99", "alarm_phi_99"]
    assert rows[1][0] == "t0" and rows[2][5:] == ["1", "1", "0", "1"]
    for r in (0, 1):
        for c, key in enumerate(["T2", "Q", "phi95", "phi99"]):
            got = float(rows[r + 1][c + 1])
            want = values[key][r]
            assert (np.isnan(got) and np.isnan(want)) or got == want


def at(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S")


def test_instants_of_two_spans():
    time = "2024-01-01 00:00:00,2024-01-01 00:02:30;2024-01-01 01:00:00,2024-01-01 01:00:00"
    assert history.instants(time, 60000, 4) == [
        at("2024-01-01 00:00:00"), at("2024-01-01 00:01:00"), at("2024-01-01 00:02:00"),
        at("2024-01-01 01:00:00")]
    assert history.instants(time, "60000.0", 4) is not None


@pytest.mark.parametrize("time, interval, rows", [
    ("2024-01-01 00:00:00,2024-01-01 00:02:00", 60000, 4),    # the service gave more rows
    ("2024-01-01 00:00:00,2024-01-01 00:02:00", 60000, 2),
    ("yesterday,today", 60000, 3),
    ("2024-01-01 00:02:00,2024-01-01 00:00:00", 60000, 3),
    ("2024-01-01 00:00:00,2024-01-01 00:02:00", "1m", 3),
    ("2024-01-01 00:00:00,2024-01-01 00:02:00", 0, 3),
])
def test_instants_unknown_give_none(time, interval, rows):
    assert history.instants(time, interval, rows) is None


@pytest.mark.parametrize("points, time, message", [
    ("A,,B", "2024-01-01 00:00:00,2024-01-01 00:01:00", "empty point name"),
    ("A", "2024-01-01 00:00:00,2024-01-01 00:01:00;", "needs a start and an end"),
])
def test_fetch_refuses_bad_requests_before_sending(points, time, message):
    sent = []

    class Counter(object):
        def advance(self):
            sent.append(1)

    with pytest.raises(history.HistoryError, match=message):
        history.fetch(points, time, 60000, Counter())
    assert sent == []


def fake_history(answers):
    """A stand-in for mspcfit.get_history_value: answers[name] is the matrix
    to return or the exception to raise."""
    def get_history_value(points, time, interval):
        answer = answers[points]
        if isinstance(answer, Exception):
            raise answer
        return answer
    return get_history_value


@pytest.mark.parametrize("answers, message", [
    ({"A": np.ones((3, 1)), "B": np.ones((2, 1))},
     "point 'B' has 2 samples, point 'A' 3: the points must cover the same instants"),
    ({"A": np.ones((3, 1)), "B": json.JSONDecodeError("Expecting value", "", 0)},
     "point 'B': the history service answered without sample rows (an unknown point?)"),
    ({"A": OSError("connection\nrefused"), "B": np.ones((3, 1))},
     "point 'A': connection refused"),
    ({"A": np.ones(3), "B": np.ones((3, 1))}, "point 'A': the history service answered no "
                                              "sample matrix"),
])
def test_fetch_names_the_failing_point(monkeypatch, answers, message):
    import mspcfit
    monkeypatch.setattr(mspcfit, "get_history_value", fake_history(answers))
    with pytest.raises(history.HistoryError) as caught:
        history.fetch("A,B", "2024-01-01 00:00:00,2024-01-01 00:02:00", 60000)
    assert str(caught.value).startswith(message)


def test_fetch_joins_the_columns_in_point_order(monkeypatch):
    import mspcfit
    monkeypatch.setattr(mspcfit, "get_history_value", fake_history(
        {"A": np.array([[1], [2]]), "B": np.array([[3.5], [4.5]])}))
    names, matrix = history.fetch("B,A", "t0,t1", 60000)
    assert names == ["B", "A"] and matrix.dtype == np.float64
    np.testing.assert_array_equal(matrix, [[3.5, 1], [4.5, 2]])


class RowModel(object):
    """A stand-in model whose RBC of a row is its values squared."""

    def contributions(self, X, index="Q", method="rbc", level="99"):
        return np.asarray(X, dtype=float) ** 2


@pytest.mark.parametrize("onset_rows", [1, 3, 10])
def test_explain_window_onset_and_mean(onset_rows):
    # Variable a leads the first alarm rows; b takes over and leads the mean.
    rows = 40
    matrix = np.zeros((rows, 3))
    matrix[5:, 0] = 2.0
    matrix[12:, 1] = 5.0
    matrix[20, 2] = np.nan
    alarm = np.zeros(rows, dtype=bool)
    alarm[5:] = True
    alarm[7] = False  # a quiet row inside the window is no onset row
    window = alarm_windows.explain_window(RowModel(), matrix, 5, rows, alarm, ["a", "b", "c"],
                                    "Q", "99", onset_rows)
    expected_onset = [r for r in range(5, rows) if alarm[r]][:onset_rows]
    assert list(window.onset) == expected_onset
    np.testing.assert_allclose(window.onset_contributions,
                               (matrix[expected_onset] ** 2).mean(axis=0))
    assert window.headline == ("a" if onset_rows < 6 else "b")
    np.testing.assert_allclose(window.mean_contributions[:2],
                               (matrix[5:, :2] ** 2).mean(axis=0))
    assert window.mean_contributions[2] == 0.0  # over the rows where it has one
    assert window.top[0][0] == "b" and window.alarm_rows == rows - 6
    # The heat map's columns cover the window's rows, each a mean of them.
    edges = window.heat_edges
    assert edges[0] == 5 and edges[-1] == rows and window.heat.shape == (3, len(edges) - 1)
    for c in range(len(edges) - 1):
        np.testing.assert_allclose(window.heat[:2, c],
                                   (matrix[edges[c]:edges[c + 1], :2] ** 2).mean(axis=0))


def test_explain_window_in_blocks_and_few_heat_columns(monkeypatch):
    monkeypatch.setattr(alarm_windows, "_BLOCK_ROWS", 7)
    rng = np.random.default_rng(2)
    matrix = rng.normal(size=(1000, 4))
    alarm = np.ones(1000, dtype=bool)
    window = alarm_windows.explain_window(RowModel(), matrix, 100, 1000, alarm, list("abcd"),
                                    "Q", "99")
    np.testing.assert_allclose(window.mean_contributions,
                               (matrix[100:] ** 2).mean(axis=0), rtol=1e-12)
    assert window.heat.shape == (4, alarm_windows.HEAT_COLUMNS)
    weights = np.diff(window.heat_edges)
    np.testing.assert_allclose(window.heat @ weights / weights.sum(),
                               window.mean_contributions, rtol=1e-12)


def test_onset_rows_refuses_a_bad_count():
    with pytest.raises(ValueError, match="onset_rows"):
        alarm_windows.onset_rows_of(np.ones(5, dtype=bool), 0, 5, 0)
