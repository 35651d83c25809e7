"""The Host names the dashboard answers, and the check of every request's
Host header against them (DNS rebinding: a page of another site, whose own
name its DNS points at our address, must read nothing through a visitor's
browser).

The check is ours rather than the framework's: the Starlette releases we
pin differ (the one for CPython 3.6 compares names case-sensitively and
cannot read an IPv6 address in a Host header); this one reads a name, an
IPv4 address or a bracketed IPv6 address, with or without a port, the same
on every host.
"""
import ipaddress

_LOOPBACK_NAMES = ("localhost",)


def allowed_hosts(listen_host, names=()):
    """The Host names answered: the listen address, "localhost" when it is
    a loopback one, and the names the operator allows. Listening on every
    address, the operator's names only."""
    allowed = [n.lower() for n in names]
    try:
        address = ipaddress.ip_address(listen_host)
    except ValueError:  # a name: itself
        return [listen_host.lower()] + allowed
    if address.is_unspecified:
        return allowed
    literal = "[%s]" % address.compressed if address.version == 6 else address.compressed
    return [literal] + (list(_LOOPBACK_NAMES) if address.is_loopback else []) + allowed


def host_name(header):
    """The name of a Host header, lower case, without its port (an IPv6
    address in brackets, compressed); None when it is not one."""
    text = header.strip().lower()
    if text.startswith("["):
        end = text.find("]")
        if end < 0:
            return None
        name, rest = text[:end + 1], text[end + 1:]
        try:
            name = "[%s]" % ipaddress.IPv6Address(name[1:-1]).compressed
        except ValueError:
            return None
    else:
        name, colon, port = text.partition(":")
        rest = colon + port
    if rest and not _is_port(rest[1:]):
        return None
    return name or None


def _is_port(text):
    return 0 < len(text) <= 5 and all("0" <= c <= "9" for c in text)


class HostCheck(object):
    """ASGI middleware: a request whose Host header names none of `allowed`
    (allowed_hosts) is answered 400 and goes no further."""

    def __init__(self, app, allowed):
        self.app = app
        self.allowed = {n.lower() for n in allowed}

    async def __call__(self, scope, receive, send):
        if scope["type"] in ("http", "websocket"):
            header = dict(scope.get("headers") or ()).get(b"host", b"")
            if host_name(header.decode("latin-1")) not in self.allowed:
                from starlette.responses import PlainTextResponse

                answer = PlainTextResponse("Invalid host header: not a name of this dashboard",
                                           status_code=400)
                await answer(scope, receive, send)
                return
        await self.app(scope, receive, send)
