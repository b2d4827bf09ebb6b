// korvat.utils.risk: the figures of a Risk and all() (see risk.cpp for how
// they are computed), with the object arithmetic of their object path.
#include "korvat/utils/risk/risk.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace korvat::utils::risk {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ object helpers

nb::module_ numpy() { return nb::borrow<nb::module_>(kv::global(KV_NAME("np"))); }

// A stored attribute of a Risk. The class defines nothing under these
// names, so for a Risk whose class is as made, and wherever no class of the
// instance's puts anything there (and it reads and assigns attributes the
// plain way), the instance dictionary answers directly.
nb::object get(nb::handle self, PyObject *name) {
    if (as_made(self) || kv::is_plain_field(self, name)) {
        nb::object d = kv::check(PyObject_GenericGetDict(self.ptr(), nullptr));
        PyObject *v = PyDict_GetItemWithError(d.ptr(), name);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return kv::getattr(self, name);
}
void set(nb::handle self, PyObject *name, nb::handle value) {
    if (as_made(self) || kv::is_plain_field(self, name)) {
        nb::object d = kv::check(PyObject_GenericGetDict(self.ptr(), nullptr));
        kv::check_status(PyDict_SetItem(d.ptr(), name, value.ptr()));
        return;
    }
    kv::setattr(self, name, value);
}

nb::object add(nb::handle a, nb::handle b) { return kv::check(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return kv::check(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return kv::check(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object div(nb::handle a, nb::handle b) { return kv::check(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object power(nb::handle a, nb::handle b) {
    return kv::check(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}
nb::object pyfloat(double v) { return kv::check(PyFloat_FromDouble(v)); }

// A numpy float64 scalar, the type numpy's reductions answer.
nb::object f64(double v) {
    if (g_f64_alloc) {
        PyObject *o = g_float64->tp_alloc(g_float64, 0);
        if (!o) throw nb::python_error();
        reinterpret_cast<PyFloatObject *>(o)->ob_fval = v;
        return nb::steal(o);
    }
    return kv::check(PyObject_CallOneArg(reinterpret_cast<PyObject *>(g_float64), pyfloat(v).ptr()));
}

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
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow || x > (1LL << 53) || x < -(1LL << 53)) return false;
        v = static_cast<double>(x);
        return true;
    }
    return false;
}

// a * b and a / b: where one side is a numpy float64 and the other a plain
// number, numpy computes in doubles and answers a float64, as done here;
// anything else goes through the objects' own arithmetic.
nb::object smul(nb::handle a, nb::handle b) {
    double x, y;
    bool nx, ny;
    if (scalar(a, x, nx) && scalar(b, y, ny) && (nx || ny)) return f64(x * y);
    return mul(a, b);
}
nb::object sdiv(nb::handle a, nb::handle b) {
    double x, y;
    bool nx, ny;
    if (scalar(a, x, nx) && scalar(b, y, ny) && (nx || ny)) return f64(x / y);
    return div(a, b);
}
// a == 0 and a > 0
bool compare_zero(nb::handle a, int op) {
    double x;
    bool nx;
    if (scalar(a, x, nx)) return op == Py_EQ ? x == 0.0 : x > 0.0;
    nb::object zero = nb::int_(0);
    return kv::truth(kv::check(PyObject_RichCompare(a.ptr(), zero.ptr(), op)));
}
bool is_zero(nb::handle a) { return compare_zero(a, Py_EQ); }
bool is_positive(nb::handle a) { return compare_zero(a, Py_GT); }

bool as_double(nb::handle o, double &out) {
    if (!PyFloat_Check(o.ptr())) return false;
    out = PyFloat_AS_DOUBLE(o.ptr());
    return true;
}

// The annual factor as a double, when it is an int a double holds exactly.
bool as_factor(nb::handle o, double &out) {
    bool is_np;
    return PyLong_CheckExact(o.ptr()) && scalar(o, out, is_np);
}

// ------------------------------------------------------------ module function

// _annual_factor(period): the periods per year of a period name, from the
// module's own table.
nb::object annual_factor(nb::handle period) {
    nb::object table = kv::global(KV_NAME("ANNUALIZATION_FACTORS"));
    try {
        return kv::getitem(table, period);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        // Raised while the KeyError is being handled, which becomes its context.
        nb::object key_error = nb::borrow(e.value());
        kv::Handling handling(key_error);
        nb::object keys = nb::str(", ").attr("join")(table.attr("keys")());
        nb::str msg = nb::str("period cannot be {}, possible values: {}").format(period, keys);
        kv::raise_object(nb::handle(PyExc_ValueError)(msg));
    }
}

// ------------------------------------------------------------ Risk

// A figure of a Risk; `sh` is all()'s shared state, or null.
using Getter = nb::object (*)(nb::handle self, Shared *sh);

// Reads a property of a Risk: straight to the C++ function while the
// property is the class's own (a Risk whose class is as made, or
// kv::is_own_attr), through the attribute once a subclass or the class
// itself replaced it.
nb::object prop(nb::handle self, PyObject *name, Getter fn, Shared *sh) {
    if (as_made(self) || kv::is_own_attr(self, name, own_member(name))) return fn(self, sh);
    return kv::getattr(self, name);
}

// The stored attribute, or nothing when it is still None.
bool stored(nb::handle self, PyObject *name, nb::object &out) {
    out = get(self, name);
    return !out.is_none();
}

// (1 + r) ** (365 / days) - 1, with `e` = 365 / days already computed.
nb::object annualise(nb::handle r, nb::handle e) {
    double rv, ev;
    if (PyObject_TypeCheck(r.ptr(), g_float64) && as_double(r, rv) && as_double(e, ev))
        return f64(std::pow(1.0 + rv, ev) - 1.0);
    nb::object one = nb::int_(1);
    return sub(power(add(one, r), e), one);
}

// numpy.expm1(numpy.log1p(S).sum()) for one of the two series.
nb::object compounded(nb::handle self, bool benchmark) {
    Fast fx;
    if (acquire(self, fx, !benchmark, benchmark, false, nullptr))
        return f64(std::expm1(vec::log1p_sum(benchmark ? fx.b : fx.p, static_cast<size_t>(fx.n))));
    nb::module_ np = numpy();
    nb::object s = get(self, benchmark ? KV_NAME("_benchmark") : KV_NAME("_portfolio"));
    return np.attr("expm1")(np.attr("log1p")(s).attr("sum")());
}

void risk_init(nb::handle self, nb::handle daily_returns, nb::handle benchmark_daily_returns,
               nb::handle risk_free_rate, nb::handle days, nb::handle period) {
    // The two series must have one length; checked in every run mode.
    if (length(daily_returns) != length(benchmark_daily_returns))
        kv::raise_bare(PyExc_AssertionError);
    set(self, KV_NAME("_portfolio"), daily_returns);
    set(self, KV_NAME("_benchmark"), benchmark_daily_returns);
    set(self, KV_NAME("_risk_free_rate"), risk_free_rate);
    nb::object f = annual_factor(period);
    set(self, KV_NAME("_annual_factor"), f);
    set(self, KV_NAME("_daily_risk_free_rate"), div(risk_free_rate, f));
    for (PyObject *name : {KV_NAME("_alpha"), KV_NAME("_beta"), KV_NAME("_sharpe")})
        set(self, name, nb::none());

    nb::object ret = compounded(self, false);
    set(self, KV_NAME("_return"), ret);
    nb::object e = div(nb::int_(365), days);
    set(self, KV_NAME("_annual_return"), annualise(ret, e));
    nb::object bret = compounded(self, true);
    set(self, KV_NAME("_benchmark_return"), bret);
    set(self, KV_NAME("_benchmark_annual_return"), annualise(bret, e));

    for (PyObject *name :
         {KV_NAME("_max_drawdown"), KV_NAME("_volatility"), KV_NAME("_annual_volatility"),
          KV_NAME("_benchmark_volatility"), KV_NAME("_benchmark_annual_volatility"),
          KV_NAME("_information_ratio"), KV_NAME("_sortino"), KV_NAME("_tracking_error"),
          KV_NAME("_annual_tracking_error"), KV_NAME("_downside_risk"),
          KV_NAME("_annual_downside_risk"), KV_NAME("_calmar"), KV_NAME("_avg_excess_return")})
        set(self, name, nb::none());
}

// numpy.sqrt(f) and f ** 0.5 of the annual factor.
nb::object sqrt_of_factor(nb::handle f) {
    double fv;
    if (as_factor(f, fv)) return f64(std::sqrt(fv));
    return numpy().attr("sqrt")(f);
}
nb::object half_power(nb::handle f) { return power(f, pyfloat(0.5)); }

// --- the figures

nb::object return_rate(nb::handle self, Shared *) { return get(self, KV_NAME("_return")); }
nb::object annual_return(nb::handle self, Shared *) {
    return get(self, KV_NAME("_annual_return"));
}
nb::object benchmark_return(nb::handle self, Shared *) {
    return get(self, KV_NAME("_benchmark_return"));
}
nb::object benchmark_annual_return(nb::handle self, Shared *) {
    return get(self, KV_NAME("_benchmark_annual_return"));
}

nb::object beta(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_beta"), v)) return v;
    Fast fx;
    nb::object out;
    if (acquire(self, fx, true, true, true, sh)) {
        if (fx.n < 2) {
            out = pyfloat(NaN);
        } else if (const Stats *st = second(fx)) {
            // numpy.cov(vstack([P, B]), ddof=1): deviations from the row
            // means, their products summed, scaled by 1 / (n - 1).
            double scale = 1.0 / static_cast<double>(fx.n - 1);
            out = f64((st->sp_pb * scale) / (st->ss_b * scale));
        }
    }
    if (!out.is_valid()) {
        nb::object P = get(self, KV_NAME("_portfolio")), B = get(self, KV_NAME("_benchmark"));
        if (length(P) < 2) {
            out = pyfloat(NaN);
        } else {
            nb::module_ np = numpy();
            nb::list rows;
            rows.append(P);
            rows.append(B);
            nb::object C = np.attr("cov")(np.attr("vstack")(rows), nb::arg("ddof") = 1);
            nb::object c0 = C[nb::int_(0)], c1 = C[nb::int_(1)];
            out = div(nb::object(c0[nb::int_(1)]), nb::object(c1[nb::int_(1)]));
        }
    }
    set(self, KV_NAME("_beta"), out);
    return out;
}

nb::object alpha(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_alpha"), v)) return v;
    nb::object P = get(self, KV_NAME("_portfolio"));
    if (length(P) < 2) {
        nb::object nan = pyfloat(NaN);
        set(self, KV_NAME("_alpha"), nan);
        set(self, KV_NAME("_beta"), nan);
        return nan;
    }
    nb::object b = prop(self, KV_NAME("beta"), &beta, sh);
    Fast fx;
    double bv;
    nb::object out;
    // An infinite beta times a zero difference is NaN, which a pandas mean
    // skips: the object path serves that.
    if (as_double(b, bv) && acquire(self, fx, true, true, true, sh) && fx.n >= 2 &&
        !(fx.pandas && std::isinf(bv)) && fx.take()) {
        const double d = fx.d;
        double total[1];
        vec::sums<1>(fx.p, fx.b, static_cast<size_t>(fx.n),
                     [d, bv](const auto &x, const auto &y, auto *t) { t[0] = (x - d) - bv * (y - d); },
                     total);
        out = f64(total[0] / static_cast<double>(fx.n) * fx.f);
    } else {
        nb::object B = get(self, KV_NAME("_benchmark"));
        nb::object d = get(self, KV_NAME("_daily_risk_free_rate"));
        nb::object f = get(self, KV_NAME("_annual_factor"));
        nb::object series = sub(sub(P, d), mul(b, sub(B, d)));
        out = mul(numpy().attr("mean")(series), f);
    }
    set(self, KV_NAME("_alpha"), out);
    return out;
}

nb::object avg_excess_return(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_avg_excess_return"), v)) return v;
    Fast fx;
    nb::object out;
    const Stats *st = acquire(self, fx, true, true, true, sh) ? first(fx) : nullptr;
    if (st) {
        out = f64(st->sum_excess / static_cast<double>(fx.n));
    } else {
        nb::object P = get(self, KV_NAME("_portfolio"));
        out = numpy().attr("mean")(sub(P, get(self, KV_NAME("_daily_risk_free_rate"))));
    }
    set(self, KV_NAME("_avg_excess_return"), out);
    return out;
}

// x.std(ddof=1) and its annual form for one series; 0.0 for fewer than two
// points.
void volatility_pair(nb::handle self, bool benchmark, Shared *sh) {
    Fast fx;
    nb::object vol, annual;
    nb::object f = get(self, KV_NAME("_annual_factor"));
    // (the shared sums need both series; each figure reads only its own)
    const Stats *st = acquire(self, fx, true, true, true, sh) ? second(fx) : nullptr;
    if (st) {
        if (fx.n < 2)
            vol = annual = pyfloat(0.0);
        else
            vol = f64(std::sqrt((benchmark ? st->ss_b : st->ss_p) / static_cast<double>(fx.n - 1)));
    } else {
        nb::object S = get(self, benchmark ? KV_NAME("_benchmark") : KV_NAME("_portfolio"));
        if (length(S) < 2) {
            vol = annual = pyfloat(0.0);
        } else {
            vol = kv::getattr(S, KV_NAME("std"))(nb::arg("ddof") = 1);
        }
    }
    if (!annual.is_valid()) annual = smul(vol, half_power(f));
    set(self, benchmark ? KV_NAME("_benchmark_volatility") : KV_NAME("_volatility"), vol);
    set(self, benchmark ? KV_NAME("_benchmark_annual_volatility") : KV_NAME("_annual_volatility"),
        annual);
}

nb::object calc_volatility(nb::handle self, Shared *sh) {
    volatility_pair(self, false, sh);
    return nb::none();
}
nb::object calc_benchmark_volatility(nb::handle self, Shared *sh) {
    volatility_pair(self, true, sh);
    return nb::none();
}

// A figure that a method fills together with its pair.
nb::object pair_getter(nb::handle self, PyObject *name, PyObject *method, Getter fill,
                       Shared *sh) {
    nb::object v;
    if (stored(self, name, v)) return v;
    if (kv::is_own_attr(self, method, own_member(method)))
        fill(self, sh);
    else
        kv::call_method(self, method);
    return get(self, name);
}

nb::object volatility(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_volatility"), KV_NAME("_calc_volatility"),
                       &calc_volatility, sh);
}
nb::object annual_volatility(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_annual_volatility"), KV_NAME("_calc_volatility"),
                       &calc_volatility, sh);
}
nb::object benchmark_volatility(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_benchmark_volatility"),
                       KV_NAME("_calc_benchmark_volatility"), &calc_benchmark_volatility, sh);
}
nb::object benchmark_annual_volatility(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_benchmark_annual_volatility"),
                       KV_NAME("_calc_benchmark_volatility"), &calc_benchmark_volatility, sh);
}

nb::object max_drawdown(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_max_drawdown"), v)) return v;
    Fast fx;
    nb::object out;
    if (acquire(self, fx, true, false, false, sh) && fx.take()) {
        out = fx.n < 1 ? pyfloat(NaN) : f64(vec::max_drawdown(fx.p, static_cast<size_t>(fx.n)));
    } else {
        nb::object P = get(self, KV_NAME("_portfolio"));
        if (length(P) < 1) {
            out = pyfloat(NaN);
        } else {
            nb::module_ np = numpy();
            nb::object W = np.attr("exp")(np.attr("log1p")(P).attr("cumsum")());
            nb::object M = np.attr("maximum").attr("accumulate")(W);
            nb::object low = div(sub(W, M), M).attr("min")();
            out = kv::check(PyNumber_Absolute(low.ptr()));
        }
    }
    set(self, KV_NAME("_max_drawdown"), out);
    return out;
}

nb::object calc_tracking_error(nb::handle self, Shared *sh) {
    Fast fx;
    nb::object f = get(self, KV_NAME("_annual_factor"));
    nb::object avg, te;
    const Stats *st = acquire(self, fx, true, true, true, sh) ? second(fx) : nullptr;
    Py_ssize_t n = st ? fx.n : length(get(self, KV_NAME("_portfolio")));
    if (n < 2) {
        nb::object zero = pyfloat(0.0);
        set(self, KV_NAME("_tracking_error"), zero);
        set(self, KV_NAME("_annual_tracking_error"), zero);
        return nb::none();
    }
    if (st) {
        // the mean of P - B is also the mean inside the deviation
        avg = f64(st->sum_active / static_cast<double>(n));
        te = f64(std::sqrt(st->ss_active / static_cast<double>(n - 1)));
    } else {
        nb::object A = sub(get(self, KV_NAME("_portfolio")), get(self, KV_NAME("_benchmark")));
        avg = numpy().attr("mean")(A);
        te = kv::getattr(A, KV_NAME("std"))(nb::arg("ddof") = 1);
    }
    nb::object annual = smul(te, half_power(f));
    set(self, KV_NAME("_avg_tracking_return"), avg);
    set(self, KV_NAME("_tracking_error"), te);
    set(self, KV_NAME("_annual_tracking_error"), annual);
    return nb::none();
}

nb::object tracking_error(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_tracking_error"), KV_NAME("_calc_tracking_error"),
                       &calc_tracking_error, sh);
}
nb::object annual_tracking_error(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_annual_tracking_error"), KV_NAME("_calc_tracking_error"),
                       &calc_tracking_error, sh);
}

