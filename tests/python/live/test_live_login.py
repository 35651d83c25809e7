"""The dashboard's login and its writes over HTTP (the server on a loopback
address, in-process, with a fake sleep and clock for the delays of failed
logins): a write without a login, with a wrong token or from another site
is refused and logged; with the session's token it is kept in the store
with who and when; the cookie's flags; the password nowhere in the store,
the logs or the settings."""
import asyncio
import concurrent.futures
import json
import random
import re
import shutil
import subprocess
import threading
import time

import pytest
import requests

import live_plant as lp
from mspcmon.live import alarm_states, auth, settings as live_settings, store
from mspcmon.live.clock import parse, stamp

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
pytest.importorskip("plotly")
pytest.importorskip("itsdangerous")

from mspcmon.live import dashboard, login as live_login  # noqa: E402

MIN = 60000
T0 = parse("2024-01-01 00:00:00")
NOW = T0 + 30 * MIN
PASSWORD = "tank farm 42!"
WRONG = "tank farm 43!"


def _open_alarm(live, model, minute):
    """Alarm of `model` opened at `minute` (the monitor's write)."""
    layer = alarm_states.Layer(alarm_states.AlarmRule(), model, "phi", "99")
    event = ("opened", T0 + minute * MIN, {"window": 1, "first": stamp(T0 + minute * MIN),
                                           "top": ["X4"], "mean_top": ["X1"]})
    live.set_model(model, {})
    live.commit_cycle(model, [], [], [], T0 + (minute + 2) * MIN,
                      alarms=lambda book: book.advance(layer, [event], [], [],
                                                       T0 + (minute + 2) * MIN))


class Delays(object):
    """The fake sleep and monotonic clock of the login: sleeping moves the
    clock, nothing waits."""

    def __init__(self):
        self.now = 5000.0
        self.slept = []
        self.held = threading.Event()  # set: a sleep lasts until it is cleared

    def clock(self):
        return self.now

    async def sleep(self, seconds):
        self.slept.append(seconds)
        for _ in range(1000):  # 10 s at most
            if not self.held.is_set():
                break
            await asyncio.sleep(0.01)
        self.now += seconds


class Site(object):
    """A store with alarms 1 (model "plant") and 2 (model "other"), the
    settings that name it, and its dashboard."""

    def __init__(self, tmp_path, tls_host=None, **dashboard_keys):
        self.folder = tmp_path
        self.store_path = str(tmp_path / "live.sqlite")
        self.live = store.Store(self.store_path)
        _open_alarm(self.live, "plant", 10)
        _open_alarm(self.live, "other", 12)
        operators = [{"name": "ann", "hash": auth.make_hash(PASSWORD, auth.PBKDF2, (1000,))}]
        self.settings_path = tmp_path / "watch.json"
        self.settings_path.write_text(json.dumps({
            "store": "live.sqlite", "models": [{"name": "plant", "document": "model.json",
                                                "interval_ms": 60000}],
            "dashboard": dict({"operators": operators}, **dashboard_keys)}))
        self.config = live_settings.read(str(self.settings_path))
        self.logs = []
        self.delays = Delays()
        self.wall = [1.7e9]
        self.clock = lp.FixedClock(NOW)
        self.login = live_login.Login(self.config.login, self.logs.append,
                                      sleep=self.delays.sleep, clock=self.delays.clock,
                                      wall=lambda: self.wall[0])
        self.server, self.address = lp.serve_dashboard(self.store_path, [], self.login,
                                                       self.clock, host=tls_host)
        self.base = "%s://%s:%d" % (("https" if tls_host else "http",) + self.address)

    def close(self):
        self.server.stop()
        self.live.close()

    def browser(self):
        """A client that keeps its cookies, as a browser does."""
        return requests.Session()

    def log_in(self, client, name="ann", password=PASSWORD):
        page = client.get(self.base + "/login", timeout=10)
        csrf = re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)
        return client.post(self.base + "/login", data={"name": name, "password": password,
                                                       "csrf": csrf},
                           allow_redirects=False, timeout=30)

    def token(self, client):
        return client.get(self.base + "/api/session", timeout=10).json()["csrf"]

    def write(self, client, path, body=None, token=None, headers=None):
        sent = {"X-CSRF-Token": token} if token is not None else {}
        sent.update(headers or {})
        return client.post(self.base + path, json={} if body is None else body,
                           headers=sent, timeout=10)

    def changes(self, number):
        return [(kind, t, by, state) for _, _, kind, t, _, by, state, _, _
                in self.live.alarm_book().changes(number)]


