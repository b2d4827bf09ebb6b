// korvat.model.portfolio: the aggregate of all accounts of a run, and the
// merged view of the positions of all accounts.
//
// The portfolio keeps its start date, static unit net value, units and
// accounts dictionary as ordinary instance attributes and computes every
// other figure from its accounts at the moment it is read. Sums over
// accounts built on LedgerCore read the accounts' C++ state directly, through
// the account module's C API, while the model does not override the
// property concerned.
#include "support/c_api/trading_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

const char *MOD = "korvat.model.portfolio";

using kv::check;
using kv::equal;
using kv::truth;
using kv::trading::Figure;
using kv::trading::LedgerApi;
using kv::trading::LedgerState;
using kv::trading::Sum;

// ------------------------------------------- direct reads of LedgerCore

PyObject *g_figure_names[(int)Figure::Count] = {};

// The account's figure: from its C++ state when the account is a
// LedgerCore whose class keeps the base's property and reads attributes the
// plain way (no `__getattribute__` or `__getattr__` of its own), else by
// attribute. The account module's C API is looked up only once that module
// is loaded (an account built on LedgerCore cannot exist before).
nb::object account_figure(nb::handle account, Figure f) {
    int i = (int)f;
    const LedgerApi *api = kv::find_api<LedgerApi>();
    if (api && kv::is_own_attr(account, g_figure_names[i], api->properties[i])) {
        if (LedgerState *s = api->state(account.ptr())) {
            switch (f) {
            case Figure::Cash: return s->cash();
            case Figure::FrozenCash: return nb::borrow(kv::or_none(s->frozen_cash));
            case Figure::MarketValue:
                return kv::trading::sum_market_values(nb::borrow(kv::or_none(s->positions)));
            case Figure::TransactionCost: return nb::borrow(kv::or_none(s->transaction_cost));
            default: break;
            }
        }
    }
    return kv::getattr(account, g_figure_names[i]);
}

// Call `visit(account)` for each account of the dictionary, in its order.
template <typename F> void for_each_account(nb::handle accounts, F &&visit) {
    kv::trading::for_each_value(accounts, visit);
}

nb::object sum_figure(nb::handle self, Figure f) {
    Sum total;
    for_each_account(kv::getattr(self, KV_NAME("_accounts")),
                     [&](nb::handle account) { total.add(account_figure(account, f)); });
    return total.result();
}

nb::object total_value(nb::handle self) {
    Sum total;
    for_each_account(kv::getattr(self, KV_NAME("_accounts")),
                     [&](nb::handle account) { total.add(kv::getattr(account, KV_NAME("total_value"))); });
    return total.result();
}

nb::object sum_dividend_receivable(nb::handle self) {
    Sum total;
    for_each_account(kv::getattr(self, KV_NAME("_accounts")), [&](nb::handle account) {
        nb::object v = kv::find_attr(account, KV_NAME("dividend_receivable"));
        total.add(v.is_valid() ? v : nb::int_(0));
    });
    return total.result();
}

// ------------------------------------------------------------ Portfolio

void portfolio_init(nb::handle self, nb::handle start_date, nb::handle static_unit_net_value,
                    nb::handle units, nb::handle accounts, nb::handle register_event) {
    kv::setattr(self, KV_NAME("_start_date"), start_date);
    kv::setattr(self, KV_NAME("_static_unit_net_value"), static_unit_net_value);
    kv::setattr(self, KV_NAME("_units"), units);
    kv::setattr(self, KV_NAME("_accounts"), accounts);
    kv::setattr(self, KV_NAME("_mixed_positions"), nb::none());
    if (truth(register_event)) self.attr("register_event")();
}

void register_event(nb::handle self) {
    nb::object bus = kv::current_env().attr("event_bus");
    nb::object event_type = kv::global(KV_NAME("EVENT")).attr("PRE_BEFORE_TRADING");
    bus.attr("prepend_listener")(event_type, self.attr("_pre_before_trading"));
}

nb::object order(nb::handle self, nb::handle order_book_id, nb::handle quantity,
                 nb::handle style, nb::handle target) {
    nb::object account_type = kv::current_env().attr("get_account_type")(order_book_id);
    nb::object account = kv::find_item(kv::getattr(self, KV_NAME("accounts")), account_type);
    if (!account.is_valid()) {
        PyErr_Format(PyExc_KeyError, "%S is traded in a %S account, and the portfolio has none",
                     order_book_id.ptr(), account_type.ptr());
        throw nb::python_error();
    }
    return account.attr("order")(order_book_id, quantity, style, target);
}

