// korvat.events: the event vocabulary of a run and its synchronous bus.
//
// EVENT is a plain enum.Enum of the 40 event types. Event is a plain Python
// class whose attribute dictionary is the construction call's keyword
// dictionary with `event_type` added last. EventBus keeps, per event type, a
// C++ vector of listeners and walks it with vectorcall on publication: in
// calling order, re-reading the length before each step (so listeners
// appended meanwhile run in the same publication), stopping at the first
// listener whose result is true.
#include "support/kv.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <structmember.h>

namespace {

const char *MOD = "korvat.events";

// Interned names, created at module init and kept for the process.
PyObject *s_event_type = nullptr;
PyObject *s_dict = nullptr;
PyObject *s_upper = nullptr;
PyObject *s_members = nullptr;
PyObject *s_empty = nullptr;

// EVENT of this module; the module attribute keeps it alive.
PyObject *event_enum = nullptr;

// ----------------------------------------------------- argument binding

// Bind `args`/`kwnames` of a vectorcall to the parameters `names` (after
// self), the first `required` of which are required. Missing optional ones
// stay null. Errors read like the interpreter's own for a def function.
bool bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames, std::initializer_list<const char *> names, int required,
               PyObject **out, bool counts_self = true) {
    const int n = (int)names.size();
    const int self_count = counts_self ? 1 : 0;
    for (int i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                     qualname, n + self_count, n + self_count == 1 ? "" : "s",
                     nargs + self_count, nargs + self_count == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1, i = 0;
        for (const char *name : names) {
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
                slot = i;
                break;
            }
            ++i;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         qualname, key);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         qualname, names.begin()[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    std::string missing;
    int n_missing = 0;
    for (int i = 0; i < required; ++i)
        if (!out[i]) {
            if (n_missing) missing += ", ";
            missing += "'" + std::string(names.begin()[i]) + "'";
            ++n_missing;
        }
    if (n_missing) {
        PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s",
                     qualname, n_missing, n_missing == 1 ? "" : "s", missing.c_str());
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ Event

PyObject *event_init(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError,
                     "Event.__init__() takes 2 positional arguments but %zd were given",
                     nargs + 1);
        return nullptr;
    }
    PyObject *event_type = nargs == 1 ? args[0] : nullptr;
    PyObject *attrs = PyDict_New();
    if (!attrs) return nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        if (key == s_event_type || PyUnicode_Compare(key, s_event_type) == 0) {
            if (event_type) {
                Py_DECREF(attrs);
                PyErr_SetString(PyExc_TypeError,
                                "Event.__init__() got multiple values for argument 'event_type'");
                return nullptr;
            }
            event_type = value;
            continue;
        }
        if (PyDict_SetItem(attrs, key, value) < 0) {
            Py_DECREF(attrs);
            return nullptr;
        }
    }
    if (!event_type) {
        Py_DECREF(attrs);
        PyErr_SetString(PyExc_TypeError,
                        "Event.__init__() missing 1 required positional argument: 'event_type'");
        return nullptr;
    }
    // The keyword dictionary becomes the attribute dictionary, then
    // event_type is set on it, so it comes last.
    int rc = PyObject_SetAttr(self, s_dict, attrs);
    Py_DECREF(attrs);
    if (rc < 0) return nullptr;
    if (PyObject_SetAttr(self, s_event_type, event_type) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *event_repr(PyObject *self, PyObject *) {
    PyObject *attrs = PyObject_GetAttr(self, s_dict);
    if (!attrs) return nullptr;
    PyObject *pieces = PyList_New(0);
    PyObject *key, *value, *result = nullptr;
    Py_ssize_t pos = 0;
    if (!pieces) goto done;
    if (!PyDict_Check(attrs)) {
        PyErr_SetString(PyExc_TypeError, "Event.__dict__ is not a dict");
        goto done;
    }
    while (PyDict_Next(attrs, &pos, &key, &value)) {
        Py_INCREF(key);
        Py_INCREF(value);
        PyObject *k = PyObject_Format(key, s_empty);
        PyObject *v = k ? PyObject_Format(value, s_empty) : nullptr;
        Py_DECREF(key);
        Py_DECREF(value);
        PyObject *piece = v ? PyUnicode_FromFormat("%U:%U", k, v) : nullptr;
        Py_XDECREF(k);
        Py_XDECREF(v);
        if (!piece) goto done;
        int rc = PyList_Append(pieces, piece);
        Py_DECREF(piece);
        if (rc < 0) goto done;
    }
    {
        PyObject *sep = PyUnicode_FromString(" ");
        if (sep) {
            result = PyUnicode_Join(sep, pieces);
            Py_DECREF(sep);
        }
    }
done:
    Py_XDECREF(pieces);
    Py_DECREF(attrs);
    return result;
}

// The same initialiser as the type's init slot, so that creating an Event
// goes straight here instead of looking `__init__` up and repacking the
// keywords. A subclass, or a later assignment to Event.__init__, gets the
// interpreter's own slot again.
int event_slot_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError,
                     "Event.__init__() takes 2 positional arguments but %zd were given",
                     nargs + 1);
        return -1;
    }
    PyObject *event_type = nargs == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    Py_XINCREF(event_type);
    PyObject *attrs = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
    if (!attrs) {
        Py_XDECREF(event_type);
        return -1;
    }
    if (kwargs) {
        PyObject *by_keyword = PyDict_GetItemWithError(attrs, s_event_type);
        if (by_keyword) {
            if (event_type) {
                Py_DECREF(event_type);
                Py_DECREF(attrs);
                PyErr_SetString(PyExc_TypeError,
                                "Event.__init__() got multiple values for argument 'event_type'");
                return -1;
            }
            Py_INCREF(by_keyword);
            event_type = by_keyword;
            if (PyDict_DelItem(attrs, s_event_type) < 0) {
                Py_DECREF(event_type);
                Py_DECREF(attrs);
                return -1;
            }
        } else if (PyErr_Occurred()) {
            Py_XDECREF(event_type);
            Py_DECREF(attrs);
            return -1;
        }
    }
    if (!event_type) {
        Py_DECREF(attrs);
        PyErr_SetString(PyExc_TypeError,
                        "Event.__init__() missing 1 required positional argument: 'event_type'");
        return -1;
    }
    int rc = PyObject_GenericSetDict(self, attrs, nullptr);
    Py_DECREF(attrs);
    if (rc == 0) rc = PyObject_SetAttr(self, s_event_type, event_type);
    Py_DECREF(event_type);
    return rc;
}

