// korvat.events: the event vocabulary of a run and its synchronous bus.
//
// EVENT is a plain enum.Enum of the 40 event types. Event is a raw type
// (support/binding/field_object.hpp) without C++ fields, based on `object` alone,
// whose attribute dictionary is the construction call's keyword dictionary
// with `event_type` added last. EventBus is a plain Python class
// too: its one field, `_listeners`, is a defaultdict(list) in its instance
// dictionary (event type -> listeners in calling order) that extensions may
// read and change like any attribute. Publication runs in C++: it walks the
// list itself by position, re-reading the length before each step (so
// listeners appended meanwhile run in the same publication), and stops at the
// first listener whose result is true. A listener put in front with
// prepend_listener while a publication walks that list does not make the
// running listener run again: the walk keeps its place.
//
// Finding the list of an event type: when the store is an exact dict or
// defaultdict and the event type is itself one of its keys, the list is found
// by the key's identity without hashing it (an EVENT member hashes in
// Python). The keys are read from the store for one version of it (PEP 509:
// every change of a dict gives it a new, globally unique version), so any
// change of the store (a key added or removed, a list replaced) makes them be
// read again. Any other store or key is subscripted as Python code would.
//
// Classes and operations carry no docstrings, so the operations are C API
// method tables (a nanobind function always shows its signature).
#include "support/binding/field_object.hpp"
#include "support/binding/kv.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *MOD = "korvat.events";

// Kept for the life of the process (kv::keep), whatever becomes of the module
// attributes that also hold them.
PyObject *event_enum = nullptr;         // EVENT
PyObject *defaultdict_type = nullptr;   // collections.defaultdict
PyObject *event_init_method = nullptr;  // Event.__init__ as made here

// ------------------------------------------------------------------ Event

// An Event's state is its instance dictionary.
struct EventObject : kv::RawObject {
    static constexpr auto fields() { return kv::fields(); }
};

// Event(event_type, **kwargs): the keyword dictionary becomes the attribute
// dictionary, then event_type is set on it, so it comes last.
void init_event(nb::handle self, nb::handle event_type, nb::handle attrs) {
    nb::object type = nb::borrow(event_type);   // held while the old dict goes
    kv::setattr(self, KV_NAME("__dict__"), attrs);
    kv::setattr(self, KV_NAME("event_type"), type);
}

PyObject *event_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) {
    return kv::guard([&] {
        static const char *const names[] = {"event_type"};
        PyObject *event_type;
        nb::dict attrs;
        if (!kv::bind_args_kwargs("Event.__init__", args, PyVectorcall_NARGS(nargs), kwnames,
                                  names, 1, 1, &event_type, attrs.ptr(), true))
            throw nb::python_error();
        init_event(self, event_type, attrs);
        return nb::none();
    });
}

// The init slot of Event: a call whose arguments fit (the type given once)
// goes straight to the initialisation, without looking __init__ up or
// repacking the keywords; any other is left to Event.__init__, which raises
// the interpreter's error for it. A subclass that defines __init__, or a
// later assignment to Event.__init__, gets the interpreter's own slot.
int event_slot_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return kv::guarded(-1, [&] {
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        if (n == 1 && (!kwargs || PyDict_CheckExact(kwargs))) {
            nb::object attrs = kv::check(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
            int named = kv::check_status(PyDict_Contains(attrs.ptr(), KV_NAME("event_type")));
            if (!named) {
                // The caller holds the argument tuple, which cannot change.
                init_event(self, PyTuple_GET_ITEM(args, 0), attrs);
                return 0;
            }
        }
        std::vector<PyObject *> stack((size_t)n + 1);
        stack[0] = self;
        for (Py_ssize_t i = 0; i < n; ++i) stack[(size_t)i + 1] = PyTuple_GET_ITEM(args, i);
        kv::check(PyObject_VectorcallDict(event_init_method, stack.data(), (size_t)n + 1, kwargs));
        return 0;
    });
}

// "key:value" for each attribute in order, joined by single spaces.
PyObject *event_repr(PyObject *self, PyObject *) {
    return kv::guard([&] {
        nb::object attrs = kv::getattr(self, KV_NAME("__dict__"));
        nb::str piece("{}:{}");
        nb::list pieces;
        for (nb::handle item : attrs.attr("items")()) {
            nb::object pair[2];
            kv::unpack(item, pair, 2);
            pieces.append(piece.format(pair[0], pair[1]));
        }
        return nb::str(" ").attr("join")(pieces);
    });
}

