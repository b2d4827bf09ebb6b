// korvat.model.portfolio: the aggregate of all accounts of a run, and the
// merged view of the positions of all accounts.
//
// The portfolio keeps its start date, static unit net value, units and
// accounts dictionary as ordinary instance attributes and computes every
// other figure from its accounts at the moment it is read. Sums over
// accounts built on LedgerCore read the accounts' C++ state directly while
// the model does not override the property concerned.
#include "support/trading_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

const char *MOD = "korvat.model.portfolio";

using kv::trading::check;
using kv::trading::prop;
using kv::trading::LedgerState;
using kv::trading::Sum;
using LS = kv::Storage<LedgerState>;

nb::object module_global(const char *name) { return kv::trading::module_global(MOD, name); }

nb::object current_env() { return kv::trading::current_env(MOD); }

nb::object get(nb::handle obj, const char *name) {
    return check(PyObject_GetAttr(obj.ptr(), kv::intern(name)));
}

void set(nb::handle obj, const char *name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), kv::intern(name), value.ptr()) < 0) throw nb::python_error();
}

bool truth(PyObject *o) {
    int t = PyObject_IsTrue(o);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

bool equal(nb::handle a, nb::handle b) {
    return truth(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)).ptr());
}

// ------------------------------------------- direct reads of LedgerCore

// The account figures the portfolio sums.
enum class Figure { Cash, FrozenCash, MarketValue, TransactionCost, Count };
const char *figure_names[] = {"cash", "frozen_cash", "market_value", "transaction_cost"};

// LedgerCore's own property objects, to tell whether a model overrides one.
// Borrowed: the module attribute `_ledger_core_properties` keeps them alive.
PyObject *ledger_properties[(int)Figure::Count] = {};
bool ledger_known = false;

