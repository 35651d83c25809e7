"""The write-back target of our history service: each batch of rows is one
POST of the import CSV to its import route (/mspcfit/import), a column per
value ("<model>.T2", "<model>.Q", "<model>.phi", "<model>.alarm",
"<model>.top" unless the settings name others), so that the history route,
mspcfit.get_history_value and any trend tool read them as any point.

Idempotent: the route replaces a point's sample at the same instant, so a
row written again (after a kill -9 between the write and its mark, or a
revised row) leaves one sample per instant, the last one written. An
answer other than 200 is a failure, retried.

Settings ("writeback": {"service": {...}}):
    "address"    the service: "host:port" or "http://host:port" (required)
    "points"     {"T2": "reactor.T2", ..., "top": null}: a value's point
                 name, null for a value not written
    "timezone"   the zone of the service's stamps (a tz database name,
                 as `serve --timezone`); default the model's, else UTC
    "timeout_s"  the deadline of one POST (default 10 s)
"""
import http.client
import socket
import time
from urllib.parse import urlsplit

from mspcmon import service_routes
from mspcmon.live import notify, target_threads, writeback_settings

IMPORT_PATH = "/mspcfit/import"
# What is read of an answer: its counts, or a one-line refusal.
_ANSWER_BYTES = 65536


class ServiceSettings(object):
    def __init__(self, base, points, timezone, timeout_s):
        self.base = base
        self.points = points
        self.timezone = timezone
        self.timeout_s = timeout_s


def parse(value, model, where):
    if not isinstance(value, dict):
        raise writeback_settings.WritebackSettingsError("%s must be an object, got %r" % (where, value))
    writeback_settings.unknown_keys(value, ("address", "points", "timezone", "timeout_s"), where)
    address = value.get("address")
    base = None
    if isinstance(address, str) and address:
        try:
            base = service_routes.service_base(address)
            parts = urlsplit(base)
            if parts.scheme != "http" or not parts.hostname or parts.path not in ("", "/"):
                base = None
            else:
                parts.port  # noqa: B018 - refuses a port that is no number
        except ValueError:
            base = None
    if base is None:
        raise writeback_settings.WritebackSettingsError(
            "%s: 'address' is %r, expected our service's address, host:port or "
            "http://host:port" % (where, address))
    points = writeback_settings.value_names(value, where, "points", lambda name: "%s.%s" % (model, name),
                                   writeback_settings.point_name_refusal)
    timezone = value.get("timezone")
    if timezone is not None:
        try:
            writeback_settings.stamp_in(timezone)
        except ValueError as error:
            raise writeback_settings.WritebackSettingsError("%s: 'timezone': %s" % (where, error))
    return ServiceSettings(base.rstrip("/"), points, timezone, writeback_settings.timeout_s(value, where))


def _cell(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_body(points, stamp, values):
    """The import CSV of `values` ([(t_ms, {value: number or None})]) for
    the value -> point mapping `points`, stamps by stamp(t_ms)."""
    order = [name for name in writeback_settings.VALUES if name in points]
    lines = [",".join(["time"] + [_cell(points[name]) for name in order])]
    for t_ms, row in values:
        lines.append(",".join([stamp(t_ms)] + ["" if row[name] is None else repr(row[name])
                                                for name in order]))
    return "\n".join(lines) + "\n"


class ServiceTarget(object):
    """Our service as the write-back target of one model."""

    kind = "service"

    def __init__(self, model_settings, settings):
        self.model = model_settings.name
        self.settings = settings
        self.name = "%s%s" % (settings.base, IMPORT_PATH)
        self.key = "service:%s:%s" % (self.model, settings.base)
        parts = urlsplit(settings.base)
        self._host, self._port = parts.hostname, parts.port or 80
        self._stamp = writeback_settings.stamp_in(settings.timezone if settings.timezone is not None
                                         else model_settings.timezone)
        self._connection = None

    def write(self, values):
        """POSTs `values` by the deadline; DeliveryError when it fails."""
        body = csv_body(self.settings.points, self._stamp, values).encode("utf-8")
        deadline = time.monotonic() + self.settings.timeout_s
        try:
            connection = notify.DeadlineConnection(self._host, self._port, deadline)
            self._connection = connection
            try:
                connection.request("POST", IMPORT_PATH, body=body,
                                   headers={"Content-Type": "text/csv; charset=utf-8",
                                            "Connection": "close"})
                answer = connection.getresponse()
                text = answer.read(_ANSWER_BYTES).decode("utf-8", "replace")
            finally:
                self._connection = None
                connection.close()
        except (socket.timeout, target_threads.DeliveryError):
            raise target_threads.DeliveryError("POST to %s did not end by its deadline"
                                               % self.name)
        except (OSError, http.client.HTTPException, ValueError) as error:
            raise target_threads.DeliveryError("POST to %s failed: %s"
                                               % (self.name, str(error) or type(error).__name__))
        if answer.status != 200:
            raise target_threads.DeliveryError("POST to %s answered %d: %s" % (
                self.name, answer.status, " ".join(text.split())[:300]))

    def cancel(self):
        connection = self._connection
        if connection is not None:
            connection.cancel()
