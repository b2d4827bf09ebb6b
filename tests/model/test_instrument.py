"""Instrument records and the sector and industry code tables."""
import datetime as dt
import pickle

import pytest

from korvat.environment import Environment
from korvat.model import instrument as instrument_module
from korvat.model.instrument import (
    IndustryCode,
    IndustryCodeItem,
    Instrument,
    SectorCode,
    SectorCodeItem,
)


@pytest.fixture
def clock():
    """A fresh environment whose clocks a test sets with clock(calendar, trading)."""
    env = Environment()

    def set_clock(calendar_dt=None, trading_dt=None):
        env.calendar_dt = calendar_dt
        env.trading_dt = trading_dt if trading_dt is not None else calendar_dt
        return env

    return set_clock


def stock(**extra):
    rec = {"order_book_id": "000001.XSHE", "symbol": "AB", "type": "CS",
           "listed_date": "2005-01-04", "de_listed_date": "2010-06-30"}
    rec.update(extra)
    return rec


def future(order_book_id="IF1701", maturity="2017-01-20"):
    return {"order_book_id": order_book_id, "type": "Future", "underlying_symbol": "IF",
            "listed_date": "2016-05-23", "de_listed_date": "2017-01-20",
            "maturity_date": maturity}


# ------------------------------------------------------------ construction

def test_record_becomes_the_attribute_dictionary_and_dates_convert_in_place():
    rec = stock(maturity_date="2011-02-03")
    inst = Instrument(rec)
    assert inst.__dict__ is rec
    assert rec["listed_date"] == dt.datetime(2005, 1, 4)
    assert rec["de_listed_date"] == dt.datetime(2010, 6, 30)
    assert rec["maturity_date"] == dt.datetime(2011, 2, 3)
    assert list(rec) == ["order_book_id", "symbol", "type", "listed_date", "de_listed_date",
                         "maturity_date"]
    # attributes and the record are one: writes show both ways
    inst.margin_rate = 0.1
    assert rec["margin_rate"] == 0.1
    rec["symbol"] = "CD"
    assert inst.symbol == "CD"
    with pytest.raises(AttributeError):
        inst.fund_type


@pytest.mark.parametrize("key, default", [
    ("listed_date", Instrument.DEFAULT_LISTED_DATE),
    ("de_listed_date", Instrument.DEFAULT_DE_LISTED_DATE),
    ("maturity_date", Instrument.DEFAULT_DE_LISTED_DATE),
])
def test_zero_date_takes_the_default(key, default):
    inst = Instrument({key: "0000-00-00"})
    assert getattr(inst, key) is default


def test_defaults():
    assert Instrument.DEFAULT_LISTED_DATE == dt.datetime(1990, 1, 1)
    assert Instrument.DEFAULT_DE_LISTED_DATE == dt.datetime(2999, 12, 31)
    assert type(Instrument.DEFAULT_LISTED_DATE) is dt.datetime


def test_record_without_dates_is_wrapped_unchanged():
    rec = {"order_book_id": "000300.XSHG", "type": "INDX"}
    Instrument(rec)
    assert rec == {"order_book_id": "000300.XSHG", "type": "INDX"}


def test_wrapping_a_record_twice_fails():
    rec = stock()
    Instrument(rec)
    with pytest.raises(AttributeError):
        Instrument(rec)


@pytest.mark.parametrize("text, expected", [
    ("2005-01-04", dt.datetime(2005, 1, 4)),
    ("2005-1-4", dt.datetime(2005, 1, 4)),
    (" 2005- 01 -04 ", dt.datetime(2005, 1, 4)),
    ("2016-02-29", dt.datetime(2016, 2, 29)),
])
def test_fix_date_reads_year_month_day(text, expected):
    got = Instrument._fix_date(text, None)
    assert got == expected and type(got) is dt.datetime


@pytest.mark.parametrize("text, error", [
    ("2005-01", ValueError),           # too few parts
    ("2005-01-04-01", ValueError),     # too many parts
    ("2005/01/04", ValueError),
    ("2005-ab-04", ValueError),        # not an integer
    ("2005-13-01", ValueError),        # no such month
    ("2015-02-29", ValueError),        # no such day
    ("", ValueError),
    (20050104, AttributeError),        # not a text
    (None, AttributeError),
])
def test_fix_date_rejects_bad_dates(text, error):
    with pytest.raises(error):
        Instrument._fix_date(ds=text, dflt=None)


def test_bad_date_leaves_the_callers_record_unchanged():
    rec = stock(de_listed_date="2010-06-31")
    before = dict(rec)
    with pytest.raises(ValueError):
        Instrument(rec)
    assert rec == before


def test_record_that_is_not_a_dictionary_is_refused():
    with pytest.raises(TypeError):
        Instrument([("order_book_id", "000001.XSHE")])


def test_text_form_lists_the_record_in_its_order():
    inst = Instrument({"order_book_id": "000001.XSHE", "listed_date": "2005-01-04"})
    expected = ("Instrument(order_book_id='000001.XSHE', "
                "listed_date=datetime.datetime(2005, 1, 4, 0, 0))")
    assert repr(inst) == expected
    assert str(inst) == expected

    class Special(Instrument):
        pass

    assert repr(Special({"symbol": "AB"})) == "Special(symbol='AB')"


def test_identity_equality_and_hash():
    a, b = Instrument(stock()), Instrument(stock())
    assert a != b and a == a
    assert len({a: 1, b: 2}) == 2


def test_instrument_pickles():
    inst = Instrument(stock())
    back = pickle.loads(pickle.dumps(inst))
    assert type(back) is Instrument
    assert back.__dict__ == inst.__dict__


