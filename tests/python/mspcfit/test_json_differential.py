"""The native answer readers against the host's own json.loads.

Seeded random documents (numbers at the int64 and double edges, escapes,
UTF-8 and bytes that are not, the NaN/Infinity tokens, nesting around the
readers' depth limit, corruptions) are served by a loopback stub; what
get_history_value and clearmain make of each must be what the host's
json.loads (and numpy's array) make of the same text, errors included.
Bounded: a few hundred documents in a few seconds.
"""
import json
import math
import random

import numpy as np
import pytest

import config
import mspcfit
from stub_server import PORT, Answer, StubServer

HEADERS = {"Content-Type": "application/json; charset=utf-8"}
FAILURE = '[{"CleanOrNot": false}]'
DEPTH_LIMIT = 500  # containers around a value that the native readers take
BLANKS = ["", "", "", " ", "\n", "\t", "\r\n", "  "]

INT_EDGES = [
    "0", "-0", "1", "-1", "9223372036854775807", "-9223372036854775808",
    "9223372036854775806", "-9223372036854775807", "999999999999999999",
    "1000000000000000000", "-999999999999999999", "4294967296", "2147483648",
]
BIG_INTS = ["9223372036854775808", "-9223372036854775809", "18446744073709551616",
            "123456789012345678901234567890"]
REAL_EDGES = [
    "0.0", "-0.0", "0.1", "1E2", "1e+2", "25e-1", "-1.5e-3", "5e-324", "4.9e-324",
    "2.4703282292062327e-324", "2.4703282292062328e-324", "2.2250738585072014e-308",
    "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623158e308",
    "1.7976931348623159e308", "1e309", "-1e400", "1e-400", "9007199254740993.0",
    "9007199254740993e0", "123456789012345678901234567890e-10", "1e22", "1e23", "4.5e-22",
    "0.30000000000000004", "132.871886", "1e-5", "1.5e+16", "0e0", "-0E-0",
    "NaN", "Infinity", "-Infinity",
]
STRING_PIECES = [
    "a", "2024-01-01 00:00:00", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
    "\\u00e9", "\\u6e29", "\\ud83d\\ude00", "\\ud800", "\\udfff", "\\u0000", "\\u005b",
    "\u00e9", "\u6e29\u5ea6", "\U0001f600", ",", ":", "{", " ",
]
# A bracket inside a string can meet a quote that the unwrapping takes away.
BRACKETS = ["[", "]", "[]"]


def random_int(rng):
    if rng.random() < 0.5:
        return rng.choice(INT_EDGES)
    digits = rng.randint(1, 19)
    text = str(rng.randint(10 ** (digits - 1), 10 ** digits - 1))
    return ("-" if rng.random() < 0.3 else "") + text


def random_real(rng):
    pick = rng.random()
    if pick < 0.4:
        return rng.choice(REAL_EDGES)
    if pick < 0.7:
        # Any finite double, written as the host writes it.
        value = np.frombuffer(rng.getrandbits(64).to_bytes(8, "little"), "<f8")[0]
        return repr(float(value)) if math.isfinite(value) else "1.0"
    sign = "-" if rng.random() < 0.3 else ""
    whole = str(rng.randint(0, 10 ** rng.randint(1, 12)))
    text = sign + whole + "." + "".join(rng.choice("0123456789")
                                         for _ in range(rng.randint(1, 20)))
    if rng.random() < 0.4:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 330))
    return text


def random_string(rng):
    pieces = [rng.choice(STRING_PIECES) for _ in range(rng.randint(0, 6))]
    if rng.random() < 0.05:
        pieces.insert(rng.randint(0, len(pieces)), rng.choice(BRACKETS))
    return '"' + "".join(pieces) + '"'


def nested(rng, containers, inner="1"):
    """`containers` arrays or objects, one in the other, around `inner`."""
    opens, closes = [], []
    for _ in range(containers):
        if rng.random() < 0.5:
            opens.append("[")
            closes.append("]")
        else:
            opens.append('{"k":')
            closes.append("}")
    return "".join(opens) + inner + "".join(reversed(closes))