@pytest.fixture
def site(tmp_path):
    made = Site(tmp_path)
    yield made
    made.close()


OPENED_1 = [("opened", T0 + 10 * MIN, "monitor", "active")]


def test_a_write_without_a_login_is_refused_logged_and_changes_nothing(site):
    client = site.browser()
    answer = site.write(client, "/api/models/plant/alarms/1/ack")
    assert answer.status_code == 403 and "log in first" in answer.json()["error"]
    assert site.changes(1) == OPENED_1
    assert any("refused a write to /api/models/plant/alarms/1/ack from 127." in line and
               "log in first" in line for line in site.logs)
    # reading needs no login by default
    listed = client.get(site.base + "/api/models/plant/alarms", timeout=10).json()
    assert [(a["number"], a["state"], a["start"], a["top"]) for a in listed["alarms"]] == \
        [(1, "active", T0 + 10 * MIN, ["X4"])]


@pytest.mark.parametrize("token, headers, message", [
    (None, {}, "CSRF token is missing or wrong"),
    ("wrong-token", {}, "CSRF token is missing or wrong"),
    ("\u00e9t\u00e9".encode("utf-8"), {}, "CSRF token is missing or wrong"),
    ("SESSION", {"Origin": "http://evil.example"}, "another site"),
    ("SESSION", {"Origin": "null"}, "another site"),
    ("SESSION", {"Referer": "http://evil.example/page"}, "another site"),
], ids=["no token", "wrong token", "non-ASCII token", "another Origin", "null Origin",
        "another Referer"])
def test_a_write_with_a_wrong_token_or_from_another_site_is_refused(site, token, headers,
                                                                  message):
    client = site.browser()
    assert site.log_in(client).status_code == 303
    if token == "SESSION":
        token = site.token(client)
    answer = site.write(client, "/api/models/plant/alarms/1/ack", token=token, headers=headers)
    assert answer.status_code == 403 and message in answer.json()["error"]
    assert site.changes(1) == OPENED_1
    assert any(line.startswith("refused a write to /api/models/plant/alarms/1/ack") and
               message in line for line in site.logs)


def test_another_sessions_token_is_refused(site):
    ann, other = site.browser(), site.browser()
    assert site.log_in(ann).status_code == 303 and site.log_in(other).status_code == 303
    answer = site.write(ann, "/api/models/plant/alarms/1/ack", token=site.token(other))
    assert answer.status_code == 403 and site.changes(1) == OPENED_1


