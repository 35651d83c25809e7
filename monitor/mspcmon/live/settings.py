"""The watch settings: one JSON file.

    {
      "store": "live.sqlite",            the monitor's store (made when missing)
      "retention_days": 30,              rows kept per model, before its last instant
      "lateness_s": 30,                  how long a sample may take to reach the history
      "timezone": "America/New_York",    the zone of the history's stamps (a tz
                                         database name; a model's own overrides it)
      "clock": {"origin": "2024-01-02 04:00:00", "wall_origin": 1766000000.0,
                "speed": 600, "until": "2024-01-04 23:59:00"},
                                         optional: a simulated clock (the demo's),
                                         standing still at "until"
      "dashboard": {"allowed_hosts": ["monitor.plant.example"],
                    "operators": [{"name": "ann", "hash": "scrypt$16384$8$1$..."}],
                    "read_only_without_login": true, "session_hours": 8,
                    "same_site": "strict", "certificate": "cert.pem", "key": "key.pem",
                    "tls_proxy": false, "session_key_file": "live.sqlite.session-key"},
                                         Host names the dashboard answers besides
                                         its listen address; its login
                                         (mspcmon.live.auth.parse_login)
      "notify": {"file": "-", "command": ["prog", "arg"], "url": "http://...",
                 "timeout_s": 10},       the deadline of one delivery to the
                                         command or the URL (default: command
                                         30 s, URL 10 s)
      "models": [
        {"name": "reactor", "document": "model.json",
         "companion": "model.companion.json", "limits": "limits.json",
         "points": ["FI-101", "TI-101"], "interval_ms": 60000, "cycle_s": 10,
         "start": "2024-01-02 04:00:00", "lateness_s": 30, "index": "phi",
         "level": "99", "min_rows": 5, "merge_gap": 5, "onset_rows": 10,
         "fetch_timeout_s": 30, "on_delay_s": 0, "off_delay_s": 5400,
         "reactivate_s": 14400, "tell_updates": false, "tell_windows": false,
         "revision_s": 86400, "revision_rows": 1000}
      ]
    }

File names are read relative to the settings file's folder. Only "models"
with "name", "document" and "interval_ms" is required; "companion" defaults
to the one beside the document (mspcmon.companion.default_path), "points"
to its names (a document without a companion needs them), "cycle_s" to the
interval, "start" to now (a model with rows in the store resumes after its
last one whatever "start" says), "fetch_timeout_s" (the longest a cycle
waits for the history's answer) to three cycles, at least 30 s. The alarm
keys (mspcmon.live.alarm_states): "on_delay_s" (how long a window stays
open before its alarm opens), "off_delay_s" (the quiet after the last
window's close before the alarm returns to normal), "reactivate_s" (how
long after its return a new window re-activates it; it closes then),
"tell_updates" and "tell_windows" (tell its updates, tell the window events).
"revision_s" (default a day): how long after its instant a row scored
without some samples is scored again when they come in (mspcmon.live.revision);
"revision_rows" (default 1,000; 0: never) the most instants asked again a cycle.
"writeback": the model's results written back to our history service and
an OPC UA server (mspcmon.live.writeback_settings; each target's module
reads its own keys).
"""
import json
import os
import re

from mspcmon.live import alarm_states, alarms, auth, clock, notify, settings_keys, store
from mspcmon.live import writeback_settings

DEFAULT_LATENESS_S = 30.0
DEFAULT_MAX_ROWS = 10000
DEFAULT_MAX_BACKOFF_S = 60.0
# Late samples: an estimated row or a gap is scored again when its missing
# samples come in within this horizon (the monitor's seconds); at most this
# many of its instants are asked again per cycle (0: none).
DEFAULT_REVISION_S = 86400.0
DEFAULT_REVISION_ROWS = 1000
# The default bound of a fetch: a few cycles, and never less than a
# catch-up fetch of max_rows instants takes from a loaded service.
FETCH_TIMEOUT_CYCLES = 3
MIN_FETCH_TIMEOUT_S = 30.0

_ALARM_KEYS = ("on_delay_s", "off_delay_s", "reactivate_s", "tell_updates", "tell_windows")
_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")
_TOP_KEYS = {"store", "retention_days", "lateness_s", "clock", "notify", "dashboard", "models",
             "timezone"}
# A Host name the dashboard may be reached by: a DNS name or an IP literal
# (an IPv6 one in brackets), without its port.
_HOST_NAME = re.compile(r"[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?|\[[0-9A-Fa-f:.]{2,45}\]")
_MODEL_KEYS = {"name", "document", "companion", "limits", "points", "interval_ms", "cycle_s", "start",
               "lateness_s", "index", "level", "min_rows", "merge_gap", "onset_rows",
               "max_rows", "fetch_timeout_s", "timezone", "revision_s",
               "revision_rows", "writeback"} | set(_ALARM_KEYS)


