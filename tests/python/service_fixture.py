"""Our history data service on a loopback address, for the tests: how to
start and stop it, the CSV text it imports, and a GET of a target exactly as
written. The fixtures that start it are in conftest.py; every server listens
on port 9000 of its own loopback address 127.0.0.X.

The binary is $MSPCFIT_SERVICE_BIN, else build/dev/services/mspcfit-service
of this repository.
"""

import http.client
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import pytest
import requests

from repo_paths import REPO

HISTORY_PATH = "/vorwebapi/vortime/GetSamplingValueArrayFloat"
CLEANING_PATH = "/vorwebapi/vortime/GetCleaningData"
PORT = 9000

_START_TIMEOUT_S = 10.0
_STOP_TIMEOUT_S = 10.0
_EXIT_LISTEN = 3  # the service's exit code when its address is taken
_BIND_ATTEMPTS = 20


def service_binary():
    """Path of the mspcfit-service executable (fails the test when missing;
    skips it on Windows, where our service is not built)."""
    if sys.platform == "win32":
        pytest.skip("our history and cleaning service runs on Linux only")
    path = pathlib.Path(
        os.environ.get("MSPCFIT_SERVICE_BIN", REPO / "build/dev/services/mspcfit-service"))
    if not path.is_file():
        pytest.fail("mspcfit-service not built: %s (set MSPCFIT_SERVICE_BIN)" % path)
    return path


def csv_text(points, rows):
    """CSV text for the import command.

    points: point names (any text; quoted as CSV needs).
    rows: tuples (time stamp "YYYY-MM-DD HH:MM:SS", value per point); a value
    of None leaves the cell empty: no sample of that point at that instant.
    Values are written with repr, so they import exactly.
    """
    def cell(text):
        if any(c in text for c in ',"\r\n'):
            return '"' + text.replace('"', '""') + '"'
        return text

    lines = [",".join(["time"] + [cell(p) for p in points])]
    for stamp, *values in rows:
        assert len(values) == len(points), "a row needs one value per point"
        lines.append(",".join([stamp] + ["" if v is None else repr(float(v)) for v in values]))
    return "\n".join(lines) + "\n"


def import_csv(store, csv_path):
    """Runs `mspcfit-service import`; returns the completed process (checked)."""
    done = subprocess.run(
        [str(service_binary()), "import", "--store", str(store), "--csv", str(csv_path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        timeout=60)
    if done.returncode != 0:
        raise RuntimeError("import failed (%d): %s" % (done.returncode, done.stderr.strip()))
    return done


class HistoryService:
    """One running `mspcfit-service serve`.

    Attributes:
      host          "127.0.0.X", the value for config._VOR_IP
      port          9000
      base_url      "http://127.0.0.X:9000"
      history_url   base_url + the history path
      cleaning_url  base_url + the cleaning path
      store         path of its SQLite store
      process       the subprocess.Popen of the server
      log_path      file that receives the server's stderr (one line per request)
    """

    def __init__(self, host, store, process, log_path):
        self.host = host
        self.port = PORT
        self.base_url = "http://%s:%d" % (host, PORT)
        self.history_url = self.base_url + HISTORY_PATH
        self.cleaning_url = self.base_url + CLEANING_PATH
        self.store = store
        self.process = process
        self.log_path = log_path

    def log(self):
        """The server's stderr so far, as text."""
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def log_with(self, text, timeout_s=10.0):
        """The server's stderr once it holds `text` (or after `timeout_s`): a
        request's log line is written after its answer has been sent."""
        deadline = time.monotonic() + timeout_s
        log = self.log()
        while text not in log and time.monotonic() < deadline:
            time.sleep(0.02)
            log = self.log()
        return log

    def configure(self, monkeypatch):
        """Points the sibling module config at this server for one test:
        config._VOR_IP = host, config._CLEAN_IP = host:9000."""
        import config
        monkeypatch.setattr(config, "_VOR_IP", self.host, raising=False)
        monkeypatch.setattr(config, "_CLEAN_IP", "%s:%d" % (self.host, PORT), raising=False)

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and waits for the exit; returns the exit code. Kills the
        server when it has not ended within the stop time-out."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def _draw_host():
    """A loopback address 127.0.0.X, X from 2..250."""
    return "127.0.0.%d" % random.randint(2, 250)


def _wait_until_answering(service):
    """True when the server has bound its address and answers HTTP; False when
    it exited first.

    An answer on the address alone proves nothing: a server of another test
    run may hold it, and ours then exits on the taken address. The server's
    own log line after the bind tells that the address is ours.
    """
    listening = "listening on %s:%d\n" % (service.host, service.port)
    deadline = time.monotonic() + _START_TIMEOUT_S
    while time.monotonic() < deadline:
        if service.process.poll() is not None:
            return False
        if listening not in service.log():
            time.sleep(0.02)
            continue
        try:
            requests.get(service.base_url + "/", timeout=2)
            return True
        except requests.RequestException:  # slow on a busy host
            time.sleep(0.02)
    service.stop()
    raise RuntimeError("mspcfit-service did not answer within %.0f s: %s"
                       % (_START_TIMEOUT_S, service.log()))


def start_service(tmp_path, store, wrapped=False, max_samples=None, threads=None, extra_args=()):
    """Starts `mspcfit-service serve` on a free loopback address over the
    store `store` (logs under tmp_path); returns its HistoryService."""
    args = [str(service_binary()), "serve", "--store", str(store)]
    if wrapped:
        args.append("--wrapped")
    if max_samples is not None:
        args += ["--max-samples", str(max_samples)]
    if threads is not None:
        args += ["--threads", str(threads)]
    args += list(extra_args)
    for attempt in range(_BIND_ATTEMPTS):
        host = _draw_host()
        log_path = tmp_path / ("service-%s-%d.log" % (host, attempt))
        with open(log_path, "wb") as log:
            process = subprocess.Popen(args + ["--listen", "%s:%d" % (host, PORT)],
                                       stdout=subprocess.DEVNULL, stderr=log)
        service = HistoryService(host, store, process, log_path)
        try:
            answering = _wait_until_answering(service)
        except BaseException:
            service.stop()  # never leave a server behind
            raise
        if answering:
            return service
        if process.returncode != _EXIT_LISTEN:
            raise RuntimeError("mspcfit-service exited with %d: %s"
                               % (process.returncode, service.log()))
    raise RuntimeError("no free loopback address for port %d after %d attempts"
                       % (PORT, _BIND_ATTEMPTS))


def raw_get(host, port, target, timeout, source=None):
    """A GET of `target` exactly as written (an HTTP client would re-encode a
    stray "%"), from the loopback address `source` when given; returns
    (status, body text)."""
    connection = http.client.HTTPConnection(
        host, port, timeout=timeout, source_address=None if source is None else (source, 0))
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8")
    finally:
        connection.close()
