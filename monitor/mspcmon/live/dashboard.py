"""The dashboard: a web page over the live store, and the JSON API under it
that the page reads (documented in docs/live.md).

Starlette routes, served by uvicorn on a thread of the watch process, on
loopback by default. Every request reads the store on its own read-only
connection; the only writes are an operator's to the alarms, after a login
(mspcmon.live.login, mspcmon.live.alarm_routes). The chart library is
plotly.min.js from the installed plotly package, served from here, so that
the page loads nothing from the internet.
"""
import asyncio
import json
import math
import os
import re
import threading
import time

import numpy as np

from mspcmon import limit_lines
from mspcmon.live import adaptive_state, alarm_routes, alarm_views, auth, hosts as live_hosts
from mspcmon.live import store as live_store
from mspcmon.live.clock import WallClock, stamp

_STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
_PERIODS_MS = {"hour": 3600000, "day": 86400000, "week": 7 * 86400000}
# About the instants a control chart draws (twice that at most, with the
# alarm rows: Store.chart_rows).
_MAX_ROWS = 20000
_TREND_ROWS = 2000
_START_TIMEOUT_S = 10.0
# Requests that scan a day or a week of rows at once, and how long another
# waits for one of them to end before it is answered 503.
HEAVY_PERIODS = ("day", "week")
_MAX_HEAVY = 2
_HEAVY_WAIT_S = 5.0
# A whole number in a path or query: ASCII digits only, 18 at most (it
# fits in 64 bits, and so does a period before it).
_WHOLE = re.compile(r"[0-9]{1,18}")


class DashboardError(RuntimeError):
    """The dashboard cannot start (its packages missing, its address taken)."""


class BadParameter(ValueError):
    """A request parameter that cannot be used; the message names it, its
    value (cut short) and what was expected."""


def whole_number(text, what, expected):
    """The int of `text`, ASCII digits only (18 at most); BadParameter
    otherwise."""
    if not _WHOLE.fullmatch(text):
        shown = text if len(text) <= 40 else text[:40] + "... (%d characters)" % len(text)
        raise BadParameter("%s is %r, expected %s" % (what, shown, expected))
    return int(text)


def _clean(value):
    """A JSON-safe copy: NaN and infinities as null."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    return value


def _window_summary(window):
    detail = window.detail
    return {"number": window.number, "first": window.first_ms, "last": window.last_ms,
            "first_stamp": stamp(window.first_ms), "last_stamp": stamp(window.last_ms),
            "alarm_rows": window.alarm_rows, "closed": window.closed,
            "closed_at": detail.get("closed_at"),
            "top": [e["name"] for e in detail.get("onset_top", [])],
            "mean_top": [e["name"] for e in detail.get("mean_top", [])]}


def model_state(db, name):
    """A model's state now: "alarm" (an open window), "no data" (its last
    row is a gap), "normal", or "waiting" (no row yet)."""
    last = db.last_rows(name, 1)
    if not last:
        return {"state": "waiting", "since": None, "top": [], "last": None}
    opened = db.open_window(name)
    if opened is not None:
        summary = _window_summary(opened)
        return {"state": "alarm", "since": opened.first_ms, "top": summary["top"],
                "window": opened.number, "last": last[0].t_ms}
    if last[0].status == live_store.GAP:
        return {"state": "no data", "since": None, "top": [], "last": last[0].t_ms}
    closed = db.last_closed_window(name)
    since = closed.detail.get("closed_at") if closed is not None else None
    return {"state": "normal", "since": since, "top": [], "last": last[0].t_ms}


def models_view(db):
    out = []
    for name, meta in db.models().items():
        entry = {"name": name, "interval_ms": meta.get("interval_ms"),
                 "index": meta.get("index"), "level": meta.get("level"),
                 "names": meta.get("names"), "limits": meta.get("limits"),
                 "rows": db.row_count(name)}
        entry.update(model_state(db, name))
        out.append(entry)
    return {"models": out}


def rows_view(db, name, meta, period, end_ms, most=_MAX_ROWS):
    """The control-chart series of `name` over the period ending at end_ms
    (default: its last row), thinned by the store's query to about `most`
    instants with every alarm row (Store.chart_rows): "step" says which
    instants of the model's grid are drawn (every step-th)."""
    span = _PERIODS_MS[period]
    if end_ms is None:
        last = db.last_rows(name, 1)
        end_ms = last[0].t_ms if last else 0
    rows, step = db.chart_rows(name, end_ms - span, end_ms, meta.get("interval_ms") or 1, most)
    revised = db.revision_book().revised(name, end_ms - span, end_ms) if rows else {}
    level = meta.get("level", "99")
    return {"model": name, "period": period, "end": end_ms, "level": level,
            "index": meta.get("index"), "limits": meta.get("limits"), "step": step,
            "limit_lines": {index: limit_lines.lines(meta.get("limits"), index, level)
                            for index in ("T2", "Q", "phi")},
            "t": [r.t_ms for r in rows], "T2": [r.t2 for r in rows], "Q": [r.q for r in rows],
            "phi": [r.phi99 if level == "99" else r.phi95 for r in rows],
            "status": [live_store.STATUS_NAMES[r.status] for r in rows],
            "alarm": [r.alarm for r in rows],
            "revised": [r.t_ms in revised for r in rows]}


