// korvat.utils.risk: performance and risk figures of a per-period return
// series measured against the return series of a benchmark.
//
// Every figure follows the numpy formulation of its formula. Two ways lead
// there:
//  - the fast path: float64 numpy arrays (and float64 pandas series sharing
//    one index, on values that keep NaN out of every step, since pandas
//    reductions skip NaN) are read straight from their buffers and reduced in
//    C++, with numpy's own summation order (pairwise sums) so that the
//    figures and the tests of a figure against 0 come out as numpy's;
//  - the object path: any other series (pandas series holding NaN or values
//    that make NaN on the way, integer or float32 arrays, objects of other
//    libraries) goes through the numpy functions and the series' own
//    operations, so the result is whatever those objects give.
#include "support/kv.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_RISK_X86 1
#endif

namespace {

const char *MOD = "korvat.utils.risk";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// numpy's ndarray and float64 scalar types and the float64 dtype. Borrowed:
// numpy keeps them for the life of the process and the module holds numpy
// as its attribute `np`.
PyTypeObject *g_ndarray = nullptr;
PyTypeObject *g_float64 = nullptr;
PyObject *g_f64_dtype = nullptr;
bool g_f64_alloc = false;   // float64 scalars can be made by tp_alloc

// Interned attribute names (live for the process).
struct Names {
    PyObject *portfolio, *benchmark, *risk_free_rate, *annual_factor_attr,
        *daily_risk_free_rate, *ret, *annual_return, *benchmark_return,
        *benchmark_annual_return, *alpha, *beta, *sharpe, *max_drawdown, *volatility,
        *annual_volatility, *benchmark_volatility, *benchmark_annual_volatility,
        *information_ratio, *sortino, *tracking_error, *annual_tracking_error,
        *downside_risk, *annual_downside_risk, *calmar, *avg_excess_return,
        *avg_tracking_return;
    // property and method names
    PyObject *p_beta, *p_volatility, *p_avg_excess_return, *p_tracking_error,
        *p_downside_risk, *p_annual_downside_risk, *p_max_drawdown, *m_calc_volatility,
        *m_calc_benchmark_volatility, *m_calc_tracking_error, *m_calc_downside_risk;
};
Names N;

void init_names() {
    auto i = kv::intern;
    N = Names{i("_portfolio"), i("_benchmark"), i("_risk_free_rate"), i("_annual_factor"),
              i("_daily_risk_free_rate"), i("_return"), i("_annual_return"),
              i("_benchmark_return"), i("_benchmark_annual_return"), i("_alpha"),
              i("_beta"), i("_sharpe"), i("_max_drawdown"), i("_volatility"),
              i("_annual_volatility"), i("_benchmark_volatility"),
              i("_benchmark_annual_volatility"), i("_information_ratio"), i("_sortino"),
              i("_tracking_error"), i("_annual_tracking_error"), i("_downside_risk"),
              i("_annual_downside_risk"), i("_calmar"), i("_avg_excess_return"),
              i("_avg_tracking_return"),
              i("beta"), i("volatility"), i("avg_excess_return"), i("tracking_error"),
              i("downside_risk"), i("annual_downside_risk"), i("max_drawdown"),
              i("_calc_volatility"), i("_calc_benchmark_volatility"),
              i("_calc_tracking_error"), i("_calc_downside_risk")};
}

// ------------------------------------------------------------ object helpers

nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}
// Attribute access on a Risk. The class defines no descriptor under the
// names of its stored figures, so for a Risk itself (not a subclass, which
// may) the instance dictionary answers directly.
PyTypeObject *g_risk = nullptr;   // the class `Risk` (held for the process)

nb::object get(nb::handle self, PyObject *name) {
    if (Py_TYPE(self.ptr()) == g_risk) {
        PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw nb::python_error();
        PyObject *v = PyDict_GetItemWithError(d, name);
        nb::object out = nb::borrow(v);
        Py_DECREF(d);
        if (v) return out;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return checked(PyObject_GetAttr(self.ptr(), name));
}
void set(nb::handle self, PyObject *name, nb::handle value) {
    if (Py_TYPE(self.ptr()) == g_risk) {
        PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
        if (!d) throw nb::python_error();
        int r = PyDict_SetItem(d, name, value.ptr());
        Py_DECREF(d);
        if (r < 0) throw nb::python_error();
        return;
    }
    if (PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

using Getter = nb::object (*)(nb::handle);
nb::object getter_beta(nb::handle self);
nb::object getter_volatility(nb::handle self);
nb::object getter_avg_excess_return(nb::handle self);
nb::object getter_tracking_error(nb::handle self);
nb::object getter_downside_risk(nb::handle self);
nb::object getter_annual_downside_risk(nb::handle self);
nb::object getter_max_drawdown(nb::handle self);

// Reads a property (or calls a method) of a Risk: straight to the C++
// function for a Risk itself, through the attribute for a subclass.
nb::object prop(nb::handle self, PyObject *name, Getter fn) {
    if (Py_TYPE(self.ptr()) == g_risk) return fn(self);
    return checked(PyObject_GetAttr(self.ptr(), name));
}
nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object power(nb::handle a, nb::handle b) {
    return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}
Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
nb::object pyfloat(double v) { return checked(PyFloat_FromDouble(v)); }

// A numpy float64 scalar, the type numpy's reductions answer.
nb::object f64(double v) {
    if (g_f64_alloc) {
        PyObject *o = g_float64->tp_alloc(g_float64, 0);
        if (!o) throw nb::python_error();
        reinterpret_cast<PyFloatObject *>(o)->ob_fval = v;
        return nb::steal(o);
    }
    nb::object x = pyfloat(v);
    return checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(g_float64), x.ptr()));
}

nb::module_ numpy() { return nb::module_::import_("numpy"); }

// A number as numpy's scalar arithmetic sees it: a numpy float64, a float, or
// an int that a double holds exactly; `is_np` tells a numpy float64.
bool scalar(nb::handle o, double &v, bool &is_np) {
    PyObject *p = o.ptr();
    is_np = Py_TYPE(p) == g_float64;
    if (is_np || PyFloat_CheckExact(p)) {
        v = PyFloat_AS_DOUBLE(p);
        return true;
    }
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred()) || x > (1LL << 53) || x < -(1LL << 53)) {
            PyErr_Clear();
            return false;
        }
        v = static_cast<double>(x);
        return true;
    }
    return false;
}

// a * b and a / b: where one side is a numpy float64 and the other a plain
// number, numpy computes in doubles and answers a float64, as done here;
// anything else goes through the objects' own arithmetic.
nb::object f64(double v);
nb::object smul(nb::handle a, nb::handle b) {
    double x, y;
    bool nx, ny;
    if (scalar(a, x, nx) && scalar(b, y, ny) && (nx || ny)) return f64(x * y);
    return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}
nb::object sdiv(nb::handle a, nb::handle b) {
    double x, y;
    bool nx, ny;
    if (scalar(a, x, nx) && scalar(b, y, ny) && (nx || ny)) return f64(x / y);
    return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
// a == 0 and a > 0
bool is_zero(nb::handle a) {
    double x;
    bool nx;
    if (scalar(a, x, nx)) return x == 0.0;
    nb::object zero = nb::int_(0);
    return truthy(checked(PyObject_RichCompare(a.ptr(), zero.ptr(), Py_EQ)));
}
bool is_positive(nb::handle a) {
    double x;
    bool nx;
    if (scalar(a, x, nx)) return x > 0.0;
    nb::object zero = nb::int_(0);
    return truthy(checked(PyObject_RichCompare(a.ptr(), zero.ptr(), Py_GT)));
}

// ------------------------------------------------------------ numeric kernels

// numpy's pairwise summation of float64 (8 accumulators in blocks of up to
// 128 values, halves split on multiples of 8), over the values at(lo..lo+n).
// Compiled twice: for the baseline and for AVX2 (without FMA, so no
// product and sum is ever fused and every value rounds as in numpy).
#define KV_PAIRWISE_BODY(SELF)                                                           \
    if (n < 8) {                                                                         \
        double res = 0.0;                                                                \
        for (Py_ssize_t i = 0; i < n; ++i) res += at(lo + i);                            \
        return res;                                                                      \
    }                                                                                    \
    if (n <= 128) {                                                                      \
        double r[8];                                                                     \
        for (int j = 0; j < 8; ++j) r[j] = at(lo + j);                                   \
        Py_ssize_t i = 8;                                                                \
        for (; i < n - (n % 8); i += 8)                                                  \
            for (int j = 0; j < 8; ++j) r[j] += at(lo + i + j);                          \
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));  \
        for (; i < n; ++i) res += at(lo + i);                                            \
        return res;                                                                      \
    }                                                                                    \
    Py_ssize_t n2 = n / 2;                                                               \
    n2 -= n2 % 8;                                                                        \
    return SELF(at, lo, n2) + SELF(at, lo + n2, n - n2);