PyObject *event_slot_repr(PyObject *self) { return event_repr(self, nullptr); }

// The class' own `__init__` and `__repr__` are these methods, which carry no
// docstring (METH_COEXIST: in place of the slots' wrappers).
PyMethodDef event_methods[] = {
    {"__init__", (PyCFunction)(void (*)())event_init,
     METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__repr__", (PyCFunction)event_repr, METH_NOARGS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// -------------------------------------------------- the listener store

nb::object new_store() {
    return nb::handle(defaultdict_type)(nb::handle((PyObject *)&PyList_Type));
}

// `bus._listeners`, read from the instance dictionary directly while the
// class of the bus is known to read attributes the plain way and to define
// no `_listeners` of its own (a property in a subclass, say). That is checked
// once per class and version of it, by the interpreter's version tags (any
// change of a class or of its bases gives it a new tag). The store found is
// remembered for one version of the instance dictionary (PEP 509).
// Pointers only, compared by identity and used only at the versions recorded.
struct StoreCache {
    PyTypeObject *type = nullptr;
    unsigned int type_tag = 0;
    PyObject *dict = nullptr;
    uint64_t dict_version = 0;
    PyObject *store = nullptr;
} store_cache;

bool plain_attributes(PyTypeObject *tp, PyObject *name) {
    StoreCache &c = store_cache;
    if (tp == c.type && (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag == c.type_tag)
        return true;
    c.type = nullptr;
    if (!kv::reads_attributes_plainly(tp) || kv::class_attr(tp, name).is_valid() ||
        !(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG))
        return false;
    c.type = tp;
    c.type_tag = tp->tp_version_tag;
    return true;
}

nb::object store_of(PyObject *bus) {
    PyObject *name = KV_NAME("_listeners");
    if (!plain_attributes(Py_TYPE(bus), name)) return kv::getattr(bus, name);
    // Held for the look-up: a key of the same hash compared with the name
    // (its __eq__) may replace the bus's dictionary.
    nb::object held_dict = kv::instance_dict(bus);
    PyObject *dict = held_dict.ptr();
    if (!dict || !PyDict_CheckExact(dict)) return kv::getattr(bus, name);
    StoreCache &c = store_cache;
    uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    if (dict == c.dict && version == c.dict_version) return nb::borrow(c.store);
    c.dict = nullptr;
    PyObject *store = PyDict_GetItemWithError(dict, name);
    if (!store) {
        if (PyErr_Occurred()) throw nb::python_error();
        return kv::getattr(bus, name);   // the interpreter's own error
    }
    nb::object held = nb::borrow(store);
    // Remembered only when the look-up ran no code (a key's __eq__) that
    // changed the dictionary.
    if (reinterpret_cast<PyDictObject *>(dict)->ma_version_tag == version) {
        c.dict = dict;
        c.dict_version = version;
        c.store = store;
    }
    return held;
}

// The keys of one exact dict store by identity, with their values, as of one
// version of the store. Pointers only: they are read while the store holds
// them, at the version recorded, and used only while the store is at it.
struct KeyTable {
    PyObject *store = nullptr;
    uint64_t version = 0;
    std::vector<std::pair<PyObject *, PyObject *>> slots;   // open addressing
    size_t mask = 0;

    static size_t slot_of(PyObject *key, size_t mask) {
        auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key) >> 4);
        return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }

    // Reads the keys of `d`; no Python code runs.
    void read(PyObject *d) {
        store = nullptr;
        size_t capacity = 8;
        while (capacity < 2 * (size_t)PyDict_GET_SIZE(d)) capacity <<= 1;
        slots.assign(capacity, {nullptr, nullptr});
        mask = capacity - 1;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d, &pos, &key, &value)) {
            size_t i = slot_of(key, mask);
            while (slots[i].first) i = (i + 1) & mask;
            slots[i] = {key, value};
        }
        store = d;
        version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    }

    PyObject *find(PyObject *key) const {
        for (size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
            if (slots[i].first == key) return slots[i].second;
            if (!slots[i].first) return nullptr;
        }
    }
};

