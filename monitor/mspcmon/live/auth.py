"""The dashboard's operators: their password hashes, the check of a login,
the slowing of failed ones, and the login settings of the watch file.

A password is never kept: only a salted, slow hash of it, made by
`python -m mspcmon operators hash`, in a self-describing text

    scrypt$16384$8$1$<salt, base64>$<hash, base64>        (n, r, p)
    pbkdf2_sha256$600000$<salt, base64>$<hash, base64>    (iterations)

scrypt (hashlib.scrypt) where the interpreter's OpenSSL has it (1.1 or
newer: CPython 3.7 on Windows, every host we build); PBKDF2-HMAC-SHA256
otherwise (python.org's CPython 3.6 for Windows is built with OpenSSL 1.0.2,
whose hashlib has no scrypt). A check compares with hmac.compare_digest, and
a login under an unknown name is checked against a hash of the same kind
and cost as an operator's, so that it takes as long as a wrong password.

Cost: one check is one hash: 0.03 to 0.04 s for scrypt at n = 2**14, 0.10 to
0.14 s for PBKDF2 at 600,000 iterations (0.44 s where hashlib's PBKDF2 is its
pure-Python fallback), measured on a loaded 15-core machine.
"""
import base64
import binascii
import collections
import hashlib
import hmac
import json
import os
import re
import secrets
import stat
import time

SCRYPT, PBKDF2 = "scrypt", "pbkdf2_sha256"
SCRYPT_COST = (2 ** 14, 8, 1)
PBKDF2_ITERATIONS = 600000
SALT_BYTES = 16
HASH_BYTES = 32
# What a hash text may ask of the machine: scrypt's memory is 128 * n * r
# bytes (16 MiB at the default), OpenSSL's own bound 32 MiB by default.
_MAX_SCRYPT_N, _MAX_R, _MAX_P = 2 ** 20, 32, 16
_MAX_ITERATIONS = 10 ** 8
_SCRYPT_MAXMEM = 256 * 1024 * 1024

_COST = re.compile(r"[0-9]{1,9}")
OPERATOR_NAME = re.compile(r"^[A-Za-z0-9_.@-]{1,64}$")
DEFAULT_SESSION_HOURS = 8.0
SAME_SITE = ("strict", "lax")
# Failed logins: the answer waits FIRST_DELAY_S, doubled per failure of the
# same name or peer, at most MAX_DELAY_S; forgotten FORGET_S after the last.
FIRST_DELAY_S = 1.0
MAX_DELAY_S = 30.0
FORGET_S = 900.0
_MAX_KEYS = 10000


class BadHash(ValueError):
    """A password hash text that cannot be used; the message says why."""


class LoginSettingsError(ValueError):
    """Login settings that cannot be used; the message names the key."""


def has_scrypt():
    return hasattr(hashlib, "scrypt")


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _unb64(text, what):
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        raise BadHash("its %s is not base64" % what)


def _derive(scheme, cost, password, salt, length=HASH_BYTES):
    if scheme == SCRYPT:
        n, r, p = cost
        return hashlib.scrypt(password, salt=salt, n=n, r=r, p=p, maxmem=_SCRYPT_MAXMEM,
                              dklen=length)
    return hashlib.pbkdf2_hmac("sha256", password, salt, cost[0], length)


def make_hash(password, scheme=None, cost=None):
    """The hash text of `password` (str), with a fresh random salt: scrypt
    where this interpreter has it, else PBKDF2; `cost` (n, r, p) or
    (iterations,) for tests and benches."""
    if not isinstance(password, str) or not password:
        raise ValueError("a password must be a non-empty text")
    scheme = scheme or (SCRYPT if has_scrypt() else PBKDF2)
    if scheme == SCRYPT and not has_scrypt():
        raise BadHash("this Python's hashlib has no scrypt (its OpenSSL is older than 1.1): "
                      "make a %s hash instead" % PBKDF2)
    if scheme not in (SCRYPT, PBKDF2):
        raise BadHash("the scheme is %r, expected %r or %r" % (scheme, SCRYPT, PBKDF2))
    cost = tuple(cost or (SCRYPT_COST if scheme == SCRYPT else (PBKDF2_ITERATIONS,)))
    _check_cost(scheme, cost)
    salt = secrets.token_bytes(SALT_BYTES)
    digest = _derive(scheme, cost, password.encode("utf-8"), salt)
    return "$".join([scheme] + [str(c) for c in cost] + [_b64(salt), _b64(digest)])


