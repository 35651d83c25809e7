"""The monitoring report: PNG charts and one self-contained HTML page that
holds the same images as base64 data, so that the page alone can be mailed
or opened in a browser without its folder."""
import base64
import html
import os

_STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1040px; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.6em; text-align: left; }
th { background: #eee; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
img { max-width: 100%; display: block; margin: 0.4em 0; }
img.small { display: inline-block; max-width: 49%; vertical-align: top; margin-right: 0.5%; }
p.note { color: #555; font-size: 0.9em; }
"""


class Chart(object):
    """One image of the report: file name (PNG), caption and PNG bytes;
    small images stand side by side, two to a row."""

    def __init__(self, file_name, caption, png, small=False):
        self.file_name = file_name
        self.caption = caption
        self.png = png
        self.small = small


def _cell(value, numeric=False):
    return '<td class="n">%s</td>' % html.escape(value) if numeric else \
        "<td>%s</td>" % html.escape(value)


def table_html(header, rows, numeric_columns=()):
    """An HTML table (header None: no header row); every text is escaped."""
    parts = ["<table>"]
    if header is not None:
        parts.append("<tr>" + "".join("<th>%s</th>" % html.escape(h) for h in header) + "</tr>")
    for row in rows:
        parts.append("<tr>" + "".join(_cell(str(v), i in numeric_columns)
                                      for i, v in enumerate(row)) + "</tr>")
    parts.append("</table>")
    return "\n".join(parts)


def image_html(chart):
    data = base64.b64encode(chart.png).decode("ascii")
    return '<img%s alt="%s" src="data:image/png;base64,%s">' % (
        ' class="small"' if chart.small else "", html.escape(chart.caption), data)


def build_html(title, sections):
    """The page text. sections: list of (heading, parts), each part either a
    Chart or HTML text already escaped (from table_html, or a paragraph)."""
    body = ["<h1>%s</h1>" % html.escape(title)]
    for heading, parts in sections:
        body.append("<h2>%s</h2>" % html.escape(heading))
        for part in parts:
            body.append(image_html(part) if isinstance(part, Chart) else part)
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>%s</title>\n<style>%s</style>\n</head>\n<body>\n%s\n</body>\n</html>\n"
            % (html.escape(title), _STYLE, "\n".join(body)))


def paragraph(text, note=False):
    return '<p%s>%s</p>' % (' class="note"' if note else "", html.escape(text))


def write_report(directory, title, sections, page_name="report.html"):
    """Writes every chart of `sections` as a PNG file and the page into
    `directory` (created when missing). Returns the page's path."""
    if not os.path.isdir(directory):
        os.makedirs(directory)
    for _, parts in sections:
        for part in parts:
            if isinstance(part, Chart):
                with open(os.path.join(directory, part.file_name), "wb") as out:
                    out.write(part.png)
    page = os.path.join(directory, page_name)
    with open(page, "w", encoding="utf-8") as out:
        out.write(build_html(title, sections))
    return page