def _ellipse(eigenvalues, limit, a=0, b=1, count=73):
    """The points of t_a^2 / l_a + t_b^2 / l_b = limit: the T2 limit in
    the plane of two scores."""
    if limit is None or len(eigenvalues) <= max(a, b):
        return None
    angle = np.linspace(0.0, 2.0 * np.pi, count)
    return {"x": (np.sqrt(limit * eigenvalues[a]) * np.cos(angle)).tolist(),
            "y": (np.sqrt(limit * eigenvalues[b]) * np.sin(angle)).tolist()}


def window_view(db, name, meta, number):
    """A window's contributions (onset and mean), the trend of its top
    variables around it against their training range, and its score plot."""
    window = db.window(name, number)
    if window is None:
        return None
    names = meta.get("names", [])
    interval = meta.get("interval_ms") or 1
    margin = max(window.last_ms - window.first_ms, 10 * interval)
    rows = db.rows(name, window.first_ms - margin, window.last_ms + margin, limit=_TREND_ROWS)
    detail = window.detail
    top = [e["name"] for e in detail.get("onset_top", [])]
    for extra in detail.get("mean_top", []):
        if extra["name"] not in top:
            top.append(extra["name"])
    columns = {n: i for i, n in enumerate(names)}
    training = meta.get("training", {})
    trend = {"t": [r.t_ms for r in rows], "series": [], "first": window.first_ms,
             "last": window.last_ms}
    for variable in top[:5]:
        j = columns[variable]
        trend["series"].append({
            "name": variable, "values": [r.x[j] for r in rows],
            "range": {key: (training.get(key) or [None] * len(names))[j]
                      for key in ("mean", "std", "min", "max")}})
    inside = [r for r in rows if window.first_ms <= r.t_ms <= window.last_ms]
    outside = [r for r in rows if r not in inside]
    limits = (meta.get("limits") or {}).get("T2", {})
    eigenvalues = meta.get("eigenvalues", [])

    def scores(part):
        return {"t1": [r.scores[0] if r.scores else None for r in part],
                "t2": [r.scores[1] if len(r.scores) > 1 else None for r in part]}

    summary = _window_summary(window)
    summary.update({
        "names": names, "k": meta.get("k"), "index": detail.get("index"),
        "level": detail.get("level"),
        "onset": detail.get("onset_mean"), "mean": detail.get("mean"),
        "onset_top": detail.get("onset_top"), "mean_top": detail.get("mean_top"),
        "contribution_limits": contribution_scale(meta, detail.get("index"),
                                                  detail.get("level"), db, name),
        "trend": trend, "scores": {"window": scores(inside), "around": scores(outside),
                                   "ellipse95": _ellipse(eigenvalues, limits.get("95")),
                                   "ellipse99": _ellipse(eigenvalues, limits.get("99"))}})
    return summary


