// korvat.data.adjust: ex-rights adjustment of a run of day bars.
//
// `adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig)` scales
// the prices of day-bar records (and moves the volume the other way) by
// the instrument's cumulative ex-rights factors: "pre" relative to the
// factor in force at `adjust_orig`, any other type relative to 1. The
// factor of a bar is that of the last factor row whose `start_date` is not
// after the bar's `datetime`, 1 before the first row.
//
// Every answer is read-only, whether it was scaled or handed back as it was,
// so that whether a caller's write fails never depends on the data. An
// instrument whose factor rows are empty has no factors.
//
// numpy arrays of plain numbers are scaled here in one pass, bit for bit as
// numpy's formulation of the same steps; any other input goes through numpy.
#include "support/columns.hpp"
#include "support/kv.hpp"
#include "support/record.hpp"

#include <cstring>
#include <vector>

namespace {

const char *MOD = "korvat.data.adjust";

using kv::columns::Column;
using kv::columns::Kind;
using kv::columns::Records;

kv::record::Reader *g_reader = nullptr;
PyObject *g_np_empty = nullptr;   // numpy.empty (kept)

nb::object item(nb::handle obj, nb::handle key) { return kv::check(PyObject_GetItem(obj.ptr(), key.ptr())); }
nb::object item(nb::handle obj, PyObject *key) { return kv::check(PyObject_GetItem(obj.ptr(), key)); }

bool is_ndarray(nb::handle o) { return PyObject_TypeCheck(o.ptr(), kv::columns::ndarray_type()); }

// `obj` made read-only. An array this call made is changed itself; the
// caller's own array is answered through a read-only view of it when it is
// writable.
nb::object read_only(nb::handle obj, bool fresh) {
    if (!is_ndarray(obj)) return nb::borrow(obj);
    nb::object flags = kv::getattr(obj, KV_NAME("flags"));
    if (!kv::truth(kv::getattr(flags, KV_NAME("writeable")))) return nb::borrow(obj);
    nb::object out = fresh ? nb::borrow(obj) : kv::check(PyObject_CallMethodNoArgs(obj.ptr(), KV_NAME("view")));
    kv::setattr(kv::getattr(out, KV_NAME("flags")), KV_NAME("writeable"), Py_False);
    return out;
}

// `bars` when `fields` is None, `bars[fields]` otherwise; read-only.
nb::object as_they_are(nb::handle bars, nb::handle fields) {
    if (fields.is_none()) return read_only(bars, false);
    nb::object cut = item(bars, fields);
    return read_only(cut, is_ndarray(bars) && !cut.is(bars));
}

// ---------------------------------------------------------- _factor_for_date

bool less(nb::handle a, nb::handle b) {
    return kv::check_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT)) != 0;
}

