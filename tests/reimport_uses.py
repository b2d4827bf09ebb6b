"""What test_module_lifetime.py makes with each compiled module before the
module is imported again: `USES[name](module)` builds objects of the module
and returns a function that uses them again and returns a plain value, the
same before and after the re-import."""
import datetime
import os
import pickle

import numpy as np

BUNDLE = os.environ.get("KV_BUNDLE", "")


def table(name):
    return os.path.join(BUNDLE, name)


def uses_of_core_verbs(m):
    return lambda: (m.to_date("2017-01-03"), callable(m.history_bars))


def uses_of_extra_verbs(m):
    return lambda: (m.order.__name__, callable(m.symbol))


def uses_of_const(m):
    side = m.SIDE.BUY
    return lambda: (side.name, side is m.SIDE["BUY"], [p.name for p in m.EXECUTION_PHASE][:2])


def uses_of_algo_intake(m):
    loader = m.SourceCodeAlgoIntake("def handle_bar(context, bar_dict):\n    pass\n")
    return lambda: sorted(k for k in loader.load({}) if not k.startswith("__"))


def uses_of_algo_state(m):
    state = m.AlgoState()
    state.count = 3
    return lambda: pickle.loads(state.get_state()) and state.count


def uses_of_algo_watchlist(m):
    return lambda: m.AlgoWatchlist.__name__


def uses_of_adjust(m):
    bars = np.zeros(2, dtype=[("datetime", "<u8"), ("close", "<f8")])
    bars["datetime"] = [20240101000000, 20240102000000]
    bars["close"] = [10.0, 10.0]
    rows = np.array([(20240102000000, 2.0)],
                    dtype=[("start_date", "<u8"), ("ex_cum_factor", "<f8")])
    return lambda: m.adjust_bars(bars, rows, ["close"], "post", 20240102000000).tolist()


def uses_of_calendar_vault(m):
    store = m.CalendarVault(table("trading_dates.bcolz"))
    return lambda: len(store.get_trading_calendar())


def uses_of_candle_vault(m):
    from korvat.data.converter import StockBarConverter
    store = m.CandleVault(table("stocks.bcolz"), StockBarConverter)
    return lambda: store.get_bars("000001.XSHE", ["close"])[:3].tolist()


def uses_of_contract_queries(m):
    from types import SimpleNamespace as R
    queries = m.ContractQueries([R(order_book_id="A", symbol="a", type="CS")])
    return lambda: [i.order_book_id for i in queries.instruments(["A"])]


def uses_of_contract_vault(m):
    store = m.ContractVault(table("instruments.pk"))
    return lambda: len(store.get_all_instruments())


def uses_of_converter(m):
    conv = m.StockBarConverter
    return lambda: conv.convert("close", np.array([12340], dtype=np.int64)).tolist()


def uses_of_day_lookup(m):
    store = m.DayLookup(table("suspended_days.bcolz"))
    return lambda: store.contains("000001.XSHE", [20160104])


def uses_of_feed_hub(m):
    hub = m.FeedHub(BUNDLE)
    return lambda: len(hub.get_trading_calendar())


def uses_of_mainland_specs(m):
    return lambda: sorted(m.CN_FUTURE_INFO)[:3]


def uses_of_payout_vault(m):
    store = m.PayoutVault(table("original_dividends.bcolz"))
    return lambda: store.get_dividend("no such id") is None


def uses_of_rate_vault(m):
    store = m.RateVault(table("yield_curve.bcolz"))
    return lambda: store.get_risk_free_rate(datetime.date(2015, 1, 5), datetime.date(2015, 4, 5))


def uses_of_ratio_vault(m):
    store = m.RatioVault(table("ex_cum_factor.bcolz"))
    return lambda: store.get_factors("no such id") is None


def uses_of_tenor_tools(m):
    return lambda: m.get_tenor_for(datetime.date(2020, 1, 1), datetime.date(2020, 4, 1))


def uses_of_events(m):
    seen = []
    bus = m.EventBus()
    bus.add_listener(m.EVENT.BAR, seen.append)
    event = m.Event(m.EVENT.BAR)

    def check():
        bus.publish_event(event)
        return len(seen) > 0
    return check


