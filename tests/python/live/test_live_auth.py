"""The dashboard's operators (mspcmon.live.auth): the hash texts checked
against published test vectors (RFC 7914's scrypt, the usual PBKDF2-HMAC-
SHA256 one), a fresh salt per hash, hash texts that cannot be used refused
with a message that never shows them, the same work for an unknown name as
for a wrong password, the delays of failed logins, the login settings and
the `operators hash` command."""
import base64
import hashlib
import io
import json
import os
import re

import pytest

from mspcmon.cli import main
from mspcmon.live import auth, settings as live_settings

CHEAP_PBKDF2 = (1000,)
PASSWORD = "correct horse 7"
needs_scrypt = pytest.mark.skipif(not auth.has_scrypt(),
                                  reason="this Python's hashlib has no scrypt")


def _b64(data):
    return base64.b64encode(data).decode("ascii")


# RFC 7914, section 12, the third scrypt vector; the PBKDF2-HMAC-SHA256
# vector with c = 4096 and a 40-byte key published beside RFC 6070's.
SCRYPT_VECTOR = ("pleaseletmein", b"SodiumChloride", (16384, 8, 1), bytes.fromhex(
    "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d4"
    "9705242a9af9e61e85dc0d651e40dfcf017b45575887"))
PBKDF2_VECTOR = ("passwordPASSWORDpassword", b"saltSALTsaltSALTsaltSALTsaltSALTsalt", (4096,),
                 bytes.fromhex("348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd"
                               "53e1c635518c7dac47e9"))


@pytest.mark.parametrize("scheme, vector", [
    pytest.param(auth.SCRYPT, SCRYPT_VECTOR, marks=needs_scrypt),
    (auth.PBKDF2, PBKDF2_VECTOR),
], ids=["scrypt", "pbkdf2"])
def test_a_hash_text_of_a_published_vector_verifies_its_password_only(scheme, vector):
    password, salt, cost, digest = vector
    text = "$".join([scheme] + [str(c) for c in cost] + [_b64(salt), _b64(digest)])
    assert auth.verify(password, text)
    assert not auth.verify(password + " ", text)
    assert not auth.verify(password.upper(), text)


@pytest.mark.parametrize("scheme, cost, pattern", [
    pytest.param(auth.SCRYPT, None, r"scrypt\$16384\$8\$1\$([A-Za-z0-9+/=]{24})\$"
                                    r"([A-Za-z0-9+/=]{44})", marks=needs_scrypt),
    (auth.PBKDF2, None, r"pbkdf2_sha256\$600000\$([A-Za-z0-9+/=]{24})\$([A-Za-z0-9+/=]{44})"),
], ids=["scrypt", "pbkdf2"])
def test_a_new_hash_is_the_self_describing_text_of_the_default_cost(scheme, cost, pattern):
    text = auth.make_hash(PASSWORD, scheme, cost)
    found = re.fullmatch(pattern, text)
    assert found, text
    salt, digest = (base64.b64decode(g) for g in found.groups())
    assert len(salt) == 16 and len(digest) == 32
    if scheme == auth.SCRYPT:
        expected = hashlib.scrypt(PASSWORD.encode(), salt=salt, n=16384, r=8, p=1, dklen=32)
    else:
        expected = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), salt, 600000, 32)
    assert digest == expected
    assert auth.verify(PASSWORD, text) and not auth.verify("correct horse 8", text)


def test_each_hash_has_its_own_salt():
    texts = [auth.make_hash(PASSWORD, auth.PBKDF2, CHEAP_PBKDF2) for _ in range(5)]
    assert len({t.split("$")[2] for t in texts}) == 5
    assert len(set(texts)) == 5
    assert all(auth.verify(PASSWORD, t) for t in texts)


def test_the_default_scheme_is_scrypt_where_hashlib_has_it(monkeypatch):
    if auth.has_scrypt():
        assert auth.make_hash(PASSWORD).startswith("scrypt$16384$8$1$")
    monkeypatch.delattr(hashlib, "scrypt", raising=False)
    assert auth.make_hash(PASSWORD, cost=CHEAP_PBKDF2).startswith("pbkdf2_sha256$1000$")


GOOD_SALT, GOOD_HASH = _b64(b"s" * 16), _b64(b"h" * 32)


