// Raw types: a class that is itself a heap type holding C++ state, for the
// classes that must derive from `object` alone (orders, trades) or whose
// instances are made and read on a measured hot path (the bar). Every raw
// type is made one way, by `RawType<Self>`: its instances have an instance
// `__dict__` and weak references like a Python class' instances, and one
// attribute per field of `Self`'s field list (kv.hpp); the type owns their
// deallocation and takes part in garbage collection.
//
//   struct Bar : kv::RawObject {
//       kv::record::Binding cache;
//       static constexpr auto fields() { return kv::fields(kv::held(&Bar::cache)); }
//   };
//   PyTypeObject *t = kv::RawType<Bar>::make(m, "korvat.model.bar.BarObject", doc,
//                                            {{Py_tp_init, (void *)bar_init}, ...});
//
// An instance's memory is zeroed when it is allocated, and zeroed memory is
// the empty value of every member of `Self` (null references, an unbound
// record binding): no C++ constructor or destructor runs, and what the
// members hold is released through the field list alone.
//
// `kv::FieldObject<Tag, N>` is such a type whose state is a fixed row of N
// Python fields (orders, trades): every field None from `tp_new`, one
// attribute per field (`_order_id`, ...), and pickling through a state
// dictionary keyed by the field names (the same shape a Python object's
// `__dict__` would have); a Python subclass's slots travel beside it, as
// `(dictionary, slots)`, the form `copyreg` gives a Python object's.
//
// Usage:
//   struct OrderTag { static constexpr const char *names[] = {"_order_id", ...}; };
//   using Row = kv::FieldObject<OrderTag, 15>;
//   PyTypeObject *t = Row::make_type(module, "korvat.model.order.Order", doc);
//   kv::declare(nb::handle((PyObject *)t), {...});   // the class body
// Fields are never null: a new object holds None in every field. A field
// read is a borrowed pointer into the object: hold it (nb::borrow) before
// running any code that may reassign the field.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <nanobind/nanobind.h>

