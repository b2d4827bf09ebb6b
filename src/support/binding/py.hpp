// Calling into Python from C++ safely: errors, guards for C entry points,
// truth tests and comparisons, interned names, argument binding.
//
// The memory rule every module follows: any call that can run Python code
// (a comparison, hashing, an attribute or property read, `str`, `len` of a
// user object, iteration, a callback, the `__del__` of a value being
// replaced, a dictionary look-up even by an exact string, which compares any
// key of the same hash) may change or free what C++ is reading. Across such
// a call
//   * hold a strong reference (nb::object) to every object you still use,
//     never a borrowed PyObject * or a pointer into a container's storage;
//   * re-read sizes after it, and raise RuntimeError ("... changed size
//     during iteration") when a container changed under an iteration, as the
//     interpreter's own containers do;
//   * decide nothing before it that it can invalidate (for instance whether
//     an instance dictionary exists).
// Raw-storage fast paths (PyDict_Next, PyList_GET_ITEM) are for exact
// built-in types only (PyDict_CheckExact, PyList_CheckExact); a subclass may
// override what the raw storage would bypass.
#pragma once

#include <nanobind/nanobind.h>
#include "support/binding/own.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace nb = nanobind;

namespace kv {

// ---------------------------------------------------------------- errors

// Raise `type` with no message (e.g. NotImplementedError for an operation
// a component does not provide).
[[noreturn]] void raise_bare(PyObject *type);
[[noreturn]] inline void raise_not_implemented() { raise_bare(PyExc_NotImplementedError); }
// Raise `type(message)`.
[[noreturn]] void raise(PyObject *type, const std::string &message);
// `raise exc` for an already-built exception instance (made, say, by a
// module global a user may rebind): it takes the exception being handled as
// its context. Anything that is not an exception instance raises TypeError
// "exceptions must derive from BaseException", as `raise` does.
[[noreturn]] void raise_object(nb::handle exc);
// Raise the exception instance `exc` as it stands, as a bare `raise` raises
// a caught one again: its traceback, context and cause stay as they are.
[[noreturn]] void reraise(nb::handle exc);

// ------------------------------------------- errors that always pass out
//
// An interrupt (KeyboardInterrupt), an exit request (SystemExit), anything
// else outside the Exception family (GeneratorExit), MemoryError and
// RecursionError always pass out unchanged: no code reads one of them as an
// answer ("absent", "not of this kind", "cannot be shown"), clears it or
// turns it into another error. Code that expects a failure clears or
// converts only the types it expects, through these helpers, and anything
// else propagates. (Where the behaviour asked for is "any exception of the
// Exception family", as Python's `except Exception` would catch it,
// `matches(PyExc_Exception)` says so, and an interrupt still passes.)

// Whether `exc`, an exception instance or class, always passes out.
bool always_passes(nb::handle exc) noexcept;
inline bool always_passes(const nb::python_error &e) { return always_passes(e.value()); }

// Whether the caught `e` is of one of `types` and not one that always
// passes: the test of a `catch` that turns an expected failure into an
// answer or into another error.
bool expected(const nb::python_error &e, std::initializer_list<PyObject *> types);

// The pending error cleared when it is of one of `types` and not one that
// always passes (true); otherwise it stays pending (false). For C entry
// points, which return their failure.
bool clear_expected(std::initializer_list<PyObject *> types) noexcept;

// clear_expected for code that throws: any other pending error is thrown as
// nb::python_error.
inline void clear_only(std::initializer_list<PyObject *> types) {
    if (!clear_expected(types)) throw nb::python_error();
}

// The interrupt or exit request (an exception outside the Exception family)
// that `e` hides: `e` itself, or one found along its chain of causes and
// contexts, where a library's broad `except` put it when it turned the
// interrupt into an error of its own ("OSError: Attribute file is not
// readable" with the KeyboardInterrupt as its context). Invalid when none.
nb::object hidden_interrupt(const nb::python_error &e);

// Raise the interrupt `e` hides behind another error, when there is one, as
// it stands (its traceback kept); otherwise (`e` is itself the interrupt, or
// hides none) return, for the caller to throw `e` on.
void raise_hidden_interrupt(const nb::python_error &e);

// A new reference from the C API as an owned object, or the pending Python
// error (the result was null) as nb::python_error.
inline nb::object check(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// A C API status (negative on error) checked: the error as nb::python_error.
inline int check_status(int status) {
    if (status < 0) throw nb::python_error();
    return status;
}

// Run `body` as the implementation of a raw CPython entry point (a slot, a
// METH_* function, a vectorcall): C++ exceptions become the pending Python
// error and `fail` is returned (null for objects, -1 for statuses).
template <typename R, typename F> R guarded(R fail, F &&body) noexcept {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return fail;
}

// guarded() for an entry point returning an object: `body` returns an
// nb::object whose reference is handed to the caller.
template <typename F> PyObject *guard(F &&body) noexcept {
    return guarded<PyObject *>(nullptr, [&]() { return body().release().ptr(); });
}

// ------------------------------------------------------ interned names

// An interned string kept for the life of the process.
PyObject *intern(const char *s);

// ------------------------------------------------ truth and comparisons

// `bool(o)`.
inline bool truth(PyObject *o) { return check_status(PyObject_IsTrue(o)) != 0; }
inline bool truth(nb::handle o) { return truth(o.ptr()); }

// `a == b` (identity counts as equal, as in containers).
inline bool equal(nb::handle a, nb::handle b) {
    return check_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}

// `isinstance(v, cls)`. A class whose metaclass is `type` itself answers
// with the interpreter's own test: the subtype test, then, when that fails,
// the same test on the object's `__class__`. An object of a built-in (static)
// type that reads its attributes the plain way cannot change its `__class__`,
// so for it the answer is the subtype test alone, which runs no Python code.
// Everything else (a weak proxy, whose `__class__` is its referent's) goes
// through PyObject_IsInstance.
inline bool is_instance(nb::handle v, nb::handle cls) {
    PyTypeObject *t = Py_TYPE(v.ptr());
    if ((PyObject *)t == cls.ptr()) return true;
    if (Py_IS_TYPE(cls.ptr(), &PyType_Type) && !(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        if (PyType_IsSubtype(t, (PyTypeObject *)cls.ptr())) return true;
        if (reads_attributes_plainly(t)) return false;
    }
    return check_status(PyObject_IsInstance(v.ptr(), cls.ptr())) != 0;
}

// `value != value`, the way Python code writes a NaN test: any value that is
// not equal to itself counts as NaN (no identity shortcut).
inline bool not_equal_to_itself(PyObject *v) {
    if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        return d != d;
    }
    nb::object eq = check(PyObject_RichCompare(v, v, Py_EQ));
    return !truth(eq.ptr());
}

// `name.startswith("_")`, the test of a private attribute name: read from the
// text itself, through the method (and its truth) for anything else.
inline bool is_private_name(nb::handle name) {
    if (PyUnicode_Check(name.ptr()))
        return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
    return truth(name.attr("startswith")("_"));
}

// A borrowed reference that is never null (an unset field reads as None).
inline PyObject *or_none(const nb::object &o) { return o.is_valid() ? o.ptr() : Py_None; }

// ------------------------------------------------------- attributes

// `getattr(obj, name)` / `setattr(obj, name, value)` with an interned name.
inline nb::object getattr(nb::handle obj, PyObject *name) {
    return check(PyObject_GetAttr(obj.ptr(), name));
}
inline void setattr(nb::handle obj, PyObject *name, nb::handle value) {
    check_status(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

// `getattr(obj, name)` where only AttributeError means "absent": the value,
// or an invalid object when the attribute is missing. Every other error
// (KeyboardInterrupt, a getter's own failure) propagates. (Defined in
// own.cpp.)
nb::object find_attr(nb::handle obj, PyObject *name);

// ------------------------------------------------------------ items

// `obj[key]`.
inline nb::object getitem(nb::handle obj, nb::handle key) {
    return check(PyObject_GetItem(obj.ptr(), key.ptr()));
}

// `mapping[key]` where only KeyError means "absent": the value, or an invalid
// object when the key is missing. An exact dict is read from its storage (a
// subclass through its own `__getitem__`, `__missing__` included); hashing
// and comparing the key may run Python code, so the dict is held across the
// look-up and the value is held before anything else runs. Every other
// error propagates.
nb::object find_item(nb::handle mapping, nb::handle key);

// `a, b, ... = item` as the interpreter unpacks: `n` strong references in
// `out`, or the interpreter's errors ("cannot unpack non-iterable int object",
// "not enough values to unpack (expected 2, got 1)", "too many values to
// unpack (expected 2)").
void unpack(nb::handle item, nb::object *out, int n);

// `next(it)` as the interpreter does it: a new reference, or null with an
// exception set (TypeError for a non-iterator, StopIteration when exhausted).
PyObject *next_of(PyObject *it);

// `state.decode("utf-8")`, the text of a persisted state (get_state answers
// bytes), or TypeError "a <what> state is bytes, got <type>" for anything
// but bytes or a bytearray.
nb::object state_text(nb::handle state, const char *what);

// ------------------------------------------------------------ recursion

// One level of a recursion in C++ over what Python code built (a syntax
// tree, nested containers). It counts against the interpreter's recursion
// limit, as a Python call would, and also raises RecursionError when the
// thread's C stack is nearly used up, so a raised limit cannot turn a deep
// input into a stack overflow. `where` completes the message
// ("maximum recursion depth exceeded" + where).
class RecursionLevel {
public:
    explicit RecursionLevel(const char *where);
    ~RecursionLevel() { Py_LeaveRecursiveCall(); }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
};

// --------------------------------------------------- `except` and `with`

// While it lives, `exc` is the exception being handled, as inside an
// `except` block: sys.exc_info() answers it, and an exception raised
// meanwhile takes it as its context. The previous one is put back after.
class Handling {
public:
    explicit Handling(nb::handle exc) : outer_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(outer_);
        Py_XDECREF(outer_);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *outer_;
};

// `with manager as value: return body(value)` as the interpreter runs it:
// `__enter__` and `__exit__` are looked up on the type; `__exit__` gets the
// exception leaving the body, while it is being handled, and may swallow it
// (the result is then None), or three Nones after a normal end.
nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle)> &body);

// `exc.add_note(note)` on the exception an nb::python_error carries, when it
// is an ordinary one (an Exception): the error keeps its type and gains the
// note (the path of the file being read, say). A note that cannot be added
// is left out; an error that always passes, raised meanwhile (an interrupt
// in an `add_note` of the exception's own), propagates in its place.
void add_note(const nb::python_error &e, const std::string &note);

// ------------------------------------------------------ mapping snapshots

// The (key, value) pairs of `mapping` as a new tuple, taken at once: a walk
// over it holds strong references to every key and value, and code run along
// the way (a value's __reduce__, a callback) may change the mapping without
// upsetting the walk. A tuple, not a list: user code can reach any list
// through gc and empty it under a walk that took its size once. An exact
// dict is read from its storage; anything else through its own items().
nb::tuple item_tuple(nb::handle mapping);

// `key, value = item`, as the interpreter unpacks a pair (an exact 2-tuple
// straight from its storage, anything else through iteration), with its
// errors ("not enough values to unpack (expected 2, got 1)", ...).
std::pair<nb::object, nb::object> unpack_pair(nb::handle item);

// Whether `a` and `b` are exact dicts holding the very same keys and values
// (the same objects, in the same order): told by identity, so no Python code
// runs (a dict compared with itself holds the same). False for anything but
// two exact dicts.
bool same_items(PyObject *a, PyObject *b);

// A dictionary's version (0 for anything but a dict): the interpreter gives
// a dict a new one when it is made and at every change of it, never the
// same to two states of any dicts, so a dict at an address with the version
// read before holds what it held then (without a reference kept to it).
inline std::uint64_t dict_version(PyObject *dict) {
    return dict && PyDict_Check(dict) ? reinterpret_cast<PyDictObject *>(dict)->ma_version_tag : 0;
}

// A dictionary remembered as it was at one moment, told unchanged at call
// time by one comparison of its version (`dict_version`): for a check that
// depends on what one dictionary holds (a name absent from an instance
// dictionary) and that a hot path would otherwise repeat at every call. The
// dictionary itself is not held (it is only compared).
class DictVersion {
public:
    void remember(PyObject *dict) {
        dict_ = dict;
        version_ = dict_version(dict);
    }
    // Whether `dict` is the dictionary remembered, unchanged since.
    bool unchanged(PyObject *dict) const {
        return dict == dict_ && version_ != 0 && dict_version(dict) == version_;
    }

private:
    PyObject *dict_ = nullptr;
    std::uint64_t version_ = 0;
};

// What one dictionary holds under a few names, remembered with its version:
// while the dictionary is unchanged it holds the very same objects, so a hot
// path that reads the same entries of one instance dictionary at every call
// reads them again by one comparison. The entries are borrowed (the
// dictionary keeps them alive while it is unchanged): the caller holds the
// dictionary, and takes a reference to an entry before it runs any code.
// One object per call site and set of names.
template <std::size_t N> class DictEntries {
public:
    // The entries of `dict` under `names` (null where a name is absent),
    // read again unless `dict` is the dictionary remembered, unchanged;
    // null when the reads themselves changed the dictionary (a key's
    // comparison ran code), and the caller then reads it on its own.
    PyObject *const *read(PyObject *dict, PyObject *const *names) {
        if (version_.unchanged(dict)) return entries_;
        version_ = DictVersion{};
        DictVersion before;
        before.remember(dict);
        PyObject *found[N];
        for (std::size_t i = 0; i < N; ++i) {
            found[i] = PyDict_GetItemWithError(dict, names[i]);
            if (!found[i] && PyErr_Occurred()) throw nb::python_error();
        }
        if (!before.unchanged(dict)) return nullptr;
        for (std::size_t i = 0; i < N; ++i) entries_[i] = found[i];
        version_ = before;
        return entries_;
    }

private:
    DictVersion version_;
    PyObject *entries_[N] = {};
};

// ---------------------------------------------------- argument binding

// Binds the vectorcall arguments (`args`, `nargs`, `kwnames`) to the `n`
// parameters called `names`, by position and by keyword, as a def function
// does. `out[i]` is then a borrowed reference (valid for the call) to the
// argument of parameter i, or null when it was not given. The first
// `required` parameters must be given. The errors read like the
// interpreter's own: "f() takes 2 positional arguments but 3 were given",
// "f() got an unexpected keyword argument 'x'", "f() got multiple values for
// argument 'x'", "f() missing 1 required positional argument: 'x'".
// `counts_self`: a method, whose counts in the messages include self.
// `rest`: the function also takes `*args, **kwargs`, so further positional
// arguments and unknown keywords are accepted (and left out of `out`).
// On a mismatch the TypeError is set and false returned.
bool bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int n, int required, PyObject **out,
               bool counts_self = false, bool rest = false);
// The same for the (args tuple, kwargs dict or null) convention of `tp_init`,
// METH_VARARGS | METH_KEYWORDS functions and nanobind's `nb::args` and
// `nb::kwargs` (`out[i]` is then borrowed from them, valid while the caller
// holds them).
bool bind_args(const char *qualname, PyObject *args, PyObject *kwargs, const char *const *names,
               int n, int required, PyObject **out, bool counts_self = false);

namespace detail {
bool bind_args_checked(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, const char *const *names, PyObject *const *interned,
                       int n, int required, PyObject **out, bool counts_self,
                       bool rest = false);
}

// bind_args for a hot entry point: `interned[i]` is `names[i]` as an
// interned string. A call whose keywords are those very strings (as the
// caller's code makes them) is bound inline; any other call, and every
// error, goes through the general binding and its messages.
inline bool bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, const char *const *names, PyObject *const *interned,
                      int n, int required, PyObject **out, bool counts_self = false) {
    if (nargs <= n) {
        bool bound = true;
        for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
        for (Py_ssize_t k = 0, nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; bound && k < nkw;
             ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int i = 0;
            while (i < n && interned[i] != key) ++i;
            if (i == n || out[i]) bound = false;
            else out[i] = args[nargs + k];
        }
        for (int i = 0; bound && i < required; ++i) bound = out[i] != nullptr;
        if (bound) return true;
    }
    return detail::bind_args_checked(qualname, args, nargs, kwnames, names, interned, n,
                                     required, out, counts_self);
}