// A few stores at once (a run has one bus; tests and mods may have more).
KeyTable key_tables[4];
unsigned next_key_table = 0;

// The value of `key` in the exact dict `d` when `key` itself is one of its
// keys; null otherwise. Borrowed from `d`, which the caller holds.
PyObject *find_by_identity(PyObject *d, PyObject *key) {
    uint64_t version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    for (KeyTable &t : key_tables)
        if (t.store == d) {
            if (t.version != version) t.read(d);
            return t.find(key);
        }
    KeyTable &t = key_tables[next_key_table++ % 4];
    t.read(d);
    return t.find(key);
}

// `store[key]`, as `self._listeners[event.event_type]` reads it.
nb::object listeners_of(nb::handle store, nb::handle key) {
    PyTypeObject *tp = Py_TYPE(store.ptr());
    if (tp == &PyDict_Type || (PyObject *)tp == defaultdict_type)
        if (PyObject *found = find_by_identity(store.ptr(), key.ptr())) return nb::borrow(found);
    return kv::check(PyObject_GetItem(store.ptr(), key.ptr()));
}

// A new defaultdict(list) with a new list of the listeners of every entry of
// `mapping` (a state being restored, or the store being saved).
nb::object copy_store(nb::handle mapping) {
    nb::object store = new_store();
    nb::object items = kv::check(PyMapping_Items(mapping.ptr()));
    // An iterator over the item list, which the mapping may share and change.
    for (nb::handle item : items) {
        nb::object pair[2];
        kv::unpack(item, pair, 2);
        PyObject *listeners = PySequence_List(pair[1].ptr());
        if (!listeners) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "the listeners of %R in an EventBus state must be a sequence, not %.100s",
                         pair[0].ptr(), Py_TYPE(pair[1].ptr())->tp_name);
            throw nb::python_error();
        }
        nb::object list = nb::steal(listeners);
        kv::check_status(PyObject_SetItem(store.ptr(), pair[0].ptr(), list.ptr()));
    }
    return store;
}

// --------------------------------------------------------------- EventBus

// The publications walking a list right now, each a node on the stack of its
// publish_event, linked innermost first: the bus, the list, and the position
// of the walk, which prepend_listener moves on when it puts a listener in
// front of that list. Identities only: a walk holds its bus and its list for
// as long as it is linked.
struct Walk {
    PyObject *bus;
    PyObject *listeners;
    Py_ssize_t pos = 0;
    Walk *prev = nullptr, *next;

    static inline Walk *first = nullptr;

