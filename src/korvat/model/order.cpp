// korvat.model.order: orders with their life cycle and persisted form, and
// the order styles (market and limit) that orders take their type and
// frozen price from.
//
// An Order keeps its fifteen fields in C++ (see support/field_object.hpp);
// each is also reachable as the private attribute of its name. The host
// side and the extension packages create orders with `__from_create__` and
// drive them through `active`, `fill`, `set_pending_cancel`, `mark_rejected`
// and `mark_cancelled`; strategies read the properties.
#include "support/kv.hpp"
#include "support/trade_row.hpp"

namespace {

const char *MOD = "korvat.model.order";

struct OrderFields {
    static constexpr const char *names[] = {
        "_order_id",       "_secondary_order_id", "_calendar_dt",     "_trading_dt",
        "_quantity",       "_order_book_id",      "_side",            "_position_effect",
        "_message",        "_filled_quantity",    "_status",          "_frozen_price",
        "_type",           "_avg_price",          "_transaction_cost"};
};
enum Field : std::size_t {
    ORDER_ID,
    SECONDARY_ORDER_ID,
    CALENDAR_DT,
    TRADING_DT,
    QUANTITY,
    ORDER_BOOK_ID,
    SIDE,
    POSITION_EFFECT,
    MESSAGE,
    FILLED_QUANTITY,
    STATUS,
    FROZEN_PRICE,
    TYPE,
    AVG_PRICE,
    TRANSACTION_COST,
    FIELD_COUNT
};
using Row = kv::FieldObject<OrderFields, FIELD_COUNT>;

// Borrowed references: the module's attributes (the enumerations, the style
// classes) and the class dictionary keep every referent alive.
PyObject *g_globals = nullptr;            // the module's namespace
PyObject *g_side = nullptr, *g_position_effect = nullptr, *g_order_status = nullptr,
         *g_order_type = nullptr;
PyObject *g_pending_new = nullptr, *g_active = nullptr, *g_filled = nullptr,
         *g_rejected = nullptr, *g_pending_cancel = nullptr, *g_cancelled = nullptr;
PyObject *g_market = nullptr, *g_limit = nullptr;
PyObject *g_limit_order_cls = nullptr;
PyObject *g_limit_price_descr = nullptr;  // LimitOrder.__dict__["get_limit_price"]
PyObject *g_order_id_gen_descr = nullptr; // Order.__dict__["order_id_gen"]

// Interned names.
struct Names {
    PyObject *Environment, *get_instance, *calendar_dt, *trading_dt, *id_gen, *user_system_log,
        *warn, *properties, *get_limit_price, *order_id_gen, *order_id_gen_attr, *last_quantity,
        *last_price, *commission, *tax, *name, *members, *limit_price, *trade;
} S;

// The keys of the persisted state, in their order.
const char *STATE_KEYS[] = {"order_id",        "secondary_order_id", "calendar_dt",
                            "trading_dt",      "order_book_id",      "quantity",
                            "side",            "position_effect",    "message",
                            "filled_quantity", "status",             "frozen_price",
                            "type",            "transaction_cost",   "avg_price"};
enum StateKey : std::size_t {
    K_ORDER_ID,
    K_SECONDARY_ORDER_ID,
    K_CALENDAR_DT,
    K_TRADING_DT,
    K_ORDER_BOOK_ID,
    K_QUANTITY,
    K_SIDE,
    K_POSITION_EFFECT,
    K_MESSAGE,
    K_FILLED_QUANTITY,
    K_STATUS,
    K_FROZEN_PRICE,
    K_TYPE,
    K_TRANSACTION_COST,
    K_AVG_PRICE,
    KEY_COUNT
};
PyObject *g_state_keys[KEY_COUNT] = {};

// ------------------------------------------------------------------ helpers

using kv::check;

bool truth(int r) {
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool equal(PyObject *a, PyObject *b) { return truth(PyObject_RichCompareBool(a, b, Py_EQ)); }

// A module-level name, looked up when used so that a replaced binding
// (a test's logger, a new environment class) takes effect.
nb::object global(PyObject *name) { return kv::global(g_globals, name); }

using kv::type_of_class;

bool is_final_status(PyObject *status) {
    return !(equal(g_pending_new, status) || equal(g_active, status) ||
             equal(g_pending_cancel, status));
}

nb::object enum_to_str(nb::handle v) { return check(PyObject_GetAttr(v.ptr(), S.name)); }

nb::object str_to_enum(nb::handle enum_class, nb::handle s) {
    nb::object members = check(PyObject_GetAttr(enum_class.ptr(), S.members));
    return check(PyObject_GetItem(members.ptr(), s.ptr()));
}

nb::object next_order_id(nb::handle cls) {
    return check(kv::draw_id(type_of_class(cls), S.order_id_gen_attr, [] {
        return Py_XNewRef(kv::find_global(g_globals, S.id_gen));
    }));
}

void warn_user(nb::handle reason) {
    nb::object log = global(S.user_system_log);
    check(PyObject_CallMethodOneArg(log.ptr(), S.warn, reason.ptr()));
}

// ------------------------------------------------------------- operations

nb::object from_create(nb::handle cls, nb::handle order_book_id, nb::handle quantity,
                       nb::handle side, nb::handle style, nb::handle position_effect) {
    nb::object env = check(PyObject_CallMethodNoArgs(global(S.Environment).ptr(), S.get_instance));
    nb::object order = check(Row::create(cls.ptr()));
    Row *r = Row::of(order);

    // The id comes from the class method of the order's own class.
    PyTypeObject *tp = Py_TYPE(order.ptr());
    if (_PyType_Lookup(tp, S.order_id_gen) == g_order_id_gen_descr)
        r->put(ORDER_ID, next_order_id(nb::handle((PyObject *)tp)).release().ptr());
    else
        r->put(ORDER_ID, check(PyObject_CallMethodNoArgs(order.ptr(), S.order_id_gen))
                             .release()
                             .ptr());

    r->put(CALENDAR_DT, check(PyObject_GetAttr(env.ptr(), S.calendar_dt)).release().ptr());
    r->put(TRADING_DT, check(PyObject_GetAttr(env.ptr(), S.trading_dt)).release().ptr());
    r->set(QUANTITY, quantity.ptr());
    r->set(ORDER_BOOK_ID, order_book_id.ptr());
    r->set(SIDE, side.ptr());
    r->set(POSITION_EFFECT, position_effect.ptr());
    r->put(MESSAGE, check(PyUnicode_New(0, 0)).release().ptr());
    r->put(FILLED_QUANTITY, check(PyLong_FromLong(0)).release().ptr());
    r->set(STATUS, g_pending_new);
    if (truth(PyObject_IsInstance(style.ptr(), g_limit_order_cls))) {
        // LimitOrder's own get_limit_price answers the attribute limit_price,
        // unless the style's class or the style itself replaced the method.
        PyObject *getter = _PyType_Lookup(Py_TYPE(style.ptr()), S.get_limit_price);
        bool own_getter = getter == g_limit_price_descr;
        if (own_getter) {
            PyObject **dict = _PyObject_GetDictPtr(style.ptr());
            if (dict && *dict) {
                PyObject *replaced = PyDict_GetItemWithError(*dict, S.get_limit_price);
                if (!replaced && PyErr_Occurred()) throw nb::python_error();
                own_getter = replaced == nullptr;
            }
        }
        r->put(FROZEN_PRICE, check(own_getter
                                       ? PyObject_GetAttr(style.ptr(), S.limit_price)
                                       : PyObject_CallMethodNoArgs(style.ptr(), S.get_limit_price))
                                 .release()
                                 .ptr());
        r->set(TYPE, g_limit);
    } else {
        r->put(FROZEN_PRICE, check(PyFloat_FromDouble(0.0)).release().ptr());
        r->set(TYPE, g_market);
    }
    r->put(AVG_PRICE, check(PyLong_FromLong(0)).release().ptr());
    r->put(TRANSACTION_COST, check(PyLong_FromLong(0)).release().ptr());
    return order;
}

// ------------------------------------------------------------ fill arithmetic

// A number held exactly in C: an int within +-2**53 or a float, combined by
// the interpreter's rules (int op int stays an int, anything with a float
// is a float, true division gives a float). Within that range the results
// are the interpreter's to the bit; other values and other kinds of numbers
// (numpy scalars, Decimal, bool) take the interpreter's own arithmetic.
struct Num {
    bool is_int;
    long long i;
    double d;
    double real() const { return is_int ? (double)i : d; }
};
constexpr long long EXACT_INT = 1LL << 53;

bool exact_int(long long v) { return v <= EXACT_INT && v >= -EXACT_INT; }

bool to_num(PyObject *o, Num &n) {
    if (PyFloat_CheckExact(o)) {
        n = {false, 0, PyFloat_AS_DOUBLE(o)};
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow || !exact_int(v)) return false;
        n = {true, v, 0.0};
        return true;
    }
    return false;
}

bool num_add(Num a, Num b, Num &out) {
    if (a.is_int && b.is_int) {
        long long v = a.i + b.i;   // both within 2**53: no overflow
        if (!exact_int(v)) return false;
        out = {true, v, 0.0};
    } else {
        out = {false, 0, a.real() + b.real()};
    }
    return true;
}

bool num_sub(Num a, Num b, Num &out) { return num_add(a, Num{b.is_int, -b.i, -b.d}, out); }

bool num_mul(Num a, Num b, Num &out) {
    if (a.is_int && b.is_int) {
        long long v;
        if (__builtin_mul_overflow(a.i, b.i, &v) || !exact_int(v)) return false;
        out = {true, v, 0.0};
    } else {
        out = {false, 0, a.real() * b.real()};
    }
    return true;
}

nb::object num_object(Num n) {
    return check(n.is_int ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d));
}