def random_value(rng, depth=0):
    """Any JSON value; containers only a few levels down."""
    pick = rng.random()
    if pick < 0.2:
        return random_int(rng)
    if pick < 0.4:
        return random_real(rng)
    if pick < 0.6:
        return random_string(rng)
    if pick < 0.7:
        return rng.choice(["null", "true", "false"])
    if depth > 2:
        return "[]"
    items = [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    if pick < 0.85:
        return "[" + ", ".join(items) + "]"
    return "{" + ", ".join(random_string(rng) + ": " + v for v in items) + "}"


def join(rng, items, open_, close):
    def blank():
        return rng.choice(BLANKS)
    return open_ + blank() + ("," + blank()).join(i + blank() for i in items) + close


def corrupt(rng, body):
    """One byte-level fault: cut short, a stray byte, a byte dropped."""
    if not body:
        return body
    at = rng.randrange(len(body))
    kind = rng.randrange(3)
    if kind == 0:
        return body[:at]
    if kind == 1:
        return body[:at] + rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\x01", b"\t",
                                       b'"', b"]", b"x", b"\\"]) + body[at:]
    return body[:at] + body[at + 1:]


def history_document(rng):
    family = rng.choice(["ints", "ints", "big", "reals", "reals", "any"])

    def element1():
        if family == "ints":
            return random_int(rng)
        if family == "big":
            return rng.choice(BIG_INTS) if rng.random() < 0.3 else random_int(rng)
        if family == "reals":
            return random_real(rng) if rng.random() < 0.8 else random_int(rng)
        return rng.choice([random_string(rng), "null", "true", "false", '{"k": [1, "x"]}'])

    rows = []
    for _ in range(rng.randint(0, 10)):
        row = [random_string(rng) if rng.random() < 0.9 else random_value(rng), element1()]
        for _ in range(rng.choice([0, 0, 0, 1, 2])):
            if rng.random() < 0.15:
                # Around the depth limit: the row and the answer array enclose it.
                row.append(nested(rng, rng.choice([DEPTH_LIMIT - 3, DEPTH_LIMIT - 2,
                                                    DEPTH_LIMIT - 1, DEPTH_LIMIT, 650])))
            else:
                row.append(random_value(rng))
        rows.append(join(rng, row, "[", "]"))
    text = join(rng, rows, "[", "]")
    if rng.random() < 0.2:
        text = '"' + text + '"'  # the array sent as a JSON string
    text = rng.choice(BLANKS) + text + rng.choice(BLANKS)
    body = text.encode("utf-8", "surrogatepass")
    if rng.random() < 0.15:
        body = corrupt(rng, body)
    return body


def cleaning_document(rng):
    points = rng.randint(1, 3)
    samples = rng.randint(1, 5)
    reals = rng.random() < 0.6

    def number():
        if reals and rng.random() < 0.8:
            return random_real(rng)
        return random_int(rng)

    def series():
        return join(rng, [number() for _ in range(samples)], "[", "]")

    data = join(rng, [series() for _ in range(points)], "[", "]")
    count_values = [random_int(rng), rng.choice(BIG_INTS), rng.choice(REAL_EDGES[:16]),
                    random_string(rng), "null", '[1, {"x": "\\u00e9"}]']
    members = [('"ClearData"', data),
               ('"BeforeCleanSamNum"', rng.choice(count_values)),
               ('"AfterCleanSamNum"', rng.choice(count_values))]
    for _ in range(rng.randint(0, 3)):
        pick = rng.random()
        if pick < 0.2:
            members.append(('"Deep"', nested(rng, rng.choice(
                [DEPTH_LIMIT - 1, DEPTH_LIMIT, DEPTH_LIMIT + 1, 650]))))
        elif pick < 0.3:
            members.append(('"Clear\\u0044ata"', series().join("[]")))  # an escaped name
        elif pick < 0.4:
            members.append(('"ClearData"', data))  # a duplicate: the last one counts
        else:
            members.append((random_string(rng), random_value(rng)))
    rng.shuffle(members)
    text = join(rng, [k + rng.choice(BLANKS) + ":" + rng.choice(BLANKS) + v
                      for k, v in members], "{", "}")
    body = text.encode("utf-8", "surrogatepass")
    if rng.random() < 0.15:
        body = corrupt(rng, body)
    return body


def same(got, want):
    """Same host value: floats bit for bit (any NaN equals any NaN)."""
    if isinstance(want, float):
        if not isinstance(got, float):
            return False
        if math.isnan(want):
            return math.isnan(got)
        return got == want and math.copysign(1.0, got) == math.copysign(1.0, want)
    return type(got) is type(want) and got == want


def same_array(got, want):
    return (got.dtype == want.dtype and got.shape == want.shape and
            all(same(g, w) for g, w in zip(got.ravel().tolist(), want.ravel().tolist())))


