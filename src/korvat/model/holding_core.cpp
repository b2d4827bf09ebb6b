// korvat.model.holding_core: the base class of the position models and the
// dictionary of one account's positions.
//
// HoldingCore keeps the fields every position has (_env, _order_book_id,
// _instrument, _last_price) in C++ storage that Python subclasses read and
// assign like ordinary attributes; valuation, trades, settlement and
// persistence are left to the position models of the extension packages.
#include "support/c_api/trading_state.hpp"

#include <string>

namespace {

// Two Python classes are built here: a position base class whose fields live in C++ storage, and a
// dictionary that makes positions on demand. Construction and unpickling both fill that storage
// through PositionStorage::init, and the methods then read it through PositionStorage::get. A NaN
// price means none is known yet: last_price then asks the environment, until update_last_price
// stores a real one. The environment is fetched through kv::current_env at each use. Host names
// have to be bound before the classes are registered, because HoldingCore takes AbstractPosition
// from the module as a base.
const char *MOD = "korvat.model.holding_core";

using kv::check;
using kv::or_none;
using kv::trading::HoldingState;
using kv::trading::not_implemented;
using kv::trading::not_implemented_prop;
// The instances of HoldingCore (and its subclasses) with a position's state.
using PositionStorage = kv::Storage<HoldingState>;

// Log "[abandon] <path> is no longer valid." for a deprecated property.
void warn_abandoned(const char *path) {
    kv::trading::warn_abandoned("[abandon] {} is no longer valid.", path);
}

// --------------------------------------------------------- HoldingCore

void holding_init(nb::handle self, nb::handle order_book_id) {
    nb::object env = kv::current_env();
    nb::object instrument = env.attr("get_instrument")(order_book_id);
    // None only fills the price slot for a moment. The storage is filled before NaN is read below,
    // because that read can run a subclass's own code, which then finds the other fields in place.
    PositionStorage::init(self, env, nb::borrow(order_book_id), instrument, nb::none());
    // Read through the instance, so a model that redefines NaN starts from it.
    nb::object nan = kv::getattr(self, KV_NAME("NaN"));
    // The storage is fetched only after the NaN read, so no reference into it is held while Python
    // code may run.
    PositionStorage::get(self).last_price = std::move(nan);
}

nb::object last_price(nb::handle self) {
    // Held: the NaN test runs the value's own comparison, which may replace
    // the field and release what it held.
    nb::object price = nb::borrow(or_none(PositionStorage::get(self).last_price));
    // NaN is the value that differs from itself, so 10.5 is returned as stored and NaN goes on to
    // the environment. None equals itself, so a stored None is returned and not replaced by a
    // current price.
    if (!kv::not_equal_to_itself(price.ptr())) return price;
    nb::object order_book_id = nb::borrow(or_none(PositionStorage::get(self).order_book_id));
    // The answer is not stored, so each read asks again until update_last_price keeps a price.
    return kv::current_env().attr("get_last_price")(order_book_id);
}

// The same as a METH_O getter, with a shortcut for a stored float price.
PyObject *last_price_raw(PyObject *, PyObject *self) {
    // The instance arrives as an ordinary argument of a METH_O function, so its type has to be
    // tested before its storage is read directly.
    if (PositionStorage::check(self)) {
        PyObject *price = PositionStorage::get(self).last_price.ptr();
        // Only an exact float can be tested here without running Python code. A float subclass may
        // define its own comparison, so it takes the full path, as do NaN and an empty field.
        if (price && PyFloat_CheckExact(price) && !std::isnan(PyFloat_AS_DOUBLE(price)))
            return Py_NewRef(price);
    }
    return kv::guard([&] { return last_price(self); });
}

// CPython function objects keep a pointer to their PyMethodDef and do not copy it, so this must
// have static lifetime.
PyMethodDef last_price_def = {
    "last_price", last_price_raw, METH_O,
    "The last known price, or the environment's current price while none is known."};

void update_last_price(nb::handle self) {
    nb::object order_book_id = nb::borrow(or_none(PositionStorage::get(self).order_book_id));
    nb::object price = kv::current_env().attr("get_last_price")(order_book_id);
    // A NaN from the environment leaves the earlier price alone: with 10.5 stored, NaN keeps 10.5
    // and 10.7 replaces it.
    if (!kv::not_equal_to_itself(price.ptr())) PositionStorage::get(self).last_price = price;
}

bool is_de_listed(nb::handle self) {
    nb::object order_book_id = nb::borrow(or_none(PositionStorage::get(self).order_book_id));
    // The instrument is asked for again by id instead of being taken from the stored field, so the
    // environment's present record decides.
    nb::object instrument = kv::current_env().attr("get_instrument")(order_book_id);
    nb::object trading_dt = kv::current_env().attr("trading_dt");
    nb::object de_listed_date = instrument.attr("de_listed_date");
    // Tested before the comparison, since ordering a date-time against None raises TypeError.
    if (de_listed_date.is_none()) return false;
    return kv::truth(check(PyObject_RichCompare(trading_dt.ptr(), de_listed_date.ptr(), Py_GE)));
}

// Rebuild a position from its pickled form: the base fields travel as
// arguments, the model's own attributes as the pickle state. The
// environment is the one current at unpickling, as at construction.
nb::object restore_position(nb::handle cls, nb::handle order_book_id, nb::handle instrument,
                            nb::handle last_price) {
    // Only __new__ runs, not the model's __init__, so the instrument and price come from the
    // pickle and are not looked up again. The model's own attributes are still absent when this
    // returns; pickle applies them afterwards.
    nb::object obj = cls.attr("__new__")(cls);
    PositionStorage::init(obj, kv::current_env(), nb::borrow(order_book_id), nb::borrow(instrument),
             nb::borrow(last_price));
    return obj;
}

PyObject *restore_position_raw(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return kv::guard([&] {
        // METH_FASTCALL leaves counting the arguments to the function. The check sits inside the
        // guard because a C++ exception must not escape into the interpreter.
        if (nargs != 4) kv::raise(PyExc_TypeError, "_restore_position() takes exactly 4 arguments");
        return restore_position(args[0], args[1], args[2], args[3]);
    });
}

PyMethodDef restore_position_def = {"_restore_position", (PyCFunction)(void (*)(void))restore_position_raw, METH_FASTCALL,
                          "Rebuild a pickled object."};

nb::object holding_reduce_ex(nb::handle self, nb::handle /*protocol*/) {
    nb::handle cls = (PyObject *)Py_TYPE(self.ptr());
    nb::object object_reduce = nb::borrow((PyObject *)&PyBaseObject_Type).attr("__reduce__");
    // A model that defines its own __reduce__ takes precedence, as it does under object's
    // __reduce_ex__. Identity with object's method shows that no class in between has replaced it.
    if (!cls.attr("__reduce__").is(object_reduce)) return self.attr("__reduce__")();
    HoldingState &s = PositionStorage::get(self);
    // The fields are gathered into the tuple before __getstate__ runs, as that may be model code
    // that assigns them; s is not used after this.
    nb::object args = nb::make_tuple(cls, nb::borrow(or_none(s.order_book_id)),
                                     nb::borrow(or_none(s.instrument)),
                                     nb::borrow(or_none(s.last_price)));
    nb::object state = self.attr("__getstate__")();
    return nb::make_tuple(kv::global(KV_NAME("_restore_position")), args, state);
}

// ----------------------------------------------------------- Positions

void positions_init(nb::handle self, nb::handle position_cls) {
    nb::setattr(self, "_position_cls", position_cls);
    // Holds positions handed out for absent ids, apart from the real entries, so that length and
    // iteration of the dictionary count entries alone.
    nb::setattr(self, "_cached_positions", nb::dict());
}

// dict's own subscript calls this only for an absent key. Two lookups of the same absent id give
// one object, while len() stays 0.
nb::object positions_missing(nb::handle self, nb::handle key) {
    nb::object cached = self.attr("_cached_positions");
    if (!kv::check_status(PySequence_Contains(cached.ptr(), key.ptr()))) {
        nb::object position = self.attr("_position_cls")(key);
        if (PyObject_SetItem(cached.ptr(), key.ptr(), position.ptr()) < 0)
            throw nb::python_error();
    }
    return check(PyObject_GetItem(cached.ptr(), key.ptr()));
}

nb::object positions_get_or_create(nb::handle self, nb::handle key) {
    // `key in self`, through the class's own membership test.
    if (!kv::check_status(PySequence_Contains(self.ptr(), key.ptr()))) {
        // The entry is built anew and not taken from _cached_positions, so an object handed out
        // earlier by __missing__ for this id is a different one.
        nb::object position = self.attr("_position_cls")(key);
        if (PyObject_SetItem(self.ptr(), key.ptr(), position.ptr()) < 0)
            throw nb::python_error();
    }
    // Read back through the class's own item access, so a subclass that overrides it decides what
    // the caller receives.
    return check(PyObject_GetItem(self.ptr(), key.ptr()));
}

const char *POSITIONS_DOC =
    "The positions of one account keyed by order_book_id.\n\n"
    "Looking up an id the account does not hold answers a position of the\n"
    "account's position class built with only that id, without adding an entry;\n"
    "the same position is handed out for that id until it becomes an entry.";

const char *HOLDING_DOC =
    "Base class of the position models.\n\n"
    "Keeps the instrument's id, the instrument record, the environment and the\n"
    "last known price; valuation, trades, settlement and persistence belong to\n"
    "the models, which are built with the order_book_id as their one argument.";

// The path is a template argument, so each property gets a plain function that needs no captured
// state.
template <const char *Path> nb::object abandoned_zero(nb::handle) {
    warn_abandoned(Path);
    return nb::int_(0);
}
// Named arrays are needed because a string literal cannot be a template argument.
constexpr char TOTAL_ORDERS[] = "position.total_orders";
constexpr char TOTAL_TRADES[] = "position.total_trades";


void bind_host_names(nb::module_ &m) {
    kv::bind_from(m, "korvat.interface", {"AbstractPosition"});
    kv::bind_from(m, "korvat.environment", {"Environment"});
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    kv::bind_from(m, "korvat.utils.logger", {"user_system_log"});
}

void register_positions(nb::module_ &m) {
    nb::handle dict_type((PyObject *)&PyDict_Type);
    m.attr("Positions") = kv::declare_class(kv::type_meta(), "Positions", nb::make_tuple(dict_type), MOD,
        POSITIONS_DOC, {
        kv::def("__init__", &positions_init, nb::arg("position_cls").none(),
                "Build an empty positions dictionary whose positions are made by "
                "position_cls(order_book_id)."),
        kv::def("__missing__", &positions_missing, nb::arg("key").none(),
                "The position handed out for an id that is not an entry (built once per id, "
                "never inserted)."),
        kv::def("get_or_create", &positions_get_or_create, nb::arg("key").none(),
                "The entry for key, built and inserted first when there is none."),
    });
}

void register_holding_core(nb::module_ &m) {
    PyTypeObject *storage = kv::make_storage_type<HoldingState>(
        m, "korvat.model.holding_core._HoldingCoreStorage", "HoldingCore");
    // Pickle stores this function by module and name, so renaming it makes existing pickles
    // unreadable. holding_reduce_ex also looks it up under this name.
    m.attr("_restore_position") = kv::builtin_function(m, &restore_position_def);

    // Names the two properties declared below that only warn and return 0; keep the list and the
    // declarations in step.
    nb::list abandon;
    abandon.append("total_orders");
    abandon.append("total_trades");
    // The storage type comes first, so its attributes are found before those of AbstractPosition.
    nb::object bases = nb::make_tuple(nb::handle((PyObject *)storage), m.attr("AbstractPosition"));
    m.attr("HoldingCore") = kv::declare_class(kv::import_attr("abc", "ABCMeta"), "HoldingCore",
        bases, MOD, HOLDING_DOC, {
        kv::value("__abandon_properties__", abandon),
        kv::value("NaN", nb::float_(std::nan(""))),
        kv::def("__init__", &holding_init, nb::arg("order_book_id").none(),
                "Build the position of order_book_id in the current environment."),
        kv::def("get_state", &not_implemented,
                "The data to persist for this position (provided by the model)."),
        kv::def("set_state", [](nb::handle, nb::handle) -> nb::object { kv::raise_not_implemented(); },
                nb::arg("state").none(),
                "Restore the position from get_state data (provided by the model)."),
        kv::prop("order_book_id",
                 [](nb::handle self) {
                     return nb::borrow(or_none(PositionStorage::get(self).order_book_id));
                 },
                 "The id of the instrument held."),
        not_implemented_prop("market_value", "The market value (provided by the model)."),
        not_implemented_prop("transaction_cost",
                             "The day's transaction costs (provided by the model)."),
        not_implemented_prop("type", "The account type (provided by the model)."),
        kv::value("last_price", kv::raw_property(&last_price_def)),
        kv::def("update_last_price", &update_last_price,
                "Store the environment's current price unless it is NaN."),
        kv::def("is_de_listed", &is_de_listed,
                "True from the instrument's de-listing date-time on (by the trading date-time)."),
        kv::def("apply_settlement", &not_implemented,
                "Apply a settlement to the position (provided by the model)."),
        kv::def("apply_trade", [](nb::handle, nb::handle) -> nb::object { kv::raise_not_implemented(); },
                nb::arg("trade").none(), "Apply one trade to the position (provided by the model)."),
        kv::def("output_json", &not_implemented, "(provided by the model)"),
        kv::prop("total_orders", &abandoned_zero<TOTAL_ORDERS>, "Deprecated: always 0."),
        kv::prop("total_trades", &abandoned_zero<TOTAL_TRADES>, "Deprecated: always 0."),
        kv::def("__reduce_ex__", &holding_reduce_ex, nb::arg("protocol").none()),
    });
}

} // namespace

KV_MODULE(holding_core, m) {
    bind_host_names(m);
    register_positions(m);
    register_holding_core(m);
}
