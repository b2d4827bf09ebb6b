// C++ state of the account and position bases (korvat.model.ledger_core,
// korvat.model.holding_core) and the arithmetic the trading model does on it.
//
// The portfolio sums the accounts' state directly: korvat.model.ledger_core
// publishes a LedgerApi (its storage type, the state of an account and the
// base's own properties) as its `_C_API` capsule, and the portfolio reads
// accounts through it, never through a storage type of its own.
#pragma once

#include "support/binding/kv.hpp"

#include <cmath>
#include <string>

namespace kv::trading {

using kv::check;

// Warn through the module's `user_system_log` that the deprecated property
// `path` is abandoned: `message` (e.g. "[abandon] {} is no longer valid.")
// translated by the module's `_`, then filled with `path`. Both are read
// as the module's globals at the moment of use.
inline void warn_abandoned(const char *message, const char *path) {
    nb::object text = kv::global(KV_NAME("_"))(message);
    kv::global(KV_NAME("user_system_log")).attr("warn")(text.attr("format")(path));
}

// `fn` as a class attribute that binds as a method: itself when it is a
// descriptor (a function), else wrapped so that it still receives the
// instance (the text form `property_repr` of accounts and the portfolio).
inline nb::object as_method(nb::object fn) {
    if (kv::find_attr(nb::handle((PyObject *)Py_TYPE(fn.ptr())), KV_NAME("__get__")).is_valid()) return fn;
    return kv::attr_function(fn);
}

// An operation a model must provide: calling it on the base raises
// NotImplementedError.
inline nb::object not_implemented(nb::handle) { kv::raise_not_implemented(); }

// A read-only property a model must provide: reading it on the base raises
// NotImplementedError.
inline kv::Entry not_implemented_prop(const char *name, const char *doc) {
    return {name, kv::property(kv::method(
                      name, [](nb::handle) -> nb::object { kv::raise_not_implemented(); }, doc))};
}

using kv::or_none;

// Python's `sum(values, 0)`, left to right, with a double fast path for the
// usual float values. It gives exactly what the Python additions give: a
// float plus an int converts the int to double as float.__add__ does, and
// anything else goes through PyNumber_Add.
class Sum {
  public:
    void add(PyObject *v) {
        switch (kind_) {
        case Kind::IntZero:
            if (PyFloat_CheckExact(v)) {
                d_ = 0.0 + PyFloat_AS_DOUBLE(v);
                kind_ = Kind::Double;
                return;
            }
            obj_ = check(PyNumber_Add(zero().ptr(), v));
            settle();
            return;
        case Kind::Double:
            if (PyFloat_CheckExact(v)) {
                d_ += PyFloat_AS_DOUBLE(v);
                return;
            }
            if (PyLong_CheckExact(v)) {
                double x = PyLong_AsDouble(v);
                if (!(x == -1.0 && PyErr_Occurred())) {
                    d_ += x;
                    return;
                }
                kv::clear_only({PyExc_OverflowError});   // too large: let float.__add__ report it
            }
            obj_ = check(PyNumber_Add(check(PyFloat_FromDouble(d_)).ptr(), v));
            settle();
            return;
        case Kind::Object:
            obj_ = check(PyNumber_Add(obj_.ptr(), v));
            settle();
            return;
        }
    }
    void add(nb::handle v) { add(v.ptr()); }

    nb::object result() const {
        switch (kind_) {
        case Kind::IntZero: return zero();
        case Kind::Double: return check(PyFloat_FromDouble(d_));
        default: return obj_;
        }
    }

  private:
    enum class Kind { IntZero, Double, Object };
    static nb::object zero() { return check(PyLong_FromLong(0)); }
    void settle() {
        if (PyFloat_CheckExact(obj_.ptr())) {
            d_ = PyFloat_AS_DOUBLE(obj_.ptr());
            obj_.reset();
            kind_ = Kind::Double;
        } else {
            kind_ = Kind::Object;
        }
    }
    Kind kind_ = Kind::IntZero;
    double d_ = 0.0;
    nb::object obj_;
};

// ------------------------------------------------------------ positions

struct HoldingState {
    nb::object env;
    nb::object order_book_id;
    nb::object instrument;
    nb::object last_price;

    static constexpr auto fields() {
        return kv::fields(
            kv::field("_env", &HoldingState::env, "the environment the position was built in"),
            kv::field("_order_book_id", &HoldingState::order_book_id, "the id of the instrument held"),
            kv::field("_instrument", &HoldingState::instrument, "the instrument found at construction"),
            kv::field("_last_price", &HoldingState::last_price,
                      "the last known price, NaN until one is known"));
    }

    HoldingState() = default;   // no field assigned
    HoldingState(nb::object e, nb::object id, nb::object inst, nb::object price)
        : env(std::move(e)), order_book_id(std::move(id)), instrument(std::move(inst)),
          last_price(std::move(price)) {}
};

// ------------------------------------------------------------- accounts

struct LedgerState {
    nb::object positions;
    nb::object frozen_cash;
    nb::object total_cash;
    nb::object backward_trade_set;
    nb::object transaction_cost;

