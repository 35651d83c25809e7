"""Installation settings of mspcfit, read by the module at each use.

_VOR_IP     host of the history data service (the module adds ":9000" and the
            path); environment setting MSPCFIT_VOR_IP, default "127.0.0.1".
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
            to 1024, 0 meaning one per hardware thread; environment setting
            MSPCFIT_THREADS. Absent when unset: automatic. Every count gives
            the same model; a host that trains several models on its own
            threads at once may set 1.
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