nb::object information_ratio(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_information_ratio"), v)) return v;
    nb::object out;
    if (length(get(self, KV_NAME("_portfolio"))) < 2) {
        out = pyfloat(NaN);
    } else {
        nb::object te = prop(self, KV_NAME("tracking_error"), &tracking_error, sh);
        if (is_zero(te)) {
            out = pyfloat(NaN);
        } else {
            nb::object root = sqrt_of_factor(get(self, KV_NAME("_annual_factor")));
            out = sdiv(smul(root, get(self, KV_NAME("_avg_tracking_return"))), te);
        }
    }
    set(self, KV_NAME("_information_ratio"), out);
    return out;
}

// 1.0 / (n - 1) as the interpreter divides floats: a series that shrank to
// one point after its volatility was stored divides by zero.
double inverse_of_dof(Py_ssize_t n) {
    if (n == 1) kv::raise(PyExc_ZeroDivisionError, "float division by zero");
    return 1.0 / static_cast<double>(n - 1);
}

nb::object sharpe(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_sharpe"), v)) return v;
    nb::object out;
    if (is_zero(prop(self, KV_NAME("volatility"), &volatility, sh))) {
        out = pyfloat(NaN);
    } else {
        nb::object a = prop(self, KV_NAME("avg_excess_return"), &avg_excess_return, sh);
        nb::object root = sqrt_of_factor(get(self, KV_NAME("_annual_factor")));
        nb::object S;
        Fast fx;
        double av;
        const Stats *st = as_double(a, av) && acquire(self, fx, true, true, true, sh) ? second(fx)
                                                                                     : nullptr;
        double ss = 0.0;
        if (st && same_bits(av, st->excess_mean)) {
            ss = st->ss_excess;
        } else if (st && fx.take()) {   // a stored average from before the series changed
            const double d = fx.d;
            double total[1];
            vec::sums<1>(fx.p, fx.p, static_cast<size_t>(fx.n),
                         [d, av](const auto &x, const auto &, auto *t) {
                             auto e = (x - d) - av;
                             t[0] = e * e;
                         },
                         total);
            ss = total[0];
        } else {
            st = nullptr;
        }
        if (st) {
            S = f64(std::sqrt(inverse_of_dof(fx.n) * ss));
        } else {
            nb::module_ np = numpy();
            nb::object P = get(self, KV_NAME("_portfolio"));
            nb::object d = get(self, KV_NAME("_daily_risk_free_rate"));
            nb::object scale = pyfloat(inverse_of_dof(length(P)));
            nb::object sq = power(sub(sub(P, d), a), nb::int_(2));
            S = np.attr("sqrt")(mul(scale, np.attr("sum")(sq)));
        }
        out = sdiv(smul(root, a), S);
    }
    set(self, KV_NAME("_sharpe"), out);
    return out;
}