class Server:
    """One stub on a loopback address serving the current document."""

    def __init__(self):
        self.body = b"[]"
        self.stub = StubServer(default=lambda request: Answer(body=self.body, headers=HEADERS))

    def __enter__(self):
        self.stub.start()
        return self

    def __exit__(self, *exc):
        self.stub.stop()


def host_text(body):
    """The body as the host's text of the answer (UTF-8, bad bytes replaced)."""
    return body.decode("utf-8", "replace")


def history_reference(body):
    content = host_text(body).replace('"[', "[").replace(']"', "]")
    value = json.loads(content)
    return np.transpose(np.array([[row[1] for row in value]]))


def check_history(body):
    try:
        want = history_reference(body)
    except Exception as error:  # the host's own failure: the module must fail alike
        with pytest.raises(type(error)) as got:
            mspcfit.get_history_value("A", "t0,t1", 1)
        if isinstance(error, json.JSONDecodeError):
            assert (got.value.msg, got.value.pos, got.value.doc) == \
                (error.msg, error.pos, error.doc), body
        else:
            assert str(got.value) == str(error), body
        return
    got = mspcfit.get_history_value("A", "t0,t1", 1)
    assert same_array(got, want), (body, got, want)


@pytest.mark.parametrize("seed", range(6))
def test_history_answers_read_as_json_loads(monkeypatch, seed):
    rng = random.Random(1500 + seed)
    with Server() as server:
        monkeypatch.setattr(config, "_VOR_IP", server.stub.host)
        monkeypatch.setattr(config, "_HTTP_TIMEOUT", 5.0, raising=False)
        for _ in range(50):
            server.body = history_document(rng)
            check_history(server.body)


class RecordingPca:
    def __init__(self):
        self.calls = []

    def __call__(self, data, k):
        self.calls.append(np.array(data))
        return '{"a": 1}'


def request_of(points):
    """A cleaning request naming `points` points."""
    names = ["P%d" % (i + 1) for i in range(points)]
    return {
        "Train_Data": {"points": ",".join(names), "time": "S1,E1", "interval": 10000,
                       "dead": ",".join("0" * points), "limit": ",".join("0" * points),
                       "uplow": ";".join(["0,1"] * points)},
        "conditon": "",
        "Hyper_para": {"percent": 1},
    }


def series_count(body):
    """The number of series in the answer as the host reads it; 2 when the
    host cannot tell."""
    try:
        return len(json.loads(host_text(body))["ClearData"])
    except Exception:
        return 2


def cleaning_reference(body, points):
    """The matrix and the result of the host's reading, or None where the
    host's reading or array fails, or the series are not one per point
    (clearmain then gives its failure)."""
    try:
        answer = json.loads(host_text(body))
        if len(answer["ClearData"]) != points:
            return None
        matrix = np.array(answer["ClearData"]).T
        before, after = answer["BeforeCleanSamNum"], answer["AfterCleanSamNum"]
    except Exception:
        return None
    result = json.dumps({"a": 1, "BeforeCleanSamNum": before, "AfterCleanSamNum": after,
                         "CleanOrNot": True})
    return matrix, result


@pytest.mark.parametrize("seed", range(4))
def test_cleaning_answers_read_as_json_loads(monkeypatch, seed):
    rng = random.Random(2500 + seed)
    pca = RecordingPca()
    monkeypatch.setattr(mspcfit, "pca", pca)
    with Server() as server:
        monkeypatch.setattr(mspcfit.config, "_CLEAN_IP", "%s:%d" % (server.stub.host, PORT))
        monkeypatch.setattr(mspcfit.config, "_HTTP_TIMEOUT", 5.0, raising=False)
        for _ in range(50):
            server.body = cleaning_document(rng)
            del pca.calls[:]
            # One point per series, and every seventh answer one point short.
            points = max(1, series_count(server.body) - (rng.random() < 1 / 7))
            want = cleaning_reference(server.body, points)
            result = mspcfit.clearmain(request_of(points))
            if want is None:
                assert result == FAILURE, server.body
                continue
            matrix, text = want
            if matrix.dtype.kind not in "iuf":
                continue  # not a numeric matrix: what the fit makes of it is not ours
            assert len(pca.calls) == 1, server.body
            assert same_array(pca.calls[0], matrix), (server.body, pca.calls[0], matrix)
            assert result == text, server.body
