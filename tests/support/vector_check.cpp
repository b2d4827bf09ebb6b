// Checks of the float64 kernels (src/support/plain/vector.hpp) against plain
// references: numpy's pairwise summation written out, and long double
// computations of the growth and the drawdown of a return series.
// Built and run by test_vector.py; prints every failed case and exits
// non-zero when there is one.
#include "support/plain/vector.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace vec = kv::vec;
using Series = std::vector<double>;

namespace {

int failures = 0;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

void fail(const std::string &what, double got, double want) {
    ++failures;
    std::printf("FAIL %s: got %.17g, want %.17g\n", what.c_str(), got, want);
}

// got == want, NaN matching NaN
void same(const std::string &what, double got, double want) {
    if (!(got == want || (std::isnan(got) && std::isnan(want)))) fail(what, got, want);
}

void close(const std::string &what, double got, double want, double rel) {
    if (std::isnan(want) || std::isinf(want) || want == 0.0) return same(what, got, want);
    if (!(std::fabs(got - want) <= rel * std::fabs(want))) fail(what, got, want);
}

// numpy's pairwise summation of float64, as its source writes it
double numpy_pairwise(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return numpy_pairwise(a, n2) + numpy_pairwise(a + n2, n - n2);
}
double numpy_sum(const Series &a) { return 0.0 + numpy_pairwise(a.data(), a.size()); }

long double exact_log_sum(const Series &x) {
    long double s = 0.0L, c = 0.0L;   // compensated, in long double
    for (double v : x) {
        long double y = log1pl(static_cast<long double>(v)) - c, t = s + y;
        c = (t - s) - y;
        s = t;
    }
    return s;
}

// abs(min((W - M) / M)) with W = exp(cumsum(log1p(r))), in long double;
// numpy's maximum and min let NaN through
double exact_drawdown(const Series &r) {
    long double c = 0.0L, peak = 0.0L, low = 0.0L;
    for (std::size_t i = 0; i < r.size(); ++i) {
        c += log1pl(static_cast<long double>(r[i]));
        long double w = expl(c);
        peak = i == 0 || w >= peak || std::isnan(w) ? w : peak;
        long double decline = (w - peak) / peak;
        low = decline <= low || std::isnan(decline) ? decline : low;
    }
    return static_cast<double>(std::fabs(low));
}

Series normal(std::mt19937_64 &g, std::size_t n, double mean, double sd) {
    std::normal_distribution<double> d(mean, sd);
    Series out(n);
    for (double &v : out) v = d(g);
    return out;
}

std::string named(const char *what, std::size_t n) { return std::string(what) + " n=" + std::to_string(n); }

void check_sums(std::mt19937_64 &g) {
    std::uniform_real_distribution<double> mag(-8.0, 8.0);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (std::size_t n : {1000, 1023, 2520, 4099, 25200}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        Series x = normal(g, n, 0.0, 1.0), y = normal(g, n, 0.001, 0.02);
        for (double &v : x) v *= std::pow(10.0, mag(g));   // mixed magnitudes
        same(named("sum", n), vec::sum(x.data(), n), numpy_sum(x));

        // a fused pass gives each of its sums to the bit, as one pass each
        Series diff(n), down(n);
        for (std::size_t i = 0; i < n; ++i) {
            diff[i] = x[i] - y[i];
            down[i] = diff[i] > 0 ? 0.0 : diff[i];
        }
        double out[3];
        vec::sums<3>(x.data(), y.data(), n, [](const auto &a, const auto &b, auto *v) {
            auto d = a - b;
            v[0] = b, v[1] = d, v[2] = d > 0.0 ? decltype(d){} : d;
        }, out);
        same(named("fused sum of y", n), out[0], numpy_sum(y));
        same(named("fused sum of x - y", n), out[1], numpy_sum(diff));
        same(named("fused sum of min(x - y, 0)", n), out[2], numpy_sum(down));
    }
    // -0.0 sums to 0.0, as numpy's reduction does
    Series zeros(10, -0.0);
    double s = vec::sum(zeros.data(), zeros.size());
    if (std::signbit(s)) fail("sum of -0.0 is +0.0", s, 0.0);
}

void check_log1p_sum(std::mt19937_64 &g) {
    auto check = [](const std::string &what, const Series &x) {
        long double want = exact_log_sum(x);
        double got = vec::log1p_sum(x.data(), x.size());
        // the product is within a few ulps of the exact sum; numpy's own sum
        // of rounded logarithms (the portable build, a factor below 0.5) is
        // off by about sqrt(n) ulps
        double scale = std::fmax(1.0, static_cast<double>(std::fabs(want)));
        double tol = vec::detail::use_avx2_fma() ? 4e-16 * scale
                                         : 4e-16 * (1.0 + std::sqrt(static_cast<double>(x.size()))) * scale;
        if (std::isfinite(static_cast<double>(want))) {
            if (!(std::fabs(got - static_cast<double>(want)) <= tol)) fail(what, got, static_cast<double>(want));
        } else {
            same(what, got, static_cast<double>(want));
        }
    };
    for (std::size_t n : {0, 1, 2, 7, 15, 16, 17, 33, 252, 2520, 4111, 25200})
        check(named("daily returns", n), normal(g, n, 0.0005, 0.02));
    check("large moves", normal(g, 3000, 0.0, 0.25));
    check("moves past 100% and to -50%", Series{3.0, -0.5, 1.0, 7.5, -0.5, 0.2});
    check("a fall below -50% (summed logarithms)", Series{0.1, -0.7, 0.05, 0.02});
    // products that run far past the range of a double
    check("steady doubling", Series(20000, 1.0));
    check("steady halving", Series(20000, -0.5));
    check("a return that overflows the product", Series{0.1, 1e300, 0.2});
    check("subnormal returns", Series{1e-310, -4e-320, 0.01});
    same("zeros", vec::log1p_sum(Series(100, 0.0).data(), 100), 0.0);
    same("nothing", vec::log1p_sum(nullptr, 0), 0.0);
    for (auto [what, x, want] : std::initializer_list<std::tuple<const char *, Series, double>>{
             {"a total loss", {0.1, -1.0, 0.2}, -inf},
             {"a return below -1", {0.1, -1.5, 0.2}, nan},
             {"NaN", {0.1, nan, 0.2}, nan},
             {"+inf", {0.1, inf, 0.2}, inf},
             {"+inf and a total loss", {inf, -1.0}, nan},
         })
        same(what, vec::log1p_sum(x.data(), x.size()), want);
}

void check_drawdown(std::mt19937_64 &g) {
    auto check = [](const std::string &what, const Series &r) {
        close(what, vec::max_drawdown(r.data(), r.size()), exact_drawdown(r), 1e-12);
    };
    for (std::size_t n = 1; n <= 40; ++n) check(named("short series", n), normal(g, n, 0.0, 0.05));
    for (std::size_t n : {252, 2520, 2527, 25200})
        for (int k = 0; k < 3; ++k) check(named("daily returns", n), normal(g, n, 0.0005, 0.02));
    check("large moves", normal(g, 1000, 0.0, 0.15));
    check("the worked example", Series{0.1, -0.2, 0.05});
    same("a loss on the first point is no drawdown", vec::max_drawdown(Series{-0.2}.data(), 1), 0.0);

    // one fall, its peak and trough anywhere among the eight stretches of a
    // series of 800: every stretch boundary, inside and across
    for (std::size_t peak : {0, 99, 100, 101, 350, 699, 700}) {
        for (std::size_t trough : {peak + 1, peak + 50, std::size_t(799)}) {
            if (trough >= 800) continue;
            Series r(800, 0.0);
            r[peak] = 0.5;
            for (std::size_t i = peak + 1; i <= trough; ++i) r[i] = -0.001;
            if (trough + 1 < 800) r[trough + 1] = 0.9;   // a recovery above the peak
            check("fall from point " + std::to_string(peak) + " to " + std::to_string(trough), r);
        }
    }
    // the deepest fall is against a peak seven stretches back
    Series slide(1600, -0.0005);
    slide[10] = 2.0;
    check("a peak far back", slide);

    // no loss: exactly 0, whatever the length
    for (std::size_t n : {1, 9, 64, 2520}) {
        Series up(n);
        for (std::size_t i = 0; i < n; ++i) up[i] = i % 3 ? 0.0 : 0.01 * (i % 7);
        same(named("no loss", n), vec::max_drawdown(up.data(), n), 0.0);
    }
    // numpy's answers where the wealth is not finite and positive all along
    Series long_up(2000, 0.5);
    for (auto [what, x, want] : std::initializer_list<std::tuple<const char *, Series, double>>{
             {"a total loss", {0.1, -1.0, 0.2}, 1.0},
             {"a total loss, long", Series(16, 0.01), 1.0},
             {"a return below -1", {0.1, -1.5, 0.2}, nan},
             {"NaN", {0.1, nan, 0.2}, nan},
             {"+inf", {0.1, inf, 0.2}, nan},
             {"a curve that overflows", long_up, nan},
         }) {
        if (std::string(what) == "a total loss, long") x[11] = -1.0;
        same(what, vec::max_drawdown(x.data(), x.size()), want);
    }
    // a curve that falls far but stays within range: still numpy's figure
    check("a deep slide", Series(3000, -0.2));
}

} // namespace

int main() {
    std::mt19937_64 g(20240601);
    check_sums(g);
    check_log1p_sum(g);
    check_drawdown(g);
    std::printf("%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
