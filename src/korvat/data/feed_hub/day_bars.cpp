// korvat.data.feed_hub: the day-bar queries (see feed_hub.cpp): the bar
// times and raw columns they read, the memoised histories, get_bar,
// history_bars with the ex-rights shortcut, and the raw entry points of the
// hot queries. The hot queries and what they call on every bar stay in
// this one source.
#include "korvat/data/feed_hub/feed_hub.hpp"

#include "support/data/dates.hpp"

#include <datetime.h>

namespace korvat::data::feed_hub {

void import_datetime() {
    PyDateTimeAPI = static_cast<PyDateTime_CAPI *>(kv::import_capsule(PyDateTime_CAPSULE_NAME));
}

// `value == text` for an interned `text`; two exact texts are compared here.
bool equals_text(nb::handle value, PyObject *text) {
    PyObject *v = value.ptr();
    if (v == text) return true;
    if (PyUnicode_CheckExact(v)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        return n == PyUnicode_GET_LENGTH(text) && PyUnicode_KIND(v) == PyUnicode_KIND(text) &&
               std::memcmp(PyUnicode_DATA(v), PyUnicode_DATA(text), (size_t)n * PyUnicode_KIND(v)) == 0;
    }
    return kv::equal(value, text);
}

// ------------------------------------------------------------ bar times

// A bar time YYYYMMDD000000 as numpy compares it with the stored times.
using Time = __int128;

// The day of a built-in date or date-time as a bar time.
Time day_time(PyObject *d) {
    return kv::dates::midnight(
        kv::dates::day_code(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d)));
}

// `np.uint64(convert(dt))` for the host's convert_date_to_int: a built-in
// date or date-time is converted here, anything else by the function itself.
Time bar_time_by(nb::handle convert, nb::handle dt) {
    PyObject *d = dt.ptr();
    if (kv::is_own(convert, g_convert_date_to_int) && (PyDateTime_CheckExact(d) || PyDate_CheckExact(d)))
        return day_time(d);
    nb::object value = convert(dt);
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        kv::clear_only({PyExc_TypeError});
        kv::raise(PyExc_TypeError, "convert_date_to_int answered " +
                                       std::string(nb::repr(value).c_str()) +
                                       ", not an integer bar time");
    }
    unsigned long long out = PyLong_AsUnsignedLongLong(index.ptr());
    if (out == (unsigned long long)-1 && PyErr_Occurred()) {
        kv::clear_only({PyExc_OverflowError});
        kv::raise(PyExc_OverflowError, "bar time " + std::string(nb::repr(index).c_str()) +
                                           " is out of bounds for uint64");
    }
    return (Time)out;
}

// The bar time of the day of `dt`, through this module's convert_date_to_int.
Time bar_time_of(nb::handle dt) { return bar_time_by(global(KV_NAME("convert_date_to_int")), dt); }

nb::object numpy_uint64(Time v) {
    return global(KV_NAME("np")).attr("uint64")(nb::int_((unsigned long long)v));
}

// ------------------------------------------------------------ raw columns

// Field `index` of bound records as a column, when it holds native-order
// integers.
bool int_field(const kv::columns::Records &r, int index, kv::columns::Span &out) {
    using K = kv::columns::Kind;
    return index >= 0 && r.field(index, out) && (out.kind == K::Int || out.kind == K::UInt);
}

// A day-bar array bound for reading its `datetime` column: a plain
// one-dimensional structured numpy array whose `datetime` field is a native
// integer. Bind, read and release with no Python code in between.
struct Bars {
    kv::columns::Records records;
    kv::columns::Span time;

    // False when `bars` is not such an array: the caller then goes through
    // numpy's own operations.
    bool bind(nb::handle bars) {
        static const kv::record::Key datetime_key("datetime");
        if (!records.bind(kv::record::Reader::instance(), bars.ptr(), false)) return false;
        if (!int_field(records, records.layout->index(datetime_key), time)) {
            records.release();
            return false;
        }
        return true;
    }
    Py_ssize_t size() const { return records.n; }
    Time at(Py_ssize_t i) const { return kv::columns::int_at(time, i); }
    Py_ssize_t search(Time t, bool right) const { return kv::columns::search(time, t, right); }
};

