"""BarObject: the bar view over a numpy row or a dictionary record, and its
queries through the data proxy."""
import copy
import datetime
import math
import pickle

import numpy as np
import pytest

import korvat.model.bar as bar_module
from korvat.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from korvat.execution_context import ExecutionContext
from korvat.model.bar import NAMES, NANDict, BarObject

DAY_BAR = np.dtype([
    ("datetime", "<u8"), ("open", "<f8"), ("close", "<f8"), ("high", "<f8"),
    ("low", "<f8"), ("volume", "<f8"), ("total_turnover", "<f8"),
    ("limit_up", "<f8"), ("limit_down", "<f8"),
])


class Inst:
    """A picklable stand-in for an Instrument."""

    def __init__(self, order_book_id="000001.XSHE", symbol="AB", type="CS",
                 underlying_symbol=None):
        self.order_book_id = order_book_id
        self.symbol = symbol
        self.type = type
        self.underlying_symbol = underlying_symbol


def day_bars(n=3):
    a = np.zeros(n, dtype=DAY_BAR)
    a["datetime"] = 20170103150000
    a["open"] = [10.0, 11.0, 12.0][:n]
    a["close"] = [10.5, 11.5, 12.5][:n]
    a["high"] = 13.0
    a["low"] = 9.0
    a["volume"] = [100.0, 0.0, 5.0][:n]
    a["total_turnover"] = 1000.0
    a["limit_up"] = 13.75
    a["limit_down"] = 11.25
    return a


@pytest.fixture
def inst():
    return Inst()


# ------------------------------------------------------------ module tables

def test_module_tables():
    assert NAMES == ["open", "close", "low", "high", "settlement", "limit_up", "limit_down",
                     "volume", "total_turnover", "discount_rate", "acc_net_value",
                     "unit_net_value", "open_interest", "basis_spread", "prev_settlement",
                     "datetime"]
    assert list(NANDict) == NAMES
    assert all(v is np.nan for v in NANDict.values())
    assert "prev_close" not in NANDict
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert list(BarObject.INDEX_MAP) == ["IF", "IH", "IC"]
    assert BarObject.__bases__ == (object,)
    assert BarObject.__module__ == "korvat.model.bar"
    assert isinstance(vars(BarObject)["close"], property)


def test_constructor_sets_fields_and_copies_nothing(inst):
    row = day_bars()[0]
    b = BarObject(inst, row)
    assert b.__dict__ == {"_dt": None, "_data": row, "_prev_close": None,
                          "_prev_settlement": None, "_basis_spread": None, "_instrument": inst}
    assert b["_data"] is row and b["_instrument"] is inst and b["_prev_close"] is None
    assert BarObject(instrument=inst, data=None, dt=5)._data is NANDict
    with pytest.raises(TypeError):
        BarObject(inst)
    with pytest.raises(TypeError):
        BarObject(inst, row, None, 1)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), (("dt",), {}), ((), {"dt": "dt"}), ((None,), {}),
])
def test_class_call_and_init_give_the_same_bar(inst, args, kwargs):
    row = day_bars()[0]

    class Sub(BarObject):
        pass

    made = BarObject(inst, row, *args, **kwargs)
    initialised = Sub(inst, row, *args, **kwargs)
    again = BarObject(inst, None)
    again.__init__(inst, row, *args, **kwargs)
    for b in (initialised, again):
        assert list(b.__dict__.items()) == list(made.__dict__.items())
    assert type(made) is BarObject and type(initialised) is Sub
    assert BarObject(inst, None, *args, **kwargs)._data is NANDict


