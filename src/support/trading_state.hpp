// C++ state of the account and position bases (korvat.model.ledger_core,
// korvat.model.holding_core) and the arithmetic the trading model does on it.
//
// The layouts live here because the portfolio sums the accounts' state
// directly: it fetches the account storage type from the ledger_core module
// and reads instances of it through the same `kv::Storage<LedgerState>`.
#pragma once

#include "support/kv.hpp"

#include <cmath>
#include <string>

namespace kv::trading {

using kv::check;

// `module.name` of an already loaded module, read at the moment of use like
// a Python global, so that a replaced global (a test's fake environment or
// logger) is the one used.
inline nb::object module_global(const char *module, const char *name) {
    return kv::loaded_module(nb::str(module).ptr(), "is not loaded").attr(name);
}

// `Environment.get_instance()` through the `Environment` global of `module`.
inline nb::object current_env(const char *module) {
    return module_global(module, "Environment").attr("get_instance")();
}

// Warn through the `user_system_log` of `module` that the deprecated property
// `path` is abandoned: `message` (e.g. "[abandon] {} is no longer valid.")
// translated by the module's `_`, then filled with `path`.
inline void warn_abandoned(const char *module, const char *message, const char *path) {
    nb::object text = module_global(module, "_")(message);
    module_global(module, "user_system_log").attr("warn")(text.attr("format")(path));
}

// A read-only builtins.property over `getter(self)`.
inline nb::object prop(const char *name, nb::object (*getter)(nb::handle), const char *doc) {
    return kv::property(kv::method(name, getter, doc));
}

// A read-only property a model must provide: reading it on the base raises
// NotImplementedError.
inline nb::object not_implemented_prop(const char *name, const char *doc) {
    return kv::property(kv::method(
        name, [](nb::handle) -> nb::object { kv::raise_not_implemented(); }, doc));
}

using kv::guarded;
using kv::not_equal_to_itself;
using kv::or_none;

// Add `def` to module `m` as a builtin function. Unlike nanobind functions,
// builtin functions pickle by reference (module and name), which is what a
// rebuild function named in a pickle needs. `def` must outlive the module.
inline void add_builtin_function(nb::handle m, PyMethodDef *def) {
    nb::object fn = check(PyCFunction_NewEx(def, m.ptr(), check(PyModule_GetNameObject(m.ptr())).ptr()));
    if (PyObject_SetAttrString(m.ptr(), def->ml_name, fn.ptr()) < 0) throw nb::python_error();
}

// builtins.property over a raw METH_O getter: the cheapest property read the
// interpreter offers, for the hot getters of the trading bases. `def` must
// outlive the module.
inline nb::object raw_property(PyMethodDef *def) {
    nb::object getter = check(PyCFunction_NewEx(def, nullptr, nullptr));
    return kv::property(getter);
}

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
                PyErr_Clear();   // too large: let float.__add__ report it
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
    nb::object env;            // _env
    nb::object order_book_id;  // _order_book_id
    nb::object instrument;     // _instrument
    nb::object last_price;     // _last_price

    static constexpr const char *delete_error = "cannot delete a field of a position";

    HoldingState() = default;   // no field assigned
    HoldingState(nb::object e, nb::object id, nb::object inst, nb::object price)
        : env(std::move(e)), order_book_id(std::move(id)), instrument(std::move(inst)),
          last_price(std::move(price)) {}

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(env.ptr());
        Py_VISIT(order_book_id.ptr());
        Py_VISIT(instrument.ptr());
        Py_VISIT(last_price.ptr());
        return 0;
    }
    void clear() {
        env.reset();
        order_book_id.reset();
        instrument.reset();
        last_price.reset();
    }
};

// ------------------------------------------------------------- accounts

struct LedgerState {
    nb::object positions;           // _positions
    nb::object frozen_cash;         // _frozen_cash
    nb::object total_cash;          // _total_cash
    nb::object backward_trade_set;  // _backward_trade_set
    nb::object transaction_cost;    // _transaction_cost

    static constexpr const char *delete_error = "cannot delete a field of an account";

    LedgerState() = default;   // no field assigned
    LedgerState(nb::object pos, nb::object frozen, nb::object total, nb::object bts,
                nb::object cost)
        : positions(std::move(pos)), frozen_cash(std::move(frozen)),
          total_cash(std::move(total)), backward_trade_set(std::move(bts)),
          transaction_cost(std::move(cost)) {}

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(positions.ptr());
        Py_VISIT(frozen_cash.ptr());
        Py_VISIT(total_cash.ptr());
        Py_VISIT(backward_trade_set.ptr());
        Py_VISIT(transaction_cost.ptr());
        return 0;
    }
    void clear() {
        positions.reset();
        frozen_cash.reset();
        total_cash.reset();
        backward_trade_set.reset();
        transaction_cost.reset();
    }

    // `_total_cash - _frozen_cash`
    nb::object cash() const {
        PyObject *total = or_none(total_cash), *frozen = or_none(frozen_cash);
        if (PyFloat_CheckExact(total) && PyFloat_CheckExact(frozen))
            return check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(total) - PyFloat_AS_DOUBLE(frozen)));
        return check(PyNumber_Subtract(total, frozen));
    }
};

// Reads `name` from objects, calling the getter of a plain property directly
// for the type met last (one lookup per type change instead of the descriptor
// protocol per object). Lives for one walk over a collection.
class PropertyReader {
  public:
    explicit PropertyReader(PyObject *name) : name_(name) {}

    nb::object read(PyObject *obj) {
        PyTypeObject *tp = Py_TYPE(obj);
        if (tp != type_) {
            type_ = tp;
            getter_.reset();
            PyObject *descr = _PyType_Lookup(tp, name_);   // borrowed
            if (descr && Py_IS_TYPE(descr, &PyProperty_Type)) {
                nb::object fget = check(PyObject_GetAttrString(descr, "fget"));
                if (!fget.is_none()) getter_ = std::move(fget);
            }
        }
        if (getter_.is_valid()) return check(PyObject_CallOneArg(getter_.ptr(), obj));
        return check(PyObject_GetAttr(obj, name_));
    }

  private:
    PyObject *name_;
    PyTypeObject *type_ = nullptr;
    nb::object getter_;   // holds the getter while this reader lives
};

// The sum of `market_value` over the values of a positions dictionary, in its
// order, starting from the integer 0. Only entries count (a position handed
// out for an absent key is not one).
inline nb::object sum_market_values(PyObject *positions) {
    static PyObject *name = kv::intern("market_value");
    PropertyReader reader(name);
    Sum total;
    if (PyDict_Check(positions)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        Py_ssize_t size = PyDict_GET_SIZE(positions);
        while (PyDict_Next(positions, &pos, &key, &value)) {
            nb::object keep = nb::borrow(value);   // a getter may change the dict
            total.add(reader.read(value));
            if (PyDict_GET_SIZE(positions) != size)
                kv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return total.result();
    }
    nb::object values = check(PyObject_CallMethod(positions, "values", nullptr));
    nb::object it = check(PyObject_GetIter(values.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(item);
        total.add(reader.read(value.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return total.result();
}

} // namespace kv::trading