nb::object unit_net_value(nb::handle self) {
    nb::object total = self.attr("total_value");
    return total / self.attr("_units");
}

nb::object daily_pnl(nb::handle self) {
    nb::object total = self.attr("total_value");
    nb::object base = self.attr("_static_unit_net_value");
    return total - base * self.attr("units");
}

nb::object daily_returns(nb::handle self) {
    if (equal(self.attr("_static_unit_net_value"), nb::int_(0))) return nb::int_(0);
    nb::object unv = self.attr("unit_net_value");
    return unv / self.attr("_static_unit_net_value") - nb::int_(1);
}

nb::object total_returns(nb::handle self) { return self.attr("unit_net_value") - nb::int_(1); }

nb::object pnl(nb::handle self) {
    nb::object gain = self.attr("unit_net_value") - nb::int_(1);
    return gain * self.attr("units");
}

// unit_net_value ** (DAYS_A_YEAR / days) - 1, where days counts the start
// date and the current trading date both. A negative unit net value has no
// real annualised return: NaN.
nb::object annualized_returns(nb::handle self) {
    nb::object trading_date = kv::current_env().attr("trading_dt").attr("date")();
    nb::object unv = self.attr("unit_net_value");
    nb::object days_a_year = kv::global(KV_NAME("DAYS_CNT")).attr("DAYS_A_YEAR");
    nb::object start_date = self.attr("start_date");
    nb::object days = (trading_date - start_date).attr("days") + nb::int_(1);
    nb::object exponent = days_a_year / nb::float_(days);
    if (unv < nb::int_(0)) return nb::float_(std::nan(""));
    return check(PyNumber_Power(unv.ptr(), exponent.ptr(), Py_None)) - nb::int_(1);
}

nb::object positions(nb::handle self) {
    nb::object view = kv::getattr(self, KV_NAME("_mixed_positions"));
    if (view.is_none()) {
        view = kv::global(KV_NAME("MixedPositions"))(kv::getattr(self, KV_NAME("_accounts")));
        kv::setattr(self, KV_NAME("_mixed_positions"), view);
    }
    return view;
}

nb::object account_named(nb::handle self, const char *member) {
    nb::object name = kv::global(KV_NAME("DEFAULT_ACCOUNT_TYPE")).attr(member).attr("name");
    return kv::getattr(self, KV_NAME("_accounts")).attr("get")(name, nb::none());
}

// jsonpickle's key option stated as it has always been (non-text keys not
// encoded), through a pickler of our own: the stored form stays the same,
// and jsonpickle prints no notice of a coming change of its default.
nb::object encode_state(nb::handle value) {
    nb::object jsonpickle = kv::global(KV_NAME("jsonpickle"));
    nb::object pickler = jsonpickle.attr("Pickler")(nb::arg("keys") = false);
    return jsonpickle.attr("encode")(value, nb::arg("context") = pickler);
}

nb::object decode_state(nb::handle text) {
    nb::object jsonpickle = kv::global(KV_NAME("jsonpickle"));
    nb::object unpickler = jsonpickle.attr("Unpickler")(nb::arg("keys") = false);
    return jsonpickle.attr("decode")(text, nb::arg("context") = unpickler);
}

nb::bytes get_state(nb::handle self) {
    nb::dict accounts_state;
    nb::object accounts = kv::getattr(self, KV_NAME("_accounts"));
    nb::object items = check(PyObject_CallMethod(accounts.ptr(), "items", nullptr));
    for (nb::handle item : items) {
        nb::object key = item[0];
        nb::object account = item[1];
        accounts_state[key] = account.attr("get_state")();
    }
    nb::dict state;
    state["start_date"] = kv::getattr(self, KV_NAME("_start_date"));
    state["static_unit_net_value"] = kv::getattr(self, KV_NAME("_static_unit_net_value"));
    state["units"] = kv::getattr(self, KV_NAME("_units"));
    state["accounts"] = accounts_state;
    nb::object text = encode_state(state);
    return nb::bytes(check(PyUnicode_AsUTF8String(text.ptr())));
}

