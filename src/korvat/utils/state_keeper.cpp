// korvat.utils.state_keeper: keyed persistence of the runtime objects of a
// run through a persist provider.
//
// PersistHelper keeps the registered objects under unique text keys in
// registration order. `persist` asks each for its state and stores it only
// when it is non-empty and its MD5 digest differs from that of the state last
// stored under the key, so an unchanged state costs one digest and no write.
// A key whose state or store fails is logged and offered again next time; the
// others go on. In real-time mode `persist` listens to the five events after
// which the run's state settles.
//
// CoreObjectsPersistProxy packs the host side's scheduler state into one
// jsonpickle state, so the scheduler registers like any other object.
#include "support/binding/kv.hpp"

#include <string>

namespace {

const char *MOD = "korvat.utils.state_keeper";

using kv::check;

// Each name is looked up on EVENT when a helper is built in real-time mode, so a name that EVENT
// lacks makes the constructor raise there and goes unnoticed in the other modes.
const char *const PERSIST_EVENTS[] = {"POST_BEFORE_TRADING", "POST_AFTER_TRADING", "POST_BAR",
                                      "DO_PERSIST", "POST_SETTLEMENT"};

nb::object system_log() { return kv::global(KV_NAME("system_log")); }

// -------------------------------------------------------- PersistHelper

void helper_init(nb::handle self, nb::handle persist_provider, nb::handle event_bus,
                 nb::handle persist_mode) {
    // The three attributes are set before any listener is added, because persist reads all of them
    // and the bus may call it from then on. An ordered mapping gives persist and restore their
    // registration order.
    kv::setattr(self, KV_NAME("_objects"), kv::global(KV_NAME("OrderedDict"))());
    // Starts empty and is filled by persist alone. The first non-empty state of each key is
    // therefore written whatever the provider already holds, also right after a restore.
    kv::setattr(self, KV_NAME("_last_state"), check(PyDict_New()));
    kv::setattr(self, KV_NAME("_persist_provider"), persist_provider);
    nb::object real_time =
        kv::getattr(kv::global(KV_NAME("PERSIST_MODE")), KV_NAME("REAL_TIME"));
    // In every other mode the bus is not touched, so event_bus may be None there and persist runs
    // only when it is called directly.
    if (!kv::equal(persist_mode, real_time)) return;
    nb::object event = kv::global(KV_NAME("EVENT"));
    nb::object add_listener = event_bus.attr("add_listener");
    // persist is looked up on the instance, so an override in a subclass is the one that listens.
    for (const char *name : PERSIST_EVENTS)
        add_listener(event.attr(name), kv::getattr(self, KV_NAME("persist")));
}

// A key can be taken only once: a second object under it would replace the first in _objects, and
// both would share one stored state and one digest.
void helper_register(nb::handle self, nb::handle key, nb::handle obj) {
    nb::object objects = kv::getattr(self, KV_NAME("_objects"));
    if (kv::check_status(PySequence_Contains(objects.ptr(), key.ptr())))
        kv::raise_object(check(PyObject_CallOneArg(
            PyExc_RuntimeError,
            nb::str("duplicated persist key found: {}").attr("format")(key).ptr())));
    kv::check_status(PyObject_SetItem(objects.ptr(), key.ptr(), obj.ptr()));
}

// _last_state.get(key), read from the storage of an exact dict (held
// across the look-up by kv::find_item).
nb::object last_digest(nb::handle last_state, nb::handle key) {
    if (PyDict_CheckExact(last_state.ptr())) {
        nb::object found = kv::find_item(last_state, key);
        // None stands for a key with no digest yet. It equals no hex text, so the comparison in
        // persist_one fails and the state is stored.
        return found.is_valid() ? found : nb::none();
    }
    return last_state.attr("get")(key);
}

// hashlib.md5(state, usedforsecurity=False).hexdigest()
nb::object md5_hex(nb::handle state) {
    nb::object md5 = kv::getattr(kv::global(KV_NAME("hashlib")), KV_NAME("md5"));
    // The keyword names of the call, built on the first digest and kept for the later ones.
    static PyObject *const kwnames =
        kv::keep(check(PyTuple_Pack(1, KV_NAME("usedforsecurity"))));
    // In a vectorcall the keyword values follow the positional ones: with a positional count of 1,
    // args[0] is the data and args[1] is the value of usedforsecurity. The digest only detects
    // change, and the flag lets Python builds that restrict MD5 still compute it.
    PyObject *args[] = {state.ptr(), Py_False};
    nb::object hash = check(PyObject_Vectorcall(md5.ptr(), args, 1, kwnames));
    return check(PyObject_CallMethodNoArgs(hash.ptr(), KV_NAME("hexdigest")));
}

// Steps 1 to 5 of one key: the new digest when the state was stored, or an
// invalid object when there was nothing to store.
nb::object persist_one(nb::handle self, nb::handle key, nb::handle obj) {
    nb::object state = check(PyObject_CallMethodNoArgs(obj.ptr(), KV_NAME("get_state")));
    // An empty state leaves both the stored state and its digest alone. For example, if a key's
    // state goes from b"A" to b"" and back to b"A", only the first call writes: the second stops
    // here and the third finds its digest unchanged.
    if (!kv::truth(state)) return {};
    nb::object digest = md5_hex(state);
    if (kv::equal(last_digest(kv::getattr(self, KV_NAME("_last_state")), key), digest)) return {};
    nb::object provider = kv::getattr(self, KV_NAME("_persist_provider"));
    // For a method vectorcall the receiver is args[0] and is included in the count of 3, so this
    // is provider.store(key, state).
    PyObject *args[] = {provider.ptr(), key.ptr(), state.ptr()};
    check(PyObject_VectorcallMethod(KV_NAME("store"), args, 3,
                                    nullptr));
    // Reached only when store has returned without an error. The caller records the digest after
    // that, so a failed write keeps the old digest and the next persist tries again.
    return digest;
}

void helper_persist(nb::handle self, nb::args) {
    // The loop runs over a tuple of the items, so an object that registers another from its
    // get_state does not disturb it; the newcomer waits for the next persist.
    nb::tuple items = kv::item_tuple(kv::getattr(self, KV_NAME("_objects")));
    for (nb::handle item : items) {
        // The try sits inside the loop and also covers the recording of the digest, so that a
        // failure costs only its own key.
        try {
            auto [key, obj] = kv::unpack_pair(item);
            nb::object digest = persist_one(self, key, obj);
            if (digest.is_valid())
                kv::check_status(PyObject_SetItem(
                    kv::getattr(self, KV_NAME("_last_state")).ptr(), key.ptr(), digest.ptr()));
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
            // and end the loop instead of being logged.
            if (!e.matches(PyExc_Exception)) throw;
            nb::object caught = nb::borrow(e.value());
            // Catching an error in C++ does not make it the exception Python is currently
            // handling, which is where a logger's exception() finds the traceback. This puts it
            // there while the log call runs.
            kv::Handling handling(caught);
            system_log().attr("exception")("PersistHelper.persist fail");
        }
    }
}

// Unlike persist, nothing is caught here: an error from load or set_state reaches the caller, and
// the keys after it are not restored.
void helper_restore(nb::handle self) {
    nb::tuple items = kv::item_tuple(kv::getattr(self, KV_NAME("_objects")));
    for (nb::handle item : items) {
        auto [key, obj] = kv::unpack_pair(item);
        nb::object provider = kv::getattr(self, KV_NAME("_persist_provider"));
        nb::object state = provider.attr("load")(key);
        system_log().attr("debug")("restore {} with state = {}", key, state);
        // With nothing stored, or an empty state, the object keeps the state it was built with.
        // The debug line above is logged in either case.
        if (kv::truth(state)) obj.attr("set_state")(state);
    }
}

const char *HELPER_DOC =
    "Keeps the persistable objects of a run under unique text keys and moves their\n"
    "states to and from a persist provider.\n\n"
    "persist() stores each non-empty state whose MD5 digest differs from the state last\n"
    "stored under its key; restore() hands each stored state back to its object, in\n"
    "registration order. With PERSIST_MODE.REAL_TIME, persist() runs after\n"
    "POST_BEFORE_TRADING, POST_AFTER_TRADING, POST_BAR, DO_PERSIST and POST_SETTLEMENT.";

void register_persist_helper(nb::module_ &m) {
    m.attr("PersistHelper") = kv::declare_class("PersistHelper", MOD, HELPER_DOC, {
        kv::def("__init__", &helper_init, nb::arg("persist_provider").none(),
                nb::arg("event_bus").none(), nb::arg("persist_mode").none()),
        kv::callback_def(MOD, "PersistHelper.persist", "persist", &helper_persist,
                         "Store every registered state that changed since it was last "
                         "stored.\nPositional arguments (the event of a listener call) are "
                         "ignored."),
        kv::def("register", &helper_register, nb::arg("key").none(), nb::arg("obj").none(),
                "Keep obj under key (RuntimeError for a key registered already)."),
        kv::def("restore", &helper_restore,
                "Hand each stored state back to its object, in registration order."),
    });
}

// ------------------------------------------------ CoreObjectsPersistProxy

void proxy_init(nb::handle self, nb::handle scheduler) {
    nb::dict objects;
    // This name is written into the stored JSON. If it is changed, proxy_set_state no longer finds
    // the object for states saved under the old name and skips them with a warning.
    objects["scheduler"] = scheduler;
    kv::setattr(self, KV_NAME("_objects"), objects);
}

nb::object proxy_get_state(nb::handle self) {
    nb::tuple items = kv::item_tuple(kv::getattr(self, KV_NAME("_objects")));
    nb::dict result;
    for (nb::handle item : items) {
        auto [name, obj] = kv::unpack_pair(item);
        nb::object state = check(PyObject_CallMethodNoArgs(obj.ptr(), KV_NAME("get_state")));
        // Only None is left out; an empty state is kept. If every state is None the text is "{}",
        // which is two bytes and not empty, so PersistHelper still stores it once.
        if (!state.is_none()) kv::check_status(PyDict_SetItem(result.ptr(), name.ptr(), state.ptr()));
    }
    nb::object text = kv::global(KV_NAME("jsonpickle")).attr("dumps")(result);
    // Encoded to bytes because hashlib, through which PersistHelper passes the state, does not
    // accept text.
    return check(PyUnicode_AsUTF8String(text.ptr()));
}

void proxy_set_state(nb::handle self, nb::handle state) {
    nb::object text = kv::state_text(state, "core objects");
    nb::object entries = kv::global(KV_NAME("jsonpickle")).attr("loads")(text);
    // JSON may also hold a list or a number. The type is checked before the loop, so a state of
    // the wrong shape is refused before any object has been changed.
    if (!PyDict_Check(entries.ptr()))
        kv::raise(PyExc_TypeError,
                  std::string("a core objects state holds a JSON object of states, got ") +
                      Py_TYPE(entries.ptr())->tp_name);
    nb::tuple items = kv::item_tuple(entries);
    for (nb::handle item : items) {
        auto [name, value] = kv::unpack_pair(item);
        try {
            nb::object objects = kv::getattr(self, KV_NAME("_objects"));
            nb::object obj = check(PyObject_GetItem(objects.ptr(), name.ptr()));
            obj.attr("set_state")(value);
        } catch (nb::python_error &e) {
            // A name missing from _objects shows up as KeyError from the look-up. Another kind of
            // error ends the call, with the entries before it already handed to their objects.
            if (!e.matches(PyExc_KeyError)) throw;
            nb::object text = nb::str("core object state for {} ignored").attr("format")(name);
            system_log().attr("warn")(text);
        }
    }
}

const char *PROXY_DOC =
    "The state of the host side's scheduler as one persistable object (its state\n"
    "under the name 'scheduler', as jsonpickle JSON).";

void register_core_objects_proxy(nb::module_ &m) {
    m.attr("CoreObjectsPersistProxy") = kv::declare_class("CoreObjectsPersistProxy", MOD, PROXY_DOC, {
            kv::def("__init__", &proxy_init, nb::arg("scheduler").none()),
            kv::def("get_state", &proxy_get_state,
                    "UTF-8 jsonpickle JSON of {name: state} over the objects whose state is "
                    "not None."),
            kv::def("set_state", &proxy_set_state, nb::arg("state").none(),
                    "Hand each named state back to its object; a name the proxy does not "
                    "hold is\nskipped with a warning."),
        });
}

} // namespace

// The functions above fetch hashlib, OrderedDict, jsonpickle, EVENT, PERSIST_MODE and system_log
// by these names through kv::global when they run, so a renamed binding would show only at the
// first call that needs it.
KV_MODULE(state_keeper, m) {
    kv::bind_module(m, "six");
    kv::bind_module(m, "hashlib");
    kv::bind_from(m, "collections", {"OrderedDict"});
    kv::bind_module(m, "jsonpickle");
    kv::bind_from(m, "korvat.events", {"EVENT"});
    kv::bind_from(m, "korvat.const", {"PERSIST_MODE"});
    kv::bind_from(m, "korvat.utils.logger", {"system_log"});

    register_core_objects_proxy(m);
    register_persist_helper(m);
}