// ------------------------------------------------------------ calls

// `obj.name(args...)`: the method looked up on `obj` and called as Python
// code calls it (through vectorcall; `name` is an interned name, `args`
// anything an nb::handle takes).
template <typename... A> nb::object call_method(nb::handle obj, PyObject *name, A... args) {
    PyObject *stack[] = {obj.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(
        name, stack, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `callable(first, *args, **kwargs)` for the arguments of a vectorcall
// (`args`, `nargsf`, `kwnames` as received): `first` goes ahead of them, in
// the slot the caller left free (PY_VECTORCALL_ARGUMENTS_OFFSET, as the
// interpreter binds a method) or else on a copy. A new reference, or null
// with the error set.
PyObject *call_with_first(PyObject *callable, PyObject *first, PyObject *const *args,
                          size_t nargsf, PyObject *kwnames);

// `call(callable, args_tuple, kwargs_dict)`: the arguments of a vectorcall
// packed as the tuple and the dict (null without keywords) of the `tp_call`
// convention. For a vectorcall entry that hands a call it does not serve to
// a slot that takes a tuple (a type's inherited `tp_call`, which calling the
// type would not reach: it would come back to the vectorcall). A new
// reference, or null with the error set.
PyObject *call_with_tuple(ternaryfunc call, PyObject *callable, PyObject *const *args,
                          size_t nargsf, PyObject *kwnames);

// bind_args for a function that also takes `**kwargs`: keywords that name no
// parameter are put, in call order, into the dict `rest` instead of raising.
bool bind_args_kwargs(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, const char *const *names, int n, int required,
                      PyObject **out, PyObject *rest, bool counts_self = false);

} // namespace kv

// An interned name, made once per call site and kept for the life of the
// process: `kv::getattr(obj, KV_NAME("positions"))`.
#define KV_NAME(s) ([]() -> PyObject * { static PyObject *const o = kv::intern(s); return o; }())
