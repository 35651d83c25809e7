"""Notification apart from scoring: `python -m mspcmon watch` (in-process,
against our history service) goes on scoring while a target hangs, and
tells every event once to every target across a restart; a file that
cannot be written is retried, never the end of the watcher. Each kind of
failing target is a failure of one delivery, within its deadline."""
import json
import os
import sqlite3
import sys

import pytest

import live_plant as lp
from loopback_server import LoopbackServer, dribbles_head, takes_posts
from mspcmon.live import notify

FAULT = (100, 160)  # a window opens and closes before the clock's row 200
# Rows a hanging target must see committed while it holds its delivery.
GOING_ON_ROWS = 20
HOLD_S = 8.0  # how long the hanging targets hold at most


def _row_count(store_path):
    db = sqlite3.connect("file:%s?mode=ro" % store_path, uri=True, timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM rows").fetchone()[0]
    except sqlite3.OperationalError:  # not made yet
        return 0
    finally:
        db.close()


def _stored_events(folder):
    db = sqlite3.connect(str(folder / "live.sqlite"))
    try:
        return [(json.loads(body), notified) for body, notified in
                db.execute("SELECT body, notified FROM events ORDER BY id")]
    finally:
        db.close()


def _event_key(event):
    return (event["event"], event["window"], event["at"])


@pytest.fixture
def plant(tmp_path, monkeypatch):
    """Our service holding 1,500 rows with a fault; a model; run(notify,
    cycles) runs the watch command in-process with the clock at row 200
    and rows coming 20 a second, and returns its exit status."""
    import config
    from mspcmon import cli

    service = lp.Service(tmp_path)
    service.append(0, lp.with_fault(lp.samples(1500, seed=3), *FAULT))
    service.start()
    monkeypatch.setattr(config, "_VOR_IP", service.host)
    lp.train(tmp_path / "model.json")

    def run(notify_settings, cycles):
        # no off-delay nor re-activation time: the fault's alarm opens,
        # returns and closes before the clock's row 200
        path = lp.settings(tmp_path, tmp_path / "model.json", service.host, speed=200,
                           start_row=200, off_delay_s=0, reactivate_s=0)
        content = json.loads(path.read_text(encoding="utf-8"))
        content["notify"] = dict(content["notify"], **notify_settings)
        path.write_text(json.dumps(content), encoding="utf-8")
        return cli.main(["watch", "--settings", str(path), "--no-dashboard",
                         "--cycles", str(cycles)])

    yield run
    service.stop()


class HangingUrl(object):
    """A URL whose server dribbles its answer's head (one line every 0.2 s,
    never ending it) and notes whether rows were committed meanwhile; once
    healed, it takes each POST and answers 204."""

    def __init__(self, folder):
        self.store_path = str(folder / "live.sqlite")
        self.went_on = []
        self.server = LoopbackServer(dribbles_head(0.2, self._rows_go_on, HOLD_S)).start()

    def _rows_go_on(self):
        """For one connection: whether rows were committed since it came."""
        first = _row_count(self.store_path)

        def done():
            now = _row_count(self.store_path)
            if now >= first + GOING_ON_ROWS:
                self.went_on.append(now - first)
                return True
            return False
        return done

    def settings(self):
        return {"url": "http://%s/hook" % self.server.address}

    def heal(self):
        self.server.behaviour = takes_posts(204)

    def told(self):
        return [json.loads(body.decode("utf-8")) for body in self.server.bodies]

    def close(self):
        self.server.stop()


# The command: while the mode file says "hang", it notes whether rows are
# committed while it runs (up to HOLD_S) and fails; once healed, it keeps
# the event it is told.
_COMMAND = """
import json, sqlite3, sys, time
store, mode, marker, told = sys.argv[1:5]
line = sys.stdin.readline()
def count():
    db = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM rows").fetchone()[0]
    finally:
        db.close()
if open(mode).read() == "healed":
    open(told, "a").write(line)
    sys.exit(0)
first = count()
end = time.monotonic() + float(sys.argv[5])
while time.monotonic() < end:
    time.sleep(0.1)
    if count() >= first + int(sys.argv[6]):
        open(marker, "a").write("%d\\n" % (count() - first))
        break
while time.monotonic() < end:
    time.sleep(0.1)
sys.exit(1)
"""


class HangingCommand(object):
    def __init__(self, folder):
        self.folder = folder
        self.mode = folder / "mode"
        self.mode.write_text("hang")
        self.marker = folder / "went-on"
        self.told_path = folder / "told.jsonl"

    @property
    def went_on(self):
        return self.marker.read_text().split() if self.marker.exists() else []

    def settings(self):
        return {"command": [sys.executable, "-c", _COMMAND, str(self.folder / "live.sqlite"),
                            str(self.mode), str(self.marker), str(self.told_path),
                            str(HOLD_S), str(GOING_ON_ROWS)]}

    def heal(self):
        self.mode.write_text("healed")

    def told(self):
        if not self.told_path.exists():
            return []
        return [json.loads(line) for line in self.told_path.read_text().splitlines()]

    def close(self):
        pass


@pytest.mark.parametrize("kind", [HangingUrl, HangingCommand], ids=["url", "command"])
def test_a_hanging_target_holds_no_cycle_and_is_told_every_event_once_after_a_restart(
        tmp_path, plant, kind):
    target = kind(tmp_path)
    try:
        assert plant(target.settings(), cycles=60) == 0  # some 3 s of rows
        # The rows went on while the target held the first event's delivery.
        assert target.went_on
        stored = _stored_events(tmp_path)
        assert {"opened", "closed"} <= {e["event"] for e, _ in stored}
        assert all(notified == 0 for _, notified in stored)  # not told to the target yet
        # the file was told every event meanwhile, once
        lines = (tmp_path / "events.jsonl").read_text(encoding="utf-8").splitlines()
        assert [_event_key(json.loads(x)) for x in lines] == [_event_key(e) for e, _ in stored]
        target.heal()
        assert plant(target.settings(), cycles=2) == 0  # the restart tells them
        stored = _stored_events(tmp_path)
        assert [_event_key(e) for e in target.told()] == [_event_key(e) for e, _ in stored]
        assert all(notified == 1 for _, notified in stored)
        lines = (tmp_path / "events.jsonl").read_text(encoding="utf-8").splitlines()
        assert len(lines) == len(stored)  # not told again to the file
    finally:
        target.close()


@pytest.mark.parametrize("where", ["missing folder", "full disk"])
def test_a_notify_file_that_cannot_be_written_is_retried_and_never_stops_the_watcher(
        tmp_path, plant, capsys, where):
    if where == "full disk":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        path = "/dev/full"
    else:
        path = str(tmp_path / "missing" / "events.jsonl")
    for _ in range(2):  # a restart does not die either
        assert plant({"file": path}, cycles=2) == 0
        err = capsys.readouterr().err
        assert "%s cannot be written" % path in err and "Traceback" not in err
    stored = _stored_events(tmp_path)
    assert stored and all(notified == 0 for _, notified in stored)  # kept, not lost
    if where == "missing folder":
        os.mkdir(str(tmp_path / "missing"))
        assert plant({"file": path}, cycles=2) == 0
        told = [json.loads(line) for line in open(path, encoding="utf-8")]
        assert [_event_key(e) for e in told] == [_event_key(e) for e, _ in _stored_events(
            tmp_path)]


def _refused_url():
    """A loopback address and port nothing listens on any more."""
    from stub_server import bind_loopback_listener

    listener = bind_loopback_listener()
    host, port = listener.getsockname()[:2]
    listener.close()
    return {"url": "http://%s:%d/hook" % (host, port)}


@pytest.mark.parametrize("case", [
    "dribbling url", "url answering 500", "url refused", "command exiting 3",
    "command hanging", "command not found", "file in a missing folder", "full disk"])
def test_each_failing_target_fails_its_delivery_within_its_deadline(tmp_path, case):
    server = None
    if case == "dribbling url":
        server = LoopbackServer(dribbles_head(0.1)).start()
        given = {"url": "http://%s/hook" % server.address}
    elif case == "url answering 500":
        server = LoopbackServer(takes_posts(500)).start()
        given = {"url": "http://%s/hook" % server.address}
    elif case == "url refused":
        given = _refused_url()
    elif case == "command exiting 3":
        given = {"command": [sys.executable, "-c", "import sys; sys.exit(3)"]}
    elif case == "command hanging":
        given = {"command": [sys.executable, "-c", "import time; time.sleep(30)"]}
    elif case == "command not found":
        given = {"command": [str(tmp_path / "no-such-program")]}
    elif case == "file in a missing folder":
        given = {"path": str(tmp_path / "missing" / "events.jsonl")}
    else:
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        given = {"path": "/dev/full"}
    tell = notify.Notifier(**dict({"path": os.devnull}, timeout_s=1.0, **given))
    target = tell.targets[-1]
    try:
        with pytest.raises(notify.DeliveryError) as failed:
            tell.tell(target, {"event": "opened", "model": "plant", "window": 1})
        if case == "dribbling url":  # given up while the server still dribbles
            assert server.dribbling == 1
        if case in ("dribbling url", "command hanging"):
            assert "deadline" in str(failed.value)
    finally:
        if server is not None:
            server.stop()
