// What the sources of korvat.data.contract_vault share:
//   * contract_vault.cpp: the store (the file opened and read once, its
//     records walked, an Instrument made of each) and the module body;
//   * contract_vault/reader.cpp: the reader of the file's pickle, which
//     makes plain data only, every step counted in the load's account;
//   * contract_vault/values.cpp: the values pickle writes as calls of their
//     types (dates, decimals, numpy numbers and types, ...), each made by
//     its type's checked constructor from the arguments pickle writes for
//     it, and the placeholders of values refused where they were made;
//   * contract_vault/walk.cpp: the walk of the loaded records, which
//     refuses a record by position and gives each record its own values.
//
// The account (below) is the one bound on a load: the work and the memory
// of loading a file are in proportion to the file, and a file is refused
// only when loading it would really pass that bound.
#pragma once

#include "support/binding/kv.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace korvat::data::contract_vault {

// How deep any value of an instruments file may be nested: a record's
// containers, the record the first level, and tuples and frozensets nested
// in one another (hashing or comparing them recurses in C, with no limit of
// its own), well within what the interpreter hashes, compares, prints and
// deep-copies, each of which takes a C call per level.
inline constexpr int NESTING_LIMIT = 100;

// ------------------------------------------------------------ the account
//
// What a load spends, in units of about what making a byte of a value
// takes (a nanosecond or so): a byte of a value made (a container's items
// as it grows, what a call makes, the reader's and the walk's own records
// of what they met) is a unit, a step of work (an opcode read, a value
// hashed or compared as a key or a member, an item walked or copied) STEP
// units. A hash costs what hashing really walks: an int its digits beside
// (its hash is never kept), a tuple the hashes of its items, each time; a
// text, a frozenset, a decimal or a date keep theirs, and what making their
// hash walks is paid once, when they are made. A key whose hash equals that
// of keys already in its dict or set is compared with each of them, and
// pays for each.
//
// The bound: FLOOR units, which every real file stays far within, beside
// PER_BYTE for each byte of the file (a bundle's instruments file costs
// about ten units a byte). Past it the load is refused at once, before the
// cost is paid. The signals the interpreter caught (Ctrl-C) are heard
// every CHECK_EVERY units, so that any load hears one within a second.
class Account {
public:
    static constexpr std::uint64_t FLOOR = std::uint64_t(1) << 28;
    static constexpr std::uint64_t PER_BYTE = 64;
    static constexpr std::uint64_t CHECK_EVERY = std::uint64_t(1) << 16;
    static constexpr std::uint64_t STEP = 4;

    explicit Account(std::uint64_t file_size)
        : size_(file_size), bound_(FLOOR + PER_BYTE * file_size), next_check_(CHECK_EVERY) {}

    std::uint64_t bound() const { return bound_; }

    // Spends `n` units: false (nothing spent) when that would pass the
    // bound. A signal caught meanwhile is raised (nb::python_error).
    [[nodiscard, gnu::always_inline]] bool spend(std::uint64_t n) {
        if (n > bound_ - spent_) return false;
        spent_ += n;
        if (spent_ >= next_check_) {
            next_check_ = spent_ + CHECK_EVERY;
            heard();
        }
        return true;
    }

    // Gives back `n` units spent for what was not made after all.
    void refund(std::uint64_t n) { spent_ -= std::min(n, spent_); }

    // A signal the interpreter caught, raised now.
    [[gnu::noinline]] static void heard() {
        if (PyErr_CheckSignals() < 0) throw nb::python_error();
    }

    // "passes N units (FLOOR and PER_BYTE for each of the file's S bytes;
    // ...)", for the refusal.
    std::string passed() const;

private:
    std::uint64_t size_, bound_, next_check_;
    std::uint64_t spent_ = 0;
};

// ------------------------------------------------------------ refusals
//
// UnsafePickleError (a pickle.UnpicklingError), "refused to load FILE: ..."
// with what the file or a record holds, and what an instruments file may
// hold.

// "... : it WHAT, and an instruments file may hold plain data only (...)"
[[noreturn]] void refuse_file(const std::string &file, const std::string &what);
// "... : record N (counted from 0) WHAT, and ..."
[[noreturn]] void refuse_record(const std::string &file, Py_ssize_t position, const std::string &what);
// "... : record N (counted from 0) asks for more work and memory than the
// file's size allows: loading it would pass ... at WHERE" (`position` -1:
// "it asks ...").
[[noreturn]] void refuse_cost(const std::string &file, Py_ssize_t position, const Account &account,
                              const std::string &where);

// A value of the file, for messages: a text as its ASCII repr, cut short,
// anything else by its type alone.
std::string shown(nb::handle v);

