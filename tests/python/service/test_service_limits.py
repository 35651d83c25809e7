"""Our service under hostile load: every request's memory and time are bounded, and a
slow or hostile client does not hold up the others.

Each test runs the service as a child process on its own loopback address and keeps
its counts small: the bounds are shown with small caps from the command line, and
memory is the child's peak resident size (VmHWM of /proc/PID/status, reset through
clear_refs before the load), compared with what the load would take if the service
held each answer whole. Clients that stand for an attacker connect from another
loopback address than the test's own client (127.0.0.0/8 is all local).
"""
import json
import os
import re
import signal
import socket
import threading
import time
import urllib.parse

import pytest
import requests

from service_fixture import CLEANING_PATH, HISTORY_PATH, PORT, csv_text, raw_get

REQUEST_TIMEOUT_S = 10   # every client request of these tests
ATTACKER = "127.0.0.3"   # the source address of hostile clients
BYSTANDER = "127.0.0.4"  # the source address of the client that must still be served
DAY = ("2024-01-01 00:00:00", "2024-01-02 00:00:00")
# Under AddressSanitizer (scripts/sanitize.sh) freed memory is held in quarantine:
# resident sizes say nothing about what the service keeps.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def kib_status(pid, field):
    """A field of /proc/PID/status in KiB (VmHWM, VmRSS)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def reset_peak(pid):
    """Starts the peak resident size over from the present size."""
    with open("/proc/%d/clear_refs" % pid, "w") as refs:
        refs.write("5")


def two_samples(point="A"):
    """A point with two samples a day apart: any grid over the day interpolates them."""
    return csv_text([point], [(DAY[0], 0.0), (DAY[1], 86400.0)])


def history_target(item, start, end, period):
    return HISTORY_PATH + "?" + urllib.parse.urlencode(
        {"ItemName": item, "StartingTime": start, "TerminalTime": end, "SamplingPeriod": period})


def connect(host, source=ATTACKER, timeout=REQUEST_TIMEOUT_S):
    sock = socket.create_connection((host, PORT), timeout=timeout, source_address=(source, 0))
    return sock


def send_get(sock, target):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode("ascii"))


def read_all(sock):
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


def attacker_status_line(service, target, timeout):
    """The status line of the answer to a GET from ATTACKER's address."""
    sock = connect(service.host, timeout=timeout)
    try:
        send_get(sock, target)
        return read_all(sock).split(b"\r\n")[0]
    finally:
        sock.close()


def bystander_get(service, target):
    """A GET from BYSTANDER's address; returns (status, body text)."""
    return raw_get(service.host, PORT, target, REQUEST_TIMEOUT_S, source=BYSTANDER)


def test_clients_that_never_read_hold_little(history_service):
    """Clients ask for a large answer and never read it: the service holds a piece of
    each, not the answer (it held the whole text until the write deadline)."""
    service = history_service(two_samples())
    target = history_target("A", DAY[0], "2024-01-01 06:00:00", "100")  # 216 001 rows
    whole = requests.get(service.base_url + target, timeout=REQUEST_TIMEOUT_S)
    assert whole.status_code == 200
    rows = whole.json()
    assert len(rows) == 216001 and rows[-1] == ["2024-01-01 06:00:00", 21600.0]
    answer_kib = len(whole.content) // 1024
    clients = 24
    pid = service.process.pid
    reset_peak(pid)
    before = kib_status(pid, "VmHWM")
    sockets = []
    try:
        for _ in range(clients):
            sock = connect(service.host)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            send_get(sock, target)
            sockets.append(sock)
        time.sleep(2.0)  # every request routed and its answer under way
        grown = kib_status(pid, "VmHWM") - before
        # Meanwhile another client is served as ever.
        status, body = bystander_get(service, history_target("A", DAY[0], DAY[0], "1000"))
        assert (status, body) == (200, '[["2024-01-01 00:00:00",0.0]]')
    finally:
        for sock in sockets:
            sock.close()
    if not SANITIZED:
        assert grown < clients * answer_kib / 4, (grown, clients, answer_kib)


