// The ex-rights factor of a bar, and whether a window of bars needs the
// adjustment at all: decided here once, for adjust_bars (its C++ path and
// its path through numpy) and for the data source, which answers a window
// that needs no adjustment without calling adjust_bars.
//
// An instrument's factor rows are ascending integer start dates (bar times)
// and the cumulative ex-rights factor from each date on.
//
//   * The factor in force at bar time t is that of the last row whose start
//     date is not after t; 1 before the first row (`factor_at`).
//   * A window of bars is answered as it is, unscaled, when the factors in
//     force at its FIRST and at its LAST bar both equal the base: the factor
//     in force at the origin for "pre", 1 for any other type
//     (`unchanged`). Both ends are looked at: a window that starts before an
//     ex-rights date and ends after it has the base factor at its first bar
//     and must still be scaled.
//
// `unchanged_by` is that verdict with the factor of an end and the
// comparison with the base supplied by the caller, for adjust_bars' path
// over any sequence, whose factors are Python objects; `unchanged` is it
// over raw columns.
//
// Plain C++ over the raw columns (`kv::columns::Span`): nothing here calls
// Python, so a caller binds the columns after every call that may run Python
// code and reads them through these functions with nothing run in between.
#pragma once

#include "support/data/columns.hpp"

#include <cstdint>
#include <vector>

namespace kv::factor_verdict {

// One instrument's factor rows, as the columns of its table.
struct Rows {
    columns::Span dates;     // integer start dates, ascending
    columns::Span factors;   // float64 factors, as many as dates, at least one
};

// The number of start dates not after `t`: 0 before the first row.
Py_ssize_t rows_until(const Rows &rows, __int128 t);

// The factor in force at bar time `t`.
double factor_at(const Rows &rows, __int128 t);

// Which end of a window.
enum class End : std::uint8_t { First, Last };

// Whether a window needs no scaling: `factor_of(End)` is the factor in force
// at that end's bar, `is_base(factor)` whether it equals the base. The first
// end is looked at first, the last only when the first has the base factor.
template <typename FactorOf, typename IsBase> bool unchanged_by(FactorOf &&factor_of, IsBase &&is_base) {
    return is_base(factor_of(End::First)) && is_base(factor_of(End::Last));
}

// Whether a window whose first and last bar times are `first` and `last`
// needs no scaling relative to `base`.
bool unchanged(const Rows &rows, double base, __int128 first, __int128 last);

// Each bar's factor over the base: the factor in force at the bar divided by
// `base`. There are only k + 1 such quotients (k rows): each is divided
// once, and each bar keeps which one it took.
struct PerBar {
    std::vector<double> q;            // 1 / base, then factor j / base
    std::vector<std::uint32_t> at;    // the quotient of each bar
    std::vector<double> f;            // q[at[i]]

    // 1 / f[i] for every bar.
    std::vector<double> reciprocals() const;
};

// PerBar for the bar times `times` (an integer column). Times in ascending
// order are found by walking on from the previous bar's row; a time before
// the previous one is searched for again.
void per_bar(const Rows &rows, const columns::Span &times, double base, PerBar &out);

} // namespace kv::factor_verdict
