"""The monitor's clock and the history service's time stamps.

Instants are integers of milliseconds since 1970-01-01 00:00:00 UTC, read as
the stamps "YYYY-MM-DD HH:MM:SS" of the history service by mspcmon.stamps,
".mmm" added for an instant off the whole second. A history that keeps its
stamps in a zone's clocks (a tz database name, `zone`) is written and read
in that zone: a stamp of a repeated hour (a fall-back night) reads as its
first pass, the earlier instant, as our service reads it.
The demo and the benchmarks run the plant on a fast clock: a ScaledClock
maps the wall clock onto simulated time from a shared origin.
"""
import datetime
import time
import warnings

from mspcmon import stamps

_FORMAT = "%Y-%m-%d %H:%M:%S"
_EPOCH = datetime.datetime(1970, 1, 1)
_UTC_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def time_zone(name):
    """The zone of the tz database name `name` ("America/New_York"): the
    system's database, or the tzdata package where the host has none
    (Windows). ValueError naming it when it is no such zone."""
    try:  # imported here: a watch without a zone needs neither package
        import zoneinfo
    except ImportError:  # CPython 3.6 to 3.8
        from backports import zoneinfo
    try:
        with warnings.catch_warnings():
            # The back-port looks a zone up in tzdata through an API its
            # importlib_resources of 3.6 calls deprecated: not ours to say.
            warnings.simplefilter("ignore", DeprecationWarning)
            return zoneinfo.ZoneInfo(name)
    except (ValueError, KeyError, OSError, TypeError) as error:
        raise ValueError("%r is not a time zone of the tz database such as "
                         "'America/New_York' (%s)" % (name, error))


def offset_ms(zone, t_ms):
    """The offset (ms) of the zone's clocks from UTC at the instant t_ms."""
    moment = _UTC_EPOCH + datetime.timedelta(milliseconds=int(t_ms))
    return int(zone.utcoffset(moment.astimezone(zone)) / datetime.timedelta(milliseconds=1))


def stamp(t_ms, zone=None):
    """The history stamp of the instant t_ms: "YYYY-MM-DD HH:MM:SS", with
    ".mmm" when it is off the whole second (as our service reads and writes
    it), so that a grid of 500 ms or 1.5 s is asked at its own instants;
    in the clocks of `zone` when given (UTC otherwise)."""
    local_ms = int(t_ms) + (0 if zone is None else offset_ms(zone, t_ms))
    seconds, millis = divmod(local_ms, 1000)
    text = (_EPOCH + datetime.timedelta(seconds=seconds)).strftime(_FORMAT)
    return text if millis == 0 else "%s.%03d" % (text, millis)


def parse(text, zone=None, latest_ms=None):
    """The instant (ms) of a stamp "YYYY-MM-DD HH:MM:SS", optionally with
    ".m" to ".mmm" (as the service writes an instant off the whole second),
    read in the clocks of `zone` when given: a stamp of a repeated hour is
    its first pass, or its second when that is at or before latest_ms (the
    newest the stamp can name); ValueError naming it otherwise."""
    t_ms = stamps.parse_ms(text)
    if t_ms is None:
        raise ValueError("%r is not a time stamp %s" % (text, stamps.FORMAT))
    if zone is None:
        return t_ms
    local = (_EPOCH + datetime.timedelta(milliseconds=t_ms)).replace(tzinfo=zone)
    first, second = (t_ms - int(local.replace(fold=fold).utcoffset()
                                / datetime.timedelta(milliseconds=1)) for fold in (0, 1))
    return second if latest_ms is not None and first < second <= latest_ms else first


def reads_back(t_ms, zone):
    """True when the stamp of t_ms in `zone` reads as t_ms again: false for
    the instants of a repeated hour's second pass, whose stamps name the
    first pass."""
    return zone is None or parse(stamp(t_ms, zone), zone) == t_ms


class WallClock(object):
    """Now, by the machine's clock."""

    def now_ms(self):
        return int(time.time() * 1000)

    def __repr__(self):
        return "wall clock"


class ScaledClock(object):
    """Simulated time: `origin` (ms) at the wall time `wall_origin` (seconds
    since 1970), running `speed` times as fast as the wall clock, standing
    still at `until` (ms) when given (the end of a simulated run)."""

    def __init__(self, origin, wall_origin, speed, until=None):
        if not speed > 0:
            raise ValueError("clock speed is %r, expected a positive factor" % (speed,))
        self.origin = int(origin)
        self.wall_origin = float(wall_origin)
        self.speed = float(speed)
        self.until = None if until is None else int(until)

    def now_ms(self):
        now = self.origin + int((time.time() - self.wall_origin) * self.speed * 1000)
        return now if self.until is None else min(now, self.until)

    def __repr__(self):
        return "simulated clock from %s at %g x" % (stamp(self.origin), self.speed)
