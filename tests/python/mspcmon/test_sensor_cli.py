"""The sensor checks on the command line: `sensors` and `fit --sensor-checks`
write them beside the document, `score --sensor-checks` prints and writes
their events and leaves scores.csv's columns as they are."""
import csv

import numpy as np
import pytest

from mspcmon import cli, sensor_checks

NAMES = ["FI-1", "TI-1", "TI-2"]
FROZEN_FROM = 150  # TI-2 repeats its reading from this row on


def table(path, matrix):
    with open(str(path), "w", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["time"] + NAMES)
        for i, row in enumerate(matrix):
            writer.writerow(["2024-01-01 %02d:%02d:00" % divmod(i, 60)]
                            + [repr(float(v)) for v in row])
    return path


def plant(rows, seed):
    rng = np.random.default_rng(seed)
    load = np.cumsum(rng.normal(size=rows)) * 0.05
    return np.column_stack([load + rng.normal(0, 0.1, rows),
                            2 * load + rng.normal(0, 0.1, rows),
                            -load + rng.normal(0, 0.1, rows)])


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def files(tmp_path):
    training = table(tmp_path / "train.csv", plant(400, 1))
    data = plant(300, 2)
    data[FROZEN_FROM:, 2] = data[FROZEN_FROM - 1, 2]
    return training, table(tmp_path / "new.csv", data), tmp_path


@pytest.mark.parametrize("learn", ["fit", "sensors"])
def test_score_names_the_frozen_sensor(files, capsys, learn):
    training, new, folder = files
    document = folder / "model.json"
    status, out, err = run(["fit", "--csv", training, "-k", "1", "--out", document]
                           + (["--sensor-checks"] if learn == "fit" else []), capsys)
    assert status == 0, err
    if learn == "sensors":
        status, out, err = run(["sensors", "--document", document, "--csv", training], capsys)
        assert status == 0, err
    assert (folder / "model.sensors.json").is_file()
    status, out, err = run(["score", "--document", document, "--csv", new, "--out",
                            folder / "out", "--no-report", "--sensor-checks"], capsys)
    assert status == 0, err
    # The reading of row 149 repeated: frozen since its stamp, 02:29.
    assert "TI-2 frozen since 2024-01-01 02:29:00" in out
    with open(str(folder / "out" / "sensors.csv"), newline="") as source:
        rows = list(csv.DictReader(source))
    frozen = [r for r in rows if r["kind"] == "frozen"]
    assert [(r["variable"], r["since"], r["last_alarm"]) for r in frozen] == \
        [("TI-2", "2024-01-01 02:29:00", "2024-01-01 04:59:00")]
    with open(str(folder / "out" / "scores.csv"), newline="") as source:
        header = next(csv.reader(source))
    assert "kind" not in header and header[:4] == ["time", "T2", "Q", "phi95"]


def test_score_without_checks_says_how_to_learn_them(files, capsys):
    training, new, folder = files
    document = folder / "model.json"
    assert run(["fit", "--csv", training, "-k", "1", "--out", document], capsys)[0] == 0
    status, out, err = run(["score", "--document", document, "--csv", new, "--out",
                            folder / "out", "--no-report", "--sensor-checks"], capsys)
    assert status == 1
    assert "no sensor checks beside the document" in err and "mspcmon sensors" in err


def test_checks_of_another_document_are_refused(files, capsys):
    training, new, folder = files
    document = folder / "model.json"
    assert run(["fit", "--csv", training, "-k", "1", "--out", document,
                "--sensor-checks"], capsys)[0] == 0
    assert run(["fit", "--csv", training, "-k", "2", "--out", document], capsys)[0] == 0
    with pytest.raises(ValueError, match="another document"):
        sensor_checks.load(str(document))
    status, _, err = run(["score", "--document", document, "--csv", new, "--out",
                          folder / "out", "--no-report", "--sensor-checks"], capsys)
    assert status == 1 and "another document" in err
