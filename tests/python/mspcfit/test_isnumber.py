"""mspcfit.isnumber: every entry a whole number once minus signs are removed."""
import traceback

import pytest

import mspcfit


class Raises:
    """An entry that must never be looked at."""

    def replace(self, *args):
        raise AssertionError("looked at an entry behind a failing one")


@pytest.mark.parametrize("limits, expected", [
    (["10", "20"], True),
    (["-10", "20"], True),
    (["1.5", "20"], False),
    (["10", " 20"], False),       # a blank left by the split
    (["5-3"], True),              # every minus goes, wherever it stands
    (["--"], False),              # nothing is left
    (["10", ""], False),
    ([""], False),                # what splitting an empty limit text gives
    ([], True),
    ("12", True),                 # a text is walked character by character
    ("1.5", False),
    ("", True),
    (["10", "x", 5], False),      # the walk stops before the number
    (["1e3"], False),
    (["+1"], False),
    (["\u0663\u0664"], True),     # Arabic-Indic digits are digits
    (["\u00b2"], True),           # so is a superscript two
    (("7", "-8"), True),
    (iter(["1", "2"]), True),
    (["a", Raises()], False),
])
def test_answers(limits, expected):
    assert mspcfit.isnumber(limits) is expected


def _frames(error):
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)]


def _broken_iterator():
    yield "1"
    raise ValueError("broken iterator")


@pytest.mark.parametrize("limits, error, message", [
    (5, TypeError, "'int' object is not iterable"),
    (["10", 5], AttributeError, "'int' object has no attribute 'replace'"),
    (_broken_iterator(), ValueError, "broken iterator"),
])
def test_host_errors_carry_the_frame(limits, error, message):
    with pytest.raises(error) as caught:
        mspcfit.isnumber(limits)
    assert str(caught.value) == message
    assert "mspcfit.isnumber" in _frames(caught.value)


@pytest.mark.parametrize("call, message", [
    (lambda: mspcfit.isnumber(limits=["1"]), "isnumber() takes no keyword arguments"),
    (lambda: mspcfit.isnumber(["1"], ["2"]), "isnumber() takes exactly one argument (2 given)"),
    (lambda: mspcfit.isnumber(), "isnumber() takes exactly one argument (0 given)"),
])
def test_binding_errors_carry_no_frame(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert not any(name.startswith("mspcfit.") for name in _frames(caught.value))
