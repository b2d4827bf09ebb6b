// korvat.data.contract_vault: the instrument list of the bundle, the file
// instruments.pk, loaded once into a list of Instrument objects.
//
// Every record's order_book_id and type are texts (every query looks
// instruments up by them): a record whose id or type is missing or not a
// text is an error naming the file and the record's position. Two records
// of one id are both kept, in file order (the instrument queries then find
// the later one).
//
// The file comes from outside, so it is read with an unpickler that builds
// plain data only: dictionaries (collections.OrderedDict among them),
// lists, tuples, sets, texts, bytes and bytearrays, numbers (complex and
// decimal.Decimal among them), truth values, None, datetime.date /
// datetime / time / timedelta values and the time zones of a fixed offset
// (datetime.timezone), each built by its type's own checked constructor
// from exactly the arguments pickle writes for it (see "plain values"
// below), and numpy numbers, texts, bytes and dtypes of plain fixed-size
// types (named under the module path of numpy 1 or numpy 2), each rebuilt
// from checked parts once the file is loaded, never from a state the file
// gives (see "numpy values" below); a record holding any other numpy value
// (a datetime64 or timedelta64 in a unit of a zero multiplier among them)
// is an UnsafePickleError naming the file and the record's position. Any
// other global the file names (a class, a function) is refused before it
// is looked up, so loading the file can never run code it names; the
// refusal is an UnsafePickleError (a pickle.UnpicklingError) naming the
// file, as is a set made by a call of its type whose members hashing would
// walk past a bound (see "sets" below). Once loaded, every record is walked (see "the walk of the records"
// below) and refused by position, with the same error, when it holds
// anything but these values (a type or a stand-in the file places without
// calling it, a date whose state is out of range), or containers nested
// more than 100 levels deep; each record holds its own values (what a
// record shares with an earlier one, the record itself when the file lists
// it twice, is copied for it, within a bound on what the copies of the
// whole file hold). The file is read only when it is a regular
// file (links followed) of at most 256 MiB. Only a list holds records:
// a file of any other value is a TypeError naming the file. A record an
// Instrument cannot take is an error naming the file and the record's
// position.
//
// One source, though long: the stand-ins the unpickler hands out and the
// walk that resolves them once the file is loaded are one mechanism (their
// part types, refusals and checks shared), read together.
#include "support/data/bundle.hpp"
#include "support/data/stored_table.hpp"
#include "support/binding/kv.hpp"
#include "support/plain/pickle_scan.hpp"
#include "support/plain/regular_file.hpp"

#include <datetime.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

const char *MOD = "korvat.data.contract_vault";

[[noreturn]] void refuse_file(nb::handle path, const std::string &what) {
    nb::object error = kv::global(KV_NAME("UnsafePickleError"));
    std::string message = "refused to load " + kv::bundle::describe(path) + ": it " + what +
                          ", and an instruments file may hold plain data only (dicts, lists, tuples, sets, "
                          "texts, bytes, numbers, None, dates, times, time spans and fixed time zones, numpy "
                          "numbers and texts)";
    PyErr_SetObject(error.ptr(), nb::str(message.c_str()).ptr());
    throw nb::python_error();
}

[[noreturn]] void refuse(nb::handle unpickler, const std::string &what) {
    refuse_file(kv::getattr(unpickler, KV_NAME("_path")), what);
}

