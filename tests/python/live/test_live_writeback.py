"""Write-back: the monitor's rows written to our history service (its
import route) and to an OPC UA server, read back through mspcfit's history
client and an OPC UA client. Expected values are the live store's rows
(what the monitor committed) and the plant's fault (X4 tops every alarm
row); a target that is down gets every row once it is up, a kill -9 loses
and doubles none."""
import datetime
import math
import os
import sqlite3
import time

import numpy as np
import pytest

import live_plant as lp
from mspcmon.live import settings as live_settings, store, writeback, writeback_settings

_row = lp.instant
NAMES = ["T2", "Q", "phi", "alarm", "top"]


class Log(list):
    def __call__(self, line):
        self.append(line)

    def holding(self, text, timeout_s=20):
        lp.wait_for(lambda: any(text in line for line in self), timeout_s, repr(text))
        return self


def _queued(live_path):
    db = sqlite3.connect(str(live_path), timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM writeback_queue").fetchone()[0]
    finally:
        db.close()


def _drain(writebacks, live_path, timeout_s=30):
    writebacks.wake()
    lp.wait_for(lambda: _queued(live_path) == 0, timeout_s, "the write-back queue drained")


def _stored_samples(service_store, point):
    """[(t_ms, value)] of `point` in our service's store, in time order."""
    db = sqlite3.connect(str(service_store), timeout=10)
    try:
        return db.execute("SELECT time_ms, value FROM samples WHERE point = ? ORDER BY time_ms",
                          (point,)).fetchall()
    finally:
        db.close()


def _expected(live, name="plant"):
    """{value: [(t_ms, value)]} the rows of the live store give ("top": its
    instants only, every row's)."""
    found = {n: [] for n in NAMES}
    for r in live.rows(name):
        for key, value in (("T2", r.t2), ("Q", r.q), ("phi", r.phi99)):
            if not math.isnan(value):
                found[key].append((r.t_ms, value))
        found["alarm"].append((r.t_ms, 2.0 if r.status == store.GAP else float(r.alarm)))
        found["top"].append(r.t_ms)
    return found


def _check_service(service_store, live):
    """One sample per row and value in our service's store, the row's own."""
    for name, samples in _expected(live).items():
        stored = _stored_samples(service_store, "plant." + name)
        if name == "top":
            stored = [t for t, _ in stored]
        assert stored == samples, name


def _watch(tmp_path, x, targets, **rule):
    w, live, clock, fake = lp.model_watch(tmp_path, x, **rule)
    w.settings.writeback = writeback_settings.parse(targets, str(tmp_path), "plant", "model plant")
    return w, live, clock


@pytest.fixture
def target(tmp_path):
    """Our service as the write-back target, on a store of its own."""
    folder = tmp_path / "target"
    folder.mkdir()
    service = lp.Service(folder)
    yield service
    service.stop()


def test_rows_are_read_back_through_the_history_client(tmp_path, target, monkeypatch):
    import mspcfit

    target.start()
    x = lp.with_fault(lp.samples(120), 60, 80)
    x[30] = np.nan  # a gap: no statistic written, alarm code 2
    w, live, clock = _watch(tmp_path, x, {"service": {"address": target.host}})
    log = Log()
    writebacks = writeback.Writebacks(live.path, [w], log)
    writebacks.configure()
    clock.now = _row(119)
    assert w.cycle() == 120
    with writebacks:
        _drain(writebacks, live.path)
    assert not log
    monkeypatch.setenv("MSPCFIT_VOR_IP", target.host)
    import config
    monkeypatch.setattr(config, "_VOR_IP", target.host, raising=False)
    answer = mspcfit.get_history_value(",".join("plant." + n for n in NAMES),
                                       "2024-01-01 00:00:00,2024-01-01 00:19:50", lp.INTERVAL_MS)
    got = np.asarray(answer, dtype=float)
    rows = live.rows("plant")
    assert got.shape == (120, 5)
    for column, key in enumerate(["t2", "q", "phi99"]):
        expected = np.array([getattr(r, key) for r in rows])
        measured = ~np.isnan(expected)
        np.testing.assert_array_equal(got[measured, column], expected[measured])
    np.testing.assert_array_equal(got[:, 3], [2.0 if r.status == store.GAP else float(r.alarm)
                                              for r in rows])
    assert got[30, 3] == 2.0 and got[30, 4] == 0.0
    alarm_rows = [i for i, r in enumerate(rows) if r.alarm]
    assert alarm_rows and set(alarm_rows) <= set(range(60, 80))
    assert set(got[alarm_rows, 4]) == {4.0}  # X4, the fourth point, carries the fault
    _check_service(target.store, live)  # one sample per instant and point: none doubled


def test_a_revised_row_is_written_again_in_its_place(tmp_path, target):
    target.start()
    w, live, clock = _watch(tmp_path, lp.samples(40), {"service": {"address": target.host,
                                                                   "points": {"Q": None}}})
    writebacks = writeback.Writebacks(live.path, [w], Log())
    writebacks.configure()
    clock.now = _row(39)
    w.cycle()
    with writebacks:
        _drain(writebacks, live.path)
        db = sqlite3.connect(live.path, timeout=10)
        with db:
            db.execute("UPDATE rows SET t2 = 123.5 WHERE model = 'plant' AND t_ms = ?",
                       (_row(7),))
        db.close()
        _drain(writebacks, live.path)
    samples = dict(_stored_samples(target.store, "plant.T2"))
    assert len(samples) == 40 and samples[_row(7)] == 123.5
    assert _stored_samples(target.store, "plant.Q") == []  # "Q": null is not written


def test_a_target_down_then_up_gets_every_row_once(tmp_path, target):
    target.start()
    target.stop()
    w, live, clock = _watch(tmp_path, lp.samples(100), {"service": {"address": target.host,
                                                                    "timeout_s": 2}})
    log = Log()
    writebacks = writeback.Writebacks(live.path, [w], log)
    writebacks.configure()
    with writebacks:
        clock.now = _row(49)
        w.cycle()
        writebacks.wake()
        log.holding("write-back: POST to http://%s:9000/mspcfit/import failed" % target.host)
        clock.now = _row(99)
        w.cycle()  # scoring goes on while the target is down
        assert live.row_count("plant") == 100
        target.start()
        _drain(writebacks, live.path)
    assert any("retrying in" in line for line in log)
    _check_service(target.store, live)


def test_a_queue_beyond_its_bound_gives_up_its_oldest_rows(tmp_path, target):
    target.start()
    target.stop()
    w, live, clock = _watch(tmp_path, lp.samples(100), {"service": {"address": target.host,
                                                                    "timeout_s": 2},
                                                        "max_backlog": 30})
    log = Log()
    writebacks = writeback.Writebacks(live.path, [w], log)
    writebacks.configure()
    clock.now = _row(99)
    w.cycle()
    with writebacks:
        log.holding("is behind by more than 30 rows: gave up its 70 oldest, from "
                    "2024-01-01 00:00:00 to 2024-01-01 00:11:30")
        target.start()
        _drain(writebacks, live.path)
    assert [t for t, _ in _stored_samples(target.store, "plant.T2")] == \
        [_row(i) for i in range(70, 100)]


def test_a_run_without_targets_queues_nothing_any_more(tmp_path):
    """Targets taken out of the settings leave no queue that nobody reads."""
    w, live, clock = _watch(tmp_path, lp.samples(40), {"service": {"address": "127.0.0.1:9"}})
    writeback.Writebacks(live.path, [w], Log()).configure()
    clock.now = _row(19)
    w.cycle()
    assert _queued(live.path) == 20  # never written: nothing listens there
    w.settings.writeback = None
    writeback.Writebacks(live.path, [w], Log()).configure()
    assert _queued(live.path) == 0
    clock.now = _row(39)
    w.cycle()
    assert _queued(live.path) == 0


def test_kill_9_mid_run_loses_no_value_and_doubles_none(tmp_path):
    rows = 1500
    service = lp.Service(tmp_path)
    x = lp.with_fault(lp.samples(rows, seed=3), 700, 760)
    service.append(0, x)
    service.start()
    lp.train(tmp_path / "model.json")
    path = lp.settings(tmp_path, tmp_path / "model.json", service.host, speed=3000, max_rows=25,
                       wall_origin=time.time() + 2,
                       writeback={"service": {"address": service.host}})
    processes = []
    try:
        processes.append(lp.watch_process(path, service.host, tmp_path, "--no-dashboard"))
        lp.wait_for(lambda: (lp.committed(tmp_path)[1] or 0) >= _row(400), 60, "row 400")
        lp.wait_for(lambda: len(_stored_samples(service.store, "plant.T2")) > 0, 30,
                    "a first write-back")
        processes[0].kill()
        processes[0].wait(timeout=10)
        assert lp.committed(tmp_path)[0] < rows
        processes.append(lp.watch_process(path, service.host, tmp_path, "--no-dashboard"))
        lp.wait_for(lambda: (lp.committed(tmp_path)[1] or 0) >= _row(rows - 1), 90, "the end")
        processes[1].terminate()
        assert processes[1].wait(timeout=20) == 0
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        service.stop()
    live = store.Store(tmp_path / "live.sqlite")
    try:
        assert live.row_count("plant") >= rows
        _check_service(service.store, live)
    finally:
        live.close()
    assert "Traceback" not in (tmp_path / "watch.log").read_text()


@pytest.fixture
def opcua_server():
    pytest.importorskip("asyncua")
    from opcua_server import OpcUaServer

    server = OpcUaServer().start()
    yield server
    server.stop()


def test_rows_are_written_to_opcua_nodes_with_their_instants(tmp_path, opcua_server):
    from opcua_server import read_back

    x = lp.with_fault(lp.samples(80), 60, 80)
    w, live, clock = _watch(tmp_path, x, {"opcua": {"endpoint": opcua_server.endpoint,
                                                    "nodes": opcua_server.nodes}})
    log = Log()
    writebacks = writeback.Writebacks(live.path, [w], log)
    writebacks.configure()
    clock.now = _row(79)
    w.cycle()
    with writebacks:
        _drain(writebacks, live.path)
    assert not log
    found = read_back(opcua_server.endpoint, opcua_server.nodes)
    _check_last_row(found, live)
    assert found["alarm"][0] == 1 and found["top"][0] == 4  # the fault in X4 at the end


def _check_last_row(found, live):
    """The nodes hold the last stored row's values, stamped with its instant."""
    last = live.rows("plant")[-1]
    assert found["T2"][0] == last.t2 and found["Q"][0] == last.q
    assert found["phi"][0] == last.phi99
    assert found["alarm"][0] == int(last.alarm)
    stamp = found["T2"][1]
    if stamp.tzinfo is not None:
        stamp = stamp.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    assert stamp == datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=last.t_ms)


