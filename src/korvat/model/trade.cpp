// korvat.model.trade: the record of one execution of an order.
//
// A Trade keeps its thirteen fields in C++ (see support/trade_row.hpp);
// `__from_create__` fills them once and nothing changes them afterwards.
// Trade ids come from their own id sequence, kept on the class.
#include "support/kv.hpp"
#include "support/trade_row.hpp"

namespace {

using namespace kv::trade_row;

PyObject *g_globals = nullptr;             // the module's namespace (borrowed)
PyObject *g_trade_id_gen_descr = nullptr;  // Trade.__dict__["trade_id_gen"] (borrowed)

struct Names {
    PyObject *Environment, *get_instance, *calendar_dt, *trading_dt, *id_gen, *properties,
        *trade_id_gen, *trade_id_gen_attr;
} S;

using kv::check;

// A module-level name, looked up when used so that a replaced binding takes
// effect.
nb::object global(PyObject *name) { return kv::global(g_globals, name); }

using kv::type_of_class;

nb::object next_trade_id(nb::handle cls) {
    return check(kv::draw_id(type_of_class(cls), S.trade_id_gen_attr, [] {
        return Py_XNewRef(kv::find_global(g_globals, S.id_gen));
    }));
}

nb::object from_create(nb::handle cls, nb::handle order_id, nb::handle price, nb::handle amount,
                       nb::handle side, nb::handle position_effect, nb::handle order_book_id,
                       nb::handle commission, nb::handle tax, nb::handle trade_id,
                       nb::handle close_today_amount, nb::handle frozen_price) {
    nb::object env = check(PyObject_CallMethodNoArgs(global(S.Environment).ptr(), S.get_instance));
    nb::object trade = check(Row::create(cls.ptr()));
    Row *r = Row::of(trade);
    r->put(CALENDAR_DT, check(PyObject_GetAttr(env.ptr(), S.calendar_dt)).release().ptr());
    r->put(TRADING_DT, check(PyObject_GetAttr(env.ptr(), S.trading_dt)).release().ptr());
    r->set(PRICE, price.ptr());
    r->set(AMOUNT, amount.ptr());
    r->set(ORDER_ID, order_id.ptr());
    r->set(COMMISSION, commission.ptr());
    r->set(TAX, tax.ptr());
    if (trade_id.is_none()) {
        // The id comes from the class method of the trade's own class.
        PyTypeObject *tp = Py_TYPE(trade.ptr());
        if (_PyType_Lookup(tp, S.trade_id_gen) == g_trade_id_gen_descr)
            r->put(TRADE_ID, next_trade_id(nb::handle((PyObject *)tp)).release().ptr());
        else
            r->put(TRADE_ID, check(PyObject_CallMethodNoArgs(trade.ptr(), S.trade_id_gen))
                                 .release()
                                 .ptr());
    } else {
        r->set(TRADE_ID, trade_id.ptr());
    }
    r->set(CLOSE_TODAY_AMOUNT, close_today_amount.ptr());
    r->set(SIDE, side.ptr());
    r->set(POSITION_EFFECT, position_effect.ptr());
    r->set(ORDER_BOOK_ID, order_book_id.ptr());
    r->set(FROZEN_PRICE, frozen_price.ptr());
    return trade;
}

// ------------------------------------------------- C entry points (hot paths)

constexpr Py_ssize_t FROM_CREATE_ARGS = 11;
PyObject *g_from_create_names[FROM_CREATE_ARGS] = {};

PyObject *from_create_entry(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    // Defaults: commission and tax the float 0.0, trade_id None,
    // close_today_amount and frozen_price the integer 0.
    nb::object zero_float = nb::steal(PyFloat_FromDouble(0.0));
    nb::object zero = nb::steal(PyLong_FromLong(0));
    if (!zero_float.is_valid() || !zero.is_valid()) return nullptr;
    PyObject *defaults[FROM_CREATE_ARGS] = {nullptr,          nullptr,          nullptr,
                                            nullptr,          nullptr,          nullptr,
                                            zero_float.ptr(), zero_float.ptr(), Py_None,
                                            zero.ptr(),       zero.ptr()};
    PyObject *a[FROM_CREATE_ARGS];
    if (!kv::bind_args("__from_create__", args, nargs, kwnames, g_from_create_names,
                       FROM_CREATE_ARGS, defaults, a))
        return nullptr;
    return kv::guard([&] {
        return from_create(cls, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                           a[10]);
    });
}

PyObject *transaction_cost_get(PyObject *, PyObject *self) {
    Row *r = Row::row(self);
    return r ? PyNumber_Add(r->field[TAX], r->field[COMMISSION]) : nullptr;
}

PyMethodDef from_create_def = {
    "__from_create__", (PyCFunction)(void (*)(void))from_create_entry,
    METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
    "__from_create__($type, order_id, price, amount, side, position_effect, order_book_id,\n"
    "                commission=0.0, tax=0.0, trade_id=None, close_today_amount=0,\n"
    "                frozen_price=0)\n--\n\n"
    "Create a trade stamped with the environment's two clocks; a trade_id of None\n"
    "draws the next trade id."};
PyMethodDef transaction_cost_def = {"transaction_cost", (PyCFunction)transaction_cost_get,
                                    METH_O, nullptr};

using kv::set_class_attr;

nb::object field_property(const char *, std::size_t i) { return check(Row::field_property(i)); }

void build_trade(nb::module_ &m) {
    PyTypeObject *tp = Row::make_type(
        m.ptr(), QUALIFIED_NAME,
        "One execution of an order: instrument, price, quantity, commission and tax,\n"
        "stamped with the run's two clocks when it was created.");
    if (!tp) throw nb::python_error();

    set_class_attr(tp, "__from_create__", check(PyDescr_NewClassMethod(tp, &from_create_def)));
    set_class_attr(tp, "trade_id_gen",
                   kv::classmethod(kv::function(
                       "trade_id_gen", [](nb::handle cls) { return next_trade_id(cls); },
                       "The next trade id.")));
    g_trade_id_gen_descr = kv::keep(PyDict_GetItemWithError(tp->tp_dict, S.trade_id_gen));

    // Properties, in their declared order.
    set_class_attr(tp, "order_book_id", field_property("order_book_id", ORDER_BOOK_ID));
    set_class_attr(tp, "trading_datetime", field_property("trading_datetime", TRADING_DT));
    set_class_attr(tp, "datetime", field_property("datetime", CALENDAR_DT));
    set_class_attr(tp, "order_id", field_property("order_id", ORDER_ID));
    set_class_attr(tp, "last_price", field_property("last_price", PRICE));
    set_class_attr(tp, "last_quantity", field_property("last_quantity", AMOUNT));
    set_class_attr(tp, "commission", field_property("commission", COMMISSION));
    set_class_attr(tp, "tax", field_property("tax", TAX));
    set_class_attr(tp, "transaction_cost", check(kv::make_property(&transaction_cost_def)));
    set_class_attr(tp, "side", field_property("side", SIDE));
    set_class_attr(tp, "position_effect", field_property("position_effect", POSITION_EFFECT));
    set_class_attr(tp, "exec_id", field_property("exec_id", TRADE_ID));
    set_class_attr(tp, "frozen_price", field_property("frozen_price", FROZEN_PRICE));
    set_class_attr(tp, "close_today_amount",
                   field_property("close_today_amount", CLOSE_TODAY_AMOUNT));

    set_class_attr(tp, "__simple_object__",
                   kv::method("__simple_object__",
                              [](nb::handle self) {
                                  nb::object properties = global(S.properties);
                                  return check(PyObject_CallOneArg(properties.ptr(), self.ptr()));
                              },
                              "The dictionary of the trade's properties."));
    set_class_attr(tp, "output_json",
                   kv::method("output_json", [](nb::handle) { kv::raise_not_implemented(); },
                              "Not provided."));
    set_class_attr(tp, "__repr__", m.attr("property_repr"));
}

} // namespace

NB_MODULE(trade, m) {
    g_globals = PyModule_GetDict(kv::keep(m));
    S = Names{kv::intern("Environment"), kv::intern("get_instance"), kv::intern("calendar_dt"),
              kv::intern("trading_dt"),  kv::intern("id_gen"),       kv::intern("properties"),
              kv::intern("trade_id_gen"), kv::intern("_trade_id_gen")};
    const char *params[] = {"order_id",     "price",        "amount",
                            "side",         "position_effect", "order_book_id",
                            "commission",   "tax",          "trade_id",
                            "close_today_amount", "frozen_price"};
    for (Py_ssize_t k = 0; k < FROM_CREATE_ARGS; ++k) g_from_create_names[k] = kv::intern(params[k]);

    m.attr("id_gen") = kv::import_attr("korvat.utils", "id_gen");
    m.attr("property_repr") = kv::import_attr("korvat.utils.repr", "property_repr");
    m.attr("properties") = kv::import_attr("korvat.utils.repr", "properties");
    m.attr("Environment") = kv::import_attr("korvat.environment", "Environment");

    build_trade(m);
}