def _check_cost(scheme, cost):
    if scheme == SCRYPT:
        n, r, p = cost
        if n < 2 or n & (n - 1) or n > _MAX_SCRYPT_N or not 1 <= r <= _MAX_R or \
                not 1 <= p <= _MAX_P:
            raise BadHash("its scrypt cost n=%d, r=%d, p=%d is out of bounds (n a power of 2 "
                          "up to 2**20, r 1 to %d, p 1 to %d)" % (n, r, p, _MAX_R, _MAX_P))
    elif not 1 <= cost[0] <= _MAX_ITERATIONS:
        raise BadHash("its iteration count %d is out of bounds (1 to %d)"
                      % (cost[0], _MAX_ITERATIONS))


class PasswordHash(object):
    """A parsed hash text: scheme, cost, salt and digest."""

    def __init__(self, text):
        if not isinstance(text, str):
            raise BadHash("a password hash is a text, got %r" % (text,))
        parts = text.split("$")
        scheme = parts[0]
        counts = {SCRYPT: 6, PBKDF2: 4}
        if scheme not in counts:
            # The text is never shown: it may be a password written by mistake.
            raise BadHash("it does not start with %r or %r: expected a text made by "
                          "'python -m mspcmon operators hash', never the password itself"
                          % (SCRYPT + "$", PBKDF2 + "$"))
        if len(parts) != counts[scheme]:
            raise BadHash("a %s hash has %d fields separated by '$', this one %d"
                          % (scheme, counts[scheme], len(parts)))
        if scheme == SCRYPT and not has_scrypt():
            raise BadHash("it is a scrypt hash, and this Python's hashlib has no scrypt (its "
                          "OpenSSL is older than 1.1): make a %s hash on this host" % PBKDF2)
        if not all(_COST.fullmatch(c) for c in parts[1:-2]):
            raise BadHash("its cost fields are not whole numbers")
        cost = tuple(int(c) for c in parts[1:-2])
        _check_cost(scheme, cost)
        self.scheme, self.cost = scheme, cost
        self.salt = _unb64(parts[-2], "salt")
        self.digest = _unb64(parts[-1], "hash")
        if not 8 <= len(self.salt) <= 64 or not 16 <= len(self.digest) <= 64:
            raise BadHash("its salt and hash are %d and %d bytes, expected 8 to 64 and 16 to "
                          "64" % (len(self.salt), len(self.digest)))

    def matches(self, password):
        derived = _derive(self.scheme, self.cost, password.encode("utf-8"), self.salt,
                          len(self.digest))
        return hmac.compare_digest(derived, self.digest)

    def decoy(self):
        """A hash of the same kind and cost, of no password: what a login
        under an unknown name is checked against."""
        return PasswordHash("$".join([self.scheme] + [str(c) for c in self.cost] + [
            _b64(secrets.token_bytes(len(self.salt))), _b64(secrets.token_bytes(
                len(self.digest)))]))


def verify(password, text):
    """Whether `password` is the one hashed in `text` (BadHash when the
    text is not a hash)."""
    return PasswordHash(text).matches(password)


class Operators(object):
    """The operators who may log in: {name: PasswordHash}. check() costs one
    hash whatever the name."""

    def __init__(self, hashes):
        self._hashes = dict(hashes)
        first = next(iter(self._hashes.values()), None)
        self._decoy = first.decoy() if first is not None else None

    def __bool__(self):
        return bool(self._hashes)

    def __contains__(self, name):
        return name in self._hashes

    def names(self):
        return sorted(self._hashes)

    def fingerprint(self, name):
        """A short digest of the operator's hash: a session made before the
        hash was replaced (a new password) or the operator removed ends."""
        found = self._hashes.get(name)
        if found is None:
            return None
        return hashlib.sha256(found.salt + found.digest).hexdigest()[:16]

    def check(self, name, password):
        """Whether (name, password) is an operator's login. An unknown name
        is checked against a decoy of the same cost: the same time."""
        if self._decoy is None:
            return False
        known = self._hashes.get(name)
        matched = (known or self._decoy).matches(password)
        return known is not None and matched