    Walk(PyObject *b, PyObject *ls) : bus(b), listeners(ls), next(first) {
        if (next) next->prev = this;
        first = this;
    }
    ~Walk() {
        (prev ? prev->next : first) = next;
        if (next) next->prev = prev;
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
};

bool publishing(PyObject *bus) {
    for (Walk *w = Walk::first; w; w = w->next)
        if (w->bus == bus) return true;
    return false;
}

// Call the listeners of `listeners` (held by the caller) with `event` in
// order until one answers true.
void call_listeners(PyObject *bus, nb::handle listeners, PyObject *event) {
    PyObject *ls = listeners.ptr();
    const bool exact = PyList_CheckExact(ls);
    Walk walk(bus, ls);
    Py_ssize_t &pos = walk.pos;
    // One free slot before the argument lets bound-method listeners prepend
    // their instance without copying.
    PyObject *argv[2] = {nullptr, event};
    for (;; ++pos) {
        nb::object listener;
        if (exact) {
            if (pos >= PyList_GET_SIZE(ls)) break;
            listener = nb::borrow(PyList_GET_ITEM(ls, pos));
        } else {
            Py_ssize_t n = PyObject_Length(ls);
            if (n < 0) throw nb::python_error();
            if (pos >= n) break;
            listener = kv::check(PyObject_GetItem(ls, nb::int_(pos).ptr()));
        }
        nb::object result = kv::check(PyObject_Vectorcall(
            listener.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        PyObject *r = result.ptr();
        if (r == Py_True) break;
        if (r != Py_None && r != Py_False && kv::truth(r)) break;
    }
}

PyObject *bus_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return kv::guard([&] {
        if (!kv::bind_args("EventBus.__init__", args, nargs, kwnames, nullptr, 0, 0, nullptr, true))
            throw nb::python_error();
        kv::setattr(self, KV_NAME("_listeners"), new_store());
        return nb::none();
    });
}

PyObject *bus_register(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, const char *qualname, bool in_front) {
    return kv::guard([&] {
        static const char *const names[] = {"event", "listener"};
        PyObject *given[2];
        if (!kv::bind_args(qualname, args, nargs, kwnames, names, 2, 2, given, true))
            throw nb::python_error();
        nb::object listener = nb::borrow(given[1]);
        nb::object listeners = listeners_of(store_of(self), given[0]);
        if (!in_front) {
            if (PyList_CheckExact(listeners.ptr()))
                kv::check_status(PyList_Append(listeners.ptr(), listener.ptr()));
            else
                listeners.attr("append")(listener);
        } else if (PyList_CheckExact(listeners.ptr())) {
            kv::check_status(PyList_Insert(listeners.ptr(), 0, listener.ptr()));
            // Publications walking this list keep their place: the listener
            // running now is not met a second time.
            for (Walk *w = Walk::first; w; w = w->next)
                if (w->listeners == listeners.ptr()) ++w->pos;
        } else {
            listeners.attr("insert")(0, listener);
        }
        return nb::none();
    });
}

PyObject *bus_add_listener(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    return bus_register(self, args, nargs, kwnames, "EventBus.add_listener", false);
}

PyObject *bus_prepend_listener(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return bus_register(self, args, nargs, kwnames, "EventBus.prepend_listener", true);
}

PyObject *bus_publish_event(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return kv::guard([&] {
        PyObject *event;
        if (nargs == 1 && !kwnames) {
            event = args[0];
        } else {
            static const char *const names[] = {"event"};
            if (!kv::bind_args("EventBus.publish_event", args, nargs, kwnames, names, 1, 1,
                               &event, true))
                throw nb::python_error();
        }
        nb::object event_type = kv::getattr(event, KV_NAME("event_type"));
        nb::object listeners = listeners_of(store_of(self), event_type);
        call_listeners(self, listeners, event);
        return nb::none();
    });
}

// Pickling and copying see the attribute dictionary, with a copy of the
// store whose lists a copy does not share.
PyObject *bus_getstate(PyObject *self, PyObject *) {
    return kv::guard([&] {
        nb::object attrs = kv::getattr(self, KV_NAME("__dict__"));
        nb::object state = kv::check(PyDict_Copy(attrs.ptr()));
        PyObject *name = KV_NAME("_listeners");
        PyObject *found = PyDict_GetItemWithError(state.ptr(), name);
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return state;
        }
        nb::object store = nb::borrow(found);
        kv::check_status(PyDict_SetItem(state.ptr(), name, copy_store(store).ptr()));
        return state;
    });
}

// Restores the attributes of a state, `_listeners` as a new defaultdict(list).
// All or nothing: every value is made before the first is assigned.
PyObject *bus_setstate(PyObject *self, PyObject *state) {
    return kv::guard([&] {
        if (publishing(self))
            kv::raise(PyExc_RuntimeError, "cannot restore an EventBus while it is publishing");
        if (!PyDict_Check(state)) {
            PyErr_Format(PyExc_TypeError, "EventBus state must be a dict, not %.100s",
                         Py_TYPE(state)->tp_name);
            throw nb::python_error();
        }
        nb::dict update;
        nb::object items = kv::check(PyMapping_Items(state));
        for (nb::handle item : items) {
            nb::object pair[2];
            kv::unpack(item, pair, 2);
            if (!PyUnicode_Check(pair[0].ptr())) {
                PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.100s'",
                             Py_TYPE(pair[0].ptr())->tp_name);
                throw nb::python_error();
            }
            // Plain text names: assigning them runs no hash of a subclass.
            nb::object name = kv::check(PyUnicode_FromObject(pair[0].ptr()));
            nb::object value = pair[1];
            if (PyUnicode_Compare(name.ptr(), KV_NAME("_listeners")) == 0) value = copy_store(value);
            kv::check_status(PyDict_SetItem(update.ptr(), name.ptr(), value.ptr()));
        }
        if (publishing(self))
            kv::raise(PyExc_RuntimeError, "cannot restore an EventBus while it is publishing");
        nb::object attrs = kv::getattr(self, KV_NAME("__dict__"));
        if (!PyDict_Check(attrs.ptr())) kv::raise(PyExc_TypeError, "EventBus.__dict__ is not a dict");
        // The values replaced are released once every new value is in place
        // (releasing one may run code).
        nb::list replaced;
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(update.ptr(), &pos, &name, &value)) {
            PyObject *old = PyDict_GetItemWithError(attrs.ptr(), name);
            if (old)
                replaced.append(nb::handle(old));
            else if (PyErr_Occurred())
                throw nb::python_error();
        }
        kv::check_status(PyDict_Update(attrs.ptr(), update.ptr()));
        return nb::none();
    });
}

