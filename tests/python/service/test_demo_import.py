"""services/demo/import_tep.py: the Tennessee Eastman set as a CSV for the store."""
import subprocess
import sys

import pytest
from repo_paths import REPO

SCRIPT = REPO / "services" / "demo" / "import_tep.py"


def run(*args):
    process = subprocess.Popen([sys.executable, str(SCRIPT)] + [str(a) for a in args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(timeout=60)
    return process.returncode, out.decode(), err.decode()


def test_a_missing_data_file_fails_with_the_hint(tmp_path):
    out_file = tmp_path / "tep.csv"
    code, out, err = run("--dat", tmp_path / "absent.dat", "--out", out_file)
    assert code != 0
    assert "--dat" in err and "absent.dat" in err
    assert not out_file.exists()


@pytest.mark.parametrize("transposed", [False, True], ids=["a variable per row", "an instant per row"])
def test_a_small_data_file_becomes_the_csv(tmp_path, transposed):
    # 52 variables by 2 instants: variable v holds v at instant 0, -v/4 at instant 1.
    rows = [[float(v), -v / 4.0] for v in range(1, 53)]
    if transposed:
        rows = [list(column) for column in zip(*rows)]
    dat = tmp_path / "d00.dat"
    dat.write_text("\n".join(" ".join(repr(x) for x in row) for row in rows) + "\n")
    out_file = tmp_path / "tep.csv"
    code, out, err = run("--dat", dat, "--out", out_file)
    assert code == 0, err
    lines = out_file.read_text().splitlines()
    assert lines[0].split(",")[:3] == ["time", "XMEAS(1)", "XMEAS(2)"]
    assert lines[0].split(",")[-1] == "XMV(11)" and len(lines[0].split(",")) == 53
    assert lines[1] == "2024-01-01 00:00:00," + ",".join(repr(float(v)) for v in range(1, 53))
    assert lines[2] == "2024-01-01 00:03:00," + ",".join(repr(-v / 4.0) for v in range(1, 53))
    assert len(lines) == 3
