// korvat.model.order: orders with their life cycle and persisted form, and
// the order styles (market and limit) that orders take their type and
// frozen price from.
//
// An Order keeps its fifteen fields in C++ (see support/binding/field_object.hpp);
// each is also reachable as the private attribute of its name. The host
// side and the extension packages create orders with `__from_create__` and
// drive them through `active`, `fill`, `set_pending_cancel`, `mark_rejected`
// and `mark_cancelled`; strategies read the properties. Filling with a Trade
// reads its fields directly, through the trade module's C API.
//
// A limit price no price can meet (NaN, an infinity) is refused where it
// comes from outside: by LimitOrder, and by `__from_create__` for the price
// a style answers (reassigned, or a subclass's). A persisted state is the
// system's own and is restored as it was stored.
#include "support/binding/kv.hpp"
#include "support/c_api/trade_row.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using kv::check;
using kv::equal;
using kv::truth;
using kv::trade_row::TradeApi;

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

// Kept for the process (the module is initialised once): the enumerations,
// their members, the LimitOrder class and the descriptors compared by
// identity to tell whether a class replaced a method.
PyObject *g_side = nullptr, *g_position_effect = nullptr, *g_order_status = nullptr,
         *g_order_type = nullptr;
PyObject *g_pending_new = nullptr, *g_active = nullptr, *g_filled = nullptr,
         *g_rejected = nullptr, *g_pending_cancel = nullptr, *g_cancelled = nullptr;
PyObject *g_market = nullptr, *g_limit = nullptr;
PyObject *g_limit_order_cls = nullptr;
PyObject *g_limit_price_descr = nullptr;  // LimitOrder.__dict__["get_limit_price"]
PyObject *g_order_id_gen_descr = nullptr; // Order.__dict__["order_id_gen"]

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

// Field `i` of `r` as a strong reference: what is read is held across any
// code the caller runs next (a comparison, an addition, a repr).
nb::object field(Row *r, std::size_t i) { return nb::borrow(r->field[i]); }

bool is_final_status(nb::handle status) {
    return !(equal(g_pending_new, status) || equal(g_active, status) ||
             equal(g_pending_cancel, status));
}

nb::object enum_to_str(nb::handle v) { return kv::getattr(v, KV_NAME("name")); }

nb::object str_to_enum(nb::handle enum_class, nb::handle s) {
    return enum_class.attr("__members__")[s];
}

nb::object next_order_id(nb::handle cls) {
    return check(kv::draw_id(kv::type_of_class(cls), KV_NAME("_order_id_gen"),
                             [] { return kv::find_global(KV_NAME("id_gen")); }));
}

void warn_user(nb::handle reason) { kv::global(KV_NAME("user_system_log")).attr("warn")(reason); }

// A limit price that no price can meet: a float that is NaN or infinite.
bool unreachable_price(PyObject *price) {
    return PyFloat_Check(price) && !std::isfinite(PyFloat_AS_DOUBLE(price));
}

// Refuse such a limit price as the strategy API refuses a quantity that is
// not a finite number: the API's own number rule, run on the price, raises
// KVInvalidArgument "<func>: invalid value nan for argument 'limit_price':
// expected a finite number". The rule's module is the host's, imported only
// here, on the way to the error.
[[noreturn]] void refuse_limit_price(const char *func, nb::handle price) {
    nb::object verify_that = kv::import_attr("korvat.utils.arg_checker", "verify_that");
    verify_that("limit_price").attr("is_number")().attr("verify")(func, price);
    kv::raise(PyExc_ValueError, std::string(func) + ": a limit price must be a finite number");
}

// ------------------------------------------------------------- operations

