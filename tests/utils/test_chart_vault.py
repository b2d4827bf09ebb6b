"""The store of user plot series."""
import datetime as dt

from korvat.utils.chart_vault import ChartVault

T1 = dt.datetime(2024, 1, 2, 15)
T2 = dt.datetime(2024, 1, 3, 15)


def test_new_store_is_empty():
    assert dict(ChartVault().get_plots()) == {}


def test_points_keep_their_order_and_a_later_value_replaces():
    vault = ChartVault()
    assert vault.add_plot(T2, "ma", 1.5) is None
    vault.add_plot(T1, "ma", 2.5)
    vault.add_plot(T1, "close", 10)
    vault.add_plot(T2, "ma", 3.5)           # same time: replaced in place
    plots = vault.get_plots()
    assert list(plots) == ["ma", "close"]
    assert list(plots["ma"].items()) == [(T2, 3.5), (T1, 2.5)]
    assert plots["close"] == {T1: 10}


def test_get_plots_is_the_live_store():
    vault = ChartVault()
    plots = vault.get_plots()
    vault.add_plot(T1, "ma", 1.0)
    assert plots["ma"] == {T1: 1.0}
    assert plots["missing"] == {}
    assert "missing" in vault.get_plots()
    assert vault.get_plots() is plots


def test_any_hashable_keys_and_separate_stores():
    a, b = ChartVault(), ChartVault()
    a.add_plot(20240102, ("pair", 1), None)
    assert a.get_plots()[("pair", 1)] == {20240102: None}
    assert dict(b.get_plots()) == {}
    assert ChartVault.__module__ == "korvat.utils.chart_vault"