nb::object calc_downside_risk(nb::handle self, Shared *sh) {
    Fast fx;
    nb::object f = get(self, KV_NAME("_annual_factor"));
    const Stats *st = acquire(self, fx, true, true, true, sh) ? first(fx) : nullptr;
    Py_ssize_t n = st ? fx.n : length(get(self, KV_NAME("_portfolio")));
    if (n < 2) {
        nb::object zero = pyfloat(0.0);
        set(self, KV_NAME("_annual_downside_risk"), zero);
        set(self, KV_NAME("_downside_risk"), zero);
        return nb::none();
    }
    nb::object dr;
    if (st) {
        dr = f64(std::pow(st->sum_down / static_cast<double>(n - 1), 0.5));
    } else {
        nb::module_ np = numpy();
        nb::object D = sub(get(self, KV_NAME("_portfolio")), get(self, KV_NAME("_benchmark")));
        nb::object mask = kv::check(PyObject_RichCompare(D.ptr(), nb::int_(0).ptr(), Py_GT));
        kv::check_status(PyObject_SetItem(D.ptr(), mask.ptr(), pyfloat(0.0).ptr()));
        nb::object total = np.attr("sum")(np.attr("square")(D));
        dr = power(div(total, nb::int_(length(D) - 1)), pyfloat(0.5));
    }
    nb::object annual = smul(dr, half_power(f));
    set(self, KV_NAME("_annual_downside_risk"), annual);
    set(self, KV_NAME("_downside_risk"), dr);
    return nb::none();
}

