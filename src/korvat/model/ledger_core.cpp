// korvat.model.ledger_core: the base class of the account models.
//
// LedgerCore keeps the fields every account has (_positions, _frozen_cash,
// _total_cash, _backward_trade_set, _transaction_cost) in C++ storage that
// Python subclasses read and assign like ordinary attributes, and derives
// the available cash and the market value from them. The account type, the
// total value, events, catching up with orders and trades, order placement
// and persistence belong to the account models of the extension packages.
// The module publishes the account state to the portfolio through its
// `_C_API` capsule (kv::trading::LedgerApi).
#include "support/c_api/trading_state.hpp"

#include <string>

namespace {

const char *MOD = "korvat.model.ledger_core";

using kv::check;
using kv::or_none;
using kv::trading::LedgerState;
using kv::trading::not_implemented;
using kv::trading::not_implemented_prop;
// The instances of LedgerCore (and its subclasses) with an account's state.
using AccountStorage = kv::Storage<LedgerState>;

// Log "[abandon] <path> is no longer used." for a deprecated property.
void warn_abandoned(const char *path) {
    kv::trading::warn_abandoned("[abandon] {} is no longer used.", path);
}

// ---------------------------------------------------------- LedgerCore

void ledger_init(nb::handle self, nb::handle total_cash, nb::handle positions,
                 nb::handle backward_trade_set, nb::handle register_event) {
    AccountStorage::init(self, nb::borrow(positions), nb::int_(0), nb::borrow(total_cash),
             nb::borrow(backward_trade_set), nb::int_(0));
    if (kv::truth(register_event)) self.attr("register_event")();
}

nb::object market_value(nb::handle self) {
    return kv::trading::sum_market_values(nb::borrow(or_none(AccountStorage::get(self).positions)));
}

// ------------------------------------------------------ pickle and copy

// The five fields in their order (LedgerState's field list, which is also
// the order of its constructor's parameters).
nb::object fields_of(nb::handle self) { return kv::field_values(AccountStorage::get(self)); }

void init_from_fields(nb::handle obj, nb::handle fields) {
    if (!PyTuple_Check(fields.ptr()) || PyTuple_GET_SIZE(fields.ptr()) != 5)
        kv::raise(PyExc_TypeError, "an account's fields are restored from a tuple of five");
    nb::tuple f = nb::borrow<nb::tuple>(fields);
    AccountStorage::init(obj, f[0], f[1], f[2], f[3], f[4]);
}

// Rebuild a pickled account: `_restore_account(cls)` makes it for its
// `__setstate__`; the older form `_restore_account(cls, *fields)` sets the
// fields at once.
PyObject *restore_account_raw(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return kv::guard([&] {
        if (nargs != 1 && nargs != 6)
            kv::raise(PyExc_TypeError, "_restore_account() takes 1 or 6 arguments");
        nb::handle cls(args[0]);
        nb::object obj = cls.attr("__new__")(cls);
        if (nargs == 6) AccountStorage::init(obj, nb::borrow(args[1]), nb::borrow(args[2]),
                                 nb::borrow(args[3]), nb::borrow(args[4]), nb::borrow(args[5]));
        return obj;
    });
}

PyMethodDef restore_account_def = {"_restore_account", (PyCFunction)(void (*)(void))restore_account_raw, METH_FASTCALL,
                          "Rebuild a pickled object."};

PyObject *g_ledger_setstate = nullptr;   // LedgerCore.__dict__["__setstate__"], kept

// The fields travel in the pickle state, not as arguments of the rebuild:
// the copy exists (and is remembered by copy and pickle) before the fields
// are copied, so a position pointing back at its account points at the copy.
// A model with its own __setstate__ gets its own state, and the fields as
// arguments.
nb::object ledger_reduce_ex(nb::handle self, nb::handle /*protocol*/) {
    nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
    nb::object object_reduce = nb::borrow((PyObject *)&PyBaseObject_Type).attr("__reduce__");
    if (!cls.attr("__reduce__").is(object_reduce)) return self.attr("__reduce__")();
    nb::object fields = fields_of(self);
    nb::object state = self.attr("__getstate__")();
    nb::object restore = kv::global(KV_NAME("_restore_account"));
    if (kv::is_own_class_attr((PyTypeObject *)cls.ptr(), KV_NAME("__setstate__"), g_ledger_setstate))
        return nb::make_tuple(restore, nb::make_tuple(cls), nb::make_tuple(state, fields));
    nb::object args = check(PySequence_Concat(nb::make_tuple(cls).ptr(), fields.ptr()));
    return nb::make_tuple(restore, args, state);
}

// Restores (model state, fields): the fields first, then the model's own
// state as copy and pickle restore an object without __setstate__ (a
// dictionary of attributes, or a pair of it and slot values).
void ledger_setstate(nb::handle self, nb::handle state) {
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2)
        kv::raise(PyExc_TypeError, "an account's pickle state is a pair (state, fields)");
    nb::tuple pair = nb::borrow<nb::tuple>(state);
    init_from_fields(self, pair[1]);
    nb::object own = pair[0], slots;
    if (PyTuple_Check(own.ptr()) && PyTuple_GET_SIZE(own.ptr()) == 2) {
        nb::tuple t = nb::borrow<nb::tuple>(own);
        own = t[0];
        slots = t[1];
    }
    if (!own.is_none() && kv::truth(own)) self.attr("__dict__").attr("update")(own);
    if (slots.is_valid() && !slots.is_none() && kv::truth(slots)) {
        nb::object items = slots.attr("items")();
        for (nb::handle item : items) nb::setattr(self, item[0], item[1]);
    }
}

