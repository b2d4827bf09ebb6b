"""The engine's loggers: "{}" formatting on top of the logging module."""
import logging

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
