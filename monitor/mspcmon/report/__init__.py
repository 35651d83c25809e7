"""The monitoring report of a ``score`` run: charts as PNG files and one
self-contained HTML page. Its modules import matplotlib (the ``report``
extra); scoring itself never imports this package."""
