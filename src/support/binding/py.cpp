/*
 * Helpers that let C++ code raise, filter and chain Python errors, enter context managers, bind
 * call arguments, unpack values and guard against deep recursion with the behaviour Python code
 * would see. Two ways of reporting failure run through it: functions returning `nb::object` or
 * nothing throw `nb::python_error`, while those that serve the vectorcall protocol return null or
 * false with the error left pending. The argument binders all end in `detail::bind_args_checked`,
 * after reshaping their input to the vectorcall layout of positional values followed by keyword
 * values. The pointers they hand out are borrowed, so the caller must keep the arguments alive
 * while it uses them.
 */
#include "support/binding/py.hpp"

#include <vector>
#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace kv {

void raise_bare(PyObject *type) {
    PyErr_SetNone(type);
    throw nb::python_error();
}

// The text goes through a C string, so a message is cut at its first null byte.
void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// Raises an existing exception object as a `raise` statement would: PyErr_SetObject also links the
// exception being handled, if there is one, as its `__context__`. Use `reraise` for an error that
// was already raised and should keep its context as it stands.
void raise_object(nb::handle exc) {
    // `raise` throws, so a value that is not an exception never reaches PyErr_SetObject below.
    if (!PyExceptionInstance_Check(exc.ptr()))
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

void reraise(nb::handle exc) {
    // PyErr_Restore takes over all three references, hence the new ones for type and value;
    // PyException_GetTraceback already returns a new one, or null when there is no traceback.
    // Handing the traceback back keeps the frames the exception collected earlier.
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                  PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

// Accepts an exception instance or an exception class, since PyErr_GivenExceptionMatches takes
// both; `clear_expected` passes the class that PyErr_Occurred gives it. The first test covers
// whatever derives from BaseException alone, such as KeyboardInterrupt and SystemExit.
bool always_passes(nb::handle exc) noexcept {
    PyObject *e = exc.ptr();
    return !PyErr_GivenExceptionMatches(e, PyExc_Exception) || PyErr_GivenExceptionMatches(e, PyExc_MemoryError) ||
           PyErr_GivenExceptionMatches(e, PyExc_RecursionError);
}

bool expected(const nb::python_error &e, std::initializer_list<PyObject *> types) {
    // Tested before the list, so naming a broad type is harmless: with `{PyExc_Exception}` a
    // ValueError is expected, but a MemoryError is not, although it derives from Exception.
    if (always_passes(e)) return false;
    for (PyObject *type : types)
        if (e.matches(type)) return true;
    return false;
}

// The counterpart of `expected` for an error still pending in the interpreter. True means there
// was a listed error and it is now cleared; false means either that nothing was pending or that
// the error is still set, so a caller that needs to tell these apart must ask PyErr_Occurred.
bool clear_expected(std::initializer_list<PyObject *> types) noexcept {
    PyObject *pending = PyErr_Occurred();
    if (!pending || always_passes(pending)) return false;
    for (PyObject *type : types)
        if (PyErr_GivenExceptionMatches(pending, type)) {
            PyErr_Clear();
            return true;
        }
    return false;
}

// Finds the nearest exception in the chain that does not derive from Exception, `e` itself
// included, or returns an invalid object. It covers an interrupt that was replaced by an ordinary
// error, for instance a ValueError raised while a KeyboardInterrupt was being handled, which keeps
// the interrupt as its context.
nb::object hidden_interrupt(const nb::python_error &e) {
    // A breadth-first walk over causes and contexts, each exception once (a
    // chain may loop back on itself), held while it is looked at.
    std::vector<nb::object> seen{nb::borrow(e.value())};
    // `seen` is both the queue and the record of visited exceptions, and it grows inside the loop,
    // so its size is read again on each pass. The cap of 256 bounds the walk, whose duplicate
    // search is linear in the number seen.
    for (std::size_t i = 0; i < seen.size() && i < 256; ++i) {
        PyObject *exc = seen[i].ptr();
        if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) return seen[i];
        for (PyObject *next : {PyException_GetCause(exc), PyException_GetContext(exc)}) {
            // Both getters return new references, so each is owned here before the tests below can
            // skip it.
            nb::object held = nb::steal(next);
            if (!held.is_valid() || !PyExceptionInstance_Check(next)) continue;
            bool known = false;
            for (const nb::object &s : seen) known = known || s.ptr() == next;
            if (!known) seen.push_back(std::move(held));
        }
    }
    return nb::object();
}

void raise_hidden_interrupt(const nb::python_error &e) {
    nb::object interrupt = hidden_interrupt(e);
    // When `e` is itself the interrupt the function returns, leaving the caller to rethrow `e` as
    // usual. It also returns when the chain hides none, so code after the call must still deal
    // with the error.
    if (interrupt.is_valid() && !interrupt.is(e.value())) reraise(interrupt);
}

PyObject *intern(const char *s) {
    // One reference kept for the life of the process, never released.
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}

PyObject *next_of(PyObject *it) {
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
        return nullptr;
    }
    PyObject *v = (*Py_TYPE(it)->tp_iternext)(it);
    // A `tp_iternext` slot may signal the end by returning null with no error set. StopIteration
    // is filled in for that case, so a null from this function comes with an error pending, unlike
    // one from PyIter_Next.
    if (!v && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return v;
}

nb::tuple item_tuple(nb::handle mapping) {
    PyObject *items;
    // Only an exact dict takes the short way; a subclass may override `items`, so it is asked
    // through the method like any other mapping. Either way the result is a snapshot that later
    // changes to the mapping do not affect.
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object list = check(PyDict_Items(mapping.ptr()));
        items = PyList_AsTuple(list.ptr());
    } else {
        nb::object view = check(PyObject_CallMethod(mapping.ptr(), "items", nullptr));
        items = PySequence_Tuple(view.ptr());
    }
    return nb::steal<nb::tuple>(check(items).release());
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    nb::object parts[2];
    unpack(item, parts, 2);
    return {std::move(parts[0]), std::move(parts[1])};
}

