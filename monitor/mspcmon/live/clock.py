"""The monitor's clock and the history service's time stamps.

Instants are integers of milliseconds since 1970-01-01 00:00:00, read as
the stamps "YYYY-MM-DD HH:MM:SS" of the history service (UTC, no zone) by
mspcmon.stamps, ".mmm" added for an instant off the whole second.
The demo and the benchmarks run the plant on a fast clock: a ScaledClock
maps the wall clock onto simulated time from a shared origin.
"""
import datetime
import time

from mspcmon import stamps

_FORMAT = "%Y-%m-%d %H:%M:%S"
_EPOCH = datetime.datetime(1970, 1, 1)


def stamp(t_ms):
    """The history stamp of the instant t_ms: "YYYY-MM-DD HH:MM:SS", with
    ".mmm" when it is off the whole second (as our service reads and writes
    it), so that a grid of 500 ms or 1.5 s is asked at its own instants."""
    seconds, millis = divmod(int(t_ms), 1000)
    text = (_EPOCH + datetime.timedelta(seconds=seconds)).strftime(_FORMAT)
    return text if millis == 0 else "%s.%03d" % (text, millis)


def parse(text):
    """The instant (ms) of a stamp "YYYY-MM-DD HH:MM:SS", optionally with
    ".m" to ".mmm" (as the service writes an instant off the whole second);
    ValueError naming it otherwise."""
    t_ms = stamps.parse_ms(text)
    if t_ms is None:
        raise ValueError("%r is not a time stamp %s" % (text, stamps.FORMAT))
    return t_ms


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
