"""Peak resident size of our service under two loads, against its size before them.

  cursor: a store of 10 M samples of one point; 8 concurrent coarse history requests
          over the whole span (a 29-byte answer each), with the default cache and with
          --cache-bytes 100 MiB;
  unfinished: 512 connections from 16 loopback addresses each send a 4 MB request line
          without its end (--max-request-bytes 4 MiB); meanwhile a probe from another
          address is timed.

Prints one line per case: VmHWM growth in MB (and the probe's time). Bounded: every
request has a time-out, every load a fixed count. Loopback only.

  python bench/service_memory.py [--samples N] [--cursor-only]
                                 [--service build/dev/services/mspcfit-service]
"""
import argparse
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import requests

PATH = "/vorwebapi/vortime/GetSamplingValueArrayFloat"
FIRST_MS = 1704067200000  # 2024-01-01 00:00:00


def kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as refs:
        refs.write("5")


def make_store(service, path, samples):
    csv = path + ".csv"
    with open(csv, "w") as out:
        out.write("time,P\n2024-01-01 00:00:00,0.0\n")
    subprocess.run([service, "import", "--store", path, "--csv", csv], check=True,
                   stderr=subprocess.DEVNULL, timeout=60)
    db = sqlite3.connect(path)
    rows = ((("P", FIRST_MS + 1000 * i, float(i % 1000)) for i in range(samples)))
    db.executemany("INSERT OR REPLACE INTO samples VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()


def serve(service, store, host, extra):
    log = open(store + "-%s.log" % host, "w")
    process = subprocess.Popen([service, "serve", "--store", store, "--listen", host + ":9000"]
                               + extra, stderr=log)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            requests.get("http://%s:9000/" % host, timeout=1)
            return process
        except requests.RequestException:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("the service did not start")


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def cursor_case(service, store, samples, extra, host):
    process = serve(service, store, host, extra)
    try:
        pid = process.pid
        end_ms = FIRST_MS + 1000 * (samples - 1)
        params = {"ItemName": "P", "StartingTime": "2024-01-01 00:00:00",
                  "TerminalTime": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(end_ms / 1000)),
                  "SamplingPeriod": str(1000 * (samples - 1))}
        url = "http://%s:9000%s?%s" % (host, PATH, urllib.parse.urlencode(params))
        reset_peak(pid)
        before = kib(pid, "VmHWM")
        statuses = []
        started = time.monotonic()

        def ask():
            statuses.append(requests.get(url, timeout=120).status_code)

        threads = [threading.Thread(target=ask) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(150)
        seconds = time.monotonic() - started
        grown = (kib(pid, "VmHWM") - before) / 1024
        print("cursor %s: 8 requests over %d samples: peak RSS growth %.1f MB, %.2f s, "
              "statuses %s" % (" ".join(extra) or "default cache", samples, grown, seconds,
                               sorted(statuses)))
    finally:
        stop(process)


def unfinished_case(service, store, host):
    process = serve(service, store, host, ["--max-request-bytes", "4194304"])
    try:
        pid = process.pid
        reset_peak(pid)
        before = kib(pid, "VmHWM")
        line = b"GET /" + b"a" * (4 * 1000 * 1000)
        sockets = []

        def attack(source):
            for _ in range(32):
                try:
                    sock = socket.create_connection((host, 9000), timeout=10,
                                                    source_address=(source, 0))
                    sockets.append(sock)
                    sock.sendall(line)
                except OSError:
                    pass

        threads = [threading.Thread(target=attack, args=("127.0.2.%d" % i,))
                   for i in range(16)]
        for thread in threads:
            thread.start()
        time.sleep(0.5)
        started = time.monotonic()
        probe = socket.create_connection((host, 9000), timeout=10,
                                         source_address=("127.0.3.1", 0))
        probe.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        first = probe.recv(100)
        probe_s = time.monotonic() - started
        probe.close()
        for thread in threads:
            thread.join(60)
        grown = (kib(pid, "VmHWM") - before) / 1024
        for sock in sockets:
            sock.close()
        print("unfinished: 512 connections x 4 MB lines: peak RSS growth %.1f MB; probe "
              "answered in %.3f s (%r)" % (grown, probe_s, first[:12]))
    finally:
        stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=10000000)
    parser.add_argument("--service", default="build/dev/services/mspcfit-service")
    parser.add_argument("--cursor-only", action="store_true",
                        help="leave out the unfinished-request load")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="service_memory_") as tmp:
        store = os.path.join(tmp, "store.sqlite")
        make_store(args.service, store, args.samples)
        cursor_case(args.service, store, args.samples, [], "127.0.4.1")
        cursor_case(args.service, store, args.samples, ["--cache-bytes", str(100 << 20)],
                    "127.0.4.2")
        if not args.cursor_only:
            unfinished_case(args.service, store, "127.0.4.3")
    return 0


if __name__ == "__main__":
    sys.exit(main())
