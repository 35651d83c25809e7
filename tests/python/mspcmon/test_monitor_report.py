"""The charts and the HTML page of the mspcmon report."""
import base64
import datetime
import io
import re

import numpy as np
import pytest

from mspcmon.report import page as report_page

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def decode_png(data):
    image = pytest.importorskip("matplotlib.image")
    return image.imread(io.BytesIO(data), format="png")


def test_control_chart_over_instants_with_windows():
    charts = pytest.importorskip("mspcmon.report.charts")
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
    charts = pytest.importorskip("mspcmon.report.charts")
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
    charts = pytest.importorskip("mspcmon.report.charts")
    names = ["v%d" % i for i in range(15)]
    values = np.arange(15, dtype=float)
    limits = np.full(15, 2.0)
    ten = decode_png(charts.contribution_chart(names, values, values / 2, limits, "window 1"))
    three = decode_png(charts.contribution_chart(names[:3], values[:3], None, None,
                                                 "window 1"))
    assert ten.shape[0] == int(round(100 * (0.35 * 10 + 1.2)))
    assert three.shape[0] == int(round(100 * (0.35 * 3 + 1.2)))


# Names and labels that matplotlib would read as mathtext, or that HTML
# would read as markup.
HOSTILE_NAMES = ["$\\foo$", "$x^{$", "a$b$c", "<script>x</script>", "\\$ & $$",
                 "_hidden", "Reactor cooling water outlet temperature (" + "very " * 20
                 + "long) XMEAS(21)"]


@pytest.mark.parametrize("text", HOSTILE_NAMES + ["Window 7: $\\alpha$ to $x^{$"])
def test_texts_are_drawn_as_they_stand(text):
    charts = pytest.importorskip("mspcmon.report.charts")
    from mspcmon.report import figure

    png = charts.control_chart(range(30), [(text, np.arange(30.0))], [("99", 20.0)],
                               [(3, 9)], text, text, note=text)
    assert png.startswith(PNG_SIGNATURE)
    names = [text, "B"]
    assert charts.contribution_chart(names, [2.0, 1.0], [1.0, 1.0], [1.5, 1.5],
                                     text).startswith(PNG_SIGNATURE)
    # What is drawn reads back as the text itself: no mathtext left in it.
    from matplotlib.text import Text
    drawn = figure.plain(text)
    shown, math = Text(text=drawn)._preprocess_math(drawn)
    assert not math and shown == text


@pytest.mark.parametrize("title, width, fontsize", [
    ("Window 12: 2024-01-01 00:00:00 to 2024-01-02 00:00:00, RBC of phi", 5.6, 10),
    ("Window 3: " + "x" * 400, 5.6, 10),
    ("Window 1: " + " ".join("XMEAS(%d)" % i for i in range(60)), 9.5, 11),
])
def test_titles_wrap_and_keep_their_start(title, width, fontsize):
    from mspcmon.report import figure

    pytest.importorskip("matplotlib")
    text = figure.wrapped(title, width, fontsize, max_lines=3)
    lines = text.split("\n")
    assert 1 <= len(lines) <= 3
    assert lines[0].startswith(title.split(":")[0] + ":")
    # Drawn, it fits the width it was wrapped for.
    canvas = figure.new_figure(width, 2)
    drawn = canvas.text(0, 0.5, text, fontsize=fontsize)
    canvas.canvas.draw()
    assert drawn.get_window_extent().width <= width * canvas.dpi


@pytest.mark.parametrize("name, limit, expected", [
    ("XMEAS(21)", 28, "XMEAS(21)"),
    ("Reactor cooling water outlet temperature XMEAS(21)", 28,
     "Reactor c\u2026perature XMEAS(21)"),
])
def test_shorten_keeps_the_end(name, limit, expected):
    from mspcmon.report import figure

    short = figure.shorten(name, limit)
    assert short == expected and len(short) <= limit


