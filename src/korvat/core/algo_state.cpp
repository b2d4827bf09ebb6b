// korvat.core.algo_state: the strategy's context object and its run
// information.
//
// AlgoState is a plain attribute holder for the strategy's own state plus
// read-only views of the run. The views keep nothing: each property fetches
// the environment when it is read and answers from it, so a component a mod
// installed is the one seen. Attributes whose names begin with "_" are
// private: they are left out of the text form and of the persisted state.
//
// The persisted state is a pickle of {name: pickle of the value} in the
// order of the instance dictionary, so one attribute that cannot be pickled
// (or no longer unpickles) costs only its own entry.
//
// RunInfo copies eight settings of the run configuration when it is built
// and never reads the configuration again.
#include "support/binding/kv.hpp"

#include <iterator>
#include <string>

namespace {

const char *MOD = "korvat.core.algo_state";

using kv::check;

nb::object env() { return kv::current_env(); }

// The instance dictionary, read as `self.__dict__` reads it.
nb::object instance_dict(nb::handle self) { return kv::getattr(self, KV_NAME("__dict__")); }

// --------------------------------------------------------------- RunInfo

struct RunInfoField {
    const char *name;     // the property, and the setting of config.base it copies
    const char *field;    // the private attribute behind it
    const char *doc;
    // The starting cash of the account of this DEFAULT_ACCOUNT_TYPE member
    // instead of a setting (null: the setting `name`).
    const char *account = nullptr;
};

const RunInfoField RUN_INFO_FIELDS[] = {
    {"start_date", "_start_date", "The run's start date."},
    {"end_date", "_end_date", "The run's end date."},
    {"frequency", "_frequency", "The bar frequency: '1d', '1m' or 'tick'."},
    {"stock_starting_cash", "_stock_starting_cash",
     "The starting cash of the stock account (0 when the run has none).", "STOCK"},
    {"future_starting_cash", "_future_starting_cash",
     "The starting cash of the futures account (0 when the run has none).", "FUTURE"},
    {"benchmark", "_benchmark", "The order_book_id of the benchmark."},
    {"margin_multiplier", "_margin_multiplier", "The margin multiplier."},
    {"run_type", "_run_type", "The run type, as configured."},
};
constexpr size_t RUN_INFO_SIZE = std::size(RUN_INFO_FIELDS);

// config.base.accounts.get(<name of the DEFAULT_ACCOUNT_TYPE member>, 0)
nb::object starting_cash(nb::handle config, const char *member) {
    nb::object name = kv::global(KV_NAME("DEFAULT_ACCOUNT_TYPE")).attr(member).attr("name");
    nb::object accounts = config.attr("base").attr("accounts");
    return accounts.attr("get")(name, 0);
}

void run_info_init(nb::handle self, nb::handle config) {
    // Every value is read before the first is stored, so a configuration
    // that lacks one leaves no half-built object behind.
    nb::object values[RUN_INFO_SIZE];
    for (size_t i = 0; i < RUN_INFO_SIZE; ++i) {
        const RunInfoField &f = RUN_INFO_FIELDS[i];
        values[i] = f.account ? starting_cash(config, f.account)
                              : nb::object(config.attr("base").attr(f.name));
    }
    for (size_t i = 0; i < RUN_INFO_SIZE; ++i) nb::setattr(self, RUN_INFO_FIELDS[i].field, values[i]);
}

template <int I> nb::object run_info_field(nb::handle self) {
    return nb::getattr(self, RUN_INFO_FIELDS[I].field);
}

template <int I> kv::Entry run_info_prop() {
    return kv::prop(RUN_INFO_FIELDS[I].name, &run_info_field<I>, RUN_INFO_FIELDS[I].doc);
}

const char *RUN_INFO_DOC =
    "The run's settings as the strategy sees them: dates, frequency, starting cash of\n"
    "the stock and futures accounts, benchmark, margin multiplier and run type.\n"
    "Copied from the configuration when built.";

void register_run_info(nb::module_ &m) {
    static_assert(RUN_INFO_SIZE == 8, "one run_info_prop per field below");
    m.attr("RunInfo") = kv::declare_class("RunInfo", MOD, RUN_INFO_DOC, {
        kv::value("__repr__", kv::global(KV_NAME("property_repr"))),
        kv::def("__init__", &run_info_init, nb::arg("config").none(),
                "Copy the run's settings from config.base."),
        run_info_prop<0>(), run_info_prop<1>(), run_info_prop<2>(), run_info_prop<3>(),
        run_info_prop<4>(), run_info_prop<5>(), run_info_prop<6>(), run_info_prop<7>(),
    });
}

// -------------------------------------------------------------- AlgoState

// "Context({name = repr, ...})" over the public attributes whose values are
// not callable, in the order of the instance dictionary.
nb::object context_repr(nb::handle self) {
    nb::tuple items = kv::item_tuple(instance_dict(self));
    nb::list parts;
    for (nb::handle item : items) {
        auto [name, value] = kv::unpack_pair(item);
        if (PyCallable_Check(value.ptr())) continue;
        if (kv::is_private_name(name)) continue;
        nb::object name_text = check(PyObject_Str(name.ptr()));
        nb::object value_text = check(PyObject_Repr(value.ptr()));
        parts.append(check(PyUnicode_FromFormat("%U = %U", name_text.ptr(), value_text.ptr())));
    }
    nb::object joined = check(PyUnicode_Join(nb::str(", ").ptr(), parts.ptr()));
    return check(PyUnicode_FromFormat("Context({%U})", joined.ptr()));
}

void context_init(nb::handle self) { kv::setattr(self, KV_NAME("_config"), nb::none()); }

nb::object pickle_dumps(nb::handle value) {
    nb::object dumps = kv::getattr(kv::global(KV_NAME("pickle")), KV_NAME("dumps"));
    return check(PyObject_CallOneArg(dumps.ptr(), value.ptr()));
}

nb::object pickle_loads(nb::handle data) {
    nb::object loads = kv::getattr(kv::global(KV_NAME("pickle")), KV_NAME("loads"));
    return check(PyObject_CallOneArg(loads.ptr(), data.ptr()));
}

nb::object logger(PyObject *name) { return kv::global(name); }

nb::object context_get_state(nb::handle self) {
    nb::tuple items = kv::item_tuple(instance_dict(self));
    nb::dict state;
    for (nb::handle item : items) {
        auto [name, value] = kv::unpack_pair(item);
        if (kv::is_private_name(name)) continue;
        nb::object data;
        try {
            data = pickle_dumps(value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger(KV_NAME("user_system_log")).attr("warn")("context.{} can not pickle", name);
            continue;
        }
        kv::check_status(PyDict_SetItem(state.ptr(), name.ptr(), data.ptr()));
    }
    return pickle_dumps(state);
}

void context_set_state(nb::handle self, nb::handle state) {
    nb::object entries = pickle_loads(state);
    if (!PyDict_Check(entries.ptr()))
        kv::raise(PyExc_TypeError,
                  std::string("a context state is the pickle of a dict of pickled attributes, "
                              "got the pickle of a ") +
                      Py_TYPE(entries.ptr())->tp_name);
    nb::tuple items = kv::item_tuple(entries);
    for (nb::handle item : items) {
        auto [name, data] = kv::unpack_pair(item);
        try {
            // Only a text names an attribute: any other key would sit in the
            // instance dictionary where no attribute read finds it, and break
            // the text form and every later get_state. A str subclass is
            // written as its plain text.
            if (!PyUnicode_Check(name.ptr()))
                kv::raise(PyExc_TypeError, std::string("attribute name must be string, not '") +
                                               Py_TYPE(name.ptr())->tp_name + "'");
            nb::object text = check(PyUnicode_FromObject(name.ptr()));
            nb::object value = pickle_loads(data);
            kv::check_status(PyObject_SetItem(instance_dict(self).ptr(), text.ptr(), value.ptr()));
            logger(KV_NAME("system_log")).attr("debug")(
                "restore context.{} {}", name, nb::handle((PyObject *)Py_TYPE(value.ptr())));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger(KV_NAME("user_system_log")).attr("warn")("context.{} can not restore", name);
        }
    }
}

nb::object universe(nb::handle) { return env().attr("get_universe")(); }
nb::object now(nb::handle) { return env().attr("calendar_dt"); }
nb::object run_info(nb::handle) { return kv::global(KV_NAME("RunInfo"))(env().attr("config")); }
nb::object portfolio(nb::handle) { return env().attr("portfolio"); }
nb::object config(nb::handle) { return env().attr("config"); }

// self.portfolio.accounts[DEFAULT_ACCOUNT_TYPE.<member>.name]
nb::object account(nb::handle self, const char *member) {
    nb::object accounts = kv::getattr(self, KV_NAME("portfolio")).attr("accounts");
    nb::object name = kv::global(KV_NAME("DEFAULT_ACCOUNT_TYPE")).attr(member).attr("name");
    return check(PyObject_GetItem(accounts.ptr(), name.ptr()));
}

nb::object stock_account(nb::handle self) { return account(self, "STOCK"); }
nb::object future_account(nb::handle self) { return account(self, "FUTURE"); }

nb::object refused(nb::handle) { kv::raise_not_implemented(); }

// The deprecated names warn on every read, then answer for their successor.
template <int Future> nb::object abandoned_portfolio(nb::handle self) {
    const char *path = Future ? "context.future_portfolio" : "context.stock_portfolio";
    nb::object text = kv::global(KV_NAME("_"))("[abandon] {} is no longer used.").attr("format")(path);
    logger(KV_NAME("user_system_log")).attr("warn")(text);
    return kv::getattr(self, Future ? KV_NAME("future_account") : KV_NAME("stock_account"));
}

const char *ALGO_STATE_DOC =
    "The strategy's context: holds the strategy's own attributes and gives read-only\n"
    "views of the run (time, universe, run information, portfolio, accounts,\n"
    "configuration), each answered from the environment when read.\n\n"
    "Attributes whose names begin with '_' are private: neither shown nor persisted.";

void register_algo_state(nb::module_ &m) {
    m.attr("AlgoState") = kv::declare_class("AlgoState", MOD, ALGO_STATE_DOC, {
        kv::def("__repr__", &context_repr),
        kv::def("__init__", &context_init),
        kv::def("get_state", &context_get_state,
                "The persisted state: the pickle of {name: pickle of the value} over the\n"
                "public attributes. A value that cannot be pickled is left out, with a\n"
                "warning."),
        kv::def("set_state", &context_set_state, nb::arg("state").none(),
                "Restore the attributes named in a get_state result; an entry that no\n"
                "longer unpickles is skipped, with a warning. Other attributes stay."),
        kv::prop("universe", &universe, "The set of order_book_ids the strategy subscribes to."),
        kv::prop("now", &now, "The date-time of the current bar or tick."),
        kv::prop("run_info", &run_info, "A new RunInfo of the run's configuration."),
        kv::prop("portfolio", &portfolio, "The run's portfolio."),
        kv::prop("stock_account", &stock_account,
                 "The stock account (KeyError when the run has none)."),
        kv::prop("future_account", &future_account,
                 "The futures account (KeyError when the run has none)."),
        kv::prop("config", &config, "The run's configuration."),
        kv::prop("slippage", &refused),
        kv::prop("benchmark", &refused),
        kv::prop("margin_rate", &refused),
        kv::prop("commission", &refused),
        kv::prop("stock_portfolio", &abandoned_portfolio<0>,
                 "Deprecated: the stock account, with a warning."),
        kv::prop("future_portfolio", &abandoned_portfolio<1>,
                 "Deprecated: the futures account, with a warning."),
    });
}

} // namespace

KV_MODULE(algo_state, m) {
    kv::bind_module(m, "pickle");
    kv::bind_from(m, "korvat.const", {"DEFAULT_ACCOUNT_TYPE"});
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    kv::bind_from(m, "korvat.utils.repr", {"property_repr"});
    kv::bind_from(m, "korvat.environment", {"Environment"});
    kv::bind_from(m, "korvat.utils.logger", {"system_log", "user_system_log"});

    register_run_info(m);
    register_algo_state(m);
}