    static constexpr auto fields() {
        return kv::fields(
            kv::field("_positions", &LedgerState::positions, "the account's positions dictionary"),
            kv::field("_frozen_cash", &LedgerState::frozen_cash, "the cash frozen by open orders"),
            kv::field("_total_cash", &LedgerState::total_cash, "the total cash, frozen cash included"),
            kv::field("_backward_trade_set", &LedgerState::backward_trade_set,
                      "kept for the account model"),
            kv::field("_transaction_cost", &LedgerState::transaction_cost,
                      "the day's transaction costs"));
    }

    LedgerState() = default;   // no field assigned
    LedgerState(nb::object pos, nb::object frozen, nb::object total, nb::object bts,
                nb::object cost)
        : positions(std::move(pos)), frozen_cash(std::move(frozen)),
          total_cash(std::move(total)), backward_trade_set(std::move(bts)),
          transaction_cost(std::move(cost)) {}

    // `_total_cash - _frozen_cash`
    nb::object cash() const {
        // Held: a subtraction of other numbers may run code that reassigns the fields.
        nb::object total = nb::borrow(or_none(total_cash)), frozen = nb::borrow(or_none(frozen_cash));
        if (PyFloat_CheckExact(total.ptr()) && PyFloat_CheckExact(frozen.ptr()))
            return check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(total.ptr()) -
                                            PyFloat_AS_DOUBLE(frozen.ptr())));
        return check(PyNumber_Subtract(total.ptr(), frozen.ptr()));
    }
};

// Reads `name` from objects, calling the getter of a plain property directly
// for the type met last (one lookup per type change instead of the descriptor
// protocol per object). Only a type that reads attributes the plain way is
// read so: one with a `__getattribute__` or a `__getattr__` of its own gets
// the attribute read. Lives for one walk over a collection; holds the type
// and the getter it remembers, so neither can be freed and replaced by
// another at the same address during the walk.
class PropertyReader {
  public:
    explicit PropertyReader(PyObject *name) : name_(name) {}

    nb::object read(nb::handle obj) {
        PyTypeObject *tp = Py_TYPE(obj.ptr());
        if ((PyObject *)tp != type_.ptr()) {
            type_ = nb::borrow((PyObject *)tp);
            getter_.reset();
            nb::object descr = kv::class_attr(tp, name_);
            if (kv::reads_attributes_plainly(tp) && descr.is_valid() &&
                Py_IS_TYPE(descr.ptr(), &PyProperty_Type)) {
                nb::object fget = kv::getattr(descr, KV_NAME("fget"));
                if (!fget.is_none()) getter_ = std::move(fget);
            }
        }
        if (getter_.is_valid()) return check(PyObject_CallOneArg(getter_.ptr(), obj.ptr()));
        return check(PyObject_GetAttr(obj.ptr(), name_));
    }

  private:
    PyObject *name_;      // interned, kept for the process
    nb::object type_;
    nb::object getter_;
};

// Call `visit(value)` for each value of `mapping`, in its order, as
// `for value in mapping.values()` does. An exact dictionary is read from its
// storage; it is held for the walk, and a change of its size raises
// RuntimeError as the interpreter's own iteration does. Anything else,
// dictionary subclasses included, answers through its own `values()`.
template <typename F> void for_each_value(nb::handle mapping, F &&visit) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object d = nb::borrow(mapping);
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d.ptr());
        PyObject *key, *value;
        while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
            nb::object item = nb::borrow(value);   // held across the visit
            visit(item);
            if (PyDict_GET_SIZE(d.ptr()) != size)
                kv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    nb::object values = check(PyObject_CallMethodNoArgs(mapping.ptr(), KV_NAME("values")));
    nb::object it = check(PyObject_GetIter(values.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) visit(nb::steal(item));
    if (PyErr_Occurred()) throw nb::python_error();
}

// The sum of `market_value` over the values of a positions dictionary, in its
// order, starting from the integer 0. Only entries count (a position handed
// out for an absent key is not one).
inline nb::object sum_market_values(nb::handle positions) {
    PropertyReader reader(KV_NAME("market_value"));
    Sum total;
    nb::object held = nb::borrow(positions);
    for_each_value(held, [&](nb::handle position) { total.add(reader.read(position)); });
    return total.result();
}

// ------------------------------------------------------- the account C API

// What korvat.model.ledger_core publishes as its `_C_API` capsule.
struct LedgerApi {
    static constexpr const char *capsule = "korvat.model.ledger_core._C_API";
    static constexpr int version = 1;
    int abi;
    // The state of `account` when it is an initialised LedgerCore, else null
    // (no error set). Valid until code runs that may re-initialise it.
    LedgerState *(*state)(PyObject *account);
    // LedgerCore's own properties, in the order of `Figure`, kept for the
    // process: an account whose class resolves a figure to one of these
    // computes it as the base does.
    PyObject *properties[4];
};

// The account figures the portfolio sums, in the order of LedgerApi::properties.
enum class Figure { Cash, FrozenCash, MarketValue, TransactionCost, Count };
inline constexpr const char *figure_names[] = {"cash", "frozen_cash", "market_value",
                                               "transaction_cost"};

} // namespace kv::trading
