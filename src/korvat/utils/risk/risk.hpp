// What the sources of korvat.utils.risk share: risk.cpp (the module body,
// the class Risk's declaration table and the globals kept at
// initialisation), risk/series.cpp (the fast path's reading of the series)
// and risk/figures.cpp (the figures, all() and the object arithmetic they
// run). How the figures are computed is said at the top of risk.cpp.
#pragma once

#include "support/binding/kv.hpp"
#include "support/plain/vector.hpp"

#include <cstring>
#include <vector>

namespace korvat::utils::risk {

namespace vec = kv::vec;

// numpy's ndarray and float64 types, the float64 dtype and the class Risk,
// kept for the life of the process (the module is initialised once; defined
// in risk.cpp).
extern PyTypeObject *g_ndarray;
extern PyTypeObject *g_float64;
extern PyObject *g_f64_dtype;
extern PyTypeObject *g_risk;
extern bool g_f64_alloc;   // float64 scalars can be made by tp_alloc

// ------------------------------------------------------------ object helpers
// (risk/figures.cpp)

// The member `name` (interned) that the class Risk was made with: the
// property or the method its table put there, kept at registration (null
// for any other name), for the checks that let a figure run its C++ in
// place of the attribute (risk.cpp).
PyObject *own_member(PyObject *name);
// Risk as the module made it (remembered at registration): an instance of
// it reads every figure and stored attribute as made, with no check by name.
extern kv::ClassVersion g_risk_as_made;
inline bool as_made(nb::handle self) { return g_risk_as_made.unchanged(Py_TYPE(self.ptr())); }

// A stored attribute of a Risk, read and set (straight in its instance
// dictionary while no class puts anything under the name).
nb::object get(nb::handle self, PyObject *name);
void set(nb::handle self, PyObject *name, nb::handle value);
// A numpy float64 scalar, the type numpy's reductions answer.
nb::object f64(double v);
bool as_double(nb::handle o, double &out);
// The annual factor as a double, when it is an int a double holds exactly.
bool as_factor(nb::handle o, double &out);

// ------------------------------------------------------------ series views
// (risk/series.cpp)

// The float64 values of one array, read from its buffer (contiguous and
// aligned; otherwise copied into `copy`). A raw view: it is taken right
// before the kernels that read it, and no Python code runs until they are
// done (Python code could resize or free the array's memory).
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
    bool take(PyObject *arr);

    // Values on which a pandas series answers as numpy does. Its reductions
    // skip NaN where numpy's keep it, so no NaN may be among the values nor
    // arise on the way to a figure: log1p below -1, inf - inf, a wealth curve
    // that overflows (inf / inf). Finite values of at least -1 whose positive
    // parts sum below 700 give none of these (log1p(x) <= x, so the
    // log-wealth stays below 700 and its exponential finite).
    bool tame() const;
};

// Sums over both series that several figures share, each in numpy's order;
// one pass over the buffers fills a group.
struct Stats {
    bool first = false;    // sum_p .. sum_excess
    bool second = false;   // ss_p .. ss_b (needs the first group)
    double sum_p = 0, sum_b = 0, sum_active = 0, sum_down = 0, sum_excess = 0;
    double ss_p = 0, ss_active = 0, ss_excess = 0, sp_pb = 0, ss_b = 0;
    double excess_mean = 0;   // the mean that ss_excess deviates from
};

// What all() shares among the figures it reads: the series it started with,
// the arrays behind them and the sums over their values (taken once; a hook
// that changes a series in place while all() runs does not change them).
// Never raw views: Python code runs between the figures.
struct Shared {
    nb::object p, b, arr_p, arr_b;
    Py_ssize_t n = 0;
    double d = 0.0;
    bool pandas = false;
    Stats stats;
};

// A figure's inputs on the fast path: the float64 arrays behind the series
// (one or both), the per-period risk-free rate and the annual factor, and
// the sums shared with other figures.
struct Fast {
    nb::object P, B, arr_p, arr_b;
    View pv, bv;
    const double *p = nullptr, *b = nullptr;
    Py_ssize_t n = -1;
    double d = 0.0, f = 0.0;
    bool pandas = false;   // a pandas series takes part (its values are tame())
    Stats own;
    Stats *st = &own;

    Fast() = default;
    Fast(const Fast &) = delete;
    Fast &operator=(const Fast &) = delete;

    // The raw values of the arrays, taken now: call right before the kernels
    // that read `p` and `b`. False when an array no longer serves (its type
    // or length changed since its figure's inputs were checked).
    bool take();
};

// The same double, to the bit.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The shared sums (computed now if they are not yet); null when the values
// can no longer be read on the fast path.
const Stats *first(Fast &fx);
const Stats *second(Fast &fx);

// Fills `fx` for a figure that reads the portfolio series, the benchmark
// series or both; with `rates`, `_daily_risk_free_rate` and `_annual_factor`
// too. False when the object path must serve.
bool acquire(nb::handle self, Fast &fx, bool want_p, bool want_b, bool rates, Shared *sh);

// ------------------------------------------------------------ Risk
// (risk/figures.cpp)

// A figure of a Risk; `sh` is all()'s shared state, or null.
using Getter = nb::object (*)(nb::handle self, Shared *sh);

// _annual_factor(period): the periods per year of a period name.
nb::object annual_factor(nb::handle period);
void risk_init(nb::handle self, nb::handle daily_returns, nb::handle benchmark_daily_returns,
               nb::handle risk_free_rate, nb::handle days, nb::handle period);

// The figures, as the class binds them.
nb::object return_rate(nb::handle self, Shared *sh);
nb::object annual_return(nb::handle self, Shared *sh);
nb::object benchmark_return(nb::handle self, Shared *sh);
nb::object benchmark_annual_return(nb::handle self, Shared *sh);
nb::object alpha(nb::handle self, Shared *sh);
nb::object beta(nb::handle self, Shared *sh);
nb::object avg_excess_return(nb::handle self, Shared *sh);
nb::object calc_volatility(nb::handle self, Shared *sh);
nb::object volatility(nb::handle self, Shared *sh);
nb::object annual_volatility(nb::handle self, Shared *sh);
nb::object calc_benchmark_volatility(nb::handle self, Shared *sh);
nb::object benchmark_volatility(nb::handle self, Shared *sh);
nb::object benchmark_annual_volatility(nb::handle self, Shared *sh);
nb::object max_drawdown(nb::handle self, Shared *sh);
nb::object calc_tracking_error(nb::handle self, Shared *sh);
nb::object tracking_error(nb::handle self, Shared *sh);
nb::object annual_tracking_error(nb::handle self, Shared *sh);
nb::object information_ratio(nb::handle self, Shared *sh);
nb::object sharpe(nb::handle self, Shared *sh);
nb::object calc_downside_risk(nb::handle self, Shared *sh);
nb::object downside_risk(nb::handle self, Shared *sh);
nb::object annual_downside_risk(nb::handle self, Shared *sh);
nb::object sortino(nb::handle self, Shared *sh);
nb::object calmar(nb::handle self, Shared *sh);
// all(): every figure by its key, sharing the sums over both series.
nb::object risk_all(nb::handle self);

} // namespace korvat::utils::risk