def test_an_opcua_server_down_then_up_gets_the_queued_rows(tmp_path):
    pytest.importorskip("asyncua")
    from opcua_server import OpcUaServer, read_back

    server = OpcUaServer()  # its port chosen, nothing listening yet
    nodes = {n: "ns=2;s=plant.%s" % n for n in NAMES}
    w, live, clock = _watch(tmp_path, lp.samples(50), {"opcua": {
        "endpoint": server.endpoint, "nodes": nodes, "timeout_s": 2}})
    log = Log()
    writebacks = writeback.Writebacks(live.path, [w], log)
    writebacks.configure()
    clock.now = _row(49)
    w.cycle()
    try:
        with writebacks:
            log.holding("write-back: writing to %s failed" % server.endpoint)
            server.start()
            assert server.nodes == nodes
            _drain(writebacks, live.path, timeout_s=60)
        _check_last_row(read_back(server.endpoint, nodes), live)
    finally:
        server.stop()


def test_opcua_user_password_and_sign_and_encrypt(tmp_path, monkeypatch):
    """A server that offers SignAndEncrypt only and logs in one user."""
    pytest.importorskip("asyncua")
    from opcua_server import OpcUaServer, client_certificate, read_back

    users = {"operator": "pass-word-9"}
    server = OpcUaServer(users=users, secure_folder=tmp_path).start()
    try:
        key, certificate = client_certificate(tmp_path)
        monkeypatch.setenv("MSPC_TEST_OPCUA_PASSWORD", users["operator"])
        w, live, clock = _watch(tmp_path, lp.with_fault(lp.samples(80), 60, 80), {"opcua": {
            "endpoint": server.endpoint, "nodes": server.nodes, "user": "operator",
            "password_env": "MSPC_TEST_OPCUA_PASSWORD",
            "security": {"mode": "SignAndEncrypt", "policy": "Basic256Sha256",
                         "certificate": str(certificate), "private_key": str(key),
                         "server_certificate": str(server.certificate)}}})
        log = Log()
        writebacks = writeback.Writebacks(live.path, [w], log)
        writebacks.configure()
        clock.now = _row(79)
        w.cycle()
        with writebacks:
            _drain(writebacks, live.path, timeout_s=60)
        assert not log
        found = read_back(server.endpoint, server.nodes, user="operator",
                          password=users["operator"],
                          security=(key, certificate, server.certificate))
        _check_last_row(found, live)
        assert found["top"][0] == 4
    finally:
        server.stop()