class Throttle(object):
    """The delays of failed logins, per name and per peer: the n-th failure
    in a row waits FIRST_DELAY_S * 2**(n-1), at most MAX_DELAY_S, and an
    attempt made before the last failure's delay has passed waits out the
    rest first. Forgotten FORGET_S after the last failure; at most _MAX_KEYS
    names and peers kept (the oldest forgotten first). `clock`: seconds,
    monotonic."""

    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._failed = collections.OrderedDict()  # key -> (count, last failure, until)
        self._checking = set()  # the keys of the attempts being checked

    def begin(self, name, peer):
        """Whether an attempt may be checked now: one at a time per name and
        per peer, so that attempts made side by side are not checked side by
        side (each would wait only for its own delay). end() when done."""
        keys = self._keys(name, peer)
        if any(k in self._checking for k in keys):
            return False
        self._checking.update(keys)
        return True

    def end(self, name, peer):
        self._checking.difference_update(self._keys(name, peer))

    def _forget_old(self, now):
        while self._failed:
            key, (_, last, _) = next(iter(self._failed.items()))
            if now - last < FORGET_S and len(self._failed) <= _MAX_KEYS:
                return
            del self._failed[key]

    def wait_before(self, name, peer):
        """Seconds an attempt must wait before it is checked."""
        now = self._clock()
        self._forget_old(now)
        untils = [self._failed[k][2] for k in self._keys(name, peer) if k in self._failed]
        return max([0.0] + [u - now for u in untils])

    def failed(self, name, peer):
        """Records a failure; returns (its count, seconds its answer waits)."""
        now = self._clock()
        counts = []
        for key in self._keys(name, peer):
            count = self._failed.pop(key, (0, now, now))[0] + 1
            delay = min(FIRST_DELAY_S * 2 ** min(count - 1, 30), MAX_DELAY_S)
            self._failed[key] = (count, now, now + delay)
            counts.append(count)
        count = max(counts)
        return count, min(FIRST_DELAY_S * 2 ** min(count - 1, 30), MAX_DELAY_S)

    def succeeded(self, name, peer):
        self._failed.pop(("name", name), None)

    @staticmethod
    def _keys(name, peer):
        return (("name", name), ("peer", peer))


class LoginSettings(object):
    """The dashboard's login settings (the "dashboard" object of the watch
    settings): the operators, whether pages and reads need a login, the
    session's lifetime, SameSite and Secure flag, its key file, and the
    certificate and key uvicorn serves TLS with (or a TLS proxy in front)."""

    def __init__(self, operators=None, read_only_without_login=True,
                 session_hours=DEFAULT_SESSION_HOURS, same_site="strict",
                 key_file=None, certificate=None, key=None, tls_proxy=False):
        self.operators = operators if operators is not None else Operators({})
        self.read_only_without_login = read_only_without_login
        self.session_s = int(session_hours * 3600)
        self.same_site = same_site
        self.key_file = key_file
        self.certificate = certificate
        self.key = key
        self.tls_proxy = tls_proxy

    @property
    def https_only(self):
        """The session cookie is Secure when the page is reached over TLS:
        ours (a certificate) or the operator's proxy's."""
        return bool(self.certificate) or self.tls_proxy


LOGIN_KEYS = {"operators", "read_only_without_login", "session_hours", "same_site",
              "session_key_file", "certificate", "key", "tls_proxy"}


