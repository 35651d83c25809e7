"""A scripted loopback HTTP server for tests of the module's clients.

    with StubServer([Answer(body="[[0, 1]]"), Answer(status=500, body="oops")]) as stub:
        config._VOR_IP = stub.host          # the module adds ":9000"
        ...
        stub.requests[0].path              # raw path with the query, as sent
        stub.requests[0].query             # [(name, value), ...] decoded, in order

The server binds 127.0.0.X:9000 with a random X (so that tests do not meet a
service that another test started). Each request is answered by the next entry
of the script; once the script is used up, by `default`. An entry is an
`Answer` or a callable that takes the recorded `Request` and returns one.
"""
import random
import socket
import socketserver
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

PORT = 9000


class ThreadingHTTPServer(socketserver.ThreadingMixIn, HTTPServer):
    """The standard library's ThreadingHTTPServer, which came with 3.7."""

    daemon_threads = True


class Answer:
    """One scripted answer."""

    def __init__(self, status=200, body=b"[]", headers=None, delay=0.0, close=False):
        self.status = status
        self.body = body  # bytes, or text sent as UTF-8
        self.headers = {"Content-Type": "application/json"} if headers is None else headers
        self.delay = delay  # seconds to wait before answering
        self.close = close  # drop the connection without any answer

    def __repr__(self):
        return "Answer(status=%r, body=%r, headers=%r, delay=%r, close=%r)" % (
            self.status, self.body, self.headers, self.delay, self.close)


class Request:
    """One recorded request."""

    def __init__(self, method, path, headers, body=b""):
        self.method = method
        self.path = path  # the raw request target, query included
        self.headers = headers  # header names as sent
        self.body = body

    def __repr__(self):
        return "Request(method=%r, path=%r, headers=%r, body=%r)" % (
            self.method, self.path, self.headers, self.body)

    @property
    def route(self):
        return self.path.split("?", 1)[0]

    @property
    def raw_query(self):
        return self.path.split("?", 1)[1] if "?" in self.path else ""

    @property
    def query(self):
        return urllib.parse.parse_qsl(self.raw_query, keep_blank_values=True)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as a real service offers it
    timeout = 5  # an idle kept-alive connection is closed after this

    def log_message(self, *args):  # quiet
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, dict(self.headers.items()), body)
        stub = self.server.stub
        answer = stub._next_answer(request)
        if callable(answer):
            answer = answer(request)
        if answer.delay:
            time.sleep(answer.delay)
        if answer.close:
            self.close_connection = True
            return
        payload = answer.body.encode("utf-8") if isinstance(answer.body, str) else answer.body
        self.send_response(answer.status)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = _serve
    do_POST = _serve


class StubServer:
    def __init__(self, script=(), default=None, host=None):
        self._script = list(script)
        self._default = default if default is not None else Answer()
        self._lock = threading.Lock()
        self.requests = []
        self._server = self._bind(host)
        self._server.stub = self
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,),
                                        daemon=True)

    @staticmethod
    def _bind(host):
        candidates = [host] if host else ["127.0.0.%d" % random.randint(2, 254) for _ in range(20)]
        for candidate in candidates:
            try:
                server = ThreadingHTTPServer((candidate, PORT), _Handler)
            except OSError:
                continue
            server.daemon_threads = True
            return server
        raise OSError("no free loopback address for port %d" % PORT)

    @property
    def host(self):
        return self._server.server_address[0]

    @property
    def base_url(self):
        return "http://%s:%d" % (self.host, PORT)

    def _next_answer(self, request):
        with self._lock:
            self.requests.append(request)
            return self._script.pop(0) if self._script else self._default

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def free_loopback_host():
    """A loopback address on which nothing listens at PORT (a refused connection)."""
    for _ in range(50):
        candidate = "127.0.0.%d" % random.randint(2, 254)
        with socket.socket() as probe:
            if probe.connect_ex((candidate, PORT)) != 0:
                return candidate
    raise OSError("every probed loopback address answers at port %d" % PORT)


def bind_loopback_listener(host=None, backlog=16, timeout=0.2, port=PORT):
    """A listening socket at `port` (0: one the system picks) on `host`, or
    on a free random loopback address. Connections a test server closed first
    linger in TIME_WAIT; they must not keep the next test from the address (a
    listening socket still refuses a second one), hence SO_REUSEADDR."""
    candidates = [host] if host else ["127.0.0.%d" % random.randint(2, 254) for _ in range(30)]
    for candidate in candidates:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind((candidate, port))
        except OSError:
            listener.close()
            continue
        listener.listen(backlog)
        listener.settimeout(timeout)
        return listener
    raise OSError("no free loopback address for port %d" % port)