// Once korvat.model.ledger_core is loaded (it must be, for any account to be
// a LedgerCore), fetch its storage type and its properties.
bool ledger_ready() {
    if (ledger_known) return true;
    PyObject *mod = PyImport_GetModule(nb::str("korvat.model.ledger_core").ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object ledger_module = nb::steal(mod);
    nb::object storage = ledger_module.attr("_LedgerCoreStorage");
    nb::object cls_dict = ledger_module.attr("LedgerCore").attr("__dict__");
    nb::list keep;
    keep.append(storage);
    for (int i = 0; i < (int)Figure::Count; ++i) keep.append(cls_dict[figure_names[i]]);
    nb::object self_module = check(PyImport_GetModule(nb::str(MOD).ptr()));
    nb::setattr(self_module, "_ledger_core_properties", nb::tuple(keep));
    LS::type = (PyTypeObject *)kv::keep(storage);
    for (int i = 0; i < (int)Figure::Count; ++i) ledger_properties[i] = keep[i + 1].ptr();
    ledger_known = true;
    return true;
}

// The account's figure: from its C++ state when the account is a
// LedgerCore whose class keeps the base's property, else by attribute.
nb::object account_figure(PyObject *account, Figure f) {
    int i = (int)f;
    if (ledger_ready() && LS::check(account) &&
        _PyType_Lookup(Py_TYPE(account), kv::intern(figure_names[i])) == ledger_properties[i]) {
        LedgerState &s = LS::get(account);
        switch (f) {
        case Figure::Cash: return s.cash();
        case Figure::FrozenCash: return nb::borrow(kv::trading::or_none(s.frozen_cash));
        case Figure::MarketValue:
            return kv::trading::sum_market_values(kv::trading::or_none(s.positions));
        case Figure::TransactionCost:
            return nb::borrow(kv::trading::or_none(s.transaction_cost));
        default: break;
        }
    }
    return check(PyObject_GetAttr(account, kv::intern(figure_names[i])));
}

// Call `visit(account)` for each account of the dictionary, in its order.
template <typename F> void for_each_account(nb::handle accounts, F &&visit) {
    PyObject *d = accounts.ptr();
    if (PyDict_Check(d)) {
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
        PyObject *key, *value;
        while (PyDict_Next(d, &pos, &key, &value)) {
            nb::object keep = nb::borrow(value);
            visit(value);
            if (PyDict_GET_SIZE(d) != size)
                kv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    nb::object it = check(PyObject_GetIter(check(PyObject_CallMethod(d, "values", nullptr)).ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object account = nb::steal(item);
        visit(account.ptr());
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

nb::object sum_figure(nb::handle self, Figure f) {
    Sum total;
    for_each_account(get(self, "_accounts"),
                     [&](PyObject *account) { total.add(account_figure(account, f)); });
    return total.result();
}

nb::object sum_attribute(nb::handle self, const char *name) {
    Sum total;
    PyObject *key = kv::intern(name);
    for_each_account(get(self, "_accounts"),
                     [&](PyObject *account) { total.add(check(PyObject_GetAttr(account, key))); });
    return total.result();
}

nb::object sum_dividend_receivable(nb::handle self) {
    Sum total;
    PyObject *key = kv::intern("dividend_receivable");
    for_each_account(get(self, "_accounts"), [&](PyObject *account) {
        PyObject *v = PyObject_GetAttr(account, key);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            total.add(check(PyLong_FromLong(0)));
            return;
        }
        total.add(nb::steal(v));
    });
    return total.result();
}

// ------------------------------------------------------------ Portfolio

void portfolio_init(nb::handle self, nb::handle start_date, nb::handle static_unit_net_value,
                    nb::handle units, nb::handle accounts, nb::handle register_event) {
    set(self, "_start_date", start_date);
    set(self, "_static_unit_net_value", static_unit_net_value);
    set(self, "_units", units);
    set(self, "_accounts", accounts);
    set(self, "_mixed_positions", nb::none());
    if (truth(register_event.ptr())) self.attr("register_event")();
}

void register_event(nb::handle self) {
    nb::object bus = current_env().attr("event_bus");
    nb::object event_type = module_global("EVENT").attr("PRE_BEFORE_TRADING");
    bus.attr("prepend_listener")(event_type, self.attr("_pre_before_trading"));
}

nb::object order(nb::handle self, nb::handle order_book_id, nb::handle quantity,
                 nb::handle style, nb::handle target) {
    nb::object account_type = current_env().attr("get_account_type")(order_book_id);
    nb::object account = check(PyObject_GetItem(get(self, "accounts").ptr(), account_type.ptr()));
    return account.attr("order")(order_book_id, quantity, style, target);
}

nb::object unit_net_value(nb::handle self) {
    nb::object total = get(self, "total_value");
    nb::object units = get(self, "_units");
    return check(PyNumber_TrueDivide(total.ptr(), units.ptr()));
}

nb::object daily_pnl(nb::handle self) {
    nb::object total = get(self, "total_value");
    nb::object base = get(self, "_static_unit_net_value");
    nb::object units = get(self, "units");
    nb::object start = check(PyNumber_Multiply(base.ptr(), units.ptr()));
    return check(PyNumber_Subtract(total.ptr(), start.ptr()));
}

nb::object daily_returns(nb::handle self) {
    if (equal(get(self, "_static_unit_net_value"), nb::int_(0))) return nb::int_(0);
    nb::object unv = get(self, "unit_net_value");
    nb::object ratio =
        check(PyNumber_TrueDivide(unv.ptr(), get(self, "_static_unit_net_value").ptr()));
    return check(PyNumber_Subtract(ratio.ptr(), nb::int_(1).ptr()));
}

nb::object total_returns(nb::handle self) {
    return check(PyNumber_Subtract(get(self, "unit_net_value").ptr(), nb::int_(1).ptr()));
}

nb::object pnl(nb::handle self) {
    nb::object gain = check(PyNumber_Subtract(get(self, "unit_net_value").ptr(), nb::int_(1).ptr()));
    return check(PyNumber_Multiply(gain.ptr(), get(self, "units").ptr()));
}

// unit_net_value ** (DAYS_A_YEAR / days) - 1, where days counts the start
// date and the current trading date both. A negative unit net value has no
// real annualised return: NaN.
nb::object annualized_returns(nb::handle self) {
    nb::object trading_date = current_env().attr("trading_dt").attr("date")();
    nb::object unv = get(self, "unit_net_value");
    nb::object days_a_year = module_global("DAYS_CNT").attr("DAYS_A_YEAR");
    nb::object start_date = get(self, "start_date");
    nb::object elapsed = check(PyNumber_Subtract(trading_date.ptr(), start_date.ptr()));
    nb::object days = check(PyNumber_Add(elapsed.attr("days").ptr(), nb::int_(1).ptr()));
    nb::object exponent =
        check(PyNumber_TrueDivide(days_a_year.ptr(), check(PyNumber_Float(days.ptr())).ptr()));
    if (truth(check(PyObject_RichCompare(unv.ptr(), nb::int_(0).ptr(), Py_LT)).ptr()))
        return nb::float_(std::nan(""));
    nb::object grown = check(PyNumber_Power(unv.ptr(), exponent.ptr(), Py_None));
    return check(PyNumber_Subtract(grown.ptr(), nb::int_(1).ptr()));
}

nb::object positions(nb::handle self) {
    nb::object view = get(self, "_mixed_positions");
    if (view.is_none()) {
        view = module_global("MixedPositions")(get(self, "_accounts"));
        set(self, "_mixed_positions", view);
    }
    return view;
}

nb::object account_named(nb::handle self, const char *member) {
    nb::object name = module_global("DEFAULT_ACCOUNT_TYPE").attr(member).attr("name");
    return get(self, "_accounts").attr("get")(name, nb::none());
}

nb::bytes get_state(nb::handle self) {
    nb::dict accounts_state;
    nb::object accounts = get(self, "_accounts");
    nb::object items = check(PyObject_CallMethod(accounts.ptr(), "items", nullptr));
    for (nb::handle item : items) {
        nb::object key = item[0];
        nb::object account = item[1];
        accounts_state[key] = account.attr("get_state")();
    }
    nb::dict state;
    state["start_date"] = get(self, "_start_date");
    state["static_unit_net_value"] = get(self, "_static_unit_net_value");
    state["units"] = get(self, "_units");
    state["accounts"] = accounts_state;
    nb::object text = module_global("jsonpickle").attr("encode")(state);
    return nb::bytes(check(PyUnicode_AsUTF8String(text.ptr())));
}

// Restore from get_state bytes. The whole state is checked before anything
// is assigned, so a state that does not fit raises and changes nothing.
void set_state(nb::handle self, nb::handle state) {
    if (!PyBytes_Check(state.ptr()) && !PyByteArray_Check(state.ptr()))
        kv::raise(PyExc_TypeError,
                  std::string("a portfolio state is bytes, got ") + Py_TYPE(state.ptr())->tp_name);
    nb::object text = state.attr("decode")("utf-8");
    nb::object decoded = module_global("jsonpickle").attr("decode")(text);
    if (!PyDict_Check(decoded.ptr()))
        kv::raise(PyExc_ValueError,
                  std::string("a portfolio state holds a JSON object, got ") +
                      Py_TYPE(decoded.ptr())->tp_name);
    nb::object values[4];
    const char *keys[4] = {"start_date", "static_unit_net_value", "units", "accounts"};
    for (int i = 0; i < 4; ++i) values[i] = check(PyObject_GetItem(decoded.ptr(), nb::str(keys[i]).ptr()));
    nb::object account_states = values[3];
    if (!PyDict_Check(account_states.ptr()))
        kv::raise(PyExc_ValueError,
                  std::string("the \"accounts\" entry of a portfolio state is a JSON object, got ") +
                      Py_TYPE(account_states.ptr())->tp_name);

    // Every account the state names must exist before any is touched.
    nb::object accounts = get(self, "_accounts");
    std::vector<std::pair<nb::object, nb::object>> restores;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(account_states.ptr(), &pos, &key, &value)) {
        nb::object account = check(PyObject_GetItem(accounts.ptr(), key));
        restores.emplace_back(std::move(account), nb::borrow(value));
    }

    set(self, "_start_date", values[0]);
    set(self, "_static_unit_net_value", values[1]);
    set(self, "_units", values[2]);
    for (auto &[account, account_state] : restores) account.attr("set_state")(account_state);
}

void pre_before_trading(nb::handle self, nb::handle /*event*/) {
    set(self, "_static_unit_net_value", get(self, "unit_net_value"));
}

// ------------------------------------------------------- MixedPositions

// The positions dictionary of every account, in the accounts' order.
std::vector<nb::object> account_positions(nb::handle view) {
    std::vector<nb::object> out;
    for_each_account(get(view, "_accounts"),
                     [&](PyObject *account) { out.push_back(get(account, "positions")); });
    return out;
}

nb::list sorted_ids(nb::handle view) {
    nb::list ids;
    for (nb::object &positions : account_positions(view)) {
        nb::object it = check(PyObject_GetIter(positions.ptr()));
        while (PyObject *id = PyIter_Next(it.ptr())) {
            int rc = PyList_Append(ids.ptr(), id);
            Py_DECREF(id);
            if (rc < 0) throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (PyList_Sort(ids.ptr()) < 0) throw nb::python_error();
    return ids;
}

// One merged dictionary of all accounts' positions (a later account wins
// for an id held twice).
nb::object merged_positions(nb::handle view) {
    nb::list item_views;
    for (nb::object &positions : account_positions(view))
        item_views.append(check(PyObject_CallMethod(positions.ptr(), "items", nullptr)));
    return module_global("merge_dicts")(*nb::tuple(item_views));
}

nb::object mixed_missing(nb::handle view, nb::handle key) {
    nb::object account_type = current_env().attr("get_account_type")(key);
    nb::object accounts = get(view, "_accounts");
    nb::object it = check(PyObject_GetIter(accounts.ptr()));
    while (PyObject *k = PyIter_Next(it.ptr())) {
        nb::object name = nb::steal(k);
        if (equal(name, account_type)) {
            nb::object account = check(PyObject_GetItem(accounts.ptr(), name.ptr()));
            return check(PyObject_GetItem(get(account, "positions").ptr(), key.ptr()));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

bool mixed_contains(nb::handle view, nb::handle item) {
    if (PyObject_Hash(item.ptr()) == -1) {
        // An unhashable value is no id: compare it with the ids, as a list would.
        PyErr_Clear();
        int found = PySequence_Contains(sorted_ids(view).ptr(), item.ptr());
        if (found < 0) throw nb::python_error();
        return found != 0;
    }
    for (nb::object &positions : account_positions(view)) {
        int found = PySequence_Contains(positions.ptr(), item.ptr());
        if (found < 0) throw nb::python_error();
        if (found) return true;
    }
    return false;
}

Py_ssize_t mixed_len(nb::handle view) {
    Py_ssize_t total = 0;
    for (nb::object &positions : account_positions(view)) {
        Py_ssize_t n = PyObject_Length(positions.ptr());
        if (n < 0) throw nb::python_error();
        total += n;
    }
    return total;
}

// An iterator over the view that collects what it yields at its first step.
struct LazyIterator {
    enum class Mode { Ids, Items };
    nb::object view;
    Mode mode;
    nb::object merged;   // Items: the merged dictionary
    nb::list ids;        // the sorted ids
    bool started = false;
    size_t next = 0;

    nb::object step() {
        if (!started && !view.is_valid()) throw nb::stop_iteration();   // cleared by the GC
        if (!started) {
            if (mode == Mode::Items) {
                merged = merged_positions(view);
                ids = nb::steal<nb::list>(check(PySequence_List(merged.ptr())).release());
                if (PyList_Sort(ids.ptr()) < 0) throw nb::python_error();
            } else {
                ids = sorted_ids(view);
            }
            started = true;
            view.reset();
        }
        if (!ids.is_valid() || next >= nb::len(ids)) throw nb::stop_iteration();
        nb::object id = ids[next++];
        if (mode == Mode::Ids) return id;
        return nb::make_tuple(id, merged[id]);
    }

    // Collected with the view it holds when the two form a cycle.
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(view.ptr());
        Py_VISIT(merged.ptr());
        Py_VISIT(ids.ptr());
        return 0;
    }
    void clear() {
        view.reset();
        merged.reset();
        ids.reset();
    }
};

nb::object mixed_values(nb::handle view) {
    nb::object merged = merged_positions(view);
    nb::list ids = nb::steal<nb::list>(check(PySequence_List(merged.ptr())).release());
    if (PyList_Sort(ids.ptr()) < 0) throw nb::python_error();
    nb::list out;
    for (nb::handle id : ids) out.append(merged[id]);
    return out;
}

nb::object mixed_get(nb::handle view, nb::handle key, nb::handle default_) {
    if (!mixed_contains(view, key)) return nb::borrow(default_);
    return check(PyObject_GetItem(view.ptr(), key.ptr()));
}

// ---------------------------------------------------------------- class

template <Figure F> nb::object figure_sum(nb::handle self) { return sum_figure(self, F); }

nb::object as_method(nb::object fn) {
    if (PyObject_HasAttrString((PyObject *)Py_TYPE(fn.ptr()), "__get__")) return fn;
    return kv::attr_function(fn);
}

const char *PORTFOLIO_DOC =
    "All accounts of a run as one aggregate.\n\n"
    "Keeps the start date, the static unit net value (the unit net value when the\n"
    "trading day began), the units and the accounts dictionary keyed by account\n"
    "type name; every other figure is computed from the accounts when read.";

const char *MIXED_DOC =
    "The positions of all accounts of a portfolio as one dictionary keyed by\n"
    "order_book_id. Item access and get() answer from the account of the\n"
    "instrument's account type; keys, iteration, values(), items(), length and\n"
    "text form cover every account, sorted by id.";

} // namespace

NB_MODULE(portfolio, m) {
    m.attr("six") = nb::module_::import_("six");
    m.attr("jsonpickle") = nb::module_::import_("jsonpickle");
    m.attr("Environment") = kv::import_attr("korvat.environment", "Environment");
    m.attr("DAYS_CNT") = kv::import_attr("korvat.const", "DAYS_CNT");
    m.attr("DEFAULT_ACCOUNT_TYPE") = kv::import_attr("korvat.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr("merge_dicts") = kv::import_attr("korvat.utils", "merge_dicts");
    nb::object property_repr = kv::import_attr("korvat.utils.repr", "property_repr");
    m.attr("property_repr") = property_repr;
    m.attr("EVENT") = kv::import_attr("korvat.events", "EVENT");

    nb::object type = nb::borrow((PyObject *)&PyType_Type);
    nb::object object_type = nb::borrow((PyObject *)&PyBaseObject_Type);
    nb::object dict_type = nb::borrow((PyObject *)&PyDict_Type);

    m.attr("Portfolio") = kv::make_class(type, "Portfolio", nb::make_tuple(object_type), MOD,
        [&](nb::object &ns) {
        ns["__repr__"] = as_method(property_repr);
        ns["__init__"] = kv::method(
            "__init__", &portfolio_init, nb::arg("start_date").none(), nb::arg("static_unit_net_value").none(),
            nb::arg("units").none(), nb::arg("accounts").none(), nb::arg("register_event").none() = true,
            "Build the portfolio over the accounts dictionary (keyed by account type "
            "name); with register_event, renew the static unit net value at every "
            "PRE_BEFORE_TRADING event.");
        ns["register_event"] = kv::method(
            "register_event", &register_event,
            "Put the portfolio's PRE_BEFORE_TRADING listener in front of the bus's others.");
        ns["order"] = kv::method(
            "order", &order, nb::arg("order_book_id").none(), nb::arg("quantity").none(), nb::arg("style").none(),
            nb::arg("target").none() = false,
            "Hand the order request to the account of the instrument's account type and "
            "return what it returns.");
        ns["get_state"] = kv::method("get_state", &get_state,
                                     "The persisted state: UTF-8 jsonpickle JSON bytes.");
        ns["set_state"] = kv::method("set_state", &set_state, nb::arg("state").none(),
                                     "Restore the portfolio and its accounts from get_state bytes.");
        ns["_pre_before_trading"] = kv::method("_pre_before_trading", &pre_before_trading,
                                               nb::arg("event").none());

        ns["accounts"] = prop("accounts", [](nb::handle self) { return get(self, "_accounts"); },
                              "The accounts dictionary, keyed by account type name.");
        ns["stock_account"] = prop(
            "stock_account", [](nb::handle self) { return account_named(self, "STOCK"); },
            "The STOCK account, or None.");
        ns["future_account"] = prop(
            "future_account", [](nb::handle self) { return account_named(self, "FUTURE"); },
            "The FUTURE account, or None.");
        ns["start_date"] = prop("start_date",
                                [](nb::handle self) { return get(self, "_start_date"); },
                                "The date the returns count from.");
        ns["units"] = prop("units", [](nb::handle self) { return get(self, "_units"); },
                           "The number of units.");
        ns["unit_net_value"] = prop("unit_net_value", &unit_net_value,
                                    "The total value per unit.");
        ns["static_unit_net_value"] = prop(
            "static_unit_net_value",
            [](nb::handle self) { return get(self, "_static_unit_net_value"); },
            "The unit net value when the trading day began.");
        ns["daily_pnl"] = prop("daily_pnl", &daily_pnl, "The day's profit and loss.");
        ns["daily_returns"] = prop("daily_returns", &daily_returns, "The day's return.");
        ns["total_returns"] = prop("total_returns", &total_returns,
                                   "The return since the start date.");
        ns["annualized_returns"] = prop("annualized_returns", &annualized_returns,
                                        "The total return annualised over calendar days.");
        ns["total_value"] = prop(
            "total_value", [](nb::handle self) { return sum_attribute(self, "total_value"); },
            "The sum of the accounts' total values.");
        ns["portfolio_value"] = prop(
            "portfolio_value", [](nb::handle self) { return get(self, "total_value"); },
            "Deprecated: the total value.");
        ns["positions"] = prop("positions", &positions,
                               "The positions of all accounts as one view.");
        ns["cash"] = prop("cash", &figure_sum<Figure::Cash>, "The sum of the accounts' cash.");
        ns["dividend_receivable"] = prop(
            "dividend_receivable", &sum_dividend_receivable,
            "The sum of the accounts' dividends receivable (0 for an account without).");
        ns["transaction_cost"] = prop("transaction_cost", &figure_sum<Figure::TransactionCost>,
                                      "The sum of the accounts' transaction costs.");
        ns["market_value"] = prop("market_value", &figure_sum<Figure::MarketValue>,
                                  "The sum of the accounts' market values.");
        ns["pnl"] = prop("pnl", &pnl, "The profit and loss since the start date.");
        ns["starting_cash"] = prop("starting_cash",
                                   [](nb::handle self) { return get(self, "units"); },
                                   "The units.");
        ns["frozen_cash"] = prop("frozen_cash", &figure_sum<Figure::FrozenCash>,
                                 "The sum of the accounts' frozen cash.");
    }, PORTFOLIO_DOC);

    nb::class_<LazyIterator>(m, "_MixedPositionsIterator", nb::type_slots(kv::GcSlots<LazyIterator>::slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &LazyIterator::step);

    m.attr("MixedPositions") = kv::make_class(type, "MixedPositions", nb::make_tuple(dict_type),
        MOD, [](nb::object &ns) {
        ns["__init__"] = kv::method(
            "__init__", [](nb::handle self, nb::handle accounts) { set(self, "_accounts", accounts); },
            nb::arg("accounts").none(), "A view over the accounts dictionary (shared, not copied).");
        ns["__missing__"] = kv::method("__missing__", &mixed_missing, nb::arg("key").none(),
                                       "The position of key in the account of its account "
                                       "type, or None when no account has that type.");
        ns["__contains__"] = kv::method("__contains__", &mixed_contains, nb::arg("item").none());
        ns["__len__"] = kv::method("__len__", &mixed_len);
        ns["__iter__"] = kv::method(
            "__iter__",
            [](nb::handle self) {
                return LazyIterator{nb::borrow(self), LazyIterator::Mode::Ids};
            });
        ns["__repr__"] = kv::method("__repr__",
                                    [](nb::handle self) { return nb::repr(sorted_ids(self)); });
        ns["keys"] = kv::method("keys", &sorted_ids,
                                "The ids of all accounts' positions, sorted (an id held by "
                                "two accounts twice).");
        ns["items"] = kv::method(
            "items",
            [](nb::handle self) {
                return LazyIterator{nb::borrow(self), LazyIterator::Mode::Items};
            },
            "Pairs (order_book_id, position) in id order; for an id held by several "
            "accounts, the later account's position.");
        ns["values"] = kv::method("values", &mixed_values,
                                  "The positions of items(), as a list in id order.");
        ns["get"] = kv::method("get", &mixed_get, nb::arg("key").none(),
                               nb::arg("default").none() = nb::none(),
                               "The position of key as item access gives it when some "
                               "account holds key, else default.");
    }, MIXED_DOC);
}