def test_an_opcua_password_is_never_logged_nor_stored(tmp_path, monkeypatch):
    pytest.importorskip("asyncua")
    from opcua_server import free_port

    monkeypatch.setenv("MSPC_TEST_OPCUA_PASSWORD", "s3cret-pass-word")
    endpoint = "opc.tcp://127.0.0.1:%d/" % free_port()  # nothing listens there
    w, live, clock = _watch(tmp_path, lp.samples(20), {"opcua": {
        "endpoint": endpoint, "nodes": {"T2": "ns=2;s=plant.T2"}, "user": "operator",
        "password_env": "MSPC_TEST_OPCUA_PASSWORD", "timeout_s": 2}})
    log = Log()
    writebacks = writeback.Writebacks(live.path, [w], log)
    writebacks.configure()
    clock.now = _row(19)
    w.cycle()
    with writebacks:
        log.holding("write-back: writing to %s" % endpoint)
    assert live.row_count("plant") == 20
    assert all("s3cret" not in line for line in log)
    assert "s3cret" not in repr(w.settings.writeback.opcua)
    live.close()
    for suffix in ("", "-wal"):
        if os.path.exists(str(tmp_path / "live.sqlite") + suffix):
            with open(str(tmp_path / "live.sqlite") + suffix, "rb") as stored:
                assert b"s3cret" not in stored.read()