[[noreturn]] void raise_over_fill(Row *r, PyObject *quantity, PyObject *new_quantity) {
    PyErr_Format(PyExc_AssertionError,
                 "a fill of %R would take order %R to a filled quantity of %R, above its "
                 "quantity %R",
                 quantity, r->field[ORDER_ID], new_quantity, r->field[QUANTITY]);
    throw nb::python_error();
}

// Adds one execution. Every value is read and every result computed before
// the first field changes, so a refused or failing fill leaves the order as
// it was. The over-fill check is always made.
void fill(nb::handle self, nb::handle trade) {
    Row *r = Row::of(self);
    // A Trade's fields are read directly; anything else through its properties.
    kv::trade_row::Row *t = kv::trade_row::exact(trade.ptr());
    auto read = [&](std::size_t field, PyObject *name) {
        return t ? nb::borrow(t->field[field]) : check(PyObject_GetAttr(trade.ptr(), name));
    };

    nb::object quantity = read(kv::trade_row::AMOUNT, S.last_quantity);
    Num q, filled, ordered, new_q;
    bool exact = to_num(quantity.ptr(), q) && to_num(r->field[FILLED_QUANTITY], filled) &&
                 to_num(r->field[QUANTITY], ordered) && num_add(filled, q, new_q);
    nb::object new_quantity;
    if (exact) {
        new_quantity = num_object(new_q);
        bool within = new_q.is_int && ordered.is_int ? new_q.i <= ordered.i
                                                     : new_q.real() <= ordered.real();
        if (!within) raise_over_fill(r, quantity.ptr(), new_quantity.ptr());
    } else {
        new_quantity = check(PyNumber_Add(r->field[FILLED_QUANTITY], quantity.ptr()));
        if (!truth(PyObject_RichCompareBool(new_quantity.ptr(), r->field[QUANTITY], Py_LE)))
            raise_over_fill(r, quantity.ptr(), new_quantity.ptr());
    }
    nb::object price = read(kv::trade_row::PRICE, S.last_price);
    nb::object commission = read(kv::trade_row::COMMISSION, S.commission);
    nb::object tax = read(kv::trade_row::TAX, S.tax);

    nb::object avg_price, transaction_cost;
    bool completed;
    Num p, c, x, avg, cost, paid, traded, total, costs, new_cost, unfilled;
    if (exact && new_q.real() != 0.0 && to_num(price.ptr(), p) && to_num(commission.ptr(), c) &&
        to_num(tax.ptr(), x) && to_num(r->field[AVG_PRICE], avg) &&
        to_num(r->field[TRANSACTION_COST], cost) && num_mul(avg, filled, paid) &&
        num_mul(p, q, traded) && num_add(paid, traded, total) && num_add(c, x, costs) &&
        num_add(cost, costs, new_cost) && num_sub(ordered, new_q, unfilled)) {
        avg_price = num_object(Num{false, 0, total.real() / new_q.real()});
        transaction_cost = num_object(new_cost);
        completed = unfilled.real() == 0.0;
    } else {
        nb::object paid_o = check(PyNumber_Multiply(r->field[AVG_PRICE], r->field[FILLED_QUANTITY]));
        nb::object traded_o = check(PyNumber_Multiply(price.ptr(), quantity.ptr()));
        nb::object total_o = check(PyNumber_Add(paid_o.ptr(), traded_o.ptr()));
        avg_price = check(PyNumber_TrueDivide(total_o.ptr(), new_quantity.ptr()));
        nb::object costs_o = check(PyNumber_Add(commission.ptr(), tax.ptr()));
        transaction_cost = check(PyNumber_Add(r->field[TRANSACTION_COST], costs_o.ptr()));
        nb::object unfilled_o = check(PyNumber_Subtract(r->field[QUANTITY], new_quantity.ptr()));
        nb::object zero = check(PyLong_FromLong(0));
        completed = equal(unfilled_o.ptr(), zero.ptr());
    }

    r->set(AVG_PRICE, avg_price.ptr());
    r->set(TRANSACTION_COST, transaction_cost.ptr());
    r->set(FILLED_QUANTITY, new_quantity.ptr());
    if (completed) r->set(STATUS, g_filled);
}

