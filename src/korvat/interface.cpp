// korvat.interface: the plug-in contracts of the engine.
//
// Twelve classes fix the names, parameters, defaults and abstract status of
// the operations the engine expects of its replaceable components. Eleven are
// abc.ABCMeta classes whose only base is object; AbstractDataSource is an
// ordinary class. Every operation body takes its arguments as the parameters
// say, ignores them and raises a bare NotImplementedError
// (AbstractBroker.get_portfolio returns None instead), so an implementation
// that calls through to its base gets that error.
//
// The contracts are one table below: each class with its operations, each
// operation with its parameters after self.
#include "support/binding/kv.hpp"

#include <string>
#include <vector>

namespace {

// Passed as the module name both for each class that make_contract builds and for each function
// that goes through signed_function, so the two stay in agreement.
const char *MOD = "korvat.interface";

// The Persistable class of this module, kept for the life of the process.
PyObject *persistable_class = nullptr;

// ------------------------------------------------------------ the table

// A parameter after self, with the literal of its default when it has one.
using kv::Param;

// Two things depend on the kind: member() picks the wrapper that goes into the class namespace,
// and operation() picks how the body ends. Only abstract_none changes the body; the other three
// raise.
enum class Kind {
    abstract,             // an abstract operation
    // Carries no abstract mark, so a subclass that leaves it out can still be instantiated and
    // reaches the raising body when the operation is called. AbstractPriceBoard's get_a1 is such a
    // case.
    plain,                // an operation that may stay open
    // Only a getter is handed to abc.abstractproperty, so the property has no setter or deleter.
    // Reading it through the base runs the body with self as its one argument.
    abstract_property,    // a read-only abstract property
    abstract_none,        // an abstract operation whose body returns None
};

// One row of the table. The pointers are not copied into owned strings, so name and doc have to
// refer to text that lives as long as the process, as the literals in contracts() do.
struct Operation {
    const char *name;
    Kind kind;
    // May be null, as for AbstractGetDataMethod's get_data; operation() hands it on to
    // signed_function unchanged.
    const char *doc;
    // Leaves out self, which operation() puts in front. The empty default lets a row such as
    // get_all_instruments stop after its docstring. Parameters with a default must come last,
    // because the argument check is given only a count of the required ones.
    std::vector<Param> params = {};
};

// One class of the table. make_contract turns each entry of operations into one namespace entry
// keyed by its name, so a name repeated within a class would replace the earlier entry.
struct Contract {
    const char *name;
    // False makes the metaclass plain type, which does not collect abstract marks: an abstract
    // kind in such a class would not stop instantiation. AbstractDataSource, the one class with
    // false, therefore uses Kind::plain throughout.
    bool abstract_base;   // abc.ABCMeta, or an ordinary class
    // Null for Persistable and AbstractGetDataMethod; make_contract passes it to make_class as it
    // is.
    const char *doc;
    std::vector<Operation> operations;
};

// ------------------------------------------------------------- docstrings

const char *ACCOUNT_DOC =
    "Account model of one account type.\n\n"
    "A mod installs the model of an account type in its start_up with\n"
    "env.set_account_model(account_type, model); env.get_account_model(account_type)\n"
    "returns it. The portfolio routes order requests to order() of the account that\n"
    "serves an instrument's account type and reads the account's values live.";

// The choice between method and property works because ABCMeta goes by name and abstract mark, not
// by the sort of object: a property called order_book_id clears the abstract method just as a
// method does.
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

// The statement about get_a1 and get_b1 rests on their Kind::plain rows in contracts(). Changing
// either to an abstract kind would make this text untrue and stop subclasses that omit it from
// being instantiated.
const char *PRICE_BOARD_DOC =
    "Latest quotes of instruments, separated from the data source that supplies them.\n\n"
    "Every operation takes the text id of an instrument (order_book_id). get_a1 and\n"
    "get_b1 may stay open; they raise NotImplementedError when called.";

// Describes the effect of the false flag and the Kind::plain rows of AbstractDataSource in
// contracts(); text and table have to change together.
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

// The two operations differ in obligation: start_up is abstract and must be overridden, while
// tear_down is plain, so a mod without one can be created but raises NotImplementedError if
// tear_down is called on it.
const char *MOD_DOC =
    "Extension package. start_up runs once when the system starts, tear_down once\n"
    "before it exits.";

const char *PERSIST_PROVIDER_DOC =
    "Persistence service: keeps bytes under text keys.\n\n"
    "A mod replaces the default provider with env.set_persist_provider.";

const char *VALIDATOR_DOC = "Validator of order requests, for submission and for cancellation.";

// ------------------------------------------------------------- contracts

// Every class, in the order the module defines them, with its operations in
// class order.
const std::vector<Contract> &contracts() {
    // Built on the first call, which comes from register_contracts while the module is being
    // initialised, and kept from then on. Function objects hold on to pointers taken from these
    // rows, so the names must remain string literals or other text of static lifetime.
    static const std::vector<Contract> table = {
        {"AbstractAccount", true, ACCOUNT_DOC, {
            {"fast_forward", Kind::abstract,
             "Bring the account's holdings straight to their latest state from the\n"
             "current day's list of orders and list of trades.",
             {{"orders"}, {"trades"}}},
            {"order", Kind::abstract,
             "Carry out an order request for this account and return the Order or the\n"
             "list of Order objects it produced. style is an OrderStyle; target is true\n"
             "when quantity is the holding to reach rather than the amount to trade.",
             {{"order_book_id"}, {"quantity"}, {"style"}, {"target", "False"}}},
            {"get_state", Kind::abstract, "Return the data to persist for this account."},
            {"set_state", Kind::abstract, "Restore the account from data that get_state produced.",
             {{"state"}}},
            {"type", Kind::abstract_property, "The account type, as text."},
            {"positions", Kind::abstract_property,
             "The account's positions: a Positions of position-model objects."},
            {"frozen_cash", Kind::abstract_property, "The frozen cash."},
            {"cash", Kind::abstract_property, "The available cash."},
            {"market_value", Kind::abstract_property, "The market value."},
            {"transaction_cost", Kind::abstract_property, "The transaction cost of the current day."},
        }},
        {"AbstractPosition", true, POSITION_DOC, {
            {"get_state", Kind::abstract, "Return the data to persist for this position."},
            {"set_state", Kind::abstract, "Restore the position from data that get_state produced.",
             {{"state"}}},
            {"order_book_id", Kind::abstract, "The order_book_id of the instrument held."},
            {"type", Kind::abstract_property, "The account type, as text."},
            {"market_value", Kind::abstract_property, "The market value of the position."},
            {"transaction_cost", Kind::abstract_property,
             "The transaction cost of the position on the current day."},
        }},
        {"AbstractAlgoIntake", true, ALGO_INTAKE_DOC, {
            {"load", Kind::abstract,
             "Put the strategy code and its scope together and return the executable\n"
             "scope holding the strategy's functions (init, before_trading, ...).\n\n"
             "scope is a dict that already holds the basic strategy API; functions\n"
             "added to it act as additional API, functions that replace entries\n"
             "override the API. safe_mode says whether the code must pass the safety\n"
             "check; a text instead names the API allowed there, comma separated.",
             {{"scope"}, {"safe_mode", "False"}}},
        }},
        {"AbstractEventSource", true, EVENT_SOURCE_DOC, {
            {"events", Kind::abstract,
             "A generator yielding, for each event, the tuple (trading-day date-time,\n"
             "calendar date-time, EVENT member). The two date-times differ where a night\n"
             "session belongs to the next trading day. frequency is '1d' or '1m'.",
             {{"start_date"}, {"end_date"}, {"frequency"}}},
        }},
        {"AbstractPriceBoard", true, PRICE_BOARD_DOC, {
            {"get_last_price", Kind::abstract, "The latest price of the instrument.",
             {{"order_book_id"}}},
            {"get_limit_up", Kind::abstract, "The upper price limit (a tick's limit_up).",
             {{"order_book_id"}}},
            {"get_limit_down", Kind::abstract, "The lower price limit (a tick's limit_down).",
             {{"order_book_id"}}},
            {"get_a1", Kind::plain, "The first-level ask price a1 of the level-5 quote.",
             {{"order_book_id"}}},
            {"get_b1", Kind::plain, "The first-level bid price b1 of the level-5 quote.",
             {{"order_book_id"}}},
        }},
        {"AbstractDataSource", false, DATA_SOURCE_DOC, {
            {"get_all_instruments", Kind::plain, "A list of all Instrument objects."},
            {"get_trading_calendar", Kind::plain,
             "The trading calendar: a list of pandas Timestamp values."},
            {"get_yield_curve", Kind::plain,
             "The treasury yield curve from start_date to end_date for the rate term\n"
             "tenor, as a pandas DataFrame.",
             {{"start_date"}, {"end_date"}, {"tenor", "None"}}},
            {"get_dividend", Kind::plain, "The dividends of the stock or fund.",
             {{"order_book_id"}}},
            {"get_split", Kind::plain, "The share splits of the instrument, as a pandas DataFrame.",
             {{"order_book_id"}}},
            {"get_bar", Kind::plain,
             "The bar of instrument at the calendar date-time dt, as a numpy record or\n"
             "a dict.",
             {{"instrument"}, {"dt"}, {"frequency"}}},
            {"get_settle_price", Kind::plain,
             "The settlement price of the futures instrument on date.",
             {{"instrument"}, {"date"}}},
            {"history_bars", Kind::plain,
             "A numpy array of the last bar_count bars up to the date-time dt holding\n"
             "the named fields (datetime, open, high, low, close, volume,\n"
             "total_turnover, open_interest, basis_spread, settlement,\n"
             "prev_settlement). skip_suspended leaves out suspended days; include_now\n"
             "includes the current day's latest data; adjust_type is 'pre', 'none' or\n"
             "'post'; adjust_orig is the date-time the adjustment is relative to.",
             {{"instrument"}, {"bar_count"}, {"frequency"}, {"fields"}, {"dt"},
              {"skip_suspended", "True"}, {"include_now", "False"}, {"adjust_type", "'pre'"},
              {"adjust_orig", "None"}}},
            {"current_snapshot", Kind::plain,
             "The snapshot of the current day from the open up to dt; only during the\n"
             "trading phases. An instrument that has not traded yet that day has\n"
             "close, high, low and last 0.",
             {{"instrument"}, {"frequency"}, {"dt"}}},
            {"get_trading_minutes_for", Kind::plain,
             "The trading periods of the instrument on the trading day trading_dt, as a\n"
             "list of date-times; a night session counts to the following trading day.",
             {{"instrument"}, {"trading_dt"}}},
            {"available_data_range", Kind::plain,
             "The pair (earliest, latest) of the time range with data at frequency.",
             {{"frequency"}}},
            {"get_margin_info", Kind::plain, "The margin terms of the instrument, as a dict.",
             {{"instrument"}}},
            {"get_commission_info", Kind::plain, "The commission terms of the instrument.",
             {{"instrument"}}},
            {"get_merge_ticks", Kind::plain,
             "The merged ticks of the listed instruments on the trading day\n"
             "trading_date (only those later than last_dt when given), as an iterable of\n"
             "Tick objects.",
             {{"order_book_id_list"}, {"trading_date"}, {"last_dt", "None"}}},
        }},
        {"AbstractBroker", true, BROKER_DOC, {
            {"get_portfolio", Kind::abstract_none,
             "Return the Portfolio (accounts, net value, units); called when the\n"
             "system initialises. The inherited body returns None."},
            {"submit_order", Kind::abstract, "Receive an Order the engine created, for matching.",
             {{"order"}}},
            {"cancel_order", Kind::abstract, "Cancel the Order.", {{"order"}}},
            {"get_open_orders", Kind::abstract,
             "Return the list of Order objects not yet finished.",
             {{"order_book_id", "None"}}},
        }},
        {"AbstractMod", true, MOD_DOC, {
            {"start_up", Kind::abstract,
             "Called when the system starts, with the Environment and the mod's own\n"
             "configuration; install components here through the environment's\n"
             "setters (set_data_source, set_event_source, set_broker,\n"
             "set_account_model, set_position_model, set_persist_provider,\n"
             "set_algo_intake).",
             {{"env"}, {"mod_config"}}},
            {"tear_down", Kind::plain,
             "Called before the system exits, with the EXIT_CODE member and the\n"
             "exception that ended the strategy, if any.",
             {{"code"}, {"exception", "None"}}},
        }},
        {"AbstractPersistProvider", true, PERSIST_PROVIDER_DOC, {
            {"store", Kind::abstract, "Keep the bytes value under the text key.",
             {{"key"}, {"value"}}},
            {"load", Kind::abstract,
             "Return the bytes kept under the text key, or None when there are none.",
             {{"key"}}},
        }},
        // Persistable also tests classes structurally (its __subclasshook__).
        {"Persistable", true, nullptr, {
            {"get_state", Kind::abstract, "Return the object's state as bytes."},
            {"set_state", Kind::abstract,
             "Restore the object from the bytes that get_state returned.", {{"state"}}},
        }},
        {"AbstractFrontendValidator", true, VALIDATOR_DOC, {
            {"can_submit_order", Kind::abstract,
             "Tell by a truth value whether order may be submitted.",
             {{"account"}, {"order"}}},
            {"can_cancel_order", Kind::abstract,
             "Tell by a truth value whether order may be cancelled.",
             {{"account"}, {"order"}}},
        }},
        {"AbstractGetDataMethod", true, nullptr, {
            {"get_data", Kind::abstract, nullptr,
             {{"order_book_id_list"}, {"trading_date"}, {"frequency"}}},
        }},
    };
    return table;
}

// ------------------------------------------------------ operation bodies

// The function object of one operation: it binds like a Python function,
// checks its arguments against the parameters, and carries a docstring, a
// qualified name and a text signature that `inspect.signature` reads.
nb::object operation(const char *cls, const Operation &op) {
    std::string qualname = std::string(cls) + "." + op.name;
    // The instance arrives as the first positional argument of a bound call, so self has to be a
    // named, required parameter for the check to count correctly.
    kv::Params params = {{"self"}};
    params.insert(params.end(), op.params.begin(), op.params.end());
    std::vector<const char *> names;
    // Counts the parameters without a default literal. For history_bars there are 10 names with
    // self; skip_suspended, include_now, adjust_type and adjust_orig have defaults, which leaves 6
    // required: self, instrument, bar_count, frequency, fields and dt.
    int required = 0;
    for (const Param &p : params) {
        names.push_back(p.name);
        if (!p.default_literal) ++required;
    }
    // Worked out here so that the function object keeps a plain bool and no reference to op.
    const bool returns_none = op.kind == Kind::abstract_none;
    nb::object body = nb::cpp_function(
        [qualname, names, required, returns_none](nb::args args, nb::kwargs kwargs) -> nb::object {
            // One slot per parameter, null at the start, for bind_args to fill. The values are not
            // read afterwards; binding is done for the argument check alone.
            std::vector<PyObject *> given(names.size());
            // Runs before either ending, so a call with wrong arguments reports that mistake
            // rather than NotImplementedError, and get_portfolio also rejects extra arguments. A
            // false result must come with a Python exception already set, since nb::python_error
            // picks up the pending one.
            if (!kv::bind_args(qualname.c_str(), args.ptr(), kwargs.ptr(), names.data(),
                               (int)names.size(), required, given.data()))
                throw nb::python_error();
            if (returns_none) return nb::none();
            // No return follows, so this call has to leave the lambda by throwing.
            kv::raise_not_implemented();
        },
        nb::name(op.name));
    return kv::signed_function(body, MOD, qualname.c_str(), params, op.doc);
}

// The namespace entry of one operation.
nb::object member(const char *cls, const Operation &op) {
    nb::object fn = operation(cls, op);
    switch (op.kind) {
    case Kind::plain:
        return fn;
    case Kind::abstract_property:
        // abc.abstractproperty is a property subclass that carries the abstract mark itself, so fn
        // needs no separate marking.
        return kv::import_attr("abc", "abstractproperty")(fn);
    case Kind::abstract:
    // Both kinds are marked alike; their difference, raising or returning None, was already
    // settled inside operation().
    case Kind::abstract_none:
        return kv::abstract_method(fn);
    }
    // Each enumerator returns inside the switch, so this is reached only for a value outside the
    // enum's named members.
    return fn;
}

// Looks at one class without its bases, since the caller walks the resolution order itself. Only
// the presence of the key counts; the value stored under it is not examined.
bool own_dict_has(nb::handle klass, PyObject *key) {
    // The cast below is valid only for type objects, so any other entry in the sequence counts as
    // not having the key.
    if (!PyType_Check(klass.ptr())) return false;
    // The class (held by the resolution order being walked) keeps its dict.
    PyObject *d = reinterpret_cast<PyTypeObject *>(klass.ptr())->tp_dict;
    if (!d) return false;
    // PyDict_Contains returns 1, 0 or -1, the last with a Python exception set. The result goes
    // through check_status before the comparison so that the error value is not simply taken for
    // an absent key.
    return kv::check_status(PyDict_Contains(d, key)) == 1;
}

// Persistable's structural test: a class whose resolution order holds
// `get_state` and `set_state` in some class's own dictionary is persistable.
// It never answers no, so inheritance and registration still count, and only
// Persistable itself (not a class derived from it) tests structurally.
nb::object persistable_subclasshook(nb::handle cls, nb::handle C) {
    nb::object not_implemented = nb::borrow(Py_NotImplemented);
    // Subclasses inherit the hook, and then cls is the subclass. Without this test, any class with
    // the two state methods would count as a subclass of every class derived from Persistable,
    // whatever else that class demands.
    if (cls.ptr() != persistable_class) return not_implemented;
    // Held in a local so that the sequence and the classes in it stay alive through both loops.
    nb::object mro = C.attr("__mro__");
    bool has_get = false;
    for (nb::handle k : mro)
        if (own_dict_has(k, KV_NAME("get_state"))) {
            has_get = true;
            break;
        }
    // With get_state missing the outcome is already settled, so the second walk is skipped.
    if (!has_get) return not_implemented;
    for (nb::handle k : mro)
        if (own_dict_has(k, KV_NAME("set_state"))) return nb::borrow(Py_True);
    return not_implemented;
}

// ABCMeta calls the hook on the class with one argument, the candidate. The classmethod wrapper
// supplies cls in front of it, which matches the two parameters of persistable_subclasshook.
nb::object subclass_hook() {
    nb::object hook = kv::signed_function(
        kv::function("__subclasshook__", &persistable_subclasshook, nb::arg("cls").none(), nb::arg("C").none()),
        MOD, "Persistable.__subclasshook__", {{"cls"}, {"C"}});
    return kv::classmethod(hook);
}

nb::object make_contract(const Contract &c) {
    // Both branches must give an owning nb::object: import_attr already returns one, and borrow
    // adds a reference to the type object so that it can be released in the same way.
    nb::object meta = c.abstract_base
                          ? kv::import_attr("abc", "ABCMeta")
                          : nb::borrow(kv::type_meta());
    // Members go in through the namespace instead of being set on the finished class, because
    // ABCMeta works out the set of abstract names at creation; a mark added later would not be
    // counted.
    return kv::make_class(meta, c.name, kv::object_bases(), MOD, [&](nb::object &ns) {
        for (const Operation &op : c.operations) ns[op.name] = member(c.name, op);
        // Compares text, not pointers, since equal literals need not share an address. The same
        // name is tested again in register_contracts, so renaming the class means changing the
        // table row and both tests.
        if (std::string(c.name) == "Persistable") ns["__subclasshook__"] = subclass_hook();
    }, c.doc);
}

// Builds the classes one after another in table order and publishes each under its own name. No
// class uses another as its base, so the order carries no dependency.
void register_contracts(nb::module_ &m) {
    for (const Contract &c : contracts()) {
        nb::object cls = make_contract(c);
        m.attr(c.name) = cls;
        // Gives the hook the identity it compares against; until this assignment Persistable has
        // no structural test in effect. The pointer is raw, so it relies on keep to hold the class
        // after the local cls is gone.
        if (std::string(c.name) == "Persistable") persistable_class = kv::keep(cls);
    }
}

} // namespace

KV_MODULE(interface, m) {
    // Gives the module the names abc and with_metaclass beside the contract classes. make_contract
    // does not read them from m; it fetches ABCMeta through import_attr.
    kv::bind_module(m, "abc");
    kv::bind_from(m, "six", {"with_metaclass"});
    register_contracts(m);
}
