"""Telling each window event to the plant: one JSON line per event on
stdout or appended to a file, and optionally to a command or a URL.

The command is an argument list run without a shell, the event's JSON line
on its standard input: nothing of the data (point names, say) reaches its
arguments, so no data can change what it does. The URL receives the JSON
as a POST body. A failing command or URL is logged; the line is written
first, whatever happens after it.
"""
import json
import subprocess
import sys

_COMMAND_TIMEOUT_S = 30.0
_POST_TIMEOUT_S = 10.0


class Notifier(object):
    """Tells events; `path` None or "-" for stdout, `command` an argument
    list or None, `url` an http(s) URL or None."""

    def __init__(self, path=None, command=None, url=None, log=None):
        if command is not None and (not isinstance(command, list) or not command
                                    or not all(isinstance(a, str) for a in command)):
            raise ValueError("notify command is %r, expected a non-empty list of texts "
                             "(the program and its arguments, run without a shell)"
                             % (command,))
        if url is not None and not (isinstance(url, str)
                                    and url.startswith(("http://", "https://"))):
            raise ValueError("notify url is %r, expected an http:// or https:// URL" % (url,))
        self.path = None if path in (None, "-") else path
        self.command = command
        self.url = url
        self.log = log or (lambda text: sys.stderr.write(text + "\n"))

    def __call__(self, event):
        line = json.dumps(event, sort_keys=True)
        if self.path is None:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        else:
            with open(self.path, "a", encoding="utf-8") as out:
                out.write(line + "\n")
        if self.command is not None:
            self._run(line)
        if self.url is not None:
            self._post(line)

    def _run(self, line):
        try:
            done = subprocess.run(self.command, input=(line + "\n").encode("utf-8"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=_COMMAND_TIMEOUT_S)
        except (OSError, subprocess.SubprocessError) as error:
            self.log("notify: the command %r failed: %s" % (self.command[0], error))
            return
        if done.returncode != 0:
            self.log("notify: the command %r exited with %d" % (self.command[0],
                                                              done.returncode))

    def _post(self, line):
        import requests

        try:
            answer = requests.post(self.url, data=line.encode("utf-8"),
                                   headers={"Content-Type": "application/json"},
                                   timeout=_POST_TIMEOUT_S)
        except requests.RequestException as error:
            self.log("notify: POST to %s failed: %s" % (self.url, error))
            return
        if answer.status_code >= 300:
            self.log("notify: POST to %s answered %d" % (self.url, answer.status_code))