# document path -> (the files' key, LoadedModel), for the contributions of
# an instant: one entry a model, replaced when a file of it is.
_MODELS = {}


def _same_model(loaded, meta):
    """Whether `loaded` is the model the monitor records in `meta` (the
    document, its names and the limits it scores with)."""
    return (loaded.digest == meta.get("digest") and loaded.names == meta.get("names") and
            json.dumps(loaded.model.limits, sort_keys=True) ==
            json.dumps(meta.get("limits"), sort_keys=True))


def _model_of(meta, db, name):
    """The model the monitor scores with, from its files (document,
    companion, limits file: the cache is keyed by every one of them, as the
    monitor notices a replaced one); None when they cannot be read or make
    another model than the one the store records (replaced since, and not
    yet reloaded by the monitor or refused by it)."""
    from mspcmon.live import loader

    files = meta.get("files") or {}
    try:
        paths = loader.model_files(files["document"], files.get("limits"),
                                   files.get("companion"))
    except KeyError:
        return None
    key = (tuple(paths), json.dumps(files.get("points")))
    cached = _MODELS.get(paths[0])
    if cached is not None and cached[0] == key and cached[1].stamp == loader.file_stamp(paths):
        loaded = cached[1]
    else:
        try:
            loaded = loader.load(files["document"], files.get("points"), files.get("limits"),
                                 files.get("companion"))
        except loader.LoadError:
            return None
        _MODELS[paths[0]] = (key, loaded)
    loaded = adaptive_state.as_committed(db, name, loaded)  # a kind that moves: as it is now
    return loaded if _same_model(loaded, meta) else None


def contribution_scale(meta, index, level, db, name):
    """The RBC's own limits of the model's variables for `index` at `level`
    (Model.contribution_limits: a bar above its limit is more than normal
    variation gives that variable), None where the model's files no
    longer make the recorded model or it has no such limit."""
    loaded = _model_of(meta, db, name)
    if loaded is None or index is None:
        return None
    try:
        return loaded.model.contribution_limits(index, str(level)).tolist()
    except (AttributeError, ValueError):  # another kind of model; no limit of the index
        return None


def instant_view(db, name, meta, t_ms):
    """The contributions of every variable at one instant (the model's
    index and level), its samples and statistics; None without that row,
    an error text when the model's files have changed since."""
    found = db.rows(name, t_ms, t_ms)
    if not found:
        return None
    row = found[0]
    loaded = _model_of(meta, db, name)
    if loaded is None:
        return "the model's files have been replaced since this row was scored"
    index, level = meta.get("index", "phi"), meta.get("level", "99")
    try:
        rbc = loaded.model.contributions(np.array([row.x]), index=index, method="rbc",
                                         level=level)[0].tolist()
    except ValueError:  # no limit of the index
        rbc = [float("nan")] * len(row.x)
    revised = db.revision_book().revised(name, row.t_ms, row.t_ms).get(row.t_ms)
    return {"t": row.t_ms, "stamp": stamp(row.t_ms), "status": live_store.STATUS_NAMES[row.status],
            "names": meta.get("names"), "index": index, "level": level, "x": row.x,
            "contributions": rbc,
            "contribution_limits": contribution_scale(meta, index, level, db, name),
            "T2": row.t2, "Q": row.q,
            "phi": row.phi99 if level == "99" else row.phi95, "alarm": row.alarm,
            "revised": None if revised is None else {
                "found": stamp(revised.found_ms), "wall_ms": revised.wall_ms,
                "times": revised.times, "was": live_store.STATUS_NAMES[revised.was_status]},
            "mode": db.watch_state().mode_at(name, row.t_ms)}


_MEDIA_TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}