// ------------------------------------------------------------ values
// (contract_vault/values.cpp)

// The globals a file may name, each of which it may only call (with the
// arguments pickle writes for it).
enum class Callee {
    Set, Frozenset, Complex, Bytes, Bytearray, Date, DateTime, Time, TimeDelta, TimeZone, Decimal,
    OrderedDict, Encode, NumpyDtype, NumpyScalar,
};

// A global the file named, as the reader holds it until it is called (the
// type `_Global`); placed as a value, it refuses the record that holds it.
struct Global {
    Callee callee;
    std::string name;   // "datetime.date", as the file named it
};

// A value refused where it was made (the type `_Refused`: a date of a
// state out of range, a numpy number or type of a refused part, a tuple
// nested too deep): refused with the record that holds it by the walk, or
// with the file when no record does. It hashes and compares as itself.
struct Refused {
    std::string fault;   // what the record holds, for the refusal
};

extern PyTypeObject *g_global_type;
extern PyTypeObject *g_refused_type;
extern PyTypeObject *g_ordered_dict;   // collections.OrderedDict
extern PyTypeObject *g_decimal;        // decimal.Decimal
extern PyTypeObject *g_np_dtype;       // numpy.dtype
extern PyTypeObject *g_np_generic;     // numpy.generic, numpy's numbers
extern PyObject *g_np_scalar;          // numpy's rebuilding of a number

// The types and the datetime C API the module's sources read, kept once
// (the module body calls it).
void init_values(nb::module_ &m);

// The Callee a global names, or false: `module` and `name` as the file
// names them (numpy's under numpy 1's and numpy 2's paths; "builtins" also
// under Python 2's "__builtin__" in a pickle of a protocol below 3, whose
// Python 2 names pickle.load reads as Python 3's).
bool callee_of(nb::handle module, nb::handle name, int protocol, Callee &callee);

// A placeholder refusing a value with `fault`.
nb::object refused(std::string fault);
inline bool is_refused(PyObject *v) { return Py_TYPE(v) == g_refused_type; }
inline const std::string &refused_fault(PyObject *v) { return nb::inst_ptr<Refused>(v)->fault; }

// The datetime module's types of values, and datetime.timezone (datetime,
// date, time, timedelta, timezone, in this order).
extern PyTypeObject *g_date_types[5];

// Immutable values that hold nothing the walk looks at: texts, bytes,
// numbers (complex and Decimal among them), truth values, None, the
// datetime module's values and fixed time zones.
inline bool plain_type(PyTypeObject *type) {
    if (type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type ||
        type == Py_TYPE(Py_None) || type == &PyBytes_Type || type == &PyComplex_Type || type == g_decimal)
        return true;
    for (PyTypeObject *t : g_date_types)
        if (type == t) return true;
    return false;
}
// Immutable values that may be keys, numpy's numbers and types among them.
bool is_numpy_value(PyObject *v);

// Python's values a call of their type makes from what pickle writes for
// it (complex, bytes, bytearray, the datetime module's, Decimal): the value,
// an empty object when the arguments `args` (a tuple) are not what pickle
// writes, or a placeholder for a date whose state is out of range.
// `written` says what pickle gives the call, for the refusal.
nb::object make_plain(Callee callee, nb::handle args, const char *&written);

// What a load has found of numpy's types, by the names it gives them: each
// type named checked once (or why it is refused), with its own pickled
// state and the size and kind of its values, so that a file of many numbers
// asks numpy about each type once.
class NumpyTypes {
public:
    // numpy.dtype(text, align, copy): the type (a copy of its own), or a
    // placeholder saying why not.
    nb::object dtype(nb::handle args);
    // BUILD on a numpy type: the state checked against the one numpy gives
    // the type itself (for a datetime64 or timedelta64, the type of the unit
    // the state names), never applied. The type the state leaves (`dtype`
    // itself when it changes nothing), or an empty object with `fault` set.
    nb::object given(nb::handle dtype, nb::handle state, std::string &fault);
    // numpy's scalar(dtype, bytes): the number made from the type as it is
    // now, or a placeholder saying why not.
    nb::object scalar(nb::handle args);

    // The names of types asked about so far.
    std::size_t names() const { return known_.size(); }

private:
    struct Known {
        nb::object dtype;        // numpy's type of the name, unset when refused
        std::string fault;       // why it is refused ("the numpy type '...', ..."), empty while sound
        nb::object state;        // its own pickled state
        nb::object swapped;      // and in the other byte order, once asked
        long long itemsize = 0;
        char kind = 0;
    };
    Known &known(const std::string &text);
    std::unordered_map<std::string, Known> known_;   // (its nodes stay where they are as it grows)
};

} // namespace korvat::data::contract_vault
