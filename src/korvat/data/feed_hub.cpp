// korvat.data.feed_hub: the default data source over a local data bundle.
//
// `FeedHub(path)` opens every table of the bundle into its store and keeps
// the stores as instance attributes (`_day_bars`, `_instruments`, ...); the
// public-fund group is opened only when "public_funds.bcolz" is there.
// Ctrl-C while it opens them leaves as the KeyboardInterrupt, even where a
// library reading the bundle turned it into an error of its own. The
// trading calendar is checked once as the data proxy reads it: ascending,
// each day once, not ending before the bundle's data; and every day-bar
// table once to hold the prices the bars are read for (`open`, `high`,
// `low`, `close`, and what one kind's queries read: the stocks' volume,
// the futures' settlement; its store checks that `date` comes first). Its
// queries forward to the stores, except the day-bar queries, which are this
// module's own work:
//
//   * `_all_day_bars_of(instrument)` reads an instrument's whole converted
//     history from the day-bar store of its type once; `_filtered_day_bars`
//     keeps a stock's days with volume. Both are memoised per data source and
//     instrument object in the registry of korvat.utils.compat_tools, and the
//     arrays they keep are sealed (support/data/columns.hpp): read-only over
//     memory that nothing can make writable again, so every answer cut from
//     them is a view, and a caller's write fails instead of changing every
//     later answer. An answer is made over that memory itself, with a
//     dtype of its own (support/data/columns.hpp), so that no other change
//     numpy allows (`__setstate__`, `dtype`, `shape`, `dtype.names`) made to
//     it or to anything reached from it reaches the memoised array, a later
//     answer or one handed out before.
//   * `get_bar` and `history_bars` find days by binary search on the raw
//     `datetime` column and hand back rows, slices and columns of the
//     memoised arrays; `history_bars` starts the search of a sealed,
//     ascending history where its last window ended (`EndHints`). An array that is not a plain structured numpy array
//     with an integer `datetime` field (a subclass's reader may answer
//     anything) goes through numpy's own operations instead.
//   * `history_bars` asks the instance's `_are_fields_valid` (checked here
//     while it is the class's own) and takes field names in any iterable:
//     a set's in the order of the bars' fields, anything else's in its own
//     order; no names at all is refused.
//   * A window that needs no ex-rights adjustment (no factors, or the
//     factors at its first and last bar equal the base) is answered here as
//     the view it is, as adjust_bars would answer it; this is decided only
//     while this module's adjust_bars and its date conversion are the
//     stores' own. While get_ex_cum_factor is the class's own and the factor
//     store exactly a RatioVault with its own get_factors, the factor rows
//     are read in place (support/c_api/ratio_rows.hpp) and fetched as a view only
//     for a window that goes through adjust_bars. Every other window goes
//     through adjust_bars. "pre" without an origin is refused whenever the
//     answer would go through the adjustment, whatever the data holds.
//   * One field of an unadjusted window is made as one view of the memoised
//     array (the rows and the field at once).
//
// FeedHub is a plain Python class (its base is AbstractDataSource): instances
// have a `__dict__` (the yield-curve queries are bound there, shadowing the
// class's), hash by identity and can be subclassed. Host names are module
// globals read at call time.
//
// Its sources: this file (the module body, the class's table, construction
// and the queries forwarded to the stores), feed_hub/day_bars.cpp (the
// day-bar queries and their raw entry points) and feed_hub/proxy_queries.cpp
// (the data proxy's per-bar queries); feed_hub/feed_hub.hpp declares what
// they share.
#include "korvat/data/feed_hub/feed_hub.hpp"

#include "support/data/bundle.hpp"
#include "support/data/dates.hpp"