bool is(nb::handle text, const char *ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// A value of the file, for messages: a text as its ASCII repr, cut short,
// anything else by its type alone.
std::string shown(nb::handle v) {
    if (!PyUnicode_CheckExact(v.ptr())) return std::string("a ") + Py_TYPE(v.ptr())->tp_name;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
    nb::object head = kv::check(PyUnicode_Substring(v.ptr(), 0, 32));
    return "the text " + kv::bundle::describe(kv::check(PyObject_ASCII(head.ptr()))) + (n > 32 ? "..." : "");
}

// Pickle protocols 0 to 2 write bytes (a date's state among them) as a call
// of _codecs.encode(text, "latin1"); the file gets this stand-in for that
// call, which accepts nothing else.
nb::object latin1_bytes(nb::handle unpickler) {
    nb::object path = kv::getattr(unpickler, KV_NAME("_path"));
    return nb::cpp_function(
        [path](nb::handle text, nb::handle encoding) -> nb::object {
            if (!PyUnicode_CheckExact(text.ptr()) ||
                !(is(encoding, "latin1") || is(encoding, "latin-1")))
                refuse_file(path, "encodes bytes in a way plain data never does");
            return kv::check(PyUnicode_AsLatin1String(text.ptr()));
        },
        nb::name("encode"), nb::arg("text").none(), nb::arg("encoding").none());
}

// ------------------------------------------------------------ plain values
//
// Python's own values that pickle writes as a call of their type (or, for
// the empty bytes at protocols 0 to 2, of bytes()). The file gets, for each
// such type it names, a stand-in for the call that builds the value with
// the type's own checked constructor from exactly the arguments pickle
// writes for it, and refuses the file for any others: the type itself is
// never handed to the unpickler, so nothing the file names is called with
// arguments of its choosing (bytes(n) or bytearray(n) would set aside n
// bytes, a time built from its state takes minutes and seconds unchecked).
// What a stand-in makes is the plain value itself: it calls nothing, and a
// state given to it (BUILD) finds no __setstate__; an OrderedDict takes its
// items as a dictionary does (SETITEMS), or as Python 2 writes them, and a
// state as its attributes, as pickle writes them. A date or date-time whose
// state its constructor finds out of range is a placeholder until the walk
// of the records refuses the record that holds it.

PyTypeObject *g_timezone = nullptr;   // datetime.timezone
PyObject *g_ordered_dict = nullptr;   // collections.OrderedDict
PyObject *g_decimal = nullptr;        // decimal.Decimal

// The value made from the arguments `args` (a tuple) of a call of the
// type, or an empty object when they are not what pickle writes for it.
using MakePlain = nb::object (*)(nb::handle args);

nb::handle arg(nb::handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
Py_ssize_t count(nb::handle args) { return PyTuple_GET_SIZE(args.ptr()); }

// complex(real, imag)
nb::object make_complex(nb::handle args) {
    if (count(args) != 2 || !PyFloat_CheckExact(arg(args, 0).ptr()) || !PyFloat_CheckExact(arg(args, 1).ptr()))
        return {};
    return kv::check(
        PyComplex_FromDoubles(PyFloat_AS_DOUBLE(arg(args, 0).ptr()), PyFloat_AS_DOUBLE(arg(args, 1).ptr())));
}

// bytes(): the empty bytes at protocols 0 to 2 (other bytes are a call of
// _codecs.encode, above)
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

// A value whose state the file gives that its type's constructor finds out
// of range (a date of year 0): made in its place while the file loads, when
// the record that holds it is not known yet, and refused with that record
// by the walk over the loaded records (below), or with the file when no
// record holds it.
struct RefusedPart {
    std::string fault;   // what the record holds, for the refusal
};

PyTypeObject *g_refused_part = nullptr;

// The value `build` makes through a type's checked constructor from the
// state `state`, or the placeholder of a state out of range (the
// constructor's ValueError, whose text it keeps).
template <class Build>
nb::object checked_state(const char *type, nb::handle state, Build build) {
    try {
        return kv::check(build());
    } catch (nb::python_error &e) {
        if (!kv::expected(e, {PyExc_ValueError})) throw;
        RefusedPart part;
        part.fault = std::string("holds a ") + type + " whose pickled state " +
                     kv::bundle::describe(kv::check(PyObject_ASCII(state.ptr()))) + " is out of range (" +
                     kv::bundle::describe(kv::check(PyObject_Str(e.value().ptr()))) + ")";
        return nb::cast(std::move(part));
    }
}

// The `n` bytes of a date's, date-time's or time's state into `out`: bytes, or a
// text of `n` characters of Latin-1 (a Python 2 file's str, read as text),
// as the type's own constructor takes them; false for anything else.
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

// time(state) or time(state, timezone): the state's 6 bytes (or, from a
// Python 2 file, Latin-1 characters) are the hour (its top bit the fold),
// the minute, the second and the microsecond (3 bytes, the highest first),
// each checked by the constructor.
nb::object make_time(nb::handle args) {
    const Py_ssize_t n = count(args);
    unsigned char b[6];
    if (n < 1 || n > 2 || !state_bytes(arg(args, 0), b, 6) || (n == 2 && Py_TYPE(arg(args, 1).ptr()) != g_timezone))
        return {};
    PyObject *zone = n == 2 ? arg(args, 1).ptr() : Py_None;
    return kv::check(PyDateTimeAPI->Time_FromTimeAndFold(b[0] & 0x7f, b[1], b[2], (b[3] << 16) | (b[4] << 8) | b[5],
                                                         zone, b[0] >> 7, PyDateTimeAPI->TimeType));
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
    return kv::check(PyObject_CallOneArg(g_decimal, arg(args, 0).ptr()));
}

// OrderedDict(): empty, its items set by the file as a dictionary's are; or
// OrderedDict(items), as Python 2 pickles one: a list of its items, each a
// list (or a tuple) of a key and its value, set in turn as SETITEMS sets
// them (an unhashable key is no item pickle writes)
nb::object make_ordered_dict(nb::handle args) {
    if (count(args) > 1 || (count(args) == 1 && !PyList_CheckExact(arg(args, 0).ptr()))) return {};
    nb::object made = kv::check(PyObject_CallNoArgs(g_ordered_dict));
    if (count(args) == 0) return made;
    nb::handle items = arg(args, 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
        const bool list = PyList_CheckExact(pair.ptr()) && PyList_GET_SIZE(pair.ptr()) == 2;
        if (!list && !(PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)) return {};
        nb::object key = nb::borrow(list ? PyList_GET_ITEM(pair.ptr(), 0) : PyTuple_GET_ITEM(pair.ptr(), 0));
        nb::object value = nb::borrow(list ? PyList_GET_ITEM(pair.ptr(), 1) : PyTuple_GET_ITEM(pair.ptr(), 1));
        if (PyObject_SetItem(made.ptr(), key.ptr(), value.ptr()) < 0) {
            kv::clear_only({PyExc_TypeError});
            return {};
        }
    }
    return made;
}

struct PlainType {
    const char *module, *name;   // as the file names it ("builtins" also under Python 2's "__builtin__")
    const char *written;         // what pickle gives the call, for messages
    MakePlain make;
};

const PlainType PLAIN_TYPES[] = {
    {"builtins", "complex", "two floats", make_complex},
    {"builtins", "bytes", "nothing (the empty bytes)", make_bytes},
    {"builtins", "bytearray", "bytes or nothing", make_bytearray},
    {"datetime", "date", "its state's 4 bytes", make_date},
    {"datetime", "datetime", "its state's 10 bytes and a datetime.timezone", make_datetime},
    {"datetime", "time", "its state's 6 bytes and a datetime.timezone", make_time},
    {"datetime", "timedelta", "three whole numbers (days, seconds, microseconds)", make_timedelta},
    {"datetime", "timezone", "a datetime.timedelta and a text", make_timezone},
    {"decimal", "Decimal", "a text", make_decimal},
    {"collections", "OrderedDict",
     "nothing (its items follow), or a list of its items, each a key and its value (as Python 2 writes them)",
     make_ordered_dict},
};

void hashed_by_call(nb::handle path, nb::handle hashing, nb::handle values);

// The keys of the items an OrderedDict call is given (Python 2's form), as
// a tuple; what is no item is left to the call to refuse.
nb::object ordered_dict_keys(nb::handle args) {
    nb::object keys = kv::check(PyList_New(0));
    if (count(args) != 1 || !PyList_CheckExact(arg(args, 0).ptr())) return kv::check(PyList_AsTuple(keys.ptr()));
    nb::handle items = arg(args, 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        if (PyList_CheckExact(pair) && PyList_GET_SIZE(pair) == 2)
            kv::check_status(PyList_Append(keys.ptr(), PyList_GET_ITEM(pair, 0)));
        else if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
            kv::check_status(PyList_Append(keys.ptr(), PyTuple_GET_ITEM(pair, 0)));
    }
    return kv::check(PyList_AsTuple(keys.ptr()));
}

// The stand-in for the call of `type`, refusing the file (named by the
// unpickler) for arguments pickle does not write; the placeholder of a
// state out of range joins the unpickler's list of stand-ins. The keys an
// OrderedDict call sets are counted as a set's members are (below).
nb::object plain_call(nb::handle unpickler, const PlainType &type) {
    nb::object path = kv::getattr(unpickler, KV_NAME("_path"));
    nb::object parts = kv::getattr(unpickler, KV_NAME("_numpy_parts"));
    nb::object hashing = kv::getattr(unpickler, KV_NAME("_set_hashing"));
    const PlainType *t = &type;
    return nb::cpp_function(
        [path, parts, hashing, t](nb::args args) -> nb::object {
            if (t->make == make_ordered_dict) hashed_by_call(path, hashing, ordered_dict_keys(args));
            nb::object made = t->make(args);
            if (made.is_valid() && Py_TYPE(made.ptr()) == g_refused_part)
                kv::check_status(PyList_Append(parts.ptr(), made.ptr()));
            if (made.is_valid()) return made;
            std::string given;
            for (Py_ssize_t i = 0; i < count(args); ++i) given += (i ? ", " : "") + shown(arg(args, i));
            refuse_file(path, std::string("calls ") + t->module + "." + t->name + " with (" + given +
                                  "), where pickle gives it " + t->written);
        },
        nb::name(type.name));
}

// ------------------------------------------------------------------- sets
//
// Protocols 0 to 3 write a set or a frozenset as a call of its type with the
// list of its members. The file gets for each type a stand-in for that call
// that takes exactly that list (or nothing, the empty set) and checks every
// member before the set hashes it: hashing (and comparing) a tuple or a
// frozenset walks all it holds, recursing in C, so a member nested deeper
// than NESTING_LIMIT, tuples and frozensets counted together, or holding
// more than SIZE_LIMIT values as hashing walks it (a part held twice
// counted twice: a tuple that holds the one before it twice, 64 times over,
// is a few bytes of the file and 2**65 values) refuses the file. Each part
// is counted once within a call (it is immutable), so the check costs no
// more than the parts the file made; across the whole load, the values the
// calls hash are counted, and refuse the file past SIZE_LIMIT beside 8 for
// each byte of the file, so that one large member of many sets cannot
// hold the load either.

using kv::pickle_scan::NESTING_LIMIT;
using kv::pickle_scan::SIZE_LIMIT;

// The values the sets' calls of a file hashed, kept by its unpickler.
struct SetHashing {
    std::uint64_t hashed = 0;
    std::uint64_t limit = 0;   // SIZE_LIMIT and 8 for each byte of the file
};

// The members of one call, counted as hashing walks them; each tuple and
// frozenset is walked once, then known by its address (held by the call's
// members, immutable, and nothing runs Python code while they are counted).
class MemberCount {
public:
    explicit MemberCount(nb::handle path) : path_(path) {}

    // The values hashing walks through `member`, which refuses the file
    // past either bound.
    std::uint64_t member(PyObject *member) {
        int height;
        return count(member, 1, height);
    }

private:
    struct Counted {
        std::uint64_t size;
        int height;   // levels of tuples and frozensets from it down
    };

    std::uint64_t count(PyObject *obj, int level, int &height) {
        height = 0;
        PyTypeObject *type = Py_TYPE(obj);
        if (type != &PyTuple_Type && type != &PyFrozenSet_Type) return 1;
        auto found = counted_.find(obj);
        if (found != counted_.end()) {
            height = found->second.height;
            if (level + height - 1 > NESTING_LIMIT) too_deep();
            return found->second.size;
        }
        if (level > NESTING_LIMIT) too_deep();
        std::uint64_t size = 1;
        int deepest = 0;
        auto add = [&](PyObject *item) {
            int h;
            size += count(item, level + 1, h);
            deepest = std::max(deepest, h);
            if (size > SIZE_LIMIT) too_large();
        };
        if (type == &PyTuple_Type) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) add(PyTuple_GET_ITEM(obj, i));
        } else {
            nb::object it = kv::check(PyObject_GetIter(obj));
            while (PyObject *item = PyIter_Next(it.ptr())) {
                nb::object held = nb::steal(item);
                add(item);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
        height = deepest + 1;
        counted_.emplace(obj, Counted{size, height});
        return size;
    }

    [[noreturn]] void too_deep() {
        refuse_file(path_, "holds a set member (or an ordered dict's key) nested deeper than " + std::to_string(NESTING_LIMIT) +
                               " levels (tuples and frozensets counted together)");
    }

    [[noreturn]] void too_large() {
        refuse_file(path_, "holds a set member (or an ordered dict's key) that holds more than " + std::to_string(SIZE_LIMIT) +
                               " values as hashing walks it");
    }

    nb::handle path_;
    std::unordered_map<PyObject *, Counted> counted_;
};

// The stand-in for the call of set (or, `frozen`, of frozenset).
nb::object set_call(nb::handle unpickler, bool frozen) {
    nb::object path = kv::getattr(unpickler, KV_NAME("_path"));
    nb::object hashing = kv::getattr(unpickler, KV_NAME("_set_hashing"));
    const char *name = frozen ? "frozenset" : "set";
    return nb::cpp_function(
        [path, hashing, frozen, name](nb::args args) -> nb::object {
            if (count(args) == 0) return kv::check(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
            if (count(args) != 1 || !PyList_CheckExact(arg(args, 0).ptr())) {
                std::string given;
                for (Py_ssize_t i = 0; i < count(args); ++i) given += (i ? ", " : "") + shown(arg(args, i));
                refuse_file(path, std::string("calls builtins.") + name + " with (" + given +
                                      "), where pickle gives it the list of its members");
            }
            // the members as they are now, held while they are counted
            nb::object members = kv::check(PyList_AsTuple(arg(args, 0).ptr()));
            hashed_by_call(path, hashing, members);
            return kv::check(frozen ? PyFrozenSet_New(members.ptr()) : PySet_New(members.ptr()));
        },
        nb::name(name));
}

// The values of `values` (a tuple, which holds them while they are
// counted) that a call is about to hash, as a set's members or an
// OrderedDict's keys: each checked, and all added to the load's count.
void hashed_by_call(nb::handle path, nb::handle hashing, nb::handle values) {
    MemberCount counting(path);
    std::uint64_t walked = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.ptr()); ++i)
        walked += counting.member(PyTuple_GET_ITEM(values.ptr(), i));
    SetHashing &all = nb::cast<SetHashing &>(hashing);
    all.hashed += walked;
    if (all.hashed > all.limit)
        refuse_file(path, "has its sets and ordered dicts hash more than " + std::to_string(all.limit) +
                              " values in all (a file of its size may have them hash " +
                              std::to_string(SIZE_LIMIT) + " and 8 for each of its bytes)");
}

// ------------------------------------------------------------ numpy values
//
// numpy pickles a dtype as the call numpy.dtype(text, align, copy) followed
// by a state that BUILD hands to the dtype's __setstate__, and a number as
// the call multiarray.scalar(dtype, bytes). numpy applies whatever state it
// is given (a field of objects in a type whose flags say it holds none, a
// field far past the item), and a scalar made from such a type reads
// pointers or memory outside its bytes. So no numpy object is made from
// what the file gives: each call gives a stand-in keeping its checked
// parts, or why it was refused, and a state given to a stand-in is compared
// with the state numpy gives the checked type itself, never applied. Once
// the file is loaded, the walk of the records replaces each stand-in by the
// numpy value made from its parts, or refuses the record by position; a
// refused stand-in that no record holds refuses the file. numpy scalars
// have a __setstate__ of their own too, so BUILD on a number's stand-in
// refuses it.
// A number whose parts are sound when its call is read is made then, from
// the checked type, and kept by its stand-in, which hashes and compares as
// that number does: of two equal members of a set (or keys of a dict) the
// file gives, the one added first is kept, as pickle.load keeps it (a
// stand-in without a number is equal to itself alone). The walk takes that
// number, or makes it anew from the type in force when a state given to
// the type after the call changed it.
// A dtype is made by numpy from a type text (stored_table.hpp's
// plain_dtype_text), with a datetime's unit from its state, and judged as a
// column's is (dtype_fit: a plain fixed-size type in the machine's byte
// order, a datetime's unit of a multiplier of 1 or more), a fixed-size text
// or bytes type (numpy.str_, numpy.bytes_) taken too; a number from such a
// dtype and bytes of exactly its item size (a text's, characters of
// Unicode).

// numpy.dtype(text, align, copy): the type made from the text, or why not.
struct DtypePart {
    nb::object dtype;    // plain and native; unset once refused
    std::string text;    // the file's type text, for messages
    std::string fault;   // why it was refused, empty while sound
    static constexpr auto fields() { return kv::fields(kv::held(&DtypePart::dtype)); }
};

// multiarray.scalar(dtype, bytes): the file's arguments, checked when the
// call is read and again by the walk (after any state given to its dtype).
struct ScalarPart {
    nb::object dtype, data;   // the file's two arguments
    nb::object value;         // the number made when the call was read, if it could be: never changed after
    nb::object made_from;     // the numpy type `value` was made from
    nb::object walked;        // the number the walk gives the records, once made
    std::string fault;        // a fault of the call itself
    static constexpr auto fields() {
        return kv::fields(kv::held(&ScalarPart::dtype), kv::held(&ScalarPart::data), kv::held(&ScalarPart::value),
                          kv::held(&ScalarPart::made_from), kv::held(&ScalarPart::walked));
    }
};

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

// Made once by the module.
PyTypeObject *g_dtype_part = nullptr;
PyTypeObject *g_scalar_part = nullptr;
PyObject *g_np_dtype = nullptr;   // numpy.dtype
PyObject *g_np_scalar = nullptr;  // numpy's multiarray.scalar

// numpy's type named by `text` (a plain type's name), or an empty object
// with `fault` saying what is wrong with the type ("the numpy type ...").
nb::object plain_dtype(const std::string &text, std::string &fault) {
    if (!kv::bundle::plain_dtype_text(text)) {
        fault = "the numpy type '" + text + "', which is no plain type's name";
        return {};
    }
    nb::object dtype;
    try {
        dtype = kv::check(PyObject_CallOneArg(g_np_dtype, nb::str(text.c_str()).ptr()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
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

nb::object dtype_call(nb::handle parts, nb::args args) {
    DtypePart part;
    const std::size_t n = args.size();
    auto flag = [](nb::handle v) { return PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()); };
    if (n < 1 || n > 3 || (n > 1 && !flag(args[1])) || (n > 2 && !flag(args[2]))) {
        part.fault = "calls numpy.dtype with other arguments than a type's name and two flags";
    } else if (!PyUnicode_CheckExact(args[0].ptr()) || !PyUnicode_IS_ASCII(args[0].ptr()) ||
               PyUnicode_GET_LENGTH(args[0].ptr()) > 32) {
        part.fault = "names a numpy type by " + shown(args[0]) + ", which is no plain type's name";
    } else {
        part.text.assign((const char *)PyUnicode_DATA(args[0].ptr()), (std::size_t)PyUnicode_GET_LENGTH(args[0].ptr()));
        part.dtype = plain_dtype(part.text, part.fault);
        if (!part.fault.empty()) part.fault = "names " + part.fault;
    }
    nb::object made = nb::cast(std::move(part));
    kv::check_status(PyList_Append(parts.ptr(), made.ptr()));
    return made;
}

std::string scalar_fault(ScalarPart &part);

nb::object scalar_call(nb::handle parts, nb::args args) {
    ScalarPart part;
    if (args.size() != 2) {
        part.fault = "calls numpy's scalar with " + std::to_string(args.size()) + " arguments, not a dtype and bytes";
    } else {
        part.dtype = args[0];
        part.data = args[1];
        if (scalar_fault(part).empty()) {
            part.made_from = nb::cast<DtypePart &>(part.dtype).dtype;
            part.value = kv::check(
                PyObject_CallFunctionObjArgs(g_np_scalar, part.made_from.ptr(), part.data.ptr(), nullptr));
        }
    }
    nb::object made = nb::cast(std::move(part));
    kv::check_status(PyList_Append(parts.ptr(), made.ptr()));
    return made;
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
        PyObject *ascii = PyUnicode_AsASCIIString(given.ptr());
        if (!ascii) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
            PyErr_Clear();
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
// `odd` is then the unit's name, shown escaped, when it is one of other
// characters than ASCII letters and digits (numpy writes "us", never "\xb5s").
bool state_unit(nb::handle state, std::string &unit, std::string &odd) {
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 9) return false;
    nb::handle meta = PyTuple_GET_ITEM(state.ptr(), 8);
    if (!PyTuple_CheckExact(meta.ptr()) || PyTuple_GET_SIZE(meta.ptr()) != 2) return false;
    nb::handle parts = PyTuple_GET_ITEM(meta.ptr(), 1);
    if (!PyTuple_CheckExact(parts.ptr()) || PyTuple_GET_SIZE(parts.ptr()) != 4) return false;
    nb::handle base = PyTuple_GET_ITEM(parts.ptr(), 0), count = PyTuple_GET_ITEM(parts.ptr(), 1);
    std::string name;
    bool plain = true;
    if (PyBytes_CheckExact(base.ptr()))
        name.assign(PyBytes_AS_STRING(base.ptr()), (std::size_t)PyBytes_GET_SIZE(base.ptr()));
    else if (PyUnicode_CheckExact(base.ptr()) && PyUnicode_IS_ASCII(base.ptr()))
        name.assign((const char *)PyUnicode_DATA(base.ptr()), (std::size_t)PyUnicode_GET_LENGTH(base.ptr()));
    else
        plain = !PyUnicode_CheckExact(base.ptr());   // a text not ASCII is shown; anything else is no name
    for (char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (!plain) {
        odd = kv::bundle::describe(kv::check(PyObject_ASCII(base.ptr())));
        return false;
    }
    if (name.empty() || name.size() > 8 || !PyLong_CheckExact(count.ptr())) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || n < 0 || n > INT_MAX) return false;
    unit = name == "generic" ? "" : (n == 1 ? "" : std::to_string(n)) + name;
    return true;
}

// BUILD on a dtype: the state is checked against the one numpy gives the
// type itself (for a datetime64 or timedelta64, the type of the unit the
// state names), never applied; a state of any other type refuses it.
void dtype_setstate(nb::handle self, nb::handle state) {
    DtypePart &part = nb::cast<DtypePart &>(self);
    if (!part.fault.empty()) return;
    nb::object dtype = part.dtype;
    nb::object kind = kv::getattr(dtype, KV_NAME("kind"));
    std::string unit, odd;
    const bool datetime = kv::equal(kind, nb::str("M")) || kv::equal(kind, nb::str("m"));
    const bool readable = datetime && state_unit(state, unit, odd);
    if (!odd.empty()) {
        part.dtype.reset();
        part.fault = "gives the numpy type '" + part.text + "' a state naming the unit " + odd +
                     ", which is no unit's name";
        return;
    }
    if (readable) {
        std::string fault;
        const std::string text = kv::bundle::describe(kind) + "8" + (unit.empty() ? "" : "[" + unit + "]");
        dtype = plain_dtype(text, fault);
        if (!dtype.is_valid()) {
            part.dtype.reset();
            part.fault = "gives the numpy type '" + part.text + "' a state naming " + fault;
            return;
        }
    }
    nb::object own = kv::getitem(kv::call_method(dtype, KV_NAME("__reduce__")), nb::int_(2));
    if (!same_state(state, own)) {
        part.dtype.reset();
        part.fault = "gives the numpy type '" + part.text + "' a state ";
        // numpy's own state in the other byte order, as a machine of that
        // order pickles it
        nb::object other = kv::call_method(dtype, KV_NAME("newbyteorder"));
        nb::object swapped = kv::getitem(kv::call_method(other, KV_NAME("__reduce__")), nb::int_(2));
        part.fault += same_state(state, swapped) ? "in the other byte order than this machine's"
                                                 : "other than its own (another byte order, size, flags, fields or "
                                                   "sub-array)";
        return;
    }
    part.dtype = dtype;
}

void scalar_setstate(nb::handle self, nb::handle) {
    ScalarPart &part = nb::cast<ScalarPart &>(self);
    if (part.fault.empty()) part.fault = "gives a numpy number a state";
}

// A number's stand-in hashes and compares as the number made when its call
// was read (which never changes), or, without one, as itself alone. Nothing
// of the file runs: the number is numpy's, and what it is compared with is
// a value the unpickler made.
nb::object scalar_number(PyObject *self) {
    if (!nb::inst_ready(self)) return {};
    return nb::inst_ptr<ScalarPart>(self)->value;
}

Py_hash_t scalar_hash(PyObject *self) {
    nb::object number = scalar_number(self);
    return number.is_valid() ? PyObject_Hash(number.ptr()) : _Py_HashPointer(self);
}

PyObject *scalar_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    nb::object number = scalar_number(self);
    nb::object with = Py_TYPE(other) == g_scalar_part ? scalar_number(other) : nb::borrow(other);
    if (!number.is_valid() || !with.is_valid())
        return Py_NewRef((self == other) == (op == Py_EQ) ? Py_True : Py_False);
    return PyObject_RichCompare(number.ptr(), with.ptr(), op);
}

PyType_Slot scalar_slots[] = {
    {Py_tp_traverse, (void *)&kv::GcSlots<ScalarPart>::traverse},
    {Py_tp_clear, (void *)&kv::GcSlots<ScalarPart>::clear},
    {Py_tp_hash, (void *)&scalar_hash},
    {Py_tp_richcompare, (void *)&scalar_richcompare},
    {0, nullptr},
};

// Why the number of `part` cannot be made, or "".
std::string scalar_fault(ScalarPart &part) {
    if (!part.fault.empty()) return part.fault;
    if (Py_TYPE(part.dtype.ptr()) != g_dtype_part)
        return "rebuilds a numpy number from " + shown(part.dtype) + " in place of a numpy type";
    DtypePart &dtype = nb::cast<DtypePart &>(part.dtype);
    if (!dtype.fault.empty()) return dtype.fault;
    if (!PyBytes_CheckExact(part.data.ptr()))
        return "rebuilds a numpy number from " + shown(part.data) + " in place of its bytes";
    nb::object size = kv::getattr(dtype.dtype, KV_NAME("itemsize"));
    const long long itemsize = PyLong_AsLongLong(size.ptr());
    if (itemsize == -1 && PyErr_Occurred()) throw nb::python_error();
    if (PyBytes_GET_SIZE(part.data.ptr()) != itemsize)
        return "rebuilds a numpy number of the type '" + kv::bundle::describe(dtype.dtype) + "' from " +
               std::to_string(PyBytes_GET_SIZE(part.data.ptr())) + " bytes, where its values take " +
               std::to_string(itemsize);
    // a text's characters, in this machine's byte order: Unicode's
    if (kv::equal(kv::getattr(dtype.dtype, KV_NAME("kind")), nb::str("U"))) {
        const char *data = PyBytes_AS_STRING(part.data.ptr());
        for (long long at = 0; at + 4 <= itemsize; at += 4) {
            std::uint32_t c;
            std::memcpy(&c, data + at, 4);
            if (c > 0x10ffff) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%X", (unsigned)c);
                return "rebuilds a numpy text of the type '" + kv::bundle::describe(dtype.dtype) +
                       "' holding the character " + code + ", past Unicode's last (U+10FFFF)";
            }
        }
    }
    return {};
}

[[noreturn]] void refuse_record(const std::string &file, Py_ssize_t position, const std::string &what) {
    nb::object error = kv::global(KV_NAME("UnsafePickleError"));
    std::string message = "refused to load " + file + ": record " + std::to_string(position) +
                          " (counted from 0) " + what +
                          ", and an instruments file may hold plain data only (dicts, lists, tuples, sets, texts, "
                          "bytes, numbers, None, dates, times, time spans and fixed time zones, numpy numbers and "
                          "texts of plain types)";
    PyErr_SetObject(error.ptr(), nb::str(message.c_str()).ptr());
    throw nb::python_error();
}

// ------------------------------------------------ the walk of the records

// How deep a record's containers may nest, the record itself the first
// level: NESTING_LIMIT, the depth the scan of the stream allows a tuple, far
// within what the interpreter hashes, compares and prints recursively (and
// what the walk below recurses through in C).

// The copies made for records that share containers with earlier ones hold
// at most COPY_FACTOR times the items of the records as the file made them,
// beside COPY_FLOOR items any file may take: a small file that refers to
// one large container from each of many records would otherwise have it
// copied for each of them.
constexpr std::size_t COPY_FACTOR = 8;
constexpr std::size_t COPY_FLOOR = 1000000;

// The records of a loaded file, walked one after the other before any
// Instrument takes one. The walk
//   * lets through only values of the exact types the loader makes: the
//     containers (dict, list, tuple, set, frozenset, OrderedDict), texts,
//     bytes, bytearrays, numbers (complex and decimal.Decimal among them),
//     truth values, None, the datetime module's values and fixed time
//     zones, and the numpy values it makes itself; anything else (a type or
//     a function the file names and places as a value without calling it)
//     refuses the record, and so does an OrderedDict's attribute under a
//     name that stands in for the type's own (a special name, which copy and
//     pickle look up on the object itself, or a method's);
//   * replaces every stand-in by its numpy value, or refuses the record (a
//     date's placeholder refuses it too);
//   * refuses a record whose containers nest more than NESTING_LIMIT
//     levels deep;
//   * refuses a record that holds more than SIZE_LIMIT values as hashing,
//     comparing or printing walks it (see count, below): a value doubled
//     at every level through the memo is a file of a few hundred bytes;
//   * gives each record what it holds as its own: a container (or a
//     bytearray) that an earlier record holds too is copied, with every
//     mutable value within it, so that a change to one instrument's
//     attributes is never seen in another's (the file may list one record
//     twice); sharing within one record is kept as the file has it, and a
//     record whose copies would pass their bound (COPY_FACTOR) is refused.
// Lists, dictionaries (an OrderedDict's attributes among them) and sets are
// changed in place (a dictionary keeps its order), a tuple or frozenset that
// holds a changed value is made anew wherever it is held. Only the exact
// containers the unpickler builds are walked, and nothing the walk calls
// runs Python code.
//
// A container held once (by the one container it is in; the unpickler's
// memo is gone) is reached once, by the visit that walks it, so nothing is
// kept of it: a file of millions of small lists costs the walk nothing
// beside them. One held more often may be reached again, from another place
// or from within itself: it is kept, held, with what replaced it, how deep
// it nests and which record reached it first, so that it is walked once,
// every place of a record that holds it gets the same replacement (or the
// same copy), and its depth counts wherever it is reached. A container
// reached again from within itself adds no depth there (Python prints it as
// "[...]"); a tuple so reached (it holds a list or a dictionary, so it is
// never hashed) is given there a new tuple, filled once its own walk ends,
// so that every place holds the same tuple whether or not it changed.
class RecordWalk {
public:
    explicit RecordWalk(std::string file) : file_(std::move(file)) {}

    // `record` as its instrument takes it; `record` is held by the records
    // and by the caller.
    nb::object record(nb::handle record, Py_ssize_t position) {
        // the walk recurses at most NESTING_LIMIT levels, a few hundred bytes
        // each: within the margin of C stack this level leaves
        kv::RecursionLevel level(" while walking the records of the instruments file");
        position_ = position;
        copies_.clear();
        file_items(0);
        shared_ = false;
        tree_values_ = 1;
        int height = 0;
        nb::object walked = of(record, 1, 1, height);
        // a record whose every container is held once (most are) holds what
        // its walk counted; others are counted over
        if (shared_)
            count(walked);
        else if (tree_values_ > kv::pickle_scan::SIZE_LIMIT)
            too_many_values();
        return walked;
    }

    // Refuses the file for a stand-in of `parts` that no record holds and
    // whose value could not be made.
    void check_unheld(nb::handle parts) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
            nb::object part = nb::borrow(PyList_GET_ITEM(parts.ptr(), i));
            PyTypeObject *type = Py_TYPE(part.ptr());
            const std::string why = type == g_scalar_part   ? scalar_fault(nb::cast<ScalarPart &>(part))
                                    : type == g_dtype_part  ? nb::cast<DtypePart &>(part).fault
                                                            : nb::cast<RefusedPart &>(part).fault;
            if (!why.empty()) {
                nb::object error = kv::global(KV_NAME("UnsafePickleError"));
                std::string message = "refused to load " + file_ + ": it " + why +
                                      " (a value no record holds), and an instruments file may hold plain data only";
                PyErr_SetObject(error.ptr(), nb::str(message.c_str()).ptr());
                throw nb::python_error();
            }
        }
    }

private:
    // A container held more than once, kept while it may be reached again.
    struct Seen {
        nb::object from;        // the container
        nb::object to;          // what replaces it; unset while it is itself
        Py_ssize_t owner = 0;   // the record that reached it first
        int height = 0;         // levels of containers from it down, once walked
        bool open = true;       // being walked
    };
    using Memo = std::unordered_map<PyObject *, Seen>;

    // While a record's copy of what an earlier record holds is made.
    struct Copying {
        explicit Copying(bool &flag) : flag_(flag) { flag_ = true; }
        ~Copying() { flag_ = false; }
        bool &flag_;
    };

    // Immutable values that hold nothing the walk looks at.
    static bool plain(PyTypeObject *type) {
        return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
               type == Py_TYPE(Py_None) || type == &PyBytes_Type || type == PyDateTimeAPI->DateTimeType ||
               type == PyDateTimeAPI->DateType || type == &PyComplex_Type || type == (PyTypeObject *)g_decimal ||
               type == PyDateTimeAPI->TimeType || type == PyDateTimeAPI->DeltaType || type == g_timezone;
    }

    static bool container(PyTypeObject *type) {
        return type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PySet_Type ||
               type == &PyFrozenSet_Type || type == (PyTypeObject *)g_ordered_dict;
    }

    [[noreturn]] void too_deep() {
        refuse_record(file_, position_, "holds containers nested more than " + std::to_string(NESTING_LIMIT) +
                                            " levels deep (the record the first)");
    }

    // What replaces `obj`, at the level `depth` of the record; `held` is how
    // many references to it the walk itself holds beside those of the
    // containers it is in; `height` gets the levels of containers from it
    // down (0 for any other value).
    nb::object of(nb::handle obj, Py_ssize_t held, int depth, int &height) {
        height = 0;
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (plain(type)) return nb::borrow(obj);
        if (type != &PyByteArray_Type && !container(type)) return value(obj, type);
        if (Py_REFCNT(obj.ptr()) <= held + 1) return walk(obj, obj, type, depth, height, nullptr);
        auto found = seen_.find(obj.ptr());
        if (!copying_ && (found == seen_.end() || found->second.owner == position_))
            return memoised(seen_, obj, obj, type, depth, height);
        // held by an earlier record too (or within what it holds): copied
        // from what replaced it there
        nb::handle from = found != seen_.end() && found->second.to.is_valid() ? found->second.to : obj;
        if (copying_) return memoised(copies_, obj, from, type, depth, height);
        Copying copying(copying_);
        return memoised(copies_, obj, from, type, depth, height);
    }

    // A value other than plain data and containers: a stand-in's, a numpy
    // value the walk made, or none the file may hold.
    nb::object value(nb::handle obj, PyTypeObject *type) {
        if (type == g_scalar_part) return scalar(obj);
        if (type == g_dtype_part) {
            DtypePart &part = nb::cast<DtypePart &>(obj);
            if (!part.fault.empty()) refuse_record(file_, position_, part.fault);
            return made(part.dtype);
        }
        if (type == g_refused_part) refuse_record(file_, position_, nb::cast<RefusedPart &>(obj).fault);
        for (PyTypeObject *own : made_)
            if (type == own) return nb::borrow(obj);
        if (PyType_Check(obj.ptr()))
            refuse_record(file_, position_, std::string("holds the type ") + ((PyTypeObject *)obj.ptr())->tp_name +
                                                " itself, placed as a value without being called");
        refuse_record(file_, position_, std::string("holds a ") + type->tp_name +
                                            ", a callable the file names, placed as a value without being called");
    }

    // A numpy value made by the walk: values of its type are let through.
    nb::object made(nb::handle value) {
        PyTypeObject *type = Py_TYPE(value.ptr());
        if (std::find(made_.begin(), made_.end(), type) == made_.end()) made_.push_back(type);
        return nb::borrow(value);
    }

    // A number's stand-in: the number made when its call was read, unless
    // a state given to its type since refused or changed the type.
    nb::object scalar(nb::handle obj) {
        ScalarPart &part = nb::cast<ScalarPart &>(obj);
        if (part.walked.is_valid()) return part.walked;
        const std::string why = scalar_fault(part);
        if (!why.empty()) refuse_record(file_, position_, why);
        nb::object dtype = nb::cast<DtypePart &>(part.dtype).dtype;
        part.walked = part.value.is_valid() && part.made_from.is(dtype)
                          ? part.value
                          : kv::check(PyObject_CallFunctionObjArgs(g_np_scalar, dtype.ptr(), part.data.ptr(), nullptr));
        return made(part.walked);
    }

    // `obj` (held more than once), walked through `memo` from `from` (itself,
    // or what replaced it in an earlier record).
    nb::object memoised(Memo &memo, nb::handle obj, nb::handle from, PyTypeObject *type, int depth, int &height) {
        shared_ = true;
        auto found = memo.find(obj.ptr());
        if (found != memo.end()) return reached(found->second, type, depth, height);
        Seen &seen = memo[obj.ptr()];   // stays in place while the map grows
        seen.from = nb::borrow(obj);
        seen.owner = position_;
        nb::object to = walk(obj, from, type, depth, height, &seen);
        seen.open = false;
        seen.height = height;
        if (!to.is(obj)) seen.to = to;
        return to;
    }

    // A container reached again, at `depth`.
    nb::object reached(Seen &seen, PyTypeObject *type, int depth, int &height) {
        if (seen.open) {
            // from within itself: no deeper there
            if (type == &PyTuple_Type && !seen.to.is_valid())
                seen.to = kv::check(PyTuple_New(PyTuple_GET_SIZE(seen.from.ptr())));
            return seen.to.is_valid() ? seen.to : seen.from;
        }
        height = seen.height;
        if (depth + height - 1 > NESTING_LIMIT) too_deep();
        return seen.to.is_valid() ? seen.to : seen.from;
    }

    // The walk of `obj`, whose items are read from `from` (the same
    // container, or the one that replaced it); `seen` is its entry if it is
    // kept.
    nb::object walk(nb::handle obj, nb::handle from, PyTypeObject *type, int depth, int &height, Seen *seen) {
        if (type == &PyByteArray_Type) {
            if (!copying_) {
                file_items(items_of(from, type));
                return nb::borrow(obj);
            }
            copied(items_of(from, type));
            return kv::check(PyByteArray_FromObject(from.ptr()));
        }
        if (depth > NESTING_LIMIT) too_deep();
        if (!copying_) file_items(items_of(from, type));
        tree_values_ += (type == &PyDict_Type || type == (PyTypeObject *)g_ordered_dict ? 2 : 1) *
                        (std::uint64_t)items_of(from, type);
        if (type == &PyDict_Type) return dict(from, depth, height, seen);
        if (type == &PyList_Type) return list(from, depth, height, seen);
        if (type == (PyTypeObject *)g_ordered_dict) return ordered_dict(from, depth, height, seen);
        return others(from, type, depth, height, seen);
    }

    // What a container holds, as the copies' bound counts it (a bytearray's
    // bytes by eight).
    static std::size_t items_of(nb::handle obj, PyTypeObject *type) {
        if (type == &PyList_Type) return (std::size_t)PyList_GET_SIZE(obj.ptr());
        if (type == &PyTuple_Type) return (std::size_t)PyTuple_GET_SIZE(obj.ptr());
        if (type == &PySet_Type || type == &PyFrozenSet_Type) return (std::size_t)PySet_GET_SIZE(obj.ptr());
        if (type == &PyByteArray_Type) return (std::size_t)PyByteArray_GET_SIZE(obj.ptr()) / 8;
        return (std::size_t)PyDict_GET_SIZE(obj.ptr());   // a dict, an OrderedDict
    }

    // The items of a container of the records as the file made them.
    void file_items(std::size_t n) { file_items_ += n + 1; }

    // The items of a container copied for the record, refused past the
    // copies' bound.
    void copied(std::size_t n) {
        copied_items_ += n + 1;
        if (copied_items_ > COPY_FACTOR * file_items_ + COPY_FLOOR)
            refuse_record(file_, position_,
                          "shares so much with earlier records that the copies of what it shares would hold more "
                          "than " + std::to_string(COPY_FACTOR) + " times the items of the file's own records (" +
                          std::to_string(copied_items_) + " items)");
    }

    // A new container in place of `obj` while copying (kept as its
    // replacement at once, so that it holds itself where `obj` does), else
    // `obj` itself.
    nb::object target(nb::handle obj, nb::object made, std::size_t size, Seen *seen) {
        if (!copying_) return nb::borrow(obj);
        copied(size);
        if (seen) seen->to = made;
        return made;
    }

    nb::object list(nb::handle obj, int depth, int &height, Seen *seen) {
        nb::object to = target(obj, copying_ ? kv::check(PyList_New(0)) : nb::object(), items_of(obj, &PyList_Type),
                               seen);
        int deepest = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) {
            PyObject *raw = PyList_GET_ITEM(obj.ptr(), i);
            if (plain(Py_TYPE(raw))) {
                if (copying_) kv::check_status(PyList_Append(to.ptr(), raw));
                continue;
            }
            nb::object item = nb::borrow(raw);
            int h;
            nb::object value = of(item, 1, depth + 1, h);
            deepest = std::max(deepest, h);
            if (copying_)
                kv::check_status(PyList_Append(to.ptr(), value.ptr()));
            else if (!value.is(item) && i < PyList_GET_SIZE(obj.ptr()))
                PyList_SetItem(obj.ptr(), i, value.release().ptr());
        }
        height = deepest + 1;
        return to;
    }

    using Items = std::vector<std::pair<nb::object, nb::object>>;

    // The items of `items` walked at `depth`, each held by `items` (and its
    // container); whether any key, any value changed; `height` the deepest
    // item's and one.
    Items walked(const Items &items, int depth, int &height, bool &keys, bool &values) {
        Items out;
        out.reserve(items.size());
        int deepest = 0;
        for (auto &[k, v] : items) {
            int hk, hv;
            nb::object key = of(k, 1, depth + 1, hk);
            out.emplace_back(std::move(key), of(v, 1, depth + 1, hv));
            deepest = std::max(deepest, std::max(hk, hv));
            keys |= !out.back().first.is(k);
            values |= !out.back().second.is(v);
        }
        height = deepest + 1;
        return out;
    }

    // A dictionary: only its items that are not plain data alone are walked
    // (most of a record's values are texts and numbers), each held while it
    // is, as the interpreter's own iteration of a dictionary holds them;
    // what changed is set back once all are walked: a value under its key,
    // a key by making the dictionary over in its order.
    nb::object dict(nb::handle obj, int depth, int &height, Seen *seen) {
        nb::object to = target(obj, copying_ ? kv::check(PyDict_Copy(obj.ptr())) : nb::object(),
                               items_of(obj, &PyDict_Type), seen);
        struct Change {
            nb::object from, key, value;   // the key as found, and what replaces the item
        };
        std::vector<Change> changes;
        bool keys = false;
        int deepest = 0;
        const Py_ssize_t size = PyDict_GET_SIZE(obj.ptr());
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
            if (plain(Py_TYPE(key)) && plain(Py_TYPE(value))) continue;
            nb::object k = nb::borrow(key), v = nb::borrow(value);
            int hk, hv;
            nb::object new_key = of(k, 1, depth + 1, hk);
            nb::object new_value = of(v, 1, depth + 1, hv);
            deepest = std::max(deepest, std::max(hk, hv));
            if (PyDict_GET_SIZE(obj.ptr()) != size) kv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            keys |= !new_key.is(k);
            if (copying_ || !new_key.is(k) || !new_value.is(v))
                changes.push_back({std::move(k), std::move(new_key), std::move(new_value)});
        }
        height = deepest + 1;
        if (!keys) {
            for (auto &change : changes)
                kv::check_status(PyDict_SetItem(to.ptr(), change.key.ptr(), change.value.ptr()));
            return to;
        }
        Items all;
        all.reserve((std::size_t)size);
        std::size_t next = 0;
        pos = 0;
        while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
            if (next < changes.size() && key == changes[next].from.ptr()) {
                all.emplace_back(changes[next].key, changes[next].value);
                ++next;
            } else {
                all.emplace_back(nb::borrow(key), nb::borrow(value));
            }
        }
        if (next != changes.size()) kv::raise(PyExc_RuntimeError, "dictionary changed during iteration");
        PyDict_Clear(to.ptr());
        for (auto &[k, v] : all) kv::check_status(PyDict_SetItem(to.ptr(), k.ptr(), v.ptr()));
        return to;
    }

    // An OrderedDict: its items in its own order, set back through its own
    // slots (which keep that order), then its attributes, if a state gave
    // it any.
    nb::object ordered_dict(nb::handle obj, int depth, int &height, Seen *seen) {
        nb::object to = target(obj, copying_ ? kv::check(PyObject_CallNoArgs(g_ordered_dict)) : nb::object(),
                               items_of(obj, &PyDict_Type), seen);
        Items items;
        nb::object it = kv::check(PyObject_GetIter(obj.ptr()));
        while (PyObject *k = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(k);
            PyObject *value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
            if (!value) {
                if (PyErr_Occurred()) throw nb::python_error();
                kv::raise(PyExc_RuntimeError, "OrderedDict mutated during iteration");
            }
            items.emplace_back(key, nb::borrow(value));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        bool keys = false, values = false;
        Items made = walked(items, depth, height, keys, values);
        if (copying_) {
            for (auto &[k, v] : made) kv::check_status(PyObject_SetItem(to.ptr(), k.ptr(), v.ptr()));
        } else {
            if (keys)
                for (auto &[k, v] : items) kv::check_status(PyObject_DelItem(obj.ptr(), k.ptr()));
            if (keys || values)
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (keys || !made[i].second.is(items[i].second))
                        kv::check_status(PyObject_SetItem(obj.ptr(), made[i].first.ptr(), made[i].second.ptr()));
        }
        nb::object attributes = kv::instance_dict(obj);
        if (attributes.is_valid() && PyDict_GET_SIZE(attributes.ptr()) > 0) {
            check_attribute_names(attributes);
            ++tree_values_;   // they are a value of it
            int h;
            nb::object value = of(attributes, 1, depth + 1, h);
            height = std::max(height, h + 1);
            if (copying_ || !value.is(attributes))
                kv::check_status(PyObject_GenericSetDict(to.ptr(), value.ptr(), nullptr));
        }
        return to;
    }

    // An attribute under a special name (`__deepcopy__`), which copy and
    // pickle look up on the object itself, or under the name of one of the
    // type's own (a method) would change what the value does: refused.
    void check_attribute_names(nb::handle attributes) {
        Items names;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(attributes.ptr(), &pos, &key, &value)) names.emplace_back(nb::borrow(key), nb::object());
        for (auto &[name, unused] : names) {
            PyObject *n = name.ptr();
            if (!PyUnicode_CheckExact(n))
                refuse_record(file_, position_, "holds an OrderedDict given an attribute named by " + shown(name));
            const Py_ssize_t size = PyUnicode_GET_LENGTH(n);
            const bool special = size > 4 && PyUnicode_READ_CHAR(n, 0) == '_' && PyUnicode_READ_CHAR(n, 1) == '_' &&
                                 PyUnicode_READ_CHAR(n, size - 1) == '_' && PyUnicode_READ_CHAR(n, size - 2) == '_';
            if (special || kv::class_attr((PyTypeObject *)g_ordered_dict, n).is_valid())
                refuse_record(file_, position_,
                              "holds an OrderedDict given the attribute " +
                                  kv::bundle::describe(kv::check(PyObject_ASCII(n))) +
                                  ", which stands in for one of the type's own");
        }
    }

    // A tuple, a set or a frozenset: a new tuple or frozenset made only when
    // an item changed; a set changed in place (a copy made from the set
    // itself, its members' hashes kept), where only the members that
    // changed are taken out and what replaces them added.
    nb::object others(nb::handle obj, PyTypeObject *type, int depth, int &height, Seen *seen) {
        // a set's items are held by the tuple of them too
        const bool tuple = type == &PyTuple_Type;
        nb::object items = tuple ? nb::borrow(obj) : kv::check(PySequence_Tuple(obj.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        // a tuple's items, filled up to the item being walked, so that no
        // item is held by it before its visit
        nb::object rebuilt;
        Items changed;   // a set's members that changed, each with what replaces it
        int deepest = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *raw = PyTuple_GET_ITEM(items.ptr(), i);
            if (plain(Py_TYPE(raw))) {
                if (rebuilt.is_valid()) PyTuple_SET_ITEM(rebuilt.ptr(), i, Py_NewRef(raw));
                continue;
            }
            nb::object item = nb::borrow(raw);
            int h;
            nb::object value = of(item, tuple ? 1 : 2, depth + 1, h);
            deepest = std::max(deepest, h);
            if (!tuple) {
                if (!value.is(item)) changed.emplace_back(std::move(item), std::move(value));
                continue;
            }
            if (!rebuilt.is_valid()) {
                if (value.is(item)) continue;
                rebuilt = kv::check(PyTuple_New(n));
                for (Py_ssize_t j = 0; j < i; ++j)
                    PyTuple_SET_ITEM(rebuilt.ptr(), j, Py_NewRef(PyTuple_GET_ITEM(items.ptr(), j)));
            }
            PyTuple_SET_ITEM(rebuilt.ptr(), i, value.release().ptr());
        }
        height = deepest + 1;
        const bool given = tuple && seen && seen->to.is_valid();
        const bool differs = rebuilt.is_valid() || !changed.empty();
        if (copying_ && (type == &PySet_Type || differs || given)) copied((std::size_t)n);
        if (given) {
            // the tuple given where it was reached from within itself
            nb::handle final = rebuilt.is_valid() ? rebuilt : items;
            for (Py_ssize_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(seen->to.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(final.ptr(), i)));
            return seen->to;
        }
        if (tuple) return rebuilt.is_valid() ? rebuilt : nb::borrow(obj);
        if (!differs && !(copying_ && type == &PySet_Type)) return nb::borrow(obj);
        nb::object to = type == &PySet_Type && !copying_ ? nb::borrow(obj) : kv::check(PySet_New(obj.ptr()));
        // every member that changed out first: what replaces one may be
        // equal to another that changed
        for (auto &[member, value] : changed) kv::check_status(PySet_Discard(to.ptr(), member.ptr()));
        for (auto &[member, value] : changed) kv::check_status(PySet_Add(to.ptr(), value.ptr()));
        if (type == &PyFrozenSet_Type) return kv::check(PyFrozenSet_New(to.ptr()));
        return to;
    }

    // ------------------------------------------- the size of a walked record
    //
    // The values a walked record holds as hashing, comparing or printing it
    // walks them: every value 1 (a dictionary's keys and values each, an
    // OrderedDict's items and its attributes' dictionary, a set's members),
    // a container 1 beside what it holds, a part it shares counted each time
    // it is reached, and a container reached again from within itself 1
    // there (printing shows it as "[...]"). A record whose walk reached no
    // container held more than once is a tree, whose values the walk
    // counted as it went (tree_values_); any other is counted here, and
    // refused past SIZE_LIMIT, in steps proportional to what the record
    // holds, never to its paths:
    //   * a container reached from more than one place (held more than
    //     once: one held once is reached once) keeps its size once counted,
    //     so a value doubled at every level costs a step per level;
    //   * but not when it lies on a cycle through other containers (its
    //     count reached a container opened before it on the path, or itself
    //     from below one of its items): its size then depends on the path
    //     it is reached by (printing a set of lists that each hold all the
    //     others walks every path through them), so it is counted again
    //     wherever it is reached. A size kept is the same wherever the
    //     container is reached (no container open on a path to it can be
    //     reached from it), so the count is what printing counts; each step
    //     adds at least 1 to it, so a record costs at most SIZE_LIMIT steps;
    //   * the steps spent counting containers again are bounded for the
    //     whole file too (SIZE_LIMIT beside COPY_FACTOR times the items the
    //     walk met so far), so that a file of many records each holding
    //     such a set is refused as soon as they pass what it holds;
    //   * a path of more than NESTING_LIMIT containers is refused as the
    //     walk refuses one (a kept size keeps its height as well).
    // The count runs no Python code: the record holds only the exact
    // containers the walk lets through, read with the C API, and values that
    // hold nothing it looks at; its only object made is a set's iterator.
    // The record holds every container it reaches, so the keys of `marks_`,
    // compared and never read, name their containers for the whole count;
    // each container is held all the same while what it holds is counted.
    struct Mark {
        int open = 0;              // its depth while its count runs, else 0
        bool kept = false;         // `size` and `height` hold wherever it is reached
        std::uint64_t size = 0;
        int height = 0;
    };

    void count(nb::handle walked) {
        if (!container(Py_TYPE(walked.ptr()))) return;
        root_ = walked.ptr();
        root_mark_ = Mark();
        total_ = 0;
        again_ = false;
        std::uint64_t items = 0;
        if (__builtin_add_overflow((std::uint64_t)file_items_, (std::uint64_t)copied_items_, &items) ||
            __builtin_mul_overflow(items, (std::uint64_t)COPY_FACTOR, &items) ||
            __builtin_add_overflow(items, kv::pickle_scan::SIZE_LIMIT, &again_bound_))
            again_bound_ = UINT64_MAX;
        int low = INT_MAX;
        sized(walked, 1, 1, low);
        // (the buckets of a large map let go, not cleared for each record)
        if (marks_.bucket_count() > 1024)
            std::unordered_map<PyObject *, Mark>().swap(marks_);
        else
            marks_.clear();
    }

    // Counts `obj`, a container reached at `depth` and held `held` times by
    // the count beside the containers it is in; `low` is lowered to the
    // depth of any container opened before it that its count reaches; the
    // levels of containers from it down.
    int sized(nb::handle obj, Py_ssize_t held, int depth, int &low) {
        Mark *mark = nullptr;
        bool again = false;
        if (obj.ptr() == root_ || Py_REFCNT(obj.ptr()) > held + 1) {
            // (a node of the map stays in place as the map grows; most
            // records share nothing, and their own mark is kept apart)
            bool fresh = depth == 1;
            if (obj.ptr() == root_) {
                mark = &root_mark_;
            } else {
                auto at = marks_.try_emplace(obj.ptr());
                mark = &at.first->second;
                fresh = at.second;
            }
            if (!fresh) {
                if (mark->open) {
                    // from within itself: a cycle through more than the
                    // container this is an item of
                    tally(1);
                    if (mark->open != depth - 1) low = std::min(low, mark->open);
                    return 0;
                }
                if (mark->kept) {
                    if (depth + mark->height - 1 > NESTING_LIMIT) too_deep();
                    tally(mark->size);
                    return mark->height;
                }
                again = true;
            }
            mark->open = depth;
        }
        if (depth > NESTING_LIMIT) too_deep();
        const bool outer = again_;
        again_ = outer || again;
        const std::uint64_t before = total_;
        tally(1);
        int inner = INT_MAX, deepest = 0;
        // an item, of which the count holds `ours` references already
        auto item = [&](PyObject *raw, Py_ssize_t ours) {
            if (!container(Py_TYPE(raw))) {
                tally(1);
                return;
            }
            nb::object value = nb::borrow(raw);
            deepest = std::max(deepest, sized(value, ours + 1, depth + 1, inner));
        };
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (type == &PyList_Type) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i) item(PyList_GET_ITEM(obj.ptr(), i), 0);
        } else if (type == &PyTuple_Type) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj.ptr()); ++i) item(PyTuple_GET_ITEM(obj.ptr(), i), 0);
        } else if (type == &PySet_Type || type == &PyFrozenSet_Type) {
            nb::object it = kv::check(PyObject_GetIter(obj.ptr()));
            while (PyObject *member = PyIter_Next(it.ptr())) {
                nb::object held_member = nb::steal(member);
                item(member, 1);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        } else {
            // a dict or an OrderedDict (whose items a dict's storage holds)
            const Py_ssize_t size = PyDict_GET_SIZE(obj.ptr());
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            std::uint64_t plain_items = 0;   // (most of a record's values: counted at once)
            while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
                if (!container(Py_TYPE(key)) && !container(Py_TYPE(value))) {
                    ++plain_items;
                    continue;
                }
                nb::object k = nb::borrow(key), v = nb::borrow(value);
                item(key, 1);
                item(value, 1);
                if (PyDict_GET_SIZE(obj.ptr()) != size)
                    kv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
            tally(2 * plain_items, plain_items);
            if (type == (PyTypeObject *)g_ordered_dict) {
                nb::object attributes = kv::instance_dict(obj);
                if (attributes.is_valid() && PyDict_GET_SIZE(attributes.ptr()) > 0)
                    deepest = std::max(deepest, sized(attributes, 1, depth + 1, inner));
            }
        }
        again_ = outer;
        if (mark) {
            mark->open = 0;
            if (inner > depth) {
                mark->kept = true;
                mark->size = total_ - before;
                mark->height = deepest + 1;
            }
        }
        low = std::min(low, inner);
        return deepest + 1;
    }

    [[noreturn]] void too_many_values() {
        refuse_record(file_, position_,
                      "holds more than " + std::to_string(kv::pickle_scan::SIZE_LIMIT) + " values as printing or "
                      "comparing walks it (a part it shares counted each time it is reached)");
    }

    // `n` more values of the record, counted in `steps` steps (saturating),
    // refused past the bounds.
    void tally(std::uint64_t n, std::uint64_t steps = 1) {
        total_ = n > UINT64_MAX - total_ ? UINT64_MAX : total_ + n;
        if (total_ > kv::pickle_scan::SIZE_LIMIT) too_many_values();
        if (!again_) return;
        steps_again_ = steps > UINT64_MAX - steps_again_ ? UINT64_MAX : steps_again_ + steps;
        if (steps_again_ > again_bound_)
            refuse_record(file_, position_,
                          "holds containers that reach one another in more ways than the file's own items "
                          "justify (printing or comparing the records so far walks more than " +
                          std::to_string(again_bound_) + " values again through them)");
    }

    std::string file_;
    Py_ssize_t position_ = 0;
    bool copying_ = false;
    std::size_t file_items_ = 0;        // the items of the records as the file made them
    std::size_t copied_items_ = 0;      // the items of the copies made for later records
    Memo seen_;                         // the whole walk's
    Memo copies_;                       // the record's copies of what earlier records hold
    std::vector<PyTypeObject *> made_;  // the types of the numpy values made
    bool shared_ = false;               // the walk of the record reached a container held more than once
    std::uint64_t tree_values_ = 0;     // the record and the values of the containers it walked
    std::unordered_map<PyObject *, Mark> marks_;   // the containers of the record being counted
    PyObject *root_ = nullptr;          // that record
    Mark root_mark_;                    // and its mark
    std::uint64_t total_ = 0;           // its count so far
    bool again_ = false;                // while a container is counted again
    std::uint64_t steps_again_ = 0;     // the file's steps counting containers again
    std::uint64_t again_bound_ = 0;     // their bound, by the items walked so far
};

