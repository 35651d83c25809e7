"""Our service's store under faults: an import killed half-way, reads while an import
runs, a journal left by a killed writer; and what import takes in: a CSV read in pieces
(its memory is the import child's peak resident size from wait4), point names in UTF-8,
numbers as the host's float() reads them.

Every server is a child process on its own loopback address (conftest); every import a
child of the test, bounded in time.
"""
import os
import pathlib
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import pytest
import requests

from service_fixture import start_service as start_server
import service_fixture
from service_fixture import csv_text, import_csv, service_binary

TIMEOUT_S = 30
START = "2024-01-01 00:00:00"


def stamp(seconds):
    day, rest = divmod(seconds, 86400)
    return "2024-01-%02d %02d:%02d:%02d" % (1 + day, rest // 3600, rest // 60 % 60, rest % 60)


def write_big_csv(path, rows, points=("B", "C", "D"), offset=0.0):
    """`rows` instants one second apart; value of row i: i + offset (every point)."""
    with open(path, "w") as out:
        out.write("time," + ",".join(points) + "\n")
        for i in range(rows):
            value = repr(i + offset)
            out.write(stamp(i) + ("," + value) * len(points) + "\n")


def history(service, item, start, end, period="1000", timeout=TIMEOUT_S):
    return requests.get(service.history_url, timeout=timeout, params={
        "ItemName": item, "StartingTime": start, "TerminalTime": end, "SamplingPeriod": period})


def values(answer):
    assert answer.status_code == 200, answer.text
    return [row[1] for row in answer.json()]


def start_import(store, csv_path):
    return subprocess.Popen(
        [str(service_binary()), "import", "--store", str(store), "--csv", str(csv_path)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def side_file_size(store):
    """Bytes written beside the store by a running import (its log or its journal)."""
    sizes = [0]
    for suffix in ("-wal", "-journal"):
        try:
            sizes.append(os.path.getsize(str(store) + suffix))
        except OSError:
            pass
    return max(sizes)


def wait_until_writing(process, store, at_least=1 << 20):
    """Waits until the import has written `at_least` bytes beside the store."""
    deadline = time.monotonic() + TIMEOUT_S
    while side_file_size(store) < at_least:
        assert process.poll() is None, process.stderr.read()
        assert time.monotonic() < deadline, "the import wrote nothing"
        time.sleep(0.01)


@pytest.fixture
def served(history_service, tmp_path):
    """A served store with A = 0, 1, 2 at three seconds and a large CSV to import."""
    service = history_service(csv_text(["A"], [(stamp(i), float(i)) for i in range(3)]))
    big = tmp_path / "big.csv"
    write_big_csv(big, 400000)  # 1.2 million samples
    return service, big


def test_killed_import_leaves_the_served_store_usable(served, history_service):
    """kill -9 of an import into the served store: the service goes on answering the last
    committed samples, a fresh service opens the store, and a new import commits (every
    request got 500 "attempt to write a readonly database", and a fresh serve exited 1)."""
    service, big = served
    assert values(history(service, "A", stamp(0), stamp(2))) == [0.0, 1.0, 2.0]
    process = start_import(service.store, big)
    try:
        wait_until_writing(process, service.store)
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait(TIMEOUT_S)
        process.stderr.close()
    assert values(history(service, "A", stamp(0), stamp(2))) == [0.0, 1.0, 2.0]
    assert history(service, "B", stamp(0), stamp(2)).status_code == 404  # nothing half-done

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        done = subprocess.run([str(service_binary()), "serve", "--store", str(service.store),
                               "--listen", "127.0.0.1:%d" % taken.getsockname()[1]],
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=TIMEOUT_S)
    # The address is taken: exit 3 (not 1) shows that the store itself was opened.
    assert done.returncode == 3, done.stderr

    small = big.parent / "small.csv"
    small.write_text(csv_text(["B"], [(stamp(0), 7.0), (stamp(2), 9.0)]), encoding="utf-8")
    import_csv(service.store, small)
    assert values(history(service, "B", stamp(0), stamp(2))) == [7.0, 8.0, 9.0]


def test_reads_are_answered_while_an_import_runs(served):
    """Readers see the last committed samples during an import, cached or not (they got
    500 "database is locked" after 5 s for the whole import)."""
    service, big = served
    assert values(history(service, "A", stamp(0), stamp(2))) == [0.0, 1.0, 2.0]  # now cached
    process = start_import(service.store, big)
    answered = 0
    try:
        wait_until_writing(process, service.store)
        while process.poll() is None and answered < 20:
            assert values(history(service, "A", stamp(0), stamp(2), timeout=4)) == [0.0, 1.0, 2.0]
            answered += 1
    finally:
        code = process.wait(TIMEOUT_S)
        process.stderr.close()
    assert answered > 0
    assert code == 0
    # The commit is seen at once, and the import is whole.
    assert values(history(service, "D", stamp(399997), stamp(399999))) == [
        399997.0, 399998.0, 399999.0]


def test_journal_of_a_killed_writer_is_rolled_back_at_serve(history_service, tmp_path):
    """A writer killed in the rollback-journal mode leaves a hot journal: the next serve
    rolls it back, says so, and serves the committed samples (it exited 1 with "holds no
    sample table", and every read of a served store failed)."""
    service = history_service(csv_text(["A"], [(stamp(i), float(i)) for i in range(3)]))
    service.stop()
    store = service.store
    connection = sqlite3.connect(str(store))
    connection.execute("PRAGMA journal_mode=DELETE")
    connection.close()
    writer = ("import os, sqlite3, sys\n"
              "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "c.execute('PRAGMA cache_size=1')\n"
              "c.execute('BEGIN')\n"
              "c.execute('DELETE FROM samples')\n"
              "c.executemany('INSERT INTO samples VALUES (?, ?, ?)',\n"
              "              (('Z%d' % i, i, 0.0) for i in range(20000)))\n"
              "os.kill(os.getpid(), 9)\n")
    subprocess.run([sys.executable, "-c", writer, str(store)], timeout=TIMEOUT_S)
    journal = pathlib.Path(str(store) + "-journal")
    assert journal.exists() and journal.stat().st_size > 0

    again = start_server(tmp_path, store, False, None, None, ())
    try:
        assert ("mspcfit-service: rolled back the interrupted write that %s held" % journal
                in again.log())
        assert values(history(again, "A", stamp(0), stamp(2))) == [0.0, 1.0, 2.0]
    finally:
        assert again.stop() == 0
    assert not journal.exists()


# Runs argv[1:] and prints its exit status and peak resident KiB. A child's peak counts
# the memory of the process it was forked from, so the import is forked from this small
# interpreter, not from the test's.
_PEAK_HELPER = """
import os, sys
pid = os.fork()
if pid == 0:
    try:
        os.execv(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
sys.stdout.write("%d %d\\n" % (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1,
                               usage.ru_maxrss))
"""


def import_peak_kib(store, csv_path):
    """Runs an import; returns (exit code, stderr, peak resident KiB of the import)."""
    done = subprocess.run(
        [sys.executable, "-S", "-c", _PEAK_HELPER, str(service_binary()), "import", "--store",
         str(store), "--csv", str(csv_path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT_S)
    code, peak = (int(field) for field in done.stdout.split())
    return code, done.stderr.decode("utf-8", "replace"), peak  # ru_maxrss is KiB on Linux


# Under AddressSanitizer (scripts/sanitize.sh preloads its runtime) freed memory is held
# in quarantine, so resident sizes say nothing about what the import keeps.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def test_import_reads_its_csv_in_pieces(tmp_path):
    """A 34 MB CSV: refused on line 2 without reading the rest, and imported whole, both
    in a few MB above the import of a two-line file (the file was read whole, twice: 2 GB
    for a 1 GB file)."""
    tiny = tmp_path / "tiny.csv"
    tiny.write_text("time,B\n%s,1.0\n" % START, encoding="utf-8")
    good = tmp_path / "good.csv"
    write_big_csv(good, 1200000, points=("B",))
    size_kib = good.stat().st_size // 1024
    assert size_kib > 30 * 1024
    bad = tmp_path / "bad.csv"
    with open(str(good), "rb") as source, open(str(bad), "wb") as out:
        out.write(source.readline())
        out.write(b"2024-01-01 00:00:00,oops\n")
        while True:
            block = source.read(1 << 20)
            if not block:
                break
            out.write(block)

    code, err, baseline = import_peak_kib(tmp_path / "tiny.sqlite", tiny)
    assert code == 0, err
    code, err, refused_peak = import_peak_kib(tmp_path / "bad.sqlite", bad)
    assert code == 1
    assert "line 2, column 2: value 'oops' is not a finite number" in err
    code, err, imported_peak = import_peak_kib(tmp_path / "good.sqlite", good)
    assert code == 0, err
    assert err.startswith("imported 1200000 samples")
    if not SANITIZED:
        assert refused_peak - baseline < size_kib / 4, (refused_peak, baseline, size_kib)
        assert imported_peak - baseline < size_kib / 4, (imported_peak, baseline, size_kib)


def test_import_refuses_point_names_that_are_not_utf8(tmp_path):
    csv_path = tmp_path / "latin1.csv"
    csv_path.write_bytes(b"time,ok,caf\xe9\n2024-01-01 00:00:00,1,2\n")
    store = tmp_path / "latin1.sqlite"
    done = subprocess.run([str(service_binary()), "import", "--store", str(store), "--csv",
                           str(csv_path)], stderr=subprocess.PIPE, timeout=TIMEOUT_S)
    assert done.returncode == 1
    assert (b"line 1, column 3: point name 'caf\xe9' is not valid UTF-8" in done.stderr)


@pytest.mark.parametrize("text", ["1e-999", "2e-324", "3e-324", "-1e-999", "+2.5", "1e308",
                                  "1_000", "-1_0.2_5", "1e1_0", "0_0.5"])
def test_import_reads_numbers_as_the_host_does(history_service, text):
    """Numbers below the range of a double are what float() makes of them (they were
    refused as "not a finite number"), and so are underscores between digits (they
    were refused, though float() reads them)."""
    csv = "time,A\n%s,%s\n" % (START, text)
    service = history_service(csv)
    (value,) = values(history(service, "A", START, START))
    assert value == float(text)  # -0.0 == 0.0: the store keeps no sign of a zero


# "nan" is no sample now, as an empty cell is (test_service_import_counts.py);
# "nanx" and "nana" are still no number.
@pytest.mark.parametrize("text", ["1e999", "nanx", "nana", "inf", "-inf", "1__0", "_1", "1_", "1_.5",
                                  "1._5", "1e_5", "-_1"])
def test_import_refuses_numbers_that_are_not_finite(tmp_path, text):
    csv_path = tmp_path / "bad.csv"
    csv_path.write_text("time,A\n%s,%s\n" % (START, text), encoding="utf-8")
    with pytest.raises(RuntimeError, match="line 2, column 2: value '%s' is not a finite "
                                           "number" % text):
        import_csv(tmp_path / "bad.sqlite", csv_path)


def raw_get(service, target):
    """A GET of `target` exactly as written."""
    return service_fixture.raw_get(service.host, service.port, target, TIMEOUT_S)


BROKEN = ('malformed escape "%s" at byte 10 of the query: a "%%" takes two hex digits '
          '("%%25" stands for "%%" itself)\n')


@pytest.mark.parametrize("name, status, body", [
    ("%25u00e9", 200, '[["2024-01-01 00:00:00",2.0]]'),  # the point named "%u00e9"
    ("%C3%A9", 200, '[["2024-01-01 00:00:00",1.0]]'),    # "é" in UTF-8
    # "%u" is no escape of the URL syntax: refused, not read as "é" nor as the
    # point "%u00e9", nor made a lone surrogate's bytes (both were answered)
    ("%u00e9", 400, BROKEN % "%u0"),
    ("%uD800", 400, BROKEN % "%uD"),
    ("%A", 400, BROKEN % "%A&"),
])
def test_percent_u_is_not_an_escape(history_service, name, status, body):
    service = history_service(csv_text(["é", "%u00e9"], [(START, 1.0, 2.0)]))
    target = (service.history_url[len(service.base_url):] + "?ItemName=" + name +
              "&StartingTime=2024-01-01+00:00:00&TerminalTime=2024-01-01+00:00:00"
              "&SamplingPeriod=1")
    assert raw_get(service, target) == (status, body)


def test_a_count_too_large_to_count_is_not_given_as_a_number(history_service):
    """A day at 1e-300 ms holds 8.64e307 instants: the refusal says "more than 2**53"
    instead of the false "9000000000000000 samples"."""
    service = history_service(csv_text(["A"], [(START, 1.0)]))
    answer = history(service, "A", START, "2024-01-02 00:00:00", period="1e-300")
    assert answer.status_code == 400
    assert answer.text == ("the span holds more than %d samples, more than the cap of 1000000\n"
                           % 2 ** 53)


PIECE = 1 << 16  # the import reads its file in pieces of this many bytes


def crlf_csv_with_line_end_split_at(offset):
    """A CSV with CR LF line ends whose CR is byte `offset` - 1 (the last of a piece when
    `offset` is a multiple of the piece size) and whose LF is byte `offset`; values i.0
    at instant i, one padded with leading zeros to put its line end there."""
    text = "time,A\r\n"
    i = 0
    while len(text) + 2 * 40 < offset:
        text += "%s,%d.0\r\n" % (stamp(i), i)
        i += 1
    head = "%s," % stamp(i)
    width = offset - 1 - len(text) - len(head)
    text += head + ("%d.0" % i).rjust(width, "0") + "\r\n"
    text += "%s,%d.0\r\n" % (stamp(i + 1), i + 1)
    assert text[offset - 1:offset + 1] == "\r\n"
    return text, i + 2


@pytest.mark.parametrize("offset", [PIECE - 1, PIECE, PIECE + 1, 2 * PIECE])
def test_import_reads_line_ends_across_pieces(history_service, offset):
    text, count = crlf_csv_with_line_end_split_at(offset)
    service = history_service(text)
    assert values(history(service, "A", stamp(0), stamp(count - 1))) == [
        float(i) for i in range(count)]


def test_import_reads_a_quoted_name_across_pieces(history_service):
    """A point name of 100 000 characters with a quote, a comma and a line end in it,
    quoted as CSV quotes it: it spans two pieces of the file."""
    name = "x" * (PIECE - 10) + '"a,b\nc' + "y" * 34000
    service = history_service(csv_text([name, "B"], [(START, 1.0, 2.0)]))
    answer = requests.get(service.history_url, timeout=TIMEOUT_S, params={
        "ItemName": name, "StartingTime": START, "TerminalTime": START,
        "SamplingPeriod": "1000"})
    assert values(answer) == [1.0]


@pytest.mark.parametrize("cache", [[], ["--cache-bytes", "0"]])
def test_deleted_log_files_are_noticed_and_the_store_reopened(history_service, tmp_path,
                                                              cache):
    """An operator deletes the -wal and -shm files of the served store, and an import
    then makes new ones: the service saw that import never again (its connections held
    the deleted files) and said nothing; now it reopens the store and logs it."""
    service = history_service(csv_text(["A"], [(START, 1.5)]), extra_args=cache)
    assert values(history(service, "A", START, START)) == [1.5]
    for suffix in ("-wal", "-shm"):
        os.remove(str(service.store) + suffix)
    newer = tmp_path / "newer.csv"
    newer.write_text(csv_text(["A", "N"], [(START, 2.5, 7.0)]), encoding="utf-8")
    import_csv(service.store, newer)
    assert values(history(service, "A", START, START)) == [2.5]
    assert values(history(service, "N", START, START)) == [7.0]
    line = ("mspcfit-service: the files {0}-wal and {0}-shm were deleted or replaced while "
            "serving; reopened the store\n".format(service.store))
    assert service.log().count(line) == 1


def test_import_of_a_million_point_header_takes_about_the_records_bytes(tmp_path):
    """A header of 10^6 point names (a 10 MB file): each name was a string object of
    its own, twice (some 160 MB); now the record is one text with its field ends."""
    tiny = tmp_path / "tiny.csv"
    tiny.write_text("time,B\n%s,1.0\n" % START, encoding="utf-8")
    wide = tmp_path / "wide.csv"
    points = 1000000
    with open(str(wide), "w") as out:
        out.write("time," + ",".join("P%07d" % i for i in range(points)) + "\n")
        out.write(START + ",1.5" + "," * (points - 1) + "\n")
    size_kib = wide.stat().st_size // 1024
    code, err, baseline = import_peak_kib(tmp_path / "tiny.sqlite", tiny)
    assert code == 0, err
    code, err, peak = import_peak_kib(tmp_path / "wide.sqlite", wide)
    assert code == 0, err
    assert err.startswith("imported 1 samples")
    if not SANITIZED:
        assert peak - baseline < 4 * size_kib, (peak, baseline, size_kib)


def test_import_names_the_first_repeated_point(tmp_path):
    csv_path = tmp_path / "repeated.csv"
    csv_path.write_text("time,B,A,C,A,B\n%s,1,2,3,4,5\n" % START, encoding="utf-8")
    with pytest.raises(RuntimeError, match="line 1, column 5: point name 'A' is empty or "
                                           "repeated"):
        import_csv(tmp_path / "repeated.sqlite", csv_path)


def slow_reader(service, target):
    """A client that asks for `target` and reads only the first bytes of the answer: its
    request holds its connection to the store while the rest waits (the write time-out
    is 30 s)."""
    sock = socket.create_connection((service.host, service.port), timeout=TIMEOUT_S)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode("ascii"))
    assert sock.recv(16).startswith(b"HTTP/1.1 200")
    return sock


REOPENING = ("the store's -wal and -shm files were deleted or replaced; it is opened again "
             "once the requests still reading them end\n")


def test_while_the_store_reopens_every_route_answers_503_with_the_reason(history_service,
                                                                        tmp_path):
    """The -wal and -shm files are replaced while a slow reader holds its connection to
    the old ones: until it lets go, an existing point was "unknown" to stored-period
    (404, which the live monitor read as "nothing stored") and the history route failed
    with 500; now both answer 503 with the reason, and the new samples once it has gone."""
    service = history_service(csv_text(["A"], [(START, 0.0), ("2024-01-01 06:00:00", 1.0)]),
                              extra_args=["--cache-bytes", "0"])
    big = (service.history_url[len(service.base_url):] +
           "?ItemName=A&StartingTime=2024-01-01+00:00:00&TerminalTime=2024-01-01+06:00:00"
           "&SamplingPeriod=100")  # 216 001 rows, some 7 MB
    stored_period = {"ItemName": "A", "StartingTime": START, "TerminalTime": START}
    reader = slow_reader(service, big)
    try:
        for suffix in ("-wal", "-shm"):
            os.remove(str(service.store) + suffix)
        newer = tmp_path / "newer.csv"
        newer.write_text(csv_text(["A"], [(START, 5.0)]), encoding="utf-8")
        import_csv(service.store, newer)
        period = requests.get(service.base_url + "/mspcfit/stored-period",
                              params=stored_period, timeout=TIMEOUT_S)
        assert (period.status_code, period.text) == (503, REOPENING)
        answer = history(service, "A", START, START)
        assert (answer.status_code, answer.text) == (503, REOPENING)
    finally:
        reader.close()
    assert values(history(service, "A", START, START)) == [5.0]
    period = requests.get(service.base_url + "/mspcfit/stored-period", params=stored_period,
                          timeout=TIMEOUT_S)
    assert period.status_code == 200, period.text
    assert period.json()["Last"] == START
