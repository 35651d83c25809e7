"""The dashboard's login over HTTP: the signed session cookie (Starlette's
own SessionMiddleware), the login page and its POST, the logout, what the
page is told of its session, and the checks every write passes.

A session holds the operator's name, a digest of their password hash (a new
hash or a removed operator ends it), the wall time of the login (it ends
`session_hours` after it, however often the page polls: the middleware's
own Max-Age starts again at every answer) and the CSRF token
(secrets.token_urlsafe) that every write sends back: the login form as its
field "csrf", the page's JSON writes in the header X-CSRF-Token. A write
also needs an Origin (or Referer), when the browser sends one, naming this
host. Every refusal is logged with its peer; a password never is.

The bodies are read here, bounded, and parsed with the standard library
(urllib.parse.parse_qs for the login form, json for the writes): the
framework's form parser of the release for CPython 3.6 has open advisories.
"""
import asyncio
import hmac
import html
import json
import secrets
import time
import urllib.parse

from mspcmon.live import auth, hosts as live_hosts

SESSION_COOKIE = "mspcmon_session"
# With a Secure cookie: the browser keeps it for this host and path only.
SECURE_SESSION_COOKIE = "__Host-mspcmon_session"
CSRF_HEADER = "x-csrf-token"
MAX_FORM_BYTES = 4096
MAX_JSON_BYTES = 16384
FORM_TYPE = "application/x-www-form-urlencoded"
JSON_TYPE = "application/json"
# Reached without a login when every other route needs one.
PUBLIC_PATHS = ("/login", "/lib/plotly.min.js")
PUBLIC_PREFIXES = ("/static/",)


class Refused(Exception):
    """A request refused: `status` and the message answered."""

    def __init__(self, status, message):
        Exception.__init__(self, message)
        self.status = status


def _json(content, status=200):
    from starlette.responses import JSONResponse

    return JSONResponse(content, status_code=status, headers={"Cache-Control": "no-store"})


def media_type(request):
    return request.headers.get("content-type", "").split(";")[0].strip().lower()


async def bounded_body(request, most):
    """The request's body, at most `most` bytes (Refused 413 beyond)."""
    length = request.headers.get("content-length")
    if length is not None and (not length.isdigit() or int(length) > most):
        raise Refused(413, "the body is over %d bytes" % most)
    parts, size = [], 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > most:
            raise Refused(413, "the body is over %d bytes" % most)
        parts.append(chunk)
    return b"".join(parts)


async def form_fields(request, names):
    """{name: value} of an urlencoded body holding each of `names` once."""
    if media_type(request) != FORM_TYPE:
        raise Refused(415, "expected a form (%s)" % FORM_TYPE)
    body = await bounded_body(request, MAX_FORM_BYTES)
    try:
        fields = urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True,
                                       strict_parsing=bool(body), encoding="utf-8",
                                       errors="strict")
    except (UnicodeDecodeError, ValueError):
        raise Refused(400, "the form cannot be read")
    if any(len(fields.get(n, ())) != 1 for n in names):
        raise Refused(400, "the form needs the fields %s, once each" % ", ".join(names))
    return {n: fields[n][0] for n in names}


async def json_body(request):
    """The JSON object of a write's body."""
    if media_type(request) != JSON_TYPE:
        raise Refused(415, "expected a JSON body (%s)" % JSON_TYPE)
    body = await bounded_body(request, MAX_JSON_BYTES)
    try:
        content = json.loads(body.decode("utf-8")) if body else {}
    except (UnicodeDecodeError, ValueError):
        raise Refused(400, "the body is not JSON")
    if not isinstance(content, dict):
        raise Refused(400, "the body must be a JSON object")
    return content


def _same_text(a, b):
    return isinstance(a, str) and isinstance(b, str) and \
        hmac.compare_digest(a.encode("utf-8"), b.encode("utf-8"))


def _peer(request):
    client = request.scope.get("client")
    return client[0] if client else "unknown"


def _shown(text, most=64):
    return repr(text if len(text) <= most else text[:most] + "...")


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>mspcmon live: log in</title>
<link rel="stylesheet" href="/static/app.css"></head>
<body>
<header><h1>mspcmon live</h1></header>
<main>
<section id="login">
<h2>Log in</h2>
<p id="login-message" role="alert">{message}</p>
{form}
<p><a href="/">back to the dashboard</a></p>
</section>
</main>
</body>
</html>
"""
_FORM = """<form method="post" action="/login">
<input type="hidden" name="csrf" value="{csrf}">
<label>name <input name="name" autocomplete="username" required maxlength="64"></label>
<label>password <input name="password" type="password" autocomplete="current-password"
 required></label>