void mark_rejected(nb::handle self, nb::handle reason) {
    Row *r = Row::of(self);
    if (is_final_status(r->field[STATUS])) return;
    r->set(MESSAGE, reason.ptr());
    r->set(STATUS, g_rejected);
    warn_user(reason);
}

void mark_cancelled(nb::handle self, nb::handle reason, nb::handle user_warn) {
    Row *r = Row::of(self);
    if (is_final_status(r->field[STATUS])) return;
    r->set(MESSAGE, reason.ptr());
    r->set(STATUS, g_cancelled);
    if (truth(PyObject_IsTrue(user_warn.ptr()))) warn_user(reason);
}

nb::dict get_state(nb::handle self) {
    Row *r = Row::of(self);
    nb::object side = enum_to_str(r->field[SIDE]);
    nb::object effect = r->field[POSITION_EFFECT] == Py_None
                            ? nb::none()
                            : enum_to_str(r->field[POSITION_EFFECT]);
    nb::object status = enum_to_str(r->field[STATUS]);
    nb::object type = enum_to_str(r->field[TYPE]);
    PyObject *values[KEY_COUNT] = {
        r->field[ORDER_ID],       r->field[SECONDARY_ORDER_ID], r->field[CALENDAR_DT],
        r->field[TRADING_DT],     r->field[ORDER_BOOK_ID],      r->field[QUANTITY],
        side.ptr(),               effect.ptr(),                 r->field[MESSAGE],
        r->field[FILLED_QUANTITY], status.ptr(),                r->field[FROZEN_PRICE],
        type.ptr(),               r->field[TRANSACTION_COST],   r->field[AVG_PRICE]};
    nb::dict state;
    for (std::size_t k = 0; k < KEY_COUNT; ++k)
        if (PyDict_SetItem(state.ptr(), g_state_keys[k], values[k]) < 0)
            throw nb::python_error();
    return state;
}