nb::object from_create(nb::handle cls, nb::handle order_book_id, nb::handle quantity,
                       nb::handle side, nb::handle style, nb::handle position_effect) {
    nb::object env = kv::current_env();
    nb::object order = check(Row::create(cls.ptr()));
    Row *r = Row::of(order);   // `order` is held: the row stays valid

    // The id is `order.order_id_gen()`: the class method, run here
    // directly unless the order's class or the order itself replaced it.
    PyTypeObject *tp = Py_TYPE(order.ptr());
    nb::object id = kv::is_own_attr(order, KV_NAME("order_id_gen"), g_order_id_gen_descr)
                        ? next_order_id(nb::handle((PyObject *)tp))
                        : check(PyObject_CallMethodNoArgs(order.ptr(), KV_NAME("order_id_gen")));
    r->put(ORDER_ID, id.release().ptr());

    r->put(CALENDAR_DT, kv::getattr(env, KV_NAME("calendar_dt")).release().ptr());
    r->put(TRADING_DT, kv::getattr(env, KV_NAME("trading_dt")).release().ptr());
    r->set(QUANTITY, quantity.ptr());
    r->set(ORDER_BOOK_ID, order_book_id.ptr());
    r->set(SIDE, side.ptr());
    r->set(POSITION_EFFECT, position_effect.ptr());
    r->put(MESSAGE, check(PyUnicode_New(0, 0)).release().ptr());
    r->put(FILLED_QUANTITY, check(PyLong_FromLong(0)).release().ptr());
    r->set(STATUS, g_pending_new);
    if (kv::is_instance(style, g_limit_order_cls)) {
        // LimitOrder's own get_limit_price answers the attribute limit_price,
        // unless the style's class or the style itself replaced the method.
        bool own_getter = kv::is_own_attr(style, KV_NAME("get_limit_price"), g_limit_price_descr);
        nb::object price =
            own_getter ? kv::getattr(style, KV_NAME("limit_price"))
                       : check(PyObject_CallMethodNoArgs(style.ptr(), KV_NAME("get_limit_price")));
        // A style's price may have been reassigned, or be answered by a
        // subclass, since the style was made.
        if (unreachable_price(price.ptr())) refuse_limit_price("Order.__from_create__", price);
        r->put(FROZEN_PRICE, price.release().ptr());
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

[[noreturn]] void raise_over_fill(nb::handle order_id, nb::handle quantity,
                                  nb::handle new_quantity, nb::handle ordered) {
    PyErr_Format(PyExc_AssertionError,
                 "a fill of %R would take order %R to a filled quantity of %R, above its "
                 "quantity %R",
                 quantity.ptr(), order_id.ptr(), new_quantity.ptr(), ordered.ptr());
    throw nb::python_error();
}

// Adds one execution. Every value is read and every result computed before
// the first field changes, so a refused or failing fill leaves the order as
// it was. The over-fill check is always made. The order's fields are taken
// once, as strong references, right after the trade's quantity: the
// trade's getters and the arithmetic of other kinds of numbers may run code
// that reassigns them.
void fill(nb::handle self, nb::handle trade) {
    Row *r = Row::of(self);
    // A Trade's fields are read directly; anything else through its properties.
    PyObject *const *t = kv::trade_row::exact_fields(kv::find_api<TradeApi>(), trade.ptr());
    auto read = [&](std::size_t i, PyObject *name) {
        return t ? nb::borrow(t[i]) : kv::getattr(trade, name);
    };

    nb::object quantity = read(kv::trade_row::AMOUNT, KV_NAME("last_quantity"));
    nb::object filled_o = field(r, FILLED_QUANTITY), ordered_o = field(r, QUANTITY),
               avg_o = field(r, AVG_PRICE), cost_o = field(r, TRANSACTION_COST);
    Num q, filled, ordered, new_q;
    bool exact = to_num(quantity.ptr(), q) && to_num(filled_o.ptr(), filled) &&
                 to_num(ordered_o.ptr(), ordered) && num_add(filled, q, new_q);
    nb::object new_quantity;
    if (exact) {
        new_quantity = num_object(new_q);
        bool within = new_q.is_int && ordered.is_int ? new_q.i <= ordered.i
                                                     : new_q.real() <= ordered.real();
        if (!within) raise_over_fill(field(r, ORDER_ID), quantity, new_quantity, ordered_o);
    } else {
        new_quantity = check(PyNumber_Add(filled_o.ptr(), quantity.ptr()));
        if (!kv::check_status(PyObject_RichCompareBool(new_quantity.ptr(), ordered_o.ptr(), Py_LE)))
            raise_over_fill(field(r, ORDER_ID), quantity, new_quantity, ordered_o);
    }
    nb::object price = read(kv::trade_row::PRICE, KV_NAME("last_price"));
    nb::object commission = read(kv::trade_row::COMMISSION, KV_NAME("commission"));
    nb::object tax = read(kv::trade_row::TAX, KV_NAME("tax"));

    nb::object avg_price, transaction_cost;
    bool completed;
    Num p, c, x, avg, cost, paid, traded, total, costs, new_cost, unfilled;
    if (exact && new_q.real() != 0.0 && to_num(price.ptr(), p) && to_num(commission.ptr(), c) &&
        to_num(tax.ptr(), x) && to_num(avg_o.ptr(), avg) && to_num(cost_o.ptr(), cost) &&
        num_mul(avg, filled, paid) && num_mul(p, q, traded) && num_add(paid, traded, total) &&
        num_add(c, x, costs) && num_add(cost, costs, new_cost) &&
        num_sub(ordered, new_q, unfilled)) {
        avg_price = num_object(Num{false, 0, total.real() / new_q.real()});
        transaction_cost = num_object(new_cost);
        completed = unfilled.real() == 0.0;
    } else {
        nb::object paid_o = check(PyNumber_Multiply(avg_o.ptr(), filled_o.ptr()));
        nb::object traded_o = check(PyNumber_Multiply(price.ptr(), quantity.ptr()));
        nb::object total_o = check(PyNumber_Add(paid_o.ptr(), traded_o.ptr()));
        avg_price = check(PyNumber_TrueDivide(total_o.ptr(), new_quantity.ptr()));
        nb::object costs_o = check(PyNumber_Add(commission.ptr(), tax.ptr()));
        transaction_cost = check(PyNumber_Add(cost_o.ptr(), costs_o.ptr()));
        nb::object unfilled_o = check(PyNumber_Subtract(ordered_o.ptr(), new_quantity.ptr()));
        completed = equal(unfilled_o, nb::int_(0));
    }

    r->set(AVG_PRICE, avg_price.ptr());
    r->set(TRANSACTION_COST, transaction_cost.ptr());
    r->set(FILLED_QUANTITY, new_quantity.ptr());
    if (completed) r->set(STATUS, g_filled);
}

void mark_rejected(nb::handle self, nb::handle reason) {
    Row *r = Row::of(self);
    if (is_final_status(field(r, STATUS))) return;
    r->set(MESSAGE, reason.ptr());
    r->set(STATUS, g_rejected);
    warn_user(reason);
}

void mark_cancelled(nb::handle self, nb::handle reason, nb::handle user_warn) {
    Row *r = Row::of(self);
    if (is_final_status(field(r, STATUS))) return;
    r->set(MESSAGE, reason.ptr());
    r->set(STATUS, g_cancelled);
    if (truth(user_warn)) warn_user(reason);
}

nb::dict get_state(nb::handle self) {
    Row *r = Row::of(self);
    // Every field held first: reading a member's name may run code.
    nb::object f[FIELD_COUNT];
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) f[i] = field(r, i);
    nb::object side = enum_to_str(f[SIDE]);
    nb::object effect = f[POSITION_EFFECT].is_none() ? nb::none() : enum_to_str(f[POSITION_EFFECT]);
    nb::object status = enum_to_str(f[STATUS]);
    nb::object type = enum_to_str(f[TYPE]);
    nb::handle values[KEY_COUNT] = {
        f[ORDER_ID],        f[SECONDARY_ORDER_ID], f[CALENDAR_DT],  f[TRADING_DT],
        f[ORDER_BOOK_ID],   f[QUANTITY],           side,            effect,
        f[MESSAGE],         f[FILLED_QUANTITY],    status,          f[FROZEN_PRICE],
        type,               f[TRANSACTION_COST],   f[AVG_PRICE]};
    nb::dict state;
    for (std::size_t k = 0; k < KEY_COUNT; ++k) state[nb::handle(g_state_keys[k])] = values[k];
    return state;
}

// Reads and converts the whole state first, then assigns: a state with a
// missing key or a name that is no member raises and changes nothing.
void set_state(nb::handle self, nb::handle d) {
    Row *r = Row::of(self);
    auto item = [&](StateKey k) { return nb::object(d[nb::handle(g_state_keys[k])]); };

    nb::object order_id = item(K_ORDER_ID);
    bool has_secondary =
        kv::check_status(PySequence_Contains(d.ptr(), g_state_keys[K_SECONDARY_ORDER_ID])) != 0;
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

const char *const FROM_CREATE_PARAMS[] = {"order_book_id", "quantity", "side", "style",
                                          "position_effect"};
PyObject *g_from_create_names[5] = {};
const char *const FILL_PARAMS[] = {"trade"};
const char *const LIMIT_PARAMS[] = {"limit_price"};

PyObject *from_create_entry(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    PyObject *a[5];
    if (nargs == 5 && !kwnames)
        std::copy(args, args + 5, a);
    else if (!kv::bind_args("__from_create__", args, nargs, kwnames, FROM_CREATE_PARAMS,
                            g_from_create_names, 5, 5, a))
        return nullptr;
    return kv::guard([&] { return from_create(cls, a[0], a[1], a[2], a[3], a[4]); });
}

// Takes its one argument by position or by the keyword `trade`.
PyObject *fill_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) {
    PyObject *trade;
    if (nargs == 1 && !kwnames)
        trade = args[0];
    else if (!kv::bind_args("fill", args, nargs, kwnames, FILL_PARAMS, 1, 1, &trade, true))
        return nullptr;
    return kv::guard([&] {
        fill(self, trade);
        return nb::none();
    });
}

PyObject *unfilled_quantity_get(PyObject *, PyObject *self) {
    return kv::guard([&] {
        Row *r = Row::of(self);
        nb::object quantity = field(r, QUANTITY), filled = field(r, FILLED_QUANTITY);
        return check(PyNumber_Subtract(quantity.ptr(), filled.ptr()));
    });
}

PyObject *price_get(PyObject *, PyObject *self) {
    return kv::guard([&] {
        Row *r = Row::of(self);
        nb::object type = field(r, TYPE);
        if (equal(type, g_market)) return nb::object(nb::int_(0));
        return field(r, FROZEN_PRICE);
    });
}

PyObject *limit_order_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    PyObject *limit_price;
    if (nargs == 1 && !kwnames)
        limit_price = args[0];
    else if (!kv::bind_args("LimitOrder", args, nargs, kwnames, LIMIT_PARAMS, 1, 1, &limit_price))
        return nullptr;
    return kv::guard([&] {
        nb::object price = PyFloat_CheckExact(limit_price) ? nb::borrow(limit_price)
                                                           : check(PyNumber_Float(limit_price));
        if (unreachable_price(price.ptr())) refuse_limit_price("LimitOrder", price);
        kv::setattr(self, KV_NAME("limit_price"), price);
        return nb::none();
    });
}