def test_acknowledge_shelve_unshelve_with_the_token_are_kept_with_who_and_when(site):
    client = site.browser()
    assert site.log_in(client).headers["Location"] == "/"
    token = site.token(client)
    answer = site.write(client, "/api/models/plant/alarms/1/ack", token=token)
    assert answer.status_code == 200, answer.text
    assert answer.json()["alarm"]["acknowledged"] == {"by": "ann", "at": NOW,
                                                      "at_stamp": "2024-01-01 00:30:00"}
    shelf = {"until": "2024-01-01 04:00:00", "reason": "analyser AI-301 in calibration"}
    answer = site.write(client, "/api/models/other/alarms/2/shelve", shelf, token)
    assert answer.status_code == 200, answer.text
    site.clock.now = NOW + MIN
    assert site.write(client, "/api/models/other/alarms/2/unshelve", token=token).status_code \
        == 200
    assert site.changes(1) == OPENED_1 + [("acknowledged", NOW, "ann", "acknowledged")]
    assert site.changes(2) == [("opened", T0 + 12 * MIN, "monitor", "active"),
                               ("shelved", NOW, "ann", "shelved"),
                               ("unshelved", NOW + MIN, "ann", "active")]
    told = [(b["event"], b["alarm"], b.get("by")) for _, _, b in
            reversed(site.live.events("other"))]
    assert told == [("opened", 2, None), ("shelved", 2, "ann"), ("unshelved", 2, "ann")]
    shelved = [c for c in site.live.alarm_book().changes(2) if c[2] == "shelved"][0]
    assert shelved[8] == {"until": "2024-01-01 04:00:00",
                          "reason": "analyser AI-301 in calibration"}
    listed = client.get(site.base + "/api/models/plant/alarms", timeout=10).json()["alarms"]
    assert listed[0]["state"] == "acknowledged" and listed[0]["acknowledged"]["by"] == "ann"


@pytest.mark.parametrize("path, body, status, message", [
    ("/api/models/other/alarms/2/shelve", {"until": "2024-01-01 00:29:59", "reason": "x"},
     409, "not after now"),
    ("/api/models/other/alarms/2/shelve", {"until": "2024-01-08 00:30:01", "reason": "x"},
     409, "more than 7 days"),
    ("/api/models/other/alarms/2/shelve", {"until": "2024-01-01 04:00:00", "reason": " "},
     409, "needs a reason"),
    ("/api/models/other/alarms/2/shelve", {"until": "2024-01-01 04:00:00"}, 400,
     "needs 'until'"),
    ("/api/models/other/alarms/2/shelve", {"until": "tomorrow", "reason": "x"}, 400, "'until'"),
    ("/api/models/plant/alarms/2/ack", {}, 404, "model 'plant' has no alarm 2"),
    ("/api/models/plant/alarms/\u0661/ack", {}, 400, "the alarm number"),
    ("/api/models/plant/alarms/1/delete", {}, 404, "no alarm action 'delete'"),
    ("/api/models/other/alarms/2/unshelve", {}, 409, "not shelved"),
], ids=["shelf ending before now", "shelf over a week", "no reason", "no end", "end not a stamp",
        "alarm of another model", "number in other digits", "no such action",
        "unshelve unshelved"])
def test_writes_that_do_not_apply_are_refused_and_change_nothing(site, path, body, status,
                                                                 message):
    client = site.browser()
    site.log_in(client)
    answer = site.write(client, path, body, site.token(client))
    assert answer.status_code == status and message in answer.json()["error"]
    assert len(site.changes(1)) == 1 and len(site.changes(2)) == 1


@pytest.mark.parametrize("headers, data, status", [
    ({"Content-Type": "multipart/form-data; boundary=x"}, b"--x--", 415),
    ({"Content-Type": "text/plain"}, b"{}", 415),
    ({"Content-Type": "application/json"}, b"[1]", 400),
    ({"Content-Type": "application/json"}, b"{" + b" " * 20000 + b"}", 413),
], ids=["multipart", "plain text", "not an object", "over the bound"])
def test_a_write_body_other_than_a_small_json_object_is_refused(site, headers, data, status):
    client = site.browser()
    site.log_in(client)
    answer = client.post(site.base + "/api/models/plant/alarms/1/ack", data=data,
                         headers=dict(headers, **{"X-CSRF-Token": site.token(client)}),
                         timeout=10)
    assert answer.status_code == status and site.changes(1) == OPENED_1


