// korvat.model.trade: the record of one execution of an order.
//
// A Trade keeps its thirteen fields in C++ (see support/field_object.hpp);
// `__from_create__` fills them once and nothing changes them afterwards.
// Trade ids come from their own id sequence, kept on the class.
#include "support/field_object.hpp"
#include "support/kv.hpp"

namespace {

struct TradeFields {
    static constexpr const char *names[] = {
        "_calendar_dt", "_trading_dt",         "_price", "_amount",
        "_order_id",    "_commission",         "_tax",   "_trade_id",
        "_close_today_amount", "_side",        "_position_effect",
        "_order_book_id",      "_frozen_price"};
};
enum Field : std::size_t {
    CALENDAR_DT,
    TRADING_DT,
    PRICE,
    AMOUNT,
    ORDER_ID,
    COMMISSION,
    TAX,
    TRADE_ID,
    CLOSE_TODAY_AMOUNT,
    SIDE,
    POSITION_EFFECT,
    ORDER_BOOK_ID,
    FROZEN_PRICE,
    FIELD_COUNT
};
using Row = kv::FieldObject<TradeFields, FIELD_COUNT>;

PyObject *g_globals = nullptr;             // the module's namespace (borrowed)
PyObject *g_trade_id_gen_descr = nullptr;  // Trade.__dict__["trade_id_gen"] (borrowed)

struct Names {
    PyObject *Environment, *get_instance, *calendar_dt, *trading_dt, *id_gen, *properties,
        *trade_id_gen, *trade_id_gen_attr;
} S;

nb::object check(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// A module-level name, looked up when used so that a replaced binding takes
// effect.
nb::object global(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(g_globals, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

Row *row(nb::handle self) {
    Row *r = Row::row(self.ptr());
    if (!r) throw nb::python_error();
    return r;
}

nb::object next_trade_id(nb::handle cls) {
    return check(kv::draw_id(cls.ptr(), S.trade_id_gen_attr, [] {
        PyObject *v = PyDict_GetItemWithError(g_globals, S.id_gen);
        if (!v && !PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", S.id_gen);
        return Py_XNewRef(v);
    }));
}

nb::object from_create(nb::handle cls, nb::handle order_id, nb::handle price, nb::handle amount,
                       nb::handle side, nb::handle position_effect, nb::handle order_book_id,
                       nb::handle commission, nb::handle tax, nb::handle trade_id,
                       nb::handle close_today_amount, nb::handle frozen_price) {
    nb::object env = check(PyObject_CallMethodNoArgs(global(S.Environment).ptr(), S.get_instance));
    nb::object trade = check(PyObject_CallNoArgs(cls.ptr()));
    Row *r = row(trade);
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

void set_class_attr(PyTypeObject *tp, const char *name, nb::handle value) {
    if (PyObject_SetAttrString((PyObject *)tp, name, value.ptr()) < 0) throw nb::python_error();
}

nb::object field_property(const char *name, std::size_t i) {
    return kv::property(kv::function(
        name, [i](nb::handle self) { return nb::borrow(row(self)->field[i]); }));
}

void build_trade(nb::module_ &m) {
    PyTypeObject *tp = Row::make_type(
        m.ptr(), "korvat.model.trade.Trade",
        "One execution of an order: instrument, price, quantity, commission and tax,\n"
        "stamped with the run's two clocks when it was created.");
    if (!tp) throw nb::python_error();

    set_class_attr(
        tp, "__from_create__",
        kv::classmethod(kv::method(
            "__from_create__", &from_create, nb::arg("order_id").none(),
            nb::arg("price").none(), nb::arg("amount").none(), nb::arg("side").none(),
            nb::arg("position_effect").none(), nb::arg("order_book_id").none(),
            nb::arg("commission").none() = 0.0, nb::arg("tax").none() = 0.0,
            nb::arg("trade_id").none() = nb::none(), nb::arg("close_today_amount").none() = 0,
            nb::arg("frozen_price").none() = 0,
            "Create a trade stamped with the environment's two clocks; a trade_id of None\n"
            "draws the next trade id.")));
    set_class_attr(tp, "trade_id_gen",
                   kv::classmethod(kv::function(
                       "trade_id_gen", [](nb::handle cls) { return next_trade_id(cls); },
                       "The next trade id.")));
    g_trade_id_gen_descr = PyDict_GetItemWithError(tp->tp_dict, S.trade_id_gen);

    // Properties, in their declared order.
    set_class_attr(tp, "order_book_id", field_property("order_book_id", ORDER_BOOK_ID));
    set_class_attr(tp, "trading_datetime", field_property("trading_datetime", TRADING_DT));
    set_class_attr(tp, "datetime", field_property("datetime", CALENDAR_DT));
    set_class_attr(tp, "order_id", field_property("order_id", ORDER_ID));
    set_class_attr(tp, "last_price", field_property("last_price", PRICE));
    set_class_attr(tp, "last_quantity", field_property("last_quantity", AMOUNT));
    set_class_attr(tp, "commission", field_property("commission", COMMISSION));
    set_class_attr(tp, "tax", field_property("tax", TAX));
    set_class_attr(tp, "transaction_cost",
                   kv::property(kv::function("transaction_cost", [](nb::handle self) {
                       Row *r = row(self);
                       return check(PyNumber_Add(r->field[TAX], r->field[COMMISSION]));
                   })));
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
    g_globals = PyModule_GetDict(m.ptr());
    S = Names{kv::intern("Environment"), kv::intern("get_instance"), kv::intern("calendar_dt"),
              kv::intern("trading_dt"),  kv::intern("id_gen"),       kv::intern("properties"),
              kv::intern("trade_id_gen"), kv::intern("_trade_id_gen")};

    m.attr("id_gen") = kv::import_attr("korvat.utils", "id_gen");
    m.attr("property_repr") = kv::import_attr("korvat.utils.repr", "property_repr");
    m.attr("properties") = kv::import_attr("korvat.utils.repr", "properties");
    m.attr("Environment") = kv::import_attr("korvat.environment", "Environment");

    build_trade(m);
}
