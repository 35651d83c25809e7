"""Telling each window event to the plant: one JSON line per event on
stdout or appended to a file, and optionally to a command or a URL.

The command is an argument list run without a shell, the event's JSON line
on its standard input: nothing of the data (point names, say) reaches its
arguments, so no data can change what it does. The URL receives the JSON
as a POST body.

Delivery runs apart from scoring (Deliveries: one thread per target, each
reading the store's event queue on its own connection), so that a slow or
dead target delays its own notifications only. Each delivery of an event
to the URL or the command has one deadline for the whole of it
(connecting, sending, every read of the answer; the whole run of the
command); a failure (the
deadline passed, an answer not 2xx, a command exiting non-zero, a file
that cannot be written) is logged and the event tried again after a
back-off, the target's later events waiting behind it: at least once, in
order, to every target.
"""
import http.client
import io
import json
import socket
import ssl
import subprocess
import sys
import time
from urllib.parse import urlsplit

from mspcmon.live import store as live_store, target_threads

# The deadline of one delivery by kind of target. A write to a file or to
# stdout cannot be cut short portably: it has none, and runs on its own
# thread like every target.
DEFAULT_TIMEOUT_S = {"command": 30.0, "url": 10.0, "file": None}
# What is read of a URL's answer beyond its head: it is not used.
_ANSWER_BYTES = 65536


DeliveryError = target_threads.DeliveryError


def _left(deadline):
    """Seconds left before `deadline` (monotonic); DeliveryError when none."""
    left = deadline - time.monotonic()
    if left <= 0:
        raise DeliveryError("its deadline passed")
    return left


def _reason(error):
    """The text of `error`, or its kind when it has none."""
    return str(error) or type(error).__name__


class _DeadlineSocket(object):
    """A connected socket whose every send and receive ends by one
    deadline: a peer that answers a byte at a time cannot stretch a delivery
    beyond it, as it could with a time-out per read."""

    def __init__(self, sock, deadline):
        self._sock = sock
        self._deadline = deadline

    def _arm(self):
        try:
            self._sock.settimeout(_left(self._deadline))
        except DeliveryError:
            raise socket.timeout("the delivery's deadline passed")

    def sendall(self, data):
        self._arm()
        self._sock.sendall(data)

    def recv_into(self, buffer, nbytes=0):
        self._arm()
        return self._sock.recv_into(buffer, nbytes)

    def makefile(self, mode="rb", buffering=None):
        return io.BufferedReader(_DeadlineReader(self))

    def shutdown(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # not connected any more

    def close(self):
        self._sock.close()


class _DeadlineReader(io.RawIOBase):
    """The reading side of a _DeadlineSocket for http.client's answer."""

    def __init__(self, sock):
        io.RawIOBase.__init__(self)
        self._sock = sock

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._sock.recv_into(buffer)


class DeadlineConnection(http.client.HTTPConnection):
    """An HTTP or HTTPS connection all of whose exchange ends by `deadline`."""

    def __init__(self, host, port, deadline, context=None):
        http.client.HTTPConnection.__init__(self, host, port, timeout=_left(deadline))
        self._deadline = deadline
        self._context = context

    def connect(self):
        sock = socket.create_connection((self.host, self.port), _left(self._deadline))
        try:
            if self._context is not None:
                sock.settimeout(_left(self._deadline))
                sock = self._context.wrap_socket(sock, server_hostname=self.host)
        except BaseException:
            sock.close()
            raise
        self.sock = _DeadlineSocket(sock, self._deadline)

    def cancel(self):
        """Wakes a send or receive under way with an error (from another
        thread)."""
        sock = self.sock
        if sock is not None:
            sock.shutdown()


class StreamTarget(object):
    """Standard output: one line an event."""

    key = "stdout"
    kind = "file"

    def cancel(self):
        pass

    def deliver(self, line, deadline):
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except (OSError, ValueError) as error:
            raise DeliveryError("stdout cannot be written: %s" % error)


class FileTarget(object):
    """A file the line is appended to (made when missing; its folder is
    not): a full disk or a missing folder is a failure, retried."""

    kind = "file"

    def __init__(self, path):
        self.path = path
        self.key = "file:" + path

    def cancel(self):
        pass

    def deliver(self, line, deadline):
        try:
            with open(self.path, "a", encoding="utf-8") as out:
                out.write(line + "\n")
        except OSError as error:
            raise DeliveryError("%s cannot be written: %s" % (self.path, error))


class CommandTarget(object):
    """A program run without a shell, the line on its standard input; its
    output is not read. Killed at the deadline."""

    kind = "command"

    def __init__(self, command):
        self.command = command
        self.key = "command:" + json.dumps(command)
        self._running = None

    def deliver(self, line, deadline):
        try:
            process = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, ValueError) as error:
            raise DeliveryError("the command %r cannot be run: %s" % (self.command[0], error))
        self._running = process
        try:
            process.communicate((line + "\n").encode("utf-8"), timeout=_left(deadline))
        except (subprocess.TimeoutExpired, DeliveryError):
            raise DeliveryError("the command %r did not end by its deadline (killed)"
                                % self.command[0])
        except OSError as error:
            raise DeliveryError("the command %r failed: %s" % (self.command[0], error))
        finally:
            self._running = None
            if process.poll() is None:
                process.kill()
            process.wait()
            try:
                process.stdin.close()
            except OSError:
                pass  # what it did not read is of no use now
        if process.returncode != 0:
            raise DeliveryError("the command %r exited with %d" % (self.command[0],
                                                                  process.returncode))

    def cancel(self):
        """Kills the command of a delivery under way (at stop)."""
        process = self._running
        if process is not None:
            try:
                process.kill()
            except OSError:
                pass  # it has just ended