def cleaning_target(items, spans, constraint="()", period="1000", dead_count="5"):
    return CLEANING_PATH + "?" + urllib.parse.urlencode({
        "ItemsInfo": str(items), "SamplingTimePeriods": str(spans), "Constraint": constraint,
        "SamplingPeriod": period, "DCount": dead_count})


def day_span(end="2024-01-02 00:00:00"):
    return [{"StartingTime": DAY[0], "TerminalTime": end}]


def test_one_point_listed_many_times_counts_against_the_value_cap(history_service):
    """One request lists the same point 200 times over a million instants (the default
    caps): refused at once with the count, where it took some 41 MB per entry."""
    service = history_service(two_samples())
    items = [{"ItemName": "A", "ClearDeadZone": "false"}] * 200
    target = cleaning_target(items, day_span("2024-01-01 00:16:39.999"), period="1")  # 1e6 instants
    reset_peak(service.process.pid)
    before = kib_status(service.process.pid, "VmHWM")
    answer = requests.get(service.base_url + target, timeout=REQUEST_TIMEOUT_S)
    assert answer.status_code == 400
    assert answer.text == ("the request asks for 1000000 instants x 200 ItemsInfo entries = "
                           "200000000 values, more than the cap of 10000000 (--max-values); "
                           "ask for fewer points or instants\n")
    if not SANITIZED:
        assert kib_status(service.process.pid, "VmHWM") - before < 64 * 1024


@pytest.mark.parametrize("entries, instants, status", [
    (10, 1000, 200),   # 10 000 values: the cap itself
    (11, 1000, 400),   # one entry more
    (5, 2001, 400),    # a name repeated counts as often as it is listed
])
def test_value_cap_counts_instants_times_entries(history_service, entries, instants, status):
    service = history_service(two_samples(), extra_args=["--max-values", "10000"])
    items = [{"ItemName": "A", "ClearDeadZone": "false"}] * entries
    end = "2024-01-01 00:%02d:%02d" % divmod(instants - 1, 60)
    answer = requests.get(service.base_url + cleaning_target(items, day_span(end)),
                          timeout=REQUEST_TIMEOUT_S)
    assert answer.status_code == status, answer.text
    if status == 200:
        body = answer.json()
        assert body["BeforeCleanSamNum"] == body["AfterCleanSamNum"] == instants
        assert body["ClearData"] == [[float(i) for i in range(instants)]] * entries
    else:
        assert "(--max-values)" in answer.text
        assert "%d instants x %d ItemsInfo entries = %d values" % (
            instants, entries, instants * entries) in answer.text


def test_large_cleaning_answer_comes_in_pieces_and_whole(history_service):
    """An answer of several pieces reads back as the same document."""
    service = history_service(two_samples())
    items = [{"ItemName": "A", "ClearDeadZone": "false"}] * 3
    target = cleaning_target(items, day_span(), period="1000", constraint="[A] >= 43200")
    answer = requests.get(service.base_url + target, timeout=REQUEST_TIMEOUT_S)
    assert answer.status_code == 200
    assert answer.headers.get("Transfer-Encoding") == "chunked"
    body = answer.json()
    kept = [float(s) for s in range(43200, 86401)]
    assert body == {"ClearData": [kept] * 3, "BeforeCleanSamNum": 86401,
                    "AfterCleanSamNum": 43201}