PyObject *limit_order_price(PyObject *self, PyObject *) {
    return PyObject_GetAttr(self, KV_NAME("limit_price"));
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
    "__init__($self, limit_price)\n--\n\nA limit style at limit_price, kept as a float; NaN and the\n"
    "infinities are refused (KVInvalidArgument)."};
PyMethodDef limit_order_price_def = {"get_limit_price", (PyCFunction)limit_order_price,
                                     METH_NOARGS, "The limit price (the attribute limit_price)."};

// ------------------------------------------------------------ registration

// A read-only property answering field `i`.
kv::Entry field_prop(const char *name, std::size_t i) {
    return {name, Row::field_property(i)};
}

void bind_host_names(nb::module_ &m) {
    kv::bind_from(m, "korvat.const", {"ORDER_STATUS", "ORDER_TYPE", "SIDE", "POSITION_EFFECT"});
    kv::bind_from(m, "korvat.utils", {"id_gen"});
    kv::bind_from(m, "korvat.utils.repr", {"property_repr", "properties"});
    kv::bind_from(m, "korvat.utils.logger", {"user_system_log"});
    kv::bind_from(m, "korvat.environment", {"Environment"});
    g_order_status = kv::keep(m.attr("ORDER_STATUS"));
    g_order_type = kv::keep(m.attr("ORDER_TYPE"));
    g_side = kv::keep(m.attr("SIDE"));
    g_position_effect = kv::keep(m.attr("POSITION_EFFECT"));
    auto member = [](PyObject *e, const char *name) { return kv::keep(nb::handle(e).attr(name)); };
    g_pending_new = member(g_order_status, "PENDING_NEW");
    g_active = member(g_order_status, "ACTIVE");
    g_filled = member(g_order_status, "FILLED");
    g_rejected = member(g_order_status, "REJECTED");
    g_pending_cancel = member(g_order_status, "PENDING_CANCEL");
    g_cancelled = member(g_order_status, "CANCELLED");
    g_market = member(g_order_type, "MARKET");
    g_limit = member(g_order_type, "LIMIT");
    for (std::size_t k = 0; k < KEY_COUNT; ++k) g_state_keys[k] = kv::intern(STATE_KEYS[k]);
    for (std::size_t k = 0; k < 5; ++k) g_from_create_names[k] = kv::intern(FROM_CREATE_PARAMS[k]);
}

