"""Field converters: rules, the five day-bar converters, and conversion
checked bit for bit against numpy's own multiply and round."""
import collections.abc

import numpy as np
import pytest

from korvat.data import converter
from korvat.data.converter import (Converter, FundDayBarConverter, FutureDayBarConverter,
                                   IndexBarConverter, PublicFundDayBarConverter, Rule,
                                   StockBarConverter)

CONVERTERS = {
    "stock": StockBarConverter,
    "index": IndexBarConverter,
    "future": FutureDayBarConverter,
    "fund": FundDayBarConverter,
    "public_fund": PublicFundDayBarConverter,
}


def numpy_convert(rule, data):
    product = data * rule.multiplier
    return np.round(product, rule.round) if rule.round else product


def same(a, b):
    """Same type, element type, shape and bits."""
    assert type(a) is type(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()


@pytest.mark.parametrize("kind, field, stored, expected", [
    # A close of 16384 keeps the decimals of its kind.
    ("stock", "close", 16384, 1.64),
    ("index", "close", 16384, 1.64),
    ("future", "close", 16384, 1.638),
    ("fund", "close", 16384, 1.638),
    ("public_fund", "close", 16384, 1.6384),
    # Funds keep four decimals on their limit prices, three on open/close.
    ("fund", "limit_up", 16384, 1.6384),
    ("future", "limit_down", 16384, 1.638),
    ("future", "settlement", 16384, 1.638),
    ("future", "basis_spread", -12345, -1.2345),
    ("fund", "discount_rate", 107, 0.0107),
    ("stock", "open", 987, 0.1),
    ("public_fund", "unit_net_value", 987, 0.0987),
    ("stock", "high", 0, 0.0),
])
def test_prices_are_scaled_and_rounded_to_their_kind(kind, field, stored, expected):
    for dtype in (np.int32, np.int64):
        out = CONVERTERS[kind].convert(field, np.array([stored, stored], dtype=dtype))
        assert out.dtype == np.float64
        assert out.tolist() == [expected, expected]
    assert CONVERTERS[kind].field_type(field, np.dtype(np.int32)) is converter.float64


@pytest.mark.parametrize("kind, field", [
    ("public_fund", "volume"),      # no volume rule for public funds
    ("index", "limit_up"),          # indexes have no limit prices
    ("stock", "settlement"),
    ("stock", "total_turnover"),
    ("future", "open_interest"),
])
def test_a_field_without_a_rule_passes_through(kind, field):
    data = np.array([16384, 7], dtype=np.uint32)
    assert CONVERTERS[kind].convert(field, data) is data
    dt = object()
    assert CONVERTERS[kind].field_type(field, dt) is dt


def test_volume_keeps_its_integers_but_is_float64_in_a_record():
    data = np.array([3, 5, 2**40], dtype=np.int64)
    out = StockBarConverter.convert("volume", data)
    assert out is not data and out.dtype == np.int64 and out.tolist() == data.tolist()
    assert StockBarConverter.field_type("volume", data.dtype) is converter.float64


def test_converters_are_distinct_and_share_one_float64():
    rules = [c._rules for c in CONVERTERS.values()]
    assert len({id(c) for c in CONVERTERS.values()}) == 5
    assert len({id(r) for r in rules}) == 5
    assert converter.float64 == np.dtype("float64")
    assert all(rule.dtype is converter.float64 for r in rules for rule in r.values())
    assert Rule._fields == ("dtype", "multiplier", "round")


DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
          np.bool_, np.float64, np.float32]


def random_column(rng, dtype, n=517):
    if dtype is np.bool_:
        return rng.integers(0, 2, n).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        return (rng.normal(0, 1e5, n) * rng.choice([1, 1e-3, 1e9], n)).astype(dtype)
    info = np.iinfo(dtype)
    values = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    # plenty of ordinary stored prices beside the extremes
    values[::3] = rng.integers(max(info.min, -10**6), min(info.max, 10**7), len(values[::3]))
    return values


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("multiplier, decimals", [
    (0.0001, 2), (0.0001, 3), (0.0001, 4), (0.0001, 0), (0.0001, None), (0.125, 2),
    (0.5, 0), (0.001, 22), (3.7, 1), (-0.0001, 3), (0.0001, -1), (0.0001, 30),
])
def test_conversion_is_bit_identical_to_numpy(dtype, multiplier, decimals):
    rng = np.random.default_rng(abs(hash((np.dtype(dtype).name, multiplier, decimals))) % 2**32)
    rule = Rule(converter.float64, multiplier, decimals)
    conv = Converter({"x": rule})
    data = random_column(rng, dtype)
    for column in (data, data[::-2], data[5:6], data[:0]):
        with np.errstate(all="ignore"):
            expected = numpy_convert(rule, column)
            same(conv.convert("x", column), expected)