// Compares by identity and in insertion order, so no `__eq__` runs. True means both hold the very
// same objects in the same order; false proves no difference: `{x: 1, y: 2}` and `{y: 2, x: 1}`
// give false though Python calls them equal. Null or a dict subclass also gives false.
bool same_items(PyObject *a, PyObject *b) {
    if (!a || !b || !PyDict_CheckExact(a) || !PyDict_CheckExact(b)) return false;
    if (a == b) return true;
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    Py_ssize_t i = 0, j = 0;
    PyObject *ka, *va, *kb, *vb;
    // The sizes match at this point, so when `a` runs out `b` has nothing left over either.
    while (PyDict_Next(a, &i, &ka, &va))
        if (!PyDict_Next(b, &j, &kb, &vb) || ka != kb || va != vb) return false;
    return true;
}

namespace {

// The lowest address this thread's recursion may reach: the end of its
// stack plus a margin for the calls made at the deepest level (0: unknown).
uintptr_t stack_floor() {
    thread_local bool known = false;
    thread_local uintptr_t floor = 0;
    if (!known) {
        // Set before the query, so a thread whose stack bounds cannot be read keeps 0 and does not
        // ask again.
        known = true;
#if defined(__linux__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *low = nullptr;
            size_t size = 0;
            // The margin is a quarter of the stack, at most 256 KiB: an 8 MiB stack keeps 256 KiB
            // free, a 512 KiB one keeps 128 KiB. `low` is the lowest address, the end towards
            // which the stack grows.
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low)
                floor = (uintptr_t)low + std::min<size_t>(size / 4, 256 * 1024);
            pthread_attr_destroy(&attr);
        }
#endif
    }
    return floor;
}

} // namespace

// Applies two limits: the interpreter's own recursion count, then the real stack address, since
// C++ frames can use up the stack before the count is reached. `where` is appended directly to the
// message, so it has to bring its own leading space.
RecursionLevel::RecursionLevel(const char *where) {
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    uintptr_t floor = stack_floor();
    if (floor && (uintptr_t)__builtin_frame_address(0) < floor) {
        // A constructor that throws gets no destructor call, so the level entered above has to be
        // left here by hand.
        Py_LeaveRecursiveCall();
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw nb::python_error();
    }
}

namespace {

// A special method of `obj` as the interpreter finds it: on the type, bound
// to `obj`; a null object when the type has none.
nb::object special_method(nb::handle obj, PyObject *name) {
    // Starts from the type, so an entry in the instance dictionary is ignored, as it is for a
    // `with` statement.
    nb::object descr = class_attr(Py_TYPE(obj.ptr()), name);
    if (!descr.is_valid()) return descr;
    descrgetfunc get = Py_TYPE(descr.ptr())->tp_descr_get;
    // Something without `__get__` is not a descriptor and is used as found, without being bound to
    // `obj`.
    if (!get) return descr;
    return check(get(descr.ptr(), obj.ptr(), (PyObject *)Py_TYPE(obj.ptr())));
}

} // namespace

