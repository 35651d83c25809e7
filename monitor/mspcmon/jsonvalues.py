"""Reading the JSON texts of documents and limits files."""
import json


def parse(text, what):
    """A JSON text (bare NaN/Infinity accepted, as the documents write them)."""
    try:
        return json.loads(text)
    except ValueError as error:
        raise ValueError("%s is not JSON text: %s" % (what, error))


def is_number(value):
    """True for a JSON number (a bool is not one)."""
    return isinstance(value, (int, float)) and not isinstance(value, bool)
