"""The dashboard's routes of a model's alarms: the list (GET), and the
operator's writes (POST): acknowledge, shelve until an instant with a
reason, unshelve. A write goes through the login's checks
(mspcmon.live.login.Login.check_write) and into the store by the same
AlarmBook calls as `python -m mspcmon alarms`, with the logged-in operator
as who and the watch settings' clock as when.

    GET  /api/models/{name}/alarms                    the newest 200, newest first
    POST /api/models/{name}/alarms/{number}/ack       {}
    POST /api/models/{name}/alarms/{number}/shelve    {"until": "YYYY-MM-DD HH:MM:SS", "reason": text}
    POST /api/models/{name}/alarms/{number}/unshelve  {}
"""
from mspcmon.live import alarm_store, store as live_store
from mspcmon.live.clock import parse, stamp

LIST_LIMIT = 200
ACTIONS = ("ack", "shelve", "unshelve")


def alarm_view(alarm):
    """One alarm as the page shows it (instants in ms since 1970 and as
    stamps)."""
    acked, shelf = alarm.acked, alarm.shelf
    return {"number": alarm.number, "state": alarm.state, "condition": alarm.condition,
            "start": alarm.opened_ms, "start_stamp": stamp(alarm.opened_ms),
            "closed": alarm.closed_ms, "top": alarm.top, "mean_top": alarm.mean_top,
            "windows": sorted(alarm.windows),
            "acknowledged": None if acked is None else {
                "by": acked["by"], "at": acked["t_ms"], "at_stamp": stamp(acked["t_ms"])},
            "shelved": None if shelf is None else {
                "by": shelf["by"], "at": shelf["t_ms"], "until": shelf["until_ms"],
                "until_stamp": stamp(shelf["until_ms"]), "reason": shelf["reason"]}}


def alarms_view(db, name, now_ms):
    """The newest alarms of model `name`, and the watch clock's now (a
    shelf's end is an instant of that clock)."""
    return {"model": name, "now": now_ms, "now_stamp": stamp(now_ms),
            "alarms": [alarm_view(a) for a in db.alarm_book().alarms(name)[:LIST_LIMIT]]}


def _write(store_path, name, number, action, operator, now_ms, content):
    """Applies one write to alarm `number` of model `name`: (status, answer)."""
    db = live_store.Store(store_path)
    try:
        book = db.alarm_book()
        found = book.alarm(number)
        if found is None or found.model != name:
            return 404, {"error": "model %r has no alarm %d" % (name, number)}
        if action == "ack":
            alarm = book.acknowledge(number, operator, now_ms)
        elif action == "unshelve":
            alarm = book.unshelve(number, operator, now_ms)
        else:
            until, reason = content.get("until"), content.get("reason")
            if not isinstance(until, str) or not isinstance(reason, str):
                return 400, {"error": "a shelf needs 'until' (YYYY-MM-DD HH:MM:SS, the "
                                      "watch's clock) and a 'reason', both texts"}
            try:
                until_ms = parse(until)
            except ValueError as error:
                return 400, {"error": "'until': %s" % error}
            alarm = book.shelve(number, operator, now_ms, until_ms, reason)
        return 200, {"alarm": alarm_view(alarm), "by": operator, "at": now_ms}
    except alarm_store.AlarmRefused as error:
        return 409, {"error": str(error)}
    finally:
        db.close()


def routes(store_path, login, clock, answer, model_route, whole_number):
    """The routes; `answer(content, status)` makes a JSON answer,
    `model_route(view)` and `whole_number` are the dashboard's own."""
    from starlette.concurrency import run_in_threadpool
    from starlette.routing import Route

    from mspcmon.live.login import Refused, json_body

    def listing(request, db, name, meta):
        return answer(alarms_view(db, name, clock.now_ms()))

    async def write(request):
        name = request.path_params["name"]
        action = request.path_params["action"]
        try:
            if action not in ACTIONS:
                raise Refused(404, "no alarm action %r (expected %s)"
                              % (action[:20], ", ".join(ACTIONS)))
            number = whole_number(request.path_params["number"], "the alarm number",
                                  "a whole number")
            if login is None:
                raise Refused(403, "this dashboard has no login: it is read-only")
            operator = await login.check_write(request)
            content = await json_body(request)
        except Refused as refused:
            return answer({"error": str(refused)}, refused.status)
        except ValueError as error:  # the dashboard's BadParameter
            return answer({"error": str(error)}, 400)
        status, content = await run_in_threadpool(_write, store_path, name, number, action,
                                                  operator, clock.now_ms(), content)
        return answer(content, status)

    return [Route("/api/models/{name}/alarms", model_route(listing)),
            Route("/api/models/{name}/alarms/{number}/{action}", write, methods=["POST"])]