// Only the two set types, the plain values' types (the dates' among them),
// numpy's scalar and dtype (and the encoding of bytes) may be named by the
// file, each given as its stand-in.
nb::object find_class(nb::handle self, nb::handle module, nb::handle name) {
    if (is(module, "_codecs") && is(name, "encode")) return latin1_bytes(self);
    // Protocols 0 to 3 write sets as calls of their types; later ones build
    // them without naming anything.
    const bool builtins = is(module, "builtins") || is(module, "__builtin__");
    if (builtins) {
        if (is(name, "set")) return set_call(self, false);
        if (is(name, "frozenset")) return set_call(self, true);
    }
    for (const PlainType &type : PLAIN_TYPES)
        if ((is(module, type.module) || (builtins && std::strcmp(type.module, "builtins") == 0)) &&
            is(name, type.name))
            return plain_call(self, type);
    // numpy's two calls, each giving a stand-in (above); numpy 1 files name
    // them under numpy.core.
    const bool multiarray = is(module, "numpy._core.multiarray") || is(module, "numpy.core.multiarray");
    const bool scalar = multiarray && is(name, "scalar");
    if (scalar || ((multiarray || is(module, "numpy")) && is(name, "dtype"))) {
        nb::object parts = kv::getattr(self, KV_NAME("_numpy_parts"));
        if (scalar)
            return nb::cpp_function([parts](nb::args args) { return scalar_call(parts, args); }, nb::name("scalar"));
        return nb::cpp_function([parts](nb::args args) { return dtype_call(parts, args); }, nb::name("dtype"));
    }
    std::string global = kv::bundle::describe(module) + "." + kv::bundle::describe(name);
    refuse(self, "names the global " + global);
}

