"""Installation settings of mspcfit, read from the environment at import and
by the module at each use. The optional ones are absent when unset."""

#: Host of the history data service (port 9000 added); MSPCFIT_VOR_IP.
_VOR_IP: str
#: Host and port of the cleaning service; MSPCFIT_CLEAN_IP.
_CLEAN_IP: str
#: Optional: seconds that bound every request; MSPCFIT_HTTP_TIMEOUT.
_HTTP_TIMEOUT: float
#: Optional: threads of one fit, 0 (automatic) to 1024; MSPCFIT_THREADS.
_THREADS: int
#: Optional: clearmain also warns of the failures it catches; MSPCFIT_WARN_FAILURES.
_WARN_FAILURES: bool