template <class F> double pairwise(const F &at, Py_ssize_t lo, Py_ssize_t n) {
    KV_PAIRWISE_BODY(pairwise)
}
template <class F>
__attribute__((target("avx2"))) double pairwise_avx2(const F &at, Py_ssize_t lo, Py_ssize_t n) {
    KV_PAIRWISE_BODY(pairwise_avx2)
}
#undef KV_PAIRWISE_BODY

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// numpy.sum of the n values at(0..n-1).
template <int K, class F> void np_sums(const F &at, Py_ssize_t n, double *out);
template <class F> double np_sum(const F &at, Py_ssize_t n) {
    double out;
    np_sums<1>([&at](Py_ssize_t i, double *v) { v[0] = at(i); }, n, &out);
    return out;
}

// numpy.mean: the sum divided by the count (NaN for no values).
template <class F> double np_mean(const F &at, Py_ssize_t n) {
    return np_sum(at, n) / static_cast<double>(n);
}

// x.std(ddof=1) for n >= 2, as numpy computes it: the mean, the squared
// deviations summed, divided by n - 1, square root.
template <class F> double np_std1(const F &at, Py_ssize_t n) {
    double m = np_mean(at, n);
    double ss = np_sum([&](Py_ssize_t i) { double x = at(i) - m; return x * x; }, n);
    return std::sqrt(ss / static_cast<double>(n - 1));
}

// K sums at once over the values at(i, v) puts in v[0..K-1], each in
// numpy's pairwise order (the blocks of one length split the same way
// whatever is summed), so one pass over the series serves several figures.
#define KV_PAIRWISE_K_BODY(SELF)                                                         \
    double v[K];                                                                         \
    if (n < 8) {                                                                         \
        for (int k = 0; k < K; ++k) out[k] = 0.0;                                        \
        for (Py_ssize_t i = 0; i < n; ++i) {                                             \
            at(lo + i, v);                                                               \
            for (int k = 0; k < K; ++k) out[k] += v[k];                                  \
        }                                                                                \
        return;                                                                          \
    }                                                                                    \
    if (n <= 128) {                                                                      \
        alignas(32) double buf[K][128];                                                  \
        for (Py_ssize_t i = 0; i < n; ++i) {                                             \
            at(lo + i, v);                                                               \
            for (int k = 0; k < K; ++k) buf[k][i] = v[k];                                \
        }                                                                                \
        Py_ssize_t body = n - (n % 8);                                                   \
        for (int k = 0; k < K; ++k) {                                                    \
            const double *x = buf[k];                                                    \
            double r[8];                                                                 \
            for (int j = 0; j < 8; ++j) r[j] = x[j];                                     \
            for (Py_ssize_t i = 8; i < body; i += 8)                                     \
                for (int j = 0; j < 8; ++j) r[j] += x[i + j];                            \
            double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])); \
            for (Py_ssize_t i = body; i < n; ++i) res += x[i];                           \
            out[k] = res;                                                                \
        }                                                                                \
        return;                                                                          \
    }                                                                                    \
    Py_ssize_t n2 = n / 2;                                                               \
    n2 -= n2 % 8;                                                                        \
    double right[K];                                                                     \
    SELF<K>(at, lo, n2, out);                                                            \
    SELF<K>(at, lo + n2, n - n2, right);                                                 \
    for (int k = 0; k < K; ++k) out[k] += right[k];

template <int K, class F> void pairwise_k(const F &at, Py_ssize_t lo, Py_ssize_t n, double *out) {
    KV_PAIRWISE_K_BODY(pairwise_k)
}
template <int K, class F>
__attribute__((target("avx2"))) void pairwise_k_avx2(const F &at, Py_ssize_t lo, Py_ssize_t n,
                                                     double *out) {
    KV_PAIRWISE_K_BODY(pairwise_k_avx2)
}
#undef KV_PAIRWISE_K_BODY

// numpy.sum of each of the K value streams at(0..n-1, v).
template <int K, class F> void np_sums(const F &at, Py_ssize_t n, double *out) {
    if (have_avx2())
        pairwise_k_avx2<K>(at, 0, n, out);
    else
        pairwise_k<K>(at, 0, n, out);
    for (int k = 0; k < K; ++k) out[k] = 0.0 + out[k];
}

// The same sums with the per-point values made four points at a time: `f`
// offers one(i, v) (the K values of point i) and four(i, v) (the K values
// of points i..i+3, one vector per sum, each lane rounded exactly as one()
// rounds it). The eight running sums of a block are two vectors per sum;
// the order of every addition is numpy's.
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4di __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4d load4(const double *p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int K, class F>
__attribute__((target("avx2"))) void pairwise_vec_avx2(const F &f, Py_ssize_t lo, Py_ssize_t n,
                                                       double *out) {
    double v[K];
    if (n < 8) {
        for (int k = 0; k < K; ++k) out[k] = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            f.one(lo + i, v);
            for (int k = 0; k < K; ++k) out[k] += v[k];
        }
        return;
    }
    if (n <= 128) {
        v4d a[K], b[K], u[K], w[K];
        f.four(lo, a);
        f.four(lo + 4, b);
        Py_ssize_t body = n - (n % 8);
        for (Py_ssize_t i = 8; i < body; i += 8) {
            f.four(lo + i, u);
            f.four(lo + i + 4, w);
            for (int k = 0; k < K; ++k) {
                a[k] += u[k];
                b[k] += w[k];
            }
        }
        for (int k = 0; k < K; ++k)
            out[k] = ((a[k][0] + a[k][1]) + (a[k][2] + a[k][3])) +
                     ((b[k][0] + b[k][1]) + (b[k][2] + b[k][3]));
        for (Py_ssize_t i = body; i < n; ++i) {
            f.one(lo + i, v);
            for (int k = 0; k < K; ++k) out[k] += v[k];
        }
        return;
    }
    Py_ssize_t n2 = n / 2;
    n2 -= n2 % 8;
    double right[K];
    pairwise_vec_avx2<K>(f, lo, n2, out);
    pairwise_vec_avx2<K>(f, lo + n2, n - n2, right);
    for (int k = 0; k < K; ++k) out[k] += right[k];
}

template <int K, class F> void np_sums_vec(const F &f, Py_ssize_t n, double *out) {
    if (have_avx2())
        pairwise_vec_avx2<K>(f, 0, n, out);
    else
        pairwise_k<K>([&f](Py_ssize_t i, double *v) { f.one(i, v); }, 0, n, out);
    for (int k = 0; k < K; ++k) out[k] = 0.0 + out[k];
}

// log1p for |x| <= 0.25: 2 * atanh(x / (2 + x)), the quotient carried to
// about twice the working precision so the result is as good as the C
// library's. Anything else (larger moves, 0, NaN, infinities) is left to
// std::log1p by the caller.
constexpr double LOG1P_RANGE = 0.25;

template <bool HasFma>
[[gnu::always_inline]] inline void log1p_kernel(const double *x, double *out, Py_ssize_t n,
                                                bool &need_fix) {
    int fix = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = x[i];
        double av = std::fabs(v);
        int ok = (av <= LOG1P_RANGE) & (av > 1e-300);
        fix |= ok ^ 1;
        double xx = v;   // lanes out of range are recomputed by the caller
        double t = 2.0 + xx;
        double te = (2.0 - t) + xx;          // 2 + xx == t + te exactly
        double inv = 1.0 / t;
        double sh = xx * inv;
        double r;                            // xx - sh * t, exactly
        if constexpr (HasFma) {
            r = __builtin_fma(-sh, t, xx);
        } else {
            constexpr double split = 134217729.0;   // 2^27 + 1
            double cs = split * sh, sh_h = cs - (cs - sh), sh_l = sh - sh_h;
            double ct = split * t, t_h = ct - (ct - t), t_l = t - t_h;
            double p = sh * t;
            double e = ((sh_h * t_h - p) + sh_h * t_l + sh_l * t_h) + sh_l * t_l;
            r = (xx - p) - e;
        }
        double sl = (r - sh * te) * inv;     // sh + sl == xx / (2 + xx)
        // 1/3 + z/5 + ... + z^9/21 in Estrin's scheme: short dependency
        // chains, so many points are in flight at once
        double z = sh * sh, z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
        double p01 = 1.0 / 3 + z * (1.0 / 5), p23 = 1.0 / 7 + z * (1.0 / 9);
        double p45 = 1.0 / 11 + z * (1.0 / 13), p67 = 1.0 / 15 + z * (1.0 / 17);
        double p89 = 1.0 / 19 + z * (1.0 / 21);
        double poly = (p01 + z2 * p23) + z4 * (p45 + z2 * p67) + z8 * p89;
        out[i] = 2.0 * sh + (2.0 * sl + 2.0 * sh * z * poly);
    }
    need_fix = fix != 0;
}