// ------------------------------------------------------------ the class

template <const char *Path> nb::object abandoned_zero(nb::handle) {
    warn_abandoned(Path);
    return nb::int_(0);
}

constexpr char STARTING_CASH[] = "account.starting_cash";
constexpr char DAILY_RETURNS[] = "account.daily_returns";
constexpr char TOTAL_RETURNS[] = "account.total_returns";
constexpr char PNL[] = "account.pnl";


const char *LEDGER_DOC =
    "Base class of the account models.\n\n"
    "Keeps the total cash, the frozen cash, the positions dictionary, the\n"
    "backward trade set and the day's transaction cost, and derives the\n"
    "available cash and the market value from them. A model defines at least\n"
    "order(), and type, total_value and register_event() where they are used.";

void bind_host_names(nb::module_ &m) {
    kv::bind_module(m, "six");
    kv::bind_from(m, "korvat.interface", {"AbstractAccount"});
    kv::bind_from(m, "korvat.utils.repr", {"property_repr"});
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    kv::bind_from(m, "korvat.utils.logger", {"user_system_log"});
}

kv::trading::LedgerState *state_of(PyObject *account) {
    return AccountStorage::check(account) ? &reinterpret_cast<AccountStorage *>(account)->value() : nullptr;
}

void register_ledger_core(nb::module_ &m) {
    PyTypeObject *storage = kv::make_storage_type<LedgerState>(
        m, "korvat.model.ledger_core._LedgerCoreStorage", "LedgerCore");
    m.attr("_restore_account") = kv::builtin_function(m, &restore_account_def);

    // Defaults made once with the class: every account built without a
    // backward_trade_set shares this one set.
    nb::object shared_trade_set = nb::steal(PySet_New(nullptr));
    nb::object shared_trades = nb::list();
    nb::list abandon;
    for (const char *n : {"portfolio_value", "starting_cash", "daily_returns", "total_returns",
                          "pnl"})
        abandon.append(n);

    nb::object bases = nb::make_tuple(nb::handle((PyObject *)storage), m.attr("AbstractAccount"));
    nb::object cls = kv::declare_class(kv::import_attr("abc", "ABCMeta"), "LedgerCore", bases,
        MOD, LEDGER_DOC, {
        kv::value("__abandon_properties__", abandon),
        kv::value("AGGRESSIVE_UPDATE_LAST_PRICE", nb::bool_(false)),
        kv::value("__repr__", kv::trading::as_method(m.attr("property_repr"))),
        kv::def("__init__", &ledger_init, nb::arg("total_cash").none(),
                nb::arg("positions").none(),
                nb::arg("backward_trade_set").none() = shared_trade_set,
                nb::arg("register_event").none() = true,
                "Set the account's fields, then call register_event() when asked to."),
        kv::def("register_event", &not_implemented,
                "Register the account's listeners on the event bus (provided by the model)."),
        kv::def("fast_forward",
                [](nb::handle, nb::handle, nb::handle) -> nb::object { kv::raise_not_implemented(); },
                nb::arg("orders").none(), nb::arg("trades").none() = shared_trades,
                "Bring the account to its latest state from the day's orders and trades "
                "(provided by the model)."),
        not_implemented_prop("type", "The account type (provided by the model)."),
        not_implemented_prop("total_value", "The account's total value (provided by the model)."),
        kv::def("get_state", &not_implemented,
                "The data to persist for this account (provided by the model)."),
        kv::def("set_state", [](nb::handle, nb::handle) -> nb::object { kv::raise_not_implemented(); },
                nb::arg("state").none(),
                "Restore the account from get_state data (provided by the model)."),
        kv::prop("positions",
                 [](nb::handle self) { return nb::borrow(or_none(AccountStorage::get(self).positions)); },
                 "The account's positions dictionary."),
        kv::prop("frozen_cash",
                 [](nb::handle self) { return nb::borrow(or_none(AccountStorage::get(self).frozen_cash)); },
                 "The cash frozen by open orders."),
        kv::prop("cash", [](nb::handle self) { return AccountStorage::get(self).cash(); },
                 "The available cash: the total cash less the frozen cash."),
        kv::prop("market_value", &market_value, "The sum of the positions' market values."),
        kv::prop("transaction_cost",
                 [](nb::handle self) {
                     return nb::borrow(or_none(AccountStorage::get(self).transaction_cost));
                 },
                 "The day's transaction costs."),
        kv::prop("portfolio_value",
                 [](nb::handle self) -> nb::object {
                     warn_abandoned("account.portfolio_value");
                     return self.attr("total_value");
                 },
                 "Deprecated: the account's total_value."),
        kv::prop("starting_cash", &abandoned_zero<STARTING_CASH>, "Deprecated: always 0."),
        kv::prop("daily_returns", &abandoned_zero<DAILY_RETURNS>, "Deprecated: always 0."),
        kv::prop("total_returns", &abandoned_zero<TOTAL_RETURNS>, "Deprecated: always 0."),
        kv::prop("pnl", &abandoned_zero<PNL>, "Deprecated: always 0."),
        kv::def("__reduce_ex__", &ledger_reduce_ex, nb::arg("protocol").none()),
        kv::def("__setstate__", &ledger_setstate, nb::arg("state").none()),
    });
    m.attr("LedgerCore") = cls;
    PyObject *cls_dict = ((PyTypeObject *)cls.ptr())->tp_dict;
    g_ledger_setstate = kv::keep(PyDict_GetItemWithError(cls_dict, KV_NAME("__setstate__")));

    static kv::trading::LedgerApi api{0, &state_of, {}};
    for (int i = 0; i < (int)kv::trading::Figure::Count; ++i)
        api.properties[i] = kv::keep(cls.attr("__dict__")[kv::trading::figure_names[i]]);
    kv::export_api(m, &api);
}

} // namespace

KV_MODULE(ledger_core, m) {
    bind_host_names(m);
    register_ledger_core(m);
}