// The portfolio's own fields that a state restores, in their order.
PyObject *const *restored_fields() {
    static PyObject *const names[3] = {KV_NAME("_start_date"), KV_NAME("_static_unit_net_value"),
                                       KV_NAME("_units")};
    return names;
}

// One account a state restores: its key, the account, the state it is given
// and, taken before anything changed, its own state encoded as get_state
// encodes it (the encoded text, not the object: get_state may hand out live
// objects that the restore then changes).
struct AccountRestore {
    nb::object key, account, state, before;
};

// After a failed restore: the portfolio's fields and the first `touched`
// accounts (the one that failed among them) are put back as they were, the
// accounts in the reverse order of their restore. An account that cannot be
// put back is named in a note of the error being raised and the others are
// still put back; an error that is not an Exception (an interrupt) stops
// the putting back and propagates, the restore's error as its context.
void put_back(nb::handle self, const nb::object (&fields)[3], std::vector<AccountRestore> &restores,
              size_t touched, const nb::python_error &error) {
    kv::Handling handling(error.value());
    auto attempt = [&](const std::string &what, auto &&undo) {
        try {
            undo();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            kv::add_note(error, what + " could not be put back as it was: " +
                                    nb::repr(e.value()).c_str());
        }
    };
    attempt("the portfolio's fields", [&] {
        for (int i = 0; i < 3; ++i) kv::setattr(self, restored_fields()[i], fields[i]);
    });
    while (touched > 0) {
        AccountRestore &r = restores[--touched];
        attempt(std::string("the account ") + nb::repr(r.key).c_str(),
                [&] { r.account.attr("set_state")(decode_state(r.before)); });
    }
}

// Restore from get_state bytes. A state that does not fit raises and
// changes nothing: everything the portfolio reads is checked before
// anything is assigned, and an account whose own set_state refuses its
// state (having changed part of itself, perhaps) is put back, with every
// account restored before it and the portfolio's fields, from the states
// they had (put_back).
void set_state(nb::handle self, nb::handle state) {
    nb::object text = kv::state_text(state, "portfolio");
    nb::object decoded = decode_state(text);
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
    nb::object accounts = kv::getattr(self, KV_NAME("_accounts"));
    // The pairs are read from a snapshot: a look-up may run the key's code.
    std::vector<AccountRestore> restores;
    nb::tuple items = kv::item_tuple(account_states);
    for (nb::handle item : items) {
        auto [key, value] = kv::unpack_pair(item);
        nb::object account = check(PyObject_GetItem(accounts.ptr(), key.ptr()));
        restores.push_back({std::move(key), std::move(account), std::move(value), {}});
    }
    // What is put back should the restore fail, taken before anything changes.
    nb::object fields[3];
    for (int i = 0; i < 3; ++i) fields[i] = kv::getattr(self, restored_fields()[i]);
    for (AccountRestore &r : restores) r.before = encode_state(r.account.attr("get_state")());

    size_t touched = 0;
    try {
        for (int i = 0; i < 3; ++i) kv::setattr(self, restored_fields()[i], values[i]);
        while (touched < restores.size()) {
            AccountRestore &r = restores[touched++];
            r.account.attr("set_state")(r.state);
        }
    } catch (nb::python_error &e) {
        put_back(self, fields, restores, touched, e);
        throw;
    }
}

void pre_before_trading(nb::handle self, nb::handle /*event*/) {
    kv::setattr(self, KV_NAME("_static_unit_net_value"), kv::getattr(self, KV_NAME("unit_net_value")));
}

// ------------------------------------------------------- MixedPositions

// The positions dictionary of every account, in the accounts' order.
std::vector<nb::object> account_positions(nb::handle view) {
    std::vector<nb::object> out;
    for_each_account(kv::getattr(view, KV_NAME("_accounts")),
                     [&](nb::handle account) { out.push_back(kv::getattr(account, KV_NAME("positions"))); });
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
    return kv::global(KV_NAME("merge_dicts"))(*nb::tuple(item_views));
}