// Reads and converts the whole state first, then assigns: a state with a
// missing key or a name that is no member raises and changes nothing.
void set_state(nb::handle self, nb::handle d) {
    Row *r = Row::of(self);
    auto item = [&](StateKey k) { return check(PyObject_GetItem(d.ptr(), g_state_keys[k])); };

    nb::object order_id = item(K_ORDER_ID);
    bool has_secondary =
        truth(PySequence_Contains(d.ptr(), g_state_keys[K_SECONDARY_ORDER_ID]));
    nb::object secondary = has_secondary ? item(K_SECONDARY_ORDER_ID) : nb::object();
    nb::object calendar_dt = item(K_CALENDAR_DT);
    nb::object trading_dt = item(K_TRADING_DT);
    nb::object order_book_id = item(K_ORDER_BOOK_ID);
    nb::object quantity = item(K_QUANTITY);
    nb::object side = str_to_enum(g_side, item(K_SIDE));
    nb::object effect = item(K_POSITION_EFFECT);
    if (!effect.is_none()) effect = str_to_enum(g_position_effect, effect);
    nb::object message = item(K_MESSAGE);
    nb::object filled_quantity = item(K_FILLED_QUANTITY);
    nb::object status = str_to_enum(g_order_status, item(K_STATUS));
    nb::object frozen_price = item(K_FROZEN_PRICE);
    nb::object type = str_to_enum(g_order_type, item(K_TYPE));
    nb::object transaction_cost = item(K_TRANSACTION_COST);
    nb::object avg_price = item(K_AVG_PRICE);

    r->set(ORDER_ID, order_id.ptr());
    if (has_secondary) r->set(SECONDARY_ORDER_ID, secondary.ptr());
    r->set(CALENDAR_DT, calendar_dt.ptr());
    r->set(TRADING_DT, trading_dt.ptr());
    r->set(ORDER_BOOK_ID, order_book_id.ptr());
    r->set(QUANTITY, quantity.ptr());
    r->set(SIDE, side.ptr());
    r->set(POSITION_EFFECT, effect.ptr());
    r->set(MESSAGE, message.ptr());
    r->set(FILLED_QUANTITY, filled_quantity.ptr());
    r->set(STATUS, status.ptr());
    r->set(FROZEN_PRICE, frozen_price.ptr());
    r->set(TYPE, type.ptr());
    r->set(TRANSACTION_COST, transaction_cost.ptr());
    r->set(AVG_PRICE, avg_price.ptr());
}