def test_failed_logins_are_slowed_alike_for_a_wrong_password_and_an_unknown_name(site):
    client = site.browser()
    for name, password in (("ann", WRONG), ("nobody", PASSWORD), ("ann", WRONG)):
        answer = site.log_in(client, name, password)
        assert answer.status_code == 401
        assert "the name or the password was not accepted" in answer.text
    assert site.delays.slept == [1, 2, 4]  # per peer: the three failures in a row
    failed = [line for line in site.logs if line.startswith("failed login")]
    assert failed[0].startswith("failed login as 'ann' from 127.") and \
        failed[1].startswith("failed login as 'nobody' from 127.")
    assert [re.search(r"failure (\d+)", line).group(1) for line in failed] == ["1", "2", "3"]
    # the right password after them is answered once the last delay has passed
    assert site.log_in(client).status_code == 303
    assert site.delays.slept == [1, 2, 4]
    assert any(line.startswith("operator ann logged in from 127.") for line in site.logs)


def test_a_login_made_while_another_of_its_peer_is_checked_is_refused(site):
    first, second = site.browser(), site.browser()
    site.delays.held.set()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(site.log_in, first, "ann", WRONG)
        for _ in range(500):  # until the first is in its delay: 10 s at most
            if site.delays.slept:
                break
            time.sleep(0.02)
        answer = site.log_in(second, "bob", PASSWORD)
        assert answer.status_code == 429 and "being checked" in answer.text
        site.delays.held.clear()
        assert pending.result(timeout=30).status_code == 401
    assert site.delays.slept == [1]
    assert any(line.startswith("refused a login as 'bob' from 127.") for line in site.logs)
    assert site.log_in(second).status_code == 303


def test_a_login_form_without_its_token_or_as_multipart_is_refused(site):
    client = site.browser()
    client.get(site.base + "/login", timeout=10)
    answer = client.post(site.base + "/login", data={"name": "ann", "password": PASSWORD,
                                                     "csrf": "guess"}, timeout=10)
    assert answer.status_code == 403 and "token is missing or wrong" in answer.text
    answer = client.post(site.base + "/login", files={"name": "ann", "password": PASSWORD},
                         timeout=10)
    assert answer.status_code == 415
    assert site.token(client) is None


@pytest.mark.parametrize("keys, secure", [({}, False), ({"tls_proxy": True}, True)],
                         ids=["plain HTTP on loopback", "behind a TLS proxy"])
def test_the_session_cookie_is_httponly_samesite_with_an_expiry(tmp_path, keys, secure):
    made = Site(tmp_path, **keys)
    try:
        answer = made.log_in(made.browser())
        cookie = answer.headers["Set-Cookie"]
        name = "__Host-mspcmon_session" if secure else "mspcmon_session"
        assert cookie.startswith(name + "=")
        flags = [f.strip().lower() for f in cookie.split(";")[1:]]
        assert "httponly" in flags and "samesite=strict" in flags and "path=/" in flags
        assert "max-age=28800" in flags
        assert ("secure" in flags) == secure
    finally:
        made.close()


