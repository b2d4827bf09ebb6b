"""Conversions between the integer date and time forms of the data bundle
and ``datetime`` objects.

The integer forms: YYYYMMDD (dates), YYYYMMDDHHMMSS (bar times, a day being
YYYYMMDD000000), YYYYMMDDHHMMSSmmm (times with milliseconds) and HHMMSSmmm
(a time of day with milliseconds). numpy integers are accepted wherever an
integer is. A NaN in place of a time (the time of a bar without data)
converts to None.

A date given to ``convert_date_to_int`` as a number is the date it spells:
an integer (Python's or numpy's) or a float of whole value, YYYYMMDD or
YYYYMMDDHHMMSS; any other number is refused with a TypeError saying why.
A float is taken only where its type holds every whole number near its
value, so that it spells exactly the number it was made from (a numpy
float32 holds them up to 2**24 only: 20150105 becomes 20150104 in it), in
every conversion here; a float of a type that cannot is a TypeError.
"""
import datetime
import math
import numbers
import sys
from collections import namedtuple

__all__ = [
    "TimeRange",
    "convert_int_to_datetime",
    "convert_ms_int_to_datetime",
    "convert_date_time_ms_int_to_datetime",
    "convert_date_to_int",
    "convert_int_to_date",
]

TimeRange = namedtuple("TimeRange", ["start", "end"])
TimeRange.__doc__ = "A period of the day, from the time ``start`` to the time ``end``."


def _is_nan(value):
    return isinstance(value, float) and math.isnan(value)


def _significand_bits(value):
    """The significant bits of ``value``'s type when it is a binary floating
    point type (Python's float, numpy's floating types), else None: such a
    type holds every whole number up to 2 ** bits, and no longer all of them
    beyond."""
    if isinstance(value, float):
        return sys.float_info.mant_dig
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(value, numpy.floating):
        return int(numpy.finfo(type(value)).nmant) + 1
    return None


def _inexact(value, whole):
    """Why the float ``value``, equal to the whole number ``whole``, cannot be
    told from its neighbours in its type; None when it can (or it is no
    binary float)."""
    bits = _significand_bits(value)
    if bits is None or abs(whole) <= 2 ** bits:
        return None
    return ("a {} holds every whole number only up to 2**{}, and {} in it may stand "
            "for a neighbouring number".format(type(value).__name__, bits, whole))


def _to_int(value, what):
    """``value`` as a Python int, refusing values that are not whole numbers
    (ValueError) and floats whose type cannot hold the number exactly
    (TypeError)."""
    if isinstance(value, (str, bytes, bool)):
        raise TypeError("invalid {}: expected an integer, got {!r}".format(what, value))
    try:
        as_int = int(value)
    except TypeError:
        raise TypeError("invalid {}: expected an integer, got {!r}".format(what, value)) from None
    except (ValueError, OverflowError):
        raise ValueError("invalid {}: {!r}".format(what, value)) from None
    if as_int != value:
        raise ValueError("invalid {}: {!r} is not a whole number".format(what, value))
    why = _inexact(value, as_int)
    if why is not None:
        raise TypeError("invalid {}: {!r}: {}".format(what, value, why))
    return as_int


def _date_parts(date_int):
    year, rest = divmod(date_int, 10000)
    month, day = divmod(rest, 100)
    return year, month, day


def _time_parts(time_int):
    hour, rest = divmod(time_int, 10000)
    minute, second = divmod(rest, 100)
    return hour, minute, second


def _build(value, what, year, month, day, hour=0, minute=0, second=0, microsecond=0):
    try:
        return datetime.datetime(year, month, day, hour, minute, second, microsecond)
    except (ValueError, OverflowError) as exc:
        raise ValueError("invalid {}: {!r} ({})".format(what, value, exc)) from None


def convert_int_to_datetime(dt_int):
    """YYYYMMDDHHMMSS -> datetime; NaN -> None."""
    if _is_nan(dt_int):
        return None
    what = "YYYYMMDDHHMMSS time"
    n = _to_int(dt_int, what)
    date_int, time_int = divmod(n, 1000000)
    return _build(dt_int, what, *_date_parts(date_int), *_time_parts(time_int))


