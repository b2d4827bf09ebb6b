// korvat.model.trade: the record of one execution of an order.
//
// A Trade keeps its thirteen fields in C++ (see support/c_api/trade_row.hpp);
// `__from_create__` fills them once and nothing changes them afterwards.
// Trade ids come from their own id sequence, kept on the class. The module
// publishes the trade's field row to the order module through its `_C_API`
// capsule.
#include "support/binding/kv.hpp"
#include "support/c_api/trade_row.hpp"

namespace {

using namespace kv::trade_row;
using kv::check;

const char *MOD = "korvat.model.trade";

// Stays null until the end of `register_trade`. `from_create` hands it to `kv::is_own_attr` to
// tell whether `trade_id_gen` is still the one declared here.
PyObject *g_trade_id_gen_descr = nullptr;  // Trade.__dict__["trade_id_gen"], kept

// Draws from the generator kept under `_trade_id_gen`. The lookup of `id_gen` is passed as a
// callback, so the module's global is read when `kv::draw_id` asks for it, not on entry.
nb::object next_trade_id(nb::handle cls) {
    return check(kv::draw_id(kv::type_of_class(cls), KV_NAME("_trade_id_gen"),
                             [] { return kv::find_global(KV_NAME("id_gen")); }));
}

// Builds the trade on the class it was called on, so a subclass gets its own instances, then fills
// the row field by field. An error on the way throws, and `trade` drops its reference to the
// half-filled object as it unwinds.
nb::object from_create(nb::handle cls, nb::handle order_id, nb::handle price, nb::handle amount,
                       nb::handle side, nb::handle position_effect, nb::handle order_book_id,
                       nb::handle commission, nb::handle tax, nb::handle trade_id,
                       nb::handle close_today_amount, nb::handle frozen_price) {
    nb::object env = kv::current_env();
    nb::object trade = check(Row::create(cls.ptr()));
    Row *r = Row::of(trade);   // `trade` is held: the row stays valid
    // `put` is given a released reference, so the row takes over ownership; `set` below is given
    // the caller's borrowed arguments. Passing a borrowed pointer to `put` would unbalance the
    // reference count.
    r->put(CALENDAR_DT, kv::getattr(env, KV_NAME("calendar_dt")).release().ptr());
    r->put(TRADING_DT, kv::getattr(env, KV_NAME("trading_dt")).release().ptr());
    r->set(PRICE, price.ptr());
    r->set(AMOUNT, amount.ptr());
    r->set(ORDER_ID, order_id.ptr());
    r->set(COMMISSION, commission.ptr());
    r->set(TAX, tax.ptr());
    // The test is for None itself, not for falsehood: an id of 0 or an empty string is stored as
    // given and draws nothing from the sequence.
    if (trade_id.is_none()) {
        // The id is `trade.trade_id_gen()`: the class method, run here
        // directly unless the trade's class or the trade itself replaced it.
        PyTypeObject *tp = Py_TYPE(trade.ptr());
        nb::object id = kv::is_own_attr(trade, KV_NAME("trade_id_gen"), g_trade_id_gen_descr)
                            ? next_trade_id(nb::handle((PyObject *)tp))
                            : check(PyObject_CallMethodNoArgs(trade.ptr(), KV_NAME("trade_id_gen")));
        r->put(TRADE_ID, id.release().ptr());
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

constexpr int FROM_CREATE_ARGS = 11, FROM_CREATE_REQUIRED = 6;
// The position in this list is the argument's index everywhere: in `a`, in the names and defaults
// arrays, and in the call to `from_create`. A new or moved parameter has to change in all of them,
// and in the signature text of `from_create_def`.
const char *const FROM_CREATE_PARAMS[FROM_CREATE_ARGS] = {
    "order_id",   "price", "amount",   "side",               "position_effect", "order_book_id",
    "commission", "tax",   "trade_id", "close_today_amount", "frozen_price"};
PyObject *g_from_create_names[FROM_CREATE_ARGS] = {};
// The defaults, one object each as a def's defaults are: commission and tax
// the float 0.0, trade_id None, close_today_amount and frozen_price the integer 0.
PyObject *g_from_create_defaults[FROM_CREATE_ARGS] = {};

// Binds positional and keyword arguments into `a` without taking references. A failed bind returns
// null before `from_create` runs, so no trade id is drawn for a bad call.
PyObject *from_create_entry(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    PyObject *a[FROM_CREATE_ARGS];
    if (!kv::bind_args("__from_create__", args, nargs, kwnames, FROM_CREATE_PARAMS,
                       g_from_create_names, FROM_CREATE_ARGS, FROM_CREATE_REQUIRED, a))
        return nullptr;
    // Optional arguments the caller left out are still null here. With seven positional arguments,
    // `a[6]` is the caller's commission and `a[7]` to `a[10]` get defaults. The loop starts at 6
    // because the required slots have no default.
    for (int i = FROM_CREATE_REQUIRED; i < FROM_CREATE_ARGS; ++i)
        if (!a[i]) a[i] = g_from_create_defaults[i];
    return kv::guard([&] {
        return from_create(cls, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                           a[10]);
    });
}

// Called as a `METH_O` function, so the trade arrives as the argument and the first parameter is
// unused. The sum is worked out on each read and not stored: tax 1.5 and commission 5.0 give 6.5.
PyObject *transaction_cost_get(PyObject *, PyObject *self) {
    return kv::guard([&] {
        Row *r = Row::of(self);
        // Held: the addition may run code that reassigns the fields.
        nb::object tax = nb::borrow(r->field[TAX]), commission = nb::borrow(r->field[COMMISSION]);
        return check(PyNumber_Add(tax.ptr(), commission.ptr()));
    });
}

// `METH_CLASS` makes the first argument the class rather than an instance. The text up to `--` is
// the signature Python's introspection shows, so its defaults must agree with
// `g_from_create_defaults`.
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

// Gives a pointer into the trade itself, with no type check and no new reference: the caller must
// pass a Trade and hold it while using the fields.
PyObject *const *row_fields(PyObject *trade) { return reinterpret_cast<Row *>(trade)->field; }

// The public name and the row index are separate: `last_price` reads `PRICE`, and `exec_id` reads
// `TRADE_ID`.
kv::Entry field(const char *name, std::size_t i) { return {name, Row::field_property(i)}; }

// ------------------------------------------------------------ registration

void bind_host_names(nb::module_ &m) {
    kv::bind_from(m, "korvat.utils", {"id_gen"});
    kv::bind_from(m, "korvat.utils.repr", {"property_repr", "properties"});
    kv::bind_from(m, "korvat.environment", {"Environment"});
}

void register_trade(nb::module_ &m) {
    for (int k = 0; k < FROM_CREATE_ARGS; ++k)
        g_from_create_names[k] = kv::intern(FROM_CREATE_PARAMS[k]);
    // Kept for good, because `g_from_create_defaults` holds plain pointers that
    // `from_create_entry` hands out without counting.
    PyObject *zero_float = kv::keep(check(PyFloat_FromDouble(0.0)).ptr());
    PyObject *zero = kv::keep(check(PyLong_FromLong(0)).ptr());
    PyObject *defaults[FROM_CREATE_ARGS] = {nullptr,    nullptr,    nullptr, nullptr,
                                            nullptr,    nullptr,    zero_float, zero_float,
                                            Py_None, zero,       zero};
    std::copy(defaults, defaults + FROM_CREATE_ARGS, g_from_create_defaults);

    PyTypeObject *tp = Row::make_type(
        m.ptr(), "korvat.model.trade.Trade",
        "One execution of an order: instrument, price, quantity, commission and tax,\n"
        "stamped with the run's two clocks when it was created.");
    if (!tp) throw nb::python_error();
    nb::handle cls((PyObject *)tp);

    kv::declare(cls, {
        kv::c_method(from_create_def),
        kv::value("trade_id_gen",
                  kv::classmethod(kv::function(
                      "trade_id_gen", [](nb::handle c) { return next_trade_id(c); },
                      "The next trade id."))),
        // Properties, in their declared order.
        field("order_book_id", ORDER_BOOK_ID),
        field("trading_datetime", TRADING_DT),
        field("datetime", CALENDAR_DT),
        field("order_id", ORDER_ID),
        field("last_price", PRICE),
        field("last_quantity", AMOUNT),
        field("commission", COMMISSION),
        field("tax", TAX),
        kv::value("transaction_cost", kv::raw_property(&transaction_cost_def)),
        field("side", SIDE),
        field("position_effect", POSITION_EFFECT),
        field("exec_id", TRADE_ID),
        field("frozen_price", FROZEN_PRICE),
        field("close_today_amount", CLOSE_TODAY_AMOUNT),
        kv::def("__simple_object__",
                [](nb::handle self) { return kv::global(KV_NAME("properties"))(self); },
                "The dictionary of the trade's properties."),
        kv::def("output_json", [](nb::handle) { kv::raise_not_implemented(); },
                "Not provided."),
        kv::value("__repr__", m.attr("property_repr")),
    });
    // Read from the class dictionary after `declare` has filled it. Ordinary attribute access
    // would bind the class method and give a fresh object each time, which could not be matched
    // against the stored one.
    g_trade_id_gen_descr =
        kv::keep(PyDict_GetItemWithError(tp->tp_dict, KV_NAME("trade_id_gen")));

    // Static because its address is exported and must outlive this call.
    static TradeApi api{0, tp, &row_fields};
    kv::export_api(m, &api);
}

} // namespace

KV_MODULE(trade, m) {
    // Has to come first: `register_trade` reads `property_repr` from the module for `__repr__`.
    bind_host_names(m);
    register_trade(m);
}