nb::object persistent_load(nb::handle self, nb::handle) {
    refuse(self, "refers to a persistent object");
}

// The largest instruments file read: a record takes well under a kilobyte.
constexpr std::uint64_t INSTRUMENTS_LIMIT = 256u << 20;

// The bytes of an instruments file, read once into memory of their own and
// handed to the unpickler as a file: read, readinto, readline and peek of a
// binary file, as the unpickler reads one. The bytes never change once
// read, so the unpickler reads exactly what was scanned; what it has read
// is given back to the system page by page as it goes, so that loading
// holds no more than what the file makes beside a page of the file.
class ScannedBytes {
public:
    ScannedBytes() = default;
    ScannedBytes(ScannedBytes &&other) noexcept
        : base_(std::exchange(other.base_, nullptr)), mapped_(std::exchange(other.mapped_, 0)), page_(other.page_),
          size_(std::exchange(other.size_, 0)), pos_(std::exchange(other.pos_, 0)),
          released_(std::exchange(other.released_, 0)) {}
    ScannedBytes(const ScannedBytes &) = delete;
    ScannedBytes &operator=(const ScannedBytes &) = delete;
    ScannedBytes &operator=(ScannedBytes &&) = delete;
    ~ScannedBytes() {
        if (base_) ::munmap(base_, mapped_);
    }