def _static_files(folder):
    """{name: (path, media type)} of the page's files, listed once: a request
    names one of them or gets a 404, and no path is ever made from its text
    (Starlette's StaticFiles before 1.1 lets a path reach a sibling folder or,
    on Windows, a UNC share). The media types are fixed here, not read from
    the Windows registry, where .js may be text/plain."""
    return {name: (os.path.join(folder, name), _MEDIA_TYPES[os.path.splitext(name)[1]])
            for name in sorted(os.listdir(folder))
            if os.path.splitext(name)[1] in _MEDIA_TYPES}


def build_app(store_path, hosts=None, login=None, clock=None):
    """The Starlette application over the store at `store_path`, answering
    the Host names `hosts` only (hosts.allowed_hosts; None: any, for a caller
    that checks them itself). `login`: a login.Login (None: no login, no
    writes); `clock`: the watch settings' clock, which dates the writes."""
    from starlette.applications import Starlette
    from starlette.middleware import Middleware
    from starlette.responses import FileResponse, JSONResponse
    from starlette.routing import Route

    import plotly

    plotly_js = os.path.join(os.path.dirname(plotly.__file__), "package_data",
                             "plotly.min.js")
    heavy = threading.BoundedSemaphore(_MAX_HEAVY)

    def reader():
        return live_store.Store(store_path, read_only=True)

    def answer(content, status=200, headers=None):
        return JSONResponse(_clean(content), status_code=status,
                            headers=dict({"Cache-Control": "no-store"}, **(headers or {})))

    def model_route(view):
        """A route over one model: `view(request, db, name, meta)` on a
        read-only connection; 404 for a model the store does not know, 400
        for a parameter that cannot be used."""
        def handle(request):
            db = reader()
            try:
                name = request.path_params["name"]
                meta = db.models().get(name)
                if meta is None:
                    return answer({"error": "no model %r" % name}, 404)
                return view(request, db, name, meta)
            except BadParameter as error:
                return answer({"error": str(error)}, 400)
            finally:
                db.close()
        return handle

    static = _static_files(_STATIC)

    def page(request):
        return FileResponse(os.path.join(_STATIC, "index.html"))

    def static_file(request):
        found = static.get(request.path_params["name"])
        if found is None:
            return answer({"error": "no file %r" % request.path_params["name"]}, 404)
        return FileResponse(found[0], media_type=found[1])

    def chart_library(request):
        return FileResponse(plotly_js, media_type="text/javascript")

    def models(request):
        db = reader()
        try:
            return answer(models_view(db))
        finally:
            db.close()

    def rows(request, db, name, meta):
        period, end = period_of(request)
        if period not in HEAVY_PERIODS:
            return answer(rows_view(db, name, meta, period, end))
        if not heavy.acquire(timeout=_HEAVY_WAIT_S):
            return answer({"error": "%d requests of a day or a week are being answered; "
                                    "try again" % _MAX_HEAVY}, 503, {"Retry-After": "2"})
        try:
            return answer(rows_view(db, name, meta, period, end))
        finally:
            heavy.release()

    def period_of(request):
        """(period, end ms or None) of a chart's request."""
        period = request.query_params.get("period", "hour")
        if period not in _PERIODS_MS:
            raise BadParameter("period is %r, expected hour, day or week" % period[:40])
        end = request.query_params.get("end")
        if end is not None:
            end = whole_number(end, "end", "an instant in ms since 1970")
        return period, end

    def windows(request, db, name, meta):
        return answer({"model": name,
                       "windows": [_window_summary(w) for w in db.windows(name, 200)]})

    def window(request, db, name, meta):
        number = whole_number(request.path_params["number"], "the window number",
                              "a whole number")
        found = window_view(db, name, meta, number)
        if found is None:
            return answer({"error": "model %r has no window %d" % (name, number)}, 404)
        return answer(found)

    def instant(request, db, name, meta):
        t_ms = whole_number(request.path_params["t"], "the instant",
                            "an instant in ms since 1970")
        found = instant_view(db, name, meta, t_ms)
        if found is None:
            return answer({"error": "model %r has no row at %d" % (name, t_ms)}, 404)
        if isinstance(found, str):
            return answer({"error": found}, 409)
        return answer(found)

    def site(request):
        db = reader()
        try:
            return answer(alarm_views.site_view(db))
        finally:
            db.close()

    def figures(request):
        db = reader()
        try:
            return answer(alarm_views.figures_view(db, int(time.time() * 1000)))
        finally:
            db.close()

    def chart_alarms(request, db, name, meta):
        period, end = period_of(request)
        if end is None:
            end = db.last_instant(name) or 0
        return answer({"model": name, "alarms": alarm_views.chart_alarms(
            db, name, end - _PERIODS_MS[period], end)})

    def events(request, db, name, meta):
        return answer({"model": name, "events": [body for _, _, body in db.events(name)]})

    routes = [
        Route("/", page),
        Route("/lib/plotly.min.js", chart_library),
        Route("/api/models", models),
        Route("/api/site", site),
        Route("/api/figures", figures),
        Route("/api/models/{name}/alarm-spans", model_route(chart_alarms)),
        Route("/api/models/{name}/rows", model_route(rows)),
        Route("/api/models/{name}/windows", model_route(windows)),
        Route("/api/models/{name}/windows/{number}", model_route(window)),
        Route("/api/models/{name}/instants/{t}", model_route(instant)),
        Route("/api/models/{name}/events", model_route(events)),
        Route("/static/{name}", static_file),
    ]
    routes += alarm_routes.routes(store_path, login, clock or WallClock(), answer, model_route,
                                  whole_number)
    # The middleware of every request, outermost first: a login (sessions,
    # CSRF) goes after the Host check.
    middleware = []
    if hosts is not None:
        middleware.append(Middleware(live_hosts.HostCheck, allowed=list(hosts)))
    if login is not None:
        middleware += login.middleware()
        routes += login.routes()
    return Starlette(routes=routes, middleware=middleware)


