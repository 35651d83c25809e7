"""The wait of a newcomer to our service while small half-sent requests hold every
connection slot, against its wait on the idle service, in the same run.

  attack: 16 loopback addresses keep 32 connections each open (the per-address cap,
          512 in all, every slot), each having sent a request line without its end,
          and reconnect whenever the service closes one;
  probe:  a client from another address sends a whole history request and times the
          answer's last byte; --probes of them idle, then as many under the attack.

Prints the probes' median and worst wait in each case and their ratio. Bounded: the
attack lasts for the probes only, every wait has a time-out (30 s). Loopback only.

  python bench/service_slots.py [--probes N] [--service build/dev/services/mspcfit-service]
"""
import argparse
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.5.1"
PORT = 9000
ADDRESSES = ["127.0.5.%d" % (10 + i) for i in range(16)]
PER_ADDRESS = 32
HALF_SENT = b"GET /vorwebapi/vortime/GetSamplingValueArrayFloat?ItemName=A HTTP/1.1\r\nHost: a\r\n"
PROBE = (b"GET /vorwebapi/vortime/GetSamplingValueArrayFloat?ItemName=A"
         b"&StartingTime=2024-01-01+00:00:00&TerminalTime=2024-01-01+00:00:00"
         b"&SamplingPeriod=1000 HTTP/1.1\r\nHost: x\r\n\r\n")
TIMEOUT_S = 30.0


def serve(service, tmp):
    csv = os.path.join(tmp, "one.csv")
    store = os.path.join(tmp, "one.sqlite")
    with open(csv, "w") as out:
        out.write("time,A\n2024-01-01 00:00:00,1.5\n")
    subprocess.run([service, "import", "--store", store, "--csv", csv], check=True,
                   stderr=subprocess.DEVNULL, timeout=60)
    log = open(os.path.join(tmp, "serve.log"), "w")
    process = subprocess.Popen([service, "serve", "--store", store, "--listen",
                                "%s:%d" % (HOST, PORT)], stderr=log)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("the service did not start")


def probe_seconds():
    """The time from connecting to the answer's last byte."""
    started = time.monotonic()
    with socket.create_connection((HOST, PORT), timeout=TIMEOUT_S,
                                  source_address=("127.0.6.1", 0)) as sock:
        sock.sendall(PROBE)
        answer = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            answer += piece
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("the probe was refused: %r" % answer[:100])
    return time.monotonic() - started


def attack(source, stop):
    selector = selectors.DefaultSelector()

    def connect():
        try:
            sock = socket.create_connection((HOST, PORT), timeout=5, source_address=(source, 0))
            sock.sendall(HALF_SENT)
            selector.register(sock, selectors.EVENT_READ)
        except OSError:
            pass

    for _ in range(PER_ADDRESS):
        connect()
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.05):
            selector.unregister(key.fileobj)
            key.fileobj.close()
            time.sleep(0.01)
            connect()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    selector.close()


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def summary(waits):
    return "median %.2f ms, worst %.2f ms" % (1000 * statistics.median(waits), 1000 * max(waits))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probes", type=int, default=10)
    parser.add_argument("--service", default="build/dev/services/mspcfit-service")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="service_slots_") as tmp:
        process = serve(args.service, tmp)
        try:
            idle = [probe_seconds() for _ in range(args.probes)]
            base = open_descriptors(process.pid)
            stop = threading.Event()
            threads = [threading.Thread(target=attack, args=(a, stop)) for a in ADDRESSES]
            for thread in threads:
                thread.start()
            deadline = time.monotonic() + TIMEOUT_S
            while (open_descriptors(process.pid) < base + len(ADDRESSES) * PER_ADDRESS and
                   time.monotonic() < deadline):
                time.sleep(0.05)
            try:
                attacked = [probe_seconds() for _ in range(args.probes)]
            finally:
                stop.set()
                for thread in threads:
                    thread.join(TIMEOUT_S)
        finally:
            process.terminate()
            process.wait(timeout=10)
    print("idle: %s" % summary(idle))
    print("under 512 half-sent requests from 16 addresses: %s" % summary(attacked))
    print("ratio of the medians (attack / idle): %.1f" % (statistics.median(attacked) /
                                                          statistics.median(idle)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