nb::object downside_risk(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_downside_risk"), KV_NAME("_calc_downside_risk"),
                       &calc_downside_risk, sh);
}
nb::object annual_downside_risk(nb::handle self, Shared *sh) {
    return pair_getter(self, KV_NAME("_annual_downside_risk"), KV_NAME("_calc_downside_risk"),
                       &calc_downside_risk, sh);
}

nb::object sortino(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_sortino"), v)) return v;
    nb::object out;
    if (is_zero(prop(self, KV_NAME("downside_risk"), &downside_risk, sh))) {
        out = pyfloat(NaN);
    } else {
        nb::object a = prop(self, KV_NAME("avg_excess_return"), &avg_excess_return, sh);
        nb::object f = get(self, KV_NAME("_annual_factor"));
        out = sdiv(smul(f, a),
                   prop(self, KV_NAME("annual_downside_risk"), &annual_downside_risk, sh));
    }
    set(self, KV_NAME("_sortino"), out);
    return out;
}

nb::object calmar(nb::handle self, Shared *sh) {
    nb::object v;
    if (stored(self, KV_NAME("_calmar"), v)) return v;
    nb::object m = prop(self, KV_NAME("max_drawdown"), &max_drawdown, sh);
    nb::object out;
    if (is_positive(m)) {
        nb::object q = sdiv(get(self, KV_NAME("_annual_return")), m);
        double qv;
        bool inf = as_double(q, qv) ? std::isinf(qv) : kv::truth(numpy().attr("isinf")(q));
        out = inf ? pyfloat(NaN) : q;
    } else {
        out = pyfloat(NaN);
    }
    set(self, KV_NAME("_calmar"), out);
    return out;
}