PyMethodDef event_init_def = {"__init__", (PyCFunction)(void (*)())event_init,
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef event_repr_def = {"__repr__", (PyCFunction)event_repr, METH_NOARGS, nullptr};

// --------------------------------------------------------------- EventBus

// The listeners of one event type, in calling order, and the positions of
// the publications walking them right now (a listener may publish again).
struct Entry {
    PyObject *key = nullptr;                 // strong
    std::vector<PyObject *> listeners;       // strong
    std::vector<size_t *> walks;
};

struct Bus {
    std::vector<std::unique_ptr<Entry>> entries;           // in registration order
    std::unordered_map<PyObject *, Entry *> by_identity;   // entry keys by address
    PyObject *by_value = nullptr;                          // key -> index in entries

    ~Bus() { clear(); }

    void clear() {
        // Detach first: releasing a reference may run arbitrary code.
        std::vector<std::unique_ptr<Entry>> old;
        old.swap(entries);
        by_identity.clear();
        PyObject *index = by_value;
        by_value = nullptr;
        for (auto &e : old) {
            std::vector<PyObject *> ls;
            ls.swap(e->listeners);
            for (PyObject *l : ls) Py_DECREF(l);
            Py_CLEAR(e->key);
        }
        Py_XDECREF(index);
    }

    int traverse(visitproc visit, void *arg) {
        for (auto &e : entries) {
            Py_VISIT(e->key);
            for (PyObject *l : e->listeners) Py_VISIT(l);
        }
        Py_VISIT(by_value);
        return 0;
    }

    // The entry of `key`, found as a dict would find it (identity first,
    // then hash and equality); created when `create` and missing.
    Entry *find(PyObject *key, bool create) {
        auto it = by_identity.find(key);
        if (it != by_identity.end()) return it->second;
        if (!by_value) {
            by_value = PyDict_New();
            if (!by_value) return nullptr;
        }
        PyObject *index = PyDict_GetItemWithError(by_value, key);
        if (index) return entries[PyLong_AsSsize_t(index)].get();
        if (PyErr_Occurred() || !create) return nullptr;
        PyObject *pos = PyLong_FromSsize_t((Py_ssize_t)entries.size());
        if (!pos) return nullptr;
        int rc = PyDict_SetItem(by_value, key, pos);
        Py_DECREF(pos);
        if (rc < 0) return nullptr;
        auto e = std::make_unique<Entry>();
        Py_INCREF(key);
        e->key = key;
        Entry *raw = e.get();
        entries.push_back(std::move(e));
        by_identity.emplace(key, raw);
        return raw;
    }
};

struct BusObject {
    PyObject_HEAD
    PyObject *dict;
    PyObject *weakrefs;
    Bus *bus;
};

Bus *bus_of(PyObject *self) {
    Bus *b = reinterpret_cast<BusObject *>(self)->bus;
    if (!b) PyErr_SetString(PyExc_RuntimeError, "EventBus object is not initialised");
    return b;
}

PyObject *bus_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    try {
        reinterpret_cast<BusObject *>(self)->bus = new Bus();
    } catch (const std::bad_alloc &) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

int bus_init(PyObject *, PyObject *args, PyObject *kwargs) {
    // The store is made by __new__; a subclass's __init__ may take its own
    // arguments, but EventBus itself takes none.
    if ((args && PyTuple_GET_SIZE(args)) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "EventBus() takes no arguments");
        return -1;
    }
    return 0;
}

