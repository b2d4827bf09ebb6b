// korvat.model.ledger_core: the base class of the account models.
//
// LedgerCore keeps the fields every account has (_positions, _frozen_cash,
// _total_cash, _backward_trade_set, _transaction_cost) in C++ storage that
// Python subclasses read and assign like ordinary attributes, and derives
// the available cash and the market value from them. The account type, the
// total value, events, catching up with orders and trades, order placement
// and persistence belong to the account models of the extension packages.
#include "support/trading_state.hpp"

#include <string>

namespace {

const char *MOD = "korvat.model.ledger_core";

using kv::trading::check;
using kv::trading::not_implemented_prop;
using kv::trading::prop;
using kv::trading::LedgerState;
using kv::trading::or_none;
using LS = kv::Storage<LedgerState>;

nb::object module_global(const char *name) { return kv::trading::module_global(MOD, name); }

// Log "[abandon] <path> is no longer used." for a deprecated property.
void warn_abandoned(const char *path) {
    kv::trading::warn_abandoned(MOD, "[abandon] {} is no longer used.", path);
}

// ------------------------------------------------------------ storage

using Fields = kv::StorageFields<LedgerState>;

PyGetSetDef ledger_getset[] = {
    {"_positions", Fields::get<&LedgerState::positions>, Fields::set<&LedgerState::positions>,
     "the account's positions dictionary", (void *)"_positions"},
    {"_frozen_cash", Fields::get<&LedgerState::frozen_cash>, Fields::set<&LedgerState::frozen_cash>,
     "the cash frozen by open orders", (void *)"_frozen_cash"},
    {"_total_cash", Fields::get<&LedgerState::total_cash>, Fields::set<&LedgerState::total_cash>,
     "the total cash, frozen cash included", (void *)"_total_cash"},
    {"_backward_trade_set", Fields::get<&LedgerState::backward_trade_set>,
     Fields::set<&LedgerState::backward_trade_set>, "kept for the account model", (void *)"_backward_trade_set"},
    {"_transaction_cost", Fields::get<&LedgerState::transaction_cost>,
     Fields::set<&LedgerState::transaction_cost>, "the day's transaction costs", (void *)"_transaction_cost"},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------- LedgerCore

void ledger_init(nb::handle self, nb::handle total_cash, nb::handle positions,
                 nb::handle backward_trade_set, nb::handle register_event) {
    LS::init(self, nb::borrow(positions), nb::int_(0), nb::borrow(total_cash),
             nb::borrow(backward_trade_set), nb::int_(0));
    int truth = PyObject_IsTrue(register_event.ptr());
    if (truth < 0) throw nb::python_error();
    if (truth) self.attr("register_event")();
}

nb::object market_value(nb::handle self) {
    return kv::trading::sum_market_values(or_none(LS::get(self).positions));
}

// Pickle and copy support: the base fields travel as arguments of the
// rebuild, the model's own attributes as the pickle state.
nb::object restore_account(nb::handle cls, nb::handle positions, nb::handle frozen_cash,
                           nb::handle total_cash, nb::handle backward_trade_set,
                           nb::handle transaction_cost) {
    nb::object obj = cls.attr("__new__")(cls);
    LS::init(obj, nb::borrow(positions), nb::borrow(frozen_cash), nb::borrow(total_cash),
             nb::borrow(backward_trade_set), nb::borrow(transaction_cost));
    return obj;
}

PyObject *restore_account_raw(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return kv::trading::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        if (nargs != 6) kv::raise(PyExc_TypeError, "_restore_account() takes exactly 6 arguments");
        return restore_account(args[0], args[1], args[2], args[3], args[4], args[5]).release().ptr();
    });
}

PyMethodDef restore_account_def = {"_restore_account", (PyCFunction)(void (*)(void))restore_account_raw, METH_FASTCALL,
                          "Rebuild a pickled object."};

nb::object ledger_reduce_ex(nb::handle self, nb::handle /*protocol*/) {
    nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
    nb::object object_reduce = nb::borrow((PyObject *)&PyBaseObject_Type).attr("__reduce__");
    if (!cls.attr("__reduce__").is(object_reduce)) return self.attr("__reduce__")();
    LedgerState &s = LS::get(self);
    nb::object args = nb::make_tuple(
        cls, nb::borrow(or_none(s.positions)), nb::borrow(or_none(s.frozen_cash)),
        nb::borrow(or_none(s.total_cash)), nb::borrow(or_none(s.backward_trade_set)),
        nb::borrow(or_none(s.transaction_cost)));
    nb::object state = self.attr("__getstate__")();
    return nb::make_tuple(module_global("_restore_account"), args, state);
}

template <const char *Path> nb::object abandoned_zero(nb::handle) {
    warn_abandoned(Path);
    return nb::int_(0);
}

constexpr char STARTING_CASH[] = "account.starting_cash";
constexpr char DAILY_RETURNS[] = "account.daily_returns";
constexpr char TOTAL_RETURNS[] = "account.total_returns";
constexpr char PNL[] = "account.pnl";

// `property_repr` binds as a method when it is a descriptor (a function);
// otherwise it is wrapped so that it still receives the account.
nb::object as_method(nb::object fn) {
    if (PyObject_HasAttrString((PyObject *)Py_TYPE(fn.ptr()), "__get__")) return fn;
    return kv::attr_function(fn);
}

