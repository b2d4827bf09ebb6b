#include "korvat/data/contract_vault/reader.hpp"

#include "support/data/bundle.hpp"
#include "support/plain/pickle_ops.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace korvat::data::contract_vault {

namespace {

namespace ops = kv::pickle_ops;
using ops::Fault;

constexpr std::uint64_t STEP = Account::STEP;

// What the reader keeps of a value on its stack and in its memo.
struct Meta {
    std::uint64_t hash : 48 = 0;   // what hashing (or comparing) a tuple walks, in units; 0: any other value's
    std::uint64_t nest : 8 = 0;    // tuples and frozensets nested in it, itself among them
    std::uint64_t dtype : 1 = 0;   // a numpy type a call made (until its state is given)
};
static_assert(sizeof(Meta) == 8);
// (a tuple's hash counted to 2**48, far past any bound)
constexpr std::uint64_t HASH_CAP = (std::uint64_t(1) << 48) - 1;

struct Entry {
    nb::object obj;
    Meta meta;
};

// A Meta as the memo keeps it, in 4 bytes (a memo of millions of values
// keeps 4 bytes for each beside the 8 of its reference, as the
// unpickler's keeps 8): the nesting and the flag as they are, the hash's
// units rounded up to 18 significant bits beside a 6-bit exponent (never
// less than they are; 0 for 0).
static_assert(NESTING_LIMIT + 1 < 128);
std::uint32_t packed(const Meta &m) {
    std::uint64_t units = m.hash;
    std::uint32_t shift = 0;
    if (units >> 18) {
        shift = (std::uint32_t)std::bit_width(units) - 18;
        units = (units + (std::uint64_t(1) << shift) - 1) >> shift;
        if (units >> 18) {
            units >>= 1;
            ++shift;
        }
    }
    return (std::uint32_t)units | shift << 18 | (std::uint32_t)m.nest << 24 | (std::uint32_t)m.dtype << 31;
}
Meta unpacked(std::uint32_t kept) {
    Meta m;
    m.hash = std::min(HASH_CAP, std::uint64_t(kept & 0x3ffff) << (kept >> 18 & 0x3f));
    m.nest = kept >> 24 & 0x7f;
    m.dtype = kept >> 31;
    return m;
}

// What the reader spends, beside a step for each opcode: the bytes a
// container takes for an item (a dict's entry with its share of the table,
// an OrderedDict's node besides; a set's member its work, its table charged
// as it grows, set_growth), a record of the keys
// of one hash in a dict or set, a memo entry's record of a tuple's nesting;
// and the work of a numpy number's hash (a few hundred nanoseconds, through
// numpy's own dispatch).
constexpr std::uint64_t LIST_ITEM = 8, DICT_ITEM = 48, SET_ITEM = 8, ODICT_ITEM = 112;
constexpr std::uint64_t TABLE_ENTRY = 64, NUMPY_HASH = 256;
// numpy's calls the reader makes for a type (made, or given its state) and
// for a number: a microsecond or so of numpy's own work each; a comparison
// of a numpy number with a key of its hash, through numpy's dispatch (a
// datetime64's or timedelta64's with another type's, five microseconds or
// so); a type's name numpy is first asked about in a load, a few dozen
constexpr std::uint64_t DTYPE_CALL = 1024, SCALAR_CALL = 256, NUMPY_COMPARE = 8192, NEW_TYPE_NAME = 16384;
// comparing a decimal or a numpy number (a long double) with an int of
// equal hash makes the int a decimal text or number, which takes about this
// much for each square of the int's digits; with a float (or a complex
// number), a decimal makes the float a decimal exactly, up to this much (a
// tiny float's exact decimal holds some 750 digits)
constexpr std::uint64_t DIGITS_SQUARED = 2, FLOAT_AS_DECIMAL = 8192;
// timedelta(days, seconds, microseconds) multiplies and adds its ints:
// about this much for each of their digits
constexpr std::uint64_t SPAN_DIGIT = 32;
// a decimal's hash raises 10 to its exponent (modulo 2**61 - 1): about this
// much for each digit of an exponent its text writes ("1E-999999"), spent
// when it is made
constexpr std::uint64_t EXPONENT_DIGIT = 1024;
// comparing two date-times or times of other time zones asks each for its
// offset and makes copies of them: up to a few microseconds
constexpr std::uint64_t DATE_COMPARE = 4096;
// the most one comparison, which runs in one call and hears no Ctrl-C, may
// take (a second or so)
constexpr std::uint64_t AT_ONCE = std::uint64_t(1) << 30;
// an escape of a Python 2 str no writer writes: the interpreter's warning
constexpr std::uint64_t ODD_ESCAPE = 1024;

std::uint64_t sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// What hashing a value that is no tuple walks: an int its digits (its
// hash is never kept), a numpy number numpy's dispatch; anything else keeps
// its hash: a step.
std::uint64_t hash_cost(PyObject *v) {
    PyTypeObject *type = Py_TYPE(v);
    if (type == &PyLong_Type) {
        const Py_ssize_t n = Py_SIZE(v);
        return STEP + (std::uint64_t)(n < 0 ? -n : n);
    }
    // (most values: no need to ask numpy's type)
    if (type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyDict_Type || type == &PyList_Type ||
        type == &PyBool_Type || type == Py_TYPE(Py_None) || type == &PyBytes_Type)
        return STEP;
    if (PyObject_TypeCheck(v, g_np_generic)) return NUMPY_HASH;
    return STEP;
}

// What hashing the value of `e` walks.
std::uint64_t cost_of(const Entry &e) { return e.meta.hash ? e.meta.hash : hash_cost(e.obj.ptr()); }

// The bytes a value made takes (what its type allocates for it).
std::uint64_t bytes_of(PyObject *v) {
    PyTypeObject *type = Py_TYPE(v);
    std::uint64_t n = (std::uint64_t)type->tp_basicsize;
    if (type->tp_itemsize) {
        const Py_ssize_t size = Py_SIZE(v);
        n += (std::uint64_t)(size < 0 ? -size : size) * (std::uint64_t)type->tp_itemsize;
    }
    if (PyUnicode_Check(v)) n += (std::uint64_t)PyUnicode_GET_LENGTH(v) * PyUnicode_KIND(v) + 1;
    if (PyByteArray_Check(v)) n += (std::uint64_t)PyByteArray_GET_SIZE(v);
    if (PyType_IS_GC(type)) n += 16;
    return n;
}

// Keys no file can make many of one hash, whose hashes the reader need not
// keep: texts and bytes (numpy's among them), whose hashes the interpreter
// draws at random for each process; ints below 2**60, each of its own hash
// (but -1, whose hash is -2's); floats, of which a few at most share a
// hash; truth values, None, and the reader's own placeholders, hashed by
// identity. A chain of keys of one hash holds at most a few of them.
bool tracked(PyObject *key) {
    PyTypeObject *type = Py_TYPE(key);
    if (type == &PyLong_Type) {
        const Py_ssize_t n = Py_SIZE(key);
        if (n >= -2 && n <= 2) return n == -1 && PyLong_AsLong(key) == -1;
        return true;
    }
    return type != &PyFloat_Type && type != &PyBool_Type && key != Py_None && !PyUnicode_Check(key) &&
           !PyBytes_Check(key) && type != g_refused_type && type != g_global_type;
}

// The bytes of the table the set (or frozenset) `s` moves to when it takes
// a new member, by the interpreter's rule for sets (a table of a power of
// two entries, made anew once three fifths of it are used: for four times
// its members, or twice past 50,000), or 0 when it keeps its table. Unlike
// a dict's, a set's table is touched all over, and all of it is resident.
std::uint64_t set_growth(PyObject *s) {
    const auto *so = (PySetObject *)s;
    const std::size_t fill = (std::size_t)so->fill + 1, used = (std::size_t)so->used + 1;
    if (fill * 5 < (std::size_t)so->mask * 3) return 0;
    const std::size_t least = used > 50000 ? used * 2 : used * 4;
    std::size_t size = PySet_MINSIZE;
    while (size <= least) size <<= 1;
    return (std::uint64_t)size * sizeof(setentry);
}

// Whether comparing `v` with an int of equal hash makes the int's decimal
// digits (a decimal; a numpy number, which a long double does).
bool by_digits(PyObject *v) { return Py_TYPE(v) == g_decimal || PyObject_TypeCheck(v, g_np_generic); }

// Whether `v` is a float or a complex number, which a decimal of equal hash
// makes a decimal exactly to be compared with.
bool floating(PyObject *v) { return PyFloat_CheckExact(v) || PyComplex_CheckExact(v); }

// The digits of the exponent a decimal's text writes after its "E" (its
// sign and leading zeros left out; 0 without one).
std::uint64_t exponent_digits(PyObject *text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t at = std::max(PyUnicode_FindChar(text, 'E', 0, n, -1), PyUnicode_FindChar(text, 'e', 0, n, -1));
    if (at < 0) return 0;   // (-2, an error, cannot be: the text is a text)
    ++at;
    if (at < n && (PyUnicode_READ_CHAR(text, at) == '+' || PyUnicode_READ_CHAR(text, at) == '-')) ++at;
    while (at < n && PyUnicode_READ_CHAR(text, at) == '0') ++at;
    return (std::uint64_t)(n - at);
}

// The digits of an int (0 for any other value).
std::uint64_t digits(PyObject *v) {
    if (!PyLong_CheckExact(v)) return 0;
    const Py_ssize_t n = Py_SIZE(v);
    return (std::uint64_t)(n < 0 ? -n : n);
}

[[noreturn]] void unpickling_error(const std::string &message) {
    nb::object error = kv::global(KV_NAME("pickle")).attr("UnpicklingError");
    PyErr_SetObject(error.ptr(), nb::str(message.c_str()).ptr());
    throw nb::python_error();
}

// A fault of the stream; data that end where an opcode would begin, as
// pickle.load's EOFError.
[[noreturn]] void raise_found(const ops::Found &found) {
    if (found.fault == Fault::CutShort && found.opcode == 0)
        kv::raise(PyExc_EOFError, "the instruments file " + found.what());
    unpickling_error("the instruments file " + found.what());
}

// A global's name as the refusals tell it: Python 2's builtins as Python 3's.
std::string global_name(nb::handle module, nb::handle name) {
    std::string m = kv::bundle::describe(module);
    if (m == "__builtin__") m = "builtins";
    return m + "." + kv::bundle::describe(name);
}

class Reader {
public:
    Reader(const unsigned char *data, std::size_t size, const std::string &file, Account &account,
           const std::function<void(std::size_t)> &consumed, Loaded &out)
        : stream_(data, size), file_(file), account_(account), consumed_(consumed), out_(out) {
        // room for the memo a writer's file makes (an index takes 2 bytes of
        // the file or more), set aside once: only what is used is touched
        memo_.reserve(size / 8);
    }

