// korvat.utils.risk: the fast path's reading of the series (see risk.cpp):
// which series are read from their buffers, the raw views of those buffers
// and the sums over them that the figures share.
#include "korvat/utils/risk/risk.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace korvat::utils::risk {

// ------------------------------------------------------------ series views

bool View::take(PyObject *arr) {
    if (PyObject_GetBuffer(arr, &buf, PyBUF_RECORDS_RO) < 0) {
        // no buffer, or none of this kind: read through numpy instead
        kv::clear_only({PyExc_TypeError, PyExc_ValueError, PyExc_BufferError});
        return false;
    }
    held = true;
    const char *fmt = buf.format ? buf.format : "B";
    bool f8 = std::strcmp(fmt, "d") == 0 || std::strcmp(fmt, "=d") == 0 ||
              std::strcmp(fmt, "@d") == 0 ||
              (std::strcmp(fmt, "<d") == 0 && PY_LITTLE_ENDIAN);
    if (!f8 || buf.ndim != 1 || buf.itemsize != 8) return false;
    n = buf.shape[0];
    Py_ssize_t stride = buf.strides[0];
    const char *base = static_cast<const char *>(buf.buf);
    if (stride == 8 && reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0) {
        data = reinterpret_cast<const double *>(base);
    } else {
        copy.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&copy[i], base + i * stride, 8);
        data = copy.data();
    }
    return true;
}

bool View::tame() const {
    bool ok = true;
    double up = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double x = data[i];
        ok &= (x >= -1.0) & (x <= std::numeric_limits<double>::max());
        up += x > 0.0 ? x : 0.0;
    }
    return ok && up < 700.0;
}

// The pandas Series class when pandas is imported (this module never
// imports it); an invalid object otherwise.
nb::object pandas_series_type() {
    nb::object pd = kv::find_module(KV_NAME("pandas"));
    return pd.is_valid() ? kv::find_attr(pd, KV_NAME("Series")) : nb::object();
}

// The numpy array whose values `series` holds, when the series' operations
// give the same answers as the fast path (the values themselves are checked
// later); false for every other series. Runs pandas' own code.
bool array_of(nb::handle series, nb::object &arr, bool &is_pandas) {
    is_pandas = false;
    if (Py_TYPE(series.ptr()) == g_ndarray) {
        arr = nb::borrow(series);
        return true;
    }
    nb::object Series = pandas_series_type();
    if (!Series.is_valid() || Py_TYPE(series.ptr()) != reinterpret_cast<PyTypeObject *>(Series.ptr()))
        return false;
    // With bottleneck in use pandas reduces in its own order: the object
    // path serves that.
    if (kv::find_module(KV_NAME("bottleneck")).is_valid()) return false;
    if (!kv::getattr(series, KV_NAME("dtype")).is(nb::handle(g_f64_dtype))) return false;
    arr = kv::check(PyObject_CallMethodNoArgs(series.ptr(), KV_NAME("to_numpy")));
    if (Py_TYPE(arr.ptr()) != g_ndarray) return false;
    is_pandas = true;
    return true;
}

bool Fast::take() {
    if (arr_p.is_valid() && !p) {
        if (!pv.take(arr_p.ptr()) || (n >= 0 && pv.n != n)) return false;
        p = pv.data, n = pv.n;
    }
    if (arr_b.is_valid() && !b) {
        if (!bv.take(arr_b.ptr()) || (n >= 0 && bv.n != n)) return false;
        b = bv.data, n = bv.n;
    }
    return true;
}

// sum P, sum B, sum (P - B), sum of squares of (P - B with D[D > 0] = 0.0)
// and sum (P - d).
void first_stats(const Fast &fx, Stats &st) {
    const double d = fx.d;
    double out[5];
    vec::sums<5>(fx.p, fx.b, static_cast<size_t>(fx.n), [d](const auto &x, const auto &y, auto *v) {
        auto a = x - y;
        auto down = a > 0.0 ? decltype(a){} : a;   // D[D > 0] = 0.0 (NaN stays)
        v[0] = x, v[1] = y, v[2] = a, v[3] = down * down, v[4] = x - d;
    }, out);
    st.sum_p = out[0], st.sum_b = out[1], st.sum_active = out[2], st.sum_down = out[3];
    st.sum_excess = out[4];
    st.first = true;
}

