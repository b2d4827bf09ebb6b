// korvat.data.feed_hub: the default data source over a local data bundle.
//
// `FeedHub(path)` opens every table of the bundle into its store and keeps
// the stores as instance attributes (`_day_bars`, `_instruments`, ...); the
// public-fund group is opened only when "public_funds.bcolz" is there. Its
// queries forward to the stores, except the day-bar queries, which are this
// module's own work:
//
//   * `_all_day_bars_of(instrument)` reads an instrument's whole converted
//     history from the day-bar store of its type once; `_filtered_day_bars`
//     keeps a stock's days with volume. Both are memoised per data source and
//     instrument object in the registry of korvat.utils.compat_tools, and the
//     arrays they keep are sealed (support/data/columns.hpp): read-only over
//     memory that nothing can make writable again, so every answer cut from
//     them is a view, and a caller's write fails instead of changing every
//     later answer.
//   * `get_bar` and `history_bars` find days by binary search on the raw
//     `datetime` column and hand back rows, slices and columns of the
//     memoised arrays; `history_bars` starts the search of a sealed,
//     ascending history where its last window ended (`EndHints`). An array that is not a plain structured numpy array
//     with an integer `datetime` field (a subclass's reader may answer
//     anything) goes through numpy's own operations instead.
//   * `history_bars` asks the instance's `_are_fields_valid` (checked here
//     while it is the class's own) and takes field names in any iterable:
//     a set's in the order of the bars' fields, anything else's in its own
//     order; no names at all is refused.
//   * A window that needs no ex-rights adjustment (no factors, or the
//     factors at its first and last bar equal the base) is answered here as
//     the view it is, as adjust_bars would answer it; this is decided only
//     while this module's adjust_bars and its date conversion are the
//     stores' own. While get_ex_cum_factor is the class's own and the factor
//     store exactly a RatioVault with its own get_factors, the factor rows
//     are read in place (support/c_api/ratio_rows.hpp) and fetched as a view only
//     for a window that goes through adjust_bars. Every other window goes
//     through adjust_bars. "pre" without an origin is refused whenever the
//     answer would go through the adjustment, whatever the data holds.
//   * One field of an unadjusted window is made as one view of the memoised
//     array (the rows and the field at once).
//
// FeedHub is a plain Python class (its base is AbstractDataSource): instances
// have a `__dict__` (the yield-curve queries are bound there, shadowing the
// class's), hash by identity and can be subclassed. Host names are module
// globals read at call time.
#include "support/binding/kv.hpp"
#include "support/data/columns.hpp"
#include "support/data/factor_verdict.hpp"
#include "support/c_api/ratio_rows.hpp"
#include "support/data/record.hpp"

#include <datetime.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const char *MOD = "korvat.data.feed_hub";

using kv::check;
using kv::check_status;
using kv::getattr;
using kv::global;

// The host's convert_date_to_int as bound at import, for the identity test
// that lets built-in dates be converted here (kept for the process).
PyObject *g_convert_date_to_int = nullptr;
// The stores' adjust_bars as bound at import, and its module's namespace,
// for the identity tests of the ex-rights shortcut (kept for the process).
PyObject *g_adjust_bars = nullptr;
PyObject *g_adjust_namespace = nullptr;
// FeedHub's own get_ex_cum_factor (the method descriptor on the class), and
// the factor store's C API, for reading the factor rows in place.
PyObject *g_get_ex_cum_factor = nullptr;
// FeedHub's own _are_fields_valid (the staticmethod on the class), for
// checking the fields here while it is the one the instance would call.
PyObject *g_are_fields_valid = nullptr;
const kv::ratio_rows::Api *g_ratio = nullptr;