@pytest.mark.parametrize("text, message", [
    (PASSWORD, "does not start with 'scrypt\\$' or 'pbkdf2_sha256\\$'"),
    ("", "does not start with"),
    ("bcrypt$2b$12$abc", "does not start with"),
    ("pbkdf2_sha256$1000$%s" % GOOD_SALT, "has 4 fields .* this one 3"),
    ("pbkdf2_sha256$1e3$%s$%s" % (GOOD_SALT, GOOD_HASH), "cost fields are not whole numbers"),
    ("pbkdf2_sha256$\u0661\u0660$%s$%s" % (GOOD_SALT, GOOD_HASH), "not whole numbers"),
    ("pbkdf2_sha256$0$%s$%s" % (GOOD_SALT, GOOD_HASH), "iteration count 0 is out of bounds"),
    ("pbkdf2_sha256$1000$not*base64$%s" % GOOD_HASH, "its salt is not base64"),
    ("pbkdf2_sha256$1000$%s$%s" % (_b64(b"s" * 4), GOOD_HASH), "4 and 32 bytes"),
    ("pbkdf2_sha256$1000$%s$%s" % (GOOD_SALT, _b64(b"h" * 8)), "16 and 8 bytes"),
    pytest.param("scrypt$16383$8$1$%s$%s" % (GOOD_SALT, GOOD_HASH), "n=16383.* out of bounds",
                 marks=needs_scrypt),
    pytest.param("scrypt$%d$8$1$%s$%s" % (2 ** 21, GOOD_SALT, GOOD_HASH), "out of bounds",
                 marks=needs_scrypt),
], ids=["a password", "empty", "another scheme", "a field short", "cost not whole",
        "cost in other digits", "no iterations", "salt not base64", "salt short",
        "hash short", "n not a power of 2", "n over 2**20"])
def test_a_text_that_is_not_a_usable_hash_is_refused_without_showing_it(text, message):
    with pytest.raises(auth.BadHash, match=message) as refused:
        auth.PasswordHash(text)
    assert PASSWORD not in str(refused.value)


def test_a_scrypt_hash_on_a_host_without_scrypt_is_refused_with_the_way_out(monkeypatch):
    monkeypatch.delattr(hashlib, "scrypt", raising=False)
    text = "scrypt$16384$8$1$%s$%s" % (GOOD_SALT, GOOD_HASH)
    with pytest.raises(auth.BadHash, match="no scrypt .* make a pbkdf2_sha256 hash on this "
                                           "host"):
        auth.PasswordHash(text)


def test_an_unknown_name_costs_the_same_hash_as_a_wrong_password(monkeypatch):
    hashes = {"ann": auth.PasswordHash(auth.make_hash(PASSWORD, auth.PBKDF2, (2000,)))}
    operators = auth.Operators(hashes)
    made = []
    derive = auth._derive
    monkeypatch.setattr(auth, "_derive", lambda scheme, cost, *rest: (
        made.append((scheme, cost)), derive(scheme, cost, *rest))[1])
    assert operators.check("ann", PASSWORD)
    assert not operators.check("ann", "wrong")
    assert not operators.check("nobody", PASSWORD)
    assert not operators.check("nobody", "wrong")
    assert made == [(auth.PBKDF2, (2000,))] * 4
    assert not auth.Operators({}).check("ann", PASSWORD)


class FakeClock(object):
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_failed_logins_wait_longer_each_time_per_name_and_per_peer_bounded():
    clock = FakeClock()
    throttle = auth.Throttle(clock)
    assert throttle.wait_before("ann", "10.0.0.1") == 0
    delays = [throttle.failed("ann", "10.0.0.1")[1] for _ in range(7)]
    assert delays == [1, 2, 4, 8, 16, 30, 30]
    # the last failure's delay is waited out by the next attempt, from its peer or name
    assert throttle.wait_before("ann", "10.0.0.9") == 30
    assert throttle.wait_before("bob", "10.0.0.1") == 30
    assert throttle.wait_before("bob", "10.0.0.9") == 0
    clock.now += 12
    assert throttle.wait_before("ann", "10.0.0.1") == 18
    # another name from the same peer goes on counting that peer's failures
    assert throttle.failed("bob", "10.0.0.1") == (8, 30)
    # a success clears the name; forgotten a quarter of an hour after the last failure
    throttle.succeeded("ann", "10.0.0.2")
    assert throttle.failed("ann", "10.0.0.2") == (1, 1)
    clock.now += auth.FORGET_S
    assert throttle.wait_before("bob", "10.0.0.1") == 0
    assert throttle.failed("bob", "10.0.0.1") == (1, 1)


def test_one_attempt_of_a_name_or_a_peer_is_checked_at_a_time():
    throttle = auth.Throttle(FakeClock())
    assert throttle.begin("ann", "10.0.0.1")
    assert not throttle.begin("ann", "10.0.0.2") and not throttle.begin("bob", "10.0.0.1")
    assert throttle.begin("bob", "10.0.0.2")
    throttle.end("ann", "10.0.0.1")
    assert throttle.begin("ann", "10.0.0.1")


