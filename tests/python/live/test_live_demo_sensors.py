"""The live demo's path (scripts/demo_live.py: our history service fed on a
fast clock, `python -m mspcmon watch` with the sensor checks beside the
model): the stuck TI-202 is told as "TI-202 frozen" within its first ten
minutes of being stuck."""
import json
import random
import sqlite3
import subprocess
import sys

import pytest

from repo_paths import SCRIPTS
from service_fixture import service_binary

STUCK_FROM = "2024-01-02 06:00:00"


@pytest.mark.skipif(sys.platform == "win32", reason="our history service runs on Linux only")
def test_the_demo_names_the_stuck_sensor_frozen(tmp_path):
    from mspcmon.live.clock import parse

    host = "127.0.0.%d" % random.randint(2, 250)
    out = tmp_path / "demo"
    subprocess.run([sys.executable, str(SCRIPTS / "demo_live.py"), "--service",
                    str(service_binary()), "--out", str(out), "--history-host", host,
                    "--listen", "%s:%d" % (host, random.randint(20000, 30000)),
                    "--until", "2024-01-02 06:15:00", "--speed", "1200"],
                   check=True, timeout=240, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(str(out / "live.sqlite"))
    try:
        found = [(model, opened, json.loads(detail)) for model, opened, detail in db.execute(
            "SELECT model, opened_ms, detail FROM alarms WHERE model LIKE 'reactor/%'")]
    finally:
        db.close()
    frozen = [f for f in found if f[2]["top"] == ["TI-202 frozen"]]
    assert len(frozen) == 1, found
    _, opened_ms, detail = frozen[0]
    assert parse(STUCK_FROM) <= opened_ms < parse(STUCK_FROM) + 10 * 60000
    assert detail["since_ms"] == parse(STUCK_FROM)
    # no other sensor alarms over the hour before and the stuck minutes
    assert [f[0] for f in found] == ["reactor/TI-202"]