// The figures of all(), in the order of its keys.
struct Figure {
    const char *key, *property;
    Getter getter;
};
const Figure ALL_FIGURES[] = {
    {"return", "return_rate", &return_rate},
    {"annual_return", "annual_return", &annual_return},
    {"benchmark_return", "benchmark_return", &benchmark_return},
    {"benchmark_annual_return", "benchmark_annual_return", &benchmark_annual_return},
    {"alpha", "alpha", &alpha},
    {"beta", "beta", &beta},
    {"sharpe", "sharpe", &sharpe},
    {"max_drawdown", "max_drawdown", &max_drawdown},
    {"volatility", "volatility", &volatility},
    {"annual_volatility", "annual_volatility", &annual_volatility},
    {"information_ratio", "information_ratio", &information_ratio},
    {"downside_risk", "downside_risk", &downside_risk},
    {"sortino", "sortino", &sortino},
    {"tracking_error", "tracking_error", &tracking_error},
    {"calmar", "calmar", &calmar},
};

nb::object risk_all(nb::handle self) {
    struct Key {
        PyObject *key, *property;
        Getter getter;
    };
    static const std::vector<Key> keys = [] {
        std::vector<Key> out;
        for (const Figure &fig : ALL_FIGURES)
            out.push_back(Key{kv::intern(fig.key), kv::intern(fig.property), fig.getter});
        return out;
    }();
    // The figures that run their C++ here share the sums over both series,
    // made in one go (a figure replaced on the class or a subclass is read
    // through its attribute, and each figure takes the sums only while its
    // series are the ones they were made of).
    Shared shared;
    Shared *sh = nullptr;
    {
        Fast fx;
        if (acquire(self, fx, true, true, true, nullptr) && second(fx)) {
            shared.p = fx.P, shared.b = fx.B, shared.arr_p = fx.arr_p, shared.arr_b = fx.arr_b;
            shared.n = fx.n, shared.d = fx.d, shared.pandas = fx.pandas;
            shared.stats = *fx.st;
            sh = &shared;
        }
    }   // (the raw views end here, before any figure runs Python code)
    nb::dict out;
    for (const Key &k : keys)
        kv::check_status(PyDict_SetItem(out.ptr(), k.key, prop(self, k.property, k.getter, sh).ptr()));
    // The series are no longer needed once the figures are stored.
    set(self, KV_NAME("_portfolio"), nb::none());
    set(self, KV_NAME("_benchmark"), nb::none());
    return out;
}

} // namespace korvat::utils::risk