// Where the last window cut from a sealed day-bar array ended, by array:
// the next window of the same instrument mostly ends at the same row or
// the next one, which a search started there finds in two or three probes
// instead of a dozen scattered over the records. A hint is used only on
// the very array it came from (the slot holds a weak reference to it, so
// it keeps nothing alive and a new array at the old address is not taken
// for it) and only once that array's times were found ascending (on the
// time column as it is bound now); a sealed array's rows never change, so
// the answer is the plain search's, whatever calls came before.
struct EndHints {
    struct Slot {
        PyObject *ref = nullptr;   // weak reference to the array (owned), or null
        Py_ssize_t end = 0;
        int ascending = 0;         // 1 yes, -1 no, 0 not looked at yet
        kv::columns::Span time;    // the column the verdict is about
    };
    static constexpr std::size_t count = 1024;   // 2 ** 10, the bits `of` takes
    Slot slots[count];

    // Objects of one size sit at a few offsets in their allocator's pools:
    // the address is mixed (Fibonacci hashing) before it picks a slot.
    Slot &of(PyObject *array) {
        const std::uint64_t mixed = (std::uint64_t)(std::uintptr_t)array * 0x9E3779B97F4A7C15ull;
        return slots[mixed >> (64 - 10)];
    }

    static bool same_column(const kv::columns::Span &a, const kv::columns::Span &b) {
        return a.data == b.data && a.n == b.n && a.stride == b.stride && a.kind == b.kind &&
               a.size == b.size;
    }

    // The end of the window up to `t` of `array`, bound as `bars`. Runs no
    // Python code; `claim` is set when the slot should go to `array` (see
    // `take`, called once nothing more is read from the records).
    Py_ssize_t window_end(nb::handle array, const Bars &bars, Time t, bool &claim) {
        claim = false;
        if (!bars.records.memory) return bars.search(t, true);
        Slot &slot = of(array.ptr());
        if (slot.ref && PyWeakref_GetObject(slot.ref) == array.ptr()) {
            if (slot.ascending == 0 || !same_column(slot.time, bars.time)) {
                slot.time = bars.time;
                slot.ascending = kv::columns::ascending(bars.time) ? 1 : -1;
            }
            slot.end = slot.ascending > 0 ? kv::columns::search_from(bars.time, t, true, slot.end)
                                          : bars.search(t, true);
            return slot.end;
        }
        claim = true;
        return bars.search(t, true);
    }

    // The slot of `array` given to it, with the window end found.
    void take(nb::handle array, Py_ssize_t end) {
        Slot &slot = of(array.ptr());
        PyObject *old = slot.ref;
        slot = Slot{};
        Py_XDECREF(old);
        PyObject *ref = PyWeakref_NewRef(array.ptr(), nullptr);
        if (!ref) kv::clear_only({PyExc_TypeError});   // an array without weak references: no hint
        Slot &now = of(array.ptr());
        PyObject *replaced = now.ref;
        now = Slot{};
        now.ref = ref;
        now.end = end;
        Py_XDECREF(replaced);
    }
};
// Kept for the process (its weak references are never released).
EndHints *g_end_hints = new EndHints();

// A memoised array as it is kept: sealed (support/data/columns.hpp), so neither
// it nor anything cut from it can be made writable again. The day-bar
// store's records are sealed already; another array is sealed by a copy,
// or only marked read-only when it cannot be (Python objects in it). An
// object that is not exactly a numpy array is kept as it is.
nb::object seal(nb::handle array) {
    if (array.is_none() || !kv::columns::is_exact_ndarray(array.ptr())) return nb::borrow(array);
    nb::object out = kv::columns::sealed(array);
    if (out.is_valid()) return out;
    kv::setattr(getattr(array, KV_NAME("flags")), KV_NAME("writeable"), Py_False);
    return nb::borrow(array);
}