def correlated_model(rows=20000, seed=3):
    import mspcmon

    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, 2))
    mixing = np.array([[1.0, 0.8, -0.5, 0.0, 0.3], [0.0, 0.4, 0.9, 1.0, -0.6]])
    data = latent @ mixing + rng.normal(0, 0.6, size=(rows, 5))
    return mspcmon.fit(data, 2), data


@pytest.mark.parametrize("index", ["Q", "T2", "phi"])
@pytest.mark.parametrize("level", ["95", "99"])
def test_rbc_limits_match_their_formula_and_normal_rows(index, level):
    scipy_stats = pytest.importorskip("scipy.stats")
    model, data = correlated_model()
    limits = model.contribution_limits(index, level)
    # The formula in numpy, S the covariance of the standardised training
    # data: (xi^T M S M xi / xi^T M xi) chi2_1(p).
    cov = np.cov(((data - model.mean) / model.std).T)
    p = model.loadings
    q_form = np.eye(5) - p @ p.T
    t2_form = p @ np.diag(1.0 / model.eigenvalues) @ p.T
    if index == "Q":
        m = q_form
    elif index == "T2":
        m = t2_form
    else:
        m = q_form / model.limits["Q"][level] + t2_form / model.limits["T2"][level]
    chi2 = scipy_stats.chi2.ppf(float(level) / 100.0, 1)
    expected = np.array([(m @ cov @ m)[i, i] / m[i, i] for i in range(5)]) * chi2
    np.testing.assert_allclose(limits, expected, rtol=1e-9)
    # Over fresh normal rows of the same process each variable's RBC exceeds
    # its limit on about 1 - p of the rows (within a fifth of it: the model
    # and its covariance are estimates).
    fresh = np.random.default_rng(11)
    latent = fresh.normal(size=(80000, 2))
    mixing = np.array([[1.0, 0.8, -0.5, 0.0, 0.3], [0.0, 0.4, 0.9, 1.0, -0.6]])
    normal = latent @ mixing + fresh.normal(0, 0.6, size=(80000, 5))
    rbc = model.contributions(normal, index=index, method="rbc", level=level)
    over = (rbc > limits).mean(axis=0)
    np.testing.assert_allclose(over, 1.0 - float(level) / 100.0, rtol=0.2)


def test_page_embeds_every_image_and_escapes_texts(tmp_path):
    pngs = [PNG_SIGNATURE + bytes([i]) * 10 for i in range(3)]
    sections = [
        ("Summary <1>", [report_page.table_html(["name", "value"],
                                           [("<script>alert(1)</script>", 3)], (1,))]),
        ("Charts", [report_page.Chart("a.png", "first & one", pngs[0]),
                    report_page.Chart("b.png", "second", pngs[1]),
                    report_page.paragraph("x < y", note=True),
                    report_page.Chart("c.png", "third", pngs[2])]),
    ]
    page = report_page.write_report(str(tmp_path / "out"), "Report \"A\"", sections)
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


def score_report(tmp_path, names, k, stamps, extra=()):
    """Runs `score` with a CSV of a two-factor plant under `names` whose
    second variable is pushed off its relation from row 150; returns the
    page text and the output folder."""
    import csv
    import mspcfit
    from mspcmon import cli

    pytest.importorskip("matplotlib")
    rng = np.random.default_rng(5)
    mixing = rng.normal(size=(2, len(names)))

    def rows(count):
        return rng.normal(size=(count, 2)) @ mixing + rng.normal(0, 0.2, (count, len(names)))

    train, test = rows(300), rows(240)
    test[150:190, 1] += 3.0
    doc = tmp_path / "model.json"
    doc.write_text(mspcfit.pca(train, k), encoding="utf-8")
    for path, matrix in ((tmp_path / "data.csv", test), (tmp_path / "train.csv", train)):
        with open(str(path), "w", newline="", encoding="utf-8") as out:
            writer = csv.writer(out, lineterminator="\n")
            writer.writerow(["time"] + list(names))
            for i, row in enumerate(matrix):
                writer.writerow([stamps(i)] + [repr(float(v)) for v in row])
    table = tmp_path / "data.csv"
    out = tmp_path / "out"
    status = cli.main(["score", "--document", str(doc), "--csv", str(table), "--out",
                       str(out)] + list(extra))
    assert status == 0
    return (out / "report.html").read_text(encoding="utf-8"), out


