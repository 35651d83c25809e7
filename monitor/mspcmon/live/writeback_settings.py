"""The write-back settings of a model ("writeback" in the watch settings):
which targets, the names of the values at each, the bound of each queue;
the checks every target's settings share (mspcmon.live.writeback_service
and writeback_opcua read their own keys)."""
import os
import re

from mspcmon.live import clock as live_clock
from mspcmon.live import settings_keys

# The values written per row (mspcmon.live.writeback).
VALUES = ("T2", "Q", "phi", "alarm", "top")
# About ten days of rows at 10 s; a row of the queue takes some 30 bytes.
DEFAULT_MAX_BACKLOG = 100000
DEFAULT_TIMEOUT_S = 10.0
MAX_POINT_BYTES = 256  # our service's bound on a point name

_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


class WritebackSettingsError(ValueError):
    """Write-back settings that cannot be used; the message names the key."""


def unknown_keys(mapping, known, where):
    settings_keys.refuse_unknown(mapping, known, where, WritebackSettingsError)


def timeout_s(mapping, where):
    value = mapping.get("timeout_s", DEFAULT_TIMEOUT_S)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not 0 < value <= 3600:
        raise WritebackSettingsError("%s: 'timeout_s' is %r, expected a number of seconds "
                                     "above 0, at most 3600" % (where, value))
    return float(value)


def value_names(mapping, where, key, default, check):
    """{value name: its name at the target} from mapping[key]: the names of
    VALUES as keys, null for a value not written; `default(name)` for the
    values it leaves out (default None: those are not written); check(text)
    is why a name is refused, or None."""
    given = mapping.get(key, {})
    if not isinstance(given, dict):
        raise WritebackSettingsError("%s: %r must be an object of %s, got %r"
                                     % (where, key, ", ".join(VALUES), given))
    unknown_keys(given, VALUES, "%s: %r" % (where, key))
    names = {}
    for value in VALUES:
        name = given[value] if value in given else (None if default is None
                                                    else default(value))
        if name is None:
            continue
        why = check(name) if isinstance(name, str) and name else "expected a non-empty text"
        if why is not None:
            raise WritebackSettingsError("%s: %r: %r is %r: %s" % (where, key, value, name, why))
        names[value] = name
    if not names:
        raise WritebackSettingsError("%s: %r names no value to write" % (where, key))
    return names


def point_name_refusal(name):
    """Why `name` cannot be a point of our service, or None."""
    if _CONTROL.search(name):
        return "a point name holds no control character"
    if len(name.encode("utf-8")) > MAX_POINT_BYTES:
        return "longer than %d bytes" % MAX_POINT_BYTES
    return None


def parse(value, base, model, where):
    """The WritebackSettings of model `model` from its "writeback" entry
    (None: none); file names relative to `base`."""
    from mspcmon.live import writeback_opcua, writeback_service

    if value is None:
        return None
    where = "%s: 'writeback'" % where
    if not isinstance(value, dict):
        raise WritebackSettingsError("%s must be an object, got %r" % (where, value))
    unknown_keys(value, ("service", "opcua", "max_backlog"), where)
    backlog = value.get("max_backlog", DEFAULT_MAX_BACKLOG)
    if isinstance(backlog, bool) or not isinstance(backlog, int) or not backlog >= 1:
        raise WritebackSettingsError("%s: 'max_backlog' is %r, expected a whole number of "
                                     "rows >= 1" % (where, backlog))
    service = value.get("service")
    opcua = value.get("opcua")
    return WritebackSettings(
        None if service is None else writeback_service.parse(service, model, where + ".service"),
        None if opcua is None else writeback_opcua.parse(opcua, base, where + ".opcua"),
        backlog)


class WritebackSettings(object):
    """A model's write-back targets' settings (each None when not set) and
    the bound of each target's queue in rows."""

    def __init__(self, service, opcua, max_backlog=DEFAULT_MAX_BACKLOG):
        self.service = service
        self.opcua = opcua
        self.max_backlog = int(max_backlog)

    def targets(self, model_settings):
        """The targets of these settings for the model of `model_settings`."""
        from mspcmon.live import writeback_opcua, writeback_service

        made = []
        if self.service is not None:
            made.append(writeback_service.ServiceTarget(model_settings, self.service))
        if self.opcua is not None:
            made.append(writeback_opcua.OpcUaTarget(model_settings.name, self.opcua))
        return made


def stamp_in(zone_name):
    """A stamp writer of the zone named `zone_name` (None: UTC)."""
    zone = None if zone_name is None else live_clock.time_zone(zone_name)
    return lambda t_ms: live_clock.stamp(t_ms, zone)


def environment_secret(name, where):
    """The value of the environment variable `name`; refused when unset."""
    value = os.environ.get(name)
    if value is None:
        raise WritebackSettingsError("%s: the environment variable %r is not set" % (where, name))
    return value
