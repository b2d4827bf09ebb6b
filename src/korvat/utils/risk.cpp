// korvat.utils.risk: performance and risk figures of a per-period return
// series measured against the return series of a benchmark.
//
// Accuracy: every figure is within relative 1e-12 of numpy's computation of
// the same formula, and a test of a figure against 0 sees what numpy's
// would: means, and the deviations from them, are numpy's to the bit (its
// summation order), so a volatility or a tracking error is 0 exactly when
// numpy's is, the downside risk is 0 exactly when P never falls short of B,
// and a series without a loss has a drawdown of exactly 0. Where a formula
// cancels to nearly nothing (a compounded return or an alpha close to 0) the
// bound holds against the size of the terms that cancelled, as it does
// between numpy and any other order of summation.
//
// Two ways lead there:
//  - the fast path: float64 numpy arrays (and float64 pandas series sharing
//    one index, on values that keep NaN out of every step, since pandas
//    reductions skip NaN) are read straight from their buffers and reduced
//    by the kernels of support/plain/vector.hpp; the means come out as numpy's
//    (its summation order), the compounded return and the wealth curve are
//    products of the factors 1 + r instead of exponentials of summed
//    logarithms;
//  - the object path: any other series (pandas series holding NaN or values
//    that make NaN on the way, integer or float32 arrays, objects of other
//    libraries) goes through the numpy functions and the series' own
//    operations, so the result is whatever those objects give.
//
// Risk is a plain class whose state is its instance dictionary. A figure
// reads another (alpha reads beta, all() every one) by running its C++
// code directly while the property is still the one the class was made
// with; one replaced on a subclass or on the class itself is read through
// the attribute, so the replacement is honoured.
//
// Its sources: this file (the module body, the class Risk's table and the
// globals kept at initialisation), risk/series.cpp (the series read on the
// fast path and the sums the figures share) and risk/figures.cpp (the
// figures and all()); risk/risk.hpp declares what they share.
#include "korvat/utils/risk/risk.hpp"

namespace korvat::utils::risk {

namespace {
const char *MOD = "korvat.utils.risk";
} // namespace

PyTypeObject *g_ndarray = nullptr;
PyTypeObject *g_float64 = nullptr;
PyObject *g_f64_dtype = nullptr;
PyTypeObject *g_risk = nullptr;
bool g_f64_alloc = false;

// The members the class was made with, by interned name (filled at
// registration, read-only afterwards).
std::vector<std::pair<PyObject *, PyObject *>> g_own_members;
kv::ClassVersion g_risk_as_made;

PyObject *own_member(PyObject *name) {
    for (const auto &[member, own] : g_own_members)
        if (member == name) return own;
    return nullptr;
}

// ------------------------------------------------------------ registration

// A figure as the Python property or method calls it.
template <Getter F> nb::object entry(nb::handle self) { return F(self, nullptr); }

void bind_host_names(nb::module_ &m) {
    nb::object np = kv::bind_module(m, "numpy", "np");
    g_ndarray = reinterpret_cast<PyTypeObject *>(kv::keep(np.attr("ndarray")));
    g_float64 = reinterpret_cast<PyTypeObject *>(kv::keep(np.attr("float64")));
    g_f64_dtype = kv::keep(np.attr("dtype")("float64"));   // numpy's builtin dtype singleton
    // float64 derives from float with float's layout: make its scalars the
    // way numpy does, by allocating and setting the value. Checked here.
    if (PyType_IsSubtype(g_float64, &PyFloat_Type) &&
        g_float64->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject))) {
        g_f64_alloc = true;
        nb::object probe = f64(1.25), same = np.attr("float64")(1.25);
        g_f64_alloc = Py_TYPE(probe.ptr()) == g_float64 && kv::equal(probe, same) &&
                      nb::repr(probe).equal(nb::repr(same));
    }
}

nb::object annualization_factors() {
    nb::dict factors;
    factors["daily"] = 244;
    factors["weekly"] = 52;
    factors["monthly"] = 12;
    return factors;
}

void register_risk(nb::module_ &m) {
    nb::object cls = kv::declare_class("Risk", MOD, nullptr, {
        kv::def("__init__", &risk_init, nb::arg("daily_returns").none(),
                nb::arg("benchmark_daily_returns").none(), nb::arg("risk_free_rate").none(),
                nb::arg("days").none(), nb::arg("period").none() = "daily"),
        kv::prop("return_rate", &entry<&return_rate>),
        kv::prop("annual_return", &entry<&annual_return>),
        kv::prop("benchmark_return", &entry<&benchmark_return>),
        kv::prop("benchmark_annual_return", &entry<&benchmark_annual_return>),
        kv::prop("alpha", &entry<&alpha>),
        kv::prop("beta", &entry<&beta>),
        kv::prop("avg_excess_return", &entry<&avg_excess_return>),
        kv::def("_calc_volatility", &entry<&calc_volatility>),
        kv::prop("volatility", &entry<&volatility>),
        kv::prop("annual_volatility", &entry<&annual_volatility>),
        kv::def("_calc_benchmark_volatility", &entry<&calc_benchmark_volatility>),
        kv::prop("benchmark_volatility", &entry<&benchmark_volatility>),
        kv::prop("benchmark_annual_volatility", &entry<&benchmark_annual_volatility>),
        kv::prop("max_drawdown", &entry<&max_drawdown>),
        kv::def("_calc_tracking_error", &entry<&calc_tracking_error>),
        kv::prop("tracking_error", &entry<&tracking_error>),
        kv::prop("annual_tracking_error", &entry<&annual_tracking_error>),
        kv::prop("information_ratio", &entry<&information_ratio>),
        kv::prop("sharpe", &entry<&sharpe>),
        kv::def("_calc_downside_risk", &entry<&calc_downside_risk>),
        kv::prop("downside_risk", &entry<&downside_risk>),
        kv::prop("annual_downside_risk", &entry<&annual_downside_risk>),
        kv::prop("sortino", &entry<&sortino>),
        kv::prop("calmar", &entry<&calmar>),
        kv::def("all", &risk_all),
    });
    m.attr("Risk") = cls;
    g_risk = reinterpret_cast<PyTypeObject *>(kv::keep(cls));
    for (nb::handle item : kv::item_tuple(cls.attr("__dict__"))) {
        auto [key, value] = kv::unpack_pair(item);
        g_own_members.emplace_back(kv::intern(nb::str(key).c_str()), kv::keep(value));
    }
    g_risk_as_made.remember(g_risk);
}

} // namespace korvat::utils::risk

using namespace korvat::utils::risk;

KV_MODULE(risk, m) {
    bind_host_names(m);
    kv::declare(m, {
        kv::value("APPROX_BDAYS_PER_MONTH", nb::int_(21)),
        kv::value("APPROX_BDAYS_PER_YEAR", nb::int_(244)),
        kv::value("MONTHS_PER_YEAR", nb::int_(12)),
        kv::value("WEEKS_PER_YEAR", nb::int_(52)),
        kv::value("DAILY", nb::str("daily")),
        kv::value("WEEKLY", nb::str("weekly")),
        kv::value("MONTHLY", nb::str("monthly")),
        kv::value("YEARLY", nb::str("yearly")),
        kv::value("ANNUALIZATION_FACTORS", annualization_factors()),
    });
    kv::declare(m, {kv::module_fn(m, "_annual_factor", &annual_factor, nb::arg("period").none())});
    register_risk(m);
}
