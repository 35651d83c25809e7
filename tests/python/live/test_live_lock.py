"""One watcher per store: a second is refused at start, told the store's
path and the first's process id; the lock goes with its process, kill -9
included."""
import signal

import pytest

import live_plant as lp
from mspcmon.live import store_lock
from stub_server import free_loopback_host


def test_a_second_hold_of_a_store_is_refused_naming_it_and_the_holder(tmp_path):
    import os

    path = tmp_path / "live.sqlite"
    first = store_lock.hold(path)
    try:
        with pytest.raises(store_lock.StoreBusy) as refused:
            store_lock.hold(path)
        assert str(refused.value).startswith(
            "%s: another watcher (process %d) is watching into this store" % (path, os.getpid()))
    finally:
        first.release()
    store_lock.hold(path).release()  # released: taken again


def _started(folder):
    return "watch: watching plant" in (folder / "watch.log").read_text(errors="replace")


def test_a_second_watcher_is_refused_and_a_kill_9_of_the_first_frees_the_store(tmp_path):
    lp.train(tmp_path / "model.json")
    host = free_loopback_host()  # no history there: the watchers back off and go on
    path = lp.settings(tmp_path, tmp_path / "model.json", host, speed=1)
    logs = [tmp_path / name for name in ("first", "second", "third")]
    for folder in logs:
        folder.mkdir()
    first = lp.watch_process(path, host, logs[0], "--no-dashboard")
    processes = [first]
    try:
        lp.wait_for(lambda: _started(logs[0]), 60, "the first watcher started")
        second = lp.watch_process(path, host, logs[1], "--no-dashboard")
        processes.append(second)
        assert second.wait(timeout=60) == 1
        err = (logs[1] / "watch.log").read_text()
        assert "%s: another watcher (process %d) is watching into this store" % (
            tmp_path / "live.sqlite", first.pid) in err
        assert first.poll() is None
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=10)
        third = lp.watch_process(path, host, logs[2], "--no-dashboard")
        processes.append(third)
        lp.wait_for(lambda: _started(logs[2]), 60, "a watcher started after the kill -9")
        assert third.poll() is None
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
