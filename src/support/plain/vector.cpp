#include "support/plain/vector.hpp"

#include "support/plain/cpu.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KV_VECTOR_PORTABLE)
#include <immintrin.h>
#define KV_VEC_X86 1
#endif
#define KV_FAST KV_VEC_FAST_TARGET

namespace kv::vec {

namespace detail {

bool use_avx2_fma() {
#ifdef KV_VEC_X86
    return kv::cpu::has_avx2_fma();
#else
    return false;
#endif
}

} // namespace detail

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// ------------------------------------------------ product of the factors 1 + x

// Scales hi + lo (hi normal and positive) by a power of two into
// [sqrt(1/2), sqrt(2)) and adds the exponent taken out to `exp2` (exact).
inline void normalise(double &hi, double &lo, long &exp2) {
    std::uint64_t bits;
    std::memcpy(&bits, &hi, sizeof bits);
    int e = static_cast<int>((bits >> 52) & 0x7ff) - 1023;   // hi = m 2^e, 1 <= m < 2
    if ((bits & 0xfffffffffffffULL) >= 0x6a09e667f3bcdULL) ++e;   // m >= sqrt(2)
    std::uint64_t scale_bits = static_cast<std::uint64_t>(1023 - e) << 52;
    double scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    hi *= scale;
    lo *= scale;
    exp2 += e;
}

// log of the product of the factors 1 + x, carried in 16 lanes as hi + lo
// (lo holds what hi's roundings dropped): with x >= -0.5,
//   q = fl(hi + hi x),  e = fl(hi x + (hi - q)),  lo' = lo (1 + x) + e
// keeps hi + lo within about 2^-100 of the product (hi - q is exact when q
// lies in [hi/2, 2 hi], and within an ulp of hi - q above that, which is
// then small beside q). False when a point lies below -0.5, is NaN or the
// product overflows.
#ifdef KV_VEC_X86
struct Lanes {
    static constexpr int V = 4;   // four vectors of four lanes
    __m256d hi[V], lo[V], least;
};

// `steps` steps of the 16 lanes over x[0 .. 16 steps).
KV_FAST [[gnu::always_inline]] inline void multiply(const double *x, std::size_t steps,
                                                     Lanes &s) {
    constexpr int V = Lanes::V;
    __m256d hi[V], lo[V], least = s.least;
    for (int v = 0; v < V; ++v) hi[v] = s.hi[v], lo[v] = s.lo[v];
    for (std::size_t i = 0; i < steps; ++i, x += 4 * V) {
        __m256d f[V];
        for (int v = 0; v < V; ++v) {
            f[v] = _mm256_loadu_pd(x + 4 * v);
            __m256d q = _mm256_fmadd_pd(hi[v], f[v], hi[v]);
            __m256d e = _mm256_fmadd_pd(hi[v], f[v], _mm256_sub_pd(hi[v], q));
            lo[v] = _mm256_add_pd(_mm256_fmadd_pd(lo[v], f[v], lo[v]), e);
            hi[v] = q;
        }
        // (a NaN point is not seen here, but it leaves its lane NaN)
        least = _mm256_min_pd(_mm256_min_pd(_mm256_min_pd(f[0], f[1]), _mm256_min_pd(f[2], f[3])),
                              least);
    }
    for (int v = 0; v < V; ++v) s.hi[v] = hi[v], s.lo[v] = lo[v];
    s.least = least;
}

KV_FAST bool product_log(const double *x, std::size_t n, double &out) {
    constexpr int V = Lanes::V;
    constexpr std::size_t G = 4 * V;       // points per step
    constexpr std::size_t RESCALE = 256;   // steps after which the lanes are rescaled
    Lanes s;
    for (int v = 0; v < V; ++v) s.hi[v] = _mm256_set1_pd(1.0), s.lo[v] = _mm256_setzero_pd();
    s.least = _mm256_setzero_pd();
    long exp2 = 0;
    alignas(32) double h[G], l[G];
    auto rescale = [&]() KV_FAST {   // far from overflow and underflow
        for (int v = 0; v < V; ++v) _mm256_store_pd(h + 4 * v, s.hi[v]), _mm256_store_pd(l + 4 * v, s.lo[v]);
        for (std::size_t k = 0; k < G; ++k) normalise(h[k], l[k], exp2);
        for (int v = 0; v < V; ++v) s.hi[v] = _mm256_load_pd(h + 4 * v), s.lo[v] = _mm256_load_pd(l + 4 * v);
    };
    std::size_t steps = n / G;
    for (std::size_t i = 0; i < steps; i += RESCALE) {
        if (i) rescale();
        multiply(x + i * G, steps - i < RESCALE ? steps - i : RESCALE, s);
    }
    if (n % G) {   // the last points, padded with factors of 1
        alignas(32) double pad[G] = {};
        for (std::size_t k = 0; k < n % G; ++k) pad[k] = x[steps * G + k];
        multiply(pad, 1, s);
    }
    rescale();
    alignas(32) double least[4];
    _mm256_store_pd(least, s.least);
    for (int k = 0; k < 4; ++k)
        if (!(least[k] >= -0.5)) return false;
    // the lanes multiplied together, still as H + Lo
    double H = 1.0, Lo = 0.0;
    for (std::size_t k = 0; k < G; ++k) {
        if (!std::isfinite(h[k])) return false;   // overflow or NaN
        double p = H * h[k];
        double e = std::fma(H, h[k], -p);
        Lo = e + (H * l[k] + Lo * h[k]);
        H = p;
        normalise(H, Lo, exp2);
    }
    // log(H + Lo) + exp2 log(2), log(2) split so that exp2 * LN2_HI is exact
    constexpr double LN2_HI = 6.93147180369123816490e-01, LN2_LO = 1.90821492927058770002e-10;
    double e2 = static_cast<double>(exp2);
    out = e2 * LN2_HI + (std::log(H) + (Lo / H + e2 * LN2_LO));
    return true;
}
#endif

// ------------------------------------------------------------ drawdown

// numpy.maximum / numpy.minimum of two values: NaN wins.
double np_maximum(double a, double b) { return (a >= b || std::isnan(a)) ? a : b; }
double np_minimum(double a, double b) { return (a <= b || std::isnan(a)) ? a : b; }

// numpy's own steps: W = exp(cumsum(log1p(r))), M its running maximum, the
// smallest (W - M) / M. For a wealth curve that is not finite and positive
// all along.
double max_drawdown_steps(const double *r, std::size_t n) {
    double c = 0.0, peak = 0.0, low = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double l = std::log1p(r[i]);
        c = i == 0 ? l : c + l;
        double w = std::exp(c);
        peak = i == 0 ? w : np_maximum(peak, w);
        double decline = (w - peak) / peak;
        low = i == 0 ? decline : np_minimum(low, decline);
    }
    return std::fabs(low);
}