def long_constraint(size):
    """A condition of about `size` characters that holds everywhere."""
    unit = "[A] > -1 and "
    return unit * (size // len(unit)) + "()"


def test_long_constraints_over_many_instants_are_refused_by_their_work(history_service):
    """Eight requests with a 64 KiB constraint over a million instants each kept all
    workers busy for a minute; now their work is refused at once, and another client's
    small request is answered meanwhile."""
    service = history_service(two_samples(), threads=8)
    target = cleaning_target([{"ItemName": "A"}], day_span("2024-01-01 00:16:39.999"),
                             constraint=long_constraint(64 * 1024 - 64), period="1")
    answers = []

    def ask():
        answers.append(requests.get(service.base_url + target, timeout=REQUEST_TIMEOUT_S))

    heavy = [threading.Thread(target=ask) for _ in range(8)]
    for thread in heavy:
        thread.start()
    status, body = bystander_get(service, history_target("A", DAY[0], "2024-01-01 00:00:06",
                                                         "1000"))
    for thread in heavy:
        thread.join(2 * REQUEST_TIMEOUT_S)
    assert status == 200 and len(json.loads(body)) == 7
    assert len(answers) == 8
    for answer in answers:
        assert answer.status_code == 400
        assert re.fullmatch(r"the constraint of \d+ steps over 1000000 instants is \d+ steps "
                            r"of work, more than the cap of 500000000 \(--max-constraint-work\); "
                            r"shorten it or ask for fewer instants\n", answer.text), answer.text


def test_a_request_past_its_deadline_is_refused(history_service):
    """With the work cap lifted, the deadline ends a request that would run for long."""
    service = history_service(two_samples(), extra_args=[
        "--max-constraint-work", "1000000000000000", "--request-deadline", "1"])
    target = cleaning_target([{"ItemName": "A"}], day_span("2024-01-01 00:16:39.999"),
                             constraint=long_constraint(64 * 1024 - 64), period="1")
    answer = requests.get(service.base_url + target, timeout=REQUEST_TIMEOUT_S)
    assert answer.status_code == 503
    assert answer.text == ("the request ran past its deadline (--request-deadline); ask for "
                           "fewer points or instants\n")
    small = requests.get(service.base_url + history_target("A", DAY[0], DAY[0], "1000"),
                         timeout=REQUEST_TIMEOUT_S)
    assert small.status_code == 200


def test_the_deadline_counts_the_work_not_the_wait_for_a_worker(history_service):
    """Twenty cleaning requests of some 0.1 s each from one address on one worker share
    (two threads): the last ones wait seconds for their turn. They were refused as past
    a 1 s deadline (7 of 20 on review); the deadline starts when the work does."""
    service = history_service(two_samples(), threads=2, extra_args=[
        "--max-constraint-work", "1000000000000000", "--request-deadline", "1"])
    target = cleaning_target([{"ItemName": "A"}], day_span("2024-01-01 00:01:39.999"),
                             constraint=long_constraint(2048), period="1")
    statuses = []

    def ask():
        statuses.append(attacker_status_line(service, target, 6 * REQUEST_TIMEOUT_S))

    clients = [threading.Thread(target=ask) for _ in range(20)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join(6 * REQUEST_TIMEOUT_S)
    assert statuses == [b"HTTP/1.1 200 OK"] * 20


@pytest.mark.parametrize("opening", [b"", b"GET /vorwebapi/vortime/GetSamplingValueArrayFloat?"])
def test_idle_or_trickling_connections_do_not_hold_up_another_address(history_service, opening):
    """300 connections from one address that send nothing or half a request line: that
    address holds its share, the rest are refused, and another address is served."""
    service = history_service(two_samples())
    sockets = []
    try:
        for _ in range(300):
            sock = connect(service.host)
            if opening:
                sock.sendall(opening)
            sockets.append(sock)
        status, body = bystander_get(service, history_target("A", DAY[0], DAY[0], "1000"))
        assert (status, body) == (200, '[["2024-01-01 00:00:00",0.0]]')
        # The last ones got a one-line refusal naming the address and the bound.
        refused = read_all(sockets[-1]).decode("ascii")
        assert refused.startswith("HTTP/1.1 503 ")
        assert refused.endswith("too many connections from %s (at most 32 at once, "
                                "--max-connections-per-address)\n" % ATTACKER)
    finally:
        for sock in sockets:
            sock.close()


def test_per_address_bound_is_an_option(history_service):
    service = history_service(two_samples(), extra_args=["--max-connections-per-address", "2"])
    held = [connect(service.host) for _ in range(2)]
    try:
        third = connect(service.host)
        assert b" 503 " in read_all(third).split(b"\r\n")[0]
        third.close()
        status, _ = bystander_get(service, history_target("A", DAY[0], DAY[0], "1000"))
        assert status == 200
    finally:
        for sock in held:
            sock.close()


@pytest.mark.parametrize("path, shown", [
    ("/x%0AGET%20/forged%20200%200.001%20ms", "/x\\x0aGET /forged 200 0.001 ms"),
    ("/x%1B[2J%1B]0;title%07", "/x\\x1b[2J\\x1b]0;title\\x07"),
    ("/x%0D%C2%9B", "/x\\x0d\\xc2\\x9b"),
])
def test_log_escapes_control_characters_from_the_request(history_service, path, shown):
    service = history_service(two_samples())
    sock = connect(service.host, source=BYSTANDER)
    send_get(sock, path)
    assert read_all(sock).startswith(b"HTTP/1.1 404 ")
    sock.close()
    deadline = time.monotonic() + REQUEST_TIMEOUT_S
    while "GET /x" not in service.log() and time.monotonic() < deadline:
        time.sleep(0.02)
    lines = [line for line in service.log().splitlines() if line.startswith("GET /x")]
    assert len(lines) == 1, lines
    assert re.fullmatch(re.escape("GET %s 404" % shown) + r" \d+\.\d{3} ms", lines[0]), lines
    assert "\x1b" not in service.log() and "\x07" not in service.log()


def test_sigterm_ends_soon_with_half_sent_requests_and_finishes_the_rest(history_service):
    """Half-sent requests are dropped at SIGTERM, a request whose answer is under way
    still gets all of it, and the service exits with 0 within a few seconds (it waited
    for the 30 s read deadline of the half-sent ones)."""
    service = history_service(two_samples())
    half = []
    for _ in range(5):
        sock = connect(service.host)
        sock.sendall(b"GET /vorwebapi/vortime/GetSamplingValueArrayFloat?ItemName=A")
        half.append(sock)
    reader = connect(service.host, source=BYSTANDER)
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    # 216 001 rows, some 7 MB: more than the socket buffers take while it is not read
    send_get(reader, history_target("A", DAY[0], "2024-01-01 06:00:00", "100"))
    time.sleep(0.5)  # the answer is under way
    started = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    answer = read_all(reader)  # reading now lets it finish
    try:
        code = service.process.wait(timeout=REQUEST_TIMEOUT_S)
    finally:
        for sock in half + [reader]:
            sock.close()
    elapsed = time.monotonic() - started
    assert code == 0
    assert elapsed < 6.0, elapsed  # the 3 s grace and a margin for a loaded machine
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    assert b"Transfer-Encoding: chunked" in head
    text = dechunk(body).decode("ascii")
    assert text.startswith('[["2024-01-01 00:00:00",0.0],')
    assert text.endswith('["2024-01-01 06:00:00",21600.0]]')
    assert len(json.loads(text)) == 216001
    assert "mspcfit-service: stopped" in service.log()


def dechunk(body):
    """The payload of a chunked body (checked: it must end with the last chunk)."""
    out = []
    while True:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            assert rest == b"\r\n", rest[:40]
            return b"".join(out)
        out.append(rest[:size])
        assert rest[size:size + 2] == b"\r\n"
        body = rest[size + 2:]


def test_half_sent_requests_are_not_answered_at_sigterm(history_service):
    service = history_service(two_samples())
    sock = connect(service.host)
    sock.sendall(b"GET /vorwebapi/vortime/GetSamplingValueArrayFloat?ItemName=A&Start")
    time.sleep(0.2)
    service.process.send_signal(signal.SIGTERM)
    assert service.process.wait(timeout=REQUEST_TIMEOUT_S) == 0
    assert read_all(sock) == b""  # closed without an answer
    sock.close()


def test_one_address_never_holds_every_worker(history_service):
    """Four long requests from one address on two workers: they run one at a time (half
    the workers), and another address's small request is answered while they run."""
    service = history_service(two_samples(), threads=2, extra_args=[
        "--max-constraint-work", "1000000000000000", "--request-deadline", "2"])
    heavy = cleaning_target([{"ItemName": "A"}], day_span("2024-01-01 00:16:39.999"),
                            constraint=long_constraint(64 * 1024 - 64), period="1")
    finished = []

    def ask():
        # Each runs to its deadline in turn: the last one answers after some 8 s.
        finished.append(attacker_status_line(service, heavy, 4 * REQUEST_TIMEOUT_S))

    threads = [threading.Thread(target=ask) for _ in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(0.5)  # the first of them runs, the others wait for it
    status, body = bystander_get(service, history_target("A", DAY[0], DAY[0], "1000"))
    done_before = list(finished)
    for thread in threads:
        thread.join(4 * REQUEST_TIMEOUT_S)
    assert (status, body) == (200, '[["2024-01-01 00:00:00",0.0]]')
    assert done_before == []  # served while every long request still ran or waited
    assert finished == [b"HTTP/1.1 503 Service Unavailable"] * 4


def test_unfinished_requests_share_one_budget_across_addresses(history_service):
    """128 connections from 8 addresses (16 each, under the per-address cap) each send a
    4 MB request line without its end, under a 4 MiB bound: together they held 512 MB
    and more (2 GB for 512 of them); now the largest unfinished ones are dropped beyond
    64 MiB held in all, and another address is served meanwhile."""
    service = history_service(two_samples(), extra_args=["--max-request-bytes", "4194304"])
    line = b"GET /" + b"a" * (4 * 1000 * 1000)
    pid = service.process.pid
    reset_peak(pid)
    before = kib_status(pid, "VmHWM")
    sockets = []

    def attack(source):
        for _ in range(16):
            try:
                sock = connect(service.host, source=source)
                sockets.append(sock)
                sock.sendall(line)
            except OSError:  # dropped while sending
                pass

    attackers = [threading.Thread(target=attack, args=("127.0.1.%d" % i,)) for i in range(8)]
    try:
        for thread in attackers:
            thread.start()
        for thread in attackers:
            thread.join(6 * REQUEST_TIMEOUT_S)
        grown_mib = (kib_status(pid, "VmHWM") - before) / 1024
        status, body = bystander_get(service, history_target("A", DAY[0], DAY[0], "1000"))
    finally:
        for sock in sockets:
            sock.close()
    assert (status, body) == (200, '[["2024-01-01 00:00:00",0.0]]')
    assert "unfinished requests held more than 64 MiB together" in service.log()
    if not SANITIZED:
        assert grown_mib < 200, grown_mib


# With no cache each request read every sample of its span into memory (8 x 32 MB and
# more); a 100 MiB cache kept the whole series (30.5 MiB), though it is more than a
# quarter of the cache. The cursor reads two samples at a time.
@pytest.mark.parametrize("cache_args, bound_mib", [(["--cache-bytes", "0"], 32),
                                                   (["--cache-bytes", str(100 << 20)], 24)])
def test_coarse_requests_over_many_samples_hold_little(history_service, tmp_path, cache_args,
                                                       bound_mib):
    """Eight concurrent requests of two instants each over a span of 2 M stored samples."""
    samples = 2000000
    csv_path = tmp_path / "dense.csv"
    with open(str(csv_path), "w") as out:
        out.write("time,P\n")
        for i in range(samples):  # one sample a second from 2024-01-01 00:00:00
            day, rest = divmod(i, 86400)
            out.write("2024-%02d-%02d %02d:%02d:%02d,%d\n" % (
                1 + day // 31, 1 + day % 31, rest // 3600, rest // 60 % 60, rest % 60, i % 7))
    service = history_service(csv_path, extra_args=cache_args)
    target = history_target("P", DAY[0], "2024-01-23 00:00:00", "1900800000")
    pid = service.process.pid
    reset_peak(pid)
    before = kib_status(pid, "VmHWM")
    answers = []

    def ask():
        answers.append(requests.get(service.base_url + target, timeout=6 * REQUEST_TIMEOUT_S))

    clients = [threading.Thread(target=ask) for _ in range(8)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join(6 * REQUEST_TIMEOUT_S)
    grown_mib = (kib_status(pid, "VmHWM") - before) / 1024
    assert [a.text for a in answers] == [
        '[["2024-01-01 00:00:00",0.0],["2024-01-23 00:00:00",%r]]' % float(1900800 % 7)] * 8
    if not SANITIZED:
        assert grown_mib < bound_mib, grown_mib
