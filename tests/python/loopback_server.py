"""A raw-socket HTTP server on 127.0.0.X:9000 (or a port of the caller's) for
tests of the clients' transport.

    with LoopbackServer(keep_alive(answer_bytes(b"[[0, 1]]"))) as server:
        config._VOR_IP = server.host
        ...
        server.connections      # connections accepted so far
        server.heads            # every request head received, in order (bytes)

`behaviour(server, sock)` gets each accepted connection and does with it what
it likes; the helpers below read request heads and write answers. Every
connection thread gives up after LIFETIME_S, and stop() ends them all.
"""
import socket
import threading
import time

from stub_server import PORT, bind_loopback_listener
LIFETIME_S = 30.0


def read_head(sock):
    """The next request head on `sock` (bytes up to the blank line), or None
    when the peer closed the connection first."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        head += chunk
        if len(head) > 65536:
            return None
    return head


def answer_bytes(body, content_type=b"application/json; charset=utf-8"):
    """One complete HTTP/1.1 answer with a Content-Length (no Connection: close)."""
    return (b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def request_line(head):
    return head.split(b"\r\n", 1)[0].decode("latin-1")


def request_target(head):
    return request_line(head).split(" ")[1]


class LoopbackServer:
    def __init__(self, behaviour, host=None, port=PORT):
        self.behaviour = behaviour
        self.stopping = threading.Event()
        self.connections = 0
        self.heads = []
        self.bodies = []  # what takes_posts read
        self.dribbling = 0  # connections dribbles_head is holding
        self._lock = threading.Lock()
        self._threads = []
        self._listener = bind_loopback_listener(host, backlog=32, timeout=0.1, port=port)
        self._acceptor = threading.Thread(target=self._accept, daemon=True)

    @property
    def host(self):
        return self._listener.getsockname()[0]

    @property
    def port(self):
        return self._listener.getsockname()[1]

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def record(self, head):
        with self._lock:
            self.heads.append(head)

    def wait(self, seconds):
        """Sleeps `seconds` or until the server stops; False when it stopped."""
        return not self.stopping.wait(seconds)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
            thread = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, sock):
        try:
            sock.settimeout(LIFETIME_S)
            self.behaviour(self, sock)
        except OSError:
            pass  # the client went away: that is its right
        finally:
            sock.close()

    def start(self):
        self._acceptor.start()
        return self

    def stop(self):
        self.stopping.set()
        self._listener.close()
        self._acceptor.join(timeout=5)
        for thread in self._threads:
            thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def keep_alive(answer):
    """Answers every request on a connection with `answer` (bytes, or a
    callable of the head) and keeps the connection open for the next one, as
    an HTTP/1.1 server may."""
    def behaviour(server, sock):
        while not server.stopping.is_set():
            head = read_head(sock)
            if head is None:
                return
            server.record(head)
            sock.sendall(answer(head) if callable(answer) else answer)
    return behaviour


def never_answers(server, sock):
    """Reads the request and then says nothing until the server stops."""
    head = read_head(sock)
    if head is not None:
        server.record(head)
    deadline = time.monotonic() + LIFETIME_S
    while time.monotonic() < deadline and server.wait(0.05):
        pass


def dribbles_head(every_s, until=None, most_s=LIFETIME_S):
    """Reads the request, then sends the status line and one header line
    every `every_s` seconds without ever ending the head, until
    `done()` is true (done = until(), once a connection), the server stops or
    `most_s` passes (or the client goes away): a client's time-out per
    read never fires.
    server.dribbling counts the connections it holds."""
    def behaviour(server, sock):
        head = read_head(sock)
        if head is None:
            return
        server.record(head)
        with server._lock:
            server.dribbling += 1
        done = until() if until is not None else (lambda: False)
        try:
            sock.sendall(b"HTTP/1.1 200 OK\r\n")
            deadline = time.monotonic() + most_s
            line = 0
            while time.monotonic() < deadline and not done():
                if not server.wait(every_s):
                    return
                line += 1
                sock.sendall(b"X-Dribble: %d\r\n" % line)
        finally:
            with server._lock:
                server.dribbling -= 1
    return behaviour


def takes_posts(status=204):
    """Reads one request and its Content-Length body, records the body in
    server.bodies and answers `status` with no body."""
    def behaviour(server, sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                return
            body += chunk
        server.record(head)
        with server._lock:
            server.bodies.append(body)
        sock.sendall(b"HTTP/1.1 %d Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                     % status)
    return behaviour


def half_then_silent(server, sock):
    """Reads the request, sends the head and part of the body of an answer,
    and then says nothing until the server stops."""
    head = read_head(sock)
    if head is None:
        return
    server.record(head)
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 4000\r\n\r\n[[0, 1.5], [1, 2.5], ")
    deadline = time.monotonic() + LIFETIME_S
    while time.monotonic() < deadline and server.wait(0.05):
        pass