    // Read `size` bytes (fewer when the file has fewer) of the descriptor
    // `fd` from its start, the interpreter's lock released.
    void fill(int fd, std::size_t size) {
        const long page = ::sysconf(_SC_PAGESIZE);
        page_ = page > 0 ? (std::size_t)page : 4096;
        mapped_ = std::max<std::size_t>(page_, (size + page_ - 1) / page_ * page_);
        void *p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            mapped_ = 0;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        base_ = static_cast<unsigned char *>(p);
        int error = 0;
        long long got;
        {
            nb::gil_scoped_release released;
            got = kv::files::read_at(fd, 0, base_, size, error);
        }
        if (got < 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        size_ = (std::size_t)got;
    }

    const unsigned char *data() const { return base_; }
    std::size_t size() const { return size_; }

    // The next `n` bytes (all that are left when `n` is negative or past
    // them), taken.
    nb::object read(Py_ssize_t n) {
        const std::size_t k = ahead(n);
        nb::object out = kv::check(PyBytes_FromStringAndSize((const char *)base_ + pos_, (Py_ssize_t)k));
        advance(k);
        return out;
    }

    // The next bytes into the writable buffer `into`, taken; how many.
    std::size_t readinto(nb::handle into) {
        Py_buffer view;
        if (PyObject_GetBuffer(into.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
        const std::size_t k = ahead(view.len);
        std::memcpy(view.buf, base_ + pos_, k);
        PyBuffer_Release(&view);
        advance(k);
        return k;
    }

    // The next line, up to its newline (given) or the end, taken.
    nb::object readline(Py_ssize_t limit) {
        const std::size_t left = ahead(limit);
        const void *newline = std::memchr(base_ + pos_, '\n', left);
        return read(newline ? (Py_ssize_t)((const unsigned char *)newline - (base_ + pos_) + 1) : (Py_ssize_t)left);
    }

    // The next bytes, at least `n` of them when there are, not taken.
    nb::object peek(Py_ssize_t n) {
        const std::size_t k = ahead(n <= 0 ? 1 : n);
        return kv::check(PyBytes_FromStringAndSize((const char *)base_ + pos_, (Py_ssize_t)k));
    }

private:
    std::size_t ahead(Py_ssize_t n) const {
        const std::size_t left = size_ - pos_;
        return n < 0 || (std::size_t)n > left ? left : (std::size_t)n;
    }

    void advance(std::size_t k) {
        pos_ += k;
        const std::size_t whole = pos_ / page_ * page_;
        if (whole > released_) {
            // memory of its own, never shared: giving it back cannot fail
            // but for arguments, which these are not
            ::madvise(base_ + released_, whole - released_, MADV_DONTNEED);
            released_ = whole;
        }
    }

    unsigned char *base_ = nullptr;
    std::size_t mapped_ = 0, page_ = 4096, size_ = 0, pos_ = 0, released_ = 0;
};

// The open instruments `file` (at `f`), read once and scanned before any
// unpickler reads it (support/plain/pickle_scan.hpp): a file whose pickle
// the scan cannot follow to its STOP is refused here (a
// pickle.UnpicklingError saying why, the file named in a note as for the
// unpickler's own errors: cut short, a length past its end, a memo index
// past what was read, ...), one that holds a tuple or frozenset nested
// deeper than the nesting limit or walking more values than the size limit,
// or that asks for more hashing of keys and members than its size allows,
// is an UnsafePickleError naming the file and the record.
// The unpickler is given those very bytes (as many as the file held when
// opened, at most the limit) as a file.
nb::object scanned_stream(nb::handle file, nb::handle f) {
    const int fd = PyObject_AsFileDescriptor(file.ptr());
    if (fd < 0) throw nb::python_error();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    const std::uint64_t size = std::min<std::uint64_t>((std::uint64_t)st.st_size, INSTRUMENTS_LIMIT);
    nb::object stream = nb::cast(ScannedBytes());
    ScannedBytes &bytes = nb::cast<ScannedBytes &>(stream);
    bytes.fill(fd, (std::size_t)size);
    kv::pickle_scan::Found found;
    {
        // the bytes, held by `stream`, never change
        nb::gil_scoped_release released;
        found = kv::pickle_scan::scan(bytes.data(), bytes.size());
    }
    using kv::pickle_scan::Fault;
    if (found.fault == Fault::TooDeep || found.fault == Fault::TooLarge || found.fault == Fault::TooMuchHashing) {
        const std::string where = found.record >= 0
                                      ? "record " + std::to_string(found.record) + " (counted from 0)"
                                      : std::string("it");
        const char *why = found.fault == Fault::TooDeep
                              ? ", and no value of an instruments file may be nested deeper (hashing or printing "
                                "such a value can end the process)"
                          : found.fault == Fault::TooLarge
                              ? ", and no value of an instruments file may hold more (hashing, comparing or printing "
                                "such a value would not end)"
                              : " (the load would not end)";
        nb::object error = kv::global(KV_NAME("UnsafePickleError"));
        const std::string message = "refused to load " + kv::bundle::describe(f) + ": " + where + " " +
                                    found.what() + why;
        PyErr_SetObject(error.ptr(), nb::str(message.c_str()).ptr());
        throw nb::python_error();
    }
    if (!found.ok()) {
        // the file's own fault, as the unpickler's are: named in a note
        nb::object error = kv::global(KV_NAME("pickle")).attr("UnpicklingError");
        PyErr_SetObject(error.ptr(), nb::str(("the instruments file " + found.what()).c_str()).ptr());
        nb::python_error e;
        kv::add_note(e, "while reading the instruments file " + kv::bundle::describe(f));
        throw e;
    }
    return stream;
}

// Load the one object of the file at `f` (a regular file, else an error
// naming it at once), closing the file in every case; `parts` gets the
// list of the stand-ins of numpy values made.
nb::object load_plain(nb::handle f, nb::list &parts) {
    nb::object opened = kv::bundle::open_regular(f, INSTRUMENTS_LIMIT, "the instruments file");
    return kv::with_context(opened, [&](nb::handle file) {
        nb::object stream = scanned_stream(file, f);
        nb::object unpickler = kv::global(KV_NAME("_PlainDataUnpickler"))(stream);
        kv::setattr(unpickler, KV_NAME("_path"), f);
        kv::setattr(unpickler, KV_NAME("_numpy_parts"), parts);
        const std::uint64_t bytes = nb::cast<ScannedBytes &>(stream).size();
        kv::setattr(unpickler, KV_NAME("_set_hashing"), nb::cast(SetHashing{0, SIZE_LIMIT + 8 * bytes}));
        nb::object loaded;
        try {
            loaded = unpickler.attr("load")();
        } catch (nb::python_error &e) {
            // The file's own fault (truncated, not a pickle): the error keeps
            // its type and gains the file's name.
            if (!e.matches(kv::global(KV_NAME("UnsafePickleError"))))
                kv::add_note(e, "while reading the instruments file " + kv::bundle::describe(f));
            throw;
        }
        // The unpickler outlives the call, until the collector finds it (its
        // persistent_load holds it): its memo, which holds everything the
        // file made, is let go now, so that what the records hold is held
        // by them alone (the rebuilding walk keeps nothing of a container
        // held once).
        kv::setattr(unpickler, KV_NAME("memo"), nb::dict());
        return loaded;
    });
}

// A record that is a dictionary holds its id and type as texts (the
// queries look instruments up by them and read the id's last characters),
// or ValueError naming the file and the record. Anything else is left to
// Instrument, which refuses what it cannot take.
void check_record(nb::handle record, Py_ssize_t position, const std::string &file) {
    if (!PyDict_Check(record.ptr())) return;
    for (PyObject *key : {KV_NAME("order_book_id"), KV_NAME("type")}) {
        nb::object value = kv::find_item(record, key);
        if (value.is_valid() && PyUnicode_Check(value.ptr())) continue;
        kv::raise(PyExc_ValueError,
                  file + ": record " + std::to_string(position) + " (counted from 0) " +
                      (value.is_valid() ? "holds the " + kv::bundle::describe(key) + " " +
                                              kv::bundle::describe(nb::repr(value)) + " (" +
                                              Py_TYPE(value.ptr())->tp_name + "), not a text"
                                        : "has no " + kv::bundle::describe(key)) +
                      ": every instrument's order_book_id and type are texts");
    }
}

void contract_init(nb::handle self, nb::handle f) {
    nb::list parts;
    nb::object records = load_plain(f, parts);
    nb::object instrument = kv::global(KV_NAME("Instrument"));
    const std::string file = kv::bundle::describe(f);
    nb::object it;
    try {
        // only a list holds records: any other value (an empty dict, set or
        // tuple among them) is no list of instruments
        if (!PyList_CheckExact(records.ptr()))
            kv::raise(PyExc_TypeError, std::string("the instruments file holds a ") + Py_TYPE(records.ptr())->tp_name +
                                           ", not a list");
        it = kv::check(PyObject_GetIter(records.ptr()));
    } catch (nb::python_error &e) {
        kv::add_note(e, "the instruments file " + file + " holds no list of records");
        throw;
    }
    // Every record is walked before an Instrument takes any (an Instrument
    // converts the dates of its record in place, which a copy made for a
    // later record would take over).
    std::vector<nb::object> walked;
    {
        RecordWalk walk(file);
        for (Py_ssize_t position = 0;; ++position) {
            try {
                PyObject *item = PyIter_Next(it.ptr());
                if (!item) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    break;
                }
                nb::object record = nb::steal(item);
                walked.push_back(walk.record(record, position));
            } catch (nb::python_error &e) {
                if (e.matches(kv::global(KV_NAME("UnsafePickleError")))) throw;   // names the record itself
                kv::add_note(e, "while reading record " + std::to_string(position) + " (counted from 0) of the "
                                "instruments file " + file);
                throw;
            }
        }
        walk.check_unheld(parts);
    }
    nb::list instruments;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const auto position = (Py_ssize_t)i;
        check_record(walked[i], position, file);
        try {
            instruments.append(instrument(walked[i]));
        } catch (nb::python_error &e) {
            kv::add_note(e, "while reading record " + std::to_string(position) + " (counted from 0) of the "
                            "instruments file " + file);
            throw;
        }
    }
    kv::setattr(self, KV_NAME("_instruments"), instruments);
}

nb::object get_all_instruments(nb::handle self) {
    return kv::getattr(self, KV_NAME("_instruments"));
}

void register_contract_vault(nb::module_ &m) {
    nb::object unpickling_error = kv::global(KV_NAME("pickle")).attr("UnpicklingError");
    nb::object unsafe = kv::make_class(kv::type_meta(), "UnsafePickleError", nb::make_tuple(unpickling_error),
                                       MOD, {},
                                       "An instruments file that names something other than "
                                       "plain data; refused before anything it names is loaded.");
    m.attr("UnsafePickleError") = unsafe;

    nb::class_<DtypePart>(m, "_DtypePart", nb::type_slots(kv::GcSlots<DtypePart>::slots))
        .def("__setstate__", &dtype_setstate);
    nb::class_<ScalarPart>(m, "_ScalarPart", nb::type_slots(scalar_slots))
        .def("__setstate__", &scalar_setstate);
    nb::class_<RefusedPart>(m, "_RefusedPart");
    nb::class_<SetHashing>(m, "_SetHashing");
    nb::class_<ScannedBytes>(m, "_ScannedBytes")
        .def("read", &ScannedBytes::read, nb::arg("size") = -1)
        .def("readinto", &ScannedBytes::readinto, nb::arg("buffer"))
        .def("readline", &ScannedBytes::readline, nb::arg("size") = -1)
        .def("peek", &ScannedBytes::peek, nb::arg("size") = 0);
    g_dtype_part = (PyTypeObject *)kv::keep(m.attr("_DtypePart"));
    g_refused_part = (PyTypeObject *)kv::keep(m.attr("_RefusedPart"));
    g_scalar_part = (PyTypeObject *)kv::keep(m.attr("_ScalarPart"));
    g_np_dtype = kv::keep(kv::import_attr("numpy", "dtype"));
    g_np_scalar = kv::keep(numpy_scalar());
    g_timezone = Py_TYPE(PyDateTimeAPI->TimeZone_UTC);
    g_ordered_dict = kv::keep(kv::import_attr("collections", "OrderedDict"));
    g_decimal = kv::keep(kv::import_attr("decimal", "Decimal"));

    nb::object unpickler_base = kv::global(KV_NAME("pickle")).attr("Unpickler");
    m.attr("_PlainDataUnpickler") = kv::declare_class(
        kv::type_meta(), "_PlainDataUnpickler", nb::make_tuple(unpickler_base), MOD,
        "An unpickler that builds plain data only.", {
            kv::def("find_class", &find_class, nb::arg("module").none(), nb::arg("name").none()),
            kv::def("persistent_load", &persistent_load, nb::arg("pid").none()),
        });

    m.attr("ContractVault") = kv::declare_class("ContractVault", MOD,
        "The instruments of the bundle, one Instrument per record of instruments.pk.", {
        kv::def("__init__", &contract_init, nb::arg("f").none()),
        kv::def("get_all_instruments", &get_all_instruments,
                "The store's list of instruments, in file order (not a copy)."),
    });
}

} // namespace

KV_MODULE(contract_vault, m) {
    PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
    kv::bind_module(m, "pickle");
    kv::bind_from(m, "korvat.model.instrument", {"Instrument"});
    register_contract_vault(m);
}