nb::object factor_for_date(nb::handle dates, nb::handle factors, nb::handle d) {
    nb::object first = kv::check(PySequence_GetItem(dates.ptr(), 0));
    if (less(d, first)) return nb::int_(1);
    nb::object last = kv::check(PySequence_GetItem(dates.ptr(), -1));
    if (less(last, d)) return kv::check(PySequence_GetItem(factors.ptr(), -1));
    nb::object pos = kv::global(KV_NAME("bisect_right"))(dates, d);
    Py_ssize_t i = PyNumber_AsSsize_t(pos.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    return kv::check(PySequence_GetItem(factors.ptr(), i - 1));
}

// ----------------------------------------------------------- C++ factors

// The factor rows bound for reading: integer start dates, float64 factors.
struct Rows {
    Column dates, factors;
    bool bind(nb::handle d, nb::handle f) {
        return dates.bind(d.ptr()) && dates.kind != Kind::Float && factors.bind(f.ptr()) &&
               factors.kind == Kind::Float && factors.size == 8 && factors.n == dates.n && dates.n > 0;
    }
    double factor(Py_ssize_t i) const { return kv::columns::double_at(factors, i); }

    // _factor_for_date for a bar time `t`.
    double factor_for(__int128 t) const {
        const Py_ssize_t k = dates.n;
        if (t < kv::columns::int_at(dates, 0)) return 1.0;
        if (kv::columns::int_at(dates, k - 1) < t) return factor(k - 1);
        return factor(upper_bound(t, 0, k) - 1);
    }
    // The number of start dates in [lo, hi) not after t, plus lo.
    Py_ssize_t upper_bound(__int128 t, Py_ssize_t lo, Py_ssize_t hi) const {
        while (lo < hi) {
            Py_ssize_t mid = lo + ((hi - lo) >> 1);
            if (t >= kv::columns::int_at(dates, mid)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
};

// Each bar's factor over the base: the factor of the last row whose start
// date is not after the bar (1 before the first row), divided by `base`.
// Bars come in ascending time, so the position found for one bar is where
// the search for the next one starts.
void bar_factors(const Rows &rows, const Column &times, double base, std::vector<double> &out) {
    const Py_ssize_t n = times.n, k = rows.dates.n;
    out.resize(n);
    Py_ssize_t j = 0;
    __int128 prev = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        __int128 t = kv::columns::int_at(times, i);
        if (i == 0 || t < prev) j = rows.upper_bound(t, 0, k);
        else
            while (j < k && kv::columns::int_at(rows.dates, j) <= t) ++j;
        prev = t;
        double f = j == 0 ? 1.0 : rows.factor(j - 1);
        out[i] = f / base;
    }
}

nb::object float64_array(const std::vector<double> &v) {
    nb::object arr = kv::check(
        PyObject_CallFunction(g_np_empty, "nO", (Py_ssize_t)v.size(), kv::columns::float64_dtype()));
    Column dst;
    if (!dst.bind(arr.ptr(), true)) kv::raise(PyExc_RuntimeError, "numpy.empty did not give a float64 array");
    for (size_t i = 0; i < v.size(); ++i)
        std::memcpy(const_cast<char *>(dst.data) + (Py_ssize_t)i * dst.stride, &v[i], sizeof(double));
    return arr;
}

// values[i] * by[i] as a new float64 array, when `values` is a plain float64
// column of the same length; an invalid object otherwise.
nb::object times_column(nb::handle values, const std::vector<double> &by) {
    {
        Column in;
        if (!in.bind(values.ptr()) || in.kind != Kind::Float || in.size != 8 || in.n != (Py_ssize_t)by.size())
            return nb::object();
    }
    nb::object out = kv::check(
        PyObject_CallFunction(g_np_empty, "nO", (Py_ssize_t)by.size(), kv::columns::float64_dtype()));
    Column dst, in;
    if (!dst.bind(out.ptr(), true)) kv::raise(PyExc_RuntimeError, "numpy.empty did not give a float64 array");
    if (!in.bind(values.ptr()) || in.kind != Kind::Float || in.size != 8 || in.n != dst.n) return nb::object();
    char *o = const_cast<char *>(dst.data);
    for (Py_ssize_t i = 0; i < in.n; ++i) {
        double v;
        std::memcpy(&v, in.data + i * in.stride, sizeof v);
        v = v * by[i];
        std::memcpy(o + i * dst.stride, &v, sizeof v);
    }
    return out;
}

// ------------------------------------------------------------ adjust_bars

enum class Scale : char { None, Price, Volume };

// How each field name is scaled: a price field by the factor, "volume" by
// its reciprocal, every other field not at all. Reads the module's
// PRICE_FIELDS (a membership test may run Python code: done before any
// buffer is bound).
Scale scale_of(nb::handle prices, nb::handle name) {
    if (kv::check_status(PySequence_Contains(prices.ptr(), name.ptr()))) return Scale::Price;
    if (PyUnicode_Check(name.ptr()) && kv::equal(name, nb::handle(KV_NAME("volume")))) return Scale::Volume;
    return Scale::None;
}

std::vector<double> reciprocals(const std::vector<double> &f) {
    std::vector<double> r(f.size());
    for (size_t i = 0; i < f.size(); ++i) r[i] = 1.0 / f[i];
    return r;
}

// The adjustment once each bar's factor is known (`factors`, a float64 numpy
// array, and its values `f` when the C++ path computed them).
nb::object apply(nb::handle bars, nb::handle fields, nb::handle factors, const std::vector<double> *f) {
    nb::object prices = kv::global(KV_NAME("PRICE_FIELDS"));
    if (PyUnicode_Check(fields.ptr())) {
        Scale how = scale_of(prices, fields);
        nb::object column = item(bars, fields);
        if (how == Scale::None) return read_only(column, is_ndarray(bars) && !column.is(bars));
        nb::object by = nb::borrow(factors);
        std::vector<double> recip;
        if (how == Scale::Volume) {
            if (f) recip = reciprocals(*f);
            by = f ? float64_array(recip) : kv::check(PyNumber_TrueDivide(nb::int_(1).ptr(), factors.ptr()));
        }
        if (f) {
            nb::object out = times_column(column, how == Scale::Volume ? recip : *f);
            if (out.is_valid()) return read_only(out, true);
        }
        return read_only(kv::check(PyNumber_Multiply(column.ptr(), by.ptr())), true);
    }

    nb::object source = fields.is_none() ? nb::borrow(bars) : item(bars, fields);
    nb::object copy = kv::check(PyObject_CallMethodNoArgs(source.ptr(), KV_NAME("copy")));
    nb::object names = kv::getattr(kv::getattr(copy, KV_NAME("dtype")), KV_NAME("names"));
    Py_ssize_t nn = PyObject_Length(names.ptr());
    if (nn < 0) throw nb::python_error();
    std::vector<nb::object> name_of(nn);
    std::vector<Scale> plan(nn);
    for (Py_ssize_t i = 0; i < nn; ++i) {
        name_of[i] = kv::check(PySequence_GetItem(names.ptr(), i));
        plan[i] = scale_of(prices, name_of[i]);
    }
    std::vector<double> recip;
    nb::object recip_arr;
    auto volume_factors = [&]() -> nb::object {
        if (!recip_arr.is_valid()) {
            if (f) {
                if (recip.empty()) recip = reciprocals(*f);
                recip_arr = float64_array(recip);
            } else {
                recip_arr = kv::check(PyNumber_TrueDivide(nb::int_(1).ptr(), factors.ptr()));
            }
        }
        return recip_arr;
    };

    // Fields scaled in place here; the others through numpy afterwards.
    std::vector<bool> done(nn, false);
    if (f) {
        for (Py_ssize_t i = 0; i < nn; ++i)
            if (plan[i] == Scale::Volume && recip.empty()) recip = reciprocals(*f);
        Records rec;
        if (rec.bind(*g_reader, copy.ptr(), true) && rec.n == (Py_ssize_t)f->size() &&
            (Py_ssize_t)rec.layout->fields().size() == nn) {
            for (Py_ssize_t i = 0; i < nn; ++i) {
                if (plan[i] == Scale::None || rec.numeric_field((int)i, Kind::Float, 8) < 0) continue;
                const std::vector<double> &by = plan[i] == Scale::Price ? *f : recip;
                char *p = rec.data + rec.layout->fields()[i].offset;
                for (Py_ssize_t r = 0; r < rec.n; ++r) {
                    double v;
                    std::memcpy(&v, p + r * rec.stride, sizeof v);
                    v = v * by[r];
                    std::memcpy(p + r * rec.stride, &v, sizeof v);
                }
                done[i] = true;
            }
        }
    }
    for (Py_ssize_t i = 0; i < nn; ++i) {
        if (plan[i] == Scale::None || done[i]) continue;
        nb::object by = plan[i] == Scale::Price ? nb::borrow(factors) : volume_factors();
        nb::object field = item(copy, name_of[i]);
        nb::object r = kv::check(PyNumber_InPlaceMultiply(field.ptr(), by.ptr()));
        kv::check_status(PyObject_SetItem(copy.ptr(), name_of[i].ptr(), r.ptr()));
    }
    return read_only(copy, true);
}

nb::object adjust_bars(nb::handle bars, nb::handle ex_factors, nb::handle fields, nb::handle adjust_type,
                       nb::handle adjust_orig) {
    if (ex_factors.is_none()) return as_they_are(bars, fields);
    Py_ssize_t nb_ = PyObject_Length(bars.ptr());
    if (nb_ < 0) throw nb::python_error();
    if (nb_ == 0) return as_they_are(bars, fields);
    Py_ssize_t nf = PyObject_Length(ex_factors.ptr());
    if (nf < 0) throw nb::python_error();
    if (nf == 0) return as_they_are(bars, fields);   // no rows: no factors

    nb::object dates = item(ex_factors, KV_NAME("start_date"));
    nb::object factors = item(ex_factors, KV_NAME("ex_cum_factor"));
    bool pre = kv::equal(adjust_type, nb::handle(KV_NAME("pre")));
    nb::object orig;
    if (pre) {
        nb::object as_int = kv::global(KV_NAME("convert_date_to_int"))(adjust_orig);
        orig = kv::global(KV_NAME("np")).attr("uint64")(as_int);
    }
    nb::object times = item(bars, KV_NAME("datetime"));

    // The C++ path: plain integer times and start dates, float64 factors.
    {
        Rows rows;
        Column t;
        if (rows.bind(dates, factors) && t.bind(times.ptr()) && t.kind != Kind::Float && t.n > 0) {
            double base = 1.0;
            if (pre) {
                nb::object o = kv::check(PyNumber_Index(orig.ptr()));
                unsigned long long u = PyLong_AsUnsignedLongLong(o.ptr());
                if (u == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
                base = rows.factor_for((__int128)u);
            }
            if (rows.factor_for(kv::columns::int_at(t, 0)) == base &&
                rows.factor_for(kv::columns::int_at(t, t.n - 1)) == base) {
                t.release();
                rows.dates.release();
                rows.factors.release();
                return as_they_are(bars, fields);
            }
            std::vector<double> f;
            bar_factors(rows, t, base, f);
            t.release();
            rows.dates.release();
            rows.factors.release();
            nb::object arr = float64_array(f);
            return apply(bars, fields, arr, &f);
        }
    }

    // Through numpy, step by step.
    nb::object base = pre ? factor_for_date(dates, factors, orig) : nb::float_(1.0);
    nb::object first = kv::check(PySequence_GetItem(times.ptr(), 0));
    if (kv::equal(factor_for_date(dates, factors, first), base)) {
        nb::object last = kv::check(PySequence_GetItem(times.ptr(), -1));
        if (kv::equal(factor_for_date(dates, factors, last), base)) return as_they_are(bars, fields);
    }
    nb::object np = kv::global(KV_NAME("np"));
    nb::object pos = np.attr("searchsorted")(dates, times, nb::arg("side") = "right");
    nb::object idx = kv::check(PyNumber_Subtract(pos.ptr(), nb::int_(1).ptr()));
    nb::object per_bar = np.attr("take")(factors, idx);
    nb::object before = kv::check(PyObject_RichCompare(idx.ptr(), nb::int_(-1).ptr(), Py_EQ));
    kv::check_status(PyObject_SetItem(per_bar.ptr(), before.ptr(), nb::int_(1).ptr()));
    nb::object scaled = kv::check(PyNumber_InPlaceTrueDivide(per_bar.ptr(), base.ptr()));
    return apply(bars, fields, scaled, nullptr);
}

nb::object name_set(std::initializer_list<const char *> names) {
    nb::object s = kv::check(PySet_New(nullptr));
    for (const char *n : names) kv::check_status(PySet_Add(s.ptr(), nb::str(n).ptr()));
    return s;
}

} // namespace

KV_MODULE(adjust, m) {
    kv::columns::init();
    g_np_empty = kv::keep(kv::import_attr("numpy", "empty"));
    g_reader = &kv::record::Reader::install(m);

    m.attr("np") = nb::module_::import_("numpy");
    m.attr("bisect_right") = kv::import_attr("bisect", "bisect_right");
    m.attr("convert_date_to_int") = kv::import_attr("korvat.utils.datetime_func", "convert_date_to_int");

    m.attr("PRICE_FIELDS") = name_set(
        {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"});
    nb::object all = name_set({"open", "close", "high", "low", "limit_up", "limit_down",
                                   "acc_net_value", "unit_net_value", "volume"});
    m.attr("FIELDS_REQUIRE_ADJUSTMENT") = all;

    kv::declare(m, {
        kv::fn("adjust_bars", &adjust_bars, nb::arg("bars").none(), nb::arg("ex_factors").none(),
               nb::arg("fields").none(), nb::arg("adjust_type").none(), nb::arg("adjust_orig").none(),
               "The day bars `bars` (or `bars[fields]`) with prices multiplied and the\n"
               "volume divided by each bar's ex-cum factor relative to the factor in\n"
               "force at `adjust_orig` (\"pre\") or to 1 (any other type). Unchanged\n"
               "without factors or when the first and last bar have the base factor.\n"
               "The answer is read-only."),
        kv::fn("_factor_for_date", &factor_for_date, nb::arg("dates").none(), nb::arg("factors").none(),
               nb::arg("d").none(),
               "The factor in force at `d`: 1 before the first date, otherwise the\n"
               "factor of the last date not after `d`."),
    });
}