// ------------------------------------------------- C entry points (hot paths)

PyObject *g_from_create_names[5] = {};

PyObject *from_create_entry(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    PyObject *a[5];
    if (!kv::bind_args("__from_create__", args, nargs, kwnames, g_from_create_names, 5, nullptr,
                       a))
        return nullptr;
    return kv::guard([&] { return from_create(cls, a[0], a[1], a[2], a[3], a[4]); });
}

// Takes its one argument by position or by the keyword `trade`.
PyObject *fill_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) {
    PyObject *trade;
    if (nargs == 1 && !kwnames)
        trade = args[0];
    else if (!kv::bind_args("fill", args, nargs, kwnames, &S.trade, 1, nullptr, &trade))
        return nullptr;
    return kv::guard([&] {
        fill(self, trade);
        return nb::none();
    });
}

PyObject *unfilled_quantity_get(PyObject *, PyObject *self) {
    Row *r = Row::row(self);
    return r ? PyNumber_Subtract(r->field[QUANTITY], r->field[FILLED_QUANTITY]) : nullptr;
}

PyObject *price_get(PyObject *, PyObject *self) {
    Row *r = Row::row(self);
    if (!r) return nullptr;
    int market = PyObject_RichCompareBool(r->field[TYPE], g_market, Py_EQ);
    if (market < 0) return nullptr;
    return market ? PyLong_FromLong(0) : Py_NewRef(r->field[FROZEN_PRICE]);
}

PyObject *limit_order_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    PyObject *limit_price;
    if (!kv::bind_args("LimitOrder", args, nargs, kwnames, &S.limit_price, 1, nullptr,
                       &limit_price))
        return nullptr;
    PyObject *price = PyFloat_CheckExact(limit_price) ? Py_NewRef(limit_price)
                                                       : PyNumber_Float(limit_price);
    if (!price) return nullptr;
    int rc = PyObject_SetAttr(self, S.limit_price, price);
    Py_DECREF(price);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *limit_order_price(PyObject *self, PyObject *) {
    return PyObject_GetAttr(self, S.limit_price);
}

