// The values an instruments file may make by calls, and the placeholders of
// values refused where they were made.
//
// Python's own values that pickle writes as a call of their type (or, for
// bytes at protocols 0 to 2, of _codecs.encode and bytes()): each made by
// the type's own checked constructor from exactly the arguments pickle
// writes for it, nothing of the file's called (bytes(n) or bytearray(n)
// would set aside n bytes, a time built from its state takes minutes and
// seconds unchecked). A date or date-time whose state its constructor finds
// out of range is a placeholder that refuses the record holding it.
//
// numpy pickles a dtype as the call numpy.dtype(text, align, copy)
// followed by a state that BUILD hands to the dtype's __setstate__, and a
// number as the call multiarray.scalar(dtype, bytes). numpy applies
// whatever state it is given (a field of objects in a type whose flags say
// it holds none, a field far past the item), and a scalar made from such a
// type reads pointers or memory outside its bytes. So no numpy object is
// made from what the file gives: a type is made by numpy from a type text
// (stored_table.hpp's plain_dtype_text) and judged as a column's is
// (dtype_fit: a plain fixed-size type in the machine's byte order, a
// datetime's unit of a multiplier of 1 or more, a fixed-size text or bytes
// type taken too); a state given to it is compared with the state numpy
// gives the checked type itself, never applied (a datetime64's or
// timedelta64's state names its unit: the type of that unit is made); a
// number is made from such a type and bytes of exactly its item size (a
// text's, characters of Unicode), when its call is read, as pickle.load
// makes it.
#include "korvat/data/contract_vault/vault.hpp"

#include "support/data/bundle.hpp"
#include "support/data/stored_table.hpp"

#include <datetime.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdio>
#include <cstring>

