"""The one check of the keys of a settings object, shared by the watch
settings and each write-back target's: an unknown key (a misspelt one
would otherwise be ignored) is refused naming it and the known ones."""


def refuse_unknown(mapping, known, where, error):
    """Raises `error` (an exception class) naming the first unknown key of
    `mapping` in sorted order, with the known keys."""
    extra = sorted(set(mapping) - set(known))
    if extra:
        raise error("%s: unknown key %r (known: %s)" % (where, extra[0], ", ".join(sorted(known))))
