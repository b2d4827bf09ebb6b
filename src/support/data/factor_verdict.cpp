/*
 * Finds the factor in force at a bar time by counting the start dates not after it; the same count
 * picks a bar's quotient in PerBar. Single lookups go through rows_until, while per_bar fills the
 * quotients first and then walks dates and times together, leaving the indices that reciprocals
 * reads later. All of it relies on the dates being ascending.
 */
#include "support/data/factor_verdict.hpp"

#include <cstring>

namespace kv::factor_verdict {

Py_ssize_t rows_until(const Rows &rows, __int128 t) {
    const Py_ssize_t k = rows.dates.n;
    // With dates 10, 20 and 30, time 5 gives 0, 20 gives 2 and 35 gives 3. Times outside the dates
    // need no search, and reading date 0 needs at least one row.
    if (t < columns::int_at(rows.dates, 0)) return 0;
    if (columns::int_at(rows.dates, k - 1) < t) return k;
    return columns::search(rows.dates, t, true);
}

double factor_at(const Rows &rows, __int128 t) {
    const Py_ssize_t j = rows_until(rows, t);
    return j == 0 ? 1.0 : rows.factors.at<double>(j - 1);
}

bool unchanged(const Rows &rows, double base, __int128 first, __int128 last) {
    return unchanged_by([&](End end) { return factor_at(rows, end == End::First ? first : last); },
                        [&](double f) { return f == base; });
}

std::vector<double> PerBar::reciprocals() const {
    std::vector<double> rq(q.size()), out(at.size());
    for (size_t j = 0; j < q.size(); ++j) rq[j] = 1.0 / q[j];
    for (size_t i = 0; i < at.size(); ++i) out[i] = rq[at[i]];
    return out;
}

namespace {

// The walk of `per_bar` for start dates of type D and bar times of type T:
// one plain loop per pair of element types, chosen once.
template <typename D, typename T> void walk(const Rows &rows, const columns::Span &times, PerBar &out) {
    const Py_ssize_t k = rows.dates.n, n = times.n;
    const char *dates = rows.dates.data;
    const Py_ssize_t ds = rows.dates.stride;
    const double *q = out.q.data();
    std::uint32_t *at = out.at.data();
    double *f = out.f.data();
    Py_ssize_t j = 0;
    __int128 prev = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const __int128 t = times.at<T>(i);
        // The walk below only moves forward, so the first bar and a time that goes back need a
        // search.
        if (i == 0 || t < prev) {
            j = columns::search(rows.dates, t, true);
        } else {
            while (j < k) {
                D d;
                // Copied as bytes, since a strided column need not be aligned for D.
                std::memcpy(&d, dates + j * ds, sizeof d);
                if ((__int128)d > t) break;
                ++j;
            }
        }
        prev = t;
        at[i] = (std::uint32_t)j;
        f[i] = q[j];
    }
}

} // namespace

void per_bar(const Rows &rows, const columns::Span &times, double base, PerBar &out) {
    const Py_ssize_t k = rows.dates.n;
    out.q.resize((size_t)k + 1);
    out.q[0] = 1.0 / base;
    // Row j goes to entry j + 1, so a count of rows is itself the index: factors 1 and 2 over base
    // 2 give 0.5, 0.5, 1.
    for (Py_ssize_t j = 0; j < k; ++j) out.q[(size_t)j + 1] = rows.factors.at<double>(j) / base;
    out.at.resize((size_t)times.n);
    out.f.resize((size_t)times.n);
    columns::visit_ints(rows.dates, [&](auto date) {
        columns::visit_ints(times, [&](auto time) {
            walk<decltype(date), decltype(time)>(rows, times, out);
        });
    });
}

} // namespace kv::factor_verdict
