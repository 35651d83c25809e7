"""The history data service as mspcmon reaches it: its base address, from
an address text or from config._VOR_IP by the trainer's own rule, and the
routes it answers. The request checker (request_probe) and the live monitor
(live.watch) both ask it; the history itself is fetched through
mspcfit.get_history_value (mspcmon.history).
"""
from mspcmon import _core

# The history route: the plant's service and ours answer it alike.
HISTORY_PATH = "/vorwebapi/vortime/GetSamplingValueArrayFloat"
# Our service's own route: the median spacing of a point's stored samples
# and the instant of its last one. The plant's service does not answer it.
STORED_PERIOD_PATH = "/mspcfit/stored-period"
# Our service's own route: the stretches of a span without a stored sample of
# a point. The plant's service does not answer it either.
HOLES_PATH = "/mspcfit/holes"


def service_base(service):
    """The history service's base address from `service`: a text "host",
    "host:port" or "http://host:port"; or True for config._VOR_IP, as the
    trainer reads it (the service's port unless it names its own: the
    trainer's own rule, ``_core.with_service_port``)."""
    if service is True:
        import config
        text = "http://" + format(config._VOR_IP, "")
    else:
        text = str(service).rstrip("/")
        if "://" not in text:
            text = "http://" + text
    scheme, rest = text.split("://", 1)
    authority, slash, path = rest.partition("/")
    authority = _core.with_service_port(authority)
    return "%s://%s%s%s" % (scheme, authority, slash, path)