__attribute__((target("avx2,fma"))) void log1p_avx2(const double *x, double *out, Py_ssize_t n,
                                                    bool &need_fix) {
    log1p_kernel<true>(x, out, n, need_fix);
}
void log1p_base(const double *x, double *out, Py_ssize_t n, bool &need_fix) {
    log1p_kernel<false>(x, out, n, need_fix);
}

bool have_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// out[i] = log1p(x[i]) for the whole series.
void log1p_all(const double *x, double *out, Py_ssize_t n) {
    bool need_fix = false;
    if (have_avx2_fma())
        log1p_avx2(x, out, n, need_fix);
    else
        log1p_base(x, out, n, need_fix);
    if (need_fix)
        for (Py_ssize_t i = 0; i < n; ++i) {
            double av = std::fabs(x[i]);
            if (!(av <= LOG1P_RANGE && av > 1e-300)) out[i] = std::log1p(x[i]);
        }
}

#ifdef KV_RISK_X86
// The same logarithm four points at a time, written out with AVX2 and FMA
// instructions so that all constants and intermediates stay in registers.
// Lanes outside the kernel's range are flagged in `bad` (all bits set); their
// results are meaningless and the caller recomputes them.
__attribute__((target("avx2,fma"))) inline __m256d log1p4(__m256d x, __m256d &bad) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d av = _mm256_and_pd(x, abs_mask);
    __m256d ok = _mm256_and_pd(_mm256_cmp_pd(av, _mm256_set1_pd(LOG1P_RANGE), _CMP_LE_OQ),
                               _mm256_cmp_pd(av, _mm256_set1_pd(1e-300), _CMP_GT_OQ));
    bad = _mm256_or_pd(bad, _mm256_andnot_pd(ok, _mm256_castsi256_pd(_mm256_set1_epi64x(-1))));
    const __m256d two = _mm256_set1_pd(2.0);
    __m256d t = _mm256_add_pd(two, x);
    __m256d te = _mm256_add_pd(_mm256_sub_pd(two, t), x);    // 2 + x == t + te exactly
    __m256d inv = _mm256_div_pd(_mm256_set1_pd(1.0), t);
    __m256d sh = _mm256_mul_pd(x, inv);
    __m256d r = _mm256_fnmadd_pd(sh, t, x);                   // x - sh * t, exactly
    __m256d sl = _mm256_mul_pd(_mm256_fnmadd_pd(sh, te, r), inv);
    __m256d z = _mm256_mul_pd(sh, sh);
    __m256d z2 = _mm256_mul_pd(z, z);
    __m256d z4 = _mm256_mul_pd(z2, z2);
    __m256d z8 = _mm256_mul_pd(z4, z4);
    __m256d p01 = _mm256_fmadd_pd(z, _mm256_set1_pd(1.0 / 5), _mm256_set1_pd(1.0 / 3));
    __m256d p23 = _mm256_fmadd_pd(z, _mm256_set1_pd(1.0 / 9), _mm256_set1_pd(1.0 / 7));
    __m256d p45 = _mm256_fmadd_pd(z, _mm256_set1_pd(1.0 / 13), _mm256_set1_pd(1.0 / 11));
    __m256d p67 = _mm256_fmadd_pd(z, _mm256_set1_pd(1.0 / 17), _mm256_set1_pd(1.0 / 15));
    __m256d p89 = _mm256_fmadd_pd(z, _mm256_set1_pd(1.0 / 21), _mm256_set1_pd(1.0 / 19));
    __m256d q0 = _mm256_fmadd_pd(z2, p23, p01);
    __m256d q1 = _mm256_fmadd_pd(z2, p67, p45);
    __m256d poly = _mm256_fmadd_pd(z8, p89, _mm256_fmadd_pd(z4, q1, q0));
    __m256d h = _mm256_add_pd(sh, sh);
    __m256d tail = _mm256_fmadd_pd(_mm256_mul_pd(h, z), poly, _mm256_add_pd(sl, sl));
    return _mm256_add_pd(h, tail);
}

// One block (at most 128 points) of numpy.sum(numpy.log1p(x)) in numpy's
// order: eight running sums (two registers), combined pairwise, then the
// remaining points one by one. The logarithms never leave the registers.
// False when a point is out of the kernel's range (the caller takes the
// general route for the block).
__attribute__((target("avx2,fma"))) bool log_block_avx2(const double *x, Py_ssize_t n,
                                                        double &out) {
    if (n < 8) return false;
    __m256d bad = _mm256_setzero_pd();
    __m256d a0 = log1p4(_mm256_loadu_pd(x), bad);
    __m256d a1 = log1p4(_mm256_loadu_pd(x + 4), bad);
    Py_ssize_t body = n - (n % 8);
    for (Py_ssize_t i = 8; i < body; i += 8) {
        a0 = _mm256_add_pd(a0, log1p4(_mm256_loadu_pd(x + i), bad));
        a1 = _mm256_add_pd(a1, log1p4(_mm256_loadu_pd(x + i + 4), bad));
    }
    alignas(32) double r[8], rest[8] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    Py_ssize_t left = n - body;
    if (left) {
        // the last points, padded with values the kernel serves
        double pad[8] = {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01};
        for (Py_ssize_t j = 0; j < left; ++j) pad[j] = x[body + j];
        _mm256_store_pd(rest, log1p4(_mm256_loadu_pd(pad), bad));
        _mm256_store_pd(rest + 4, log1p4(_mm256_loadu_pd(pad + 4), bad));
    }
    if (_mm256_movemask_pd(bad)) return false;
    _mm256_store_pd(r, a0);
    _mm256_store_pd(r + 4, a1);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (Py_ssize_t j = 0; j < left; ++j) res += rest[j];
    out = res;
    return true;
}
#endif

// numpy.sum(numpy.log1p(x)): the logarithms are made block by block, each
// block of the pairwise sum in registers (or in a buffer on the stack).
double log_pairwise(const double *x, Py_ssize_t lo, Py_ssize_t n) {
    if (n <= 128) {
#ifdef KV_RISK_X86
        double res;
        if (have_avx2_fma() && log_block_avx2(x + lo, n, res)) return res;
#endif
        alignas(32) double buf[128];
        log1p_all(x + lo, buf, n);
        auto at = [&buf](Py_ssize_t i) { return buf[i]; };
        return have_avx2() ? pairwise_avx2(at, 0, n) : pairwise(at, 0, n);
    }
    Py_ssize_t n2 = n / 2;
    n2 -= n2 % 8;
    return log_pairwise(x, lo, n2) + log_pairwise(x, lo + n2, n - n2);
}
double log1p_sum(const double *x, Py_ssize_t n) { return 0.0 + log_pairwise(x, 0, n); }

// x . y and y . y over deviations from the means, summed the way the BLAS
// product in numpy.cov sums them: blocks of at most 256 terms (the last two
// balanced), each accumulated in order with fused multiply-adds, the block
// results added in order.
template <bool HasFma>
[[gnu::always_inline]] inline void blas_dots_kernel(const double *x, double xm, const double *y,
                                                    double ym, Py_ssize_t n, double &xy,
                                                    double &yy) {
    auto fma = [](double a, double b, double c) {
        if constexpr (HasFma) return __builtin_fma(a, b, c);
        else return std::fma(a, b, c);
    };
    constexpr Py_ssize_t Q = 256;
    Py_ssize_t starts[64], lens[64];
    double bxy[64], byy[64];
    bool first = true;
    Py_ssize_t ls = 0;
    while (ls < n) {
        // up to 64 blocks at a time, four of them interleaved
        int nb = 0;
        while (ls < n && nb < 64) {
            Py_ssize_t rem = n - ls;
            Py_ssize_t q = rem >= 2 * Q ? Q : rem > Q ? (rem + 1) / 2 : rem;
            starts[nb] = ls;
            lens[nb] = q;
            ++nb;
            ls += q;
        }
        for (int g = 0; g < nb; g += 4) {
            int cnt = nb - g < 4 ? nb - g : 4;
            Py_ssize_t common = lens[g];
            for (int j = 1; j < cnt; ++j) common = lens[g + j] < common ? lens[g + j] : common;
            double axy[4] = {0, 0, 0, 0}, ayy[4] = {0, 0, 0, 0};
            const double *xs[4], *ys[4];
            for (int j = 0; j < 4; ++j) {
                int b = g + (j < cnt ? j : 0);
                xs[j] = x + starts[b];
                ys[j] = y + starts[b];
            }
            for (Py_ssize_t k = 0; k < common; ++k)
                for (int j = 0; j < 4; ++j) {
                    double dx = xs[j][k] - xm, dy = ys[j][k] - ym;
                    axy[j] = fma(dx, dy, axy[j]);
                    ayy[j] = fma(dy, dy, ayy[j]);
                }
            for (int j = 0; j < cnt; ++j) {
                for (Py_ssize_t k = common; k < lens[g + j]; ++k) {
                    double dx = xs[j][k] - xm, dy = ys[j][k] - ym;
                    axy[j] = fma(dx, dy, axy[j]);
                    ayy[j] = fma(dy, dy, ayy[j]);
                }
                bxy[g + j] = axy[j];
                byy[g + j] = ayy[j];
            }
        }
        for (int b = 0; b < nb; ++b) {
            xy = first ? bxy[b] : xy + bxy[b];
            yy = first ? byy[b] : yy + byy[b];
            first = false;
        }
    }
    if (first) xy = yy = 0.0;
}