def _settings(tmp_path, dashboard):
    path = tmp_path / "watch.json"
    path.write_text(json.dumps({"models": [{"name": "m", "document": "model.json",
                                            "interval_ms": 1000}],
                                "dashboard": dashboard}))
    return live_settings.read(str(path))


def test_the_login_settings_and_their_defaults(tmp_path):
    text = auth.make_hash(PASSWORD, auth.PBKDF2, CHEAP_PBKDF2)
    (tmp_path / "operators.json").write_text(json.dumps([{"name": "bob", "hash": text}]))
    login = _settings(tmp_path, {"operators": [{"name": "ann", "hash": text}]}).login
    assert login.operators.names() == ["ann"] and login.operators.check("ann", PASSWORD)
    assert login.read_only_without_login and login.same_site == "strict"
    assert login.session_s == 8 * 3600 and not login.https_only
    assert login.key_file == str(tmp_path / "live.sqlite.session-key")
    login = _settings(tmp_path, {"operators": "operators.json", "tls_proxy": True,
                                 "read_only_without_login": False, "session_hours": 0.5,
                                 "same_site": "lax"}).login
    assert login.operators.names() == ["bob"] and login.https_only
    assert not login.read_only_without_login and login.session_s == 1800
    assert not _settings(tmp_path, {}).login.operators


@pytest.mark.parametrize("dashboard, message", [
    ({"operators": [{"name": "ann", "hash": PASSWORD}]},
     "operator 'ann': its 'hash' cannot be used: it does not start with"),
    ({"operators": [{"name": "ann", "password": PASSWORD}]}, "a password is never written"),
    ({"operators": [{"name": "a b", "hash": "x"}]}, "'name' is 'a b'"),
    ({"read_only_without_login": False}, "nobody could open the dashboard"),
    ({"session_hours": 0}, "'session_hours' is 0"),
    ({"same_site": "none"}, "'same_site' is 'none'"),
    ({"certificate": "cert.pem"}, "go together"),
    ({"certificate": "cert.pem", "key": "key.pem"}, "'certificate': no file"),
    ({"tls_proxy": "yes"}, "'tls_proxy' is 'yes'"),
    ({"operators": "missing.json"}, "cannot read"),
    ({"secret": "x"}, "unknown key 'secret'"),
], ids=["a password as the hash", "a password key", "bad name", "no operators to log in",
        "no session", "SameSite none", "certificate alone", "no certificate file",
        "flag not boolean", "no operators file", "unknown key"])
def test_login_settings_that_cannot_be_used_are_refused(tmp_path, dashboard, message):
    with pytest.raises(live_settings.SettingsError, match=message) as refused:
        _settings(tmp_path, dashboard)
    assert PASSWORD not in str(refused.value)


def test_the_session_key_is_made_once_readable_by_its_owner_only(tmp_path):
    path = str(tmp_path / "live.sqlite.session-key")
    key = auth.session_key(path)
    assert len(key) >= 48 and auth.session_key(path) == key
    if os.name == "posix":
        assert os.stat(path).st_mode & 0o777 == 0o600
        assert not auth.key_file_readable_by_others(path)
        os.chmod(path, 0o644)
        assert auth.key_file_readable_by_others(path)
    with open(path, "w") as out:
        out.write("short\n")
    with pytest.raises(auth.LoginSettingsError, match="5 characters, expected at least 32"):
        auth.session_key(path)


def test_the_hash_command_reads_stdin_and_prints_a_hash_of_it(monkeypatch, capsys):
    monkeypatch.setattr("sys.stdin", io.StringIO(PASSWORD + "\n"))
    assert main(["operators", "hash", "--stdin", "--scheme", "pbkdf2_sha256"]) == 0
    out, err = capsys.readouterr()
    text = out.strip()
    assert text.startswith("pbkdf2_sha256$600000$") and auth.verify(PASSWORD, text)
    assert PASSWORD not in out + err


def test_the_hash_command_asks_twice_on_a_terminal(monkeypatch, capsys):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    answers = iter([PASSWORD, PASSWORD + "x"])
    monkeypatch.setattr("sys.stdin", Terminal())
    monkeypatch.setattr("getpass.getpass", lambda prompt: next(answers))
    assert main(["operators", "hash"]) == 1
    out, err = capsys.readouterr()
    assert out == "" and "the two passwords differ" in err and PASSWORD not in err
