"""What every chart of the report shares: a figure on matplotlib's Agg
canvas (no display, no global pyplot state), its PNG bytes, and texts that
come from the data (point names, time labels) made safe to draw.

A text from the data is drawn as it stands: matplotlib would read a pair of
``$`` as mathtext (``$\\foo$`` fails to parse and ``$x^{$`` kills the whole
figure), so every such text passes through :func:`plain` first. Long texts
are wrapped (titles) or shortened in the middle (axis labels), so that the
end of a name, where plant names keep their index ("XMEAS(21)"), stays.
"""
import io
import textwrap

# Inches per character of the default sans-serif face at one point of size:
# a little more than the average width, so that wrapped titles fit.
_CHAR_WIDTH = 0.6 / 72.0


def new_figure(width, height, dpi=100):
    """A figure of width x height inches on its own Agg canvas."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(width, height), dpi=dpi)
    FigureCanvasAgg(figure)
    return figure


def png(figure):
    """The figure as PNG bytes."""
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return buffer.getvalue()


def plain(text):
    """`text` escaped so that matplotlib draws it as it stands: every ``$``
    becomes ``\\$``, which matplotlib shows as a dollar sign and never reads
    as the start of mathtext. Other characters mean nothing outside
    mathtext."""
    return str(text).replace("$", "\\$")


def shorten(text, limit=28):
    """`text` of at most `limit` characters: a longer one keeps its first
    third and its end, joined by an ellipsis (the end of a plant name holds
    its index). Not escaped: pass the result through plain()."""
    text = str(text)
    if len(text) <= limit:
        return text
    head = max((limit - 1) // 3, 1)
    return text[:head] + "\u2026" + text[len(text) - (limit - 1 - head):]


def label_margin(labels, fontsize):
    """The width in inches that axis labels `labels` take beside an axes
    (with its ticks): a title drawn from the axes' left edge has that much
    less room than the figure."""
    longest = max((len(str(label)) for label in labels), default=0)
    return longest * fontsize * _CHAR_WIDTH + 0.45


def wrapped(text, width_inches, fontsize, max_lines=3):
    """`text` wrapped to fit `width_inches` at `fontsize` points, in at most
    `max_lines` lines (the last shortened in its middle when more would be
    needed), escaped for drawing. A title starts with what identifies the
    chart ("Window 12: ..."), and wrapping never cuts into it."""
    columns = max(int(width_inches / (fontsize * _CHAR_WIDTH)), 10)
    lines = textwrap.wrap(str(text), columns, break_long_words=True,
                          break_on_hyphens=False) or [""]
    if len(lines) > max_lines:
        rest = " ".join(lines[max_lines - 1:])
        lines = lines[:max_lines - 1] + [shorten(rest, columns)]
    return "\n".join(plain(line) for line in lines)