namespace korvat::data::contract_vault {

PyTypeObject *g_global_type = nullptr;
PyTypeObject *g_refused_type = nullptr;
PyTypeObject *g_ordered_dict = nullptr;
PyTypeObject *g_decimal = nullptr;
PyTypeObject *g_np_dtype = nullptr;
PyTypeObject *g_np_generic = nullptr;
PyObject *g_np_scalar = nullptr;
PyTypeObject *g_date_types[5] = {};

namespace {

PyTypeObject *g_timezone = nullptr;   // datetime.timezone

const char *PLAIN_DATA = "dicts, lists, tuples, sets, texts, bytes, numbers, None, dates, times, time spans and "
                         "fixed time zones, numpy numbers and texts of plain types";

[[noreturn]] void refuse_with(const std::string &message) {
    nb::object error = kv::global(KV_NAME("UnsafePickleError"));
    PyErr_SetObject(error.ptr(), nb::str(message.c_str()).ptr());
    throw nb::python_error();
}

bool is(nb::handle text, const char *ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

nb::handle arg(nb::handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
Py_ssize_t count(nb::handle args) { return PyTuple_GET_SIZE(args.ptr()); }

} // namespace

// ------------------------------------------------------------ refusals

std::string Account::passed() const {
    return "pass " + std::to_string(bound_) + " units (" + std::to_string(FLOOR) + " and " +
           std::to_string(PER_BYTE) + " for each of the file's " + std::to_string(size_) +
           " bytes; a unit is a byte of memory or a step of work)";
}

void refuse_file(const std::string &file, const std::string &what) {
    refuse_with("refused to load " + file + ": it " + what + ", and an instruments file may hold plain data only (" +
                PLAIN_DATA + ")");
}

void refuse_record(const std::string &file, Py_ssize_t position, const std::string &what) {
    refuse_with("refused to load " + file + ": record " + std::to_string(position) + " (counted from 0) " + what +
                ", and an instruments file may hold plain data only (" + PLAIN_DATA + ")");
}

void refuse_cost(const std::string &file, Py_ssize_t position, const Account &account, const std::string &where) {
    const std::string who = position >= 0 ? "record " + std::to_string(position) + " (counted from 0)" : "it";
    refuse_with("refused to load " + file + ": " + who +
                " asks for more work and memory than the file's size allows: loading it would " + account.passed() +
                " " + where);
}

std::string shown(nb::handle v) {
    if (Py_TYPE(v.ptr()) == g_global_type) return nb::inst_ptr<Global>(v.ptr())->name + " itself";
    if (!PyUnicode_CheckExact(v.ptr())) {
        const char *name = Py_TYPE(v.ptr())->tp_name;
        return (std::strchr("aeiouAEIOU", name[0]) && name[0] ? "an " : "a ") + std::string(name);
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
    nb::object head = kv::check(PyUnicode_Substring(v.ptr(), 0, 32));
    return "the text " + kv::bundle::describe(kv::check(PyObject_ASCII(head.ptr()))) + (n > 32 ? "..." : "");
}

nb::object refused(std::string fault) {
    Refused part;
    part.fault = std::move(fault);
    return nb::cast(std::move(part));
}

// ------------------------------------------------------------ the globals

bool callee_of(nb::handle module, nb::handle name, int protocol, Callee &callee) {
    struct Named {
        const char *module, *name;
        Callee callee;
    };
    static const Named NAMED[] = {
        {"builtins", "set", Callee::Set}, {"builtins", "frozenset", Callee::Frozenset},
        {"builtins", "complex", Callee::Complex}, {"builtins", "bytes", Callee::Bytes},
        {"builtins", "bytearray", Callee::Bytearray}, {"datetime", "date", Callee::Date},
        {"datetime", "datetime", Callee::DateTime}, {"datetime", "time", Callee::Time},
        {"datetime", "timedelta", Callee::TimeDelta}, {"datetime", "timezone", Callee::TimeZone},
        {"decimal", "Decimal", Callee::Decimal}, {"collections", "OrderedDict", Callee::OrderedDict},
        {"_codecs", "encode", Callee::Encode},
        // numpy's two calls; numpy 1 files name them under numpy.core
        {"numpy", "dtype", Callee::NumpyDtype}, {"numpy._core.multiarray", "dtype", Callee::NumpyDtype},
        {"numpy.core.multiarray", "dtype", Callee::NumpyDtype},
        {"numpy._core.multiarray", "scalar", Callee::NumpyScalar},
        {"numpy.core.multiarray", "scalar", Callee::NumpyScalar},
    };
    const bool builtins = is(module, "builtins") || (protocol < 3 && is(module, "__builtin__"));
    for (const Named &n : NAMED)
        if ((std::strcmp(n.module, "builtins") == 0 ? builtins : is(module, n.module)) && is(name, n.name)) {
            callee = n.callee;
            return true;
        }
    return false;
}

// ------------------------------------------------------------ plain values

bool is_numpy_value(PyObject *v) {
    return PyObject_TypeCheck(v, g_np_generic) || PyObject_TypeCheck(v, g_np_dtype);
}

namespace {

// complex(real, imag)
nb::object make_complex(nb::handle args) {
    if (count(args) != 2 || !PyFloat_CheckExact(arg(args, 0).ptr()) || !PyFloat_CheckExact(arg(args, 1).ptr()))
        return {};
    return kv::check(
        PyComplex_FromDoubles(PyFloat_AS_DOUBLE(arg(args, 0).ptr()), PyFloat_AS_DOUBLE(arg(args, 1).ptr())));
}

// bytes(): the empty bytes at protocols 0 to 2 (other bytes are a call of
// _codecs.encode)
nb::object make_bytes(nb::handle args) {
    if (count(args) != 0) return {};
    return kv::check(PyBytes_FromStringAndSize(nullptr, 0));
}

// bytearray() or bytearray(bytes), at protocols 0 to 4
nb::object make_bytearray(nb::handle args) {
    if (count(args) == 0) return kv::check(PyByteArray_FromStringAndSize(nullptr, 0));
    if (count(args) != 1 || !PyBytes_CheckExact(arg(args, 0).ptr())) return {};
    return kv::check(PyByteArray_FromObject(arg(args, 0).ptr()));
}

// _codecs.encode(text, "latin1"): the bytes of protocols 0 to 2 (a date's
// state among them)
nb::object make_encoded(nb::handle args) {
    if (count(args) != 2 || !PyUnicode_CheckExact(arg(args, 0).ptr()) ||
        !(is(arg(args, 1), "latin1") || is(arg(args, 1), "latin-1")))
        return {};
    return kv::check(PyUnicode_AsLatin1String(arg(args, 0).ptr()));
}

// The value `build` makes through a type's checked constructor from the
// state `state`, or the placeholder of a state out of range (the
// constructor's ValueError, whose text it keeps).
template <class Build>
nb::object checked_state(const char *type, nb::handle state, Build build) {
    try {
        return kv::check(build());
    } catch (nb::python_error &e) {
        if (!kv::expected(e, {PyExc_ValueError})) throw;
        return refused(std::string("holds a ") + type + " whose pickled state " +
                       kv::bundle::describe(kv::check(PyObject_ASCII(state.ptr()))) + " is out of range (" +
                       kv::bundle::describe(kv::check(PyObject_Str(e.value().ptr()))) + ")");
    }
}

// The `n` bytes of a date's, date-time's or time's state into `out`:
// bytes, or a text of `n` characters below 256 (what Python 2's str of
// those bytes is once read as text, as a writer taking them from a Python
// 2 file gives them); false for anything else. (A Python 2 str itself is
// read as ASCII, as pickle.load reads it: a state with a byte of 128 or
// more is then refused before it gets here.)
bool state_bytes(nb::handle state, unsigned char *out, Py_ssize_t n) {
    if (PyBytes_CheckExact(state.ptr())) {
        if (PyBytes_GET_SIZE(state.ptr()) != n) return false;
        std::memcpy(out, PyBytes_AS_STRING(state.ptr()), (std::size_t)n);
        return true;
    }
    if (!PyUnicode_CheckExact(state.ptr()) || PyUnicode_GET_LENGTH(state.ptr()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(state.ptr(), i);
        if (c > 0xff) return false;
        out[i] = (unsigned char)c;
    }
    return true;
}

// date(state): the state's 4 bytes are the year (2 bytes, the highest
// first), the month and the day, checked by the constructor.
nb::object make_date(nb::handle args) {
    unsigned char b[4];
    if (count(args) != 1 || !state_bytes(arg(args, 0), b, 4)) return {};
    return checked_state("datetime.date", arg(args, 0), [&] {
        return PyDateTimeAPI->Date_FromDate((b[0] << 8) | b[1], b[2], b[3], PyDateTimeAPI->DateType);
    });
}

// datetime(state) or datetime(state, timezone): the state's 10 bytes are a
// date's 4 (the month's top bit the fold), then the hour, the minute, the
// second and the microsecond (3 bytes, the highest first), checked by the
// constructor.
nb::object make_datetime(nb::handle args) {
    const Py_ssize_t n = count(args);
    unsigned char b[10];
    if (n < 1 || n > 2 || !state_bytes(arg(args, 0), b, 10) || (n == 2 && Py_TYPE(arg(args, 1).ptr()) != g_timezone))
        return {};
    PyObject *zone = n == 2 ? arg(args, 1).ptr() : Py_None;
    return checked_state("datetime.datetime", arg(args, 0), [&] {
        return PyDateTimeAPI->DateTime_FromDateAndTimeAndFold((b[0] << 8) | b[1], b[2] & 0x7f, b[3], b[4], b[5], b[6],
                                                             (b[7] << 16) | (b[8] << 8) | b[9], zone, b[2] >> 7,
                                                             PyDateTimeAPI->DateTimeType);
    });
}

// time(state) or time(state, timezone): the state's 6 bytes are the hour
// (its top bit the fold), the minute, the second and the microsecond (3
// bytes, the highest first), each checked by the constructor (pickle.load
// takes them unchecked but the hour's: a time of 60 minutes is no value the
// datetime module makes otherwise).
nb::object make_time(nb::handle args) {
    const Py_ssize_t n = count(args);
    unsigned char b[6];
    if (n < 1 || n > 2 || !state_bytes(arg(args, 0), b, 6) || (n == 2 && Py_TYPE(arg(args, 1).ptr()) != g_timezone))
        return {};
    PyObject *zone = n == 2 ? arg(args, 1).ptr() : Py_None;
    return checked_state("datetime.time", arg(args, 0), [&] {
        return PyDateTimeAPI->Time_FromTimeAndFold(b[0] & 0x7f, b[1], b[2], (b[3] << 16) | (b[4] << 8) | b[5], zone,
                                                   b[0] >> 7, PyDateTimeAPI->TimeType);
    });
}

// timedelta(days, seconds, microseconds): whole numbers, which the type
// itself normalises and checks (nothing of theirs is called)
nb::object make_timedelta(nb::handle args) {
    if (count(args) != 3) return {};
    for (Py_ssize_t i = 0; i < 3; ++i)
        if (!PyLong_CheckExact(arg(args, i).ptr())) return {};
    return kv::check(PyObject_Call((PyObject *)PyDateTimeAPI->DeltaType, args.ptr(), nullptr));
}

// timezone(offset) or timezone(offset, name), the offset checked within a day
nb::object make_timezone(nb::handle args) {
    const Py_ssize_t n = count(args);
    if (n < 1 || n > 2 || !PyDelta_CheckExact(arg(args, 0).ptr()) ||
        (n == 2 && !PyUnicode_CheckExact(arg(args, 1).ptr())))
        return {};
    return kv::check(n == 1 ? PyTimeZone_FromOffset(arg(args, 0).ptr())
                            : PyTimeZone_FromOffsetAndName(arg(args, 0).ptr(), arg(args, 1).ptr()));
}

// Decimal(text)
nb::object make_decimal(nb::handle args) {
    if (count(args) != 1 || !PyUnicode_CheckExact(arg(args, 0).ptr())) return {};
    return kv::check(PyObject_CallOneArg((PyObject *)g_decimal, arg(args, 0).ptr()));
}

} // namespace

nb::object make_plain(Callee callee, nb::handle args, const char *&written) {
    switch (callee) {
    case Callee::Complex: written = "two floats"; return make_complex(args);
    case Callee::Bytes: written = "nothing (the empty bytes)"; return make_bytes(args);
    case Callee::Bytearray: written = "bytes or nothing"; return make_bytearray(args);
    case Callee::Encode: written = "a text and the name latin1"; return make_encoded(args);
    case Callee::Date: written = "its state's 4 bytes"; return make_date(args);
    case Callee::DateTime: written = "its state's 10 bytes and a datetime.timezone"; return make_datetime(args);
    case Callee::Time: written = "its state's 6 bytes and a datetime.timezone"; return make_time(args);
    case Callee::TimeDelta:
        written = "three whole numbers (days, seconds, microseconds)";
        return make_timedelta(args);
    case Callee::TimeZone: written = "a datetime.timedelta and a text"; return make_timezone(args);
    case Callee::Decimal: written = "a text"; return make_decimal(args);
    default: written = ""; return {};
    }
}

// ------------------------------------------------------------ numpy values

namespace {

// numpy's type named by `text` (a plain type's name), or an empty object
// with `fault` saying what is wrong with the type ("the numpy type ...").
nb::object plain_dtype(const std::string &text, std::string &fault) {
    if (!kv::bundle::plain_dtype_text(text)) {
        fault = "the numpy type '" + text + "', which is no plain type's name";
        return {};
    }
    nb::object dtype;
    try {
        dtype = kv::check(PyObject_CallOneArg((PyObject *)g_np_dtype, nb::str(text.c_str()).ptr()));
    } catch (nb::python_error &e) {
        if (!kv::expected(e, {PyExc_TypeError, PyExc_ValueError})) throw;
        fault = "the numpy type '" + text + "', unknown to numpy";
        return {};
    }
    switch (kv::bundle::dtype_fit(dtype, true)) {
    case kv::bundle::DtypeFit::Plain:
        return dtype;
    case kv::bundle::DtypeFit::OtherOrder:
        fault = "the numpy type '" + text + "', in the other byte order than this machine's";
        return {};
    case kv::bundle::DtypeFit::ZeroMultiplier:
        fault = "the numpy type '" + text + "', whose unit has a zero multiplier (numpy cannot convert such a "
                "value to another unit: comparing it with a date ends the process)";
        return {};
    default:
        fault = "the numpy type '" + text + "', which is not a plain fixed-size type (a boolean, integer, "
                "float, complex number, datetime64, timedelta64, text or bytes)";
        return {};
    }
}

// A type of its own, named by `text` (a plain type's, checked), as
// numpy.dtype(text, align, copy=True) makes one for every call (numpy
// hands out one object for each builtin or generic type otherwise, and a
// copy of a type of another kind is that type itself).
nb::object own_copy(const std::string &text) {
    nb::object name = nb::str(text.c_str());
    return kv::check(PyObject_CallFunctionObjArgs((PyObject *)g_np_dtype, name.ptr(), Py_False, Py_True, nullptr));
}

// The name of a type numpy checked, as numpy writes it (its byte order left
// out): "f8", "M8[ns]", "U3".
std::string text_of(nb::handle dtype) {
    const std::string str = kv::bundle::describe(kv::getattr(dtype, KV_NAME("str")));
    return str.empty() ? str : str.substr(1);
}

// Whether a state of the file (`given`) is numpy's own (`own`): the same
// plain values (a text where numpy has ASCII bytes, as a Python 2 file
// writes them), nothing of the file compared by code of its own.
bool same_state(nb::handle given, nb::handle own) {
    if (own.is_none()) return given.is_none();
    if (PyTuple_CheckExact(own.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(own.ptr());
        if (!PyTuple_CheckExact(given.ptr()) || PyTuple_GET_SIZE(given.ptr()) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_state(PyTuple_GET_ITEM(given.ptr(), i), PyTuple_GET_ITEM(own.ptr(), i))) return false;
        return true;
    }
    nb::object value = nb::borrow(given);
    if (PyBytes_CheckExact(own.ptr()) && PyUnicode_CheckExact(given.ptr())) {
        // (numpy's own bytes are a few: a text of another length is not
        // encoded to be told apart)
        if (PyUnicode_GET_LENGTH(given.ptr()) != PyBytes_GET_SIZE(own.ptr())) return false;
        PyObject *ascii = PyUnicode_AsASCIIString(given.ptr());
        if (!ascii) {
            kv::clear_only({PyExc_UnicodeEncodeError});
            return false;
        }
        value = nb::steal(ascii);
    }
    if (Py_TYPE(value.ptr()) != Py_TYPE(own.ptr())) return false;
    if (!PyLong_CheckExact(own.ptr()) && !PyUnicode_CheckExact(own.ptr()) && !PyBytes_CheckExact(own.ptr()))
        return false;
    return kv::check_status(PyObject_RichCompareBool(value.ptr(), own.ptr(), Py_EQ));
}

// The unit a datetime64 or timedelta64 state gives, as text ("ns", "5m",
// "0s", "" for the generic unit), or false when it gives none readable;
// `odd` is then the unit's name, shown escaped (its first characters), when
// it is one of other characters than ASCII letters and digits (numpy writes
// "us", never "\xb5s").
bool state_unit(nb::handle state, std::string &unit, std::string &odd) {
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 9) return false;
    nb::handle meta = PyTuple_GET_ITEM(state.ptr(), 8);
    if (!PyTuple_CheckExact(meta.ptr()) || PyTuple_GET_SIZE(meta.ptr()) != 2) return false;
    nb::handle parts = PyTuple_GET_ITEM(meta.ptr(), 1);
    if (!PyTuple_CheckExact(parts.ptr()) || PyTuple_GET_SIZE(parts.ptr()) != 4) return false;
    nb::handle base = PyTuple_GET_ITEM(parts.ptr(), 0), count = PyTuple_GET_ITEM(parts.ptr(), 1);
    // (a unit's name is a few letters: what is longer is no name, and its
    // first characters tell it)
    constexpr Py_ssize_t SHOWN = 16;
    std::string name;
    bool plain = true, longer = false;
    if (PyBytes_CheckExact(base.ptr())) {
        longer = PyBytes_GET_SIZE(base.ptr()) > SHOWN;
        name.assign(PyBytes_AS_STRING(base.ptr()), (std::size_t)std::min(PyBytes_GET_SIZE(base.ptr()), SHOWN));
    } else if (PyUnicode_CheckExact(base.ptr()) && PyUnicode_IS_ASCII(base.ptr())) {
        longer = PyUnicode_GET_LENGTH(base.ptr()) > SHOWN;
        name.assign((const char *)PyUnicode_DATA(base.ptr()),
                    (std::size_t)std::min(PyUnicode_GET_LENGTH(base.ptr()), SHOWN));
    } else {
        plain = !PyUnicode_CheckExact(base.ptr());   // a text not ASCII is shown; anything else is no name
    }
    for (char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (!plain) {
        nb::object head = PyBytes_CheckExact(base.ptr())
                              ? kv::check(PyBytes_FromStringAndSize(name.data(), (Py_ssize_t)name.size()))
                              : kv::check(PyUnicode_Substring(base.ptr(), 0, SHOWN));
        odd = kv::bundle::describe(kv::check(PyObject_ASCII(head.ptr()))) + (longer ? "..." : "");
        return false;
    }
    if (longer || name.empty() || name.size() > 8 || !PyLong_CheckExact(count.ptr())) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || n < 0 || n > INT_MAX) return false;
    unit = name == "generic" ? "" : (n == 1 ? "" : std::to_string(n)) + name;
    return true;
}

} // namespace

NumpyTypes::Known &NumpyTypes::known(const std::string &text) {
    auto found = known_.find(text);
    if (found != known_.end()) return found->second;
    Known &k = known_[text];
    k.dtype = plain_dtype(text, k.fault);
    if (k.dtype.is_valid()) {
        k.state = kv::getitem(kv::call_method(k.dtype, KV_NAME("__reduce__")), nb::int_(2));
        nb::object size = kv::getattr(k.dtype, KV_NAME("itemsize"));
        k.itemsize = PyLong_AsLongLong(size.ptr());
        if (k.itemsize == -1 && PyErr_Occurred()) throw nb::python_error();
        const std::string kind = kv::bundle::describe(kv::getattr(k.dtype, KV_NAME("kind")));
        k.kind = kind.empty() ? 0 : kind[0];
    }
    return k;
}

nb::object NumpyTypes::dtype(nb::handle args) {
    const Py_ssize_t n = count(args);
    auto flag = [](nb::handle v) { return PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()); };
    if (n < 1 || n > 3 || (n > 1 && !flag(arg(args, 1))) || (n > 2 && !flag(arg(args, 2))))
        return refused("calls numpy.dtype with other arguments than a type's name and two flags");
    nb::handle text = arg(args, 0);
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) > 32)
        return refused("names a numpy type by " + shown(text) + ", which is no plain type's name");
    const std::string name((const char *)PyUnicode_DATA(text.ptr()), (std::size_t)PyUnicode_GET_LENGTH(text.ptr()));
    const Known &k = known(name);
    if (!k.fault.empty()) return refused("names " + k.fault);
    return own_copy(name);
}

nb::object NumpyTypes::given(nb::handle dtype, nb::handle state, std::string &fault) {
    const std::string text = text_of(dtype);
    Known &k = known(text);
    if (!k.fault.empty()) {
        fault = "gives the numpy type '" + text + "', " + k.fault + ", a state";
        return {};
    }
    std::string unit, odd;
    const bool readable = (k.kind == 'M' || k.kind == 'm') && state_unit(state, unit, odd);
    if (!odd.empty()) {
        fault = "gives the numpy type '" + text + "' a state naming the unit " + odd + ", which is no unit's name";
        return {};
    }
    std::string named = text;
    Known *to = &k;
    if (readable) {
        named = std::string(1, k.kind) + "8" + (unit.empty() ? "" : "[" + unit + "]");
        to = &known(named);
        if (!to->fault.empty()) {
            fault = "gives the numpy type '" + text + "' a state naming " + to->fault;
            return {};
        }
    }
    if (!same_state(state, to->state)) {
        fault = "gives the numpy type '" + text + "' a state ";
        // numpy's own state in the other byte order, as a machine of that
        // order pickles it (asked once for each type)
        if (!to->swapped.is_valid()) {
            nb::object other = kv::call_method(to->dtype, KV_NAME("newbyteorder"));
            to->swapped = kv::getitem(kv::call_method(other, KV_NAME("__reduce__")), nb::int_(2));
        }
        fault += same_state(state, to->swapped) ? "in the other byte order than this machine's"
                                                : "other than its own (another byte order, size, flags, fields or "
                                                  "sub-array)";
        return {};
    }
    // the same type: the one given, which numpy would leave as it is
    if (named == text) return nb::borrow(dtype);
    return own_copy(named);
}

nb::object NumpyTypes::scalar(nb::handle args) {
    if (count(args) != 2)
        return refused("calls numpy's scalar with " + std::to_string(count(args)) + " arguments, not a dtype and bytes");
    nb::handle dtype = arg(args, 0), data = arg(args, 1);
    if (is_refused(dtype.ptr())) return refused(refused_fault(dtype.ptr()));
    if (!PyObject_TypeCheck(dtype.ptr(), g_np_dtype))
        return refused("rebuilds a numpy number from " + shown(dtype) + " in place of a numpy type");
    if (!PyBytes_CheckExact(data.ptr()))
        return refused("rebuilds a numpy number from " + shown(data) + " in place of its bytes");
    const Known &k = known(text_of(dtype));
    if (!k.fault.empty()) return refused("rebuilds a numpy number of " + k.fault);
    if (PyBytes_GET_SIZE(data.ptr()) != k.itemsize)
        return refused("rebuilds a numpy number of the type '" + kv::bundle::describe(dtype) + "' from " +
                       std::to_string(PyBytes_GET_SIZE(data.ptr())) + " bytes, where its values take " +
                       std::to_string(k.itemsize));
    // a text's characters, in this machine's byte order: Unicode's
    if (k.kind == 'U') {
        const char *bytes = PyBytes_AS_STRING(data.ptr());
        for (long long at = 0; at + 4 <= k.itemsize; at += 4) {
            std::uint32_t c;
            std::memcpy(&c, bytes + at, 4);
            if (c > 0x10ffff) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%X", (unsigned)c);
                return refused("rebuilds a numpy text of the type '" + kv::bundle::describe(dtype) +
                               "' holding the character " + code + ", past Unicode's last (U+10FFFF)");
            }
        }
    }
    return kv::check(PyObject_CallFunctionObjArgs(g_np_scalar, dtype.ptr(), data.ptr(), nullptr));
}

// ------------------------------------------------------------ the module's types

namespace {

// numpy's rebuilding of a scalar, under numpy 2's module path or numpy 1's.
nb::object numpy_scalar() {
    nb::object multiarray;
    try {
        multiarray = nb::module_::import_("numpy._core.multiarray");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        multiarray = nb::module_::import_("numpy.core.multiarray");
    }
    return multiarray.attr("scalar");
}

} // namespace

void init_values(nb::module_ &m) {
    PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
    nb::class_<Global>(m, "_Global", "A global the instruments file named, until it is called.");
    nb::class_<Refused>(m, "_Refused", "A value of the instruments file refused where it was made.");
    g_global_type = (PyTypeObject *)kv::keep(m.attr("_Global"));
    g_refused_type = (PyTypeObject *)kv::keep(m.attr("_Refused"));
    g_timezone = Py_TYPE(PyDateTimeAPI->TimeZone_UTC);
    PyTypeObject *dates[] = {PyDateTimeAPI->DateTimeType, PyDateTimeAPI->DateType, PyDateTimeAPI->TimeType,
                             PyDateTimeAPI->DeltaType, g_timezone};
    std::copy(std::begin(dates), std::end(dates), g_date_types);
    g_ordered_dict = (PyTypeObject *)kv::keep(kv::import_attr("collections", "OrderedDict"));
    g_decimal = (PyTypeObject *)kv::keep(kv::import_attr("decimal", "Decimal"));
    g_np_dtype = (PyTypeObject *)kv::keep(kv::import_attr("numpy", "dtype"));
    g_np_generic = (PyTypeObject *)kv::keep(kv::import_attr("numpy", "generic"));
    g_np_scalar = kv::keep(numpy_scalar());
}

} // namespace korvat::data::contract_vault