    void run() {
        for (;;) {
            if (!stream_.opcode(op_, found_)) raise_found(found_);
            // a step for each opcode, spent for 256 at a time
            if ((ops_ & 0xff) == 0) {
                charge(256 * STEP);
                if ((ops_ & 0xfff) == 0) consumed_(stream_.position());
            }
            if (op_.code == ops::STOP) break;
            step();
            ++ops_;
        }
        out_.value = pop().obj;
        // what copying a set or an OrderedDict costs beyond its bytes: an
        // OrderedDict's copy hashes its keys again, a set's keeps their
        // hashes but probes past those of one hash
        for (auto &[container, table] : tables_) {
            const std::uint64_t again =
                PyAnySet_Check(container) ? table.probing : sum(table.hashing, table.probing);
            if (again > 0) {
                out_.rebuild[container] = again;
                out_.held.push_back(table.held);
            }
        }
    }

private:
    // ------------------------------------------------------------ the account

    [[gnu::always_inline]] void charge(std::uint64_t n) {
        if (!account_.spend(n)) too_costly();
    }

    [[noreturn, gnu::noinline, gnu::cold]] void too_costly() {
        const char *name = ops::opcode_name(op_.code);
        refuse_cost(file_, record_being_read(), account_,
                    std::string("at the ") + (name ? name : "opcode") + " at byte " + std::to_string(op_.at));
    }

    // The record the stack holds being read, when the pickle's value is a
    // list made at the bottom of the stack (as every writer writes the
    // records): the list's length, and the items above it that are not
    // yet in it (above the mark of a batch the list will take, the last of
    // them below the next mark is being read; without a batch, the one
    // above the list). -1 when the stack tells no record.
    Py_ssize_t record_being_read() const {
        if (stack_.empty() || !PyList_CheckExact(stack_[0].obj.ptr())) return -1;
        const Py_ssize_t length = PyList_GET_SIZE(stack_[0].obj.ptr());
        std::size_t last = 1;
        if (!marks_.empty() && marks_[0] == 1) last = marks_.size() >= 2 ? marks_[1] - 1 : stack_.size() - 1;
        if (last < 1 || last >= stack_.size()) return length;
        // (what follows a global the file named is what it is called with:
        // one record's)
        Py_ssize_t at = length;
        for (std::size_t i = 2; i <= last; ++i)
            if (Py_TYPE(stack_[i - 1].obj.ptr()) != g_global_type) ++at;
        return at;
    }

    // ------------------------------------------------------------ the stack

    // The argument of the opcode being read, read as the opcode lays it out.
    void read(bool read) {
        if (!read) raise_found(found_);
    }

    [[noreturn]] void fault(Fault f, std::uint64_t asked = 0, std::uint64_t left = 0) {
        raise_found(ops::Stream::at(op_, f, asked, left));
    }

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    // At least `n` objects above the last mark.
    void need(std::size_t n) {
        if (stack_.size() - fence() < n) fault(Fault::Underflow);
    }

    Entry pop() {
        need(1);
        Entry e = std::move(stack_.back());
        stack_.pop_back();
        return e;
    }

    [[gnu::always_inline]] void push(nb::object obj, const Meta &meta) {
        if (stack_.size() == stack_.capacity()) grow(stack_);
        stack_.push_back({std::move(obj), meta});
    }

    // The room of the stack (or of the marks, or of the memo) doubled, the
    // old and the new spent while both are held.
    template <class Vector> [[gnu::noinline]] void grow(Vector &v, std::size_t at_least = 0) {
        const std::size_t to = std::max<std::size_t>({64, 2 * v.capacity(), at_least});
        charge((v.capacity() + to) * sizeof(typename Vector::value_type));
        v.reserve(to);
    }

    // An int of a fixed-size opcode: the interpreter's own for the small
    // ones (nothing made), else its bytes spent.
    void push_int(long long v) {
        nb::object made = kv::check(PyLong_FromLongLong(v));
        if (v < -5 || v > 256) charge(bytes_of(made.ptr()));
        push(std::move(made), Meta{});
    }

    // A value made by an opcode, its bytes spent.
    void push_made(nb::object obj) {
        charge(bytes_of(obj.ptr()));
        push(std::move(obj), Meta{});
    }

    std::size_t marker() {
        if (marks_.empty()) fault(Fault::NoMark);
        const std::size_t m = marks_.back();
        marks_.pop_back();
        return m;
    }

    // ------------------------------------------------------------ the memo

    void put(std::uint64_t index) {
        need(1);
        if (index > ops_) fault(Fault::MemoAhead, index, ops_);
        const std::size_t i = (std::size_t)index;
        if (i >= memo_.size()) {
            if (i >= memo_.capacity()) grow(memo_, i + 1);
            charge(sizeof(nb::object) * (i + 1 - memo_.size()));
            memo_.resize(i + 1);
        }
        if (!memo_[i].is_valid()) ++memo_count_;
        Entry &top = stack_.back();
        if (top.meta.dtype) {
            // a type's place in the memo, where its state may change it
            auto [at, made] = dtype_memo_.try_emplace(top.obj.ptr(), (std::uint32_t)i);
            if (!made && at->second != (std::uint32_t)i) note(top);
            at->second = (std::uint32_t)i;
        }
        memo_[i] = top.obj;
        const std::uint32_t kept = packed(top.meta);
        if (i < memo_meta_.size()) {
            memo_meta_[i] = kept;
        } else if (kept) {
            // (kept from the first value that has any: a memo of lists,
            // dicts and texts keeps none)
            if (i >= memo_meta_.capacity()) grow(memo_meta_, std::max(i + 1, memo_.capacity()));
            charge(sizeof(std::uint32_t) * (i + 1 - memo_meta_.size()));
            memo_meta_.resize(i + 1);
            memo_meta_[i] = kept;
        }
    }