// `self.<name>(args...)` looked up and called as Python does it.
template <typename... A> nb::object call_method(nb::handle self, PyObject *name, A... args) {
    PyObject *argv[] = {self.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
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
    return ((Time)PyDateTime_GET_YEAR(d) * 10000 + PyDateTime_GET_MONTH(d) * 100 +
            PyDateTime_GET_DAY(d)) *
           1000000;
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
        PyErr_Clear();
        kv::raise(PyExc_TypeError, "convert_date_to_int answered " +
                                       std::string(nb::repr(value).c_str()) +
                                       ", not an integer bar time");
    }
    unsigned long long out = PyLong_AsUnsignedLongLong(index.ptr());
    if (out == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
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
        if (!bars.records.readonly || !kv::columns::is_sealed(array)) return bars.search(t, true);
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
        if (!ref) PyErr_Clear();   // an array without weak references: no hint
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

// `bars[start:stop]`
nb::object rows(nb::handle bars, Py_ssize_t start, Py_ssize_t stop) {
    return check(PySequence_GetSlice(bars.ptr(), start, stop));
}

nb::object pick(nb::handle bars, nb::handle fields) {
    if (fields.is_none()) return nb::borrow(bars);
    return check(PyObject_GetItem(bars.ptr(), fields.ptr()));
}

// ------------------------------------------------------------ FeedHub: construction

nb::object hub_init(nb::handle self, nb::handle path) {
    nb::object os_path = getattr(global(KV_NAME("os")), KV_NAME("path"));
    if (!kv::truth(os_path.attr("exists")(path))) {
        nb::str message = nb::str("bundle path {} not exist").format(os_path.attr("abspath")(path));
        kv::raise(PyExc_RuntimeError, message.c_str());
    }
    nb::object join = os_path.attr("join");
    auto p = [&](const char *name) { return join(path, nb::str(name)); };

    nb::object candle = global(KV_NAME("CandleVault"));
    nb::list day_bars;
    day_bars.append(candle(p("stocks.bcolz"), global(KV_NAME("StockBarConverter"))));
    day_bars.append(candle(p("indexes.bcolz"), global(KV_NAME("IndexBarConverter"))));
    day_bars.append(candle(p("futures.bcolz"), global(KV_NAME("FutureDayBarConverter"))));
    day_bars.append(candle(p("funds.bcolz"), global(KV_NAME("FundDayBarConverter"))));
    kv::setattr(self, KV_NAME("_day_bars"), day_bars);

    struct Store {
        PyObject *attr;
        PyObject *cls;
        const char *file;
    };
    const Store stores[] = {
        {KV_NAME("_instruments"), KV_NAME("ContractVault"), "instruments.pk"},
        {KV_NAME("_dividends"), KV_NAME("PayoutVault"), "original_dividends.bcolz"},
        {KV_NAME("_trading_dates"), KV_NAME("CalendarVault"), "trading_dates.bcolz"},
        {KV_NAME("_yield_curve"), KV_NAME("RateVault"), "yield_curve.bcolz"},
        {KV_NAME("_split_factor"), KV_NAME("RatioVault"), "split_factor.bcolz"},
        {KV_NAME("_ex_cum_factor"), KV_NAME("RatioVault"), "ex_cum_factor.bcolz"},
        {KV_NAME("_st_stock_days"), KV_NAME("DayLookup"), "st_stock_days.bcolz"},
        {KV_NAME("_suspend_days"), KV_NAME("DayLookup"), "suspended_days.bcolz"},
    };
    for (const Store &s : stores) kv::setattr(self, s.attr, global(s.cls)(p(s.file)));

    nb::object curve = getattr(self, KV_NAME("_yield_curve"));
    kv::setattr(self, KV_NAME("get_yield_curve"), getattr(curve, KV_NAME("get_yield_curve")));
    curve = getattr(self, KV_NAME("_yield_curve"));
    kv::setattr(self, KV_NAME("get_risk_free_rate"), getattr(curve, KV_NAME("get_risk_free_rate")));

    nb::object public_funds = p("public_funds.bcolz");
    if (kv::truth(os_path.attr("exists")(public_funds))) {
        getattr(self, KV_NAME("_day_bars"))
            .attr("append")(candle(public_funds, global(KV_NAME("PublicFundDayBarConverter"))));
        const Store group[] = {
            {KV_NAME("_public_fund_dividends"), KV_NAME("PayoutVault"), "public_fund_dividends.bcolz"},
            {KV_NAME("_non_subscribable_days"), KV_NAME("DayLookup"), "non_subscribable_days.bcolz"},
            {KV_NAME("_non_redeemable_days"), KV_NAME("DayLookup"), "non_redeemable_days.bcolz"},
        };
        for (const Store &s : group) kv::setattr(self, s.attr, global(s.cls)(p(s.file)));
    }
    return nb::none();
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
            bound.records.release();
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
    return global(KV_NAME("adjust_bars"))(window, factors, fields, adjust_type, adjust_orig);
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

// ------------------------------------------------------------ FeedHub: other queries

nb::object forward(nb::handle self, PyObject *store, PyObject *method, nb::handle a) {
    nb::object s = getattr(self, store);
    return call_method(s, method, a);
}
nb::object forward(nb::handle self, PyObject *store, PyObject *method, nb::handle a, nb::handle b) {
    nb::object s = getattr(self, store);
    return call_method(s, method, a, b);
}

nb::object hub_get_dividend(nb::handle self, nb::handle order_book_id, nb::handle public_fund) {
    PyObject *store = kv::truth(public_fund) ? KV_NAME("_public_fund_dividends") : KV_NAME("_dividends");
    return forward(self, store, KV_NAME("get_dividend"), order_book_id);
}

nb::object hub_get_trading_calendar(nb::handle self) {
    nb::object s = getattr(self, KV_NAME("_trading_dates"));
    return call_method(s, KV_NAME("get_trading_calendar"));
}

nb::object hub_get_all_instruments(nb::handle self) {
    nb::object s = getattr(self, KV_NAME("_instruments"));
    return call_method(s, KV_NAME("get_all_instruments"));
}

nb::object hub_is_suspended(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_suspend_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_is_st_stock(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_st_stock_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_non_subscribable(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_non_subscribable_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_non_redeemable(nb::handle self, nb::handle order_book_id, nb::handle dates) {
    return forward(self, KV_NAME("_non_redeemable_days"), KV_NAME("contains"), order_book_id, dates);
}
nb::object hub_get_split(nb::handle self, nb::handle order_book_id) {
    return forward(self, KV_NAME("_split_factor"), KV_NAME("get_factors"), order_book_id);
}

nb::object hub_get_yield_curve(nb::handle self, nb::handle start_date, nb::handle end_date,
                               nb::handle tenor) {
    nb::object s = getattr(self, KV_NAME("_yield_curve"));
    return call_method(s, KV_NAME("get_yield_curve"), start_date, end_date, tenor);
}

nb::object hub_get_risk_free_rate(nb::handle self, nb::handle start_date, nb::handle end_date) {
    return forward(self, KV_NAME("_yield_curve"), KV_NAME("get_risk_free_rate"), start_date, end_date);
}

nb::object hub_available_data_range(nb::handle self, nb::handle frequency) {
    if (!equals_text(frequency, KV_NAME("tick")) && !equals_text(frequency, KV_NAME("1d")))
        kv::raise_not_implemented();
    nb::object map = getattr(self, KV_NAME("INSTRUMENT_TYPE_MAP"));
    nb::object at = check(PyObject_GetItem(map.ptr(), KV_NAME("INDX")));
    nb::object stores = getattr(self, KV_NAME("_day_bars"));
    nb::object store = check(PyObject_GetItem(stores.ptr(), at.ptr()));
    nb::object range = store.attr("get_date_range")(nb::str("000001.XSHG"));
    auto [first, last] = kv::unpack_pair(range);
    nb::object to_date = global(KV_NAME("convert_int_to_date"));
    nb::object s = to_date(first).attr("date")();
    nb::object e = to_date(last).attr("date")();
    return nb::make_tuple(s, e);
}

nb::object hub_get_margin_info(nb::handle /*self*/, nb::handle instrument) {
    nb::dict out;
    out["margin_type"] = getattr(global(KV_NAME("MARGIN_TYPE")), KV_NAME("BY_MONEY"));
    nb::object rate = getattr(instrument, KV_NAME("margin_rate"));
    out["long_margin_ratio"] = rate;
    out["short_margin_ratio"] = rate;
    return out;
}

nb::object hub_get_commission_info(nb::handle /*self*/, nb::handle instrument) {
    nb::object table = global(KV_NAME("CN_FUTURE_INFO"));
    nb::object symbol = getattr(instrument, KV_NAME("underlying_symbol"));
    nb::object terms = check(PyObject_GetItem(table.ptr(), symbol.ptr()));
    return check(PyObject_GetItem(terms.ptr(), KV_NAME("speculation")));
}

nb::object hub_public_fund_commission(nb::handle /*self*/, nb::handle instrument, nb::handle buy) {
    nb::object table = global(KV_NAME("PUBLIC_FUND_COMMISSION"));
    nb::object fund_type = getattr(instrument, KV_NAME("fund_type"));
    nb::object terms = check(PyObject_GetItem(table.ptr(), fund_type.ptr()));
    PyObject *key = kv::truth(buy) ? KV_NAME("Buy") : KV_NAME("Sell");
    return check(PyObject_GetItem(terms.ptr(), key));
}

[[noreturn]] void not_provided() { kv::raise_not_implemented(); }

// ------------------------------------------------------------ the data proxy's per-bar queries
//
// The host's data proxy answers get_bar, history_bars and is_suspended for
// every instrument of every bar: it looks an order_book_id text up in its
// contract queries and hands the instrument to the data source.
// `_proxy_queries(proxy, queries, bar_module, fallbacks)` makes, for a proxy
// over a FeedHub, functions that answer those three calls as the proxy's
// own methods do, without their Python frames; the proxy installs them in
// place of its methods. Each serves the common call itself (an
// order_book_id text, a known instrument, the proxy still over this source
// and these queries) and hands every other call to the proxy's method
// (`fallbacks`, the three plain functions, called with the proxy first):
// unknown ids, Instruments, other arguments, and every error message stay
// the method's own. They hold the proxy, whose dictionary holds them, by a
// weak reference (no cycle), and refuse with ReferenceError once it is gone.
//
// What each does in place of the method:
//   * get_bar: the data source's get_bar (this module's own, called here,
//     while the source's method is the class's own), and the bar class that
//     `bar_module` binds at the time of the call around the record;
//   * history_bars: the data source's history_bars the same way;
//   * is_suspended(order_book_id, day) for an integer day the proxy has
//     found to be a date (its `_checked_days`, while its
//     `_integer_days_source` is this source): the instrument's suspension
//     days, straight from the day set when the store is exactly a DayLookup
//     with its own methods, else through the source's is_suspended.

// FeedHub's own hot methods and the day-set store's, for the identity
// tests (kept for the process).
PyObject *g_hub_get_bar = nullptr;
PyObject *g_hub_history_bars = nullptr;
PyObject *g_hub_is_suspended = nullptr;
PyTypeObject *g_day_lookup = nullptr;
PyObject *g_day_lookup_contains = nullptr;
PyObject *g_day_lookup_get_days = nullptr;

// What the three functions hold: one tuple, read on each call. The proxy,
// whose dictionary holds the functions, is held by a weak reference.
enum FrontSlot { F_PROXY, F_SOURCE, F_QUERIES, F_BARS, F_GET_BAR, F_HISTORY, F_SUSPENDED, F_SIZE };

struct Front {
    PyObject *t;
    nb::object proxy_;   // held for the call

    // False, with ReferenceError set, when the proxy is gone.
    bool reach() {
        PyObject *p = PyWeakref_GetObject(at(F_PROXY));
        if (!p) return false;
        if (p == Py_None) {
            PyErr_SetString(PyExc_ReferenceError, "the data proxy of this query is gone");
            return false;
        }
        proxy_ = nb::borrow(p);
        return true;
    }
    PyObject *at(int i) const { return PyTuple_GET_ITEM(t, i); }
    PyObject *proxy() const { return proxy_.ptr(); }
    PyObject *source() const { return at(F_SOURCE); }

    // The proxy's attribute `name` from its instance dictionary (null when
    // it has none there); the dictionary is held for the look-up.
    nb::object field(PyObject *name) const {
        nb::object dict = kv::instance_dict(proxy());
        if (!dict.is_valid()) return dict;
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), name);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v);
    }

    // The instrument of the order_book_id text `id` as the proxy's method
    // finds it, while the proxy is still over these queries and, once the
    // instrument is found (the look-up may run code), this source; an
    // invalid object otherwise, and None for an unknown id.
    nb::object instrument(PyObject *id) const {
        if (!kv::reads_attributes_plainly(Py_TYPE(proxy())) ||
            field(KV_NAME("_contract_queries")).ptr() != at(F_QUERIES))
            return nb::object();
        PyObject *stack[] = {at(F_QUERIES), id};
        nb::object found = check(PyObject_VectorcallMethod(
            KV_NAME("instruments"), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!found.is_none() && field(KV_NAME("_data_source")).ptr() != source())
            return nb::object();
        return found;
    }

    // The proxy's own method `slot` with the call's arguments.
    PyObject *fallback(int slot, PyObject *const *args, size_t nargsf, PyObject *kwnames) const {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        PyObject *stack[16];
        if (total + 1 > 16) {
            nb::object tuple = nb::steal(PyTuple_New(nargs + 1));
            if (!tuple.is_valid()) return nullptr;
            PyTuple_SET_ITEM(tuple.ptr(), 0, Py_NewRef(proxy()));
            for (Py_ssize_t i = 0; i < nargs; ++i)
                PyTuple_SET_ITEM(tuple.ptr(), i + 1, Py_NewRef(args[i]));
            nb::object kwargs;
            if (kwnames) {
                kwargs = nb::steal(PyDict_New());
                if (!kwargs.is_valid()) return nullptr;
                for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
                    if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                        return nullptr;
            }
            return PyObject_Call(at(slot), tuple.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr);
        }
        stack[0] = proxy();
        for (Py_ssize_t i = 0; i < total; ++i) stack[i + 1] = args[i];
        return PyObject_Vectorcall(at(slot), stack, (size_t)(nargs + 1), kwnames);
    }
};

// Positional arguments and keywords named by the interned `names` (as the
// caller's code makes them) into `out`; false for anything else, which the
// proxy's method then binds itself.
bool quick_bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                PyObject *const *names, int n, int required, PyObject **out) {
    if (nargs > n) return false;
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0, nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int i = 0;
        while (i < n && names[i] != key) ++i;
        if (i == n || out[i]) return false;
        out[i] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i)
        if (!out[i]) return false;
    return true;
}

const char *const PROXY_GET_BAR_PARAMS[] = {"order_book_id", "dt", "frequency"};
const char *const PROXY_HISTORY_PARAMS[] = {"order_book_id", "bar_count", "frequency", "fields",
                                            "dt", "skip_suspended", "include_now",
                                            "adjust_type", "adjust_orig"};
PyObject *g_proxy_get_bar_names[3];
PyObject *g_proxy_history_names[9];

PyObject *proxy_get_bar(PyObject *target, const void *, PyObject *const *args, size_t nargsf,
                        PyObject *kwnames) {
    Front f{target};
    if (!f.reach()) return nullptr;
    PyObject *in[3];
    if (!quick_bind(args, PyVectorcall_NARGS(nargsf), kwnames, g_proxy_get_bar_names, 3, 2, in) ||
        !PyUnicode_CheckExact(in[0]))
        return f.fallback(F_GET_BAR, args, nargsf, kwnames);
    nb::object instrument;
    if (!kv::guarded(false, [&] {
            instrument = f.instrument(in[0]);
            return true;
        }))
        return nullptr;
    if (!instrument.is_valid() || instrument.is_none())
        return f.fallback(F_GET_BAR, args, nargsf, kwnames);
    return kv::guard([&]() -> nb::object {
        nb::handle source = f.source(), dt = in[1];
        nb::handle frequency = in[2] ? in[2] : KV_NAME("1d");
        nb::object record = kv::is_own_attr(source, KV_NAME("get_bar"), g_hub_get_bar)
                                ? get_bar_impl(source, instrument, dt, frequency)
                                : call_method(source, KV_NAME("get_bar"), instrument, dt, frequency);
        if (record.is_none()) return record;
        nb::object bar_class = getattr(f.at(F_BARS), KV_NAME("BarObject"));
        PyObject *stack[] = {instrument.ptr(), record.ptr()};
        return check(PyObject_Vectorcall(bar_class.ptr(), stack, 2, nullptr));
    });
}

PyObject *proxy_history_bars(PyObject *target, const void *, PyObject *const *args,
                             size_t nargsf, PyObject *kwnames) {
    Front f{target};
    if (!f.reach()) return nullptr;
    PyObject *in[9];
    if (!quick_bind(args, PyVectorcall_NARGS(nargsf), kwnames, g_proxy_history_names, 9, 5, in) ||
        !PyUnicode_CheckExact(in[0]))
        return f.fallback(F_HISTORY, args, nargsf, kwnames);
    nb::object instrument;
    if (!kv::guarded(false, [&] {
            instrument = f.instrument(in[0]);
            return true;
        }))
        return nullptr;
    if (!instrument.is_valid() || instrument.is_none())
        return f.fallback(F_HISTORY, args, nargsf, kwnames);
    return kv::guard([&]() -> nb::object {
        nb::handle source = f.source();
        PyObject *skip = in[5] ? in[5] : Py_True, *include_now = in[6] ? in[6] : Py_False;
        PyObject *adjust_type = in[7] ? in[7] : KV_NAME("pre");
        PyObject *adjust_orig = in[8] ? in[8] : Py_None;
        if (kv::is_own_attr(source, KV_NAME("history_bars"), g_hub_history_bars))
            return history_bars_impl(source, instrument, in[1], in[2], in[3], in[4], skip,
                                     adjust_type, adjust_orig);
        static PyObject *const keywords = kv::keep(check(PyTuple_Pack(
            4, KV_NAME("skip_suspended"), KV_NAME("include_now"), KV_NAME("adjust_type"),
            KV_NAME("adjust_orig"))));
        PyObject *stack[] = {source.ptr(), instrument.ptr(), in[1], in[2], in[3], in[4],
                             skip,         include_now,      adjust_type, adjust_orig};
        return check(PyObject_VectorcallMethod(KV_NAME("history_bars"), stack,
                                               6 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
    });
}

PyObject *proxy_is_suspended(PyObject *target, const void *, PyObject *const *args,
                             size_t nargsf, PyObject *kwnames) {
    Front f{target};
    if (!f.reach()) return nullptr;
    if (kwnames || PyVectorcall_NARGS(nargsf) != 2 || !PyLong_CheckExact(args[1]))
        return f.fallback(F_SUSPENDED, args, nargsf, kwnames);
    PyObject *id = args[0], *day = args[1];
    int known = kv::guarded(-1, [&]() -> int {
        // The proxy's own method reads its source and those two fields alone.
        nb::object dict = kv::instance_dict(f.proxy());   // held: the look-ups compare keys
        if (!kv::reads_attributes_plainly(Py_TYPE(f.proxy())) || !dict.is_valid()) return 0;
        PyObject *names[] = {KV_NAME("_data_source"), KV_NAME("_integer_days_source"),
                             KV_NAME("_checked_days")};
        nb::object values[3];
        for (int i = 0; i < 3; ++i) {
            PyObject *v = PyDict_GetItemWithError(dict.ptr(), names[i]);
            if (!v) {
                if (PyErr_Occurred()) throw nb::python_error();
                return 0;
            }
            values[i] = nb::borrow(v);
        }
        if (values[0].ptr() != f.source() || values[1].ptr() != f.source() ||
            !PySet_CheckExact(values[2].ptr()))
            return 0;
        return kv::check_status(PySet_Contains(values[2].ptr(), day));
    });
    if (known < 0) return nullptr;
    if (!known) return f.fallback(F_SUSPENDED, args, nargsf, kwnames);
    return kv::guard([&]() -> nb::object {
        nb::handle source = f.source();
        nb::object answer;
        if (kv::is_own_attr(source, KV_NAME("is_suspended"), g_hub_is_suspended)) {
            nb::object store = getattr(source, KV_NAME("_suspend_days"));
            if (Py_TYPE(store.ptr()) == g_day_lookup &&
                kv::is_own_attr(store, KV_NAME("contains"), g_day_lookup_contains) &&
                kv::is_own_attr(store, KV_NAME("get_days"), g_day_lookup_get_days)) {
                // A day YYYYMMDD is its own key in the instrument's day set.
                nb::object days = call_method(store, KV_NAME("get_days"), id);
                return nb::borrow(kv::check_status(PySequence_Contains(days.ptr(), day)) ? Py_True
                                                                                          : Py_False);
            }
        }
        nb::object dates = check(PyList_New(1));
        PyList_SET_ITEM(dates.ptr(), 0, Py_NewRef(day));
        answer = call_method(source, KV_NAME("is_suspended"), id, dates);
        nb::object first = check(PySequence_GetItem(answer.ptr(), 0));
        return nb::borrow(kv::truth(first) ? Py_True : Py_False);
    });
}

nb::object proxy_queries(nb::handle proxy, nb::handle queries, nb::handle bar_module,
                         nb::handle fallbacks) {
    nb::object f[3];
    kv::unpack(fallbacks, f, 3);
    nb::object source = getattr(proxy, KV_NAME("_data_source"));
    nb::object ref = check(PyWeakref_NewRef(proxy.ptr(), nullptr));
    nb::object state = nb::make_tuple(ref, source, queries, bar_module, f[0], f[1], f[2]);
    struct Made {
        const char *name;
        kv::NativeCall impl;
        const char *signature;
    };
    const Made made[] = {
        {"get_bar", &proxy_get_bar, "(order_book_id, dt, frequency='1d')"},
        {"history_bars", &proxy_history_bars,
         "(order_book_id, bar_count, frequency, fields, dt, skip_suspended=True, "
         "include_now=False, adjust_type='pre', adjust_orig=None)"},
        {"is_suspended", &proxy_is_suspended, "(order_book_id, dt)"},
    };
    nb::dict out;
    for (const Made &m : made) {
        nb::object fn = kv::native_function(m.impl, nullptr, state);
        nb::setattr(fn, "__name__", nb::str(m.name));
        kv::set_function_names(fn, MOD, m.name);
        nb::setattr(fn, "__doc__", getattr(nb::handle(f[&m - made]), KV_NAME("__doc__")));
        nb::setattr(fn, "__text_signature__", nb::str(m.signature));
        out[m.name] = fn;
    }
    return out;
}

void register_proxy_queries(nb::module_ &m) {
    for (int i = 0; i < 3; ++i) g_proxy_get_bar_names[i] = kv::intern(PROXY_GET_BAR_PARAMS[i]);
    for (int i = 0; i < 9; ++i) g_proxy_history_names[i] = kv::intern(PROXY_HISTORY_PARAMS[i]);
    PyTypeObject *hub = (PyTypeObject *)m.attr("FeedHub").ptr();
    g_hub_get_bar = kv::keep(kv::class_attr(hub, KV_NAME("get_bar")));
    g_hub_history_bars = kv::keep(kv::class_attr(hub, KV_NAME("history_bars")));
    g_hub_is_suspended = kv::keep(kv::class_attr(hub, KV_NAME("is_suspended")));
    nb::object day_lookup = m.attr("DayLookup");
    g_day_lookup = (PyTypeObject *)kv::keep(day_lookup);
    g_day_lookup_contains = kv::keep(kv::class_attr(g_day_lookup, KV_NAME("contains")));
    g_day_lookup_get_days = kv::keep(kv::class_attr(g_day_lookup, KV_NAME("get_days")));
    kv::declare(m, {kv::module_fn(
        m, "_proxy_queries", &proxy_queries, nb::arg("proxy").none(), nb::arg("queries").none(),
        nb::arg("bar_module").none(), nb::arg("fallbacks").none(),
        "For a data proxy over a FeedHub: its get_bar, history_bars and is_suspended\n"
        "made without their Python frames, as a dict of functions; `fallbacks` are the\n"
        "proxy's own three methods (plain functions), which answer every call the\n"
        "functions do not serve themselves.")});
}

// ------------------------------------------------------------ the class

nb::object type_map() {
    nb::dict map;
    const std::pair<const char *, int> entries[] = {
        {"CS", 0}, {"INDX", 1}, {"Future", 2}, {"ETF", 3}, {"LOF", 3},
        {"FenjiA", 3}, {"FenjiB", 3}, {"FenjiMu", 3}, {"PublicFund", 4},
    };
    for (const auto &[key, value] : entries) map[key] = value;
    return map;
}

// `lru_cache(None)(method)`: a memoised reader entered in the registry of
// korvat.utils.compat_tools.
nb::object memoised(nb::object method) {
    return global(KV_NAME("lru_cache"))(nb::none())(method);
}

const char *HUB_DOC =
    "The default data source over a local data bundle.\n\n"
    "FeedHub(path) opens every table of the bundle directory `path` into its store;\n"
    "queries take Instrument objects where they concern one instrument's bars or\n"
    "terms, and order_book_ids elsewhere. Only day bars (\"1d\") are served.";

void register_hub(nb::module_ &m) {
    nb::handle type = (PyObject *)&PyType_Type;
    nb::tuple bases = nb::make_tuple(global(KV_NAME("AbstractDataSource")));
    using nb::arg;
    nb::object hub = kv::declare_class(type, "FeedHub", bases, MOD, HUB_DOC, {
        kv::def("__init__", &hub_init, arg("path").none(),
                "Open the bundle directory `path`: RuntimeError when it does not exist."),
        kv::def("get_dividend", &hub_get_dividend, arg("order_book_id").none(),
                arg("public_fund").none() = false,
                "The instrument's dividend rows (from the public-fund table when\n"
                "`public_fund` is true), or None."),
        kv::def("get_trading_minutes_for",
                [](nb::handle, nb::handle, nb::handle) -> nb::object { not_provided(); },
                arg("order_book_id").none(), arg("trading_dt").none(), "Not provided."),
        kv::def("get_trading_calendar", &hub_get_trading_calendar,
                "The trading days, a pandas Index of Timestamps."),
        kv::def("get_all_instruments", &hub_get_all_instruments,
                "Every Instrument of the bundle, in file order (the store's own list)."),
        kv::def("is_suspended", &hub_is_suspended, arg("order_book_id").none(), arg("dates").none(),
                "One truth value per date: whether the instrument is suspended that day."),
        kv::def("is_st_stock", &hub_is_st_stock, arg("order_book_id").none(), arg("dates").none(),
                "One truth value per date: whether the stock is under special treatment."),
        kv::value("INSTRUMENT_TYPE_MAP", type_map()),
        kv::def("_index_of", &hub_index_of, arg("instrument").none(),
                "The position in _day_bars of the store of the instrument's type."),
        kv::value("_all_day_bars_of",
                  memoised(kv::method("_all_day_bars_of", &hub_all_day_bars_of,
                                      arg("instrument").none(),
                                      "The instrument's whole day-bar history (read-only), or\n"
                                      "None; memoised."))),
        kv::value("_filtered_day_bars",
                  memoised(kv::method("_filtered_day_bars", &hub_filtered_day_bars,
                                      arg("instrument").none(),
                                      "The instrument's days with a volume above 0 (read-only),\n"
                                      "or None; memoised."))),
        kv::c_method(get_bar_def),
        kv::def("get_settle_price", &hub_get_settle_price, arg("instrument").none(),
                arg("date").none(),
                "The settlement price of the bar of `date`; NaN when there is no bar."),
        kv::value("_are_fields_valid",
                  kv::staticmethod(kv::function("_are_fields_valid", &hub_are_fields_valid,
                                                arg("fields").none(), arg("valid_fields").none(),
                                                "Whether `fields` (None, a name or names) are all "
                                                "in `valid_fields`."))),
        kv::c_method(get_ex_cum_factor_def),
        kv::c_method(history_bars_def),
        kv::def("get_yield_curve", &hub_get_yield_curve, arg("start_date").none(),
                arg("end_date").none(), arg("tenor").none() = nb::none(),
                "The yield curves from `start_date` to `end_date` (one tenor's column\n"
                "when `tenor` is given)."),
        kv::def("get_risk_free_rate", &hub_get_risk_free_rate, arg("start_date").none(),
                arg("end_date").none(), "The risk-free rate of the holding period."),
        kv::def("current_snapshot",
                [](nb::handle, nb::handle, nb::handle, nb::handle) -> nb::object { not_provided(); },
                arg("instrument").none(), arg("frequency").none(), arg("dt").none(),
                "Not provided."),
        kv::def("get_split", &hub_get_split, arg("order_book_id").none(),
                "The instrument's split factor rows, or None."),
        kv::def("available_data_range", &hub_available_data_range, arg("frequency").none(),
                "The first and last day of the bundle's data (\"1d\" and \"tick\")."),
        kv::def("get_margin_info", &hub_get_margin_info, arg("instrument").none(),
                "The instrument's margin terms: margin type and long and short ratios."),
        kv::def("get_commission_info", &hub_get_commission_info, arg("instrument").none(),
                "The speculation terms of the instrument's underlying symbol."),
        kv::def("get_ticks",
                [](nb::handle, nb::handle, nb::handle) -> nb::object { not_provided(); },
                arg("order_book_id").none(), arg("date").none(), "Not provided."),
        kv::def("public_fund_commission", &hub_public_fund_commission, arg("instrument").none(),
                arg("buy").none(),
                "The subscription (`buy` true) or redemption fee terms of the fund's type."),
        kv::def("non_subscribable", &hub_non_subscribable, arg("order_book_id").none(),
                arg("dates").none(),
                "One truth value per date: whether the fund takes no subscriptions."),
        kv::def("non_redeemable", &hub_non_redeemable, arg("order_book_id").none(),
                arg("dates").none(),
                "One truth value per date: whether the fund takes no redemptions."),
    });
    // The hot queries (C methods) bind their arguments themselves.
    for (int i = 0; i < 3; ++i) g_get_bar_names[i] = kv::intern(GET_BAR_PARAMS[i]);
    for (int i = 0; i < 9; ++i) g_history_names[i] = kv::intern(HISTORY_PARAMS[i]);
    PyTypeObject *tp = (PyTypeObject *)hub.ptr();
    g_get_ex_cum_factor = kv::keep(kv::class_attr(tp, KV_NAME("get_ex_cum_factor")));
    g_are_fields_valid = kv::keep(kv::class_attr(tp, KV_NAME("_are_fields_valid")));
    m.attr("FeedHub") = hub;
}

} // namespace

KV_MODULE(feed_hub, m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    kv::columns::init();

    kv::bind_module(m, "os");
    kv::bind_module(m, "six");
    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "korvat.interface", {"AbstractDataSource"});
    kv::bind_from(m, "korvat.const", {"MARGIN_TYPE"});
    kv::bind_from(m, "korvat.utils.compat_tools", {"lru_cache"});
    kv::bind_from(m, "korvat.utils.datetime_func", {"convert_date_to_int", "convert_int_to_date"});
    g_convert_date_to_int = kv::keep(m.attr("convert_date_to_int"));
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    kv::bind_from(m, "korvat.data.mainland_specs", {"CN_FUTURE_INFO"});
    kv::bind_from(m, "korvat.data.converter",
                  {"StockBarConverter", "IndexBarConverter", "FutureDayBarConverter",
                   "FundDayBarConverter", "PublicFundDayBarConverter"});
    kv::bind_from(m, "korvat.data.candle_vault", {"CandleVault"});
    kv::bind_from(m, "korvat.data.day_lookup", {"DayLookup"});
    kv::bind_from(m, "korvat.data.payout_vault", {"PayoutVault"});
    kv::bind_from(m, "korvat.data.contract_vault", {"ContractVault"});
    kv::bind_from(m, "korvat.data.calendar_vault", {"CalendarVault"});
    kv::bind_from(m, "korvat.data.rate_vault", {"RateVault"});
    kv::bind_from(m, "korvat.data.ratio_vault", {"RatioVault"});
    g_ratio = kv::import_api<kv::ratio_rows::Api>();
    nb::object adjust = nb::module_::import_("korvat.data.adjust");
    g_adjust_namespace = kv::keep(getattr(adjust, KV_NAME("__dict__")));
    g_adjust_bars = kv::keep(getattr(adjust, KV_NAME("adjust_bars")));
    kv::bind_from(m, "korvat.data.adjust", {"adjust_bars", "FIELDS_REQUIRE_ADJUSTMENT"});
    kv::bind_from(m, "korvat.data.public_fund_commission", {"PUBLIC_FUND_COMMISSION"});

    register_hub(m);
    register_proxy_queries(m);
}