class UrlTarget(object):
    """A POST of the line as application/json; an answer other than 2xx is
    a failure. The URL is reached directly (no proxy)."""

    kind = "url"

    def __init__(self, url):
        self.url = url
        self.key = "url:" + url
        parts = urlsplit(url)
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port or (443 if self._https else 80)
        self._target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        self._connection = None

    def deliver(self, line, deadline):
        context = ssl.create_default_context() if self._https else None
        try:
            connection = DeadlineConnection(self._host, self._port, deadline, context)
            self._connection = connection
            try:
                connection.request("POST", self._target, body=line.encode("utf-8"),
                                   headers={"Content-Type": "application/json",
                                            "Connection": "close"})
                answer = connection.getresponse()
                answer.read(_ANSWER_BYTES)
            finally:
                self._connection = None
                connection.close()
        except (socket.timeout, DeliveryError):
            raise DeliveryError("POST to %s did not end by its deadline" % self.url)
        except (OSError, http.client.HTTPException, ValueError) as error:
            raise DeliveryError("POST to %s failed: %s" % (self.url, _reason(error)))
        if not 200 <= answer.status < 300:
            raise DeliveryError("POST to %s answered %d" % (self.url, answer.status))

    def cancel(self):
        """Ends the exchange of a delivery under way (at stop)."""
        connection = self._connection
        if connection is not None:
            connection.cancel()


def _is_http_url(url):
    if not isinstance(url, str) or not url.startswith(("http://", "https://")):
        return False
    try:
        parts = urlsplit(url)
        return bool(parts.hostname) and (parts.port is None or 0 < parts.port < 65536)
    except ValueError:  # a port that is not a number
        return False


def _log_to_stderr(text):
    sys.stderr.write(text + "\n")


class Notifier(object):
    """The targets of the events: `path` None or "-" for stdout, else a
    file; `command` an argument list or None, `url` an http(s) URL or None;
    `timeout_s` the deadline of one delivery to the command or the URL
    (default: command 30 s, URL 10 s)."""

    def __init__(self, path=None, command=None, url=None, log=None, timeout_s=None):
        if command is not None and (not isinstance(command, list) or not command
                                    or not all(isinstance(a, str) for a in command)):
            raise ValueError("notify command is %r, expected a non-empty list of texts "
                             "(the program and its arguments, run without a shell)"
                             % (command,))
        if url is not None and not _is_http_url(url):
            raise ValueError("notify url is %r, expected an http:// or https:// URL with a "
                             "host (and a port from 1 to 65535)" % (url,))
        if timeout_s is not None and (isinstance(timeout_s, bool) or
                                      not isinstance(timeout_s, (int, float)) or
                                      not 0 < timeout_s <= 3600):
            raise ValueError("notify timeout_s is %r, expected a number of seconds "
                             "above 0, at most 3600" % (timeout_s,))
        self.path = None if path in (None, "-") else path
        self.command = command
        self.url = url
        self.timeout_s = timeout_s
        self.log = log or _log_to_stderr
        self.targets = [StreamTarget() if self.path is None else FileTarget(self.path)]
        if command is not None:
            self.targets.append(CommandTarget(command))
        if url is not None:
            self.targets.append(UrlTarget(url))

    def deadline_s(self, target):
        """The deadline of one delivery to `target`, in seconds; None for a
        file or stdout."""
        if DEFAULT_TIMEOUT_S[target.kind] is None:
            return None
        return float(self.timeout_s if self.timeout_s is not None
                     else DEFAULT_TIMEOUT_S[target.kind])

    def tell(self, target, event):
        """Tells `event` (a mapping) to `target` by its deadline;
        DeliveryError when it cannot."""
        limit = self.deadline_s(target)
        target.deliver(json.dumps(event, sort_keys=True),
                       None if limit is None else time.monotonic() + limit)

    def __call__(self, event):
        """Tells `event` to every target now, in this thread; a failure is
        logged. True when every target was told."""
        told = True
        for target in self.targets:
            try:
                self.tell(target, event)
            except DeliveryError as error:
                self.log("notify: %s" % error)
                told = False
        return told


class Deliveries(target_threads.TargetThreads):
    """Tells the events of the store at `store_path` to the targets of
    `notifier`, one thread per target, apart from the watch loop
    (mspcmon.live.target_threads: start(), wake() after a commit, stop() at
    the end). An event is marked told to a target once delivered; a failure
    is logged and the same event tried again after 1, 2, 4 ... s, at most a
    minute, the target's later events waiting behind it."""

    def __init__(self, store_path, notifier):
        target_threads.TargetThreads.__init__(self, store_path, notifier.targets,
                                              notifier.log, "notify")
        self.notifier = notifier
        self._keys = [t.key for t in notifier.targets]

    def look(self, target, draining_over):
        """Tells `target` the events pending for it (a batch of them);
        True when there were none. DeliveryError at the first failure."""
        with live_store.EventQueue(self.store_path, self._keys) as queue:
            pending = queue.pending(target.key)
            for event_id, body in pending:
                if draining_over():
                    break
                self.notifier.tell(target, body)
                queue.mark_told(target.key, event_id)
        return not pending