const char *LEDGER_DOC =
    "Base class of the account models.\n\n"
    "Keeps the total cash, the frozen cash, the positions dictionary, the\n"
    "backward trade set and the day's transaction cost, and derives the\n"
    "available cash and the market value from them. A model defines at least\n"
    "order(), and type, total_value and register_event() where they are used.";

} // namespace

NB_MODULE(ledger_core, m) {
    m.attr("six") = nb::module_::import_("six");
    nb::object AbstractAccount = kv::import_attr("korvat.interface", "AbstractAccount");
    m.attr("AbstractAccount") = AbstractAccount;
    nb::object property_repr = kv::import_attr("korvat.utils.repr", "property_repr");
    m.attr("property_repr") = property_repr;
    m.attr("_") = kv::import_attr("korvat.utils.i18n", "gettext");
    m.attr("user_system_log") = kv::import_attr("korvat.utils.logger", "user_system_log");

    PyTypeObject *storage = kv::make_storage_type<LedgerState>(
        m, "korvat.model.ledger_core._LedgerCoreStorage", "LedgerCore", ledger_getset);

    kv::trading::add_builtin_function(m, &restore_account_def);

    // Defaults made once with the class: every account built without a
    // backward_trade_set shares this one set.
    nb::object shared_trade_set = nb::steal(PySet_New(nullptr));
    nb::object shared_trades = nb::list();

    nb::object bases = nb::make_tuple(nb::handle((PyObject *)storage), AbstractAccount);
    m.attr("LedgerCore") = kv::make_abc("LedgerCore", bases, MOD, [&](nb::object &ns) {
        nb::list abandon;
        for (const char *n : {"portfolio_value", "starting_cash", "daily_returns",
                              "total_returns", "pnl"})
            abandon.append(n);
        ns["__abandon_properties__"] = abandon;
        ns["AGGRESSIVE_UPDATE_LAST_PRICE"] = nb::bool_(false);
        ns["__repr__"] = as_method(property_repr);

        ns["__init__"] = kv::method(
            "__init__", &ledger_init, nb::arg("total_cash").none(), nb::arg("positions").none(),
            nb::arg("backward_trade_set").none() = shared_trade_set, nb::arg("register_event").none() = true,
            "Set the account's fields, then call register_event() when asked to.");
        ns["register_event"] = kv::method(
            "register_event", [](nb::handle) -> nb::object { kv::raise_not_implemented(); },
            "Register the account's listeners on the event bus (provided by the model).");
        ns["fast_forward"] = kv::method(
            "fast_forward",
            [](nb::handle, nb::handle, nb::handle) -> nb::object { kv::raise_not_implemented(); },
            nb::arg("orders").none(), nb::arg("trades").none() = shared_trades,
            "Bring the account to its latest state from the day's orders and trades "
            "(provided by the model).");
        ns["type"] = not_implemented_prop("type", "The account type (provided by the model).");
        ns["total_value"] = not_implemented_prop(
            "total_value", "The account's total value (provided by the model).");
        ns["get_state"] = kv::method(
            "get_state", [](nb::handle) -> nb::object { kv::raise_not_implemented(); },
            "The data to persist for this account (provided by the model).");
        ns["set_state"] = kv::method(
            "set_state", [](nb::handle, nb::handle) -> nb::object { kv::raise_not_implemented(); },
            nb::arg("state").none(), "Restore the account from get_state data (provided by the model).");
        ns["positions"] = prop(
            "positions",
            [](nb::handle self) { return nb::borrow(or_none(LS::get(self).positions)); },
            "The account's positions dictionary.");
        ns["frozen_cash"] = prop(
            "frozen_cash",
            [](nb::handle self) { return nb::borrow(or_none(LS::get(self).frozen_cash)); },
            "The cash frozen by open orders.");
        ns["cash"] = prop(
            "cash", [](nb::handle self) { return LS::get(self).cash(); },
            "The available cash: the total cash less the frozen cash.");
        ns["market_value"] = prop("market_value", &market_value,
                                  "The sum of the positions' market values.");
        ns["transaction_cost"] = prop(
            "transaction_cost",
            [](nb::handle self) { return nb::borrow(or_none(LS::get(self).transaction_cost)); },
            "The day's transaction costs.");
        ns["portfolio_value"] = prop(
            "portfolio_value",
            [](nb::handle self) -> nb::object {
                warn_abandoned("account.portfolio_value");
                return self.attr("total_value");
            },
            "Deprecated: the account's total_value.");
        ns["starting_cash"] = prop("starting_cash", &abandoned_zero<STARTING_CASH>,
                                   "Deprecated: always 0.");
        ns["daily_returns"] = prop("daily_returns", &abandoned_zero<DAILY_RETURNS>,
                                   "Deprecated: always 0.");
        ns["total_returns"] = prop("total_returns", &abandoned_zero<TOTAL_RETURNS>,
                                   "Deprecated: always 0.");
        ns["pnl"] = prop("pnl", &abandoned_zero<PNL>, "Deprecated: always 0.");
        ns["__reduce_ex__"] = kv::method("__reduce_ex__", &ledger_reduce_ex, nb::arg("protocol").none());
    }, LEDGER_DOC);
}
