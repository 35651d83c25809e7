"""What the sub-commands read: a model from its document (with its companion
and a limits file), a sample table, the data's columns matched to the
model's variables; each failure a CommandError of one line."""
import json
import os

from mspcmon import companion, tables
from mspcmon.cli import CommandError
from mspcmon.messages import one_line


def load_model(document, limits=None):
    """The model of a document file, with its companion when one lies beside
    it (model.json: model.companion.json) and the limits of `limits` (a
    limits file or a companion) when given."""
    import mspcmon

    for path in (document, limits):
        if path is not None and not os.path.isfile(path):
            raise CommandError("%s: cannot read the %s: no such file"
                               % (path, "document" if path == document else "limits"))
    try:
        if limits is not None and _is_companion(limits):
            # A companion written by calibrate: it stands for the one beside
            # the document, whose digest it carries too.
            return mspcmon.load(document, companion_path=limits)
        return mspcmon.load(document, limits_path=limits)
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError("%s: cannot read the document: %s" % (document, error))
    except RecursionError:  # the JSON reader's nesting bound
        raise CommandError("%s: not a model document: nested more deeply than a document is"
                           % document)
    except (ValueError, OverflowError) as error:  # JSON errors, a number beyond a double
        raise CommandError("%s: not a model document: %s" % (document, one_line(error)))


def _is_companion(path):
    try:
        with open(path, "r", encoding="utf-8") as handle:
            return companion.is_companion(json.load(handle))
    except (OSError, UnicodeDecodeError, ValueError, RecursionError):
        return False  # the loader says what is wrong with it


def limits_note(model, document, limits):
    """Which limits the model alarms on, for the output and the report."""
    if not model.calibrated:
        return "the document's (%s)" % document
    source = limits if limits is not None else companion.default_path(document)
    rows = json.loads(model.limits_json()).get("calibration_rows")
    return "calibrated on %s rows of normal data (%s)" % (rows, source)


def read_table(path):
    """The sample table of a CSV file; CommandError on a bad file."""
    try:
        return tables.read_table(path)
    except tables.TableError as error:
        raise CommandError(str(error))


def column_order(model, names):
    """The data's column of each of the model's variables (model.column_order),
    or None when the data is in the model's order already; a CommandError
    naming the columns that do not match."""
    try:
        order = model.column_order(names)
    except ValueError as error:
        raise CommandError(one_line(error))
    return None if order == list(range(len(order))) else order