def test_rounding_halves_go_to_the_even_neighbour():
    conv = Converter({"x": Rule(converter.float64, 0.125, 2)})
    # 0.125, 0.375, 0.625, 0.875 are exact halves at two decimals
    out = conv.convert("x", np.array([1, 3, 5, 7, -1, -3], dtype=np.int64))
    assert out.tolist() == [0.12, 0.38, 0.62, 0.88, -0.12, -0.38]


def test_the_bare_product_is_cleaned_by_the_rounding():
    stored = np.array([107], dtype=np.int32)
    assert (stored * 0.0001)[0] != 0.0107
    assert FundDayBarConverter.convert("acc_net_value", stored)[0] == 0.0107


@pytest.mark.parametrize("data", [
    np.arange(12, dtype=np.int64).reshape(3, 4),                 # two dimensions
    np.ma.array([100, 200, 300], mask=[0, 1, 0]),               # an ndarray subclass
    np.array([16384, 7], dtype=np.float32),                     # float32 stays float32
    np.array([16384, 7], dtype=">i4"),                          # stored big-endian
    np.array([1 + 2j, 3], dtype=np.complex128),
], ids=["2d", "masked", "float32", "big-endian", "complex"])
def test_other_arrays_go_through_numpy(data):
    out = StockBarConverter.convert("close", data)
    expected = np.round(data * 0.0001, 2)
    assert type(out) is type(expected) and out.dtype == expected.dtype
    np.testing.assert_array_equal(np.ma.getdata(out), np.ma.getdata(expected))
    if isinstance(expected, np.ma.MaskedArray):
        assert out.mask.tolist() == expected.mask.tolist()


@pytest.mark.parametrize("data", [
    np.array([16384, 7], dtype="m8[s]"),
    np.array(["2020-01-01", "2021-06-30"], dtype="M8[D]"),
], ids=["timedelta64", "datetime64"])
@pytest.mark.parametrize("rule", [Rule(np.float64, 0.5, None), Rule(np.float64, 0.0001, 2)],
                         ids=["scaled", "rounded"])
def test_columns_without_a_buffer_go_through_numpy(data, rule):
    # numpy offers no buffer for these kinds: the answer, or the error, is
    # numpy's own.
    conv = Converter({"x": rule})
    try:
        expected = numpy_convert(rule, data)
    except TypeError as e:
        with pytest.raises(type(e)):
            conv.convert("x", data)
    else:
        same(conv.convert("x", data), expected)


class Rules(collections.abc.Mapping):
    """A mapping of rules that is not a dict."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, key):
        return self.d[key]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


class Duck:
    """A rule of another shape: read by attribute."""
    dtype = np.dtype(np.float32)
    multiplier = 2
    round = 0


def test_rules_are_the_given_mapping_read_at_every_call():
    rules = {"close": Rule(converter.float64, 0.0001, 2)}
    conv = Converter(rules)
    assert conv._rules is rules
    data = np.array([16384], dtype=np.int32)
    assert conv.convert("close", data).tolist() == [1.64]
    rules["close"] = Rule(converter.float64, 0.0001, 4)
    assert conv.convert("close", data).tolist() == [1.6384]
    conv._rules = Rules({"close": Duck()})
    assert conv.convert("close", data).tolist() == [32768]
    assert conv.field_type("close", data.dtype) == np.float32
    assert conv.convert("open", data) is data


def test_subclass_overrides_are_honoured():
    class Doubling(Converter):
        def convert(self, name, data):
            return super().convert(name, data) * 2

    conv = Doubling({"close": Rule(converter.float64, 0.0001, 2)})
    assert conv.convert("close", np.array([16384])).tolist() == [3.28]


class Boom(Exception):
    pass


class Failing(collections.abc.Mapping):
    def __getitem__(self, key):
        raise Boom(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


@pytest.mark.parametrize("conv, name, data, error", [
    (Converter(Failing()), "close", np.array([1]), Boom),                 # look-up error
    (StockBarConverter, ["close"], np.array([1]), TypeError),              # unhashable name
    (StockBarConverter, "close", [1, 2], TypeError),                        # list * float
    (StockBarConverter, "close", "1234", TypeError),
    (Converter({"close": object()}), "close", np.array([1]), AttributeError),
])
def test_errors_other_than_a_missing_rule_reach_the_caller(conv, name, data, error):
    with pytest.raises(error):
        conv.convert(name, data)


def test_arguments_by_keyword():
    data = np.array([16384])
    assert StockBarConverter.convert(name="close", data=data).tolist() == [1.64]
    assert StockBarConverter.field_type(name="nothing", dt=data.dtype) is data.dtype
    assert Converter(rules={})._rules == {}
    with pytest.raises(TypeError):
        StockBarConverter.convert("close")