// Runs `body` as the block of a `with` statement, passing it what `__enter__` returned. The result
// is the body's, or None when `__exit__` swallowed the body's error, so a caller cannot tell a
// swallowed error from a body that returned None.
nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle)> &body) {
    // Should `intern` throw, the static stays uninitialised and the next call tries again.
    static PyObject *const enter_name = intern("__enter__");
    static PyObject *const exit_name = intern("__exit__");
    nb::object enter = special_method(manager, enter_name);
    if (!enter.is_valid())
        raise(PyExc_TypeError, std::string("'") + Py_TYPE(manager.ptr())->tp_name +
                                   "' object does not support the context manager protocol");
    // Looked up before `__enter__` is called, so a manager without `__exit__` is refused before it
    // has been entered.
    nb::object exit = special_method(manager, exit_name);
    if (!exit.is_valid())
        raise(PyExc_TypeError, std::string("'") + Py_TYPE(manager.ptr())->tp_name +
                                   "' object does not support the context manager protocol "
                                   "(missed __exit__ method)");
    nb::object value = enter();
    nb::object result;
    try {
        result = body(value);
    } catch (nb::python_error &e) {
        nb::object exc = nb::borrow(e.value());
        nb::object traceback = nb::steal(PyException_GetTraceback(exc.ptr()));
        nb::object swallow;
        {
            // The inner block limits `handling` to the `__exit__` call; it has ended before the
            // answer is tested or the error rethrown.
            Handling handling(exc);
            swallow = exit(nb::handle((PyObject *)Py_TYPE(exc.ptr())), exc,
                           traceback.is_valid() ? nb::handle(traceback) : nb::none());
        }
        if (truth(swallow)) return nb::none();
        // Passes on the body's original error. If `__exit__` raised one of its own, that one has
        // already left from the call above.
        throw;
    }
    // Outside the `try`, so an error from this call is not handed to `__exit__` a second time. It
    // replaces the body's result.
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

// Calls `callable` with `first` put before the given arguments, which is how a plain function is
// called as a method. Keyword values follow the positional ones and just move along with them, so
// `kwnames` is passed on unchanged.
PyObject *call_with_first(PyObject *callable, PyObject *first, PyObject *const *args,
                          size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Counts positional arguments only, and leaves out the offset flag: the callee may not borrow
    // the slot before the new array, which is not ours to lend.
    const size_t n = (size_t)(nargs + 1);
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The slot before the arguments is the caller's to lend: used for
        // the call and given back, as the interpreter's bound methods do.
        PyObject **lent = const_cast<PyObject **>(args) - 1;
        PyObject *kept = lent[0];
        lent[0] = first;
        PyObject *result = PyObject_Vectorcall(callable, lent, n, kwnames);
        // Restored on failure too, because the caller may keep its own value in that slot, such as
        // the callable or a `self`.
        lent[0] = kept;
        return result;
    }
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    constexpr Py_ssize_t SMALL = 12;
    PyObject *small[SMALL];
    PyObject **stack = small;
    // The array needs one place more than `total`: 11 arguments and `first` just fill the 12 local
    // slots, while 12 arguments need 13 and go to the heap.
    if (total >= SMALL) {
        stack = static_cast<PyObject **>(PyMem_Malloc((size_t)(total + 1) * sizeof(PyObject *)));
        if (!stack) return PyErr_NoMemory();
    }
    stack[0] = first;
    for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
    PyObject *result = PyObject_Vectorcall(callable, stack, n, kwnames);
    if (stack != small) PyMem_Free(stack);
    return result;
}

// Bridges a vectorcall to an old-style `tp_call` function, which wants a tuple and a dict. Without
// keywords `call` receives null rather than an empty dict.
PyObject *call_with_tuple(ternaryfunc call, PyObject *callable, PyObject *const *args,
                          size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    nb::object tuple = nb::steal(PyTuple_New(nargs));
    if (!tuple.is_valid()) return nullptr;
    // PyTuple_SET_ITEM takes over a reference, and the arguments are only borrowed, hence the new
    // one for each.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.ptr(), i, Py_NewRef(args[i]));
    nb::object kwargs;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = nb::steal(PyDict_New());
        if (!kwargs.is_valid()) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                return nullptr;
    }
    return call(callable, tuple.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr);
}