PyMethodDef from_create_def = {
    "__from_create__", (PyCFunction)(void (*)(void))from_create_entry,
    METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
    "__from_create__($type, order_book_id, quantity, side, style, position_effect)\n--\n\n"
    "Create a new order: the next order id, the environment's two clocks, status\n"
    "PENDING_NEW, and type and frozen price taken from the order style."};
PyMethodDef fill_def = {
    "fill", (PyCFunction)(void (*)(void))fill_entry, METH_FASTCALL | METH_KEYWORDS,
    "fill($self, trade)\n--\n\n"
    "Add one execution (a trade's last_quantity, last_price, commission and tax);\n"
    "the order becomes FILLED when nothing is left unfilled. A fill above the\n"
    "ordered quantity raises AssertionError and changes nothing."};
PyMethodDef unfilled_quantity_def = {"unfilled_quantity", (PyCFunction)unfilled_quantity_get,
                                     METH_O, nullptr};
PyMethodDef price_def = {"price", (PyCFunction)price_get, METH_O, nullptr};
PyMethodDef limit_order_init_def = {
    "__init__", (PyCFunction)(void (*)(void))limit_order_init, METH_FASTCALL | METH_KEYWORDS,
    "__init__($self, limit_price)\n--\n\nA limit style at limit_price, kept as a float."};
PyMethodDef limit_order_price_def = {"get_limit_price", (PyCFunction)limit_order_price,
                                     METH_NOARGS, "The limit price (the attribute limit_price)."};

// ------------------------------------------------------------ the classes

using kv::set_class_attr;

// A read-only property answering field `i`.
nb::object field_property(const char *, std::size_t i) { return check(Row::field_property(i)); }