namespace korvat::data::feed_hub {

// The index whose stored days are the bundle's data range.
const char *const DATA_RANGE_INDEX = "000001.XSHG";

// Kept for the process; feed_hub/feed_hub.hpp says what each holds.
PyObject *g_convert_date_to_int = nullptr;
PyObject *g_adjust_bars = nullptr;
PyObject *g_adjust_namespace = nullptr;
PyObject *g_get_ex_cum_factor = nullptr;
PyObject *g_are_fields_valid = nullptr;
const kv::ratio_rows::Api *g_ratio = nullptr;

// ------------------------------------------------------------ FeedHub: construction

// The trading calendar as the data proxy reads it, checked once: it
// binary-searches the days, so they ascend with no day twice, and it runs
// over available_data_range, whose last day (the last bar of the index
// 000001.XSHG) the calendar must reach. The calendar store itself keeps the
// order the table has.
void check_calendar(nb::handle self, nb::handle table) {
    nb::object store = getattr(self, KV_NAME("_trading_dates"));
    nb::object calendar = call_method(store, KV_NAME("get_trading_calendar"));
    nb::object days = global(KV_NAME("np")).attr("asarray")(calendar, "datetime64[D]");
    nb::object counts = days.attr("view")("int64");
    const std::string name = kv::bundle::describe(table);
    auto day_text = [&](Py_ssize_t i) { return kv::bundle::describe(check(PySequence_GetItem(days.ptr(), i))); };
    Py_ssize_t n = 0, bad = -1;
    std::int64_t last = 0;
    {
        kv::columns::Column c;
        if (!c.bind(counts.ptr()) || c.kind != kv::columns::Kind::Int || c.size != 8)
            kv::raise(PyExc_TypeError, name + ": the trading calendar is not a sequence of days");
        n = c.n;
        for (Py_ssize_t i = 1; i < n && bad < 0; ++i)
            if (c.at<std::int64_t>(i) <= c.at<std::int64_t>(i - 1)) bad = i;
        if (n > 0) last = c.at<std::int64_t>(n - 1);
    }
    if (bad >= 0)
        kv::raise(PyExc_ValueError, name + ": the trading days are not in ascending order, each day once (row " +
                                        std::to_string(bad) + " holds " + day_text(bad) + " after " +
                                        day_text(bad - 1) + ")");

    nb::object map = getattr(self, KV_NAME("INSTRUMENT_TYPE_MAP"));
    nb::object at = check(PyObject_GetItem(map.ptr(), KV_NAME("INDX")));
    nb::object stores = getattr(self, KV_NAME("_day_bars"));
    nb::object bars = check(PyObject_GetItem(stores.ptr(), at.ptr()));
    nb::object range;
    try {
        range = bars.attr("get_date_range")(nb::str(DATA_RANGE_INDEX));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return;   // no data range: available_data_range says so itself
    }
    auto [first, end] = kv::unpack_pair(range);
    nb::object code = nb::steal(PyNumber_Index(end.ptr()));
    std::int64_t end_day = 0;
    int overflow = 0;
    if (!code.is_valid()) kv::clear_only({PyExc_TypeError});   // not an integer
    const long long v = code.is_valid() ? PyLong_AsLongLongAndOverflow(code.ptr(), &overflow) : 0;
    if (!code.is_valid() || overflow || !kv::dates::epoch_day(v, end_day))
        kv::raise(PyExc_ValueError, "the last bar of " + std::string(DATA_RANGE_INDEX) + " is dated " +
                                        kv::bundle::describe(nb::repr(end)) + ", not a day YYYYMMDD");
    if (n == 0 || last < end_day)
        kv::raise(PyExc_ValueError,
                  name + ": the trading calendar " +
                      (n == 0 ? std::string("holds no day") : "ends on " + day_text(n - 1)) +
                      ", before the bundle's data does (the last bar of " + DATA_RANGE_INDEX + " is dated " +
                      std::to_string(v) + ")");
}

// The columns every day-bar table holds besides `date` (its first, which
// its store checks): the prices every bar and history is read for, and what
// the queries of one kind read (the suspension filter reads the stocks'
// volume, the settlement price the futures' settlement). Other columns
// differ by table (public funds have no volume). Each table is checked once
// it is open, as its store holds it: KeyError "<table> has no column
// '<name>'". A store that holds no table of its own (one a caller put in
// place of CandleVault) is read as it answers.
const char *const BAR_PRICES[] = {"open", "high", "low", "close"};
// by position in _day_bars
const char *const KIND_COLUMN[] = {"volume", nullptr, "settlement", nullptr, nullptr};

void check_bar_prices(nb::handle self) {
    nb::object stores = check(PySequence_Tuple(getattr(self, KV_NAME("_day_bars")).ptr()));
    Py_ssize_t position = -1;
    for (nb::handle store : stores) {
        ++position;
        nb::object table = kv::find_attr(store, KV_NAME("_table"));
        if (!table.is_valid()) continue;
        nb::object cols = kv::find_attr(table, KV_NAME("cols"));
        if (!cols.is_valid()) continue;
        nb::object root = kv::find_attr(table, KV_NAME("rootdir"));
        const std::string name = kv::bundle::describe(root.is_valid() && !root.is_none() ? root : table);
        for (const char *price : BAR_PRICES) kv::bundle::column(cols, price, name);
        if (position < (Py_ssize_t)std::size(KIND_COLUMN) && KIND_COLUMN[position])
            kv::bundle::column(cols, KIND_COLUMN[position], name);
    }
}

nb::object open_stores(nb::handle self, nb::handle path) {
    nb::object os_path = getattr(global(KV_NAME("os")), KV_NAME("path"));
    if (!kv::truth(os_path.attr("exists")(path))) {
        nb::str message = nb::str("bundle path {} not exist").format(os_path.attr("abspath")(path));
        kv::raise(PyExc_RuntimeError, message.c_str());
    }
    nb::object join = os_path.attr("join");
    auto p = [&](const char *name) { return join(path, nb::str(name)); };

    nb::object candle = global(KV_NAME("CandleVault"));
    nb::list day_bars;
    day_bars.append(candle(p("stocks.bcolz"), global(KV_NAME("StockBarConverter"))));
    day_bars.append(candle(p("indexes.bcolz"), global(KV_NAME("IndexBarConverter"))));
    day_bars.append(candle(p("futures.bcolz"), global(KV_NAME("FutureDayBarConverter"))));
    day_bars.append(candle(p("funds.bcolz"), global(KV_NAME("FundDayBarConverter"))));
    kv::setattr(self, KV_NAME("_day_bars"), day_bars);

    struct Store {
        PyObject *attr;
        PyObject *cls;
        const char *file;
    };
    const Store stores[] = {
        {KV_NAME("_instruments"), KV_NAME("ContractVault"), "instruments.pk"},
        {KV_NAME("_dividends"), KV_NAME("PayoutVault"), "original_dividends.bcolz"},
        {KV_NAME("_trading_dates"), KV_NAME("CalendarVault"), "trading_dates.bcolz"},
        {KV_NAME("_yield_curve"), KV_NAME("RateVault"), "yield_curve.bcolz"},
        {KV_NAME("_split_factor"), KV_NAME("RatioVault"), "split_factor.bcolz"},
        {KV_NAME("_ex_cum_factor"), KV_NAME("RatioVault"), "ex_cum_factor.bcolz"},
        {KV_NAME("_st_stock_days"), KV_NAME("DayLookup"), "st_stock_days.bcolz"},
        {KV_NAME("_suspend_days"), KV_NAME("DayLookup"), "suspended_days.bcolz"},
    };
    for (const Store &s : stores) kv::setattr(self, s.attr, global(s.cls)(p(s.file)));

    check_calendar(self, p("trading_dates.bcolz"));

    nb::object curve = getattr(self, KV_NAME("_yield_curve"));
    kv::setattr(self, KV_NAME("get_yield_curve"), getattr(curve, KV_NAME("get_yield_curve")));
    curve = getattr(self, KV_NAME("_yield_curve"));
    kv::setattr(self, KV_NAME("get_risk_free_rate"), getattr(curve, KV_NAME("get_risk_free_rate")));

    // The group is there when its name is: an entry that cannot be opened (a
    // link to nothing, or to itself) is an error naming it, not a bundle
    // without public funds.
    nb::object public_funds = p("public_funds.bcolz");
    if (kv::truth(os_path.attr("lexists")(public_funds))) {
        getattr(self, KV_NAME("_day_bars"))
            .attr("append")(candle(public_funds, global(KV_NAME("PublicFundDayBarConverter"))));
        const Store group[] = {
            {KV_NAME("_public_fund_dividends"), KV_NAME("PayoutVault"), "public_fund_dividends.bcolz"},
            {KV_NAME("_non_subscribable_days"), KV_NAME("DayLookup"), "non_subscribable_days.bcolz"},
            {KV_NAME("_non_redeemable_days"), KV_NAME("DayLookup"), "non_redeemable_days.bcolz"},
        };
        for (const Store &s : group) kv::setattr(self, s.attr, global(s.cls)(p(s.file)));
    }

    check_bar_prices(self);
    return nb::none();
}

// The one place the construction reaches the libraries that read the
// bundle (bcolz, numpy, pandas, pickle) through the stores: an interrupt
// that one of them caught in a broad `except` and turned into an error of
// its own (bcolz's "Attribute file is not readable") leaves as the
// interrupt itself.
nb::object hub_init(nb::handle self, nb::handle path) {
    try {
        return open_stores(self, path);
    } catch (nb::python_error &e) {
        kv::raise_hidden_interrupt(e);
        throw;
    }
}


// ------------------------------------------------------------ FeedHub: other queries

nb::object forward(nb::handle self, PyObject *store, PyObject *method, nb::handle a) {
    nb::object s = getattr(self, store);
    return call_method(s, method, a);
}
nb::object forward(nb::handle self, PyObject *store, PyObject *method, nb::handle a, nb::handle b) {
    nb::object s = getattr(self, store);
    return call_method(s, method, a, b);
}

nb::object hub_get_dividend(nb::handle self, nb::handle order_book_id, nb::handle public_fund) {
    PyObject *store = kv::truth(public_fund) ? KV_NAME("_public_fund_dividends") : KV_NAME("_dividends");
    return forward(self, store, KV_NAME("get_dividend"), order_book_id);
}

nb::object hub_get_trading_calendar(nb::handle self) {
    nb::object s = getattr(self, KV_NAME("_trading_dates"));
    return call_method(s, KV_NAME("get_trading_calendar"));
}

nb::object hub_get_all_instruments(nb::handle self) {
    nb::object s = getattr(self, KV_NAME("_instruments"));
    return call_method(s, KV_NAME("get_all_instruments"));
}

nb::object hub_is_suspended(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_suspend_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_is_st_stock(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_st_stock_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_non_subscribable(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_non_subscribable_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_non_redeemable(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_non_redeemable_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_get_split(nb::handle self, nb::handle order_book_id) {
    return forward(self, KV_NAME("_split_factor"), KV_NAME("get_factors"), order_book_id);
}

nb::object hub_get_yield_curve(nb::handle self, nb::handle start_date, nb::handle end_date,
                               nb::handle tenor) {
    nb::object s = getattr(self, KV_NAME("_yield_curve"));
    return call_method(s, KV_NAME("get_yield_curve"), start_date, end_date, tenor);
}

nb::object hub_get_risk_free_rate(nb::handle self, nb::handle start_date, nb::handle end_date) {
    return forward(self, KV_NAME("_yield_curve"), KV_NAME("get_risk_free_rate"), start_date, end_date);
}

nb::object hub_available_data_range(nb::handle self, nb::handle frequency) {
    if (!equals_text(frequency, KV_NAME("tick")) && !equals_text(frequency, KV_NAME("1d")))
        kv::raise_not_implemented();
    nb::object map = getattr(self, KV_NAME("INSTRUMENT_TYPE_MAP"));
    nb::object at = check(PyObject_GetItem(map.ptr(), KV_NAME("INDX")));
    nb::object stores = getattr(self, KV_NAME("_day_bars"));
    nb::object store = check(PyObject_GetItem(stores.ptr(), at.ptr()));
    nb::object range = store.attr("get_date_range")(nb::str(DATA_RANGE_INDEX));
    auto [first, last] = kv::unpack_pair(range);
    nb::object to_date = global(KV_NAME("convert_int_to_date"));
    nb::object s = to_date(first).attr("date")();
    nb::object e = to_date(last).attr("date")();
    return nb::make_tuple(s, e);
}

nb::object hub_get_margin_info(nb::handle /*self*/, nb::handle instrument) {
    nb::dict out;
    out["margin_type"] = getattr(global(KV_NAME("MARGIN_TYPE")), KV_NAME("BY_MONEY"));
    nb::object rate = getattr(instrument, KV_NAME("margin_rate"));
    out["long_margin_ratio"] = rate;
    out["short_margin_ratio"] = rate;
    return out;
}

nb::object hub_get_commission_info(nb::handle /*self*/, nb::handle instrument) {
    nb::object table = global(KV_NAME("CN_FUTURE_INFO"));
    nb::object symbol = getattr(instrument, KV_NAME("underlying_symbol"));
    nb::object terms = check(PyObject_GetItem(table.ptr(), symbol.ptr()));
    return check(PyObject_GetItem(terms.ptr(), KV_NAME("speculation")));
}

nb::object hub_public_fund_commission(nb::handle /*self*/, nb::handle instrument, nb::handle buy) {
    nb::object table = global(KV_NAME("PUBLIC_FUND_COMMISSION"));
    nb::object fund_type = getattr(instrument, KV_NAME("fund_type"));
    nb::object terms = check(PyObject_GetItem(table.ptr(), fund_type.ptr()));
    PyObject *key = kv::truth(buy) ? KV_NAME("Buy") : KV_NAME("Sell");
    return check(PyObject_GetItem(terms.ptr(), key));
}

[[noreturn]] void not_provided() { kv::raise_not_implemented(); }


// ------------------------------------------------------------ the class

nb::object type_map() {
    nb::dict map;
    const std::pair<const char *, int> entries[] = {
        {"CS", 0}, {"INDX", 1}, {"Future", 2}, {"ETF", 3}, {"LOF", 3},
        {"FenjiA", 3}, {"FenjiB", 3}, {"FenjiMu", 3}, {"PublicFund", 4},
    };
    for (const auto &[key, value] : entries) map[key] = value;
    return map;
}

// `lru_cache(None)(method)`: a memoised reader entered in the registry of
// korvat.utils.compat_tools.
nb::object memoised(nb::object method) {
    return global(KV_NAME("lru_cache"))(nb::none())(method);
}

const char *HUB_DOC =
    "The default data source over a local data bundle.\n\n"
    "FeedHub(path) opens every table of the bundle directory `path` into its store;\n"
    "queries take Instrument objects where they concern one instrument's bars or\n"
    "terms, and order_book_ids elsewhere. Only day bars (\"1d\") are served.";

void register_hub(nb::module_ &m) {
    nb::handle type = (PyObject *)&PyType_Type;
    nb::tuple bases = nb::make_tuple(global(KV_NAME("AbstractDataSource")));
    using nb::arg;
    nb::object hub = kv::declare_class(type, "FeedHub", bases, MOD, HUB_DOC, {
        kv::def("__init__", &hub_init, arg("path").none(),
                "Open the bundle directory `path`: RuntimeError when it does not exist."),
        kv::def("get_dividend", &hub_get_dividend, arg("order_book_id").none(),
                arg("public_fund").none() = false,
                "The instrument's dividend rows (from the public-fund table when\n"
                "`public_fund` is true), or None."),
        kv::def("get_trading_minutes_for",
                [](nb::handle, nb::handle, nb::handle) -> nb::object { not_provided(); },
                arg("order_book_id").none(), arg("trading_dt").none(), "Not provided."),
        kv::def("get_trading_calendar", &hub_get_trading_calendar,
                "The trading days, a pandas Index of Timestamps."),
        kv::def("get_all_instruments", &hub_get_all_instruments,
                "Every Instrument of the bundle, in file order (the store's own list)."),
        kv::def("is_suspended", &hub_is_suspended, arg("order_book_id").none(), arg("dates").none(),
                "One truth value per date: whether the instrument is suspended that day."),
        kv::def("is_st_stock", &hub_is_st_stock, arg("order_book_id").none(), arg("dates").none(),
                "One truth value per date: whether the stock is under special treatment."),
        kv::value("INSTRUMENT_TYPE_MAP", type_map()),
        kv::def("_index_of", &hub_index_of, arg("instrument").none(),
                "The position in _day_bars of the store of the instrument's type."),
        kv::value("_all_day_bars_of",
                  memoised(kv::method("_all_day_bars_of", &hub_all_day_bars_of,
                                      arg("instrument").none(),
                                      "The instrument's whole day-bar history (read-only), or\n"
                                      "None; memoised."))),
        kv::value("_filtered_day_bars",
                  memoised(kv::method("_filtered_day_bars", &hub_filtered_day_bars,
                                      arg("instrument").none(),
                                      "The instrument's days with a volume above 0 (read-only),\n"
                                      "or None; memoised."))),
        kv::c_method(get_bar_def),
        kv::def("get_settle_price", &hub_get_settle_price, arg("instrument").none(),
                arg("date").none(),
                "The settlement price of the bar of `date`; NaN when there is no bar."),
        kv::value("_are_fields_valid",
                  kv::staticmethod(kv::function("_are_fields_valid", &hub_are_fields_valid,
                                                arg("fields").none(), arg("valid_fields").none(),
                                                "Whether `fields` (None, a name or names) are all "
                                                "in `valid_fields`."))),
        kv::c_method(get_ex_cum_factor_def),
        kv::c_method(history_bars_def),
        kv::def("get_yield_curve", &hub_get_yield_curve, arg("start_date").none(),
                arg("end_date").none(), arg("tenor").none() = nb::none(),
                "The yield curves from `start_date` to `end_date` (one tenor's column\n"
                "when `tenor` is given)."),
        kv::def("get_risk_free_rate", &hub_get_risk_free_rate, arg("start_date").none(),
                arg("end_date").none(), "The risk-free rate of the holding period."),
        kv::def("current_snapshot",
                [](nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object {
                    kv::raise(PyExc_NotImplementedError,
                              "no snapshot is available over day bars, the only bars this data "
                              "source serves");
                },
                arg("instrument").none(), arg("frequency").none(), arg("dt").none(),
                "Not provided."),
        kv::def("get_split", &hub_get_split, arg("order_book_id").none(),
                "The instrument's split factor rows, or None."),
        kv::def("available_data_range", &hub_available_data_range, arg("frequency").none(),
                "The first and last day of the bundle's data (\"1d\" and \"tick\")."),
        kv::def("get_margin_info", &hub_get_margin_info, arg("instrument").none(),
                "The instrument's margin terms: margin type and long and short ratios."),
        kv::def("get_commission_info", &hub_get_commission_info, arg("instrument").none(),
                "The speculation terms of the instrument's underlying symbol."),
        kv::def("get_ticks",
                [](nb::handle, nb::handle, nb::handle) -> nb::object { not_provided(); },
                arg("order_book_id").none(), arg("date").none(), "Not provided."),
        kv::def("public_fund_commission", &hub_public_fund_commission, arg("instrument").none(),
                arg("buy").none(),
                "The subscription (`buy` true) or redemption fee terms of the fund's type."),
        kv::def("non_subscribable", &hub_non_subscribable, arg("order_book_id").none(),
                arg("dates").none(),
                "One truth value per date: whether the fund takes no subscriptions."),
        kv::def("non_redeemable", &hub_non_redeemable, arg("order_book_id").none(),
                arg("dates").none(),
                "One truth value per date: whether the fund takes no redemptions."),
    });
    // The hot queries (C methods) bind their arguments themselves.
    for (int i = 0; i < 3; ++i) g_get_bar_names[i] = kv::intern(GET_BAR_PARAMS[i]);
    for (int i = 0; i < 9; ++i) g_history_names[i] = kv::intern(HISTORY_PARAMS[i]);
    PyTypeObject *tp = (PyTypeObject *)hub.ptr();
    g_get_ex_cum_factor = kv::keep(kv::class_attr(tp, KV_NAME("get_ex_cum_factor")));
    g_are_fields_valid = kv::keep(kv::class_attr(tp, KV_NAME("_are_fields_valid")));
    m.attr("FeedHub") = hub;
}

} // namespace korvat::data::feed_hub

using namespace korvat::data::feed_hub;


KV_MODULE(feed_hub, m) {
    import_datetime();
    kv::columns::init();

    kv::bind_module(m, "os");
    kv::bind_module(m, "six");
    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "korvat.interface", {"AbstractDataSource"});
    kv::bind_from(m, "korvat.const", {"MARGIN_TYPE"});
    kv::bind_from(m, "korvat.utils.compat_tools", {"lru_cache"});
    kv::bind_from(m, "korvat.utils.datetime_func", {"convert_date_to_int", "convert_int_to_date"});
    g_convert_date_to_int = kv::keep(m.attr("convert_date_to_int"));
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    kv::bind_from(m, "korvat.data.mainland_specs", {"CN_FUTURE_INFO"});
    kv::bind_from(m, "korvat.data.converter",
                  {"StockBarConverter", "IndexBarConverter", "FutureDayBarConverter",
                   "FundDayBarConverter", "PublicFundDayBarConverter"});
    kv::bind_from(m, "korvat.data.candle_vault", {"CandleVault"});
    kv::bind_from(m, "korvat.data.day_lookup", {"DayLookup"});
    kv::bind_from(m, "korvat.data.payout_vault", {"PayoutVault"});
    kv::bind_from(m, "korvat.data.contract_vault", {"ContractVault"});
    kv::bind_from(m, "korvat.data.calendar_vault", {"CalendarVault"});
    kv::bind_from(m, "korvat.data.rate_vault", {"RateVault"});
    kv::bind_from(m, "korvat.data.ratio_vault", {"RatioVault"});
    g_ratio = kv::import_api<kv::ratio_rows::Api>();
    nb::object adjust = nb::module_::import_("korvat.data.adjust");
    g_adjust_namespace = kv::keep(getattr(adjust, KV_NAME("__dict__")));
    g_adjust_bars = kv::keep(getattr(adjust, KV_NAME("adjust_bars")));
    kv::bind_from(m, "korvat.data.adjust", {"adjust_bars", "FIELDS_REQUIRE_ADJUSTMENT"});
    kv::bind_from(m, "korvat.data.public_fund_commission", {"PUBLIC_FUND_COMMISSION"});

    register_hub(m);
    register_proxy_queries(m);
}