int bus_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *o = reinterpret_cast<BusObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->dict);
    if (o->bus) return o->bus->traverse(visit, arg);
    return 0;
}

int bus_clear(PyObject *self) {
    auto *o = reinterpret_cast<BusObject *>(self);
    Py_CLEAR(o->dict);
    if (o->bus) o->bus->clear();
    return 0;
}

void bus_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    auto *o = reinterpret_cast<BusObject *>(self);
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    bus_clear(self);
    delete o->bus;
    o->bus = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *bus_register(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, const char *qualname, bool in_front) {
    PyObject *a[2];
    if (!bind_args(qualname, args, nargs, kwnames, {"event", "listener"}, 2, a)) return nullptr;
    Bus *bus = bus_of(self);
    if (!bus) return nullptr;
    Entry *e = bus->find(a[0], true);
    if (!e) return nullptr;
    Py_INCREF(a[1]);
    if (in_front) {
        e->listeners.insert(e->listeners.begin(), a[1]);
        // Publications walking this list keep their place: the listener
        // running now is not met a second time.
        for (size_t *pos : e->walks) ++*pos;
    } else {
        e->listeners.push_back(a[1]);
    }
    Py_RETURN_NONE;
}

PyObject *bus_add_listener(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    return bus_register(self, args, nargs, kwnames, "EventBus.add_listener", false);
}

PyObject *bus_prepend_listener(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return bus_register(self, args, nargs, kwnames, "EventBus.prepend_listener", true);
}

// Registers a walk on an entry for the time of one publication.
struct WalkGuard {
    Entry *entry;
    size_t *pos;
    WalkGuard(Entry *e, size_t *p) : entry(e), pos(p) { entry->walks.push_back(pos); }
    ~WalkGuard() {
        auto &w = entry->walks;
        for (size_t i = w.size(); i-- > 0;)
            if (w[i] == pos) {
                w.erase(w.begin() + (std::ptrdiff_t)i);
                break;
            }
    }
};

PyObject *bus_publish_event(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    PyObject *event;
    if (nargs == 1 && !kwnames) {
        event = args[0];
    } else if (!bind_args("EventBus.publish_event", args, nargs, kwnames, {"event"}, 1, &event)) {
        return nullptr;
    }
    Bus *bus = bus_of(self);
    if (!bus) return nullptr;
    PyObject *type = PyObject_GetAttr(event, s_event_type);
    if (!type) return nullptr;
    Entry *e = bus->find(type, true);
    Py_DECREF(type);
    if (!e) return nullptr;
    if (e->listeners.empty()) Py_RETURN_NONE;

    size_t pos = 0;
    WalkGuard guard(e, &pos);
    // One free slot before the argument lets bound-method listeners prepend
    // their instance without copying.
    PyObject *argv[2] = {nullptr, event};
    for (; pos < e->listeners.size(); ++pos) {
        PyObject *listener = e->listeners[pos];
        Py_INCREF(listener);
        PyObject *r = PyObject_Vectorcall(listener, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr);
        Py_DECREF(listener);
        if (!r) return nullptr;
        int stop;
        if (r == Py_True) stop = 1;
        else if (r == Py_None || r == Py_False) stop = 0;
        else stop = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (stop < 0) return nullptr;
        if (stop) break;
    }
    Py_RETURN_NONE;
}