class SettingsError(ValueError):
    """Watch settings that cannot be used; the message names the key."""


class Settings(object):
    """The parsed settings: store path, retention, clock, notifier
    arguments and the ModelSettings of every model."""

    def __init__(self, store_path, retention_days, clock_, notify_args, models,
                 dashboard_hosts=(), login=None):
        self.store_path = store_path
        self.retention_days = retention_days
        self.clock = clock_
        self.notify_args = notify_args
        self.models = models
        self.dashboard_hosts = list(dashboard_hosts)
        self.login = login if login is not None else auth.LoginSettings(
            key_file=store_path + ".session-key")


def _number(mapping, key, default, where, positive=True):
    value = mapping.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            (positive and not value > 0):
        raise SettingsError("%s: %r is %r, expected a positive number" % (where, key, value))
    return value


def _whole(mapping, key, default, where):
    value = mapping.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise SettingsError("%s: %r is %r, expected a whole number >= 0" % (where, key, value))
    return value


def _unknown(mapping, known, where):
    settings_keys.refuse_unknown(mapping, known, where, SettingsError)


def _path(base, value, where, key):
    if not isinstance(value, str) or not value:
        raise SettingsError("%s: %r must be a file name, got %r" % (where, key, value))
    return value if os.path.isabs(value) else os.path.join(base, value)


def _clock(value):
    if value is None:
        return clock.WallClock()
    if not isinstance(value, dict):
        raise SettingsError("settings: 'clock' must be an object, got %r" % (value,))
    _unknown(value, {"origin", "wall_origin", "speed", "until"}, "clock")
    try:
        origin = clock.parse(value.get("origin"))
        until = None if value.get("until") is None else clock.parse(value["until"])
    except ValueError as error:
        raise SettingsError("clock: %s" % error)
    return clock.ScaledClock(origin, _number(value, "wall_origin", None, "clock"),
                             _number(value, "speed", None, "clock"), until)


def _time_zone(value, where):
    """The tz database name `value` (None: not set), checked."""
    if value is None:
        return None
    try:
        clock.time_zone(value)
    except ValueError as error:
        raise SettingsError("%s: 'timezone': %s" % (where, error))
    return value


def _model(entry, base, lateness_s, position, timezone=None):
    where = "models[%d]" % position
    if not isinstance(entry, dict):
        raise SettingsError("%s must be an object, got %r" % (where, entry))
    _unknown(entry, _MODEL_KEYS, where)
    name = entry.get("name")
    if not isinstance(name, str) or not _NAME.match(name):
        raise SettingsError("%s: 'name' is %r, expected 1 to 64 letters, digits, '_', '.' "
                            "or '-'" % (where, name))
    where = "model %s" % name
    points = entry.get("points")
    if points is not None and (not isinstance(points, list) or not points or not all(
            isinstance(p, str) and p and "," not in p for p in points)):
        raise SettingsError("%s: 'points' must be a list of point names (without ',')"
                            % where)
    interval = _number(entry, "interval_ms", None, where)
    if interval != int(interval):
        raise SettingsError("%s: 'interval_ms' is %r, expected a whole number of milliseconds"
                            % (where, interval))
    start = entry.get("start")
    try:
        start_ms = None if start is None else clock.parse(start)
        rule = alarms.Rule(entry.get("index", "phi"), entry.get("level", "99"),
                           entry.get("min_rows", alarms.window_rule.DEFAULT_MIN_ROWS),
                           entry.get("merge_gap", alarms.window_rule.DEFAULT_MERGE_GAP),
                           entry.get("onset_rows", alarms.DEFAULT_ONSET_ROWS))
        alarm_rule = alarm_states.AlarmRule(**{k: entry[k] for k in _ALARM_KEYS if k in entry})
    except ValueError as error:
        raise SettingsError("%s: %s" % (where, error))
    try:
        written_back = writeback_settings.parse(entry.get("writeback"), base, name, where)
    except writeback_settings.WritebackSettingsError as error:
        raise SettingsError(str(error))
    limits = entry.get("limits")
    companion = entry.get("companion")
    cycle_s = _number(entry, "cycle_s", interval / 1000.0, where)
    return ModelSettings(
        name, _path(base, entry.get("document"), where, "document"), points, interval, cycle_s,
        limits=None if limits is None else _path(base, limits, where, "limits"),
        start_ms=start_ms, lateness_s=_number(entry, "lateness_s", lateness_s, where,
                                              positive=False),
        rule=rule, max_rows=_number(entry, "max_rows", DEFAULT_MAX_ROWS, where),
        fetch_timeout_s=_number(entry, "fetch_timeout_s", default_fetch_timeout_s(cycle_s),
                                where),
        companion=None if companion is None else _path(base, companion, where, "companion"),
        alarm_rule=alarm_rule, timezone=_time_zone(entry.get("timezone", timezone), where),
        revision_s=_number(entry, "revision_s", DEFAULT_REVISION_S, where),
        revision_rows=_whole(entry, "revision_rows", DEFAULT_REVISION_ROWS, where),
        writeback=written_back)