__attribute__((target("avx2,fma"))) void blas_dots_fma(const double *x, double xm,
                                                       const double *y, double ym,
                                                       Py_ssize_t n, double &xy, double &yy) {
    blas_dots_kernel<true>(x, xm, y, ym, n, xy, yy);
}
void blas_dots_base(const double *x, double xm, const double *y, double ym, Py_ssize_t n,
                    double &xy, double &yy) {
    blas_dots_kernel<false>(x, xm, y, ym, n, xy, yy);
}

// numpy.maximum / numpy.minimum of two values: NaN wins.
inline double np_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }
inline double np_minimum(double a, double b) { return (a <= b || std::isnan(a)) ? a : b; }

// abs(((W - M) / M).min()) with W = exp(cumsum(log1p(P))) and M its running
// maximum, for n >= 1.
//
// exp is increasing, so the running peak of W is exp of the running peak of
// the log-wealth, and the deepest decline sits where the log-wealth is
// furthest below its peak: only that point needs the exponentials. The
// running sum is taken in order, one addition after the other as numpy's
// cumsum does; that chain of additions sets the pace, so the logarithms of
// the next eight points are made while it runs.
struct LogPeak {
    double c = 0.0, peak = 0.0, deepest = 0.0, c_at = 0.0, peak_at = 0.0;
    bool finite = true;
};

template <bool HasFma>
[[gnu::always_inline]] inline void log_peak_kernel(const double *p, Py_ssize_t n, LogPeak &st) {
    constexpr Py_ssize_t CHUNK = 256;
    double c = 0.0, peak = 0.0, deepest = 0.0, c_at = 0.0, peak_at = 0.0;
    alignas(32) double logs[8];
    alignas(32) double sums[CHUNK];
    for (Py_ssize_t lo = 0; lo < n; lo += CHUNK) {
        Py_ssize_t cn = n - lo < CHUNK ? n - lo : CHUNK;
        const double *x = p + lo;
        int bad = 0;   // a point the kernel does not serve (large move, 0, NaN, inf)
        for (Py_ssize_t i = 0; i < cn; ++i) {
            double av = std::fabs(x[i]);
            bad |= !((av <= LOG1P_RANGE) & (av > 1e-300));
        }
        // The running sum of the logarithms: only the additions are carried
        // from point to point, so the logarithms of the next points are made
        // while they run.
        if (bad) {
            alignas(32) double chunk_logs[CHUNK];
            log1p_all(x, chunk_logs, cn);
            Py_ssize_t i = 0;
            if (lo == 0) {
                sums[0] = c = peak = c_at = peak_at = chunk_logs[0];
                i = 1;
            }
            for (; i < cn; ++i) sums[i] = c = c + chunk_logs[i];
        } else {
            for (Py_ssize_t g = 0; g < cn; g += 8) {
                Py_ssize_t len = cn - g < 8 ? cn - g : 8;
                bool unused = false;
                if (len == 8) {
                    log1p_kernel<HasFma>(x + g, logs, 8, unused);
                } else {
                    double tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                    for (Py_ssize_t j = 0; j < len; ++j) tail[j] = x[g + j];
                    log1p_kernel<HasFma>(tail, logs, 8, unused);
                }
                Py_ssize_t j = 0;
                if (lo + g == 0) {
                    sums[0] = c = peak = c_at = peak_at = logs[0];
                    j = 1;
                }
                for (; j < len; ++j) sums[g + j] = c = c + logs[j];
            }
        }
        // The running peak and the deepest point below it: the running
        // maximum and minimum first (short chains), then, only for a chunk
        // that goes deeper than before, the first point at that depth.
        double chunk_peak = peak, low = deepest;
        for (Py_ssize_t i = 0; i < cn; ++i) {
            double ci = sums[i];
            chunk_peak = ci > chunk_peak ? ci : chunk_peak;
            double gap = ci - chunk_peak;
            low = gap < low ? gap : low;
        }
        if (low < deepest) {
            double pk = peak;
            for (Py_ssize_t i = 0; i < cn; ++i) {
                double ci = sums[i];
                pk = ci > pk ? ci : pk;
                if (ci - pk == low) {
                    c_at = ci;
                    peak_at = pk;
                    break;
                }
            }
            deepest = low;
        }
        peak = chunk_peak;
    }
    // Once the running sum is not finite it stays so (inf + -inf is NaN).
    st = LogPeak{c, peak, deepest, c_at, peak_at, std::isfinite(c)};
}

#ifdef KV_RISK_X86
// The AVX2 form of log_peak_kernel: the logarithms of eight points are made
// in registers while the running sum, the running peak and the deepest gap
// of the points before them are carried one addition at a time (numpy's
// cumsum order). A chunk holding a point the kernel does not serve is run
// again through the general logarithm.
__attribute__((target("avx2,fma"))) void log_peak_avx2(const double *p, Py_ssize_t n,
                                                       LogPeak &st) {
    constexpr Py_ssize_t CHUNK = 256;
    double c = 0.0, peak = 0.0, deepest = 0.0, c_at = 0.0, peak_at = 0.0;
    alignas(32) double sums[CHUNK];
    alignas(32) double logs[CHUNK];
    for (Py_ssize_t lo = 0; lo < n; lo += CHUNK) {
        Py_ssize_t cn = n - lo < CHUNK ? n - lo : CHUNK;
        const double *x = p + lo;
        const double c0 = c, peak0 = peak;
        double chunk_peak = peak, low = deepest;
        // the running sum, peak and gap over logs[from..to)
        auto run = [&](Py_ssize_t from, Py_ssize_t to) {
            for (Py_ssize_t i = from; i < to; ++i) {
                if (lo + i == 0) {
                    c = chunk_peak = peak = logs[0];
                } else {
                    c = c + logs[i];
                }
                sums[i] = c;
                chunk_peak = c > chunk_peak ? c : chunk_peak;
                double gap = c - chunk_peak;
                low = gap < low ? gap : low;
            }
        };
        __m256d bad = _mm256_setzero_pd();
        Py_ssize_t body = cn - (cn % 8), g = 0;
        for (; g < body; g += 8) {
            _mm256_store_pd(logs + g, log1p4(_mm256_loadu_pd(x + g), bad));
            _mm256_store_pd(logs + g + 4, log1p4(_mm256_loadu_pd(x + g + 4), bad));
            run(g, g + 8);
        }
        if (g < cn) {
            alignas(32) double pad[8] = {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01};
            alignas(32) double out[8];
            for (Py_ssize_t j = 0; j < cn - g; ++j) pad[j] = x[g + j];
            _mm256_store_pd(out, log1p4(_mm256_load_pd(pad), bad));
            _mm256_store_pd(out + 4, log1p4(_mm256_load_pd(pad + 4), bad));
            for (Py_ssize_t j = 0; j < cn - g; ++j) logs[g + j] = out[j];
            run(g, cn);
        }
        if (_mm256_movemask_pd(bad)) {
            log1p_all(x, logs, cn);
            c = c0;
            peak = chunk_peak = peak0;
            low = deepest;
            run(0, cn);
        }
        // only for a chunk that goes deeper than before: the first point at
        // that depth
        if (low < deepest) {
            double pk = lo == 0 ? sums[0] : peak0;
            for (Py_ssize_t i = 0; i < cn; ++i) {
                double ci = sums[i];
                pk = ci > pk ? ci : pk;
                if (ci - pk == low) {
                    c_at = ci;
                    peak_at = pk;
                    break;
                }
            }
            deepest = low;
        }
        peak = chunk_peak;
    }
    st = LogPeak{c, peak, deepest, c_at, peak_at, std::isfinite(c)};
}
#else
void log_peak_avx2(const double *p, Py_ssize_t n, LogPeak &st) { log_peak_kernel<false>(p, n, st); }
#endif
void log_peak_base(const double *p, Py_ssize_t n, LogPeak &st) {
    log_peak_kernel<false>(p, n, st);
}

double max_drawdown_of(const double *p, Py_ssize_t n) {
    LogPeak st;
    if (have_avx2_fma())
        log_peak_avx2(p, n, st);
    else
        log_peak_base(p, n, st);
    // A peak whose wealth overflows makes numpy's decline there inf / inf,
    // NaN, which its minimum then answers: the step-by-step route gives that.
    if (st.finite && std::isfinite(std::exp(st.peak))) {
        double w = std::exp(st.c_at), m = std::exp(st.peak_at);
        return std::fabs((w - m) / m);
    }
    // Returns of -1 or below, infinities, NaN or an overflowing wealth
    // curve: follow numpy step by step.
    std::vector<double> logs(static_cast<size_t>(n));
    log1p_all(p, logs.data(), n);
    double cs = logs[0], m = std::exp(cs), low = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) cs = cs + logs[i];
        double w = std::exp(cs);
        m = i == 0 ? w : np_maximum(m, w);
        double decline = (w - m) / m;
        low = i == 0 ? decline : np_minimum(low, decline);
    }
    return std::fabs(low);
}