def uses_of_interface(m):
    class Source(m.AbstractDataSource):
        pass
    source = Source()
    return lambda: isinstance(source, m.AbstractDataSource)


def uses_of_bar(m):
    row = np.zeros(1, dtype=[("close", "<f8"), ("volume", "<f8")])[0]
    row["close"] = 10.5
    bar = m.BarObject(None, row)
    return lambda: bar.close


def uses_of_holding_core(m):
    class Holding(m.HoldingCore):
        pass
    positions = m.Positions(Holding)
    return lambda: (len(positions), list(positions), "X" in positions)


def uses_of_instrument(m):
    ins = m.Instrument({"order_book_id": "000001.XSHE", "type": "CS", "symbol": "A"})
    return lambda: (ins.order_book_id, ins.symbol)


def uses_of_ledger_core(m):
    return lambda: m.LedgerCore.__name__


def uses_of_order(m):
    style = m.LimitOrder(10.5)
    return lambda: style.get_limit_price()


def uses_of_portfolio(m):
    positions = m.MixedPositions({})
    return lambda: (len(positions), list(positions))


def uses_of_snapshot(m):
    return lambda: m.SnapshotObject.__name__


def uses_of_tick(m):
    row = np.zeros(1, np.dtype([("last", "<f8"), ("volume", "<i8")]))[0]
    row["last"] = 10.5
    tick = m.Tick("000001.XSHE", row)
    return lambda: tick.last


def uses_of_trade(m):
    trade = m.Trade()
    trade._order_book_id, trade._amount = "000001.XSHE", 100
    return lambda: (trade.order_book_id, trade.last_quantity,
                    pickle.loads(pickle.dumps(trade))._amount)


def uses_of_algo_intake_aid(m):
    return lambda: m.compile_strategy("x = 1\n", "strategy.py", {})["x"]


def uses_of_chart_vault(m):
    store = m.ChartVault()
    store.add_plot(datetime.date(2020, 1, 1), "line", 1.5)
    return lambda: sorted(store.get_plots())


def uses_of_cli_params(m):
    date = m.Date()
    return lambda: date.convert("2020-01-02", None, None)


def uses_of_compat_tools(m):
    calls = []

    @m.lru_cache(None)
    def twice(x):
        calls.append(x)
        return 2 * x
    return lambda: twice(2)


def uses_of_contract_presets(m):
    return lambda: sorted(m.TRADING_PERIOD_DICT)[:2]


def uses_of_exception(m):
    error = m.patch_user_exc(ValueError("x"))
    return lambda: m.is_user_exc(error)


def uses_of_folder_keeper(m):
    keeper = m.FolderKeeper()
    return lambda: sorted(n for n in ("load", "store") if callable(getattr(keeper, n)))


def uses_of_i18n(m):
    return lambda: m.gettext("x")


def uses_of_import_tools(m):
    return lambda: m.import_mod("os.path").__name__


def uses_of_mapping_tools(m):
    return lambda: m.deep_update({"a": {"b": 1}}, {"a": {"c": 2}})


def uses_of_repr(m):
    class Thing:
        def __init__(self):
            self.a = 1
    thing = Thing()
    return lambda: m.dict_repr(thing)


def uses_of_risk(m):
    risk = m.Risk(np.array([0.01, -0.02, 0.03]), np.array([0.0, 0.01, 0.02]), 0.02, 3, "daily")
    return lambda: round(risk.return_rate, 12)


def uses_of_state_keeper(m):
    return lambda: m.PersistHelper.__name__


def uses_of_transformer(m):
    tree = m.ast_parse("x = 1\n")
    return lambda: type(m.Transformer().visit(tree)).__name__


def uses_of_wire_codec(m):
    return lambda: m.convert_json_to_dict(m.convert_dict_to_json({"a": datetime.date(2020, 1, 2)}))


# by the last part of the module's name
USES = {name[len("uses_of_"):]: fn for name, fn in list(globals().items())
        if name.startswith("uses_of_")}