// `bars[start:stop]`; of a sealed array, an answer that leads back to
// neither the memoised array nor its dtype (support/data/columns.hpp).
nb::object rows(nb::handle bars, Py_ssize_t start, Py_ssize_t stop) {
    nb::object out = kv::columns::sealed_rows(bars, start, stop);
    if (out.is_valid()) return out;
    return check(PySequence_GetSlice(bars.ptr(), start, stop));
}

// `bars[fields]` (all of `bars` for None), made over the sealed memory
// itself when `bars` is cut from a sealed array.
nb::object pick(nb::handle bars, nb::handle fields) {
    if (fields.is_none()) return nb::borrow(bars);
    return kv::columns::sealed_answer(check(PyObject_GetItem(bars.ptr(), fields.ptr())));
}

// ------------------------------------------------------------ FeedHub: day bars

nb::object hub_index_of(nb::handle self, nb::handle instrument) {
    nb::object map = getattr(self, KV_NAME("INSTRUMENT_TYPE_MAP"));
    nb::object type = getattr(instrument, KV_NAME("type"));
    return check(PyObject_GetItem(map.ptr(), type.ptr()));
}

nb::object hub_all_day_bars_of(nb::handle self, nb::handle instrument) {
    nb::object index = call_method(self, KV_NAME("_index_of"), instrument);
    nb::object stores = getattr(self, KV_NAME("_day_bars"));
    nb::object store = check(PyObject_GetItem(stores.ptr(), index.ptr()));
    nb::object id = getattr(instrument, KV_NAME("order_book_id"));
    nb::object bars = store.attr("get_bars")(id, nb::arg("fields") = nb::none());
    return seal(bars);
}

// Calls f(i) for every row i of `volume` whose value is above 0 (NaN is
// not), the element type chosen once.
template <typename F> void each_traded(const kv::columns::Span &volume, F &&f) {
    kv::columns::visit(volume, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < volume.n; ++i)
            if (volume.at<T>(i) > 0) f(i);
    });
}

// The rows of `bars` whose volume is above 0, as a new sealed array:
// counted and copied record by record when `bars` is a plain structured
// array with a plain numeric volume, through numpy's boolean selection
// otherwise.
nb::object days_with_volume(nb::handle bars) {
    static const kv::record::Key volume_key("volume");
    kv::record::Reader &reader = kv::record::Reader::instance();
    Py_ssize_t count = -1;
    const kv::record::Layout *layout = nullptr;
    int field = -1;
    {
        kv::columns::Records in;
        kv::columns::Span volume;
        if (in.bind(reader, bars.ptr(), false) && (field = in.layout->index(volume_key)) >= 0 &&
            in.field(field, volume)) {
            count = 0;
            each_traded(volume, [&](Py_ssize_t) { ++count; });
            layout = in.layout;
        }
    }
    if (count >= 0) {
        nb::object dtype = getattr(bars, KV_NAME("dtype"));
        char *storage = nullptr;
        nb::object out = kv::columns::sealed_empty(count, dtype, storage);
        // Bound again after the calls above, and used only when nothing
        // moved. The sealed records are still being built: nothing else
        // holds them until they are returned.
        kv::columns::Records src, dst;
        kv::columns::Span volume;
        if (out.is_valid() && src.bind(reader, bars.ptr(), false) && dst.bind(reader, out.ptr(), false) &&
            src.layout == layout && dst.layout == layout && dst.n == count && dst.data == storage &&
            src.field(field, volume)) {
            const size_t itemsize = (size_t)layout->itemsize();
            Py_ssize_t k = 0;
            each_traded(volume, [&](Py_ssize_t i) {
                if (k < count) std::memcpy(dst.data + k++ * dst.stride, src.data + i * src.stride, itemsize);
            });
            if (k == count) return out;
        }
    }
    nb::object volume = check(PyObject_GetItem(bars.ptr(), KV_NAME("volume")));
    nb::object mask = check(PyObject_RichCompare(volume.ptr(), nb::int_(0).ptr(), Py_GT));
    nb::object out = check(PyObject_GetItem(bars.ptr(), mask.ptr()));
    return seal(out);
}