def test_report_of_hostile_names_is_written_and_escaped(tmp_path, capsys):
    names = HOSTILE_NAMES[:5] + ["plain"]
    page, out = score_report(tmp_path, names, 2, lambda i: "row $%d$ ^{" % i,
                             ["--training", str(tmp_path / "train.csv"), "--onset-rows", "3"])
    assert "first 3 alarm rows" in page and "PRESS needs" not in page
    assert "<script>x</script>" not in page and "&lt;script&gt;x&lt;/script&gt;" in page
    assert "$x^{$" in page and "row $150$ ^{" in page
    charts = sorted(p.name for p in out.iterdir() if p.suffix == ".png")
    for name in ("t2.png", "q.png", "phi.png", "scree.png", "loadings.png", "scores.png",
                 "window_1.png", "window_1_heat.png", "window_1_trend.png"):
        assert name in charts
    embedded = re.findall(r'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', page)
    assert len(embedded) == len(charts)


@pytest.mark.parametrize("k, lacks", [(0, "no T\u00b2"), (4, "nothing is left for Q")])
def test_report_of_a_model_without_t2_or_q_says_so(tmp_path, capsys, k, lacks):
    start = datetime.datetime(2024, 1, 1)
    page, out = score_report(
        tmp_path, ["A", "B", "C", "D"], k,
        lambda i: (start + datetime.timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M:%S"),
        ["--index", "Q" if k == 0 else "T2"])
    assert lacks in page
    assert "no \u03c6 at 99 %" not in page  # drawn on the chart, not the page
    phi = decode_png((out / "phi.png").read_bytes())
    assert phi.shape[:2] == (300, 1000)


def test_heat_map_shows_the_onset_leaders_first_then_the_mean():
    from mspcmon.report import window_charts

    class Window(object):
        onset_contributions = np.array([0.1, 5.0, np.nan, 3.0, 0.2, 0.0])
        mean_contributions = np.array([9.0, 1.0, 8.0, 0.5, np.nan, 7.0])

    assert list(window_charts.heat_variables(Window(), count=4, onset_first=2)) == [1, 3, 0, 2]
    assert list(window_charts.heat_variables(Window(), count=10, onset_first=1)) == [
        1, 0, 2, 5, 3, 4]


@pytest.mark.parametrize("option, status, message", [
    (["--onset-rows", "0"], 2, "--onset-rows must be at least 1, got 0"),
    (["--score-pair", "1,1"], 2, "expected two different components >= 1"),
    (["--score-pair", "x"], 2, "expected two component numbers A,B"),
    (["--score-pair", "1,3"], 1, "--score-pair 1,3: the model has k = 2 components"),
])
def test_report_options_refused_with_their_reason(tmp_path, capsys, option, status, message):
    import mspcfit
    from mspcmon import cli

    rng = np.random.default_rng(4)
    data = rng.normal(size=(100, 2)) @ rng.normal(size=(2, 4)) + rng.normal(0, 0.2, (100, 4))
    doc = tmp_path / "model.json"
    doc.write_text(mspcfit.pca(data, 2), encoding="utf-8")
    table = tmp_path / "data.csv"
    table.write_text("A,B,C,D\n" + "\n".join(",".join(repr(float(v)) for v in row)
                                             for row in data) + "\n", encoding="utf-8")
    if status == 2:
        with pytest.raises(SystemExit) as caught:
            cli.main(["score", "--document", str(doc), "--csv", str(table), "--out",
                      str(tmp_path / "out")] + option)
        assert caught.value.code == 2
    else:
        assert cli.main(["score", "--document", str(doc), "--csv", str(table), "--out",
                         str(tmp_path / "out")] + option) == 1
    assert message in capsys.readouterr().err