// `_listeners`: a snapshot of the store as a defaultdict(list), every
// registered or published key with a copy of its listener list.
PyObject *bus_get_listeners(PyObject *self, void *) {
    Bus *bus = bus_of(self);
    if (!bus) return nullptr;
    PyObject *collections = PyImport_ImportModule("collections");
    if (!collections) return nullptr;
    PyObject *defaultdict = PyObject_GetAttrString(collections, "defaultdict");
    Py_DECREF(collections);
    if (!defaultdict) return nullptr;
    PyObject *result = PyObject_CallOneArg(defaultdict, (PyObject *)&PyList_Type);
    Py_DECREF(defaultdict);
    if (!result) return nullptr;
    for (auto &e : bus->entries) {
        PyObject *ls = PyList_New((Py_ssize_t)e->listeners.size());
        if (!ls) {
            Py_DECREF(result);
            return nullptr;
        }
        for (size_t i = 0; i < e->listeners.size(); ++i) {
            Py_INCREF(e->listeners[i]);
            PyList_SET_ITEM(ls, (Py_ssize_t)i, e->listeners[i]);
        }
        int rc = PyDict_SetItem(result, e->key, ls);
        Py_DECREF(ls);
        if (rc < 0) {
            Py_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

// Pickling and copying see the same state a bus written in Python would
// have: its attribute dictionary with `_listeners` in it.
PyObject *bus_getstate(PyObject *self, PyObject *) {
    PyObject *state = PyDict_New();
    if (!state) return nullptr;
    PyObject *listeners = bus_get_listeners(self, nullptr);
    int rc = listeners ? PyDict_SetItemString(state, "_listeners", listeners) : -1;
    Py_XDECREF(listeners);
    PyObject *attrs = reinterpret_cast<BusObject *>(self)->dict;
    if (rc == 0 && attrs) rc = PyDict_Update(state, attrs);
    if (rc < 0) {
        Py_DECREF(state);
        return nullptr;
    }
    return state;
}

PyObject *bus_setstate(PyObject *self, PyObject *state) {
    Bus *bus = bus_of(self);
    if (!bus) return nullptr;
    if (!PyDict_Check(state)) {
        PyErr_Format(PyExc_TypeError, "EventBus state must be a dict, not %.100s",
                     Py_TYPE(state)->tp_name);
        return nullptr;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(state, &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "_listeners") == 0) {
            for (auto &e : bus->entries)
                if (!e->walks.empty()) {
                    PyErr_SetString(PyExc_RuntimeError,
                                    "cannot restore an EventBus while it is publishing");
                    return nullptr;
                }
            PyObject *items = PyMapping_Items(value);
            if (!items) return nullptr;
            bus->clear();
            Py_ssize_t n = PyList_GET_SIZE(items);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *pair = PyList_GET_ITEM(items, i);
                PyObject *event_key = PySequence_GetItem(pair, 0);
                PyObject *ls = event_key ? PySequence_GetItem(pair, 1) : nullptr;
                PyObject *seq = ls ? PySequence_Fast(ls, "listeners must be a sequence") : nullptr;
                Entry *e = seq ? bus->find(event_key, true) : nullptr;
                if (e) {
                    Py_ssize_t m = PySequence_Fast_GET_SIZE(seq);
                    for (Py_ssize_t j = 0; j < m; ++j) {
                        PyObject *l = PySequence_Fast_GET_ITEM(seq, j);
                        Py_INCREF(l);
                        e->listeners.push_back(l);
                    }
                }
                Py_XDECREF(seq);
                Py_XDECREF(ls);
                Py_XDECREF(event_key);
                if (!e) {
                    Py_DECREF(items);
                    return nullptr;
                }
            }
            Py_DECREF(items);
        } else if (PyObject_GenericSetAttr(self, key, value) < 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef bus_methods[] = {
    {"add_listener", (PyCFunction)(void (*)())bus_add_listener, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"prepend_listener", (PyCFunction)(void (*)())bus_prepend_listener,
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"publish_event", (PyCFunction)(void (*)())bus_publish_event, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"__getstate__", (PyCFunction)bus_getstate, METH_NOARGS, nullptr},
    {"__setstate__", (PyCFunction)bus_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef bus_getset[] = {
    {"_listeners", bus_get_listeners, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef bus_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(BusObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BusObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot bus_slots[] = {
    {Py_tp_new, (void *)bus_new},
    {Py_tp_init, (void *)bus_init},
    {Py_tp_dealloc, (void *)bus_dealloc},
    {Py_tp_traverse, (void *)bus_traverse},
    {Py_tp_clear, (void *)bus_clear},
    {Py_tp_methods, bus_methods},
    {Py_tp_getset, bus_getset},
    {Py_tp_members, bus_members},
    {0, nullptr}};

PyType_Spec bus_spec = {"korvat.events.EventBus", (int)sizeof(BusObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                        bus_slots};

// ------------------------------------------------------------ parse_event

PyObject *parse_event(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *text;
    if (!bind_args("parse_event", args, nargs, kwnames, {"event_str"}, 1, &text, false))
        return nullptr;
    PyObject *name = PyObject_CallMethodNoArgs(text, s_upper);
    if (!name) return nullptr;
    PyObject *members = PyObject_GetAttr(event_enum, s_members);
    if (!members) {
        Py_DECREF(name);
        return nullptr;
    }
    PyObject *found = PyObject_GetItem(members, name);
    Py_DECREF(members);
    Py_DECREF(name);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return found;
}

PyMethodDef parse_event_def = {"parse_event", (PyCFunction)(void (*)())parse_event,
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

const char *EVENT_NAMES[] = {
    "POST_SYSTEM_INIT",        "PRE_SYSTEM_RESTORED",     "POST_SYSTEM_RESTORED",
    "SPLIT_AND_DIVIDEND",      "POST_USER_INIT",          "POST_UNIVERSE_CHANGED",
    "PRE_BEFORE_TRADING",      "BEFORE_TRADING",          "POST_BEFORE_TRADING",
    "PRE_OPEN_AUCTION",        "OPEN_AUCTION",            "POST_OPEN_AUCTION",
    "PRE_BAR",                 "BAR",                     "POST_BAR",
    "PRE_TICK",                "TICK",                    "POST_TICK",
    "PRE_SCHEDULED",           "POST_SCHEDULED",          "PRE_AFTER_TRADING",
    "AFTER_TRADING",           "POST_AFTER_TRADING",      "PRE_SETTLEMENT",
    "SETTLEMENT",              "POST_SETTLEMENT",         "ORDER_PENDING_NEW",
    "ORDER_CREATION_PASS",     "ORDER_CREATION_REJECT",   "ORDER_PENDING_CANCEL",
    "ORDER_CANCELLATION_PASS", "ORDER_CANCELLATION_REJECT", "ORDER_UNSOLICITED_UPDATE",
    "TRADE",                   "ON_LINE_PROFILER_RESULT", "DO_PERSIST",
    "STRATEGY_HOLD_SET",       "STRATEGY_HOLD_CANCELLED", "PRE_STRATEGY_RUN",
    "POST_STRATEGY_RUN"};

std::string event_value(const std::string &name) {
    if (name == "OPEN_AUCTION") return "auction";
    if (name == "STRATEGY_HOLD_CANCELLED") return "strategy_hold_canceled";
    std::string v = name;
    for (char &c : v) c = (char)std::tolower((unsigned char)c);
    return v;
}

} // namespace

NB_MODULE(events, m) {
    s_event_type = kv::intern("event_type");
    s_dict = kv::intern("__dict__");
    s_upper = kv::intern("upper");
    s_members = kv::intern("__members__");
    s_empty = kv::intern("");

    nb::object Enum = kv::import_attr("enum", "Enum");
    m.attr("Enum") = Enum;
    m.attr("defaultdict") = kv::import_attr("collections", "defaultdict");

    // Event: a plain class; its two methods are set once it exists, as
    // method descriptors bound to it.
    nb::handle type_meta(reinterpret_cast<PyObject *>(&PyType_Type));
    nb::object event_cls = kv::make_class(
        type_meta, "Event",
        nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), MOD);
    for (PyMethodDef *def : {&event_init_def, &event_repr_def}) {
        nb::object descr = nb::steal(PyDescr_NewMethod((PyTypeObject *)event_cls.ptr(), def));
        if (!descr.is_valid()) throw nb::python_error();
        nb::setattr(event_cls, def->ml_name, descr);
    }
    reinterpret_cast<PyTypeObject *>(event_cls.ptr())->tp_init = event_slot_init;
    PyType_Modified(reinterpret_cast<PyTypeObject *>(event_cls.ptr()));
    m.attr("Event") = event_cls;

    nb::object bus_type = nb::steal(PyType_FromModuleAndSpec(m.ptr(), &bus_spec, nullptr));
    if (!bus_type.is_valid()) throw nb::python_error();
    m.attr("EventBus") = bus_type;

    kv::Members members;
    for (const char *name : EVENT_NAMES) members.emplace_back(name, nb::str(event_value(name).c_str()));
    nb::object event_enum_obj = kv::make_enum(Enum, "EVENT", members, MOD);
    m.attr("EVENT") = event_enum_obj;
    event_enum = kv::keep(event_enum_obj);

    nb::object parse = nb::steal(PyCFunction_NewEx(&parse_event_def, nullptr, nb::str(MOD).ptr()));
    if (!parse.is_valid()) throw nb::python_error();
    m.attr("parse_event") = parse;
}
