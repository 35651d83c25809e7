"""A progress bar on a text stream (stderr) for work counted in steps."""
import sys

_WIDTH = 30


class ProgressBar(object):
    """Draws ``label [#####.....] done/total unit`` on one line of `stream`,
    redrawn in place with a carriage return, and ends the line on close().

    Draws only when the stream is a terminal, unless `enabled` says
    otherwise: a log file should not fill with redrawn lines.
    """

    def __init__(self, total, label="", unit="", stream=None, enabled=None):
        self.total = max(int(total), 0)
        self.label = label
        self.unit = unit
        self.stream = sys.stderr if stream is None else stream
        if enabled is None:
            isatty = getattr(self.stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self.enabled = enabled
        self.done = 0
        self._drawn = False

    def line(self):
        """The bar's text for the current count."""
        share = 1.0 if self.total == 0 else min(self.done / float(self.total), 1.0)
        filled = int(round(share * _WIDTH))
        text = "[%s%s] %d/%d" % ("#" * filled, "." * (_WIDTH - filled), self.done, self.total)
        if self.unit:
            text += " " + self.unit
        return (self.label + " " + text) if self.label else text

    def advance(self, steps=1):
        self.done += steps
        if self.enabled:
            self.stream.write("\r" + self.line())
            self.stream.flush()
            self._drawn = True

    def close(self):
        if self.enabled and self._drawn:
            self.stream.write("\n")
            self.stream.flush()
            self._drawn = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
