"""What `mspcfit-service import` says it read, stored and replaced, and its
reading of "NaN" as no sample, as an empty cell is. A file with a repeated
stamp used to say "imported 6 samples" while the store held 4; "NaN" was
refused while an empty cell was taken. Expected counts are counted by hand
from the small files below."""
import sqlite3
import subprocess

import pytest

from service_fixture import service_binary

START = "2024-01-01 00:00:00"


def run_import(tmp_path, text, store_name="store.sqlite"):
    csv_path = tmp_path / "in.csv"
    csv_path.write_text(text, encoding="utf-8")
    store = tmp_path / store_name
    done = subprocess.run([str(service_binary()), "import", "--store", str(store), "--csv",
                           str(csv_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    return done, store, csv_path


EPOCH_MS = 1704067200000  # 2024-01-01 00:00:00 in ms since 1970-01-01


def stored(store):
    """(point, ms from START, value) of every stored sample."""
    with sqlite3.connect(str(store)) as db:
        rows = db.execute("SELECT point, time_ms, value FROM samples").fetchall()
    return sorted((p, t - EPOCH_MS, v) for p, t, v in rows)


REPEATED = ("time,A,B\n"
            "2024-01-01 00:00:00,1,2\n"
            "2024-01-01 00:01:00,3,4\n"
            "2024-01-01 00:01:00,5,6\n")
MISSING = ("time,A,B\n"
           "2024-01-01 00:00:00,1,NaN\n"
           "2024-01-01 00:01:00,nan,\n"
           "2024-01-01 00:02:00,-NAN,+nan\n"
           "2024-01-01 00:03:00,7, \n")


@pytest.mark.parametrize("text, written, summary, samples", [
    # three rows of two samples: the third row repeats 00:01, so 4 are stored
    # and 2 replaced; the later values win
    (REPEATED, 6, "read 3 rows, 0 empty or NaN cells (no sample); stored 4 new "
               "samples, replaced 2 (a sample of the same point and instant: a stamp repeated "
               "in the file, or one stored before)",
     [("A", 0, 1.0), ("A", 60000, 5.0), ("B", 0, 2.0), ("B", 60000, 6.0)]),
    # "NaN" in any case and sign is no sample, as an empty or blank cell is
    (MISSING, 2, "read 4 rows, 6 empty or NaN cells (no sample); stored 2 new "
              "samples, replaced none",
     [("A", 0, 1.0), ("A", 180000, 7.0)]),
], ids=["repeated-stamp", "nan-and-empty-cells"])
def test_import_says_what_it_read_stored_and_replaced(tmp_path, text, written, summary,
                                                     samples):
    done, store, csv_path = run_import(tmp_path, text)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "imported %d samples into %s from %s: %s\n" % (written, store,
                                                                          csv_path, summary)
    assert stored(store) == samples


def test_a_second_import_of_the_same_file_replaces_every_sample(tmp_path):
    first, store, _ = run_import(tmp_path, REPEATED)
    assert first.returncode == 0, first.stderr
    again, _, _ = run_import(tmp_path, REPEATED)
    assert again.returncode == 0, again.stderr
    assert "stored 0 new samples, replaced 6 " in again.stderr
    assert len(stored(store)) == 4