void register_order(nb::module_ &m) {
    PyTypeObject *tp = Row::make_type(
        m.ptr(), "korvat.model.order.Order",
        "One order of a strategy: instrument, quantity, side, position effect, type and\n"
        "frozen price, and the life cycle from PENDING_NEW to a final status while\n"
        "fills accumulate the filled quantity, average price and transaction cost.");
    if (!tp) throw nb::python_error();
    nb::handle cls((PyObject *)tp);

    kv::declare(cls, {
        kv::c_method(from_create_def),
        kv::value("order_id_gen",
                  kv::classmethod(kv::function(
                      "order_id_gen", [](nb::handle c) { return next_order_id(c); },
                      "The next order id."))),
        // Properties, in their declared order.
        field_prop("order_id", ORDER_ID),
        field_prop("secondary_order_id", SECONDARY_ORDER_ID),
        field_prop("trading_datetime", TRADING_DT),
        field_prop("datetime", CALENDAR_DT),
        field_prop("quantity", QUANTITY),
        kv::value("unfilled_quantity", kv::raw_property(&unfilled_quantity_def)),
        field_prop("order_book_id", ORDER_BOOK_ID),
        field_prop("side", SIDE),
        field_prop("position_effect", POSITION_EFFECT),
        field_prop("message", MESSAGE),
        field_prop("filled_quantity", FILLED_QUANTITY),
        field_prop("status", STATUS),
        kv::value("price", kv::raw_property(&price_def)),
        field_prop("type", TYPE),
        field_prop("avg_price", AVG_PRICE),
        field_prop("transaction_cost", TRANSACTION_COST),
        field_prop("frozen_price", FROZEN_PRICE),
        // Life cycle.
        kv::def("is_final",
                [](nb::handle self) { return is_final_status(field(Row::of(self), STATUS)); },
                "True unless the status is PENDING_NEW, ACTIVE or PENDING_CANCEL."),
        kv::def("is_active",
                [](nb::handle self) { return equal(field(Row::of(self), STATUS), g_active); },
                "True when the status is ACTIVE."),
        kv::def("active", [](nb::handle self) { Row::of(self)->set(STATUS, g_active); },
                "Make the order ACTIVE, whatever its status."),
        kv::def("set_pending_cancel",
                [](nb::handle self) {
                    Row *r = Row::of(self);
                    if (!is_final_status(field(r, STATUS))) r->set(STATUS, g_pending_cancel);
                },
                "Make a non-final order PENDING_CANCEL; a final order stays as it is."),
        kv::c_method(fill_def),
        kv::def("mark_rejected", &mark_rejected, nb::arg("reject_reason").none(),
                "Reject a non-final order with the reason and warn the user."),
        kv::def("mark_cancelled", &mark_cancelled, nb::arg("cancelled_reason").none(),
                nb::arg("user_warn").none() = true,
                "Cancel a non-final order with the reason; warn the user when\n"
                "user_warn is true."),
        kv::def("set_frozen_price",
                [](nb::handle self, nb::handle value) {
                    Row::of(self)->set(FROZEN_PRICE, value.ptr());
                },
                nb::arg("value").none(), "Replace the frozen price."),
        kv::def("set_secondary_order_id",
                [](nb::handle self, nb::handle secondary_order_id) {
                    nb::object text = nb::str(secondary_order_id);
                    Row::of(self)->set(SECONDARY_ORDER_ID, text.ptr());
                },
                nb::arg("secondary_order_id").none(),
                "Store the exchange's id of the order, as text."),
        // Persisted state.
        kv::def("get_state", &get_state,
                "The persisted state: a new dictionary of fifteen entries."),
        kv::def("set_state", &set_state, nb::arg("d").none(),
                "Restore the fields from a get_state() dictionary."),
        kv::value("_enum_to_str", kv::staticmethod(kv::function("_enum_to_str", &enum_to_str,
                                                                nb::arg("v").none()))),
        kv::value("_str_to_enum",
                  kv::staticmethod(kv::function("_str_to_enum", &str_to_enum,
                                                nb::arg("enum_class").none(),
                                                nb::arg("s").none()))),
        // Text form.
        kv::def("__simple_object__",
                [](nb::handle self) { return kv::global(KV_NAME("properties"))(self); },
                "The dictionary of the order's properties."),
        kv::value("__repr__", m.attr("property_repr")),
    });
    g_order_id_gen_descr =
        kv::keep(PyDict_GetItemWithError(tp->tp_dict, KV_NAME("order_id_gen")));
}

