"""The service fixture: a server it hands out is the one it started.

Servers of other test runs on this host listen on the same loopback
addresses; an address another server holds must never be taken for ours.
"""
import http.server
import random
import threading

import pytest
import requests

import service_fixture
from service_fixture import PORT, HISTORY_PATH, csv_text
from stub_server import ThreadingHTTPServer


class _ForeignHandler(http.server.BaseHTTPRequestHandler):
    """Another history service: knows no point at all."""

    def do_GET(self):
        body = b"unknown point"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def foreign_server():
    """A server of someone else on 127.0.0.X:9000; its host."""
    server = None
    for _ in range(20):
        host = "127.0.0.%d" % random.randint(2, 250)
        try:
            server = ThreadingHTTPServer((host, PORT), _ForeignHandler)
            break
        except OSError:  # taken by a server of another run
            continue
    if server is None:
        pytest.skip("no free loopback address for the foreign server")
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    yield host
    server.shutdown()
    thread.join(timeout=10)
    server.server_close()


def test_an_address_held_by_another_server_is_drawn_again(foreign_server, history_service,
                                                          monkeypatch):
    # The first draw hits the foreign server's address; later draws are free.
    draws = iter([foreign_server])
    drawn = service_fixture._draw_host
    monkeypatch.setattr(service_fixture, "_draw_host", lambda: next(draws, None) or drawn())
    service = history_service(csv_text(["A"], [("2024-01-01 00:00:00", 1.5)]))
    assert service.host != foreign_server
    assert service.process.poll() is None
    answer = requests.get(service.base_url + HISTORY_PATH, params={
        "ItemName": "A", "StartingTime": "2024-01-01 00:00:00",
        "TerminalTime": "2024-01-01 00:00:00", "SamplingPeriod": 1000}, timeout=10)
    assert answer.status_code == 200, answer.text
    assert answer.json()[0][1] == 1.5