    void get(std::uint64_t index) {
        if (index >= memo_.size() || !memo_[(std::size_t)index].is_valid()) fault(Fault::MemoMissing, index);
        const std::size_t i = (std::size_t)index;
        nb::object obj = memo_[i];
        push(std::move(obj), i < memo_meta_.size() ? unpacked(memo_meta_[i]) : Meta{});
        note(stack_.back());   // a second place of a type, if it is one
    }

    // ------------------------------------------------------------ keys and members

    // The keys of one hash in a dict or set: how many, what comparing a
    // key with each of them takes (its own comparison's share), the decimals
    // and numpy numbers among them and the squares of the digits of the ints
    // (such a value and an int of one hash compare in the square of the
    // int's digits, by_digits).
    struct Chain {
        std::uint64_t count = 0;
        std::uint64_t compares = 0;
        std::uint64_t by_digits = 0;
        std::uint64_t int_squares = 0;
        std::uint64_t floating = 0;   // floats and complex numbers
    };
    // What the reader knows of the keys of one dict or set (held): their
    // chains by hash, and what setting them has cost.
    struct Table {
        nb::object held;
        bool active = false;   // the hashes of its keys recorded (from its first key that may share one)
        std::unordered_map<Py_hash_t, Chain> chains;
        std::uint64_t hashing = 0;   // what hashing its keys has cost
        std::uint64_t probing = 0;   // what comparing them with keys of their hash has cost
    };

    Table &table_of(nb::handle container) {
        auto [at, made] = tables_.try_emplace(container.ptr());
        if (made) {
            charge(TABLE_ENTRY * 4);
            at->second.held = nb::borrow(container);
        }
        return at->second;
    }

    enum class Into { Dict, Set, Frozen, Ordered };

    // `key` (of hash `hash`, compared in `compare`) in the chain of its hash.
    void record(Table &table, nb::handle key, Py_hash_t hash, std::uint64_t compare) {
        Chain &chain = table.chains[hash];
        if (chain.count++ == 0) charge(TABLE_ENTRY);
        chain.compares = sum(chain.compares, compare);
        if (by_digits(key.ptr())) ++chain.by_digits;
        if (floating(key.ptr())) ++chain.floating;
        chain.int_squares = sum(chain.int_squares, product(digits(key.ptr()), digits(key.ptr())));
    }

    // The record of the hashes of the keys of `container` (a dict, a set,
    // an OrderedDict, a frozenset being made) begun, when its first key that
    // may share a hash with many comes: the keys it holds already (which
    // that one may be compared with) recorded, a step each.
    void activate(nb::handle container, Table &table) {
        table.active = true;
        nb::object keys = kv::check(PyAnySet_Check(container.ptr()) ? PySequence_Tuple(container.ptr())
                                                                    : PyDict_Keys(container.ptr()));
        nb::object items = kv::check(PySequence_Tuple(keys.ptr()));
        charge(STEP * (std::uint64_t)PyTuple_GET_SIZE(items.ptr()));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
            PyObject *key = PyTuple_GET_ITEM(items.ptr(), i);
            const Py_hash_t hash = PyObject_Hash(key);
            if (hash == -1) throw nb::python_error();
            record(table, key, hash, compare_cost(key));
        }
    }

