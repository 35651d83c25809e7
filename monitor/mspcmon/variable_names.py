"""The variable names of a model and the matching of a table's column names
to them."""


def checked_names(names, n, what="names"):
    """`names` as a tuple of n distinct non-empty texts; ValueError naming
    the bad one otherwise."""
    if isinstance(names, (str, bytes)):
        raise ValueError("%s must be a list of %d texts, got one text" % (what, n))
    try:
        names = tuple(names)
    except TypeError:
        raise ValueError("%s must be a list of %d texts, got %s" % (what, n,
                                                                    type(names).__name__))
    if len(names) != n:
        raise ValueError("%s holds %d names, expected %d (one per variable)"
                         % (what, len(names), n))
    seen = set()
    for position, name in enumerate(names):
        if not isinstance(name, str) or not name.strip():
            raise ValueError("%s: variable %d has no name (%r); expected a non-empty text"
                             % (what, position, name))
        if name in seen:
            raise ValueError("%s: %r is named twice" % (what, name))
        seen.add(name)
    return names


def _listed(names):
    shown = ", ".join(repr(name) for name in names[:10])
    return shown + (", ... (%d in all)" % len(names) if len(names) > 10 else "")


def column_order(model_names, header):
    """The column of `header` (a table's column names) that holds each of
    the model's variables, in the model's order: data[:, order] is then in
    the model's order. Refuses, naming them, columns without a name, names
    given twice, variables of the model the header lacks and columns the
    model does not know."""
    header = list(header)
    unnamed = [position for position, name in enumerate(header)
               if not isinstance(name, str) or not name.strip()]
    problems = []
    if unnamed:
        problems.append("column%s %s ha%s no name" % (
            "s" if len(unnamed) > 1 else "", ", ".join(str(c) for c in unnamed),
            "ve" if len(unnamed) > 1 else "s"))
    named = [name for name in header if isinstance(name, str) and name.strip()]
    twice = sorted(set(name for name in named if named.count(name) > 1))
    if twice:
        problems.append("named twice: %s" % _listed(twice))
    known = set(model_names)
    missing = [name for name in model_names if name not in set(named)]
    if missing:
        problems.append("missing: %s" % _listed(missing))
    extra = [name for name in named if name not in known]
    if extra:
        problems.append("not variables of the model: %s" % _listed(extra))
    if problems:
        raise ValueError("the columns do not match the model's %d variables (%s); %s"
                         % (len(model_names), _listed(list(model_names)), "; ".join(problems)))
    return [header.index(name) for name in model_names]