#include "support/binding/kv.hpp"

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace kv {

// `cls` as a class object, or TypeError (a class method may be called
// through anything).
inline PyTypeObject *type_of_class(nb::handle cls) {
    if (!PyType_Check(cls.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected a class, got %.200s", Py_TYPE(cls.ptr())->tp_name);
        throw nb::python_error();
    }
    return (PyTypeObject *)cls.ptr();
}

// `tp.name = value` while a class is built; failures as nb::python_error.
inline void set_class_attr(PyTypeObject *tp, const char *name, nb::handle value) {
    if (PyObject_SetAttrString((PyObject *)tp, name, value.ptr()) < 0) throw nb::python_error();
}

// The next id from the iterator kept on `cls` under `attr`. When that fails
// with an ordinary exception (no iterator yet, exhausted, not an iterator) a
// fresh iterator from `make_ids()` replaces it on `cls` itself and gives the
// id; a failure of the fresh iterator propagates, as do interruptions.
// `make_ids` returns a new reference to the id generator callable or null.
template <typename MakeIds>
PyObject *draw_id(PyTypeObject *cls, PyObject *attr, MakeIds &&make_ids) {
    // Found through the class hierarchy (a plain class attribute).
    if (nb::object it = kv::class_attr(cls, attr); it.is_valid()) {
        PyObject *v = next_of(it.ptr());
        if (v) return v;
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_AttributeError, "type object '%s' has no attribute '%U'",
                     _PyType_Name(cls), attr);
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    PyObject *gen = make_ids();
    if (!gen) return nullptr;
    PyObject *fresh = PyObject_CallNoArgs(gen);
    Py_DECREF(gen);
    if (!fresh) return nullptr;
    if (PyObject_SetAttr((PyObject *)cls, attr, fresh) < 0) {
        Py_DECREF(fresh);
        return nullptr;
    }
    PyObject *v = next_of(fresh);
    Py_DECREF(fresh);
    return v;
}


// The head of a raw type's instance: `Self` derives from it and adds its
// state after it.
struct RawObject {
    PyObject_HEAD
    PyObject *dict;
    PyObject *weaklist;
};

template <typename Self> struct RawType {
    static_assert(std::is_base_of_v<RawObject, Self>);

    // The attributes of the fields: the descriptor has checked the type.
    struct Access {
        static Self *state(PyObject *self) { return reinterpret_cast<Self *>(self); }
        static Self *state_to_assign(PyObject *self) { return reinterpret_cast<Self *>(self); }
    };

    // Releasing a field may release the next object of a chain (an order
    // whose field holds an order, and so on), inside this call: the
    // interpreter's trashcan, as its own containers use it, puts off the
    // links past a fixed depth and frees them one after the other, so a
    // chain of any length is freed without exhausting the C stack. The
    // object is untracked first, as the trashcan requires. A Python
    // subclass' deallocation runs its own trashcan around this one.
    static void dealloc(PyObject *self) {
        PyObject_GC_UnTrack(self);
        Py_TRASHCAN_BEGIN(self, dealloc)
        PyTypeObject *tp = Py_TYPE(self);
        auto *o = reinterpret_cast<Self *>(self);
        if (o->weaklist) PyObject_ClearWeakRefs(self);
        Py_CLEAR(o->dict);
        clear_fields(*o, true);
        tp->tp_free(self);
        Py_DECREF(tp);
        Py_TRASHCAN_END
    }

    static int traverse(PyObject *self, visitproc visit, void *arg) {
        // A heap type's instances hold their type; a Python subclass' own
        // traverse leaves that visit to its heap-type base.
        Py_VISIT(Py_TYPE(self));
        auto *o = reinterpret_cast<Self *>(self);
        Py_VISIT(o->dict);
        return traverse_fields(*o, visit, arg);
    }

    // `__weakref__`, as a Python class' instances have it.
    static PyObject *get_weakref(PyObject *self, void *) {
        PyObject *w = reinterpret_cast<RawObject *>(self)->weaklist;
        return Py_NewRef(w ? w : Py_None);
    }

    // Breaks reference cycles (the elements of a row go back to None).
    static int clear(PyObject *self) {
        auto *o = reinterpret_cast<Self *>(self);
        Py_CLEAR(o->dict);
        clear_fields(*o);
        return 0;
    }

    // The type named `qualified`, bound in module `m` under its last part and
    // kept for the process; `extra` adds slots (init, repr, methods, ...), and
    // `call`, when given, is how calling the type itself runs (its
    // tp_vectorcall: a class whose instances are made on a hot path).
    static PyTypeObject *make(nb::handle m, const char *qualified, const char *doc,
                              std::initializer_list<PyType_Slot> extra = {},
                              vectorcallfunc call = nullptr) {
        static PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, offsetof(RawObject, dict), READONLY, nullptr},
            {"__weaklistoffset__", T_PYSSIZET, offsetof(RawObject, weaklist), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        PyGetSetDef *getset = field_getset<Self, Access>(
            {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
             {"__weakref__", &get_weakref, nullptr, nullptr, nullptr}});
        PyTypeObject *t = make_type(m, qualified, (int)sizeof(Self),
                                    {{Py_tp_dealloc, (void *)&dealloc},
                                     {Py_tp_traverse, (void *)&traverse},
                                     {Py_tp_clear, (void *)&clear},
                                     {Py_tp_getset, (void *)getset},
                                     {Py_tp_members, (void *)members},
                                     {Py_tp_doc, (void *)doc}},
                                    extra);
        // Set once the type exists: 3.11 has no type slot for it.
        if (call) t->tp_vectorcall = call;
        return t;
    }
};

template <typename Tag, std::size_t N> struct FieldObject : RawObject {
    PyObject *field[N];

    static constexpr auto fields() { return kv::fields(kv::row(&FieldObject::field, Tag::names)); }

    static constexpr std::size_t size = N;
    static inline PyTypeObject *type = nullptr;   // kept for the process by make_type
    static inline PyObject *interned[N] = {};     // field names, kept for the process

    // ------------------------------------------------------------ access

    static bool check(PyObject *o) { return type && PyObject_TypeCheck(o, type); }

    // `self` as a row, or a TypeError naming the expected class.
    static FieldObject *row(PyObject *self) {
        if (!check(self)) {
            PyErr_Format(PyExc_TypeError, "expected a %s object, got %.200s",
                         type ? _PyType_Name(type) : "model", Py_TYPE(self)->tp_name);
            return nullptr;
        }
        return reinterpret_cast<FieldObject *>(self);
    }
    // The same for C++ callers: the TypeError as nb::python_error.
    static FieldObject *of(nb::handle self) {
        FieldObject *r = row(self.ptr());
        if (!r) throw nb::python_error();
        return r;
    }

    // Replace field `i` with a new reference to `value`.
    void set(std::size_t i, PyObject *value) {
        Py_INCREF(value);
        Py_SETREF(field[i], value);
    }
    // Replace field `i`, taking over the reference `value` owns.
    void put(std::size_t i, PyObject *value) { Py_SETREF(field[i], value); }

    void reset() {
        for (std::size_t i = 0; i < N; ++i) set(i, Py_None);
    }

    // The index of the field called `name`, or -1.
    static int index_of(PyObject *name) {
        if (!PyUnicode_Check(name)) return -1;
        for (std::size_t i = 0; i < N; ++i)
            if (interned[i] == name || PyUnicode_Compare(interned[i], name) == 0)
                return (int)i;
        if (PyErr_Occurred()) throw nb::python_error();
        return -1;
    }

    // ---------------------------------------------------- property getters

    // Getter of field I as a plain C function (METH_O), so that reading a
    // property costs no more than a Python property over an attribute.
    template <std::size_t I> static PyObject *fget(PyObject *, PyObject *obj) {
        FieldObject *r = row(obj);
        return r ? Py_NewRef(r->field[I]) : nullptr;
    }
    template <std::size_t... I>
    static void fill_getters(PyMethodDef *defs, std::index_sequence<I...>) {
        ((defs[I] = PyMethodDef{Tag::names[I], (PyCFunction)&fget<I>, METH_O, nullptr}), ...);
    }

    // A new builtins.property answering field `i`.
    static nb::object field_property(std::size_t i) {
        static PyMethodDef defs[N];
        static bool ready = false;
        if (!ready) {
            fill_getters(defs, std::make_index_sequence<N>{});
            ready = true;
        }
        return raw_property(&defs[i]);
    }

    // ------------------------------------------------------------ slots

    static PyObject *tp_new(PyTypeObject *tp, PyObject *, PyObject *) {
        PyObject *o = tp->tp_alloc(tp, 0);
        if (!o) return nullptr;
        auto *r = reinterpret_cast<FieldObject *>(o);
        for (std::size_t i = 0; i < N; ++i) r->field[i] = Py_NewRef(Py_None);
        return o;
    }

    // A new object of `tp` with every field None: for the class itself this
    // is what calling it does, without the call machinery.
    static PyObject *create(PyObject *tp) {
        if (tp == (PyObject *)type && type->tp_init == &tp_init)
            return tp_new(type, nullptr, nullptr);
        return PyObject_CallNoArgs(tp);
    }

    // The constructor takes no arguments and sets every field to None.
    static int tp_init(PyObject *self, PyObject *args, PyObject *kwds) {
        if ((args && PyTuple_GET_SIZE(args)) || (kwds && PyDict_GET_SIZE(kwds))) {
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments", _PyType_Name(Py_TYPE(self)));
            return -1;
        }
        reinterpret_cast<FieldObject *>(self)->reset();
        return 0;
    }

    // ------------------------------------------------------------ pickling

    // The slots a Python subclass declared (`__slots__`), as `copyreg`
    // names them for the class, with the values they hold: a slot that
    // holds nothing is left out. None when there is none (the class itself
    // declares none).
    static nb::object slot_values(PyObject *self) {
        if (Py_TYPE(self) == type) return nb::none();
        nb::object names = nb::module_::import_("copyreg").attr("_slotnames")(
            nb::handle((PyObject *)Py_TYPE(self)));
        // A list copyreg made and keeps on the class: walked over a copy.
        nb::object snapshot = kv::check(PySequence_Tuple(names.ptr()));
        nb::object slots = kv::check(PyDict_New());
        for (nb::handle name : snapshot) {
            nb::object value = kv::find_attr(self, name.ptr());
            if (value.is_valid()) check_status(PyDict_SetItem(slots.ptr(), name.ptr(), value.ptr()));
        }
        if (PyDict_GET_SIZE(slots.ptr()) == 0) return nb::none();
        return slots;
    }

    // The fields by name, then the instance's own attributes; for a
    // subclass with slots that hold values, `(that dictionary, slots)` as
    // Python's own objects give it (copyreg's form).
    static PyObject *getstate(PyObject *self, PyObject *) {
        return guard([&]() -> nb::object {
            FieldObject *r = of(self);
            nb::object state = kv::check(PyDict_New());
            for (std::size_t i = 0; i < N; ++i)
                check_status(PyDict_SetItem(state.ptr(), interned[i], r->field[i]));
            // Held while merging: hashing a key may run code that replaces it.
            nb::object dict = nb::borrow(r->dict);
            if (dict.is_valid()) check_status(PyDict_Merge(state.ptr(), dict.ptr(), 0));
            nb::object slots = slot_values(self);
            if (slots.is_none()) return state;
            return nb::make_tuple(state, slots);
        });
    }

    // Restores from what `__getstate__` gave: field names set the fields
    // (fields the state lacks keep their value), other keys become instance
    // attributes; a state `(dictionary or None, slots)` then sets each slot
    // (as `copy` and `pickle` restore a Python object's). Every key is
    // checked before anything is assigned, and the pairs are read from a
    // snapshot: assigning a field releases its old value, whose __del__ may
    // change the state or the instance.
    static PyObject *setstate(PyObject *self, PyObject *given) {
        return guard([&]() -> nb::object {
            FieldObject *r = of(self);
            nb::object state = nb::borrow(given), slots;
            if (PyTuple_Check(given) && PyTuple_GET_SIZE(given) == 2) {
                state = nb::borrow(PyTuple_GET_ITEM(given, 0));
                slots = nb::borrow(PyTuple_GET_ITEM(given, 1));
                if (!slots.is_none() && !PyDict_Check(slots.ptr())) {
                    PyErr_Format(PyExc_TypeError, "%s state's slots must be a dict, not %.200s",
                                 Py_TYPE(self)->tp_name, Py_TYPE(slots.ptr())->tp_name);
                    throw nb::python_error();
                }
                // The slots are taken out of the state before anything runs.
                if (!slots.is_none()) slots = kv::item_tuple(slots);
                if (state.is_none()) state = kv::check(PyDict_New());
            }
            if (!PyDict_Check(state.ptr())) {
                PyErr_Format(PyExc_TypeError, "%s state must be a dict, not %.200s",
                             Py_TYPE(self)->tp_name, Py_TYPE(state.ptr())->tp_name);
                throw nb::python_error();
            }
            nb::tuple items = kv::item_tuple(state);
            const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
            std::vector<int> slot((std::size_t)n);
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject *pair = PyTuple_GET_ITEM(items.ptr(), k);
                if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                    PyErr_Format(PyExc_TypeError, "%s state items must be pairs",
                                 Py_TYPE(self)->tp_name);
                    throw nb::python_error();
                }
                PyObject *key = PyTuple_GET_ITEM(pair, 0);
                slot[(std::size_t)k] = index_of(key);
                if (slot[(std::size_t)k] < 0 && !PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%s state keys must be texts, got %.200s",
                                 Py_TYPE(self)->tp_name, Py_TYPE(key)->tp_name);
                    throw nb::python_error();
                }
            }
            // `items` cannot change: its pairs keep every key and value alive.
            for (Py_ssize_t k = 0; k < n; ++k) {
                PyObject *pair = PyTuple_GET_ITEM(items.ptr(), k);
                PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
                if (slot[(std::size_t)k] >= 0) {
                    r->set((std::size_t)slot[(std::size_t)k], value);
                } else {
                    // Fetched at each use: the last assignment may have replaced it.
                    nb::object dict = kv::check(PyObject_GenericGetDict(self, nullptr));
                    check_status(PyDict_SetItem(dict.ptr(), key, value));
                }
            }
            if (slots.is_valid() && !slots.is_none()) {
                for (nb::handle pair : slots) {
                    auto [key, value] = kv::unpack_pair(pair);
                    kv::setattr(self, key.ptr(), value);
                }
            }
            return nb::none();
        });
    }

    // (copyreg.__newobj__, (cls,), self.__getstate__()): unpickling creates
    // the object without running `__init__`, then restores the state.
    static PyObject *reduce(PyObject *self, PyObject *) {
        PyObject *copyreg = PyImport_ImportModule("copyreg");
        if (!copyreg) return nullptr;
        PyObject *newobj = PyObject_GetAttrString(copyreg, "__newobj__");
        Py_DECREF(copyreg);
        if (!newobj) return nullptr;
        PyObject *state = PyObject_CallMethod(self, "__getstate__", nullptr);
        if (!state) {
            Py_DECREF(newobj);
            return nullptr;
        }
        return Py_BuildValue("(N(O)N)", newobj, (PyObject *)Py_TYPE(self), state);
    }

    // ------------------------------------------------------------ the type

    static PyTypeObject *make_type(PyObject *module, const char *qualified, const char *doc) {
        // Null with the error set when it fails, as the C API does.
        try {
            for (std::size_t i = 0; i < N; ++i) {
                interned[i] = PyUnicode_InternFromString(Tag::names[i]);
                if (!interned[i]) return nullptr;
            }
            static PyMethodDef methods[] = {
                {"__getstate__", (PyCFunction)&getstate, METH_NOARGS,
                 "The fields by name and the instance's own attributes."},
                {"__setstate__", (PyCFunction)&setstate, METH_O,
                 "Restore the fields and attributes from a __getstate__ dictionary."},
                {"__reduce__", (PyCFunction)&reduce, METH_NOARGS, nullptr},
                {nullptr, nullptr, 0, nullptr}};
            type = RawType<FieldObject>::make(module, qualified, doc,
                                              {{Py_tp_new, (void *)&tp_new},
                                               {Py_tp_init, (void *)&tp_init},
                                               {Py_tp_methods, (void *)methods}});
            return type;
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
    }
};

} // namespace kv
