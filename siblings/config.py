"""Installation settings of mspcfit, read by the module at each use.

_VOR_IP     host of the history data service (the module adds ":9000" and the
            path; a setting that names its own port, "host:8080" or
            "[::1]:8080", keeps it); environment setting MSPCFIT_VOR_IP,
            default "127.0.0.1".
_CLEAN_IP   host and port of the cleaning service; environment setting
            MSPCFIT_CLEAN_IP, default "127.0.0.1:9000".
_HTTP_TIMEOUT
            optional: seconds that bound connecting to either service and
            each wait for data of a request (not the whole transfer: an
            answer that keeps streaming is never cut); environment setting
            MSPCFIT_HTTP_TIMEOUT. Absent when unset: the requests then wait
            as long as the service takes.
_MAX_ANSWER_BYTES
            optional: the most bytes the body of one answer may hold, a whole
            number >= 1; a longer answer ends its request with an error;
            environment setting MSPCFIT_MAX_ANSWER_BYTES. Absent when unset:
            no bound.
_THREADS    optional: the threads of one fit in pca, a whole number from 0
            to 1024, 0 meaning automatic: one per CPU the process may use
            (its affinity mask, at most its cgroup's CPU quota); environment
            setting MSPCFIT_THREADS. Absent when unset: automatic. Every count gives
            the same model; a host that trains several models on its own
            threads at once may set 1.
_WARN_FAILURES
            optional: when true, clearmain also issues every failure that it
            turns into its failure result as a RuntimeWarning naming the step
            and the exception; environment setting MSPCFIT_WARN_FAILURES
            ("1", "true", "yes", "on" or "0", "false", "no", "off", any case).
            Absent when unset: no warning.
"""
import os

_VOR_IP = os.environ.get("MSPCFIT_VOR_IP", "127.0.0.1")
_CLEAN_IP = os.environ.get("MSPCFIT_CLEAN_IP", "127.0.0.1:9000")

if os.environ.get("MSPCFIT_HTTP_TIMEOUT"):
    _HTTP_TIMEOUT = float(os.environ["MSPCFIT_HTTP_TIMEOUT"])

if os.environ.get("MSPCFIT_MAX_ANSWER_BYTES"):
    _MAX_ANSWER_BYTES = int(os.environ["MSPCFIT_MAX_ANSWER_BYTES"])

if os.environ.get("MSPCFIT_THREADS"):
    _THREADS = int(os.environ["MSPCFIT_THREADS"])

_TRUE_WORDS = ("1", "true", "yes", "on")
_FALSE_WORDS = ("0", "false", "no", "off")


def _flag(name):
    """The environment setting `name` as True or False; a word outside the
    two lists is refused rather than guessed."""
    word = os.environ[name].strip().lower()
    if word in _TRUE_WORDS:
        return True
    if word in _FALSE_WORDS:
        return False
    raise ValueError("%s must be one of %s or %s, got %r"
                     % (name, ", ".join(_TRUE_WORDS), ", ".join(_FALSE_WORDS), os.environ[name]))


if os.environ.get("MSPCFIT_WARN_FAILURES"):
    _WARN_FAILURES = _flag("MSPCFIT_WARN_FAILURES")