void build_order(nb::module_ &m) {
    PyTypeObject *tp = Row::make_type(
        m.ptr(), "korvat.model.order.Order",
        "One order of a strategy: instrument, quantity, side, position effect, type and\n"
        "frozen price, and the life cycle from PENDING_NEW to a final status while\n"
        "fills accumulate the filled quantity, average price and transaction cost.");
    if (!tp) throw nb::python_error();

    set_class_attr(tp, "__from_create__", check(PyDescr_NewClassMethod(tp, &from_create_def)));
    set_class_attr(tp, "order_id_gen",
                   kv::classmethod(kv::function(
                       "order_id_gen", [](nb::handle cls) { return next_order_id(cls); },
                       "The next order id.")));
    g_order_id_gen_descr = kv::keep(PyDict_GetItemWithError(tp->tp_dict, S.order_id_gen));

    // Properties, in their declared order.
    set_class_attr(tp, "order_id", field_property("order_id", ORDER_ID));
    set_class_attr(tp, "secondary_order_id",
                   field_property("secondary_order_id", SECONDARY_ORDER_ID));
    set_class_attr(tp, "trading_datetime", field_property("trading_datetime", TRADING_DT));
    set_class_attr(tp, "datetime", field_property("datetime", CALENDAR_DT));
    set_class_attr(tp, "quantity", field_property("quantity", QUANTITY));
    set_class_attr(tp, "unfilled_quantity", check(kv::make_property(&unfilled_quantity_def)));
    set_class_attr(tp, "order_book_id", field_property("order_book_id", ORDER_BOOK_ID));
    set_class_attr(tp, "side", field_property("side", SIDE));
    set_class_attr(tp, "position_effect", field_property("position_effect", POSITION_EFFECT));
    set_class_attr(tp, "message", field_property("message", MESSAGE));
    set_class_attr(tp, "filled_quantity", field_property("filled_quantity", FILLED_QUANTITY));
    set_class_attr(tp, "status", field_property("status", STATUS));
    set_class_attr(tp, "price", check(kv::make_property(&price_def)));
    set_class_attr(tp, "type", field_property("type", TYPE));
    set_class_attr(tp, "avg_price", field_property("avg_price", AVG_PRICE));
    set_class_attr(tp, "transaction_cost",
                   field_property("transaction_cost", TRANSACTION_COST));
    set_class_attr(tp, "frozen_price", field_property("frozen_price", FROZEN_PRICE));

    // Life cycle.
    set_class_attr(tp, "is_final",
                   kv::method("is_final",
                              [](nb::handle self) { return is_final_status(Row::of(self)->field[STATUS]); },
                              "True unless the status is PENDING_NEW, ACTIVE or PENDING_CANCEL."));
    set_class_attr(tp, "is_active",
                   kv::method("is_active",
                              [](nb::handle self) { return equal(Row::of(self)->field[STATUS], g_active); },
                              "True when the status is ACTIVE."));
    set_class_attr(tp, "active",
                   kv::method("active", [](nb::handle self) { Row::of(self)->set(STATUS, g_active); },
                              "Make the order ACTIVE, whatever its status."));
    set_class_attr(tp, "set_pending_cancel",
                   kv::method("set_pending_cancel",
                              [](nb::handle self) {
                                  Row *r = Row::of(self);
                                  if (!is_final_status(r->field[STATUS]))
                                      r->set(STATUS, g_pending_cancel);
                              },
                              "Make a non-final order PENDING_CANCEL; a final order stays as it is."));
    set_class_attr(tp, "fill", check(PyDescr_NewMethod(tp, &fill_def)));
    set_class_attr(tp, "mark_rejected",
                   kv::method("mark_rejected", &mark_rejected, nb::arg("reject_reason").none(),
                              "Reject a non-final order with the reason and warn the user."));
    set_class_attr(tp, "mark_cancelled",
                   kv::method("mark_cancelled", &mark_cancelled, nb::arg("cancelled_reason").none(),
                              nb::arg("user_warn").none() = true,
                              "Cancel a non-final order with the reason; warn the user when\n"
                              "user_warn is true."));
    set_class_attr(tp, "set_frozen_price",
                   kv::method("set_frozen_price",
                              [](nb::handle self, nb::handle value) {
                                  Row::of(self)->set(FROZEN_PRICE, value.ptr());
                              },
                              nb::arg("value").none(), "Replace the frozen price."));
    set_class_attr(tp, "set_secondary_order_id",
                   kv::method("set_secondary_order_id",
                              [](nb::handle self, nb::handle secondary_order_id) {
                                  Row *r = Row::of(self);
                                  r->put(SECONDARY_ORDER_ID,
                                         check(PyObject_Str(secondary_order_id.ptr()))
                                             .release()
                                             .ptr());
                              },
                              nb::arg("secondary_order_id").none(),
                              "Store the exchange's id of the order, as text."));

    // Persisted state.
    set_class_attr(tp, "get_state",
                   kv::method("get_state", &get_state,
                              "The persisted state: a new dictionary of fifteen entries."));
    set_class_attr(tp, "set_state",
                   kv::method("set_state", &set_state, nb::arg("d").none(),
                              "Restore the fields from a get_state() dictionary."));
    set_class_attr(tp, "_enum_to_str",
                   kv::staticmethod(kv::function("_enum_to_str", &enum_to_str, nb::arg("v").none())));
    set_class_attr(tp, "_str_to_enum",
                   kv::staticmethod(kv::function("_str_to_enum", &str_to_enum,
                                                 nb::arg("enum_class").none(), nb::arg("s").none())));

    // Text form.
    set_class_attr(tp, "__simple_object__",
                   kv::method("__simple_object__",
                              [](nb::handle self) {
                                  nb::object properties = global(S.properties);
                                  return check(PyObject_CallOneArg(properties.ptr(), self.ptr()));
                              },
                              "The dictionary of the order's properties."));
    set_class_attr(tp, "__repr__", m.attr("property_repr"));
}