// Squared deviations from the means: of P (its std), of P - B (the tracking
// error's std), of P - d from the mean excess return (sharpe), and the
// products of the deviations of P and B (numpy.cov) and of B (its std).
void second_stats(const Fast &fx, Stats &st) {
    if (!st.first) first_stats(fx, st);
    const double n = static_cast<double>(fx.n), d = fx.d;
    const double pm = st.sum_p / n, bm = st.sum_b / n, am = st.sum_active / n,
                 em = st.sum_excess / n;
    double out[5];
    vec::sums<5>(fx.p, fx.b, static_cast<size_t>(fx.n), [=](const auto &x, const auto &y, auto *v) {
        auto dp = x - pm, db = y - bm, da = (x - y) - am, de = (x - d) - em;
        v[0] = dp * dp, v[1] = da * da, v[2] = de * de, v[3] = dp * db, v[4] = db * db;
    }, out);
    st.ss_p = out[0], st.ss_active = out[1], st.ss_excess = out[2], st.sp_pb = out[3];
    st.ss_b = out[4];
    st.excess_mean = em;
    st.second = true;
}

// The shared sums (computed now if they are not yet); null when the values
// can no longer be read on the fast path.
const Stats *first(Fast &fx) {
    if (!fx.st->first) {
        if (!fx.take()) return nullptr;
        first_stats(fx, *fx.st);
    }
    return fx.st;
}
const Stats *second(Fast &fx) {
    if (!fx.st->second) {
        if (!fx.take()) return nullptr;
        second_stats(fx, *fx.st);
    }
    return fx.st;
}

// Fills `fx` for a figure that reads the portfolio series, the benchmark
// series or both; with `rates`, `_daily_risk_free_rate` and `_annual_factor`
// too. False when the object path must serve. Every step that can run
// Python code comes first; the raw values are taken last (or, for what all()
// shares, when a kernel needs them).
bool acquire(nb::handle self, Fast &fx, bool want_p, bool want_b, bool rates, Shared *sh) {
    if (want_p) fx.P = get(self, KV_NAME("_portfolio"));
    if (want_b) fx.B = get(self, KV_NAME("_benchmark"));
    if (rates) {
        if (!as_double(get(self, KV_NAME("_daily_risk_free_rate")), fx.d)) return false;
        if (!as_factor(get(self, KV_NAME("_annual_factor")), fx.f)) return false;
    }
    if (sh && (!want_p || fx.P.is(sh->p)) && (!want_b || fx.B.is(sh->b)) &&
        (!rates || same_bits(fx.d, sh->d))) {
        if (want_p) fx.arr_p = sh->arr_p;
        if (want_b) fx.arr_b = sh->arr_b;
        fx.n = sh->n, fx.pandas = sh->pandas;
        fx.st = &sh->stats;
        return true;
    }
    bool p_pd = false, b_pd = false;
    if (want_p && !array_of(fx.P, fx.arr_p, p_pd)) return false;
    if (want_b && !array_of(fx.B, fx.arr_b, b_pd)) return false;
    fx.pandas = p_pd || b_pd;
    // Two pandas series align on their index before any arithmetic.
    if (p_pd && b_pd) {
        nb::object pi = kv::getattr(fx.P, KV_NAME("index")), bi = kv::getattr(fx.B, KV_NAME("index"));
        if (!kv::truth(kv::check(PyObject_CallMethodOneArg(pi.ptr(), KV_NAME("equals"), bi.ptr()))))
            return false;
    }
    // An infinite or NaN rate makes every excess return NaN or infinite,
    // which pandas reductions skip or cancel unlike numpy's.
    if (rates && fx.pandas && !std::isfinite(fx.d)) return false;
    // No Python code runs from here until the figure's kernels are done.
    if (!fx.take()) return false;
    // Where a pandas series takes part, every series of the figure (an array
    // too: its difference with the series is a series) must hold values on
    // which pandas answers as numpy does.
    return !fx.pandas || ((!want_p || fx.pv.tame()) && (!want_b || fx.bv.tame()));
}

} // namespace korvat::utils::risk
