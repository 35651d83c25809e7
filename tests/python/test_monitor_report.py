"""The charts and the HTML page of the mspcmon report."""
import base64
import datetime
import io
import re

import numpy as np
import pytest

from mspcmon import report

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def decode_png(data):
    image = pytest.importorskip("matplotlib.image")
    return image.imread(io.BytesIO(data), format="png")


def test_control_chart_over_instants_with_windows():
    charts = pytest.importorskip("mspcmon.charts")
    start = datetime.datetime(2024, 1, 1)
    x = [start + datetime.timedelta(minutes=i) for i in range(200)]
    values = np.abs(np.random.default_rng(1).normal(size=200))
    values[50:60] = 30.0
    values[70] = np.nan
    png = charts.control_chart(x, [("T2", values)], [("95", 2.0), ("99", 3.0)],
                               [(50, 60), (120, 121)], "T2", "T2")
    assert png.startswith(PNG_SIGNATURE)
    assert decode_png(png).shape[:2] == (300, 1000)


def test_control_chart_shading_and_scale_show_in_the_pixels():
    charts = pytest.importorskip("mspcmon.charts")
    values = np.linspace(0.0, 1.0, 100)
    plain = charts.control_chart(range(100), [("Q", values)], [("99", 2.0)], [], "Q", "Q")
    shaded = charts.control_chart(range(100), [("Q", values)], [("99", 2.0)], [(20, 40)],
                                  "Q", "Q")
    assert not np.array_equal(decode_png(plain), decode_png(shaded))
    # A fault far above the limit: still one image of the same size.
    values[60] = 1e6
    assert decode_png(charts.control_chart(range(100), [("Q", values)], [("99", 2.0)],
                                           [(60, 61)], "Q", "Q")).shape[:2] == (300, 1000)


def test_contribution_chart_grows_with_the_bars_shown():
    charts = pytest.importorskip("mspcmon.charts")
    names = ["v%d" % i for i in range(15)]
    values = np.arange(15, dtype=float)
    ten = decode_png(charts.contribution_chart(names, values, "window 1"))
    three = decode_png(charts.contribution_chart(names[:3], values[:3], "window 1"))
    assert ten.shape[0] == int(round(100 * (0.35 * 10 + 1.2)))
    assert three.shape[0] == int(round(100 * (0.35 * 3 + 1.2)))


def test_page_embeds_every_image_and_escapes_texts(tmp_path):
    pngs = [PNG_SIGNATURE + bytes([i]) * 10 for i in range(3)]
    sections = [
        ("Summary <1>", [report.table_html(["name", "value"],
                                           [("<script>alert(1)</script>", 3)], (1,))]),
        ("Charts", [report.Chart("a.png", "first & one", pngs[0]),
                    report.Chart("b.png", "second", pngs[1]),
                    report.paragraph("x < y", note=True),
                    report.Chart("c.png", "third", pngs[2])]),
    ]
    page = report.write_report(str(tmp_path / "out"), "Report \"A\"", sections)
    text = open(page, encoding="utf-8").read()
    embedded = re.findall(r'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', text)
    assert [base64.b64decode(e) for e in embedded] == pngs
    for i, name in enumerate(["a.png", "b.png", "c.png"]):
        assert (tmp_path / "out" / name).read_bytes() == pngs[i]
    assert "<script>" not in text and "&lt;script&gt;" in text
    assert "<h2>Summary &lt;1&gt;</h2>" in text and "x &lt; y" in text
    assert 'alt="first &amp; one"' in text
    # Self-contained: nothing is loaded from elsewhere.
    assert not re.search(r'(src|href)="(?!data:)', text)
    assert text.startswith("<!DOCTYPE html>") and '<meta charset="utf-8">' in text
