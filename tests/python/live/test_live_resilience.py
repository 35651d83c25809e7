"""The watcher keeps watching: no stored state, reloaded file, peer or
store file stops its loop or holds it longer than its bound; a failure is a
log line and a retry, and the other models go on."""
import live_plant as lp
from mspcmon import alarm_windows

_row = lp.instant


def _batch(w, x, min_rows, merge_gap):
    model = w.loaded.model
    flags = model.score(x)["phi99"] > model.limits["phi"]["99"]
    return alarm_windows.alarm_windows(flags, min_rows, merge_gap)


def test_a_window_open_longer_than_the_retention_keeps_its_rows_across_a_restart(tmp_path):
    x = lp.with_fault(lp.samples(420, seed=5), 40, 200)  # 160 rows of alarm
    # 36 rows of retention (6 minutes at 10 s), cycles of 7 rows
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=7, retention_days=0.1 / 24)
    clock.now = _row(150)
    w.cycle()
    open_window = live.open_window("plant")
    assert open_window is not None and open_window.first_ms <= _row(40)
    assert live.rows("plant")[0].t_ms <= open_window.first_ms  # none of its rows cut
    live.close()
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=7, retention_days=0.1 / 24)
    clock.now = _row(259)
    w.cycle()
    batch = _batch(w, x[:260], 5, 5)
    assert lp.kept_windows(live) == batch
    assert any(a <= 40 and b >= 200 for a, b in batch)
    clock.now = _row(419)
    w.cycle()
    # once no later window can join it, retention takes its rows again
    assert [r.t_ms for r in live.rows("plant")] == [_row(i) for i in range(419 - 36, 420)]
