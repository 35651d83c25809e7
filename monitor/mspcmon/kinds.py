"""Kinds of model beyond the plain PCA model: each writes a document of its
own, read back by mspcmon.load and refused where a plain document is
expected.

The plain document is mspcfit's, byte for byte (other programs read it);
it has no "kind" member. A kind's document is one JSON object::

    {"kind": "mspcmon.<name>", "version": v, ...}

with "kind" its first member, so that a reader tells the kind from the
text's first bytes without parsing a plain document twice.

and its module (listed in KIND_MODULES, imported only when such a document
is read, so that the plain path imports none of them) has
``read(content, document_path)`` returning the model. A reader refuses a
version newer than it knows, naming both.

What every kind's model offers, as mspcmon.Model does, so that `score`,
the report and `watch` take any of them: `names` and `n_variables` (the
plant's variables, in column order), `k`, `limits`, `calibrated`,
`score(X)` (the same dict of arrays as Model.score, one entry per row of
X; a kind whose limits move as it scores adds each row's limits as
"<index>_limit<level>", e.g. "T2_limit99", which `alarms`, `score` and
`watch` compare the row with), `alarms(X, level)`, `contributions(X,
index, method, level)` (one column per plant variable),
`save(document_path)`, and `history_rows`: how many rows before a row its
score needs (0 for a model that scores each row on its own; a row without
them scores NaN and is said to be so), and `component_scores(X)` (the k
scores of each row, NaN where not measured). A kind whose score of a row
depends on every row it scored before (mspcmon.adaptive, which updates as
it scores) has `scores_in_order` True: watch scores each of its rows once
and never revises them.
A kind that scores through one plain Model of columns of its own (the
lagged columns of mspcmon.dynamic) offers it as `pca`: the report draws its
model charts (explained variance, loadings) from it. A model whose limits
depend on the row (one per operating mode) has None in `limits` and offers
`row_limits(stats, index, level)`, each row's limit (row_limits below
takes either).
"""
import collections.abc
import re

from mspcmon.companion import COMPANION_KIND

KIND_PREFIX = "mspcmon."

# kind -> the module that reads it
KIND_MODULES = {
    "mspcmon.adaptive": "mspcmon.adaptive",
    "mspcmon.dynamic": "mspcmon.dynamic",
    "mspcmon.modes": "mspcmon.modes",
}


_KIND_FIRST = re.compile(r'\A\ufeff?\s*\{\s*"kind"\s*:')


def names_a_kind(text):
    """Whether the document text begins with a "kind" member."""
    return _KIND_FIRST.match(text) is not None


def kind_of(content):
    """The "kind" of a parsed document, or None for a plain document."""
    if isinstance(content, collections.abc.Mapping) and "kind" in content:
        return content["kind"]
    return None


def refuse_as_plain(content):
    """ValueError when `content` is not a plain document but one of a kind
    (or a companion), naming what it is and what reads it."""
    kind = kind_of(content)
    if kind is None:
        return
    if kind == COMPANION_KIND:
        raise ValueError("this is a companion file (\"kind\": %r), not a model document: give "
                         "the document it was written beside" % (kind,))
    raise ValueError("this is a model document of kind %r, not a plain PCA document: read it "
                     "with mspcmon.load" % (kind,))


def row_limits(model, stats, index, level):
    """Each row's limit of `index` at `level` for the statistics `stats`
    of model.score: a model whose limit depends on the row (one per
    operating mode) gives them by row_limits(stats, index, level), an
    array; a model whose limits move as it scores gives each row's in
    `stats` ("T2_limit99"); any other has its one limit (None: no limit)."""
    if hasattr(model, "row_limits"):
        return model.row_limits(stats, index, level)
    limit = model.limits[index][level]
    if limit is None:
        return None
    return stats.get("%s_limit%s" % (index, level), limit)


def read(content, document_path):
    """The model of a kind's parsed document `content`; ValueError naming
    an unknown kind and the known ones."""
    import importlib

    kind = kind_of(content)
    if kind == COMPANION_KIND:
        refuse_as_plain(content)
    if kind not in KIND_MODULES:
        raise ValueError("%s: the model document's \"kind\" is %r, expected one of %s (or a plain "
                         "document, without \"kind\")"
                         % (document_path, kind, ", ".join(sorted(KIND_MODULES)) or "none"))
    return importlib.import_module(KIND_MODULES[kind]).read(content, document_path)