bool bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int n, int required, PyObject **out, bool counts_self,
               bool rest) {
    return detail::bind_args_checked(qualname, args, nargs, kwnames, names, nullptr, n, required,
                                     out, counts_self, rest);
}

// Sorts the arguments into `out`, one slot per name, with the messages Python gives for a bad
// call. The first `required` names must be filled; the others stay null when not given, for the
// caller to put in its default. On false a TypeError is set and `out` may be partly filled. With
// `rest`, surplus positional values and unknown keywords are skipped without an error, and
// collecting them is left to the caller.
bool detail::bind_args_checked(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames, const char *const *names,
                               PyObject *const *interned, int n, int required, PyObject **out,
                               bool counts_self, bool rest) {
    const int self_count = counts_self ? 1 : 0;
    for (int i = 0; i < n; ++i) out[i] = nullptr;
    // Keeps the true positional count, because `nargs` may be cut down next while the keyword
    // values still start after all positional ones. With 3 names and 5 positional values under
    // `rest`, `nargs` becomes 3 but the first keyword value is `args[5]`.
    Py_ssize_t given = nargs;
    if (rest && nargs > n) nargs = n;
    if (nargs > n) {
        // `self_count` makes the numbers match a Python method's: with 2 names and 3 values given,
        // a method reports that it takes 3 positional arguments but 4 were given.
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                     qualname, n + self_count, n + self_count == 1 ? "" : "s",
                     nargs + self_count, nargs + self_count == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        // Keywords written in a call are normally interned, so comparing pointers usually settles
        // it. A miss proves nothing, as an equal string may be another object, so the comparison
        // by text below still runs.
        if (interned)
            for (int i = 0; i < n; ++i)
                if (interned[i] == key) {
                    slot = i;
                    break;
                }
        for (int i = 0; slot < 0 && i < n; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                slot = i;
                break;
            }
        if (slot < 0) {
            if (rest) continue;
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         qualname, key);
            return false;
        }
        // The slot is already taken, by a positional value or by an earlier keyword of the same
        // name.
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         qualname, names[slot]);
            return false;
        }
        out[slot] = args[given + k];
    }
    // Gathers every missing name before reporting, for one message such as "f() missing 2 required
    // positional arguments: 'a', 'b'".
    std::string missing;
    int n_missing = 0;
    for (int i = 0; i < required; ++i)
        if (!out[i]) {
            if (n_missing) missing += ", ";
            missing += "'" + std::string(names[i]) + "'";
            ++n_missing;
        }
    if (n_missing) {
        PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s",
                     qualname, n_missing, n_missing == 1 ? "" : "s", missing.c_str());
        return false;
    }
    return true;
}

// The form for a `tp_call` style call, with a tuple and an optional dict. It takes no `rest`, so
// surplus arguments are errors here.
bool bind_args(const char *qualname, PyObject *args, PyObject *kwargs, const char *const *names,
               int n, int required, PyObject **out, bool counts_self) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject *const *positional = &PyTuple_GET_ITEM(args, 0);
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
        return bind_args(qualname, positional, nargs, nullptr, names, n, required, out, counts_self);
    // The vectorcall layout: positional values, then keyword values named by
    // a tuple. The values stay borrowed from `args` and `kwargs`, which the
    // caller holds for the call; nothing here runs Python code.
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    nb::object kwnames = nb::steal(PyTuple_New(nkw));
    if (!kwnames.is_valid()) return false;
    std::vector<PyObject *> stack(positional, positional + nargs);
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value) && k < nkw) {
        // A call such as `f(**{1: 2})` can bring a key that is not a string, which must be refused
        // before the names are compared as text.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", qualname);
            return false;
        }
        PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(key));
        stack.push_back(value);
    }
    return bind_args(qualname, stack.data(), nargs, kwnames.ptr(), names, n, required, out,
                     counts_self);
}