// ------------------------------------------------------------ series views

// The float64 values of one series, read from its buffer (contiguous and
// aligned; otherwise copied into `copy`).
struct View {
    Py_buffer buf{};
    bool held = false;
    std::vector<double> copy;
    const double *data = nullptr;
    Py_ssize_t n = 0;

    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    ~View() {
        if (held) PyBuffer_Release(&buf);
    }

    // A one-dimensional native float64 array; false (no error) otherwise.
    bool take(PyObject *arr) {
        if (PyObject_GetBuffer(arr, &buf, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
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

    // Values on which a pandas series answers as numpy does. Its reductions
    // skip NaN where numpy's keep it, so no NaN may be among the values nor
    // arise on the way to a figure: log1p below -1, inf - inf, a wealth curve
    // that overflows (inf / inf). Finite values of at least -1 whose positive
    // parts sum below 700 give none of these (log1p(x) <= x, so the
    // log-wealth stays below 700 and its exponential finite).
    bool tame() const {
        bool ok = true;
        double up = 0.0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            double x = data[i];
            ok &= (x >= -1.0) & (x <= std::numeric_limits<double>::max());
            up += x > 0.0 ? x : 0.0;
        }
        return ok && up < 700.0;
    }
};

nb::object pandas_series_type() {
    static PyObject *name = kv::intern("pandas");
    PyObject *pd = PyImport_GetModule(name);
    if (!pd) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object mod = nb::steal(pd);
    PyObject *s = PyObject_GetAttrString(mod.ptr(), "Series");
    if (!s) {
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(s);
}

bool module_loaded(PyObject *name) {
    PyObject *m = PyImport_GetModule(name);
    if (!m) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    Py_DECREF(m);
    return true;
}

// Fills `v` from a series whose operations give the same answers as the
// fast path; false for every other series.
bool view_of(nb::handle series, View &v, bool &is_pandas) {
    is_pandas = false;
    if (Py_TYPE(series.ptr()) == g_ndarray) return v.take(series.ptr());
    nb::object Series = pandas_series_type();
    if (!Series.is_valid() || Py_TYPE(series.ptr()) != reinterpret_cast<PyTypeObject *>(Series.ptr()))
        return false;
    // With bottleneck in use pandas reduces in its own order: the object
    // path serves that. The values are checked by the caller (tame()).
    static PyObject *bottleneck = kv::intern("bottleneck");
    if (module_loaded(bottleneck)) return false;
    nb::object dtype = series.attr("dtype");
    if (dtype.ptr() != g_f64_dtype) return false;
    nb::object values = series.attr("to_numpy")();
    if (Py_TYPE(values.ptr()) != g_ndarray || !v.take(values.ptr())) return false;
    is_pandas = true;
    return true;
}

// Both series of a Risk (or the portfolio series alone), ready for the fast
// path, with the per-period risk-free rate and the annual factor.
// Sums over both series that several figures share, each in numpy's order;
// one pass over the buffers fills a whole group.
struct Stats {
    bool first = false;    // sum_p .. sum_excess
    bool second = false;   // ss_p .. ss_excess (needs the first group)
    double sum_p = 0, sum_b = 0, sum_active = 0, sum_down = 0, sum_excess = 0;
    double ss_p = 0, ss_active = 0, ss_excess = 0;
    double excess_mean = 0;   // the mean that ss_excess deviates from
};

struct Fast {
    View pv, bv;
    const double *p = nullptr, *b = nullptr;
    Py_ssize_t n = 0;
    double d = 0.0, f = 0.0;
    bool pandas = false;   // a pandas series takes part (its values are tame())
    Stats own;
    Stats *st = &own;   // all() shares one set among the figures it reads

    Fast() = default;
    Fast(const Fast &) = delete;
    Fast &operator=(const Fast &) = delete;
};

// sum P, sum B, sum (P - B), sum of squares of min(P - B, 0) and sum (P - d).
struct FirstTerms {
    const double *p, *b;
    double d;
    void one(Py_ssize_t i, double *v) const {
        double x = p[i], y = b[i], a = x - y;
        // D[D > 0] = 0.0, as bits so the loop stays branch-free (NaN stays)
        double down = a;
        std::uint64_t bits;
        std::memcpy(&bits, &down, 8);
        bits &= std::uint64_t(0) - std::uint64_t(!(down > 0));
        std::memcpy(&down, &bits, 8);
        v[0] = x;
        v[1] = y;
        v[2] = a;
        v[3] = down * down;
        v[4] = x - d;
    }
    [[gnu::always_inline]] void four(Py_ssize_t i, v4d *v) const {
        v4d x = load4(p + i), y = load4(b + i), a = x - y, zero = {0.0, 0.0, 0.0, 0.0};
        v4d down = (v4d)((v4di)a & ~(v4di)(a > zero));
        v[0] = x;
        v[1] = y;
        v[2] = a;
        v[3] = down * down;
        v[4] = x - d;
    }
};

void first_stats(const Fast &fx, Stats &st) {
    double out[5];
    np_sums_vec<5>(FirstTerms{fx.p, fx.b, fx.d}, fx.n, out);
    st.sum_p = out[0];
    st.sum_b = out[1];
    st.sum_active = out[2];
    st.sum_down = out[3];
    st.sum_excess = out[4];
    st.first = true;
}

// Squared deviations from the means: of P (its std), of P - B (the tracking
// error's std) and of P - d from the mean excess return (sharpe).
struct SecondTerms {
    const double *p, *b;
    double d, pm, am, em;
    void one(Py_ssize_t i, double *v) const {
        double x = p[i], y = b[i];
        double dp = x - pm, da = (x - y) - am, de = (x - d) - em;
        v[0] = dp * dp;
        v[1] = da * da;
        v[2] = de * de;
    }
    [[gnu::always_inline]] void four(Py_ssize_t i, v4d *v) const {
        v4d x = load4(p + i), y = load4(b + i);
        v4d dp = x - pm, da = (x - y) - am, de = (x - d) - em;
        v[0] = dp * dp;
        v[1] = da * da;
        v[2] = de * de;
    }
};

void second_stats(const Fast &fx, Stats &st) {
    if (!st.first) first_stats(fx, st);
    double n = static_cast<double>(fx.n);
    double pm = st.sum_p / n, am = st.sum_active / n, em = st.sum_excess / n, out[3];
    np_sums_vec<3>(SecondTerms{fx.p, fx.b, fx.d, pm, am, em}, fx.n, out);
    st.ss_p = out[0];
    st.ss_active = out[1];
    st.ss_excess = out[2];
    st.excess_mean = em;
    st.second = true;
}
Stats &first(Fast &fx) {
    if (!fx.st->first) first_stats(fx, *fx.st);
    return *fx.st;
}
Stats &second(Fast &fx) {
    if (!fx.st->second) second_stats(fx, *fx.st);
    return *fx.st;
}

// While all() runs, the views it took of the two series serve every figure
// it reads, as long as the series attributes still hold those objects.
struct Active {
    PyObject *self, *p, *b;
    Fast *fx;
};
// Per thread: another thread may run its own all() while this one waits for
// the interpreter lock.
thread_local Active *g_active = nullptr;

bool as_double(nb::handle o, double &out) {
    if (!PyFloat_Check(o.ptr())) return false;
    out = PyFloat_AS_DOUBLE(o.ptr());
    return true;
}

bool as_factor(nb::handle o, double &out) {
    if (!PyLong_CheckExact(o.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (v > (1LL << 53) || v < -(1LL << 53)) return false;
    out = static_cast<double>(v);
    return true;
}

// which: 'p' the portfolio series only, 'b' the benchmark only, 'pb' both.
// With rates, `_daily_risk_free_rate` and `_annual_factor` are read too.
bool acquire(nb::handle self, Fast &fx, bool want_p, bool want_b, bool rates) {
    bool p_pd = false, b_pd = false;
    nb::object P, B;
    if (want_p) P = get(self, N.portfolio);
    if (want_b) B = get(self, N.benchmark);
    const Active *act = g_active;
    if (act && act->self == self.ptr() && (!want_p || P.ptr() == act->p) &&
        (!want_b || B.ptr() == act->b)) {
        fx.p = act->fx->p;
        fx.b = act->fx->b;
        fx.n = act->fx->n;
        fx.st = act->fx->st;
        fx.pandas = act->fx->pandas;
    } else {
        if (want_p) {
            if (!view_of(P, fx.pv, p_pd)) return false;
            fx.p = fx.pv.data;
            fx.n = fx.pv.n;
        }
        if (want_b) {
            if (!view_of(B, fx.bv, b_pd)) return false;
            if (want_p && fx.bv.n != fx.n) return false;
            fx.b = fx.bv.data;
            fx.n = fx.bv.n;
        }
        // Where a pandas series takes part, every series of the figure (an
        // array too: its difference with the series is a series) must hold
        // values on which pandas answers as numpy does.
        fx.pandas = p_pd || b_pd;
        if (fx.pandas && ((want_p && !fx.pv.tame()) || (want_b && !fx.bv.tame())))
            return false;
        // Two pandas series align on their index before any arithmetic.
        if (p_pd && b_pd && !truthy(P.attr("index").attr("equals")(B.attr("index"))))
            return false;
    }
    if (rates) {
        if (!as_double(get(self, N.daily_risk_free_rate), fx.d)) return false;
        // An infinite or NaN rate makes every excess return NaN or infinite,
        // which pandas reductions skip or cancel unlike numpy's.
        if (fx.pandas && !std::isfinite(fx.d)) return false;
        if (!as_factor(get(self, N.annual_factor_attr), fx.f)) return false;
    }
    return true;
}

// ------------------------------------------------------------ module function

// _annual_factor(period): the periods per year of a period name.
nb::object annual_factor(nb::handle period) {
    // The module's own table, read at each call (a sys.modules look-up).
    static PyObject *const mod_name = kv::intern(MOD);
    static PyObject *const table_name = kv::intern("ANNUALIZATION_FACTORS");
    PyObject *mod_ptr = PyImport_GetModule(mod_name);
    nb::object mod = mod_ptr ? nb::steal(mod_ptr) : nb::object(nb::module_::import_(MOD));
    nb::object table = checked(PyObject_GetAttr(mod.ptr(), table_name));
    PyObject *v = PyObject_GetItem(table.ptr(), period.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    // Raised while the KeyError is being handled, which becomes its context.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    nb::object key_error = nb::steal(value);
    nb::object keys = nb::str(", ").attr("join")(table.attr("keys")());
    nb::str msg = nb::str("period cannot be {}, possible values: {}").format(period, keys);
    nb::object err = checked(PyObject_CallOneArg(PyExc_ValueError, msg.ptr()));
    PyObject *outer = PyErr_GetHandledException();
    PyErr_SetHandledException(key_error.ptr());
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    throw nb::python_error();
}

// ------------------------------------------------------------ Risk

// (1 + r) ** (365 / days) - 1, with `e` = 365 / days already computed.
nb::object annualise(nb::handle r, nb::handle e) {
    double rv, ev;
    if (PyObject_TypeCheck(r.ptr(), g_float64) && as_double(r, rv) && as_double(e, ev))
        return f64(std::pow(1.0 + rv, ev) - 1.0);
    nb::object one = nb::int_(1);
    return sub(power(add(one, r), e), one);
}

// numpy.expm1(numpy.log1p(S).sum()) for the series `attr`.
nb::object compounded(nb::handle self, bool benchmark) {
    Fast fx;
    if (acquire(self, fx, !benchmark, benchmark, false))
        return f64(std::expm1(log1p_sum(benchmark ? fx.b : fx.p, fx.n)));
    nb::module_ np = numpy();
    nb::object s = get(self, benchmark ? N.benchmark : N.portfolio);
    return np.attr("expm1")(np.attr("log1p")(s).attr("sum")());
}

void risk_init(nb::handle self, nb::handle daily_returns, nb::handle benchmark_daily_returns,
               nb::handle risk_free_rate, nb::handle days, nb::handle period) {
    // The two series must have one length; checked in every run mode.
    if (length(daily_returns) != length(benchmark_daily_returns))
        kv::raise_bare(PyExc_AssertionError);
    set(self, N.portfolio, daily_returns);
    set(self, N.benchmark, benchmark_daily_returns);
    set(self, N.risk_free_rate, risk_free_rate);
    nb::object f = annual_factor(period);
    set(self, N.annual_factor_attr, f);
    set(self, N.daily_risk_free_rate, div(risk_free_rate, f));
    for (PyObject *name : {N.alpha, N.beta, N.sharpe}) set(self, name, nb::none());

    nb::object year = nb::int_(365);
    nb::object ret = compounded(self, false);
    set(self, N.ret, ret);
    nb::object e = div(year, days);
    set(self, N.annual_return, annualise(ret, e));
    nb::object bret = compounded(self, true);
    set(self, N.benchmark_return, bret);
    set(self, N.benchmark_annual_return, annualise(bret, e));

    for (PyObject *name :
         {N.max_drawdown, N.volatility, N.annual_volatility, N.benchmark_volatility,
          N.benchmark_annual_volatility, N.information_ratio, N.sortino, N.tracking_error,
          N.annual_tracking_error, N.downside_risk, N.annual_downside_risk, N.calmar,
          N.avg_excess_return})
        set(self, name, nb::none());
}

// The stored attribute, or nothing when it is still None.
bool stored(nb::handle self, PyObject *name, nb::object &out) {
    out = get(self, name);
    return !out.is_none();
}

nb::object call_method(nb::handle self, PyObject *name) {
    return checked(PyObject_CallMethodNoArgs(self.ptr(), name));
}

nb::object sqrt_of_factor(nb::handle f) {
    double fv;
    if (as_factor(f, fv)) return f64(std::sqrt(fv));
    return numpy().attr("sqrt")(f);
}

// --- the figures

nb::object getter_return(nb::handle self) { return get(self, N.ret); }
nb::object getter_annual_return(nb::handle self) { return get(self, N.annual_return); }
nb::object getter_benchmark_return(nb::handle self) { return get(self, N.benchmark_return); }
nb::object getter_benchmark_annual_return(nb::handle self) {
    return get(self, N.benchmark_annual_return);
}

nb::object getter_beta(nb::handle self) {
    nb::object v;
    if (stored(self, N.beta, v)) return v;
    Fast fx;
    nb::object beta;
    if (acquire(self, fx, true, true, true)) {
        Py_ssize_t n = fx.n;
        if (n < 2) {
            beta = pyfloat(NaN);
        } else {
            const double *p = fx.p, *b = fx.b;
            // numpy.cov(vstack([P, B]), ddof=1): deviations from the row means,
            // their products summed, scaled by 1 / (n - 1).
            const Stats &st = first(fx);
            double pm = st.sum_p / static_cast<double>(n);
            double bm = st.sum_b / static_cast<double>(n);
            double s_pb, s_bb;
            if (have_avx2_fma())
                blas_dots_fma(p, pm, b, bm, n, s_pb, s_bb);
            else
                blas_dots_base(p, pm, b, bm, n, s_pb, s_bb);
            double scale = 1.0 / static_cast<double>(n - 1);
            beta = f64((s_pb * scale) / (s_bb * scale));
        }
    } else {
        nb::object P = get(self, N.portfolio), B = get(self, N.benchmark);
        if (length(P) < 2) {
            beta = pyfloat(NaN);
        } else {
            nb::module_ np = numpy();
            nb::list rows;
            rows.append(P);
            rows.append(B);
            nb::object C = np.attr("cov")(np.attr("vstack")(rows), nb::arg("ddof") = 1);
            nb::object c0 = C[nb::int_(0)], c1 = C[nb::int_(1)];
            beta = div(nb::object(c0[nb::int_(1)]), nb::object(c1[nb::int_(1)]));
        }
    }
    set(self, N.beta, beta);
    return beta;
}

nb::object getter_alpha(nb::handle self) {
    nb::object v;
    if (stored(self, N.alpha, v)) return v;
    nb::object P = get(self, N.portfolio);
    if (length(P) < 2) {
        nb::object nan = pyfloat(NaN);
        set(self, N.alpha, nan);
        set(self, N.beta, nan);
        return nan;
    }
    nb::object beta = prop(self, N.p_beta, &getter_beta);
    Fast fx;
    double bv;
    nb::object alpha;
    // An infinite beta times a zero difference is NaN, which a pandas mean
    // skips: the object path serves that.
    if (as_double(beta, bv) && acquire(self, fx, true, true, true) && fx.n >= 2 &&
        !(fx.pandas && std::isinf(bv))) {
        const double *p = fx.p, *b = fx.b;
        double d = fx.d;
        struct AlphaTerms {
            const double *p, *b;
            double d, beta;
            void one(Py_ssize_t i, double *v) const { v[0] = (p[i] - d) - beta * (b[i] - d); }
            [[gnu::always_inline]] void four(Py_ssize_t i, v4d *v) const {
                v[0] = (load4(p + i) - d) - beta * (load4(b + i) - d);
            }
        };
        double total;
        np_sums_vec<1>(AlphaTerms{p, b, d, bv}, fx.n, &total);
        alpha = f64(total / static_cast<double>(fx.n) * fx.f);
    } else {
        nb::object B = get(self, N.benchmark);
        nb::object d = get(self, N.daily_risk_free_rate);
        nb::object f = get(self, N.annual_factor_attr);
        nb::object series = sub(sub(P, d), mul(beta, sub(B, d)));
        alpha = mul(numpy().attr("mean")(series), f);
    }
    set(self, N.alpha, alpha);
    return alpha;
}

nb::object getter_avg_excess_return(nb::handle self) {
    nb::object v;
    if (stored(self, N.avg_excess_return, v)) return v;
    Fast fx;
    nb::object avg;
    if (acquire(self, fx, true, true, true)) {
        avg = f64(first(fx).sum_excess / static_cast<double>(fx.n));
    } else {
        nb::object P = get(self, N.portfolio);
        avg = numpy().attr("mean")(sub(P, get(self, N.daily_risk_free_rate)));
    }
    set(self, N.avg_excess_return, avg);
    return avg;
}

// x.std(ddof=1) and its annual form for one series; 0.0 for fewer than two points.
void volatility_pair(nb::handle self, bool benchmark, PyObject *name, PyObject *annual_name) {
    Fast fx;
    nb::object vol, annual;
    nb::object f = get(self, N.annual_factor_attr);
    if (acquire(self, fx, true, true, !benchmark)) {
        if (fx.n < 2) {
            vol = annual = pyfloat(0.0);
        } else if (benchmark) {
            const double *x = fx.b;
            vol = f64(np_std1([x](Py_ssize_t i) { return x[i]; }, fx.n));
        } else {
            vol = f64(std::sqrt(second(fx).ss_p / static_cast<double>(fx.n - 1)));
        }
    } else {
        nb::object S = get(self, benchmark ? N.benchmark : N.portfolio);
        if (length(S) < 2) {
            vol = annual = pyfloat(0.0);
        } else {
            vol = S.attr("std")(nb::arg("ddof") = 1);
        }
    }
    if (!annual.is_valid()) annual = smul(vol, power(f, pyfloat(0.5)));
    set(self, name, vol);
    set(self, annual_name, annual);
}

nb::object calc_volatility(nb::handle self) {
    volatility_pair(self, false, N.volatility, N.annual_volatility);
    return nb::none();
}
nb::object calc_benchmark_volatility(nb::handle self) {
    volatility_pair(self, true, N.benchmark_volatility, N.benchmark_annual_volatility);
    return nb::none();
}

nb::object pair_getter(nb::handle self, PyObject *name, PyObject *method, Getter fn) {
    nb::object v;
    if (stored(self, name, v)) return v;
    if (Py_TYPE(self.ptr()) == g_risk)
        fn(self);
    else
        call_method(self, method);
    return get(self, name);
}

nb::object getter_volatility(nb::handle self) {
    return pair_getter(self, N.volatility, N.m_calc_volatility, &calc_volatility);
}
nb::object getter_annual_volatility(nb::handle self) {
    return pair_getter(self, N.annual_volatility, N.m_calc_volatility, &calc_volatility);
}
nb::object getter_benchmark_volatility(nb::handle self) {
    return pair_getter(self, N.benchmark_volatility, N.m_calc_benchmark_volatility, &calc_benchmark_volatility);
}
nb::object getter_benchmark_annual_volatility(nb::handle self) {
    return pair_getter(self, N.benchmark_annual_volatility, N.m_calc_benchmark_volatility, &calc_benchmark_volatility);
}

nb::object getter_max_drawdown(nb::handle self) {
    nb::object v;
    if (stored(self, N.max_drawdown, v)) return v;
    Fast fx;
    nb::object dd;
    if (acquire(self, fx, true, false, false)) {
        dd = fx.n < 1 ? pyfloat(NaN) : f64(max_drawdown_of(fx.p, fx.n));
    } else {
        nb::object P = get(self, N.portfolio);
        if (length(P) < 1) {
            dd = pyfloat(NaN);
        } else {
            nb::module_ np = numpy();
            nb::object W = np.attr("exp")(np.attr("log1p")(P).attr("cumsum")());
            nb::object M = np.attr("maximum").attr("accumulate")(W);
            nb::object low = div(sub(W, M), M).attr("min")();
            dd = checked(PyNumber_Absolute(low.ptr()));
        }
    }
    set(self, N.max_drawdown, dd);
    return dd;
}

nb::object calc_tracking_error(nb::handle self) {
    Fast fx;
    nb::object f = get(self, N.annual_factor_attr);
    nb::object avg, te;
    if (acquire(self, fx, true, true, true)) {
        if (fx.n < 2) {
            nb::object zero = pyfloat(0.0);
            set(self, N.tracking_error, zero);
            set(self, N.annual_tracking_error, zero);
            return nb::none();
        }
        // the mean of P - B is also the mean inside the deviation
        const Stats &st = second(fx);
        avg = f64(st.sum_active / static_cast<double>(fx.n));
        te = f64(std::sqrt(st.ss_active / static_cast<double>(fx.n - 1)));
    } else {
        nb::object P = get(self, N.portfolio), B = get(self, N.benchmark);
        if (length(P) < 2) {
            nb::object zero = pyfloat(0.0);
            set(self, N.tracking_error, zero);
            set(self, N.annual_tracking_error, zero);
            return nb::none();
        }
        nb::object A = sub(P, B);
        avg = numpy().attr("mean")(A);
        te = A.attr("std")(nb::arg("ddof") = 1);
    }
    nb::object annual = smul(te, power(f, pyfloat(0.5)));
    set(self, N.avg_tracking_return, avg);
    set(self, N.tracking_error, te);
    set(self, N.annual_tracking_error, annual);
    return nb::none();
}

nb::object getter_tracking_error(nb::handle self) {
    return pair_getter(self, N.tracking_error, N.m_calc_tracking_error, &calc_tracking_error);
}
nb::object getter_annual_tracking_error(nb::handle self) {
    return pair_getter(self, N.annual_tracking_error, N.m_calc_tracking_error, &calc_tracking_error);
}

nb::object getter_information_ratio(nb::handle self) {
    nb::object v;
    if (stored(self, N.information_ratio, v)) return v;
    nb::object ir;
    if (length(get(self, N.portfolio)) < 2) {
        ir = pyfloat(NaN);
    } else {
        nb::object te = prop(self, N.p_tracking_error, &getter_tracking_error);
        if (is_zero(te)) {
            ir = pyfloat(NaN);
        } else {
            nb::object root = sqrt_of_factor(get(self, N.annual_factor_attr));
            ir = sdiv(smul(root, get(self, N.avg_tracking_return)), te);
        }
    }
    set(self, N.information_ratio, ir);
    return ir;
}

// 1.0 / (n - 1) as the interpreter divides floats: a series that shrank to
// one point after its volatility was stored divides by zero.
double inverse_of_dof(Py_ssize_t n) {
    if (n == 1) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw nb::python_error();
    }
    return 1.0 / static_cast<double>(n - 1);
}

nb::object getter_sharpe(nb::handle self) {
    nb::object v;
    if (stored(self, N.sharpe, v)) return v;
    nb::object sharpe;
    if (is_zero(prop(self, N.p_volatility, &getter_volatility))) {
        sharpe = pyfloat(NaN);
    } else {
        nb::object a = prop(self, N.p_avg_excess_return, &getter_avg_excess_return);
        nb::object root = sqrt_of_factor(get(self, N.annual_factor_attr));
        nb::object S;
        Fast fx;
        double av;
        if (as_double(a, av) && acquire(self, fx, true, true, true)) {
            double scale = inverse_of_dof(fx.n);
            const Stats &st = second(fx);
            double ss;
            if (std::memcmp(&av, &st.excess_mean, sizeof av) == 0) {
                ss = st.ss_excess;
            } else {   // a stored average from before the series changed
                const double *p = fx.p;
                double d = fx.d;
                ss = np_sum([&](Py_ssize_t i) { double e = (p[i] - d) - av; return e * e; },
                            fx.n);
            }
            S = f64(std::sqrt(scale * ss));
        } else {
            nb::module_ np = numpy();
            nb::object P = get(self, N.portfolio);
            nb::object d = get(self, N.daily_risk_free_rate);
            nb::object scale = pyfloat(inverse_of_dof(length(P)));
            nb::object sq = power(sub(sub(P, d), a), nb::int_(2));
            S = np.attr("sqrt")(mul(scale, np.attr("sum")(sq)));
        }
        sharpe = sdiv(smul(root, a), S);
    }
    set(self, N.sharpe, sharpe);
    return sharpe;
}

nb::object calc_downside_risk(nb::handle self) {
    Fast fx;
    nb::object f = get(self, N.annual_factor_attr);
    nb::object dr;
    if (acquire(self, fx, true, true, true)) {
        if (fx.n < 2) {
            nb::object zero = pyfloat(0.0);
            set(self, N.annual_downside_risk, zero);
            set(self, N.downside_risk, zero);
            return nb::none();
        }
        double ss = first(fx).sum_down;
        dr = f64(std::pow(ss / static_cast<double>(fx.n - 1), 0.5));
    } else {
        nb::object P = get(self, N.portfolio), B = get(self, N.benchmark);
        if (length(P) < 2) {
            nb::object zero = pyfloat(0.0);
            set(self, N.annual_downside_risk, zero);
            set(self, N.downside_risk, zero);
            return nb::none();
        }
        nb::module_ np = numpy();
        nb::object D = sub(P, B);
        nb::object mask = checked(PyObject_RichCompare(D.ptr(), nb::int_(0).ptr(), Py_GT));
        if (PyObject_SetItem(D.ptr(), mask.ptr(), pyfloat(0.0).ptr()) < 0)
            throw nb::python_error();
        nb::object total = np.attr("sum")(np.attr("square")(D));
        dr = power(div(total, nb::int_(length(D) - 1)), pyfloat(0.5));
    }
    nb::object annual = smul(dr, power(f, pyfloat(0.5)));
    set(self, N.annual_downside_risk, annual);
    set(self, N.downside_risk, dr);
    return nb::none();
}

nb::object getter_downside_risk(nb::handle self) {
    return pair_getter(self, N.downside_risk, N.m_calc_downside_risk, &calc_downside_risk);
}
nb::object getter_annual_downside_risk(nb::handle self) {
    return pair_getter(self, N.annual_downside_risk, N.m_calc_downside_risk, &calc_downside_risk);
}

nb::object getter_sortino(nb::handle self) {
    nb::object v;
    if (stored(self, N.sortino, v)) return v;
    nb::object sortino;
    if (is_zero(prop(self, N.p_downside_risk, &getter_downside_risk))) {
        sortino = pyfloat(NaN);
    } else {
        nb::object a = prop(self, N.p_avg_excess_return, &getter_avg_excess_return);
        nb::object f = get(self, N.annual_factor_attr);
        sortino = sdiv(smul(f, a), prop(self, N.p_annual_downside_risk,
                                        &getter_annual_downside_risk));
    }
    set(self, N.sortino, sortino);
    return sortino;
}

nb::object getter_calmar(nb::handle self) {
    nb::object v;
    if (stored(self, N.calmar, v)) return v;
    nb::object m = prop(self, N.p_max_drawdown, &getter_max_drawdown);
    nb::object calmar;
    if (is_positive(m)) {
        nb::object q = sdiv(get(self, N.annual_return), m);
        double qv;
        bool inf = as_double(q, qv) ? std::isinf(qv)
                                    : truthy(numpy().attr("isinf")(q));
        calmar = inf ? pyfloat(NaN) : q;
    } else {
        calmar = pyfloat(NaN);
    }
    set(self, N.calmar, calmar);
    return calmar;
}

// The figures of all(), in the order of its keys.
struct Figure {
    const char *key, *property;
    Getter getter;
};
const Figure ALL_KEYS[] = {
    {"return", "return_rate", &getter_return},
    {"annual_return", "annual_return", &getter_annual_return},
    {"benchmark_return", "benchmark_return", &getter_benchmark_return},
    {"benchmark_annual_return", "benchmark_annual_return", &getter_benchmark_annual_return},
    {"alpha", "alpha", &getter_alpha},
    {"beta", "beta", &getter_beta},
    {"sharpe", "sharpe", &getter_sharpe},
    {"max_drawdown", "max_drawdown", &getter_max_drawdown},
    {"volatility", "volatility", &getter_volatility},
    {"annual_volatility", "annual_volatility", &getter_annual_volatility},
    {"information_ratio", "information_ratio", &getter_information_ratio},
    {"downside_risk", "downside_risk", &getter_downside_risk},
    {"sortino", "sortino", &getter_sortino},
    {"tracking_error", "tracking_error", &getter_tracking_error},
    {"calmar", "calmar", &getter_calmar},
};

nb::object risk_all(nb::handle self) {
    struct Key {
        PyObject *key, *property;
        Getter getter;
    };
    static std::vector<Key> keys = [] {
        std::vector<Key> out;
        for (auto &fig : ALL_KEYS)
            out.push_back(Key{kv::intern(fig.key), kv::intern(fig.property), fig.getter});
        return out;
    }();
    Fast fx;
    Active active{self.ptr(), nullptr, nullptr, &fx};
    struct Restore {
        Active *saved;
        ~Restore() { g_active = saved; }
    } restore{g_active};
    nb::object P, B;
    if (acquire(self, fx, true, true, true)) {
        P = get(self, N.portfolio);
        B = get(self, N.benchmark);
        active.p = P.ptr();
        active.b = B.ptr();
        g_active = &active;
    }
    nb::dict out;
    for (auto &k : keys) {
        nb::object value = prop(self, k.property, k.getter);
        if (PyDict_SetItem(out.ptr(), k.key, value.ptr()) < 0) throw nb::python_error();
    }
    // The series are no longer needed once the figures are stored.
    set(self, N.portfolio, nb::none());
    set(self, N.benchmark, nb::none());
    return out;
}

} // namespace

NB_MODULE(risk, m) {
    init_names();
    nb::module_ np = nb::module_::import_("numpy");
    m.attr("np") = np;
    g_ndarray = reinterpret_cast<PyTypeObject *>(kv::keep(np.attr("ndarray")));
    g_float64 = reinterpret_cast<PyTypeObject *>(kv::keep(np.attr("float64")));
    {
        nb::object dt = np.attr("dtype")("float64");
        g_f64_dtype = kv::keep(dt);   // numpy's builtin dtype singleton
    }
    // float64 derives from float with float's layout: make its scalars the
    // way numpy does, by allocating and setting the value. Checked here.
    if (PyType_IsSubtype(g_float64, &PyFloat_Type) &&
        g_float64->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject))) {
        g_f64_alloc = true;
        nb::object probe = f64(1.25);
        nb::object same = np.attr("float64")(1.25);
        g_f64_alloc = Py_TYPE(probe.ptr()) == g_float64 &&
                      truthy(checked(PyObject_RichCompare(probe.ptr(), same.ptr(), Py_EQ))) &&
                      nb::repr(probe).equal(nb::repr(same));
    }

    m.attr("APPROX_BDAYS_PER_MONTH") = 21;
    m.attr("APPROX_BDAYS_PER_YEAR") = 244;
    m.attr("MONTHS_PER_YEAR") = 12;
    m.attr("WEEKS_PER_YEAR") = 52;
    m.attr("DAILY") = "daily";
    m.attr("WEEKLY") = "weekly";
    m.attr("MONTHLY") = "monthly";
    m.attr("YEARLY") = "yearly";
    nb::dict factors;
    factors["daily"] = 244;
    factors["weekly"] = 52;
    factors["monthly"] = 12;
    m.attr("ANNUALIZATION_FACTORS") = factors;

    m.def("_annual_factor", &annual_factor, nb::arg("period").none());

    nb::object type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    nb::tuple bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    nb::object risk_class = kv::make_class(type, "Risk", bases, MOD, [](nb::object &ns) {
        ns["__init__"] = kv::method(
            "__init__", &risk_init, nb::arg("daily_returns").none(),
            nb::arg("benchmark_daily_returns").none(), nb::arg("risk_free_rate").none(),
            nb::arg("days").none(), nb::arg("period").none() = "daily");
        auto prop = [&](const char *name, nb::object (*fn)(nb::handle)) {
            ns[name] = kv::property(kv::method(name, fn));
        };
        auto meth = [&](const char *name, nb::object (*fn)(nb::handle)) {
            ns[name] = kv::method(name, fn);
        };
        prop("return_rate", &getter_return);
        prop("annual_return", &getter_annual_return);
        prop("benchmark_return", &getter_benchmark_return);
        prop("benchmark_annual_return", &getter_benchmark_annual_return);
        prop("alpha", &getter_alpha);
        prop("beta", &getter_beta);
        prop("avg_excess_return", &getter_avg_excess_return);
        meth("_calc_volatility", &calc_volatility);
        prop("volatility", &getter_volatility);
        prop("annual_volatility", &getter_annual_volatility);
        meth("_calc_benchmark_volatility", &calc_benchmark_volatility);
        prop("benchmark_volatility", &getter_benchmark_volatility);
        prop("benchmark_annual_volatility", &getter_benchmark_annual_volatility);
        prop("max_drawdown", &getter_max_drawdown);
        meth("_calc_tracking_error", &calc_tracking_error);
        prop("tracking_error", &getter_tracking_error);
        prop("annual_tracking_error", &getter_annual_tracking_error);
        prop("information_ratio", &getter_information_ratio);
        prop("sharpe", &getter_sharpe);
        meth("_calc_downside_risk", &calc_downside_risk);
        prop("downside_risk", &getter_downside_risk);
        prop("annual_downside_risk", &getter_annual_downside_risk);
        prop("sortino", &getter_sortino);
        prop("calmar", &getter_calmar);
        meth("all", &risk_all);
    });
    m.attr("Risk") = risk_class;
    g_risk = reinterpret_cast<PyTypeObject *>(kv::keep(risk_class));
}
