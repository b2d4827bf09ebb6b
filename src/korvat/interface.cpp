// korvat.interface: the plug-in contracts of the engine.
//
// Twelve classes fix the names, parameters, defaults and abstract status of
// the operations the engine expects of its replaceable components. Eleven are
// abc.ABCMeta classes whose only base is object; AbstractDataSource is an
// ordinary class. Every operation body ignores its arguments and raises a bare
// NotImplementedError (AbstractBroker.get_portfolio returns None instead), so
// an implementation that calls through to its base gets that error.
#include "support/kv.hpp"

#include <string>
#include <utility>

namespace {

// Parameters take any object, None included.
inline auto arg(const char *name) { return nb::arg(name).none(); }

const char *MOD = "korvat.interface";

// The Persistable class of this module; the module attribute keeps it alive.
PyObject *persistable_class = nullptr;

template <size_t> using Ignored = nb::handle;

template <bool ReturnsNone, size_t... I> auto stub_body(std::index_sequence<I...>) {
    return [](nb::handle /*self*/, Ignored<I>...) -> nb::object {
        if constexpr (ReturnsNone) return nb::none();
        else kv::raise_not_implemented();
    };
}

template <typename A> void append_parameter(std::string &sig, const A &a) {
    sig += ", ";
    sig += a.name_;
    if constexpr (requires { a.value; }) {
        sig += "=";
        sig += nb::cast<std::string>(nb::repr(a.value));
    }
}

// One operation of a contract: a function object that binds like a Python
// function, with the parameters `args` after `self`, a docstring, a qualified
// name and a text signature that `inspect.signature` reads.
template <bool ReturnsNone = false, typename... A>
nb::object operation(const char *cls, const char *name, const char *doc, const A &...args) {
    nb::object body = nb::cpp_function(
        stub_body<ReturnsNone>(std::make_index_sequence<sizeof...(A)>{}), nb::is_method(),
        nb::name(name), args...);
    nb::object fn = kv::attr_function(body);
    std::string qualname = std::string(cls) + "." + name;
    kv::set_function_names(fn, MOD, qualname.c_str());
    nb::setattr(fn, "__doc__", doc ? nb::object(nb::str(doc)) : nb::none());
    std::string sig = "(self";
    (append_parameter(sig, args), ...);
    sig += ")";
    nb::setattr(fn, "__text_signature__", nb::str(sig.c_str()));
    return fn;
}

template <typename... A>
nb::object abstract_op(const char *cls, const char *name, const char *doc, const A &...args) {
    nb::object fn = operation(cls, name, doc, args...);
    nb::setattr(fn, "__isabstractmethod__", nb::bool_(true));
    return fn;
}

// A read-only abstract property: abc.abstractproperty over a raising getter.
nb::object abstract_property(const char *cls, const char *name, const char *doc) {
    nb::object getter = operation(cls, name, doc);
    return kv::import_attr("abc", "abstractproperty")(getter);
}

nb::object object_bases() {
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
}

bool own_dict_has(nb::handle klass, PyObject *key) {
    if (!PyType_Check(klass.ptr())) return false;
    PyObject *d = reinterpret_cast<PyTypeObject *>(klass.ptr())->tp_dict;
    if (!d) return false;
    int r = PyDict_Contains(d, key);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Persistable's structural test: a class whose resolution order holds
// `get_state` and `set_state` in some class's own dictionary is persistable.
// It never answers no, so inheritance and registration still count, and only
// Persistable itself (not a class derived from it) tests structurally.
nb::object persistable_subclasshook(nb::handle cls, nb::handle C) {
    nb::object not_implemented = nb::borrow(Py_NotImplemented);
    if (cls.ptr() != persistable_class) return not_implemented;
    static PyObject *get_state = kv::intern("get_state");
    static PyObject *set_state = kv::intern("set_state");
    nb::object mro = C.attr("__mro__");
    bool has_get = false;
    for (nb::handle k : mro)
        if (own_dict_has(k, get_state)) {
            has_get = true;
            break;
        }
    if (!has_get) return not_implemented;
    for (nb::handle k : mro)
        if (own_dict_has(k, set_state)) return nb::borrow(Py_True);
    return not_implemented;
}

// ------------------------------------------------------------- docstrings

const char *ACCOUNT_DOC =
    "Account model of one account type.\n\n"
    "A mod installs the model of an account type in its start_up with\n"
    "env.set_account_model(account_type, model); env.get_account_model(account_type)\n"
    "returns it. The portfolio routes order requests to order() of the account that\n"
    "serves an instrument's account type and reads the account's values live.";

const char *POSITION_DOC =
    "Position model of one account type.\n\n"
    "A mod installs it in its start_up with env.set_position_model(account_type, model);\n"
    "env.get_position_model(account_type) returns it. order_book_id may be overridden\n"
    "with a method or a property.";

const char *ALGO_INTAKE_DOC =
    "Strategy loader: loads the strategy and hands its code the scope it runs in.\n\n"
    "A mod replaces the default loader with env.set_algo_intake.";

const char *EVENT_SOURCE_DOC =
    "Event source: the events it yields drive the whole event loop.\n\n"
    "A mod replaces the default event source with env.set_event_source.";

const char *PRICE_BOARD_DOC =
    "Latest quotes of instruments, separated from the data source that supplies them.\n\n"
    "Every operation takes the text id of an instrument (order_book_id). get_a1 and\n"
    "get_b1 may stay open; they raise NotImplementedError when called.";

const char *DATA_SOURCE_DOC =
    "Data source of a run. The engine wraps it in the host side's DataProxy.\n\n"
    "An ordinary base class: it can be instantiated whatever it overrides, and every\n"
    "operation that is not overridden raises NotImplementedError when called.\n"
    "A mod replaces the default data source with env.set_data_source.\n\n"
    "frequency is '1d' for day bars and '1m' for minute bars; instrument is an\n"
    "Instrument; order_book_id is the text id of an instrument.";

const char *BROKER_DOC =
    "Broker: matches the orders the engine submits, itself or by forwarding them to\n"
    "an exchange, and reports back through the EVENT.ORDER_* events and EVENT.TRADE.\n\n"
    "A mod replaces the default broker with env.set_broker.";

const char *MOD_DOC =
    "Extension package. start_up runs once when the system starts, tear_down once\n"
    "before it exits.";

const char *PERSIST_PROVIDER_DOC =
    "Persistence service: keeps bytes under text keys.\n\n"
    "A mod replaces the default provider with env.set_persist_provider.";

const char *VALIDATOR_DOC = "Validator of order requests, for submission and for cancellation.";

} // namespace

NB_MODULE(interface, m) {
    nb::object abc = nb::module_::import_("abc");
    m.attr("abc") = abc;
    m.attr("with_metaclass") = kv::import_attr("six", "with_metaclass");

    nb::object bases = object_bases();

    // ---------------------------------------------------------- accounts
    {
        const char *C = "AbstractAccount";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["fast_forward"] = abstract_op(
                C, "fast_forward",
                "Bring the account's holdings straight to their latest state from the\n"
                "current day's list of orders and list of trades.",
                arg("orders"), arg("trades"));
            ns["order"] = abstract_op(
                C, "order",
                "Carry out an order request for this account and return the Order or the\n"
                "list of Order objects it produced. style is an OrderStyle; target is true\n"
                "when quantity is the holding to reach rather than the amount to trade.",
                arg("order_book_id"), arg("quantity"), arg("style"),
                arg("target") = false);
            ns["get_state"] = abstract_op(C, "get_state",
                                          "Return the data to persist for this account.");
            ns["set_state"] = abstract_op(
                C, "set_state", "Restore the account from data that get_state produced.",
                arg("state"));
            ns["type"] = abstract_property(C, "type", "The account type, as text.");
            ns["positions"] = abstract_property(
                C, "positions", "The account's positions: a Positions of position-model objects.");
            ns["frozen_cash"] = abstract_property(C, "frozen_cash", "The frozen cash.");
            ns["cash"] = abstract_property(C, "cash", "The available cash.");
            ns["market_value"] = abstract_property(C, "market_value", "The market value.");
            ns["transaction_cost"] = abstract_property(
                C, "transaction_cost", "The transaction cost of the current day.");
        }, ACCOUNT_DOC);
    }

    // --------------------------------------------------------- positions
    {
        const char *C = "AbstractPosition";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["get_state"] = abstract_op(C, "get_state",
                                          "Return the data to persist for this position.");
            ns["set_state"] = abstract_op(
                C, "set_state", "Restore the position from data that get_state produced.",
                arg("state"));
            ns["order_book_id"] = abstract_op(C, "order_book_id",
                                              "The order_book_id of the instrument held.");
            ns["type"] = abstract_property(C, "type", "The account type, as text.");
            ns["market_value"] = abstract_property(C, "market_value",
                                                   "The market value of the position.");
            ns["transaction_cost"] = abstract_property(
                C, "transaction_cost", "The transaction cost of the position on the current day.");
        }, POSITION_DOC);
    }

    // ---------------------------------------------------- strategy loader
    {
        const char *C = "AbstractAlgoIntake";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["load"] = abstract_op(
                C, "load",
                "Put the strategy code and its scope together and return the executable\n"
                "scope holding the strategy's functions (init, before_trading, ...).\n\n"
                "scope is a dict that already holds the basic strategy API; functions\n"
                "added to it act as additional API, functions that replace entries\n"
                "override the API. safe_mode says whether the code must pass the safety\n"
                "check; a text instead names the API allowed there, comma separated.",
                arg("scope"), arg("safe_mode") = false);
        }, ALGO_INTAKE_DOC);
    }

    // ------------------------------------------------------ event source
    {
        const char *C = "AbstractEventSource";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["events"] = abstract_op(
                C, "events",
                "A generator yielding, for each event, the tuple (trading-day date-time,\n"
                "calendar date-time, EVENT member). The two date-times differ where a night\n"
                "session belongs to the next trading day. frequency is '1d' or '1m'.",
                arg("start_date"), arg("end_date"), arg("frequency"));
        }, EVENT_SOURCE_DOC);
    }

    // ------------------------------------------------------- price board
    {
        const char *C = "AbstractPriceBoard";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["get_last_price"] = abstract_op(C, "get_last_price",
                                               "The latest price of the instrument.",
                                               arg("order_book_id"));
            ns["get_limit_up"] = abstract_op(C, "get_limit_up",
                                             "The upper price limit (a tick's limit_up).",
                                             arg("order_book_id"));
            ns["get_limit_down"] = abstract_op(C, "get_limit_down",
                                               "The lower price limit (a tick's limit_down).",
                                               arg("order_book_id"));
            ns["get_a1"] = operation(C, "get_a1",
                                     "The first-level ask price a1 of the level-5 quote.",
                                     arg("order_book_id"));
            ns["get_b1"] = operation(C, "get_b1",
                                     "The first-level bid price b1 of the level-5 quote.",
                                     arg("order_book_id"));
        }, PRICE_BOARD_DOC);
    }

    // ------------------------------------------------------- data source
    {
        const char *C = "AbstractDataSource";
        nb::handle type_meta(reinterpret_cast<PyObject *>(&PyType_Type));
        m.attr(C) = kv::make_class(type_meta, C, bases, MOD, [&](nb::object &ns) {
            ns["get_all_instruments"] = operation(C, "get_all_instruments",
                                                  "A list of all Instrument objects.");
            ns["get_trading_calendar"] = operation(
                C, "get_trading_calendar", "The trading calendar: a list of pandas Timestamp values.");
            ns["get_yield_curve"] = operation(
                C, "get_yield_curve",
                "The treasury yield curve from start_date to end_date for the rate term\n"
                "tenor, as a pandas DataFrame.",
                arg("start_date"), arg("end_date"), arg("tenor") = nb::none());
            ns["get_dividend"] = operation(C, "get_dividend",
                                           "The dividends of the stock or fund.",
                                           arg("order_book_id"));
            ns["get_split"] = operation(C, "get_split",
                                        "The share splits of the instrument, as a pandas DataFrame.",
                                        arg("order_book_id"));
            ns["get_bar"] = operation(
                C, "get_bar",
                "The bar of instrument at the calendar date-time dt, as a numpy record or\n"
                "a dict.",
                arg("instrument"), arg("dt"), arg("frequency"));
            ns["get_settle_price"] = operation(
                C, "get_settle_price", "The settlement price of the futures instrument on date.",
                arg("instrument"), arg("date"));
            ns["history_bars"] = operation(
                C, "history_bars",
                "A numpy array of the last bar_count bars up to the date-time dt holding\n"
                "the named fields (datetime, open, high, low, close, volume,\n"
                "total_turnover, open_interest, basis_spread, settlement,\n"
                "prev_settlement). skip_suspended leaves out suspended days; include_now\n"
                "includes the current day's latest data; adjust_type is 'pre', 'none' or\n"
                "'post'; adjust_orig is the date-time the adjustment is relative to.",
                arg("instrument"), arg("bar_count"), arg("frequency"),
                arg("fields"), arg("dt"), arg("skip_suspended") = true,
                arg("include_now") = false, arg("adjust_type") = "pre",
                arg("adjust_orig") = nb::none());
            ns["current_snapshot"] = operation(
                C, "current_snapshot",
                "The snapshot of the current day from the open up to dt; only during the\n"
                "trading phases. An instrument that has not traded yet that day has\n"
                "close, high, low and last 0.",
                arg("instrument"), arg("frequency"), arg("dt"));
            ns["get_trading_minutes_for"] = operation(
                C, "get_trading_minutes_for",
                "The trading periods of the instrument on the trading day trading_dt, as a\n"
                "list of date-times; a night session counts to the following trading day.",
                arg("instrument"), arg("trading_dt"));
            ns["available_data_range"] = operation(
                C, "available_data_range",
                "The pair (earliest, latest) of the time range with data at frequency.",
                arg("frequency"));
            ns["get_margin_info"] = operation(C, "get_margin_info",
                                              "The margin terms of the instrument, as a dict.",
                                              arg("instrument"));
            ns["get_commission_info"] = operation(C, "get_commission_info",
                                                  "The commission terms of the instrument.",
                                                  arg("instrument"));
            ns["get_merge_ticks"] = operation(
                C, "get_merge_ticks",
                "The merged ticks of the listed instruments on the trading day\n"
                "trading_date (only those later than last_dt when given), as an iterable of\n"
                "Tick objects.",
                arg("order_book_id_list"), arg("trading_date"),
                arg("last_dt") = nb::none());
        }, DATA_SOURCE_DOC);
    }

    // ------------------------------------------------------------ broker
    {
        const char *C = "AbstractBroker";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            nb::object get_portfolio = operation<true>(
                C, "get_portfolio",
                "Return the Portfolio (accounts, net value, units); called when the\n"
                "system initialises. The inherited body returns None.");
            nb::setattr(get_portfolio, "__isabstractmethod__", nb::bool_(true));
            ns["get_portfolio"] = get_portfolio;
            ns["submit_order"] = abstract_op(C, "submit_order",
                                             "Receive an Order the engine created, for matching.",
                                             arg("order"));
            ns["cancel_order"] = abstract_op(C, "cancel_order", "Cancel the Order.",
                                             arg("order"));
            ns["get_open_orders"] = abstract_op(C, "get_open_orders",
                                                "Return the list of Order objects not yet finished.",
                                                arg("order_book_id") = nb::none());
        }, BROKER_DOC);
    }

    // ---------------------------------------------------------------- mod
    {
        const char *C = "AbstractMod";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["start_up"] = abstract_op(
                C, "start_up",
                "Called when the system starts, with the Environment and the mod's own\n"
                "configuration; install components here through the environment's\n"
                "setters (set_data_source, set_event_source, set_broker,\n"
                "set_account_model, set_position_model, set_persist_provider,\n"
                "set_algo_intake).",
                arg("env"), arg("mod_config"));
            ns["tear_down"] = operation(
                C, "tear_down",
                "Called before the system exits, with the EXIT_CODE member and the\n"
                "exception that ended the strategy, if any.",
                arg("code"), arg("exception") = nb::none());
        }, MOD_DOC);
    }

    // -------------------------------------------------- persist provider
    {
        const char *C = "AbstractPersistProvider";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["store"] = abstract_op(C, "store", "Keep the bytes value under the text key.",
                                      arg("key"), arg("value"));
            ns["load"] = abstract_op(
                C, "load", "Return the bytes kept under the text key, or None when there are none.",
                arg("key"));
        }, PERSIST_PROVIDER_DOC);
    }

    // ------------------------------------------------------- persistable
    {
        const char *C = "Persistable";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["get_state"] = abstract_op(C, "get_state", "Return the object's state as bytes.");
            ns["set_state"] = abstract_op(
                C, "set_state", "Restore the object from the bytes that get_state returned.",
                arg("state"));
            nb::object hook = kv::attr_function(
                kv::function("__subclasshook__", &persistable_subclasshook, arg("cls"),
                             arg("C")));
            kv::set_function_names(hook, MOD, "Persistable.__subclasshook__");
            nb::setattr(hook, "__text_signature__", nb::str("(cls, C)"));
            ns["__subclasshook__"] = kv::classmethod(hook);
        });
        persistable_class = kv::keep(m.attr(C));
    }

    // --------------------------------------------------- front validator
    {
        const char *C = "AbstractFrontendValidator";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["can_submit_order"] = abstract_op(
                C, "can_submit_order", "Tell by a truth value whether order may be submitted.",
                arg("account"), arg("order"));
            ns["can_cancel_order"] = abstract_op(
                C, "can_cancel_order", "Tell by a truth value whether order may be cancelled.",
                arg("account"), arg("order"));
        }, VALIDATOR_DOC);
    }

    // ------------------------------------------------ data-fetching method
    {
        const char *C = "AbstractGetDataMethod";
        m.attr(C) = kv::make_abc(C, bases, MOD, [&](nb::object &ns) {
            ns["get_data"] = abstract_op(C, "get_data", nullptr, arg("order_book_id_list"),
                                         arg("trading_date"), arg("frequency"));
        });
    }
}
