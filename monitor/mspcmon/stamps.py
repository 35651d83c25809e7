"""Time stamps as the history service reads them: the one reader of mspcmon.

A stamp is "YYYY-MM-DD HH:MM:SS", optionally followed by "." and one to
three digits of the second ("12:00:00.5" is half past), in UTC with no
zone: exactly the text the service takes in a request, a CSV import or a
cleaning call, and writes back. Every field has its full count of ASCII
digits; the date must exist (29 February in leap years only) and the time
of day runs from 00:00:00 to 23:59:59.999 (no 24:00, no leap second).
Nothing around it: no white space, no 'T', no zone.

A report's row labels (read_label) are read by the same rule, with the
variants spreadsheets and ISO 8601 write: white space around the label, a
'T' between date and time, and up to six digits of the second.

Instants are integers of milliseconds since 1970-01-01 00:00:00, as the
service stores them; years 0000 to 9999, as the service takes them (a
datetime holds years 1 to 9999 only: parse_datetime answers None for a
stamp of year 0).
"""
import datetime
import re

_EPOCH = datetime.datetime(1970, 1, 1)
_MS_PER_DAY = 86400000
_DAYS_IN_MONTH = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)
# The fields of a stamp, ASCII digits only (\d alone takes any script's).
_FIELDS = re.compile(r"(\d{4})-(\d{2})-(\d{2})([ T])(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?\Z",
                     re.ASCII)
_SERVICE_FRACTION_DIGITS = 3
_LABEL_FRACTION_DIGITS = 6

FORMAT = "YYYY-MM-DD HH:MM:SS"


def _is_leap(year):
    return year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)


def _days_in_month(year, month):
    return 29 if month == 2 and _is_leap(year) else _DAYS_IN_MONTH[month - 1]


def _days_from_civil(year, month, day):
    """Days from 1970-01-01 to a date of the proleptic Gregorian calendar."""
    year -= month <= 2
    era = (year if year >= 0 else year - 399) // 400
    year_of_era = year - era * 400
    day_of_year = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5 + day - 1
    day_of_era = year_of_era * 365 + year_of_era // 4 - year_of_era // 100 + day_of_year
    return era * 146097 + day_of_era - 719468


def _fields(text, separators, fraction_digits):
    """(year, month, day, hour, minute, second, microsecond) of a stamp
    whose date and time are separated by one of `separators` and whose
    fraction has at most `fraction_digits` digits, or None when the text is
    no such stamp or names no instant."""
    if not isinstance(text, str):
        return None
    found = _FIELDS.match(text)
    if found is None or found.group(4) not in separators:
        return None
    fraction = found.group(8) or ""
    if len(fraction) > fraction_digits:
        return None
    year, month, day, hour, minute, second = (int(found.group(i)) for i in (1, 2, 3, 5, 6, 7))
    if not (1 <= month <= 12 and 1 <= day <= _days_in_month(year, month) and hour <= 23
            and minute <= 59 and second <= 59):
        return None
    return year, month, day, hour, minute, second, int(fraction.ljust(6, "0"))


def _instant_ms(fields):
    year, month, day, hour, minute, second, microsecond = fields
    return (_days_from_civil(year, month, day) * _MS_PER_DAY
            + (hour * 3600 + minute * 60 + second) * 1000 + microsecond // 1000)


def _datetime(fields):
    return None if fields[0] < datetime.MINYEAR else datetime.datetime(*fields)


def parse_ms(text):
    """The instant (ms since 1970-01-01 00:00:00) of a stamp the history
    service reads, or None when it reads none. Cost: one regex match."""
    fields = _fields(text, " ", _SERVICE_FRACTION_DIGITS)
    return None if fields is None else _instant_ms(fields)


def parse_datetime(text):
    """The stamp of parse_ms as a naive datetime (UTC), or None."""
    fields = _fields(text, " ", _SERVICE_FRACTION_DIGITS)
    return None if fields is None else _datetime(fields)


def read_label(text):
    """A row label as a naive datetime, or None: a stamp of parse_ms with
    white space around it, a 'T' for the space, or up to six digits of the
    second, as a spreadsheet or an ISO 8601 writer leaves it."""
    fields = _fields(text.strip() if isinstance(text, str) else text, " T",
                     _LABEL_FRACTION_DIGITS)
    return None if fields is None else _datetime(fields)

