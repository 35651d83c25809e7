"""The texts of errors as the package shows them: one line each, so that a
log or a terminal keeps one failure to a line."""


def one_line(error):
    """The message of an exception on one line (its type when it has none)."""
    return " ".join(str(error).split()) or type(error).__name__