@pytest.mark.parametrize("call, message", [
    (lambda: BarObject(Inst()), r"__init__\(\) missing 1 required positional argument: 'data'"),
    (lambda: BarObject(), r"missing 2 required positional arguments: 'instrument', 'data'"),
    (lambda: BarObject(Inst(), None, None, 1), r"takes 4 positional arguments but 5 were given"),
    (lambda: BarObject(Inst(), None, when=1), r"unexpected keyword argument 'when'"),
    (lambda: BarObject(Inst(), None, data=1), r"multiple values for argument 'data'"),
    (lambda: BarObject(Inst(), None).mavg(), r"mavg\(\) missing 1 required positional argument: 'intervals'"),
    (lambda: BarObject(Inst(), None).vwap(1, "1d", 3), r"vwap\(\) takes 3 positional arguments but 4"),
    (lambda: BarObject(Inst(), None).vwap(1, freq="1d"), r"unexpected keyword argument 'freq'"),
])
def test_argument_errors_read_like_the_interpreters(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ------------------------------------------------------- record properties

RECORD_PROPERTIES = ["open", "close", "low", "high", "volume", "total_turnover"]


@pytest.mark.parametrize("name", RECORD_PROPERTIES)
def test_numpy_row_property_is_the_rows_own_field(inst, name):
    row = day_bars()[1]
    value = getattr(BarObject(inst, row), name)
    assert type(value) is type(row[name]) and value == row[name]


def test_reads_the_record_again_on_every_access(inst):
    bars = day_bars()
    b = BarObject(inst, bars[0])
    assert b.close == 10.5
    bars["close"][0] = 99.0
    assert b.close == 99.0
    standalone = bars.copy()[2].copy()
    b2 = BarObject(inst, standalone)
    standalone["close"] = 1.25
    assert b2.close == 1.25
    d = {"close": 1.0}
    b3 = BarObject(inst, d)
    d["close"] = 2.0
    assert b3.close == 2.0


def test_replacing_the_record_is_seen(inst):
    bars = day_bars()
    b = BarObject(inst, bars[0])
    assert b.close == 10.5
    b.__dict__["_data"] = bars[2]
    assert b.close == 12.5
    b.__dict__["_data"] = {"close": "x"}
    assert b.close == "x"
    b.__init__(inst, bars[1])
    assert b.close == 11.5


def test_dictionary_record_returns_the_stored_object(inst):
    marker = object()
    rec = {"open": marker, "close": 10.5, "volume": 3}
    b = BarObject(inst, rec)
    assert b.open is marker and b.last == 10.5 and b.volume == 3


@pytest.mark.parametrize("record, error", [
    ({"close": 1.0}, KeyError),
    (day_bars()[0], ValueError),
])
def test_missing_field_raises_the_records_own_error(inst, record, error):
    b = BarObject(inst, record)
    for name in ("open_interest", "settlement", "discount_rate", "acc_net_value",
                 "unit_net_value"):
        with pytest.raises(error):
            getattr(b, name)
    # the limits alone answer NaN
    bl = BarObject(inst, {"close": 1.0} if error is KeyError else
                   np.zeros(1, [("close", "<f8")])[0])
    assert math.isnan(bl.limit_up) and math.isnan(bl.limit_down)


def test_nan_bar(inst):
    b = BarObject(inst, None, datetime.datetime(2017, 1, 3))
    for name in ("open", "close", "high", "low", "volume", "settlement", "open_interest",
                 "total_turnover", "discount_rate", "acc_net_value", "unit_net_value"):
        assert math.isnan(getattr(b, name)), name
    assert b.isnan is np.True_
    assert not b.is_trading
    assert math.isnan(b.limit_up) and math.isnan(b.limit_down)
    assert b._bar_status is BAR_STATUS.ERROR
    assert repr(b) == ("Bar(symbol: 'AB', order_book_id: '000001.XSHE', "
                       "datetime: datetime.datetime(2017, 1, 3, 0, 0), "
                       "error: 'DATA UNAVAILABLE' NaN BAR)")


def test_properties_are_read_only(inst):
    b = BarObject(inst, day_bars()[0])
    for name in ("close", "last", "limit_up", "datetime", "prev_close", "suspended"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1.0)


def test_instrument_properties(inst):
    b = BarObject(inst, None)
    assert b.instrument is inst and b.order_book_id == "000001.XSHE" and b.symbol == "AB"


# ---------------------------------------------------- limits and bar status

@pytest.mark.parametrize("close, up, down, expected", [
    (13.75, 13.75, 11.25, BAR_STATUS.LIMIT_UP),
    (14.0, 13.75, 11.25, BAR_STATUS.LIMIT_UP),
    (11.25, 13.75, 11.25, BAR_STATUS.LIMIT_DOWN),
    (12.0, 13.75, 11.25, BAR_STATUS.NORMAL),
    (12.0, 13.75, 0.0, BAR_STATUS.NORMAL),        # no lower limit: never LIMIT_DOWN
    (1.0, 13.75, 0.0, BAR_STATUS.NORMAL),
    (12.0, 0.0, 11.25, BAR_STATUS.ERROR),         # no upper limit
    (12.0, 12.0, 12.0, BAR_STATUS.LIMIT_UP),      # both limits: LIMIT_UP wins
    (float("nan"), 13.75, 11.25, BAR_STATUS.ERROR),
])
@pytest.mark.parametrize("as_numpy", [True, False])
def test_bar_status(inst, close, up, down, expected, as_numpy):
    rec = {"close": close, "limit_up": up, "limit_down": down}
    if as_numpy:
        row = day_bars(1)[0]
        for k, v in rec.items():
            row[k] = v
        rec = row
    assert BarObject(inst, rec)._bar_status is expected


@pytest.mark.parametrize("stored, reads_nan", [(0, True), (0.0, True), (10.5, False),
                                                (float("nan"), True)])
def test_limit_of_zero_reads_nan(inst, stored, reads_nan):
    b = BarObject(inst, {"limit_up": stored, "limit_down": stored})
    for value in (b.limit_up, b.limit_down):
        assert math.isnan(value) if reads_nan else value is stored
    row = day_bars(1)[0]
    row["limit_up"] = stored
    assert math.isnan(BarObject(inst, row).limit_up) == reads_nan


@pytest.mark.parametrize("volume, trading", [(0, False), (1, True), (float("nan"), False)])
def test_is_trading(inst, volume, trading):
    row = day_bars(1)[0]
    row["volume"] = volume
    assert BarObject(inst, row).is_trading is (np.True_ if trading else np.False_)
    assert BarObject(inst, {"volume": volume}).is_trading is trading


# ------------------------------------------------------------ time and text

def test_datetime_given_wins_else_converted_at_every_access(inst, monkeypatch):
    row = day_bars()[0]
    given = datetime.datetime(2020, 5, 6, 7, 8)
    assert BarObject(inst, row, given).datetime is given
    calls = []

    def convert(value):
        calls.append(value)
        return ("converted", int(value))

    monkeypatch.setattr(bar_module, "convert_int_to_datetime", convert)
    b = BarObject(inst, row)
    assert b.datetime == ("converted", 20170103150000)
    assert b.datetime == ("converted", 20170103150000)
    assert len(calls) == 2 and type(calls[0]) is np.uint64


def test_text_forms(inst):
    rec = {"open": 10.0, "datetime": 20170103150000, "close": 10.5}
    assert repr(BarObject(inst, rec)) == (
        "Bar(symbol: 'AB', order_book_id: '000001.XSHE', "
        "datetime: datetime.datetime(2017, 1, 3, 15, 0), open: 10.0, close: 10.5)")
    text = repr(BarObject(inst, day_bars()[0]))
    assert text.startswith("Bar(symbol: 'AB', order_book_id: '000001.XSHE', "
                           "datetime: datetime.datetime(2017, 1, 3, 15, 0), open: 10.0, close: 10.5, ")
    assert text.endswith("limit_up: 13.75, limit_down: 11.25)")
    assert text.count("datetime: ") == 1


def test_item_access_reads_the_instance_dictionary(inst):
    b = BarObject(inst, day_bars()[0])
    with pytest.raises(KeyError):
        b["close"]
    b.note = "mine"
    assert b["note"] == "mine"


def test_subclass_overrides_are_used(inst):
    class Shifted(BarObject):
        @property
        def close(self):
            return 13.75

    class Replayed(BarObject):
        def __getattribute__(self, name):
            if name == "_data":
                return {"close": 7.5}
            return super().__getattribute__(name)

    b = Shifted(inst, {"close": 1.0, "limit_up": 13.75, "limit_down": 1.0})
    assert b.last == 13.75
    assert b._bar_status is BAR_STATUS.LIMIT_UP
    assert Replayed(inst, {"close": 1.0}).close == 7.5   # its own attribute access


# ------------------------------------------------------------------ pickle

@pytest.mark.parametrize("record", [day_bars()[1], {"close": 3.0, "volume": 1.0}, None])
def test_pickle_round_trip(inst, record):
    b = BarObject(inst, record, datetime.datetime(2017, 1, 3))
    b.close  # warm the read cache
    for clone in (pickle.loads(pickle.dumps(b)), copy.deepcopy(b)):
        assert type(clone) is BarObject
        assert clone.__dict__.keys() == b.__dict__.keys()
        assert clone.datetime == b.datetime and clone.order_book_id == "000001.XSHE"
        assert np.isnan(clone.close) if record is None else (
            clone.close == b.close and type(clone.close) is type(b.close))


# --------------------------------------------------- queries through the data proxy

class FakeProxy:
    def __init__(self):
        self.calls = []
        self.prev_close = 9.5
        self.prev_settlement = 8.5
        self.index_bar = None
        self.suspended = False
        self.history = None

    def get_prev_close(self, order_book_id, trading_dt):
        self.calls.append(("get_prev_close", order_book_id, trading_dt))
        return self.prev_close

    def get_prev_settlement(self, order_book_id, trading_dt):
        self.calls.append(("get_prev_settlement", order_book_id, trading_dt))
        return self.prev_settlement

    def get_bar(self, order_book_id, dt, frequency):
        self.calls.append(("get_bar", order_book_id, dt, frequency))
        return self.index_bar

    def is_suspended(self, order_book_id, date):
        self.calls.append(("is_suspended", order_book_id, date))
        return self.suspended

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return datetime.date(2017, 1, 2)

    def fast_history(self, order_book_id, bar_count, frequency, fields, dt):
        self.calls.append(("fast_history", order_book_id, bar_count, frequency, fields, dt))
        return self.history


CAL_DT = datetime.datetime(2017, 1, 3, 10, 31)
TRADING_DT = datetime.datetime(2017, 1, 3, 10, 31)


@pytest.fixture
def proxy(env):
    p = FakeProxy()
    env.data_proxy = p
    env.calendar_dt = CAL_DT
    env.trading_dt = TRADING_DT
    return p


@pytest.mark.parametrize("name, query, stored", [
    ("prev_close", "get_prev_close", "_prev_close"),
    ("prev_settlement", "get_prev_settlement", "_prev_settlement"),
])
def test_previous_values_from_record_or_one_query(inst, proxy, env, name, query, stored):
    b = BarObject(inst, {name: 7.0})
    assert getattr(b, name) == 7.0 and b[stored] is None and proxy.calls == []

    b = BarObject(inst, day_bars()[0])
    first = getattr(b, name)
    env.trading_dt = datetime.datetime(2030, 1, 1)
    assert getattr(b, name) == first and b[stored] == first
    assert proxy.calls == [(query, "000001.XSHE", TRADING_DT)]


def test_a_query_answering_none_is_asked_again(inst, proxy):
    proxy.prev_close = None
    b = BarObject(inst, {"close": 1.0})
    assert b.prev_close is None and b.prev_close is None
    assert len(proxy.calls) == 2


def test_nan_bar_previous_values(inst, proxy):
    b = BarObject(inst, None)
    assert math.isnan(b.prev_settlement)
    assert b.prev_close == 9.5
    assert [c[0] for c in proxy.calls] == ["get_prev_close"]


@pytest.mark.parametrize("instrument, run_type", [
    (Inst(type="CS"), RUN_TYPE.PAPER_TRADING),
    (Inst(type="CS"), RUN_TYPE.BACKTEST),
    (Inst(type="Future", underlying_symbol="IF"), RUN_TYPE.BACKTEST),
])
def test_basis_spread_outside_its_case_raises_the_record_error(proxy, env, instrument, run_type):
    env.config.base.run_type = run_type
    with pytest.raises(KeyError):
        BarObject(instrument, {"close": 1.0}).basis_spread
    with pytest.raises(ValueError):
        BarObject(instrument, day_bars()[0]).basis_spread
    assert proxy.calls == []


def test_basis_spread_of_index_future_in_paper_trading(proxy, env):
    env.config.base.run_type = RUN_TYPE.PAPER_TRADING
    proxy.index_bar = BarObject(Inst("000300.XSHG"), {"close": 3000.0})
    b = BarObject(Inst("IF1701", type="Future", underlying_symbol="IF"), {"close": 3012.5})
    assert b.basis_spread == 12.5
    proxy.index_bar = BarObject(Inst("000300.XSHG"), {"close": 1.0})
    assert b.basis_spread == 12.5 and b["_basis_spread"] == 12.5
    assert proxy.calls == [("get_bar", "000300.XSHG", None, "1m")]
    # the record's own field wins
    assert BarObject(Inst(type="Future"), {"basis_spread": 4.0}).basis_spread == 4.0


def test_basis_spread_of_other_future_in_paper_trading_is_nan(proxy, env):
    env.config.base.run_type = RUN_TYPE.PAPER_TRADING
    b = BarObject(Inst("CU1701", type="Future", underlying_symbol="CU"), {"close": 1.0})
    assert math.isnan(b.basis_spread) and math.isnan(b["_basis_spread"])
    assert proxy.calls == []


def test_basis_spread_without_index_bar_fails_and_asks_again(proxy, env):
    env.config.base.run_type = RUN_TYPE.PAPER_TRADING
    b = BarObject(Inst("IC1701", type="Future", underlying_symbol="IC"), {"close": 1.0})
    with pytest.raises(AttributeError):
        b.basis_spread
    assert b["_basis_spread"] is None
    proxy.index_bar = BarObject(Inst("000905.XSHG"), {"close": 0.5})
    assert b.basis_spread == 0.5
    assert [c[1] for c in proxy.calls] == ["000905.XSHG", "000905.XSHG"]


def test_suspended(inst, proxy):
    assert BarObject(inst, None).suspended is True
    assert proxy.calls == []
    proxy.suspended = "answer"
    b = BarObject(inst, day_bars()[0], datetime.datetime(2001, 1, 1))
    assert b.suspended == "answer"
    assert proxy.calls == [("is_suspended", "000001.XSHE", 20170103)]
    assert type(proxy.calls[0][2]) is int


@pytest.mark.parametrize("close_type", ["<f8", "<f4", "<f2", ">f8"])
@pytest.mark.parametrize("change", ["write", "new row", "new dict"])
def test_suspended_reads_the_close_as_it_is_now(inst, proxy, close_type, change):
    # The row is bound by an earlier read; suspended then sees the close
    # as it is at its own call, not as it was at that read.
    a = np.zeros(2, dtype=[("datetime", "<u8"), ("close", close_type)])
    a["datetime"] = 20170103150000
    a["close"] = [1.5, np.nan]
    b = BarObject(inst, a[0])
    assert not b.isnan
    proxy.suspended = "answer"
    assert b.suspended == "answer"
    if change == "write":
        a["close"][0] = np.nan
    elif change == "new row":
        b._data = a[1]
    else:
        b._data = {"close": np.nan, "datetime": 20170103150000}
    calls = len(proxy.calls)
    assert b.suspended is True
    assert len(proxy.calls) == calls


@pytest.mark.parametrize("time_type, time, day", [
    ("<u8", 20170103150000, 20170103),
    (">u8", 20170103150000, 20170103),
    ("<i8", 20170104093000, 20170104),
    ("<u8", 2**64 - 1, (2**64 - 1) // 1000000),   # past int64: read as Python reads it
    ("<f8", 20170105150000.0, 20170105),
])
def test_suspended_asks_for_the_day_of_the_bound_row(inst, proxy, time_type, time, day):
    # The row is bound by the isnan read; suspended asks for the day of the
    # row's time as it is at its own call, as a plain int.
    a = np.zeros(2, dtype=[("datetime", time_type), ("close", "<f8")])
    a["datetime"] = [time, 20180102150000]
    a["close"] = 1.5
    b = BarObject(inst, a[0])
    assert not b.isnan
    proxy.suspended = "answer"
    assert b.suspended == "answer"
    b._data = a[1]
    assert not b.isnan
    assert b.suspended == "answer"
    assert proxy.calls[-2:] == [("is_suspended", "000001.XSHE", day),
                                ("is_suspended", "000001.XSHE", 20180102)]
    assert all(type(c[2]) is int for c in proxy.calls[-2:])


def closes(values, volumes=None):
    if volumes is None:
        return np.array(values, dtype=float)
    a = np.zeros(len(values), dtype=[("close", "<f8"), ("volume", "<f8")])
    a["close"], a["volume"] = values, volumes
    return a


@pytest.mark.parametrize("run_frequency, phase, frequency, expected_frequency, ends_before", [
    ("1d", EXECUTION_PHASE.ON_BAR, "1d", "1d", False),
    ("1d", EXECUTION_PHASE.ON_BAR, "day", "1d", False),
    ("1d", EXECUTION_PHASE.BEFORE_TRADING, "1d", "1d", True),
    ("1m", EXECUTION_PHASE.ON_BAR, "1d", "1d", True),
    ("1m", EXECUTION_PHASE.ON_BAR, "1m", "1m", False),
    ("1m", EXECUTION_PHASE.ON_BAR, "minute", "1m", False),
    ("1m", EXECUTION_PHASE.BEFORE_TRADING, "1m", "1m", True),
])
def test_mavg_history_end_and_frequency(inst, proxy, env, run_frequency, phase, frequency,
                                        expected_frequency, ends_before):
    env.config.base.frequency = run_frequency
    proxy.history = closes([1.0, 2.0, 6.0])
    with ExecutionContext(phase):
        assert BarObject(inst, None).mavg(3, frequency) == 3.0
    end = datetime.date(2017, 1, 2) if ends_before else CAL_DT
    assert proxy.calls[-1] == ("fast_history", "000001.XSHE", 3, expected_frequency, "close", end)
    if ends_before:
        assert proxy.calls[0] == ("get_previous_trading_date", datetime.date(2017, 1, 3))


def test_mavg_defaults_and_keywords(inst, proxy):
    proxy.history = closes([2.0, 4.0])
    b = BarObject(inst, None)
    assert b.mavg(2) == 3.0 and b.mavg(intervals=2, frequency="1d") == 3.0
    assert proxy.calls[0][3] == "1d"
    with pytest.raises(TypeError):
        b.mavg()
    with pytest.raises(TypeError):
        b.vwap(1, "1d", 3)


def test_vwap(inst, proxy):
    b = BarObject(inst, None)
    proxy.history = closes([10.0, 20.0], [1.0, 3.0])
    assert b.vwap(2) == pytest.approx(17.5)
    assert proxy.calls[-1][4] == ["close", "volume"]
    proxy.history = closes([10.0, 20.0], [0.0, 0.0])
    result = b.vwap(2)
    assert result == 0 and type(result) is int
    proxy.history = closes([], [])
    assert b.vwap(5) == 0 and type(b.vwap(5)) is int