<button type="submit" id="login-submit">log in</button>
</form>"""


class Login(object):
    """The login of one dashboard. `log(text)` takes the refusals;
    `sleep` (a coroutine function of seconds) and `clock` (monotonic
    seconds) slow the failed logins, `wall` (seconds since 1970) dates a
    session: tests give their own."""

    def __init__(self, settings, log, sleep=asyncio.sleep, clock=time.monotonic,
                 wall=time.time):
        self.settings = settings
        self.operators = settings.operators
        self.log = log
        self._sleep = sleep
        self._wall = wall
        self.throttle = auth.Throttle(clock)

    def cookie_name(self):
        return SECURE_SESSION_COOKIE if self.settings.https_only else SESSION_COOKIE

    def middleware(self):
        """The session middleware (after the Host check), then the gate that
        asks for a login when the dashboard is not readable without one."""
        from starlette.middleware import Middleware
        from starlette.middleware.sessions import SessionMiddleware

        key = auth.session_key(self.settings.key_file)
        if auth.key_file_readable_by_others(self.settings.key_file):
            self.log("the session key %s can be read by others than its owner: chmod 600 it"
                     % self.settings.key_file)
        middleware = [Middleware(SessionMiddleware, secret_key=key,
                                 session_cookie=self.cookie_name(),
                                 max_age=self.settings.session_s,
                                 same_site=self.settings.same_site,
                                 https_only=self.settings.https_only)]
        if not self.settings.read_only_without_login:
            middleware.append(Middleware(_Gate, login=self))
        return middleware

    def routes(self):
        from starlette.routing import Route

        return [Route("/login", self.login, methods=["GET", "POST"]),
                Route("/logout", self.logout, methods=["POST"]),
                Route("/api/session", self.session_view)]

    # -- the session ------------------------------------------------------------

    def operator_of(self, session):
        """The operator a session is logged in as, or None (none, ended, or
        the operator's hash replaced since)."""
        name = session.get("operator")
        if not isinstance(name, str) or name not in self.operators:
            return None
        at = session.get("at")
        if not isinstance(at, (int, float)) or not 0 <= self._wall() - at < \
                self.settings.session_s:
            return None
        if not _same_text(session.get("fp"), self.operators.fingerprint(name)):
            return None
        return name

    def session_view(self, request):
        operator = self.operator_of(request.session)
        return _json({"operator": operator, "login": bool(self.operators),
                      "csrf": request.session.get("csrf") if operator else None,
                      "read_only_without_login": self.settings.read_only_without_login})

    # -- logging in and out ---------------------------------------------------------

    async def login(self, request):
        if request.method == "GET":
            return self._page(request)
        try:
            self._check_origin(request)
            fields = await form_fields(request, ("name", "password", "csrf"))
            if not _same_text(fields["csrf"], request.session.get("csrf")):
                raise Refused(403, "the login form's token is missing or wrong: open the "
                                   "login page again")
        except Refused as refused:
            self.log("refused a login from %s: %s" % (_peer(request), refused))
            return self._page(request, str(refused), refused.status)
        if not self.operators:
            return self._page(request, "this dashboard has no operators", 403)
        return await self._check(request, fields["name"], fields["password"])

    async def _check(self, request, name, password):
        peer = _peer(request)
        if not self.throttle.begin(name, peer):
            self.log("refused a login as %s from %s: another login of that name or peer is "
                     "being checked" % (_shown(name), peer))
            return self._page(request, "another login of this name or from this address is "
                                       "being checked: try again", 429)
        try:
            return await self._checked(request, name, password, peer)
        finally:
            self.throttle.end(name, peer)

    async def _checked(self, request, name, password, peer):
        from starlette.concurrency import run_in_threadpool
        from starlette.responses import RedirectResponse

        wait = self.throttle.wait_before(name, peer)
        if wait > 0:
            await self._sleep(wait)
        if await run_in_threadpool(self.operators.check, name, password):
            self.throttle.succeeded(name, peer)
            request.session.clear()
            request.session.update({"operator": name, "fp": self.operators.fingerprint(name),
                                    "at": int(self._wall()),
                                    "csrf": secrets.token_urlsafe(32)})
            self.log("operator %s logged in from %s" % (name, peer))
            return RedirectResponse("/", status_code=303)
        count, delay = self.throttle.failed(name, peer)
        self.log("failed login as %s from %s (failure %d in a row; answered after %g s)"
                 % (_shown(name), peer, count, delay))
        await self._sleep(delay)
        return self._page(request, "the name or the password was not accepted", 401)

    def _page(self, request, message="", status=200):
        from starlette.responses import HTMLResponse

        if not self.operators:
            form = "<p>This dashboard has no operators (the watch settings' " \
                   "dashboard.operators): it is read-only.</p>"
        else:
            token = request.session.get("csrf")
            if not isinstance(token, str):
                token = request.session["csrf"] = secrets.token_urlsafe(32)
            form = _FORM.format(csrf=html.escape(token))
        return HTMLResponse(_PAGE.format(message=html.escape(message), form=form),
                            status_code=status, headers={"Cache-Control": "no-store"})

    async def logout(self, request):
        try:
            operator = await self.check_write(request, form=True)
        except Refused as refused:
            return _json({"error": str(refused)}, refused.status)
        request.session.clear()
        self.log("operator %s logged out" % operator)
        return _json({"operator": None})

    # -- the checks of a write ----------------------------------------------------------

    def _check_origin(self, request):
        """Refused when the browser says the request comes from a page of
        another host (Origin, else Referer)."""
        source = request.headers.get("origin") or request.headers.get("referer")
        if source is None:
            return
        host = live_hosts.host_name(request.headers.get("host", ""))
        named = urllib.parse.urlsplit(source).netloc if source != "null" else ""
        if not named or host is None or live_hosts.host_name(named) != host:
            raise Refused(403, "the request comes from a page of another site (%s)"
                          % _shown(source, 80))

    async def check_write(self, request, form=False):
        """The operator making the write `request`; Refused (logged) when it
        has no login, a missing or wrong CSRF token, or another site's
        Origin. With `form`, the token may come as an urlencoded field."""
        try:
            self._check_origin(request)
            operator = self.operator_of(request.session)
            if operator is None:
                raise Refused(403, "log in first: writes need an operator's login")
            token = request.headers.get(CSRF_HEADER)
            if token is None and form and media_type(request) == FORM_TYPE:
                token = (await form_fields(request, ("csrf",)))["csrf"]
            if not _same_text(token, request.session.get("csrf")):
                raise Refused(403, "the CSRF token is missing or wrong: reload the page")
            return operator
        except Refused as refused:
            self.log("refused a write to %s from %s: %s" % (request.scope["path"],
                                                             _peer(request), refused))
            raise


class _Gate(object):
    """ASGI middleware: every route but the login page and the page's files
    needs a logged-in operator (a page is sent to /login, an API answers
    401). Paths are read from the scope, as the router reads them."""

    def __init__(self, app, login):
        self.app = app
        self.login = login

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and not self._public(scope["path"]) and \
                self.login.operator_of(scope.get("session") or {}) is None:
            from starlette.responses import RedirectResponse

            if scope["path"] == "/" and scope["method"] in ("GET", "HEAD"):
                answer = RedirectResponse("/login", status_code=303)
            else:
                answer = _json({"error": "log in first: this dashboard is not readable "
                                         "without a login"}, 401)
            await answer(scope, receive, send)
            return
        await self.app(scope, receive, send)

    @staticmethod
    def _public(path):
        return path in PUBLIC_PATHS or any(path.startswith(p) for p in PUBLIC_PREFIXES)


def describe(settings, listen_host):
    """The start-up line of the login: who may log in, what needs a login,
    and how the page is reached over TLS (or a warning that it is not)."""
    import ipaddress

    if not settings.operators:
        return "the dashboard is read-only: no operators in the settings' dashboard.operators"
    text = "the dashboard's operators: %s; %s; sessions end %g h after the login" % (
        ", ".join(settings.operators.names()),
        "reading needs no login, writing does" if settings.read_only_without_login
        else "every page needs a login", settings.session_s / 3600.0)
    if settings.certificate:
        return text + "; TLS with the certificate " + settings.certificate
    if settings.tls_proxy:
        return text + "; TLS by the operator's proxy (the session cookie is Secure)"
    try:
        loopback = ipaddress.ip_address(listen_host).is_loopback
    except ValueError:
        loopback = listen_host.lower() == "localhost"
    if loopback:
        return text + "; plain HTTP on loopback"
    return text + ("; WARNING: plain HTTP on %s: passwords and sessions cross the network in "
                   "the clear (give dashboard.certificate and key, or a TLS proxy with "
                   "tls_proxy)" % listen_host)