@pytest.mark.parametrize("entry, message", [
    ({"service": {}}, "'address' is None, expected our service's address"),
    ({"service": {"address": "ftp://h:1"}}, "'address' is 'ftp://h:1'"),
    ({"service": {"address": "h:1", "points": {"T3": "x"}}}, "unknown key 'T3'"),
    ({"service": {"address": "h:1", "points": {"T2": "a\nb"}}},
     "'T2' is 'a\\nb': a point name holds no control character"),
    ({"service": {"address": "h:1", "points": {"T2": "p" * 257}}}, "longer than 256 bytes"),
    ({"service": {"address": "h:1", "points": {n: None for n in NAMES}}},
     "'points' names no value to write"),
    ({"service": {"address": "h:1", "timeout_s": 0}}, "'timeout_s' is 0"),
    ({"service": {"address": "h:1", "timezone": "Mars/Base"}}, "'timezone'"),
    ({"max_backlog": 0}, "'max_backlog' is 0"),
    ({"mqtt": {}}, "unknown key 'mqtt'"),
])
def test_bad_writeback_settings_are_refused_naming_the_key(tmp_path, entry, message):
    lp.train(tmp_path / "model.json")
    content = {"models": [{"name": "plant", "document": "model.json", "points": lp.POINTS,
                           "interval_ms": 10000, "writeback": entry}]}
    with pytest.raises(live_settings.SettingsError) as refused:
        live_settings.parse(content, str(tmp_path))
    assert message in str(refused.value)
    assert "model plant: 'writeback'" in str(refused.value)