def _dashboard_hosts(value):
    """The Host names the operator allows the dashboard besides its listen
    address ("dashboard": {"allowed_hosts": [...]})."""
    if value is None:
        return []
    if not isinstance(value, dict):
        raise SettingsError("settings: 'dashboard' must be an object, got %r" % (value,))
    _unknown(value, {"allowed_hosts"} | auth.LOGIN_KEYS, "dashboard")
    names = value.get("allowed_hosts", [])
    if not isinstance(names, list) or not all(
            isinstance(n, str) and _HOST_NAME.fullmatch(n) for n in names):
        raise SettingsError("dashboard: 'allowed_hosts' is %r, expected a list of host names "
                            "or IP addresses without a port (an IPv6 one in brackets)"
                            % (names,))
    return names


def parse(content, base):
    """Settings from the parsed JSON `content`; file names relative to
    `base`."""
    if not isinstance(content, dict):
        raise SettingsError("settings must be a JSON object")
    _unknown(content, _TOP_KEYS, "settings")
    lateness = _number(content, "lateness_s", DEFAULT_LATENESS_S, "settings",
                       positive=False)
    entries = content.get("models")
    if not isinstance(entries, list) or not entries:
        raise SettingsError("settings: 'models' must be a non-empty list")
    timezone = _time_zone(content.get("timezone"), "settings")
    models = [_model(entry, base, lateness, i, timezone) for i, entry in enumerate(entries)]
    names = [m.name for m in models]
    if len(set(names)) != len(names):
        raise SettingsError("settings: two models are named %r"
                            % next(n for n in names if names.count(n) > 1))
    notify_args = content.get("notify") or {}
    if not isinstance(notify_args, dict):
        raise SettingsError("settings: 'notify' must be an object")
    _unknown(notify_args, {"file", "command", "url", "timeout_s"}, "notify")
    if notify_args.get("file") not in (None, "-"):
        notify_args = dict(notify_args, file=_path(base, notify_args["file"], "notify", "file"))
    try:
        notify.Notifier(notify_args.get("file"), notify_args.get("command"),
                        notify_args.get("url"), timeout_s=notify_args.get("timeout_s"))
    except ValueError as error:
        raise SettingsError(str(error))
    store_path = _path(base, content.get("store", "live.sqlite"), "settings", "store")
    hosts = _dashboard_hosts(content.get("dashboard"))
    try:
        login = auth.parse_login(content.get("dashboard") or {}, base, store_path)
    except auth.LoginSettingsError as error:
        raise SettingsError(str(error))
    return Settings(store_path,
                    _number(content, "retention_days", store.DEFAULT_RETENTION_DAYS,
                            "settings"),
                    _clock(content.get("clock")), notify_args, models,
                    hosts, login)


def read(path):
    """The Settings of the file `path`."""
    try:
        with open(path, "r", encoding="utf-8") as source:
            content = json.load(source)
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise SettingsError("%s: cannot read the watch settings: %s" % (path, error))
    return parse(content, os.path.dirname(os.path.abspath(path)))


def default_fetch_timeout_s(cycle_s):
    return max(FETCH_TIMEOUT_CYCLES * cycle_s, MIN_FETCH_TIMEOUT_S)


class ModelSettings(object):
    """What the watch settings say of one model (see parse below)."""

    def __init__(self, name, document, points, interval_ms, cycle_s, limits=None,
                 start_ms=None, lateness_s=DEFAULT_LATENESS_S, rule=None,
                 max_rows=DEFAULT_MAX_ROWS, max_backoff_s=DEFAULT_MAX_BACKOFF_S,
                 companion=None, fetch_timeout_s=None, alarm_rule=None, timezone=None,
                 revision_s=DEFAULT_REVISION_S, revision_rows=DEFAULT_REVISION_ROWS,
                 writeback=None):
        self.name = name
        self.document = document
        self.companion = companion
        self.points = None if points is None else list(points)
        self.interval_ms = int(interval_ms)
        self.cycle_s = float(cycle_s)
        self.limits = limits
        self.start_ms = start_ms
        self.lateness_ms = int(lateness_s * 1000)
        self.rule = rule or alarms.Rule()
        self.max_rows = int(max_rows)
        self.max_backoff_s = float(max_backoff_s)
        self.fetch_timeout_s = float(default_fetch_timeout_s(self.cycle_s)
                                     if fetch_timeout_s is None else fetch_timeout_s)
        self.alarm_rule = alarm_rule or alarm_states.AlarmRule()
        self.timezone = timezone  # a tz database name; None: the service's, or UTC
        self.revision_ms = int(revision_s * 1000)
        self.revision_rows = int(revision_rows)
        self.writeback = writeback  # mspcmon.live.writeback_settings.WritebackSettings or None