def test_with_a_certificate_the_page_is_served_over_tls_with_a_secure_cookie(tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command to make a certificate")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    made = Site(tmp_path, "127.0.0.1", certificate="cert.pem", key="key.pem")
    try:
        client = made.browser()
        client.trust_env = False  # REQUESTS_CA_BUNDLE would win over verify
        client.verify = str(tmp_path / "cert.pem")
        assert made.base.startswith("https://")
        answer = made.log_in(client)
        assert answer.status_code == 303
        cookie = answer.headers["Set-Cookie"]
        assert cookie.startswith("__Host-mspcmon_session=") and "; secure" in cookie.lower()
        token = made.token(client)  # the Secure cookie goes back over TLS
        assert made.write(client, "/api/models/plant/alarms/1/ack", token=token).status_code \
            == 200
        assert made.changes(1)[-1] == ("acknowledged", NOW, "ann", "acknowledged")
    finally:
        made.close()


def test_a_session_ends_after_its_hours_however_often_it_is_used(site):
    client = site.browser()
    site.log_in(client)
    token = site.token(client)
    site.wall[0] += 8 * 3600 - 1
    assert client.get(site.base + "/api/session", timeout=10).json()["operator"] == "ann"
    site.wall[0] += 1
    assert client.get(site.base + "/api/session", timeout=10).json()["operator"] is None
    answer = site.write(client, "/api/models/plant/alarms/1/ack", token=token)
    assert answer.status_code == 403 and site.changes(1) == OPENED_1


def test_logout_ends_the_session(site):
    client = site.browser()
    site.log_in(client)
    token = site.token(client)
    assert client.post(site.base + "/logout", timeout=10).status_code == 403  # no token
    answer = client.post(site.base + "/logout", headers={"X-CSRF-Token": token}, timeout=10)
    assert answer.status_code == 200 and "expires=" in answer.headers["Set-Cookie"].lower()
    assert site.write(client, "/api/models/plant/alarms/1/ack", token=token).status_code == 403


def test_without_read_only_mode_every_route_but_the_login_needs_one(tmp_path):
    made = Site(tmp_path, read_only_without_login=False)
    try:
        client = made.browser()
        answer = client.get(made.base + "/", allow_redirects=False, timeout=10)
        assert answer.status_code == 303 and answer.headers["Location"] == "/login"
        for path in ("/api/models", "/api/models/plant/alarms", "/api/models/plant/rows"):
            assert client.get(made.base + path, timeout=10).status_code == 401
        for path in ("/login", "/static/app.js", "/lib/plotly.min.js"):
            assert client.get(made.base + path, timeout=10).status_code == 200
        assert made.log_in(client).status_code == 303
        assert client.get(made.base + "/api/models", timeout=10).status_code == 200
        assert client.get(made.base + "/", timeout=10).status_code == 200
    finally:
        made.close()


def test_the_password_is_nowhere_in_the_store_the_logs_or_the_settings(site, capfd):
    client = site.browser()
    site.log_in(client, "ann", WRONG)
    site.log_in(client)
    token = site.token(client)
    site.write(client, "/api/models/plant/alarms/1/ack", token=token)
    site.write(client, "/api/models/other/alarms/2/shelve",
               {"until": "2024-01-01 01:00:00", "reason": "test"}, token)
    site.live.close()
    site.live = store.Store(site.store_path)  # the WAL checkpointed into the file
    captured = capfd.readouterr()
    texts = [captured.out, captured.err, "\n".join(site.logs)]
    for path in sorted(site.folder.iterdir()):
        texts.append(path.read_bytes().decode("latin-1"))
    for secret in (PASSWORD, WRONG):
        for text in texts:
            assert secret not in text
            assert secret.replace(" ", "+") not in text  # as a form encodes it
    assert any("failed login as 'ann'" in line for line in site.logs)


def test_a_dashboard_without_operators_lists_the_alarms_and_refuses_every_write(tmp_path):
    live = store.Store(tmp_path / "live.sqlite")
    _open_alarm(live, "plant", 10)
    address = ("127.0.0.%d" % random.randint(2, 250), random.randint(20000, 40000))
    server = dashboard.start(str(tmp_path / "live.sqlite"), address, [], None, lp.FixedClock(NOW))
    try:
        base = "http://%s:%d" % address
        listed = requests.get(base + "/api/models/plant/alarms", timeout=10).json()
        assert [a["number"] for a in listed["alarms"]] == [1] and listed["now"] == NOW
        answer = requests.post(base + "/api/models/plant/alarms/1/ack", json={},
                               headers={"X-CSRF-Token": "x"}, timeout=10)
        assert answer.status_code == 403 and "read-only" in answer.json()["error"]
        assert requests.get(base + "/login", timeout=10).status_code == 404
        assert len(live.alarm_book().changes(1)) == 1
        assert not (tmp_path / "live.sqlite.session-key").exists()
    finally:
        server.stop()
        live.close()
