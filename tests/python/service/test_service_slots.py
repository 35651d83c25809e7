"""Every connection slot of our service taken by small half-sent requests: 16 addresses
hold 32 connections each (the per-address cap), 512 in all, each sending a request line
without its end, and reconnecting whenever the service closes one. A newcomer from
another address waited in the listen queue until a slot came free: 8 s with the default
10 s read time-out, and here, with the attackers' requests allowed 60 s, longer than the
test waits. Now it takes the place of the attacker request whose deadline comes first.

Bounded: 512 attacker connections for at most a few seconds, every wait has a time-out;
all addresses are 127.0.0.X.
"""
import os
import selectors
import socket
import threading
import time

import pytest

from service_fixture import csv_text

ADDRESSES = 16
PER_ADDRESS = 32  # the default --max-connections-per-address
HALF_SENT = b"GET /vorwebapi/vortime/GetSamplingValueArrayFloat?ItemName=A HTTP/1.1\r\nHost: a\r\n"
WAIT_S = 20.0


def open_connections(pid):
    """The sockets the service holds open, its listening socket left out."""
    sockets = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            sockets += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:  # closed meanwhile
            pass
    return sockets - 1


class Attack:
    """Threads that keep PER_ADDRESS half-sent requests open from each address."""

    def __init__(self, host, port, sources):
        self.host, self.port = host, port
        self.sources = sources
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.first_open = 0  # first connections of the attack still open
        self.reconnects = 0
        self.threads = [threading.Thread(target=self.hold, args=(source,)) for source in sources]

    def connect(self, source):
        sock = socket.create_connection((self.host, self.port), timeout=5,
                                        source_address=(source, 0))
        sock.sendall(HALF_SENT)
        return sock

    def hold(self, source):
        selector = selectors.DefaultSelector()
        for _ in range(PER_ADDRESS):
            selector.register(self.connect(source), selectors.EVENT_READ, True)
            with self.lock:
                self.first_open += 1
        try:
            while not self.stop.is_set():
                for key, _ in selector.select(timeout=0.05):
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    with self.lock:
                        self.first_open -= key.data
                        self.reconnects += 1
                    time.sleep(0.01)
                    try:
                        selector.register(self.connect(source), selectors.EVENT_READ, False)
                    except OSError:  # refused while the slots are all taken: try again
                        pass
        finally:
            for key in list(selector.get_map().values()):
                key.fileobj.close()
            selector.close()

    def wait_for_every_slot(self, pid):
        """Until the service holds every connection of the attack."""
        deadline = time.monotonic() + WAIT_S
        while open_connections(pid) < ADDRESSES * PER_ADDRESS:
            assert time.monotonic() < deadline, "the attack did not take every slot"
            time.sleep(0.05)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in self.threads:
            thread.join(WAIT_S)


def attacker_sources(service_host):
    """ADDRESSES loopback addresses, none of them the newcomer's (127.0.0.1, which the
    system gives a client of 127.0.0.X) nor the service's."""
    taken = {"127.0.0.1", service_host}
    candidates = ("127.0.0.%d" % x for x in range(2, 255))
    return [a for a in candidates if a not in taken][:ADDRESSES]


def test_a_newcomer_is_served_while_half_sent_requests_hold_every_slot(history_service):
    service = history_service(csv_text(["A"], [("2024-01-01 00:00:00", 1.5)]),
                              extra_args=["--request-read-timeout", "60"])
    with Attack(service.host, service.port, attacker_sources(service.host)) as attack:
        attack.wait_for_every_slot(service.process.pid)
        with socket.create_connection((service.host, service.port), timeout=WAIT_S) as newcomer:
            newcomer.sendall(b"GET /vorwebapi/vortime/GetSamplingValueArrayFloat?ItemName=A"
                             b"&StartingTime=2024-01-01+00:00:00&TerminalTime=2024-01-01+00:00:00"
                             b"&SamplingPeriod=1000 HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = b""
            while True:
                piece = newcomer.recv(65536)  # a time-out here fails the test
                if not piece:
                    break
                answer += piece
        with attack.lock:
            still_held = attack.first_open
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
    assert answer.endswith(b'\r\n\r\n[["2024-01-01 00:00:00",1.5]]')
    # The attack held on meanwhile: the newcomer took the place of one request, not of
    # many (an attacker's reconnection is refused while its address is over its share).
    assert still_held >= ADDRESSES * PER_ADDRESS - 2, still_held
    assert ("its request had not come whole while all 512 connections were taken, and its "
            "address held 32 of them, more than its share of 30" in service.log())


def test_beyond_its_share_of_the_slots_a_newcomer_address_is_refused(history_service):
    """While the attack holds every slot, a 17th address takes up to its share of them
    (512 // 17 = 30), each in the place of an attacker's request; its next connection
    is refused with 503, naming the share, and what it holds stays open."""
    service = history_service(csv_text(["A"], [("2024-01-01 00:00:00", 1.5)]),
                              extra_args=["--request-read-timeout", "60"])
    share = ADDRESSES * PER_ADDRESS // (ADDRESSES + 1)
    held = []
    with Attack(service.host, service.port, attacker_sources(service.host)) as attack:
        attack.wait_for_every_slot(service.process.pid)
        try:
            for _ in range(share):
                sock = socket.create_connection((service.host, service.port), timeout=WAIT_S)
                sock.sendall(HALF_SENT)
                held.append(sock)
            with socket.create_connection((service.host, service.port),
                                          timeout=WAIT_S) as extra:
                extra.sendall(HALF_SENT + b"\r\n")
                refusal = extra.recv(65536)
            for sock in held:  # none of them was closed for the newcomer
                sock.setblocking(False)
                with pytest.raises(BlockingIOError):
                    sock.recv(1)
        finally:
            for sock in held:
                sock.close()
    assert refusal.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), refusal[:200]
    assert refusal.endswith(b"all 512 connections are taken, and 127.0.0.1 holds 30 of them; "
                            b"its share is 30; try again later\n")