@pytest.mark.parametrize("entry, message", [
    ({"endpoint": "opc.tcp://user:pw@h:4840", "nodes": {"T2": "ns=2;s=a"}},
     "no user name or password in it"),
    ({"endpoint": "http://h:4840", "nodes": {"T2": "ns=2;s=a"}}, "expected opc.tcp://"),
    ({"endpoint": "opc.tcp://h:4840", "nodes": {"T2": "nonsense=1"}}, "not an OPC UA node id"),
    ({"endpoint": "opc.tcp://h:4840"}, "'nodes' names no value to write"),
    ({"endpoint": "opc.tcp://h:4840", "nodes": {"T2": "ns=2;s=a"}, "password": "x",
      "password_env": "Y"}, "give 'password' or 'password_env', not both"),
    ({"endpoint": "opc.tcp://h:4840", "nodes": {"T2": "ns=2;s=a"},
      "password_env": "MSPC_UNSET_VARIABLE_FOR_TESTS", "user": "u"},
     "the environment variable 'MSPC_UNSET_VARIABLE_FOR_TESTS' is not set"),
    ({"endpoint": "opc.tcp://h:4840", "nodes": {"T2": "ns=2;s=a"}, "password": "x"},
     "a password needs a 'user'"),
    ({"endpoint": "opc.tcp://h:4840", "nodes": {"T2": "ns=2;s=a"},
      "security": {"mode": "Sign", "policy": "Basic128Rsa15"}}, "'policy' is 'Basic128Rsa15'"),
    ({"endpoint": "opc.tcp://h:4840", "nodes": {"T2": "ns=2;s=a"},
      "security": {"mode": "SignAndEncrypt", "policy": "Basic256Sha256"}},
     "mode SignAndEncrypt needs 'certificate'"),
])
def test_bad_opcua_settings_are_refused_naming_the_key(tmp_path, entry, message):
    pytest.importorskip("asyncua")
    test_bad_writeback_settings_are_refused_naming_the_key(tmp_path, {"opcua": entry}, message)


def test_a_refused_opcua_login_is_logged_without_its_password(tmp_path, monkeypatch):
    pytest.importorskip("asyncua")
    from opcua_server import OpcUaServer

    server = OpcUaServer(users={"operator": "right-pass-1"}).start()
    try:
        monkeypatch.setenv("MSPC_TEST_OPCUA_PASSWORD", "wrong-pass-2")
        w, live, clock = _watch(tmp_path, lp.samples(20), {"opcua": {
            "endpoint": server.endpoint, "nodes": server.nodes, "user": "operator",
            "password_env": "MSPC_TEST_OPCUA_PASSWORD", "timeout_s": 5}})
        log = Log()
        writebacks = writeback.Writebacks(live.path, [w], log)
        writebacks.configure()
        clock.now = _row(19)
        w.cycle()
        with writebacks:
            log.holding("write-back: writing to %s failed" % server.endpoint)
        assert _queued(live.path) == 20  # kept for the next try
        assert all("wrong-pass" not in line and "right-pass" not in line for line in log)
    finally:
        server.stop()