// Binds like `bind_args`, but puts keywords that match no name into the dict `rest`, as a
// `**kwargs` parameter does. With names `a` and `b`, the call `f(1, b=2, c=3)` binds 1 and 2 and
// leaves `{'c': 3}` in `rest`. Those entries are stored before the binding is checked, so `rest`
// may hold some even when the result is false.
bool bind_args_kwargs(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, const char *const *names, int n, int required,
                      PyObject **out, PyObject *rest, bool counts_self) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0)
        return bind_args(qualname, args, nargs, kwnames, names, n, required, out, counts_self);
    // The caller keeps `args` and `kwnames` alive for the call, so the
    // borrowed pointers stay valid while `rest` hashes its keys.
    std::vector<PyObject *> stack(args, args + nargs);
    nb::object known = nb::steal(PyList_New(0));
    if (!known.is_valid()) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        bool named = false;
        for (int i = 0; i < n && !named; ++i)
            named = PyUnicode_CompareWithASCIIString(key, names[i]) == 0;
        if (named) {
            // The value and its name are appended in step, so the n-th name in `known` still
            // belongs to the n-th value after the positional ones.
            stack.push_back(args[nargs + k]);
            if (PyList_Append(known.ptr(), key) < 0) return false;
        } else if (PyDict_SetItem(rest, key, args[nargs + k]) < 0) {
            return false;
        }
    }
    nb::object known_names = nb::steal(PyList_AsTuple(known.ptr()));
    if (!known_names.is_valid()) return false;
    return bind_args(qualname, stack.data(), nargs,
                     PyTuple_GET_SIZE(known_names.ptr()) ? known_names.ptr() : nullptr, names, n,
                     required, out, counts_self);
}

// Returns `mapping[key]`, or an invalid object when the key is absent. Errors other than a missing
// key are thrown, such as the TypeError for an unhashable key.
nb::object find_item(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // Held across the look-up: comparing a key of the same hash runs its
        // __eq__, which may drop every other reference to the dictionary.
        nb::object held = nb::borrow(mapping);
        PyObject *v = PyDict_GetItemWithError(held.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    // Dict subclasses come this way too, so a `__getitem__` or `__missing__` of their own is
    // honoured. A KeyError from such code counts as absence.
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

nb::object state_text(nb::handle state, const char *what) {
    if (!PyBytes_Check(state.ptr()) && !PyByteArray_Check(state.ptr()))
        raise(PyExc_TypeError,
              std::string("a ") + what + " state is bytes, got " + Py_TYPE(state.ptr())->tp_name);
    return state.attr("decode")("utf-8");
}

void add_note(const nb::python_error &e, const std::string &note) {
    // Errors outside Exception, such as an interrupt, are left without a note.
    if (!e.matches(PyExc_Exception)) return;
    nb::object text = nb::steal(PyUnicode_FromStringAndSize(note.data(), (Py_ssize_t)note.size()));
    PyObject *r = text.is_valid() ? PyObject_CallMethodOneArg(e.value().ptr(), KV_NAME("add_note"), text.ptr())
                                  : nullptr;
    if (r) Py_DECREF(r);
    else clear_only({PyExc_Exception});   // a note that cannot be added is left out
}

// Does what `a, b = item` does for `n` targets, with Python's messages. On the iterator path the
// slots are filled one at a time, so after an error the earlier ones already hold new values;
// `unpack_pair` avoids exposing that by using slots of its own.
void unpack(nb::handle item, nb::object *out, int n) {
    PyObject *o = item.ptr();
    // Exact tuples and lists of the right size hand over their items at once
    // (no code runs between reading and holding them).
    if (n > 0 && ((PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == n) ||
                  (PyList_CheckExact(o) && PyList_GET_SIZE(o) == n))) {
        PyObject **items = PyTuple_CheckExact(o) ? &PyTuple_GET_ITEM(o, 0) : &PyList_GET_ITEM(o, 0);
        // Hold every item before `out` lets go of what it held (whose
        // release may run code that changes a list).
        std::vector<nb::object> held;
        held.reserve((size_t)n);
        for (int i = 0; i < n; ++i) held.push_back(nb::borrow(items[i]));
        for (int i = 0; i < n; ++i) out[i] = std::move(held[(size_t)i]);
        return;
    }
    // Tested up front to give the wording of a failed unpacking, where PyObject_GetIter would only
    // say that the object is not iterable.
    if (!Py_TYPE(o)->tp_iter && !PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }
    nb::object it = check(PyObject_GetIter(o));
    for (int i = 0; i < n; ++i) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            // A null here means either an error in the iterator or its end. At the end, `i` is the
            // number of values received: two values for three slots report "expected 3, got 2".
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n,
                         i);
            throw nb::python_error();
        }
        out[i] = nb::steal(v);
    }
    // One more step is needed to notice surplus values. It takes a single item, so an endless
    // iterator is refused as well.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

} // namespace kv