# ------------------------------------------------------------ clock questions

@pytest.mark.parametrize("now, expected", [
    (dt.datetime(2005, 1, 3, 23, 59), False),
    (dt.datetime(2005, 1, 4, 0, 0), True),     # listing day from midnight
    (dt.datetime(2008, 5, 5, 9, 31), True),
    (dt.datetime(2010, 6, 30, 0, 0), True),    # de-listing day at midnight only
    (dt.datetime(2010, 6, 30, 9, 31), False),
])
def test_listing(clock, now, expected):
    clock(now)
    assert Instrument(stock()).listing is expected


def test_listing_reads_the_environment_of_the_moment(clock):
    inst = Instrument(stock())
    clock(dt.datetime(2006, 1, 1))
    assert inst.listing is True
    clock(dt.datetime(2011, 1, 1))
    assert inst.listing is False


@pytest.mark.parametrize("trading_day, expected", [
    (dt.datetime(2005, 1, 3, 15), -1),
    (dt.datetime(2005, 1, 4, 15), 0),
    (dt.datetime(2005, 1, 14, 9, 31), 10),
    (dt.datetime(2010, 6, 30, 15), 2003),     # still counted on the de-listing date
    (dt.datetime(2010, 7, 1, 9, 31), -1),
])
def test_days_from_listed(clock, trading_day, expected):
    clock(trading_dt=trading_day)
    assert Instrument(stock()).days_from_listed() == expected


def test_days_from_listed_without_listing_date(clock):
    clock(trading_dt=dt.datetime(2020, 1, 1))
    assert Instrument(stock(listed_date="0000-00-00")).days_from_listed() == -1


@pytest.mark.parametrize("record, trading_day, expected", [
    (stock(), dt.datetime(2017, 1, 1), -1),                       # not a future
    (dict(future(), type="FUTURE"), dt.datetime(2017, 1, 1), -1),
    (future("IF88"), dt.datetime(2017, 1, 1), -1),               # continuous series
    (future("IF99"), dt.datetime(2017, 1, 1), -1),
    (future(), dt.datetime(2017, 1, 20, 14, 0), 0),               # maturity date
    (future(), dt.datetime(2017, 1, 21, 9, 0), -1),
    (future(), dt.datetime(2017, 1, 10, 9, 0), 10),
])
def test_days_to_expire(clock, record, trading_day, expected):
    clock(trading_dt=trading_day)
    assert Instrument(record).days_to_expire() == expected


def test_days_to_expire_asks_no_environment_for_other_types(monkeypatch):
    class NoEnvironment:
        @staticmethod
        def get_instance():
            raise AssertionError("environment asked")

    monkeypatch.setattr(instrument_module, "Environment", NoEnvironment)
    assert Instrument(stock()).days_to_expire() == -1
    assert Instrument(future("IF88")).days_to_expire() == -1


def test_missing_keys_fail_with_attribute_errors(clock):
    clock(dt.datetime(2017, 1, 1))
    inst = Instrument({"order_book_id": "IF1701", "type": "Future"})
    for read in (lambda: inst.listing, inst.days_to_expire,
                 lambda: Instrument({}).enum_type):
        with pytest.raises(AttributeError):
            read()


def test_enum_type_asks_the_host_converter(monkeypatch):
    seen = []
    monkeypatch.setattr(instrument_module, "instrument_type_str2enum",
                        lambda t: seen.append(t) or "member")
    assert Instrument(stock()).enum_type == "member"
    assert seen == ["CS"]


# ------------------------------------------------------------ code tables

def test_sector_table():
    names = [k for k in vars(SectorCode) if not k.startswith("_")]
    assert names == ["Energy", "Materials", "ConsumerDiscretionary", "ConsumerStaples",
                     "HealthCare", "Financials", "InformationTechnology",
                     "TelecommunicationServices", "Utilities", "Industrials"]
    for name in names:
        item = getattr(SectorCode, name)
        assert isinstance(item, SectorCodeItem) and item.name == name
    assert repr(SectorCode.Energy) == "Energy: energy, 能源"
    assert str(SectorCode.ConsumerStaples) == "ConsumerStaples: consumer staples, 必需消费品"


def test_industry_table():
    codes = [k for k in vars(IndustryCode) if not k.startswith("_")]
    assert len(codes) == 90
    assert [int(c[1:]) for c in codes] == list(range(1, 91))
    assert [c[0] for c in codes] == sorted(c[0] for c in codes)
    assert {c[0] for c in codes} == set("ABCDEFGHIJKLMNOPQRS")
    for code in codes:
        item = getattr(IndustryCode, code)
        assert isinstance(item, IndustryCodeItem) and item.code == code
    assert repr(IndustryCode.A01) == "A01:农业"
    assert IndustryCode.C39.name == "计算机、通信和其他电子设备制造业"
    assert IndustryCode.S90.name == "综合"


def test_items_compare_by_identity_and_are_read_only():
    assert SectorCode.Energy is SectorCode.Energy
    twin = SectorCodeItem("能源", "energy", "Energy")
    assert twin != SectorCode.Energy
    assert vars(twin) == {"_SectorCodeItem__cn": "能源", "_SectorCodeItem__en": "energy",
                          "_SectorCodeItem__name": "Energy"}
    item = IndustryCodeItem(code="X01", name="test")
    for obj, attr in [(twin, "name"), (twin, "cn"), (twin, "en"), (item, "code"), (item, "name")]:
        before = getattr(obj, attr)
        with pytest.raises(AttributeError):
            setattr(obj, attr, "changed")
        assert getattr(obj, attr) == before