def convert_ms_int_to_datetime(ms_dt_int):
    """YYYYMMDDHHMMSSmmm -> datetime with milliseconds; NaN -> None."""
    if _is_nan(ms_dt_int):
        return None
    what = "YYYYMMDDHHMMSSmmm time"
    n = _to_int(ms_dt_int, what)
    dt_int, ms = divmod(n, 1000)
    date_int, time_int = divmod(dt_int, 1000000)
    return _build(ms_dt_int, what, *_date_parts(date_int), *_time_parts(time_int), ms * 1000)


def convert_date_time_ms_int_to_datetime(date_int, time_int):
    """(YYYYMMDD, HHMMSSmmm) -> datetime with milliseconds; None when either
    is NaN."""
    if _is_nan(date_int) or _is_nan(time_int):
        return None
    d = _to_int(date_int, "YYYYMMDD date")
    t = _to_int(time_int, "HHMMSSmmm time")
    t, ms = divmod(t, 1000)
    return _build((date_int, time_int), "date and time", *_date_parts(d), *_time_parts(t),
                  ms * 1000)


_DATE_NUMBER_FORMS = "YYYYMMDD or YYYYMMDDHHMMSS"


def _day_of_number(value):
    """(year, month, day) of a date given as a number: YYYYMMDD or
    YYYYMMDDHHMMSS, an integer or a float of whole value. TypeError, saying
    why, for any other number."""
    def refuse(why):
        raise TypeError("invalid date {!r}: {} (a date given as a number is {})".format(
            value, why, _DATE_NUMBER_FORMS))

    if isinstance(value, bool):
        refuse("a truth value is not a date")
    if isinstance(value, numbers.Integral):
        n = int(value)
    elif isinstance(value, numbers.Real):
        try:
            n = int(value)
        except (ValueError, OverflowError):
            refuse("not a finite number")
        if n != value:
            refuse("not a whole number")
        why = _inexact(value, n)
        if why is not None:
            refuse(why)
    else:
        refuse("neither an integer nor a float")
    if 10000101 <= n <= 99991231:
        date_int, time_int = n, 0
    elif 10000101000000 <= n <= 99991231235959:
        date_int, time_int = divmod(n, 1000000)
    else:
        refuse("it has neither 8 nor 14 digits")
    year, month, day = _date_parts(date_int)
    hour, minute, second = _time_parts(time_int)
    try:
        datetime.datetime(year, month, day, hour, minute, second)
    except ValueError as exc:
        refuse("{} spells no valid {} ({})".format(
            n, "date" if n == date_int else "date and time", exc))
    return year, month, day


def convert_date_to_int(dt):
    """A date, datetime, pandas Timestamp or a date given as a number
    (YYYYMMDD or YYYYMMDDHHMMSS) -> YYYYMMDD000000 of its day."""
    if isinstance(dt, datetime.date):
        year, month, day = dt.year, dt.month, dt.day
    elif isinstance(dt, numbers.Number):
        # never through pandas, which reads a number as nanoseconds since 1970
        year, month, day = _day_of_number(dt)
    else:
        # numpy datetime64, texts and the like
        try:
            import pandas as pd
            ts = pd.Timestamp(dt)
        except (TypeError, ValueError):
            raise TypeError("expected a date or datetime, got {!r}".format(dt)) from None
        if pd.isna(ts):
            raise ValueError("cannot convert a missing date (NaT) to an integer")
        year, month, day = ts.year, ts.month, ts.day
    if not isinstance(year, int):  # NaT passes as a datetime with NaN fields
        raise ValueError("cannot convert a missing date (NaT) to an integer")
    return (year * 10000 + month * 100 + day) * 1000000


def convert_int_to_date(d_int):
    """YYYYMMDD -> datetime at midnight of that day; NaN -> None."""
    if _is_nan(d_int):
        return None
    what = "YYYYMMDD date"
    n = _to_int(d_int, what)
    year, month, day = _date_parts(n)
    return _build(d_int, what, year, month, day)