void register_styles(nb::module_ &m) {

    nb::object order_style = kv::declare_class(
        "OrderStyle", MOD,
        "How an order is priced: the base of MarketOrder and LimitOrder.",
        {kv::def("get_limit_price", [](nb::handle) { kv::raise_not_implemented(); },
                 "The limit price of the style.")});
    m.attr("OrderStyle") = order_style;

    m.attr("MarketOrder") = kv::declare_class(
        kv::type_meta(), "MarketOrder", nb::make_tuple(order_style), MOD, "An order at the market price.",
        {kv::def("get_limit_price", [](nb::handle) { return nb::none(); },
                 "None: a market order has no limit price."),
         kv::value("__repr__", nb::handle(g_market).attr("__repr__"))});

    nb::object limit_order = kv::declare_class(
        kv::type_meta(), "LimitOrder", nb::make_tuple(order_style), MOD,
        "An order at a limit price, kept as a float in limit_price.",
        {kv::value("__repr__", nb::handle(g_limit).attr("__repr__"))});
    kv::declare(limit_order, {kv::c_method(limit_order_init_def), kv::c_method(limit_order_price_def)});
    auto *limit_type = (PyTypeObject *)limit_order.ptr();
    g_limit_price_descr =
        kv::keep(PyDict_GetItemWithError(limit_type->tp_dict, KV_NAME("get_limit_price")));
    g_limit_order_cls = kv::keep(limit_order);
    m.attr("LimitOrder") = limit_order;
}

} // namespace

KV_MODULE(order, m) {
    bind_host_names(m);
    register_order(m);
    register_styles(m);
}