nb::object hub_filtered_day_bars(nb::handle self, nb::handle instrument) {
    nb::object bars = call_method(self, KV_NAME("_all_day_bars_of"), instrument);
    if (bars.is_none()) return bars;
    return days_with_volume(bars);
}

nb::object get_bar_impl(nb::handle self, nb::handle instrument, nb::handle dt, nb::handle frequency) {
    if (!equals_text(frequency, KV_NAME("1d"))) kv::raise_not_implemented();
    nb::object bars = call_method(self, KV_NAME("_all_day_bars_of"), instrument);
    if (bars.is_none()) return bars;
    const Time t = bar_time_of(dt);
    {
        Bars bound;
        if (bound.bind(bars)) {
            Py_ssize_t pos = bound.search(t, false);
            if (pos >= bound.size() || bound.at(pos) != t) return nb::none();
            // Of a sealed array, a record of its own (support/data/columns.hpp).
            nb::object record = kv::columns::sealed_record(bound.records, bars, pos);
            bound.records.release();
            if (record.is_valid()) return record;
            return check(PySequence_GetItem(bars.ptr(), pos));
        }
    }
    nb::object times = check(PyObject_GetItem(bars.ptr(), KV_NAME("datetime")));
    nb::object when = numpy_uint64(t);
    nb::object at = times.attr("searchsorted")(when);
    Py_ssize_t pos = nb::cast<Py_ssize_t>(nb::int_(at));
    if (pos >= (Py_ssize_t)nb::len(bars)) return nb::none();
    nb::object stored = check(PySequence_GetItem(times.ptr(), pos));
    if (!check_status(PyObject_RichCompareBool(stored.ptr(), when.ptr(), Py_EQ))) return nb::none();
    return check(PySequence_GetItem(bars.ptr(), pos));
}

nb::object hub_get_settle_price(nb::handle self, nb::handle instrument, nb::handle date) {
    nb::object bar = call_method(self, KV_NAME("get_bar"), instrument, date, nb::str("1d"));
    if (bar.is_none()) return getattr(global(KV_NAME("np")), KV_NAME("nan"));
    return check(PyObject_GetItem(bar.ptr(), KV_NAME("settlement")));
}