class Server(object):
    """uvicorn serving the dashboard on a thread; stop() ends it."""

    def __init__(self, server, thread):
        self._server = server
        self._thread = thread

    def stop(self):
        self._server.should_exit = True
        self._thread.join(timeout=10.0)


def _serve(server):
    """uvicorn's run on this thread, with an event loop of its own: uvicorn's
    releases for CPython 3.6 run the thread's current loop, which only the
    main thread has unless one is set (later releases make their own)."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        server.run()
    finally:
        loop.close()


def start(store_path, address, names=(), login=None, clock=None):
    """Serves the dashboard of the store at `store_path` on (host, port),
    answering the Host names of hosts.allowed_hosts(host, names), with the
    login.Login `login` (over TLS when its settings give a certificate);
    returns the Server once it listens."""
    try:
        import uvicorn

        app = build_app(store_path, live_hosts.allowed_hosts(address[0], names), login, clock)
    except (OSError, auth.LoginSettingsError) as error:  # the session key file
        raise DashboardError("the dashboard's session key: %s" % error)
    except ImportError as error:
        raise DashboardError("the dashboard needs starlette, uvicorn, plotly and itsdangerous "
                             "(pip install "
                             "'mspcfit[live]'; on a host without internet the bundle of "
                             "docs/windows.md): %s" % error)
    host, port = address
    tls = {}
    if login is not None and login.settings.certificate:
        tls = {"ssl_certfile": login.settings.certificate,
               "ssl_keyfile": login.settings.key}
    config = uvicorn.Config(app, host=host, port=port, log_level="warning",
                            access_log=False, lifespan="off", **tls)
    server = uvicorn.Server(config)
    thread = threading.Thread(target=_serve, args=(server,), name="dashboard", daemon=True)
    thread.start()
    deadline = time.monotonic() + _START_TIMEOUT_S
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            server.should_exit = True
            raise DashboardError("the dashboard could not listen on %s:%d (taken?)" % address)
        time.sleep(0.02)
    return Server(server, thread)