PyMethodDef bus_methods[] = {
    {"__init__", (PyCFunction)(void (*)())bus_init, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"add_listener", (PyCFunction)(void (*)())bus_add_listener, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"prepend_listener", (PyCFunction)(void (*)())bus_prepend_listener,
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"publish_event", (PyCFunction)(void (*)())bus_publish_event, METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"__getstate__", (PyCFunction)bus_getstate, METH_NOARGS, nullptr},
    {"__setstate__", (PyCFunction)bus_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ------------------------------------------------------------ parse_event

// The EVENT member named by `event_str.upper()`, or None.
PyObject *parse_event(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return kv::guard([&]() -> nb::object {
        static const char *const names[] = {"event_str"};
        PyObject *text;
        if (!kv::bind_args("parse_event", args, nargs, kwnames, names, 1, 1, &text))
            throw nb::python_error();
        nb::object name = nb::handle(text).attr("upper")();
        nb::object members = kv::getattr(event_enum, KV_NAME("__members__"));
        nb::object found = kv::find_item(members, name);
        return found.is_valid() ? found : nb::none();
    });
}

PyMethodDef parse_event_def = {"parse_event", (PyCFunction)(void (*)())parse_event,
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

// ------------------------------------------------------------------ EVENT

const char *const EVENT_NAMES[] = {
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

// The member's name in lower case, but for two members.
std::string event_value(const std::string &name) {
    if (name == "OPEN_AUCTION") return "auction";
    if (name == "STRATEGY_HOLD_CANCELLED") return "strategy_hold_canceled";
    std::string v = name;
    for (char &c : v) c = (char)std::tolower((unsigned char)c);
    return v;
}

// ------------------------------------------------------------ registration


void bind_host_names(nb::module_ &m) {
    kv::bind_from(m, "enum", {"Enum"});
    kv::bind_from(m, "collections", {"defaultdict"});
    defaultdict_type = kv::keep(m.attr("defaultdict"));
}

void register_event(nb::module_ &m) {
    PyTypeObject *tp = kv::RawType<EventObject>::make(m, "korvat.events.Event", nullptr,
                                                      {{Py_tp_init, (void *)event_slot_init},
                                                       {Py_tp_repr, (void *)event_slot_repr},
                                                       {Py_tp_methods, (void *)event_methods}});
    PyObject *init = PyDict_GetItemWithError(tp->tp_dict, KV_NAME("__init__"));
    if (!init || !Py_IS_TYPE(init, &PyMethodDescr_Type))
        kv::raise(PyExc_RuntimeError, "Event has no __init__ of its own");
    event_init_method = kv::keep(init);
}

void register_event_bus(nb::module_ &m) {
    nb::object cls = kv::declare_class("EventBus", MOD, nullptr, {kv::c_methods(bus_methods)});
    m.attr("EventBus") = cls;
}

void register_event_enum(nb::module_ &m) {
    kv::Members members;
    for (const char *name : EVENT_NAMES)
        members.emplace_back(name, nb::str(event_value(name).c_str()));
    nb::object cls = kv::make_enum(m.attr("Enum"), "EVENT", members, MOD);
    m.attr("EVENT") = cls;
    event_enum = kv::keep(cls);
}

void register_parse_event(nb::module_ &m) {
    m.attr("parse_event") = kv::builtin_function(m, &parse_event_def);
}

} // namespace

KV_MODULE(events, m) {
    bind_host_names(m);
    register_event(m);
    register_event_bus(m);
    register_event_enum(m);
    register_parse_event(m);
}