    // `key` (what hashing it walks in `cost`) set in the dict or
    // OrderedDict `target` with `value`, or added to the set or frozenset
    // `target` (a frozenset's own record of its hashes in `local`).
    void insert(nb::handle target, Into into, nb::handle key, std::uint64_t cost, nb::handle value,
                Table *local = nullptr) {
        // (`cost` 0: what hashing the key itself walks, found when needed)
        Table *table = local ? local : into == Into::Ordered ? &table_of(target) : nullptr;
        if (!table && !tables_.empty()) {
            auto found = tables_.find(target.ptr());
            if (found != tables_.end()) table = &found->second;
        }
        const bool track = tracked(key.ptr());
        if (into == Into::Dict && !track && !(table && table->active) && PyUnicode_CheckExact(key.ptr())) {
            // (most keys: a text, whose hash is kept, in a dict; compared
            // byte by byte with an equal one already there)
            charge(STEP + DICT_ITEM + (std::uint64_t)PyUnicode_GET_LENGTH(key.ptr()) / 8);
            kv::check_status(PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()));
            return;
        }
        if (cost == 0) cost = hash_cost(key.ptr());
        if (PyUnicode_Check(key.ptr()) || PyBytes_Check(key.ptr()))
            cost = sum(cost, (std::uint64_t)PyObject_Length(key.ptr()) / 8);
        // the key hashed again where the container hashes it itself: an
        // OrderedDict for its dict and for its order
        const std::uint64_t times = into == Into::Ordered ? 2 : 1;
        const std::uint64_t hashing = product(cost, times);
        std::uint64_t probing = 0, compare = 0;
        Py_hash_t hash = -1;
        if (track && !(table && table->active)) {
            if (!table) table = &table_of(target);
            activate(target, *table);
        }
        if (table && table->active) {
            charge(cost);
            hash = PyObject_Hash(key.ptr());
            if (hash == -1) throw nb::python_error();
            compare = compare_cost(key.ptr());
            auto same = table->chains.find(hash);
            // compared with each key of its hash (twice in an OrderedDict)
            if (same != table->chains.end()) {
                const Chain &chain = same->second;
                probing = sum(product(compare, chain.count), chain.compares);
                if (by_digits(key.ptr()))
                    probing = sum(probing, sum(product(chain.int_squares, DIGITS_SQUARED),
                                               product(chain.floating, FLOAT_AS_DECIMAL)));
                if (floating(key.ptr())) probing = sum(probing, product(chain.by_digits, FLOAT_AS_DECIMAL));
                if (chain.by_digits && digits(key.ptr()))
                    probing = sum(probing, product(product(chain.by_digits, digits(key.ptr())),
                                                   product(digits(key.ptr()), DIGITS_SQUARED)));
                probing = product(probing, into == Into::Ordered ? 2 : 1);
                if (probing > AT_ONCE) too_long_at_once(probing);
            }
        }
        const bool set = into == Into::Set || into == Into::Frozen;
        // a set's new table, spent before it is made (given back when the
        // member was there already)
        const std::uint64_t table_made = set ? set_growth(target.ptr()) : 0;
        const Py_ssize_t mask = set ? ((PySetObject *)target.ptr())->mask : 0;
        charge(sum(sum(hashing, probing), into == Into::Ordered ? ODICT_ITEM
                                          : into == Into::Dict  ? DICT_ITEM
                                                                : SET_ITEM + table_made));
        const Py_ssize_t before = set ? PySet_GET_SIZE(target.ptr()) : PyDict_GET_SIZE(target.ptr());
        switch (into) {
        case Into::Dict:
            kv::check_status(hash != -1 ? _PyDict_SetItem_KnownHash(target.ptr(), key.ptr(), value.ptr(), hash)
                                        : PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()));
            break;
        case Into::Set: case Into::Frozen:
            kv::check_status(PySet_Add(target.ptr(), key.ptr()));
            if (table_made && ((PySetObject *)target.ptr())->mask == mask) account_.refund(table_made);
            break;
        case Into::Ordered:
            kv::check_status(PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()));
            break;
        }
        if (!table) return;
        const Py_ssize_t after = set ? PySet_GET_SIZE(target.ptr()) : PyDict_GET_SIZE(target.ptr());
        if (hash != -1 && after > before) record(*table, key, hash, compare);
        table->hashing = sum(table->hashing, hashing);
        table->probing = sum(table->probing, probing);
    }

    // What comparing `key` with a key of its hash takes (found when keys of
    // one hash meet, which real files never make them do): an int its
    // digits beside a few steps, a decimal its coefficient's words, a
    // frozenset a look-up of each member (and what its own members' sharing
    // of hashes costs those), a tuple its items', a numpy number numpy's own
    // dispatch. A tuple or frozenset is walked to find it (the reader made
    // it within the nesting limit), a step for each item.
    std::uint64_t compare_cost(PyObject *key) {
        PyTypeObject *type = Py_TYPE(key);
        if (type == &PyLong_Type) return 4 * STEP + digits(key);
        if (type == g_decimal) {
            nb::object size = kv::call_method(key, KV_NAME("__sizeof__"));
            const long long bytes = PyLong_AsLongLong(size.ptr());
            if (bytes == -1 && PyErr_Occurred()) throw nb::python_error();
            return 2 * STEP + (std::uint64_t)std::max(0LL, bytes) / 2;
        }
        if (type == &PyTuple_Type || type == &PyFrozenSet_Type) {
            std::uint64_t cost = 2 * STEP;
            if (type == &PyFrozenSet_Type) {
                auto own = frozen_probing_.find(key);
                if (own != frozen_probing_.end()) cost = sum(cost, own->second.second);
            }
            charge(STEP * (std::uint64_t)PyObject_Length(key));
            nb::object it = kv::check(PyObject_GetIter(key));
            while (PyObject *item = PyIter_Next(it.ptr())) {
                nb::object held = nb::steal(item);
                // (a frozenset's member found by its kept hash, then compared)
                cost = std::min(HASH_CAP, sum(cost, type == &PyTuple_Type ? compare_cost(item) : STEP + compare_cost(item)));
            }
            if (PyErr_Occurred()) throw nb::python_error();
            return cost;
        }
        if (PyUnicode_Check(key) || PyBytes_Check(key)) return STEP + (std::uint64_t)PyObject_Length(key) / 8;
        if (PyObject_TypeCheck(key, g_np_generic)) return NUMPY_COMPARE;
        if (type == g_date_types[0] || type == g_date_types[2]) return DATE_COMPARE;   // a date-time, a time
        return 4 * STEP;
    }

    // What `ask` makes of numpy's types, a name numpy is first asked about
    // spent for.
    template <class Ask> nb::object asking_numpy(Ask ask) {
        const std::size_t before = numpy_.names();
        nb::object made = ask();
        charge(product(numpy_.names() - before, NEW_TYPE_NAME));
        return made;
    }

    // A frozenset whose members share hashes (`own` its record of them):
    // what that costs a look-up of each, kept for its comparisons.
    void keep_probing(nb::handle frozen, const Table &own) {
        if (own.probing == 0) return;
        charge(128);
        frozen_probing_[frozen.ptr()] = {nb::borrow(frozen), own.probing};
    }

    [[noreturn, gnu::noinline, gnu::cold]] void too_long_at_once(std::uint64_t units) {
        const char *name = ops::opcode_name(op_.code);
        refuse_cost(file_, record_being_read(), account_,
                    std::string("at the ") + (name ? name : "opcode") + " at byte " + std::to_string(op_.at) +
                        ", where one comparison of keys of one hash takes " + std::to_string(units) +
                        " units at once (a comparison hears no Ctrl-C, and may take " + std::to_string(AT_ONCE) +
                        " at most)");
    }

    // What hashing a value held in a container walks, and how deep tuples
    // and frozensets nest in it, for keys and members given inside a list
    // (a set's call, Python 2's OrderedDict, a state's keys): a tuple or a
    // frozenset is measured once for each call (it never changes, and the
    // reader made it within the nesting limit), a step for each item.
    struct Measured {
        std::uint64_t hash;
        int nest;
    };
    using Measures = std::unordered_map<PyObject *, Measured>;

    Measured measure(PyObject *v, Measures &seen) {
        const bool tuple = PyTuple_CheckExact(v), frozen = PyFrozenSet_CheckExact(v);
        if (!tuple && !frozen) return {hash_cost(v), 0};
        auto found = seen.find(v);
        if (found != seen.end()) return found->second;
        Measured m{STEP, 0};
        auto add = [&](PyObject *item) {
            charge(STEP);
            const Measured in = measure(item, seen);
            if (tuple) m.hash = sum(m.hash, in.hash);
            m.nest = std::max(m.nest, in.nest);
        };
        if (tuple) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) add(PyTuple_GET_ITEM(v, i));
        } else {
            nb::object it = kv::check(PyObject_GetIter(v));
            while (PyObject *item = PyIter_Next(it.ptr())) {
                nb::object held = nb::steal(item);
                add(item);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
        m.nest += 1;
        seen.emplace(v, m);
        return m;
    }

    // A global the file named (not called), or a value refused where it was
    // made, that an opcode uses as no value may be used: the file is refused
    // (what pickle.load would do with the global itself is no plain
    // data's), saying `how` ("puts items in", ...) it uses the global.
    void misused(nb::handle v, const char *how, const char *itself = " itself, which it names without calling it") {
        if (Py_TYPE(v.ptr()) == g_global_type)
            refuse_file(file_, std::string(how) + " " + nb::inst_ptr<Global>(v.ptr())->name + itself);
        if (is_refused(v.ptr())) refuse_file(file_, refused_fault(v.ptr()));
    }

    // ------------------------------------------------------------ what opcodes make

    std::string made_by() const {
        const char *name = ops::opcode_name(op_.code);
        return std::string("made by the ") + (name ? name : "opcode") + " at byte " + std::to_string(op_.at);
    }

    // A tuple of the objects from `from` up, or the placeholder refusing
    // it: nested deeper than the limit, or hashing it walking past the
    // account's bound.
    void make_tuple(std::size_t from) {
        const std::size_t n = stack_.size() - from;
        charge(40 + (8 + STEP) * (std::uint64_t)n);
        Meta meta;
        meta.hash = STEP;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            meta.hash = std::min(HASH_CAP, sum(meta.hash, cost_of(stack_[i])));
            meta.nest = std::max(meta.nest, stack_[i].meta.nest);
            note(stack_[i]);
        }
        meta.nest += 1;
        nb::object made;
        if (meta.nest > NESTING_LIMIT) {
            made = too_deep("tuple");
            meta = Meta{};
        } else if (meta.hash > account_.bound()) {
            made = refused("holds a tuple that hashing, comparing or printing would walk for more than " +
                           std::to_string(account_.bound()) + " steps (" + made_by() + ")");
            keep_refused(made);
            meta = Meta{};
        } else {
            made = kv::check(PyTuple_New((Py_ssize_t)n));
            for (std::size_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(made.ptr(), (Py_ssize_t)i, stack_[from + i].obj.release().ptr());
        }
        stack_.resize(from);
        push(std::move(made), meta);
    }

    void make_list(std::size_t from) {
        const std::size_t n = stack_.size() - from;
        charge(56 + 2 * LIST_ITEM * (std::uint64_t)n);
        nb::object list = kv::check(PyList_New((Py_ssize_t)n));
        for (std::size_t i = 0; i < n; ++i) {
            note(stack_[from + i]);
            PyList_SET_ITEM(list.ptr(), (Py_ssize_t)i, stack_[from + i].obj.release().ptr());
        }
        stack_.resize(from);
        push(std::move(list), Meta{});
    }

    void make_dict(std::size_t from) {
        if ((stack_.size() - from) % 2) unpickling_error("odd number of items for DICT");
        charge(64);
        nb::object dict = kv::check(PyDict_New());
        for (std::size_t i = from; i < stack_.size(); i += 2) {
            note(stack_[i]);
            note(stack_[i + 1]);
            insert(dict, Into::Dict, stack_[i].obj, stack_[i].meta.hash, stack_[i + 1].obj);
        }
        stack_.resize(from);
        push(std::move(dict), Meta{});
    }

    // A new frozenset, filled by PySet_Add before anything else sees it.
    static nb::object new_frozenset() {
        nb::object made = kv::check(PyFrozenSet_New(nullptr));
        if (Py_REFCNT(made.ptr()) != 1) kv::raise(PyExc_SystemError, "the empty frozenset is shared");
        return made;
    }

    void make_frozenset(std::size_t from) {
        Meta meta;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            meta.nest = std::max(meta.nest, stack_[i].meta.nest);
            note(stack_[i]);
        }
        meta.nest += 1;
        nb::object made;
        if (meta.nest > NESTING_LIMIT) {
            made = too_deep("frozenset");
            meta = Meta{};
        } else {
            // its own hash, kept once made, walks its members' once
            charge(216 + (std::uint64_t)(stack_.size() - from));
            made = new_frozenset();
            Table own;
            for (std::size_t i = from; i < stack_.size(); ++i)
                insert(made, Into::Frozen, stack_[i].obj, stack_[i].meta.hash, nb::handle(), &own);
            keep_probing(made, own);
        }
        stack_.resize(from);
        push(std::move(made), meta);
    }

    // Items from `from` up appended to the list (or the bytearray) below
    // them.
    void append(std::size_t from) {
        if (from == 0 || from > stack_.size()) fault(Fault::Underflow);
        nb::handle target = stack_[from - 1].obj;
        const std::size_t n = stack_.size() - from;
        for (std::size_t i = from; i < stack_.size(); ++i) note(stack_[i]);
        if (PyList_CheckExact(target.ptr())) {
            charge(LIST_ITEM * (std::uint64_t)n);
            for (std::size_t i = from; i < stack_.size(); ++i)
                kv::check_status(PyList_Append(target.ptr(), stack_[i].obj.ptr()));
        } else if (PyByteArray_CheckExact(target.ptr())) {
            // as the unpickler gives them: to the bytearray's extend
            charge(2 * (std::uint64_t)n);
            nb::object items = kv::check(PyList_New((Py_ssize_t)n));
            for (std::size_t i = 0; i < n; ++i)
                PyList_SET_ITEM(items.ptr(), (Py_ssize_t)i, Py_NewRef(stack_[from + i].obj.ptr()));
            kv::call_method(target, KV_NAME("extend"), items);
        } else if (n > 0) {
            misused(target, "puts items in");
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'append'", Py_TYPE(target.ptr())->tp_name);
            throw nb::python_error();
        }
        stack_.resize(from);
    }

    // Items from `from` up set as keys and values of the dict (or whatever
    // takes items) below them.
    void set_items(std::size_t from) {
        if (from == 0 || from > stack_.size()) fault(Fault::Underflow);
        if ((stack_.size() - from) % 2) unpickling_error("odd number of items for SETITEMS");
        nb::handle target = stack_[from - 1].obj;
        PyTypeObject *type = Py_TYPE(target.ptr());
        for (std::size_t i = from; i < stack_.size(); i += 2) {
            note(stack_[i]);
            note(stack_[i + 1]);
            if (type == &PyDict_Type)
                insert(target, Into::Dict, stack_[i].obj, stack_[i].meta.hash, stack_[i + 1].obj);
            else if (type == g_ordered_dict)
                insert(target, Into::Ordered, stack_[i].obj, stack_[i].meta.hash, stack_[i + 1].obj);
            else {
                // a list's or a bytearray's item set in place, or the error of
                // what takes none
                misused(target, "sets items of");
                misused(stack_[i].obj, "sets an item of a list or a bytearray by");
                misused(stack_[i + 1].obj, "sets an item of a list or a bytearray to");
                charge(STEP + cost_of(stack_[i]));
                kv::check_status(PyObject_SetItem(target.ptr(), stack_[i].obj.ptr(), stack_[i + 1].obj.ptr()));
            }
        }
        stack_.resize(from);
    }

    void add_items(std::size_t from) {
        if (from == 0 || from > stack_.size()) fault(Fault::Underflow);
        nb::handle target = stack_[from - 1].obj;
        if (from == stack_.size()) return;
        if (!PySet_CheckExact(target.ptr())) {
            misused(target, "adds members to");
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute 'add'", Py_TYPE(target.ptr())->tp_name);
            throw nb::python_error();
        }
        for (std::size_t i = from; i < stack_.size(); ++i) {
            note(stack_[i]);
            insert(target, Into::Set, stack_[i].obj, stack_[i].meta.hash, nb::handle());
        }
        stack_.resize(from);
    }

    // ------------------------------------------------------------ globals and calls

    void global(nb::handle module, nb::handle name) {
        Callee callee;
        if (!callee_of(module, name, protocol_, callee))
            refuse_file(file_, "names the global " + kv::bundle::describe(module) + "." +
                                   kv::bundle::describe(name));
        charge(128);
        push(nb::cast(Global{callee, global_name(module, name)}), Meta{});
    }

    // What a call is given, for its refusal: its first few arguments.
    static std::string given(nb::handle args) {
        constexpr Py_ssize_t SHOWN = 4;
        const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        std::string out;
        for (Py_ssize_t i = 0; i < std::min(n, SHOWN); ++i)
            out += (i ? ", " : "") + shown(PyTuple_GET_ITEM(args.ptr(), i));
        if (n > SHOWN) out += ", ... (" + std::to_string(n) + " arguments)";
        return out;
    }

    [[noreturn]] void refuse_call(const Global &g, nb::handle args, const char *written) {
        refuse_file(file_, "calls " + g.name + " with (" + given(args) + "), where pickle gives it " + written);
    }

    // What calling `callable` with `args` makes, as the unpickler's REDUCE,
    // INST and OBJ call it.
    nb::object call(nb::handle callable, nb::handle args) {
        misused(args, "calls a global with");
        if (!PyTuple_Check(args.ptr())) kv::raise(PyExc_TypeError, "argument list must be a tuple");
        if (Py_TYPE(callable.ptr()) != g_global_type) {
            misused(callable, "calls");
            PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable.ptr())->tp_name);
            throw nb::python_error();
        }
        const Global &g = nb::cast<Global &>(callable);
        const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        // a value refused given to a call: what the call makes is refused
        // with it (by the record that holds it); a global given, the file
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *given = PyTuple_GET_ITEM(args.ptr(), i);
            if (is_refused(given)) {
                nb::object made = refused(refused_fault(given));
                keep_refused(made);
                return made;
            }
            misused(given, ("calls " + g.name + " with").c_str());
        }
        nb::handle first = n > 0 ? nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)) : nb::handle();
        switch (g.callee) {
        case Callee::Set: case Callee::Frozenset:
            return members_call(g, args);
        case Callee::OrderedDict:
            return ordered_call(g, args);
        case Callee::NumpyDtype: {
            // (numpy's own calls, a microsecond or so)
            charge(DTYPE_CALL);
            nb::object made = asking_numpy([&] { return numpy_.dtype(args); });
            if (is_refused(made.ptr())) keep_refused(made);
            return made;
        }
        case Callee::NumpyScalar: {
            // (numpy reads the number's bytes, a text's all of them, each
            // time: a step a byte)
            charge(SCALAR_CALL + (n == 2 && PyBytes_CheckExact(PyTuple_GET_ITEM(args.ptr(), 1))
                                      ? (std::uint64_t)PyBytes_GET_SIZE(PyTuple_GET_ITEM(args.ptr(), 1))
                                      : 0));
            nb::object made;
            auto marked = first.is_valid() ? out_.marked.find(first.ptr()) : out_.marked.end();
            if (n == 2 && marked != out_.marked.end())
                made = refused(marked->second);
            else
                made = asking_numpy([&] { return numpy_.scalar(args); });
            if (is_refused(made.ptr())) keep_refused(made);
            else charge(bytes_of(made.ptr()));
            return made;
        }
        default:
            break;
        }
        // what the value made of its argument takes, spent before it is made
        if (n == 1 && (g.callee == Callee::Bytearray || g.callee == Callee::Decimal) &&
            (PyBytes_CheckExact(first.ptr()) || PyUnicode_CheckExact(first.ptr())))
            charge(2 * (std::uint64_t)PyObject_Length(first.ptr()));
        if (n == 2 && g.callee == Callee::Encode && PyUnicode_CheckExact(first.ptr()))
            charge((std::uint64_t)PyUnicode_GET_LENGTH(first.ptr()));
        if (n == 1 && g.callee == Callee::Decimal && PyUnicode_CheckExact(first.ptr()))
            charge(product(exponent_digits(first.ptr()), EXPONENT_DIGIT));
        if (g.callee == Callee::TimeDelta)
            for (Py_ssize_t i = 0; i < n; ++i)
                charge(product(digits(PyTuple_GET_ITEM(args.ptr(), i)), SPAN_DIGIT));
        const char *written = "";
        nb::object made = make_plain(g.callee, args, written);
        if (!made.is_valid()) refuse_call(g, args, written);
        if (is_refused(made.ptr())) keep_refused(made);
        charge(bytes_of(made.ptr()));
        return made;
    }

    // set(members), frozenset(members), as protocols 0 to 3 write them.
    nb::object members_call(const Global &g, nb::handle args) {
        const bool frozen = g.callee == Callee::Frozenset;
        const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        if (n == 0) {
            charge(216);
            if (frozen) made_nest_ = 1;
            return kv::check(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
        }
        if (n != 1 || !PyList_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0)))
            refuse_call(g, args, "the list of its members");
        // the members as they are now, held while they are added
        nb::object members = kv::check(PyList_AsTuple(PyTuple_GET_ITEM(args.ptr(), 0)));
        const Py_ssize_t count = PyTuple_GET_SIZE(members.ptr());
        // (the members held in a tuple, and measured, while they are added)
        charge(216 + 40 + (STEP + 8 + sizeof(Measured)) * (std::uint64_t)count);
        Measures seen;
        std::vector<Measured> measured;
        measured.reserve((std::size_t)count);
        int nest = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            measured.push_back(measure(PyTuple_GET_ITEM(members.ptr(), i), seen));
            nest = std::max(nest, measured.back().nest);
        }
        if (frozen && nest + 1 > NESTING_LIMIT) {
            return too_deep("frozenset");
        }
        nb::object made = frozen ? new_frozenset() : kv::check(PySet_New(nullptr));
        Table own;
        for (Py_ssize_t i = 0; i < count; ++i)
            insert(made, frozen ? Into::Frozen : Into::Set, PyTuple_GET_ITEM(members.ptr(), i),
                   measured[(std::size_t)i].hash, nb::handle(), frozen ? &own : nullptr);
        if (frozen) {
            keep_probing(made, own);
            // its own hash, kept once made, walks its members' once
            charge((std::uint64_t)count);
            made_nest_ = nest + 1;
        }
        return made;
    }

    // OrderedDict(), its items set by the file as a dictionary's are, or
    // OrderedDict(items), as Python 2 pickles one: a list of its items,
    // each a list (or a tuple) of a key and its value, set in turn.
    nb::object ordered_call(const Global &g, nb::handle args) {
        const char *written =
            "nothing (its items follow), or a list of its items, each a key and its value (as Python 2 writes them)";
        const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        if (n > 1 || (n == 1 && !PyList_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0)))) refuse_call(g, args, written);
        charge(256);
        nb::object made = kv::check(PyObject_CallNoArgs((PyObject *)g_ordered_dict));
        if (n == 0) return made;
        nb::object items = kv::check(PyList_AsTuple(PyTuple_GET_ITEM(args.ptr(), 0)));
        Measures seen;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
            PyObject *pair = PyTuple_GET_ITEM(items.ptr(), i);
            const bool list = PyList_CheckExact(pair) && PyList_GET_SIZE(pair) == 2;
            if (!list && !(PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)) refuse_call(g, args, written);
            nb::object key = nb::borrow(list ? PyList_GET_ITEM(pair, 0) : PyTuple_GET_ITEM(pair, 0));
            nb::object value = nb::borrow(list ? PyList_GET_ITEM(pair, 1) : PyTuple_GET_ITEM(pair, 1));
            const Measured m = measure(key.ptr(), seen);
            try {
                insert(made, Into::Ordered, key, m.hash, value);
            } catch (nb::python_error &e) {
                // an unhashable key is no item pickle writes
                if (!kv::expected(e, {PyExc_TypeError})) throw;
                refuse_call(g, args, written);
            }
        }
        return made;
    }

    // ------------------------------------------------------------ BUILD

    // A numpy type taken where it may stay (by a container, a call's
    // arguments, a second place on the stack or in the memo) before its
    // state is given: its state may no longer change it.
    void note(const Entry &e) {
        if (e.meta.dtype && placed_.insert(e.obj.ptr()).second) placed_held_.push_back(e.obj);
    }

    // A value marked refused after it was made, held.
    void mark(nb::handle value, std::string fault) {
        charge(64 + fault.size());
        if (out_.marked.try_emplace(value.ptr(), std::move(fault)).second) out_.refused.push_back(nb::borrow(value));
    }

    // A placeholder made, kept for the walk (its fault's bytes spent).
    void keep_refused(nb::handle made) {
        charge(64 + refused_fault(made.ptr()).size());
        out_.refused.push_back(nb::borrow(made));
    }

    // The placeholder, kept, of a `kind` nested past the limit.
    nb::object too_deep(const char *kind) {
        nb::object made = refused(std::string("holds a ") + kind + " nested deeper than " +
                                  std::to_string(NESTING_LIMIT) + " levels (" + made_by() + ")");
        keep_refused(made);
        return made;
    }

    void build() {
        need(2);
        const Entry state = pop();
        note(state);
        Entry &inst = stack_.back();
        PyObject *obj = inst.obj.ptr();
        if (PyObject_TypeCheck(obj, g_np_dtype)) return dtype_build(inst, state.obj);
        if (PyObject_TypeCheck(obj, g_np_generic)) return mark(inst.obj, "gives a numpy number a state");
        if (is_refused(obj)) return;   // refused already, for its own fault
        misused(obj, "gives a state to");
        // no __setstate__: the state's items set in the value's attributes,
        // the slot state's set as attributes, as the unpickler does
        nb::handle given = state.obj, slots;
        if (PyTuple_Check(given.ptr()) && PyTuple_GET_SIZE(given.ptr()) == 2) {
            slots = PyTuple_GET_ITEM(given.ptr(), 1);
            given = PyTuple_GET_ITEM(given.ptr(), 0);
        }
        if (!given.is_none()) {
            if (!PyDict_Check(given.ptr())) unpickling_error("state is not a dictionary");
            nb::object attributes = kv::check(PyObject_GetAttr(obj, KV_NAME("__dict__")));
            // (an OrderedDict's, the only value that has attributes)
            if (!PyDict_CheckExact(attributes.ptr())) kv::raise(PyExc_TypeError, "attributes are no dict");
            nb::object items = kv::check(PyDict_Items(given.ptr()));
            Measures seen;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *item = PyList_GET_ITEM(items.ptr(), i);
                PyObject *key = Py_NewRef(PyTuple_GET_ITEM(item, 0));
                if (PyUnicode_CheckExact(key)) PyUnicode_InternInPlace(&key);
                nb::object k = nb::steal(key);
                insert(attributes, Into::Dict, k, measure(key, seen).hash, PyTuple_GET_ITEM(item, 1));
            }
        }
        if (slots.is_valid() && !slots.is_none()) {
            if (!PyDict_Check(slots.ptr())) unpickling_error("slot state is not a dictionary");
            nb::object items = kv::check(PyDict_Items(slots.ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject *item = PyList_GET_ITEM(items.ptr(), i);
                charge(DICT_ITEM);
                misused(PyTuple_GET_ITEM(item, 0), "names an attribute by");
                misused(PyTuple_GET_ITEM(item, 1), "sets an attribute to");
                kv::check_status(PyObject_SetAttr(obj, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)));
            }
        }
    }

    // BUILD on a numpy type: checked (values.cpp). A datetime64 or
    // timedelta64 type whose state names its unit becomes the type of that
    // unit where the reader holds it (its place on the stack and in the
    // memo): numbers made from it before keep theirs, as pickle.load's do.
    // Placed as a value before (taken by a container or a call, or held
    // twice on the stack or in the memo), it is refused.
    void dtype_build(Entry &inst, nb::handle state) {
        if (out_.marked.count(inst.obj.ptr())) return;
        std::string fault;
        charge(DTYPE_CALL / 2);
        nb::object to = asking_numpy([&] { return numpy_.given(inst.obj, state, fault); });
        if (!to.is_valid()) return mark(inst.obj, fault);
        if (to.is(inst.obj)) return;
        auto where = dtype_memo_.find(inst.obj.ptr());
        const std::size_t at = where != dtype_memo_.end() ? where->second : memo_.size();
        const bool memoised = at < memo_.size() && memo_[at].is(inst.obj);
        if (placed_.count(inst.obj.ptr()))
            return mark(inst.obj, "gives a numpy type, after it was used, a state that changes its unit");
        if (memoised) {
            memo_[at] = to;
            dtype_memo_.erase(where);
            dtype_memo_.emplace(to.ptr(), (std::uint32_t)at);
        }
        inst.obj = std::move(to);
    }

    // ------------------------------------------------------------ the opcodes

    // The line of a text opcode as the unpickler holds it: with its newline,
    // then a NUL.
    std::string line_of() const {
        std::string s((const char *)op_.bytes, op_.size);
        s += '\n';
        return s;
    }

    nb::object read_int() {
        if (op_.size < 1) unpickling_error("pickle data was truncated");
        const std::string s = line_of();
        errno = 0;
        char *end = nullptr;
        const long x = std::strtol(s.c_str(), &end, 0);
        if (errno || (*end != '\n' && *end != '\0')) {
            PyObject *value = PyLong_FromString(s.c_str(), nullptr, 0);
            if (!value) {
                kv::clear_only({PyExc_ValueError});
                kv::raise(PyExc_ValueError, "could not convert string to int");
            }
            return nb::steal(value);
        }
        if (op_.size == 2 && (x == 0 || x == 1)) return nb::borrow(x ? Py_True : Py_False);
        return kv::check(PyLong_FromLong(x));
    }

    nb::object read_long() {
        if (op_.size < 1) unpickling_error("pickle data was truncated");
        std::string s = line_of();
        if (s[op_.size - 1] == 'L') s[op_.size - 1] = '\0';
        return kv::check(PyLong_FromString(s.c_str(), nullptr, 0));
    }

    nb::object read_float() {
        if (op_.size < 1) unpickling_error("pickle data was truncated");
        const std::string s = line_of();
        char *end = nullptr;
        const double d = PyOS_string_to_double(s.c_str(), &end, PyExc_OverflowError);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (*end != '\n' && *end != '\0') kv::raise(PyExc_ValueError, "could not convert string to float");
        return kv::check(PyFloat_FromDouble(d));
    }

    // A Python 2 str, read as text of ASCII, as pickle.load reads it.
    static nb::object python2_str(const char *p, Py_ssize_t n) { return kv::check(PyUnicode_DecodeASCII(p, n, "strict")); }

    nb::object read_string() {
        const char *s = (const char *)op_.bytes;
        Py_ssize_t n = (Py_ssize_t)op_.size;
        if (!(n >= 2 && s[0] == s[n - 1] && (s[0] == '\'' || s[0] == '"')))
            unpickling_error("the STRING opcode argument must be quoted");
        // an escape no writer writes is a warning of the interpreter's (its
        // filters, its registry) each
        std::uint64_t odd = 0;
        for (Py_ssize_t i = 1; i + 1 < n - 1; ++i)
            if (s[i] == '\\') {
                if (!std::strchr("\\'\"abfnrtvx01234567\n", s[i + 1])) ++odd;
                ++i;
            }
        if (odd) charge(product(odd, ODD_ESCAPE));
        nb::object bytes = kv::check(PyBytes_DecodeEscape(s + 1, n - 2, nullptr, 0, nullptr));
        return python2_str(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
    }

    nb::object read_long_bytes() {
        if (op_.size == 0) return kv::check(PyLong_FromLong(0));
        return kv::check(_PyLong_FromByteArray(op_.bytes, op_.size, 1, 1));
    }

    // A value made of the opcode's `size` bytes: what it may take spent
    // before it is made (a text up to 4 bytes a character, which may be one
    // byte of the file), what it takes beyond that once made.
    template <class Make> void counted(Make make, std::uint64_t per_byte = 1) {
        const std::uint64_t before = 64 + per_byte * (std::uint64_t)op_.size;
        charge(before);
        nb::object v = make();
        const std::uint64_t taken = bytes_of(v.ptr());
        if (taken > before) charge(taken - before);
        push(std::move(v), Meta{});
    }

    void extension(std::int64_t code) {
        if (code <= 0) unpickling_error("EXT specifies code <= 0");
        nb::object registry = kv::import_attr("copyreg", "_inverted_registry");
        nb::object key = kv::check(PyLong_FromLongLong(code));
        PyObject *pair = PyDict_Check(registry.ptr()) ? PyDict_GetItemWithError(registry.ptr(), key.ptr()) : nullptr;
        if (!pair) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "unregistered extension code %lld", (long long)code);
            throw nb::python_error();
        }
        nb::object held = nb::borrow(pair);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)) ||
            !PyUnicode_Check(PyTuple_GET_ITEM(pair, 1))) {
            PyErr_Format(PyExc_ValueError, "_inverted_registry[%lld] isn't a 2-tuple of strings", (long long)code);
            throw nb::python_error();
        }
        global(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    }

    void readonly_buffer() {
        need(1);
        Entry &top = stack_.back();
        PyObject *v = top.obj.ptr();
        if (PyBytes_CheckExact(v) || PyObject_TypeCheck(v, g_np_generic)) return;   // read-only already
        misused(top.obj, "makes a read-only view of");
        if (PyByteArray_CheckExact(v)) {
            // the unpickler's read-only view of it: no plain value
            nb::object made = refused("holds a read-only view of a bytearray (READONLY_BUFFER), not plain data");
            keep_refused(made);
            top.obj = made;
            top.meta = Meta{};
            return;
        }
        PyErr_Format(PyExc_TypeError, "memoryview: a bytes-like object is required, not '%.100s'", Py_TYPE(v)->tp_name);
        throw nb::python_error();
    }

    void step() {
        switch (op_.code) {
        case ops::MARK:
            if (marks_.size() == marks_.capacity()) grow(marks_);
            marks_.push_back(stack_.size());
            break;
        case ops::POP:
            // a mark just set is dropped first, as the unpickler does
            if (!marks_.empty() && marks_.back() == stack_.size())
                marks_.pop_back();
            else
                pop();
            break;
        case ops::POP_MARK:
            stack_.resize(marker());
            break;
        case ops::DUP: {
            need(1);
            const Entry top = stack_.back();
            note(top);
            push(top.obj, top.meta);
            break;
        }

        case ops::NONE: push(nb::none(), Meta{}); break;
        case ops::NEWTRUE: push(nb::borrow(Py_True), Meta{}); break;
        case ops::NEWFALSE: push(nb::borrow(Py_False), Meta{}); break;
        case ops::INT: read(stream_.line(op_, found_)); push_made(read_int()); break;
        case ops::LONG: read(stream_.line(op_, found_)); push_made(read_long()); break;
        case ops::FLOAT: read(stream_.line(op_, found_)); push_made(read_float()); break;
        case ops::BININT:
            read(stream_.fixed(op_, found_, 4));
            push_int(op_.signed32());
            break;
        case ops::BININT1: case ops::BININT2:
            read(stream_.fixed(op_, found_, op_.code == ops::BININT1 ? 1 : 2));
            push_int((long long)op_.n);
            break;
        case ops::LONG1: case ops::LONG4:
            read(stream_.counted(op_, found_, op_.code == ops::LONG1 ? 1 : 4));
            counted([&] { return read_long_bytes(); });
            break;
        case ops::BINFLOAT: {
            read(stream_.float8(op_, found_));
            const double d = PyFloat_Unpack8((const char *)op_.bytes, 0);
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            push_made(kv::check(PyFloat_FromDouble(d)));
            break;
        }
        case ops::STRING: read(stream_.line(op_, found_)); counted([&] { return read_string(); }); break;
        case ops::BINSTRING: case ops::SHORT_BINSTRING:
            read(stream_.counted(op_, found_, op_.code == ops::SHORT_BINSTRING ? 1 : 4));
            counted([&] { return python2_str((const char *)op_.bytes, (Py_ssize_t)op_.size); });
            break;
        case ops::UNICODE:
            read(stream_.line(op_, found_));
            counted([&] {
                return kv::check(PyUnicode_DecodeRawUnicodeEscape((const char *)op_.bytes, (Py_ssize_t)op_.size,
                                                                  nullptr));
            }, 4);
            break;
        case ops::BINUNICODE: case ops::SHORT_BINUNICODE: case ops::BINUNICODE8:
            read(stream_.counted(op_, found_, op_.code == ops::SHORT_BINUNICODE ? 1 : op_.code == ops::BINUNICODE ? 4 : 8));
            counted([&] {
                return kv::check(PyUnicode_DecodeUTF8((const char *)op_.bytes, (Py_ssize_t)op_.size, "surrogatepass"));
            }, 4);
            break;
        case ops::BINBYTES: case ops::SHORT_BINBYTES: case ops::BINBYTES8:
            read(stream_.counted(op_, found_, op_.code == ops::SHORT_BINBYTES ? 1 : op_.code == ops::BINBYTES ? 4 : 8));
            counted([&] { return kv::check(PyBytes_FromStringAndSize((const char *)op_.bytes, (Py_ssize_t)op_.size)); });
            break;
        case ops::BYTEARRAY8:
            read(stream_.counted(op_, found_, 8));
            counted([&] {
                return kv::check(PyByteArray_FromStringAndSize((const char *)op_.bytes, (Py_ssize_t)op_.size));
            });
            break;

        case ops::EMPTY_LIST: make_list(stack_.size()); break;
        case ops::EMPTY_DICT: charge(64); push(kv::check(PyDict_New()), Meta{}); break;
        case ops::EMPTY_SET: charge(216); push(kv::check(PySet_New(nullptr)), Meta{}); break;
        case ops::EMPTY_TUPLE: make_tuple(stack_.size()); break;
        case ops::TUPLE: make_tuple(marker()); break;
        case ops::TUPLE1: case ops::TUPLE2: case ops::TUPLE3: {
            const std::size_t n = op_.code - ops::TUPLE1 + 1;
            need(n);
            make_tuple(stack_.size() - n);
            break;
        }
        case ops::LIST: make_list(marker()); break;
        case ops::DICT: make_dict(marker()); break;
        case ops::FROZENSET: make_frozenset(marker()); break;

        case ops::APPEND:
            need(2);
            append(stack_.size() - 1);
            break;
        case ops::SETITEM:
            need(3);
            set_items(stack_.size() - 2);
            break;
        case ops::APPENDS: case ops::SETITEMS: case ops::ADDITEMS: {
            const std::size_t m = marker();
            if (m <= fence()) fault(Fault::Underflow);
            if (op_.code == ops::APPENDS) append(m);
            else if (op_.code == ops::SETITEMS) set_items(m);
            else add_items(m);
            break;
        }
        case ops::BUILD: build(); break;

        case ops::GLOBAL:
            read(stream_.lines(op_, found_));
            global(kv::check(PyUnicode_DecodeUTF8((const char *)op_.bytes, (Py_ssize_t)op_.size, "strict")),
                   kv::check(PyUnicode_DecodeUTF8((const char *)op_.bytes2, (Py_ssize_t)op_.size2, "strict")));
            break;
        case ops::STACK_GLOBAL: {
            const Entry name = pop();
            const Entry module = pop();
            if (!PyUnicode_CheckExact(module.obj.ptr()) || !PyUnicode_CheckExact(name.obj.ptr()))
                unpickling_error("STACK_GLOBAL requires str");
            global(module.obj, name.obj);
            break;
        }
        case ops::EXT1: case ops::EXT2:
            read(stream_.fixed(op_, found_, op_.code == ops::EXT1 ? 1 : 2));
            extension((std::int64_t)op_.n);
            break;
        case ops::EXT4:
            read(stream_.fixed(op_, found_, 4));
            extension(op_.signed32());
            break;
        case ops::REDUCE: {
            const Entry args = pop();
            const Entry callable = pop();
            push_called(call(callable.obj, args.obj));
            break;
        }
        case ops::INST: {
            const std::size_t m = marker();
            read(stream_.lines(op_, found_));
            global(kv::check(PyUnicode_DecodeASCII((const char *)op_.bytes, (Py_ssize_t)op_.size, "strict")),
                   kv::check(PyUnicode_DecodeASCII((const char *)op_.bytes2, (Py_ssize_t)op_.size2, "strict")));
            const Entry callable = pop();
            nb::object args = tuple_of(m);
            push_called(call(callable.obj, args));
            break;
        }
        case ops::OBJ: {
            const std::size_t m = marker();
            if (m == stack_.size()) fault(Fault::Underflow);
            nb::object args = tuple_of(m + 1);
            const Entry callable = pop();
            push_called(call(callable.obj, args));
            break;
        }
        case ops::NEWOBJ: case ops::NEWOBJ_EX: {
            if (op_.code == ops::NEWOBJ_EX) pop();
            pop();
            const Entry cls = pop();
            misused(cls.obj, "makes", " by NEWOBJ, where pickle writes a call of it");
            PyErr_Format(kv::global(KV_NAME("pickle")).attr("UnpicklingError").ptr(),
                         "%s class argument must be a type, not %.200s",
                         op_.code == ops::NEWOBJ_EX ? "NEWOBJ_EX" : "NEWOBJ", _PyType_Name(Py_TYPE(cls.obj.ptr())));
            throw nb::python_error();
        }
        case ops::PERSID:
            read(stream_.line(op_, found_));
            refuse_file(file_, "refers to a persistent object");
        case ops::BINPERSID:
            pop();
            refuse_file(file_, "refers to a persistent object");

        case ops::GET: read(stream_.text_index(op_, found_)); get(op_.n); break;
        case ops::BINGET: read(stream_.fixed(op_, found_, 1)); get(op_.n); break;
        case ops::LONG_BINGET: read(stream_.fixed(op_, found_, 4)); get(op_.n); break;
        case ops::PUT: read(stream_.text_index(op_, found_)); put(op_.n); break;
        case ops::BINPUT: read(stream_.fixed(op_, found_, 1)); put(op_.n); break;
        case ops::LONG_BINPUT: read(stream_.fixed(op_, found_, 4)); put(op_.n); break;
        case ops::MEMOIZE: put(memo_count_); break;

        case ops::PROTO:
            read(stream_.fixed(op_, found_, 1));
            if (op_.n > 5) {
                PyErr_Format(PyExc_ValueError, "unsupported pickle protocol: %d", (int)op_.n);
                throw nb::python_error();
            }
            protocol_ = (int)op_.n;
            break;
        case ops::FRAME:
            read(stream_.frame(op_, found_));
            break;
        case ops::NEXT_BUFFER:
            unpickling_error("pickle stream refers to out-of-band data but no *buffers* argument was given");
        case ops::READONLY_BUFFER:
            readonly_buffer();
            break;
        default:
            fault(Fault::UnknownOpcode);
        }
    }

    // The objects from `from` up as a tuple of a call's arguments, taken.
    nb::object tuple_of(std::size_t from) {
        const std::size_t n = stack_.size() - from;
        charge(40 + 8 * (std::uint64_t)n);
        nb::object args = kv::check(PyTuple_New((Py_ssize_t)n));
        for (std::size_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(args.ptr(), (Py_ssize_t)i, stack_[from + i].obj.release().ptr());
        stack_.resize(from);
        return args;
    }

    void push_called(nb::object made) {
        Meta meta;
        meta.nest = (std::int16_t)std::exchange(made_nest_, 0);
        // (only numpy.dtype's call makes a type)
        meta.dtype = PyObject_TypeCheck(made.ptr(), g_np_dtype);
        push(std::move(made), meta);
    }

    ops::Stream stream_;
    ops::Op op_;
    ops::Found found_;
    const std::string &file_;
    Account &account_;
    const std::function<void(std::size_t)> &consumed_;
    Loaded &out_;
    std::uint64_t ops_ = 0;   // opcodes read before the one being read
    int protocol_ = 0;        // as its PROTO says (0 without one)
    int made_nest_ = 0;       // how deep the frozenset a call just made nests

    std::vector<Entry> stack_;
    std::vector<std::size_t> marks_;
    // The memo, and what the reader keeps of each value it holds (up to the
    // last that has any; none beyond).
    std::vector<nb::object> memo_;
    std::vector<std::uint32_t> memo_meta_;   // (packed)
    std::uint64_t memo_count_ = 0;   // memo indices written
    std::unordered_map<PyObject *, Table> tables_;
    std::unordered_map<PyObject *, std::uint32_t> dtype_memo_;   // where the memo holds each numpy type
    std::unordered_set<PyObject *> placed_;   // numpy types taken before their state (note), held
    NumpyTypes numpy_;
    // frozensets whose own members share hashes: what that costs a look-up
    // of each (held)
    std::unordered_map<PyObject *, std::pair<nb::object, std::uint64_t>> frozen_probing_;
    std::vector<nb::object> placed_held_;
};

} // namespace

void read_pickle(const unsigned char *data, std::size_t size, const std::string &file, Account &account,
                 const std::function<void(std::size_t)> &consumed, Loaded &out) {
    Reader(data, size, file, account, consumed, out).run();
}

} // namespace korvat::data::contract_vault