nb::object build_styles(nb::module_ &m, nb::handle order_type) {
    nb::object type = nb::borrow((PyObject *)&PyType_Type);
    nb::object object = nb::borrow((PyObject *)&PyBaseObject_Type);

    nb::object order_style = kv::make_class(
        type, "OrderStyle", nb::make_tuple(object), MOD,
        [](nb::object &ns) {
            ns["get_limit_price"] = kv::method(
                "get_limit_price", [](nb::handle) { kv::raise_not_implemented(); },
                "The limit price of the style.");
        },
        "How an order is priced: the base of MarketOrder and LimitOrder.");
    m.attr("OrderStyle") = order_style;

    nb::object market = order_type.attr("MARKET");
    m.attr("MarketOrder") = kv::make_class(
        type, "MarketOrder", nb::make_tuple(order_style), MOD,
        [&](nb::object &ns) {
            ns["get_limit_price"] = kv::method(
                "get_limit_price", [](nb::handle) { return nb::none(); },
                "None: a market order has no limit price.");
            ns["__repr__"] = market.attr("__repr__");
        },
        "An order at the market price.");

    nb::object limit = order_type.attr("LIMIT");
    nb::object limit_order = kv::make_class(
        type, "LimitOrder", nb::make_tuple(order_style), MOD,
        [&](nb::object &ns) {
            ns["__repr__"] = limit.attr("__repr__");
        },
        "An order at a limit price, kept as a float in limit_price.");
    // C methods need the class they belong to, so they are added after it.
    auto *limit_type = (PyTypeObject *)limit_order.ptr();
    nb::setattr(limit_order, "__init__", check(PyDescr_NewMethod(limit_type, &limit_order_init_def)));
    nb::setattr(limit_order, "get_limit_price",
                check(PyDescr_NewMethod(limit_type, &limit_order_price_def)));
    g_limit_price_descr = kv::keep(PyDict_GetItemWithError(limit_type->tp_dict, S.get_limit_price));
    m.attr("LimitOrder") = limit_order;
    return limit_order;
}

} // namespace

NB_MODULE(order, m) {
    g_globals = PyModule_GetDict(kv::keep(m));
    S = Names{kv::intern("Environment"),     kv::intern("get_instance"),
              kv::intern("calendar_dt"),     kv::intern("trading_dt"),
              kv::intern("id_gen"),          kv::intern("user_system_log"),
              kv::intern("warn"),            kv::intern("properties"),
              kv::intern("get_limit_price"), kv::intern("order_id_gen"),
              kv::intern("_order_id_gen"),   kv::intern("last_quantity"),
              kv::intern("last_price"),      kv::intern("commission"),
              kv::intern("tax"),             kv::intern("name"),
              kv::intern("__members__"),     kv::intern("limit_price"),
              kv::intern("trade")};
    for (std::size_t k = 0; k < KEY_COUNT; ++k) g_state_keys[k] = kv::intern(STATE_KEYS[k]);
    const char *params[] = {"order_book_id", "quantity", "side", "style", "position_effect"};
    for (std::size_t k = 0; k < 5; ++k) g_from_create_names[k] = kv::intern(params[k]);

    nb::module_ konst = nb::module_::import_("korvat.const");
    for (const char *name : {"ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT"})
        m.attr(name) = konst.attr(name);
    m.attr("id_gen") = kv::import_attr("korvat.utils", "id_gen");
    m.attr("property_repr") = kv::import_attr("korvat.utils.repr", "property_repr");
    m.attr("properties") = kv::import_attr("korvat.utils.repr", "properties");
    m.attr("user_system_log") = kv::import_attr("korvat.utils.logger", "user_system_log");
    m.attr("Environment") = kv::import_attr("korvat.environment", "Environment");

    nb::object order_status = m.attr("ORDER_STATUS");
    nb::object order_type = m.attr("ORDER_TYPE");
    g_order_status = kv::keep(order_status);
    g_order_type = kv::keep(order_type);
    g_side = kv::keep(m.attr("SIDE"));
    g_position_effect = kv::keep(m.attr("POSITION_EFFECT"));
    auto member = [](nb::handle e, const char *name) { return kv::keep(e.attr(name)); };
    g_pending_new = member(order_status, "PENDING_NEW");
    g_active = member(order_status, "ACTIVE");
    g_filled = member(order_status, "FILLED");
    g_rejected = member(order_status, "REJECTED");
    g_pending_cancel = member(order_status, "PENDING_CANCEL");
    g_cancelled = member(order_status, "CANCELLED");
    g_market = member(order_type, "MARKET");
    g_limit = member(order_type, "LIMIT");

    build_order(m);
    g_limit_order_cls = kv::keep(build_styles(m, order_type));
}
