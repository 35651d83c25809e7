"""The tests of the module mspcfit: its surface and start-up, the fit and
its document, the history client against our service and against unlike
peers, the cleaning call, threads, leaks and load.

The fixture here starts scripted stub services (stub_server.py) in place of
the history and cleaning services."""
import pytest

from service_fixture import PORT
from stub_server import StubServer


@pytest.fixture
def stub(monkeypatch):
    """Factory of scripted stub services; all are stopped at teardown.

    stub(*script, default=None) -> stub_server.StubServer

    config._VOR_IP (the host) and config._CLEAN_IP (host and port) point at
    the last one started.
    """
    import config
    started = []

    def start(*script, default=None):
        server = StubServer(script, default=default).start()
        started.append(server)
        monkeypatch.setattr(config, "_VOR_IP", server.host)
        monkeypatch.setattr(config, "_CLEAN_IP", "%s:%d" % (server.host, PORT))
        return server

    yield start
    for server in started:
        server.stop()