def _operators(value, base):
    """Operators from a list of {"name", "hash"} or a JSON file of one."""
    where = "dashboard: 'operators'"
    if isinstance(value, str):
        path = value if os.path.isabs(value) else os.path.join(base, value)
        try:
            with open(path, "r", encoding="utf-8") as source:
                value = json.load(source)
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise LoginSettingsError("%s: cannot read %s: %s" % (where, path, error))
        where = "the operators file %s" % path
    if not isinstance(value, list):
        raise LoginSettingsError("%s must be a list of {\"name\", \"hash\"} or a file name"
                                 % where)
    hashes = collections.OrderedDict()
    for i, entry in enumerate(value):
        if not isinstance(entry, dict) or set(entry) != {"name", "hash"}:
            raise LoginSettingsError("%s[%d]: expected {\"name\": ..., \"hash\": ...} (the "
                                     "hash made by 'python -m mspcmon operators hash'; a "
                                     "password is never written here)" % (where, i))
        name = entry["name"]
        if not isinstance(name, str) or not OPERATOR_NAME.match(name):
            raise LoginSettingsError("%s[%d]: 'name' is %r, expected 1 to 64 letters, digits "
                                     "or '_.@-'" % (where, i, name))
        if name in hashes:
            raise LoginSettingsError("%s: two operators are named %r" % (where, name))
        try:
            hashes[name] = PasswordHash(entry["hash"])
        except BadHash as error:
            # never the text itself: it may be a password written by mistake
            raise LoginSettingsError("%s: operator %r: its 'hash' cannot be used: %s"
                                     % (where, name, error))
    return Operators(hashes)


def _file(value, base, key):
    if value is None:
        return None
    if not isinstance(value, str) or not value:
        raise LoginSettingsError("dashboard: %r must be a file name, got %r" % (key, value))
    return value if os.path.isabs(value) else os.path.join(base, value)


def _flag(mapping, key, default):
    value = mapping.get(key, default)
    if not isinstance(value, bool):
        raise LoginSettingsError("dashboard: %r is %r, expected true or false" % (key, value))
    return value


def parse_login(mapping, base, store_path):
    """LoginSettings of the "dashboard" object `mapping` (its login keys);
    file names relative to `base`; the session key file defaults to
    <store>.session-key."""
    operators = _operators(mapping.get("operators", []), base)
    read_only = _flag(mapping, "read_only_without_login", True)
    if not read_only and not operators:
        raise LoginSettingsError("dashboard: 'read_only_without_login' is false and there "
                                 "are no 'operators': nobody could open the dashboard")
    hours = mapping.get("session_hours", DEFAULT_SESSION_HOURS)
    if isinstance(hours, bool) or not isinstance(hours, (int, float)) or \
            not 0 < hours <= 24 * 7:
        raise LoginSettingsError("dashboard: 'session_hours' is %r, expected a number of "
                                 "hours above 0, at most a week (168)" % (hours,))
    same_site = mapping.get("same_site", "strict")
    if same_site not in SAME_SITE:
        raise LoginSettingsError("dashboard: 'same_site' is %r, expected 'strict' or 'lax'"
                                 % (same_site,))
    certificate = _file(mapping.get("certificate"), base, "certificate")
    key = _file(mapping.get("key"), base, "key")
    if (certificate is None) != (key is None):
        raise LoginSettingsError("dashboard: 'certificate' and 'key' go together (TLS needs "
                                 "both files)")
    for name, path in (("certificate", certificate), ("key", key)):
        if path is not None and not os.path.isfile(path):
            raise LoginSettingsError("dashboard: %r: no file %s" % (name, path))
    key_file = _file(mapping.get("session_key_file"), base, "session_key_file") or \
        store_path + ".session-key"
    return LoginSettings(operators, read_only, hours, same_site, key_file, certificate, key,
                         _flag(mapping, "tls_proxy", False))


def session_key(path):
    """The key that signs the session cookies, read from `path`; made there
    (random, 48 bytes, readable by its owner only) when missing. Never
    logged."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                     0o600)
    except FileExistsError:
        pass
    else:
        with os.fdopen(fd, "w") as out:
            out.write(secrets.token_urlsafe(48) + "\n")
    with open(path, "r", encoding="ascii") as source:
        key = source.read().strip()
    if len(key) < 32:
        raise LoginSettingsError("%s: the session key is %d characters, expected at least 32 "
                                 "(delete the file: a new one is made)" % (path, len(key)))
    return key


def key_file_readable_by_others(path):
    """Whether the key file can be read by others than its owner (POSIX)."""
    if os.name != "posix":
        return False
    return bool(os.stat(path).st_mode & (stat.S_IRWXG | stat.S_IRWXO))