// The wealth curve as the running product of the factors 1 + r, split into
// eight stretches that are walked side by side (each lane of two four-lane
// vectors carries its own chain of products); the stretches are joined
// afterwards. Per stretch: the wealth relative to its start, its running
// peak, its lowest point and the pair (wealth, peak) of its deepest decline.
// Declines are compared as w / top through cross products, so no division
// runs per point.
struct Stretches {
    static constexpr int L = 8;
    double w[L], top[L], least[L], at_w[L], at_top[L];
};

[[gnu::always_inline]] inline void walk(const double *r, std::size_t len, Stretches &s) {
    constexpr int V = Stretches::L / 4;
    d4 w[V], top[V], least[V], at_w[V], at_top[V];
    for (int v = 0; v < V; ++v)
        w[v] = d4{} + 1.0, top[v] = d4{}, least[v] = d4{} + inf, at_w[v] = at_top[v] = w[v];
    for (std::size_t j = 0; j < len; ++j) {
        for (int v = 0; v < V; ++v) {
            const double *p = r + 4 * v * len + j;
            d4 x = {p[0], p[len], p[2 * len], p[3 * len]};
            d4 u = w[v] + w[v] * x;
            top[v] = u > top[v] ? u : top[v];
            least[v] = u < least[v] ? u : least[v];
            auto deeper = u * at_top[v] < at_w[v] * top[v];
            at_w[v] = deeper ? u : at_w[v];
            at_top[v] = deeper ? top[v] : at_top[v];
            w[v] = u;
        }
    }
    for (int v = 0; v < V; ++v)
        for (int k = 0; k < 4; ++k)
            s.w[4 * v + k] = w[v][k], s.top[4 * v + k] = top[v][k],
            s.least[4 * v + k] = least[v][k], s.at_w[4 * v + k] = at_w[v][k],
            s.at_top[4 * v + k] = at_top[v][k];
}

KV_FAST void walk_fast(const double *r, std::size_t len, Stretches &s) { walk(r, len, s); }
void walk_plain(const double *r, std::size_t len, Stretches &s) { walk(r, len, s); }

} // namespace

double sum(const double *x, std::size_t n) {
    double out[1];
    sums<1>(x, x, n, [](const auto &a, const auto &, auto *v) { v[0] = a; }, out);
    return out[0];
}

double log1p_sum(const double *x, std::size_t n) {
#ifdef KV_VEC_X86
    double out;
    if (detail::use_avx2_fma() && product_log(x, n, out)) return out;
#endif
    // numpy's own way: the logarithms summed in its order
    std::vector<double> logs(n);
    for (std::size_t i = 0; i < n; ++i) logs[i] = std::log1p(x[i]);
    return sum(logs.data(), n);
}

double max_drawdown(const double *r, std::size_t n) {
    constexpr int L = Stretches::L;
    constexpr double TINY = 1e-150, HUGE = 1e150;   // cross products stay finite
    Stretches s;
    std::size_t len = n / L;
    if (detail::use_avx2_fma())
        walk_fast(r, len, s);
    else
        walk_plain(r, len, s);
    // Join the stretches: stretch k starts at wealth `scale`, below the peak
    // `peak` of the stretches before it; then the points left over, one by one.
    double scale = 1.0, peak = 0.0, least = inf, most = 0.0;
    double best = 1.0, best_w = 1.0, best_top = 1.0;   // the deepest w / top so far
    auto consider = [&](double w, double top) {
        double q = w / top;
        if (q < best) best = q, best_w = w, best_top = top;
    };
    for (int k = 0; k < L && len; ++k) {
        consider(s.at_w[k], s.at_top[k]);   // relative to the stretch: the scale cancels
        if (peak > 0.0) consider(scale * s.least[k], peak);
        least = std::fmin(least, std::fmin(s.least[k], scale * s.least[k]));
        most = std::fmax(most, std::fmax(s.top[k], scale * s.top[k]));
        peak = std::fmax(peak, scale * s.top[k]);
        scale *= s.w[k];
    }
    double w = scale;
    for (std::size_t i = len * L; i < n; ++i) {
        w = w + w * r[i];
        peak = w > peak ? w : peak;
        least = w < least ? w : least;
        most = w > most ? w : most;
        consider(w, peak);
    }
    // Returns of -1 or below, NaN and infinities leave a wealth that is not
    // finite and positive; such curves, and those that come near overflow or
    // underflow, are left to numpy's steps.
    if (!(least > TINY && most < HUGE && std::isfinite(w))) return max_drawdown_steps(r, n);
    return std::fabs((best_w - best_top) / best_top);
}

} // namespace kv::vec
