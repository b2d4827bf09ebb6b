// Float64 kernels over raw buffers: sums in numpy's order, and the
// compounded growth and the deepest fall of a series of returns.
//
// No Python here: the header and vector.cpp compile on their own, and their
// tests build them with the system compiler (tests/support/vector_check.cpp).
//
// Accuracy. Sums are taken in numpy's pairwise order (eight running sums in
// blocks of at most 128 values, halves split on multiples of 8), so a mean,
// and every deviation from it, comes out exactly as numpy's. The growth of a series is the product of its factors
// 1 + r, carried in double-double arithmetic for `log1p_sum` and one rounding
// per point for `max_drawdown`: both are at least as close to the exact value
// as numpy's sums of rounded logarithms, so they differ from numpy's results
// by about numpy's own rounding.
//
// Speed. The kernels run on AVX2 with FMA when the processor has them
// (checked once at run time) and in plain C++ otherwise; building with
// KV_VECTOR_PORTABLE defined keeps to plain C++ (the tests build both).
#pragma once

#include <cstddef>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KV_VECTOR_PORTABLE)
#define KV_VEC_FAST_TARGET __attribute__((target("avx2,fma")))
#else
#define KV_VEC_FAST_TARGET
#endif

// The four-lane type is passed between inline functions only; its ABI note
// does not concern them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kv::vec {

// Four float64 lanes (GCC's vector extension). The terms of `sums` are
// written once for a value type that is either double or d4.
typedef double d4 __attribute__((vector_size(32)));

// numpy.sum(x).
double sum(const double *x, std::size_t n);

// K sums over the points of two series at once, each in numpy's order, so
// one pass over the buffers serves several figures. `terms(x, y, v)` puts
// the K values of a point (x, y doubles) or of four points (x, y d4) in
// v[0..K-1]. Pass the same buffer twice for a single series.
template <int K, class Terms>
void sums(const double *x, const double *y, std::size_t n, const Terms &terms, double (&out)[K]);

// numpy.log1p(x).sum(), as the logarithm of the product of the factors 1 + x
// (numpy's own sum of logarithms where a factor lies below 0.5).
double log1p_sum(const double *x, std::size_t n);

// The maximum drawdown of the wealth curve W = numpy.exp(numpy.log1p(r).cumsum()):
// abs(((W - M) / M).min()) with M = numpy.maximum.accumulate(W), for n >= 1,
// W taken as the running product of the factors 1 + r. Where W is not finite
// and positive all along (a return of -1 or below, NaN, an infinity, a curve
// that overflows) numpy's own steps answer, NaN included.
double max_drawdown(const double *r, std::size_t n);

// ------------------------------------------------------------ implementation

namespace detail {

// AVX2 and FMA are there (and the build did not ask for plain C++).
bool use_avx2_fma();

template <int K, class Terms>
[[gnu::always_inline]] inline void block(const double *x, const double *y, std::size_t n,
                                         const Terms &terms, double *out) {
    double v[K];
    if (n < 8) {
        for (int k = 0; k < K; ++k) out[k] = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            terms(x[i], y[i], v);
            for (int k = 0; k < K; ++k) out[k] += v[k];
        }
        return;
    }
    // numpy's eight running sums as two vectors: lanes 0-3 and 4-7
    auto load = [](d4 &to, const double *p) { __builtin_memcpy(&to, p, sizeof to); };
    d4 xa, xb, ya, yb, a[K], b[K], u[K], w[K];
    load(xa, x), load(ya, y), load(xb, x + 4), load(yb, y + 4);
    terms(xa, ya, a);
    terms(xb, yb, b);
    std::size_t body = n - n % 8;
    for (std::size_t i = 8; i < body; i += 8) {
        load(xa, x + i), load(ya, y + i), load(xb, x + i + 4), load(yb, y + i + 4);
        terms(xa, ya, u);
        terms(xb, yb, w);
        for (int k = 0; k < K; ++k) a[k] += u[k], b[k] += w[k];
    }
    for (int k = 0; k < K; ++k)
        out[k] = ((a[k][0] + a[k][1]) + (a[k][2] + a[k][3])) +
                 ((b[k][0] + b[k][1]) + (b[k][2] + b[k][3]));
    for (std::size_t i = body; i < n; ++i) {
        terms(x[i], y[i], v);
        for (int k = 0; k < K; ++k) out[k] += v[k];
    }
}

template <int K, class Terms>
KV_VEC_FAST_TARGET void block_fast(const double *x, const double *y,
                                                    std::size_t n, const Terms &terms,
                                                    double *out) {
    block<K>(x, y, n, terms, out);
}

template <int K, class Terms>
void block_plain(const double *x, const double *y, std::size_t n, const Terms &terms,
                 double *out) {
    block<K>(x, y, n, terms, out);
}

template <int K, class Terms>
void pairwise(const double *x, const double *y, std::size_t n, const Terms &terms, double *out,
              bool fast) {
    if (n <= 128) {
        if (fast)
            block_fast<K>(x, y, n, terms, out);
        else
            block_plain<K>(x, y, n, terms, out);
        return;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    double right[K];
    pairwise<K>(x, y, half, terms, out, fast);
    pairwise<K>(x + half, y + half, n - half, terms, right, fast);
    for (int k = 0; k < K; ++k) out[k] += right[k];
}

} // namespace detail

template <int K, class Terms>
void sums(const double *x, const double *y, std::size_t n, const Terms &terms, double (&out)[K]) {
    detail::pairwise<K>(x, y, n, terms, out, detail::use_avx2_fma());
    // numpy's reduction starts from 0.0 (a sum of -0.0 is 0.0)
    for (int k = 0; k < K; ++k) out[k] = 0.0 + out[k];
}

} // namespace kv::vec

#pragma GCC diagnostic pop