bool hub_are_fields_valid(nb::handle fields, nb::handle valid_fields) {
    if (fields.is_none()) return true;
    if (PyUnicode_Check(fields.ptr()))
        return check_status(PySequence_Contains(valid_fields.ptr(), fields.ptr())) != 0;
    nb::object it = check(PyObject_GetIter(fields.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object field = nb::steal(item);
        if (!check_status(PySequence_Contains(valid_fields.ptr(), field.ptr()))) return false;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return true;
}

nb::object hub_get_ex_cum_factor(nb::handle self, nb::handle order_book_id) {
    nb::object store = getattr(self, KV_NAME("_ex_cum_factor"));
    return call_method(store, KV_NAME("get_factors"), order_book_id);
}

// `bar_count` as the number of bars a window takes: a negative count takes
// none, a count beyond every history all of it; nothing wraps, whatever
// integer is given.
Py_ssize_t bar_count_of(nb::handle bar_count) {
    nb::object count = nb::steal(PyNumber_Index(bar_count.ptr()));
    if (!count.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        kv::raise(PyExc_TypeError, "history_bars: bar_count must be an integer, got " +
                                       std::string(nb::repr(bar_count).c_str()));
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && n < 0)) return 0;
    if (overflow > 0 || n > (long long)PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
    return (Py_ssize_t)n;
}

// ---- the ex-rights shortcut

// What adjust_bars decides first: whether the window comes back unchanged
// (no factor rows, no bars, or the factors in force at its first and last
// bar both equal the base), by the kernel adjust_bars decides it with
// (support/data/factor_verdict.hpp). Decided here, over the raw rows, only while
// this module's adjust_bars and the conversion it uses are the stores' own,
// so the answer is theirs; everything else is left to adjust_bars.
struct Adjustment {
    enum Verdict { Unchanged, Ask };

    // Whether the factor rows `rows` (all of them, or [start, end) when
    // `end` >= 0) leave the window unchanged. `window_known`: the window's
    // times were read (`empty`, `first` and `last` hold), from a read-only
    // array, so an unchanged answer is the window as it is. `factors` None:
    // the instrument has no factor rows.
    static Verdict decide(nb::handle factors, Py_ssize_t start, Py_ssize_t end,
                          nb::handle adjust_type, nb::handle adjust_orig, bool window_known,
                          bool empty, Time first, Time last) {
        if (!window_known || !kv::is_own(global(KV_NAME("adjust_bars")), g_adjust_bars)) return Ask;
        if (factors.is_none() || empty) return Unchanged;
        const bool pre = equals_text(adjust_type, KV_NAME("pre"));
        Time origin = 0;
        if (pre) {
            nb::object convert = global(g_adjust_namespace, KV_NAME("convert_date_to_int"));
            if (!kv::is_own(convert, g_convert_date_to_int)) return Ask;
            origin = bar_time_by(convert, adjust_orig);
        }

        // Bound after every call above, and read with no Python code run.
        static const kv::record::Key start_key("start_date"), factor_key("ex_cum_factor");
        kv::columns::Records rows;
        if (!rows.bind(kv::record::Reader::instance(), factors.ptr(), false)) return Ask;
        Py_ssize_t from = 0, count = rows.n;
        if (end >= 0) {
            if (start < 0 || start > end || end > rows.n) return Ask;
            from = start;
            count = end - start;
        }
        if (count == 0) return Unchanged;
        kv::columns::Span dates, ratios;
        const int f = rows.layout->index(factor_key);
        if (!int_field(rows, rows.layout->index(start_key), dates) ||
            rows.numeric_field(f, kv::columns::Kind::Float, 8) < 0 || !rows.field(f, ratios))
            return Ask;
        const kv::factor_verdict::Rows table{dates.part(from, count), ratios.part(from, count)};
        const double base = pre ? kv::factor_verdict::factor_at(table, origin) : 1.0;
        return kv::factor_verdict::unchanged(table, base, first, last) ? Unchanged : Ask;
    }

    // The verdict from the factor store's rows in place, without the view
    // get_ex_cum_factor would make, when that view is all the answer
    // depends on: FeedHub's own get_ex_cum_factor, and a factor store that
    // is exactly a RatioVault with its own get_factors. False when the
    // rows cannot be read that way (the caller asks the store).
    static bool decide_in_place(nb::handle self, nb::handle order_book_id, nb::handle adjust_type,
                                nb::handle adjust_orig, bool window_known, bool empty, Time first,
                                Time last, Verdict &verdict) {
        if (!window_known || !g_ratio ||
            !kv::is_own_attr(self, KV_NAME("get_ex_cum_factor"), g_get_ex_cum_factor))
            return false;
        nb::object store = getattr(self, KV_NAME("_ex_cum_factor"));
        if (Py_TYPE(store.ptr()) != g_ratio->vault ||
            !kv::is_own_attr(store, KV_NAME("get_factors"), g_ratio->get_factors))
            return false;
        PyObject *table = nullptr;
        Py_ssize_t start = 0, end = 0;
        int found = g_ratio->rows(store.ptr(), order_book_id.ptr(), &table, &start, &end);
        if (found < 0) throw nb::python_error();
        nb::object held = nb::steal(table);
        verdict = found ? decide(held, start, end, adjust_type, adjust_orig, window_known, empty,
                                 first, last)
                        : decide(nb::none(), 0, -1, adjust_type, adjust_orig, window_known, empty,
                                 first, last);
        return true;
    }
};

// The window of a day-bar array cut for history_bars: rows [left, end),
// and the times of its first and last bars when they were read from a
// read-only array (`known`).
struct Window {
    Py_ssize_t left = 0, end = 0;
    bool bound = false;   // cut from a plain structured array (`Bars`)
    bool known = false;
    Time first = 0, last = 0;

    void cut(nb::handle array, const Bars &bars, Time t, Py_ssize_t count) {
        bool claim = false;
        end = g_end_hints->window_end(array, bars, t, claim);
        left = count >= end ? 0 : end - count;
        bound = true;
        known = bars.records.readonly;
        if (left < end) {
            first = bars.at(left);
            last = bars.at(end - 1);
        }
        if (claim) g_end_hints->take(array, end);
    }
};

// Whether the field name `name` (an exact text) is one of the layout's.
bool has_field(const kv::record::Layout &layout, nb::handle name) {
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!utf8) throw nb::python_error();
    return layout.find(std::string_view(utf8, (size_t)n)) >= 0;
}

// Whether `self._are_fields_valid(fields, names)` answers true: checked
// here while that is the class's own check.
bool fields_valid(nb::handle self, nb::handle fields, nb::handle names) {
    if (kv::is_own_attr(self, KV_NAME("_are_fields_valid"), g_are_fields_valid))
        return hub_are_fields_valid(fields, names);
    return kv::truth(call_method(self, KV_NAME("_are_fields_valid"), fields, names));
}

// Field names given as another iterable than a list, as the list numpy
// selects with: a set's names in the order of the bars' fields (`names`),
// then any the bars do not have (which numpy refuses, as it would in a
// list); any other iterable's in its own order.
nb::object field_list(nb::handle fields, nb::handle names) {
    if (!PyAnySet_Check(fields.ptr())) return check(PySequence_List(fields.ptr()));
    nb::object out = check(PyList_New(0));
    nb::object own = check(PySequence_Tuple(names.ptr()));
    for (nb::handle name : own)
        if (check_status(PySequence_Contains(fields.ptr(), name.ptr())))
            check_status(PyList_Append(out.ptr(), name.ptr()));
    const Py_ssize_t given = PyObject_Length(fields.ptr());
    if (given < 0) throw nb::python_error();
    if (PyList_GET_SIZE(out.ptr()) < given) {
        nb::object it = check(PyObject_GetIter(fields.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object name = nb::steal(item);
            if (!check_status(PySequence_Contains(own.ptr(), name.ptr())))
                check_status(PyList_Append(out.ptr(), name.ptr()));
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return out;
}

nb::object history_bars_impl(nb::handle self, nb::handle instrument, nb::handle bar_count,
                             nb::handle frequency, nb::handle fields_in, nb::handle dt,
                             nb::handle skip_suspended, nb::handle adjust_type,
                             nb::handle adjust_orig) {
    if (!equals_text(frequency, KV_NAME("1d"))) kv::raise_not_implemented();
    nb::object type;
    nb::object bars;
    if (kv::truth(skip_suspended) &&
        equals_text(type = getattr(instrument, KV_NAME("type")), KV_NAME("CS")))
        bars = call_method(self, KV_NAME("_filtered_day_bars"), instrument);
    else
        bars = call_method(self, KV_NAME("_all_day_bars_of"), instrument);
    if (bars.is_none()) return bars;

    // A one-shot iterator of names is taken into a list first, so that the
    // check and the selection both see every name.
    nb::object fields = nb::borrow(fields_in);
    if (!fields.is_none() && !PyUnicode_Check(fields.ptr()) && PyIter_Check(fields.ptr()))
        fields = check(PySequence_List(fields.ptr()));

    Window w;
    bool cut = false;
    // The common call (no field, or one field named by a plain text; a
    // built-in date-time; a plain integer count; the class's own field
    // check) runs no Python code between checking the fields and reading
    // the times: one binding does both.
    PyObject *d = dt.ptr();
    if ((fields.is_none() || PyUnicode_CheckExact(fields.ptr())) && PyLong_CheckExact(bar_count.ptr()) &&
        (PyDateTime_CheckExact(d) || PyDate_CheckExact(d)) &&
        kv::is_own(global(KV_NAME("convert_date_to_int")), g_convert_date_to_int) &&
        kv::is_own_attr(self, KV_NAME("_are_fields_valid"), g_are_fields_valid)) {
        Bars bound;
        if (bound.bind(bars)) {
            if (!fields.is_none() && !has_field(*bound.records.layout, fields)) return nb::none();
            w.cut(bars, bound, day_time(d), bar_count_of(bar_count));
            cut = true;
        }
    }
    if (!cut) {
        nb::object names = getattr(getattr(bars, KV_NAME("dtype")), KV_NAME("names"));
        if (!fields_valid(self, fields, names)) return nb::none();
        if (!fields.is_none() && !PyUnicode_Check(fields.ptr())) {
            if (!PyList_CheckExact(fields.ptr())) fields = field_list(fields, names);
            // numpy would read an empty list as no rows, not as no fields.
            if (PyList_GET_SIZE(fields.ptr()) == 0)
                kv::raise(PyExc_ValueError,
                          "history_bars: no field names given (None asks for every field)");
        }
        const Time t = bar_time_of(dt);
        const Py_ssize_t count = bar_count_of(bar_count);
        Bars bound;
        if (bound.bind(bars)) {
            w.cut(bars, bound, t, count);
        } else {
            nb::object times = check(PyObject_GetItem(bars.ptr(), KV_NAME("datetime")));
            nb::object at = times.attr("searchsorted")(numpy_uint64(t), nb::arg("side") = "right");
            w.end = nb::cast<Py_ssize_t>(nb::int_(at));
            w.left = count >= w.end ? 0 : w.end - count;
        }
    }
    // The window is made when an answer needs it. Cutting a plain array
    // runs no Python code, so only then may it wait; a field of it alone is
    // then made as one view.
    nb::object window;
    if (!w.bound) window = rows(bars, w.left, w.end);
    auto unadjusted = [&]() -> nb::object {
        if (!window.is_valid()) {
            nb::object column = kv::columns::field_rows(bars, fields, w.left, w.end);
            if (column.is_valid()) return column;
            window = rows(bars, w.left, w.end);
        }
        return pick(window, fields);
    };

    if (!type.is_valid()) type = getattr(instrument, KV_NAME("type"));
    if (equals_text(adjust_type, KV_NAME("none")) || equals_text(type, KV_NAME("Future")) ||
        equals_text(type, KV_NAME("INDX")))
        return unadjusted();
    if (PyUnicode_Check(fields.ptr()) &&
        !check_status(PySequence_Contains(global(KV_NAME("FIELDS_REQUIRE_ADJUSTMENT")).ptr(),
                                          fields.ptr())))
        return unadjusted();

    // The answer goes through the adjustment: "pre" scales to the prices in
    // force at adjust_orig, which must then be given.
    if (adjust_orig.is_none() && equals_text(adjust_type, KV_NAME("pre")))
        kv::raise(PyExc_ValueError,
                  "history_bars: adjust_type 'pre' needs adjust_orig, the date whose prices "
                  "the bars are adjusted to");
    nb::object order_book_id = getattr(instrument, KV_NAME("order_book_id"));
    Adjustment::Verdict verdict = Adjustment::Ask;
    const bool decided = Adjustment::decide_in_place(self, order_book_id, adjust_type, adjust_orig,
                                                     w.known, w.left == w.end, w.first, w.last,
                                                     verdict);
    if (decided && verdict == Adjustment::Unchanged) return unadjusted();
    nb::object factors = call_method(self, KV_NAME("get_ex_cum_factor"), order_book_id);
    if (!decided && Adjustment::decide(factors, 0, -1, adjust_type, adjust_orig, w.known,
                                       w.left == w.end, w.first, w.last) == Adjustment::Unchanged)
        return unadjusted();
    if (!window.is_valid()) window = rows(bars, w.left, w.end);
    // The adjustment answers the window, or a view of it, when no factor
    // changes it: made over the sealed memory itself as well.
    return kv::columns::sealed_answer(
        global(KV_NAME("adjust_bars"))(window, factors, fields, adjust_type, adjust_orig));
}

// ---- raw entry points of the two hot queries

const char *const GET_BAR_PARAMS[] = {"instrument", "dt", "frequency"};
const char *const HISTORY_PARAMS[] = {"instrument", "bar_count", "frequency", "fields", "dt",
                                      "skip_suspended", "include_now", "adjust_type",
                                      "adjust_orig"};
PyObject *g_get_bar_names[3];
PyObject *g_history_names[9];

PyObject *get_bar_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *in[3];
    if (!kv::bind_args("FeedHub.get_bar", args, nargs, kwnames, GET_BAR_PARAMS, g_get_bar_names, 3,
                       3, in, true))
        return nullptr;
    return kv::guard([&] { return get_bar_impl(self, in[0], in[1], in[2]); });
}

PyObject *history_bars_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    PyObject *in[9];
    if (!kv::bind_args("FeedHub.history_bars", args, nargs, kwnames, HISTORY_PARAMS,
                       g_history_names, 9, 5, in, true))
        return nullptr;
    return kv::guard([&] {
        return history_bars_impl(self, in[0], in[1], in[2], in[3], in[4], in[5] ? in[5] : Py_True,
                                 in[7] ? in[7] : KV_NAME("pre"), in[8] ? in[8] : Py_None);
    });
}

PyObject *get_ex_cum_factor_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    static const char *const names[] = {"order_book_id"};
    static PyObject *const interned[] = {kv::intern("order_book_id")};
    PyObject *in[1];
    if (!kv::bind_args("FeedHub.get_ex_cum_factor", args, nargs, kwnames, names, interned, 1, 1,
                       in, true))
        return nullptr;
    return kv::guard([&] { return hub_get_ex_cum_factor(self, in[0]); });
}

PyMethodDef get_ex_cum_factor_def = {
    "get_ex_cum_factor", (PyCFunction)(void (*)(void))get_ex_cum_factor_entry,
    METH_FASTCALL | METH_KEYWORDS,
    "get_ex_cum_factor($self, order_book_id)\n--\n\n"
    "The instrument's ex-cum factor rows, or None."};

PyMethodDef get_bar_def = {
    "get_bar", (PyCFunction)(void (*)(void))get_bar_entry, METH_FASTCALL | METH_KEYWORDS,
    "get_bar($self, instrument, dt, frequency)\n--\n\n"
    "The day-bar record of the day of `dt`, or None when there is none."};

PyMethodDef history_bars_def = {
    "history_bars", (PyCFunction)(void (*)(void))history_bars_entry, METH_FASTCALL | METH_KEYWORDS,
    "history_bars($self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
    "include_now=False, adjust_type='pre', adjust_orig=None)\n--\n\n"
    "The last `bar_count` day bars up to the day of `dt` (a stock's suspended days\n"
    "left out when `skip_suspended`): all fields, one field, or the fields named\n"
    "in a list (or another iterable; a set's in the order of the bars' fields);\n"
    "adjusted for ex-rights relative to `adjust_orig` (\"pre\"), to the first\n"
    "factor (any other type) or not at all (\"none\"; futures and indexes never\n"
    "are). None when there is no history or `_are_fields_valid` refuses the\n"
    "fields; `include_now` is not read."};


} // namespace korvat::data::feed_hub
