"""The engine's loggers: "{}" formatting on top of the logging module."""
import datetime
import logging
import re

import pytest

from korvat.utils.logger import system_log, user_log, user_system_log


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="korvat")
    return caplog


@pytest.mark.parametrize("call, args, level, text", [
    ("info", ("ready text",), logging.INFO, "ready text"),
    ("warn", ("{} is no longer used.", "x.y"), logging.WARNING, "x.y is no longer used."),
    ("warning", ("{} and {}", 1, [2]), logging.WARNING, "1 and [2]"),
    ("error", ("failed: {}", KeyError("k")), logging.ERROR, "failed: 'k'"),
    ("debug", (ValueError("boom"),), logging.DEBUG, "boom"),
    ("info", ("100% done",), logging.INFO, "100% done"),
    ("info", ("{} {}", "only one"), logging.INFO, "{} {} 'only one'"),
])
def test_messages_are_formatted_with_their_values(records, call, args, level, text):
    getattr(system_log, call)(*args)
    (record,) = records.records
    assert (record.levelno, record.getMessage(), record.name) == (level, text, "korvat.system")


def test_exception_records_the_active_traceback(records):
    try:
        raise RuntimeError("inner failure")
    except RuntimeError as exc:
        system_log.exception(exc)
    (record,) = records.records
    assert record.levelno == logging.ERROR
    assert record.exc_info[0] is RuntimeError
    assert "inner failure" in records.text and "Traceback" in records.text


def test_loggers_are_distinct(records):
    user_log.info("from strategy")
    user_system_log.warn("for the user")
    assert [r.name for r in records.records] == ["korvat.user", "korvat.user_system"]


def test_record_points_at_the_caller(records):
    user_log.info("here")
    assert records.records[0].filename == "test_logger.py"


# the standard stamp of the wall clock, with its milliseconds
WALL_CLOCK = r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] "


@pytest.mark.parametrize("calendar_dt, stamp", [
    # in a run: the date-time of the bar being run, not the wall clock
    (datetime.datetime(2016, 1, 5, 15), re.escape("[2016-01-05 15:00:00] ")),
    # outside a run: the wall clock
    (None, WALL_CLOCK),
])
def test_lines_for_the_strategy_carry_the_run_clock(records, env, calendar_dt, stamp):
    env.calendar_dt = calendar_dt
    user_log.info("bar")
    user_system_log.warn("note")
    system_log.info("engine")
    (handler,) = logging.getLogger("korvat").handlers
    user, user_system, system = [handler.format(r) for r in records.records]
    assert re.fullmatch(stamp + "INFO korvat.user: bar", user)
    assert re.fullmatch(stamp + "WARNING korvat.user_system: note", user_system)
    # the engine's own diagnostics keep the wall clock
    assert re.fullmatch(WALL_CLOCK + "INFO korvat.system: engine", system)