nb::object mixed_missing(nb::handle view, nb::handle key) {
    nb::object account_type = kv::current_env().attr("get_account_type")(key);
    nb::object accounts = kv::getattr(view, KV_NAME("_accounts"));
    nb::object it = check(PyObject_GetIter(accounts.ptr()));
    while (PyObject *k = PyIter_Next(it.ptr())) {
        nb::object name = nb::steal(k);
        if (equal(name, account_type)) {
            nb::object account = check(PyObject_GetItem(accounts.ptr(), name.ptr()));
            return check(PyObject_GetItem(kv::getattr(account, KV_NAME("positions")).ptr(), key.ptr()));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

bool mixed_contains(nb::handle view, nb::handle item) {
    if (PyObject_Hash(item.ptr()) == -1) {
        // An unhashable value (a TypeError) is no id: compare it with the
        // ids, as a list would. Any other error of its hash propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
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
        if (__builtin_add_overflow(total, n, &total))
            kv::raise(PyExc_OverflowError, "the positions of all accounts are too many to count");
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
            kv::clear_field(view);
        }
        if (!ids.is_valid() || next >= nb::len(ids)) throw nb::stop_iteration();
        nb::object id = ids[next++];
        if (mode == Mode::Ids) return id;
        return nb::make_tuple(id, merged[id]);
    }

    // Collected with the view it holds when the two form a cycle.
    static constexpr auto fields() {
        return kv::fields(kv::held(&LazyIterator::view), kv::held(&LazyIterator::merged),
                          kv::held(&LazyIterator::ids));
    }
};

nb::object mixed_values(nb::handle view) {
    nb::object merged = merged_positions(view);
    nb::list ids = nb::steal<nb::list>(check(PySequence_List(merged.ptr())).release());
    if (PyList_Sort(ids.ptr()) < 0) throw nb::python_error();
    // Walked as a tuple: the look-ups run user code, which must find nothing
    // to change under the walk.
    nb::tuple sorted_ids = nb::steal<nb::tuple>(check(PyList_AsTuple(ids.ptr())).release());
    nb::list out;
    for (nb::handle id : sorted_ids) out.append(merged[id]);
    return out;
}

nb::object mixed_get(nb::handle view, nb::handle key, nb::handle default_) {
    if (!mixed_contains(view, key)) return nb::borrow(default_);
    return check(PyObject_GetItem(view.ptr(), key.ptr()));
}

// ---------------------------------------------------------------- classes

template <Figure F> nb::object figure_sum(nb::handle self) { return sum_figure(self, F); }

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

void bind_host_names(nb::module_ &m) {
    kv::bind_module(m, "six");
    kv::bind_module(m, "jsonpickle");
    kv::bind_from(m, "korvat.environment", {"Environment"});
    kv::bind_from(m, "korvat.const", {"DAYS_CNT", "DEFAULT_ACCOUNT_TYPE"});
    kv::bind_from(m, "korvat.utils", {"merge_dicts"});
    kv::bind_from(m, "korvat.utils.repr", {"property_repr"});
    kv::bind_from(m, "korvat.events", {"EVENT"});
    for (int i = 0; i < (int)Figure::Count; ++i)
        g_figure_names[i] = kv::intern(kv::trading::figure_names[i]);
}

void register_portfolio(nb::module_ &m) {
    m.attr("Portfolio") = kv::declare_class("Portfolio", MOD, PORTFOLIO_DOC, {
        kv::value("__repr__", kv::trading::as_method(m.attr("property_repr"))),
        kv::def("__init__", &portfolio_init, nb::arg("start_date").none(),
                nb::arg("static_unit_net_value").none(), nb::arg("units").none(),
                nb::arg("accounts").none(), nb::arg("register_event").none() = true,
                "Build the portfolio over the accounts dictionary (keyed by account type "
                "name); with register_event, renew the static unit net value at every "
                "PRE_BEFORE_TRADING event."),
        kv::def("register_event", &register_event,
                "Put the portfolio's PRE_BEFORE_TRADING listener in front of the bus's others."),
        kv::def("order", &order, nb::arg("order_book_id").none(), nb::arg("quantity").none(),
                nb::arg("style").none(), nb::arg("target").none() = false,
                "Hand the order request to the account of the instrument's account type and "
                "return what it returns."),
        kv::def("get_state", &get_state, "The persisted state: UTF-8 jsonpickle JSON bytes."),
        kv::def("set_state", &set_state, nb::arg("state").none(),
                "Restore the portfolio and its accounts from get_state bytes."),
        kv::def("_pre_before_trading", &pre_before_trading, nb::arg("event").none()),
        kv::prop("accounts", [](nb::handle self) { return kv::getattr(self, KV_NAME("_accounts")); },
                 "The accounts dictionary, keyed by account type name."),
        kv::prop("stock_account", [](nb::handle self) { return account_named(self, "STOCK"); },
                 "The STOCK account, or None."),
        kv::prop("future_account", [](nb::handle self) { return account_named(self, "FUTURE"); },
                 "The FUTURE account, or None."),
        kv::prop("start_date", [](nb::handle self) { return kv::getattr(self, KV_NAME("_start_date")); },
                 "The date the returns count from."),
        kv::prop("units", [](nb::handle self) { return kv::getattr(self, KV_NAME("_units")); },
                 "The number of units."),
        kv::prop("unit_net_value", &unit_net_value, "The total value per unit."),
        kv::prop("static_unit_net_value",
                 [](nb::handle self) { return kv::getattr(self, KV_NAME("_static_unit_net_value")); },
                 "The unit net value when the trading day began."),
        kv::prop("daily_pnl", &daily_pnl, "The day's profit and loss."),
        kv::prop("daily_returns", &daily_returns, "The day's return."),
        kv::prop("total_returns", &total_returns, "The return since the start date."),
        kv::prop("annualized_returns", &annualized_returns,
                 "The total return annualised over calendar days."),
        kv::prop("total_value", &total_value, "The sum of the accounts' total values."),
        kv::prop("portfolio_value", [](nb::handle self) { return kv::getattr(self, KV_NAME("total_value")); },
                 "Deprecated: the total value."),
        kv::prop("positions", &positions, "The positions of all accounts as one view."),
        kv::prop("cash", &figure_sum<Figure::Cash>, "The sum of the accounts' cash."),
        kv::prop("dividend_receivable", &sum_dividend_receivable,
                 "The sum of the accounts' dividends receivable (0 for an account without)."),
        kv::prop("transaction_cost", &figure_sum<Figure::TransactionCost>,
                 "The sum of the accounts' transaction costs."),
        kv::prop("market_value", &figure_sum<Figure::MarketValue>,
                 "The sum of the accounts' market values."),
        kv::prop("pnl", &pnl, "The profit and loss since the start date."),
        kv::prop("starting_cash", [](nb::handle self) { return kv::getattr(self, KV_NAME("units")); },
                 "The units."),
        kv::prop("frozen_cash", &figure_sum<Figure::FrozenCash>,
                 "The sum of the accounts' frozen cash."),
    });
}

void register_mixed_positions(nb::module_ &m) {
    nb::class_<LazyIterator>(m, "_MixedPositionsIterator",
                             nb::type_slots(kv::GcSlots<LazyIterator>::slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &LazyIterator::step);

    nb::handle dict_type((PyObject *)&PyDict_Type);
    m.attr("MixedPositions") = kv::declare_class(kv::type_meta(), "MixedPositions",
        nb::make_tuple(dict_type), MOD, MIXED_DOC, {
        kv::def("__init__",
                [](nb::handle self, nb::handle accounts) { kv::setattr(self, KV_NAME("_accounts"), accounts); },
                nb::arg("accounts").none(),
                "A view over the accounts dictionary (shared, not copied)."),
        kv::def("__missing__", &mixed_missing, nb::arg("key").none(),
                "The position of key in the account of its account type, or None when no "
                "account has that type."),
        kv::def("__contains__", &mixed_contains, nb::arg("item").none()),
        kv::def("__len__", &mixed_len),
        kv::def("__iter__",
                [](nb::handle self) {
                    return LazyIterator{nb::borrow(self), LazyIterator::Mode::Ids};
                }),
        kv::def("__repr__", [](nb::handle self) { return nb::repr(sorted_ids(self)); }),
        kv::def("keys", &sorted_ids,
                "The ids of all accounts' positions, sorted (an id held by two accounts "
                "twice)."),
        kv::def("items",
                [](nb::handle self) {
                    return LazyIterator{nb::borrow(self), LazyIterator::Mode::Items};
                },
                "Pairs (order_book_id, position) in id order; for an id held by several "
                "accounts, the later account's position."),
        kv::def("values", &mixed_values, "The positions of items(), as a list in id order."),
        kv::def("get", &mixed_get, nb::arg("key").none(), nb::arg("default").none() = nb::none(),
                "The position of key as item access gives it when some account holds key, "
                "else default."),
    });
}

} // namespace

KV_MODULE(portfolio, m) {
    bind_host_names(m);
    register_portfolio(m);
    register_mixed_positions(m);
}
