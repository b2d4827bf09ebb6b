// korvat.data.adjust: ex-rights adjustment of a run of day bars.
//
// `adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig)` scales
// the prices of day-bar records (and moves the volume the other way) by
// the instrument's cumulative ex-rights factors: "pre" relative to the
// factor in force at `adjust_orig`, any other type relative to 1. The
// factor of a bar is that of the last factor row whose `start_date` is not
// after the bar's `datetime`, 1 before the first row. The bars come back as
// they are when the factors at the first and the last bar both equal the
// base. Both are decided by support/data/factor_verdict.hpp, which the data
// source decides with too.
//
// Every answer is read-only, whether it was scaled or handed back as it was,
// so that whether a caller's write fails never depends on the data. An
// instrument whose factor rows are empty has no factors.
//
// numpy arrays of plain numbers are scaled here in one pass, bit for bit as
// numpy's formulation of the same steps; any other input goes through numpy.
#include "support/data/columns.hpp"
#include "support/data/factor_verdict.hpp"
#include "support/binding/kv.hpp"
#include "support/data/record.hpp"
#include "support/plain/cpu.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_ADJUST_X86 1
#endif

namespace {

const char *MOD = "korvat.data.adjust";

using kv::columns::Column;
using kv::columns::Kind;
using kv::columns::Records;

kv::record::Reader *g_reader = nullptr;
PyObject *g_np_empty = nullptr;   // numpy.empty (kept)


bool is_ndarray(nb::handle o) { return PyObject_TypeCheck(o.ptr(), kv::columns::ndarray_type()); }

// `obj` made read-only. An array this call made is changed itself; the
// caller's own array is answered through a read-only view of it when it is
// writable.
nb::object read_only(nb::handle obj, bool fresh) {
    if (!is_ndarray(obj)) return nb::borrow(obj);
    nb::object flags = kv::getattr(obj, KV_NAME("flags"));
    if (!kv::truth(kv::getattr(flags, KV_NAME("writeable")))) return nb::borrow(obj);
    nb::object out = fresh ? nb::borrow(obj) : kv::check(PyObject_CallMethodNoArgs(obj.ptr(), KV_NAME("view")));
    kv::setattr(kv::getattr(out, KV_NAME("flags")), KV_NAME("writeable"), Py_False);
    return out;
}

// `bars` when `fields` is None, `bars[fields]` otherwise; read-only.
nb::object as_they_are(nb::handle bars, nb::handle fields) {
    if (fields.is_none()) return read_only(bars, false);
    nb::object cut = kv::getitem(bars, fields);
    return read_only(cut, is_ndarray(bars) && !cut.is(bars));
}

// ---------------------------------------------------------- _factor_for_date

bool less(nb::handle a, nb::handle b) {
    return kv::check_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT)) != 0;
}

nb::object factor_for_date(nb::handle dates, nb::handle factors, nb::handle d) {
    nb::object first = kv::check(PySequence_GetItem(dates.ptr(), 0));
    if (less(d, first)) return nb::int_(1);
    nb::object last = kv::check(PySequence_GetItem(dates.ptr(), -1));
    if (less(last, d)) return kv::check(PySequence_GetItem(factors.ptr(), -1));
    nb::object pos = kv::global(KV_NAME("bisect_right"))(dates, d);
    Py_ssize_t i = PyNumber_AsSsize_t(pos.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    return kv::check(PySequence_GetItem(factors.ptr(), i - 1));
}

// ----------------------------------------------------------- C++ factors

using kv::factor_verdict::PerBar;

// The factor rows bound as plain columns: integer start dates and float64
// factors of one length, at least one. False when they are not.
bool bind_rows(nb::handle d, nb::handle f, Column &dc, Column &fc) {
    return dc.bind(d.ptr()) && dc.kind != Kind::Float && fc.bind(f.ptr()) && fc.kind == Kind::Float &&
           fc.size == 8 && fc.n == dc.n && dc.n != 0;
}

nb::object float64_array(const std::vector<double> &v) {
    nb::object arr = kv::check(
        PyObject_CallFunction(g_np_empty, "nO", (Py_ssize_t)v.size(), kv::columns::float64_dtype()));
    Column dst;
    if (!dst.bind(arr.ptr(), true)) kv::raise(PyExc_RuntimeError, "numpy.empty did not give a float64 array");
    for (size_t i = 0; i < v.size(); ++i)
        std::memcpy(const_cast<char *>(dst.data) + (Py_ssize_t)i * dst.stride, &v[i], sizeof(double));
    return arr;
}

// values[i] * by[i] as a new float64 array, when `values` is a plain float64
// column of the same length; an invalid object otherwise.
nb::object times_column(nb::handle values, const std::vector<double> &by) {
    {
        Column in;
        if (!in.bind(values.ptr()) || in.kind != Kind::Float || in.size != 8 || in.n != (Py_ssize_t)by.size())
            return nb::object();
    }
    nb::object out = kv::check(
        PyObject_CallFunction(g_np_empty, "nO", (Py_ssize_t)by.size(), kv::columns::float64_dtype()));
    Column dst, in;
    if (!dst.bind(out.ptr(), true)) kv::raise(PyExc_RuntimeError, "numpy.empty did not give a float64 array");
    if (!in.bind(values.ptr()) || in.kind != Kind::Float || in.size != 8 || in.n != dst.n) return nb::object();
    char *o = const_cast<char *>(dst.data);
    for (Py_ssize_t i = 0; i < in.n; ++i) {
        double v;
        std::memcpy(&v, in.data + i * in.stride, sizeof v);
        v = v * by[i];
        std::memcpy(o + i * dst.stride, &v, sizeof v);
    }
    return out;
}

// ------------------------------------------------------------ adjust_bars

enum class Scale : char { None, Price, Volume };

// How each field name is scaled: a price field by the factor, "volume" by
// its reciprocal, every other field not at all. Reads the module's
// PRICE_FIELDS (a membership test may run Python code: done before any
// buffer is bound).
Scale scale_of(nb::handle prices, nb::handle name) {
    if (kv::check_status(PySequence_Contains(prices.ptr(), name.ptr()))) return Scale::Price;
    if (PyUnicode_Check(name.ptr()) && kv::equal(name, nb::handle(KV_NAME("volume")))) return Scale::Volume;
    return Scale::None;
}


// One pass over `n` records of `ops.size()` 8-byte words: word k of row r is
// copied (ops[k] 0) or multiplied by f[r] (1) or recip[r] (2) as it is
// copied.
[[gnu::always_inline]] inline void copy_words_any(const char *src, Py_ssize_t ss, char *dst, Py_ssize_t ds,
                                                  Py_ssize_t n, const std::vector<std::uint8_t> &ops,
                                                  const double *f, const double *recip, Py_ssize_t from) {
    const Py_ssize_t w = (Py_ssize_t)ops.size();
    for (Py_ssize_t r = 0; r < n; ++r) {
        const char *in = src + r * ss;
        char *row = dst + r * ds;
        for (Py_ssize_t k = from; k < w; ++k) {
            if (ops[k] == 0) {
                std::memcpy(row + 8 * k, in + 8 * k, 8);
            } else {
                double v;
                std::memcpy(&v, in + 8 * k, sizeof v);
                v = v * (ops[k] == 1 ? f[r] : recip[r]);
                std::memcpy(row + 8 * k, &v, sizeof v);
            }
        }
    }
}

#ifdef KV_ADJUST_X86
__attribute__((target("avx2"))) inline __m256d lane_mask(const std::vector<std::uint64_t> &m, Py_ssize_t c) {
    return _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(&m[4 * c])));
}

// Four words at a time: the scaled words are multiplied and a blend keeps
// the stored bits of the words that are copied. The products are the same
// IEEE multiplications as one at a time.
__attribute__((target("avx2"))) void copy_words_avx2(const char *src, Py_ssize_t ss, char *dst, Py_ssize_t ds,
                                                      Py_ssize_t n, const std::vector<std::uint8_t> &ops,
                                                      const double *f, const double *recip) {
    const Py_ssize_t chunks = (Py_ssize_t)ops.size() / 4;
    // Lane masks, all bits set where a word is scaled by f, by recip, by either.
    std::vector<std::uint64_t> mask_f(4 * chunks), mask_r(4 * chunks), mask_any(4 * chunks);
    for (Py_ssize_t k = 0; k < 4 * chunks; ++k) {
        mask_f[k] = ops[k] == 1 ? ~0ull : 0;
        mask_r[k] = ops[k] == 2 ? ~0ull : 0;
        mask_any[k] = mask_f[k] | mask_r[k];
    }
    // The last words of a row, fewer than four, one at a time.
    const Py_ssize_t w = (Py_ssize_t)ops.size();
    Py_ssize_t tail_k[3];
    const double *tail_by[3];
    int tails = 0;
    for (Py_ssize_t k = 4 * chunks; k < w; ++k, ++tails) {
        tail_k[tails] = 8 * k;
        tail_by[tails] = ops[k] == 0 ? nullptr : ops[k] == 1 ? f : recip;
    }
    const __m256d one = _mm256_set1_pd(1.0);
    for (Py_ssize_t r = 0; r < n; ++r) {
        const char *in = src + r * ss;
        char *row = dst + r * ds;
        const __m256d vf = _mm256_set1_pd(f[r]);
        const __m256d vr = recip ? _mm256_set1_pd(recip[r]) : one;
        for (Py_ssize_t c = 0; c < chunks; ++c) {
            __m256d x = _mm256_loadu_pd(reinterpret_cast<const double *>(in + 32 * c));
            __m256d m = _mm256_blendv_pd(_mm256_blendv_pd(one, vf, lane_mask(mask_f, c)), vr, lane_mask(mask_r, c));
            // Words that are copied are zeroed before the multiplication: read
            // as doubles they may be subnormal, which would be slow to multiply.
            __m256d scaled = lane_mask(mask_any, c);
            __m256d y = _mm256_blendv_pd(x, _mm256_mul_pd(_mm256_and_pd(x, scaled), m), scaled);
            _mm256_storeu_pd(reinterpret_cast<double *>(row + 32 * c), y);
        }
        for (int t = 0; t < tails; ++t) {
            if (!tail_by[t]) {
                std::memcpy(row + tail_k[t], in + tail_k[t], 8);
            } else {
                double v;
                std::memcpy(&v, in + tail_k[t], sizeof v);
                v = v * tail_by[t][r];
                std::memcpy(row + tail_k[t], &v, sizeof v);
            }
        }
    }
}
#endif

void copy_words(const char *src, Py_ssize_t ss, char *dst, Py_ssize_t ds, Py_ssize_t n,
                const std::vector<std::uint8_t> &ops, const double *f, const double *recip) {
#ifdef KV_ADJUST_X86
    if (kv::cpu::has_avx2()) return copy_words_avx2(src, ss, dst, ds, n, ops, f, recip);
#endif
    copy_words_any(src, ss, dst, ds, n, ops, f, recip, 0);
}

struct Job {
    Py_ssize_t offset;
    const double *by;
};

// A copy of the records `source` (exactly an ndarray), made in one pass with
// the planned float64 fields scaled as each row is copied; `done` marks
// those fields. An invalid object when the records are not plain numbers.
nb::object copy_scaled(nb::handle source, const std::vector<Scale> &plan, const std::vector<double> &f,
                       const std::vector<double> &recip, std::vector<bool> &done) {
    nb::object dtype = kv::getattr(source, KV_NAME("dtype"));
    Py_ssize_t n = PyObject_Length(source.ptr());
    if (n < 0) throw nb::python_error();
    nb::object out = kv::check(PyObject_CallFunction(g_np_empty, "nO", n, dtype.ptr()));
    Records dst, src;
    if (!dst.bind(*g_reader, out.ptr(), true)) return nb::object();
    // The source is bound last: nothing runs between reading and writing.
    if (!src.bind(*g_reader, source.ptr(), false) || src.layout != dst.layout || src.n != dst.n ||
        src.n != (Py_ssize_t)f.size() || dst.layout->fields().size() != plan.size())
        return nb::object();
    std::vector<Job> jobs;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (plan[i] == Scale::None || dst.numeric_field((int)i, Kind::Float, 8) < 0) continue;
        jobs.push_back({dst.layout->fields()[i].offset, plan[i] == Scale::Price ? f.data() : recip.data()});
        done[i] = true;
    }
    const Py_ssize_t size = dst.layout->itemsize();

    // Records made of 8-byte words with every scaled field on a word: one
    // pass, each word copied or scaled as it is copied.
    bool words = size % 8 == 0;
    for (const Job &j : jobs) words = words && j.offset % 8 == 0;
    if (words) {
        std::vector<std::uint8_t> ops(size / 8, 0);   // 0 copied, 1 by the factor, 2 by its reciprocal
        for (const Job &j : jobs) ops[j.offset / 8] = j.by == f.data() ? 1 : 2;
        copy_words(src.data, src.stride, dst.data, dst.stride, n, ops, f.data(),
                   recip.empty() ? nullptr : recip.data());
        return out;
    }

    if (src.stride == size && dst.stride == size) {
        std::memcpy(dst.data, src.data, (size_t)(size * n));
    } else {
        for (Py_ssize_t r = 0; r < n; ++r) std::memcpy(dst.data + r * dst.stride, src.data + r * src.stride, size);
    }
    for (Py_ssize_t r = 0; r < n; ++r) {
        char *row = dst.data + r * dst.stride;
        for (const Job &j : jobs) {
            double v;
            std::memcpy(&v, row + j.offset, sizeof v);
            v = v * j.by[r];
            std::memcpy(row + j.offset, &v, sizeof v);
        }
    }
    return out;
}

// The adjustment once each bar's factor is known: `pb` the factors when the
// C++ path computed them, otherwise `factors`, a numpy array of them.
nb::object apply(nb::handle bars, nb::handle fields, nb::object factors, const PerBar *pb) {
    const std::vector<double> *f = pb ? &pb->f : nullptr;
    std::vector<double> recip;
    nb::object recip_arr;
    auto factor_array = [&]() -> nb::object {
        if (!factors.is_valid()) factors = float64_array(*f);
        return factors;
    };
    auto volume_factors = [&]() -> nb::object {
        if (!recip_arr.is_valid())
            recip_arr = f ? float64_array(recip.empty() ? (recip = pb->reciprocals()) : recip)
                          : kv::check(PyNumber_TrueDivide(nb::int_(1).ptr(), factors.ptr()));
        return recip_arr;
    };

    nb::object prices = kv::global(KV_NAME("PRICE_FIELDS"));
    if (PyUnicode_Check(fields.ptr())) {
        Scale how = scale_of(prices, fields);
        nb::object column = kv::getitem(bars, fields);
        if (how == Scale::None) return read_only(column, is_ndarray(bars) && !column.is(bars));
        if (f) {
            if (how == Scale::Volume) recip = pb->reciprocals();
            nb::object out = times_column(column, how == Scale::Volume ? recip : *f);
            if (out.is_valid()) return read_only(out, true);
        }
        nb::object by = how == Scale::Price ? factor_array() : volume_factors();
        return read_only(kv::check(PyNumber_Multiply(column.ptr(), by.ptr())), true);
    }

    nb::object source = fields.is_none() ? nb::borrow(bars) : kv::getitem(bars, fields);
    nb::object names = kv::getattr(kv::getattr(source, KV_NAME("dtype")), KV_NAME("names"));
    Py_ssize_t nn = PyObject_Length(names.ptr());
    if (nn < 0) throw nb::python_error();
    std::vector<nb::object> name_of(nn);
    std::vector<Scale> plan(nn);
    bool volume = false;
    for (Py_ssize_t i = 0; i < nn; ++i) {
        name_of[i] = kv::check(PySequence_GetItem(names.ptr(), i));
        plan[i] = scale_of(prices, name_of[i]);
        volume = volume || plan[i] == Scale::Volume;
    }
    if (f && volume) recip = pb->reciprocals();

    // Fields scaled here as the rows are copied; the others through numpy.
    std::vector<bool> done(nn, false);
    nb::object copy;
    if (f && kv::columns::is_exact_ndarray(source.ptr())) copy = copy_scaled(source, plan, *f, recip, done);
    if (!copy.is_valid()) {
        std::fill(done.begin(), done.end(), false);
        copy = kv::check(PyObject_CallMethodNoArgs(source.ptr(), KV_NAME("copy")));
    }
    for (Py_ssize_t i = 0; i < nn; ++i) {
        if (plan[i] == Scale::None || done[i]) continue;
        nb::object by = plan[i] == Scale::Price ? factor_array() : volume_factors();
        nb::object field = kv::getitem(copy, name_of[i]);
        nb::object r = kv::check(PyNumber_InPlaceMultiply(field.ptr(), by.ptr()));
        kv::check_status(PyObject_SetItem(copy.ptr(), name_of[i].ptr(), r.ptr()));
    }
    return read_only(copy, true);
}

nb::object adjust_bars(nb::handle bars, nb::handle ex_factors, nb::handle fields, nb::handle adjust_type,
                       nb::handle adjust_orig) {
    if (ex_factors.is_none()) return as_they_are(bars, fields);
    Py_ssize_t nb_ = PyObject_Length(bars.ptr());
    if (nb_ < 0) throw nb::python_error();
    if (nb_ == 0) return as_they_are(bars, fields);
    Py_ssize_t nf = PyObject_Length(ex_factors.ptr());
    if (nf < 0) throw nb::python_error();
    if (nf == 0) return as_they_are(bars, fields);   // no rows: no factors

    nb::object dates = kv::getitem(ex_factors, KV_NAME("start_date"));
    nb::object factors = kv::getitem(ex_factors, KV_NAME("ex_cum_factor"));
    bool pre = kv::equal(adjust_type, nb::handle(KV_NAME("pre")));
    nb::object orig;
    if (pre) {
        nb::object as_int = kv::global(KV_NAME("convert_date_to_int"))(adjust_orig);
        orig = kv::global(KV_NAME("np")).attr("uint64")(as_int);
    }
    nb::object times = kv::getitem(bars, KV_NAME("datetime"));

    // The C++ path: plain integer times and start dates, float64 factors.
    // The origin is read first (that may run Python code); the columns are
    // bound after it and read with nothing run while they are. An origin
    // that is no bar time is an error only on this path, as it always was.
    {
        unsigned long long origin = 0;
        std::optional<nb::python_error> origin_error;
        if (pre) {
            try {
                nb::object o = kv::check(PyNumber_Index(orig.ptr()));
                origin = PyLong_AsUnsignedLongLong(o.ptr());
                if (origin == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
            } catch (nb::python_error &e) {
                if (kv::always_passes(e)) throw;   // not read again on the other path
                origin_error.emplace(std::move(e));
            }
        }
        Column dc, fc;
        if (bind_rows(dates, factors, dc, fc)) {
            if (origin_error) {
                dc.release();
                fc.release();
                throw std::move(*origin_error);
            }
            const kv::factor_verdict::Rows rows{dc, fc};
            const double base = pre ? kv::factor_verdict::factor_at(rows, (__int128)origin) : 1.0;
            Column t;
            if (t.bind(times.ptr()) && t.kind != Kind::Float && t.n > 0) {
                if (kv::factor_verdict::unchanged(rows, base, kv::columns::int_at(t, 0),
                                                  kv::columns::int_at(t, t.n - 1))) {
                    t.release();
                    fc.release();
                    dc.release();
                    return as_they_are(bars, fields);
                }
                PerBar per_bar;
                kv::factor_verdict::per_bar(rows, t, base, per_bar);
                t.release();
                fc.release();
                dc.release();
                return apply(bars, fields, nb::object(), &per_bar);
            }
        }
    }

    // Through numpy, step by step: the same verdict over the factors as
    // Python objects, compared as Python compares them.
    nb::object base = pre ? factor_for_date(dates, factors, orig) : nb::float_(1.0);
    const bool unchanged = kv::factor_verdict::unchanged_by(
        [&](kv::factor_verdict::End end) {
            nb::object t = kv::check(
                PySequence_GetItem(times.ptr(), end == kv::factor_verdict::End::First ? 0 : -1));
            return factor_for_date(dates, factors, t);
        },
        [&](const nb::object &f) { return kv::equal(f, base); });
    if (unchanged) return as_they_are(bars, fields);
    nb::object np = kv::global(KV_NAME("np"));
    nb::object pos = np.attr("searchsorted")(dates, times, nb::arg("side") = "right");
    nb::object idx = kv::check(PyNumber_Subtract(pos.ptr(), nb::int_(1).ptr()));
    nb::object per_bar = np.attr("take")(factors, idx);
    nb::object before = kv::check(PyObject_RichCompare(idx.ptr(), nb::int_(-1).ptr(), Py_EQ));
    kv::check_status(PyObject_SetItem(per_bar.ptr(), before.ptr(), nb::int_(1).ptr()));
    nb::object scaled = kv::check(PyNumber_InPlaceTrueDivide(per_bar.ptr(), base.ptr()));
    return apply(bars, fields, scaled, nullptr);
}

nb::object name_set(std::initializer_list<const char *> names) {
    nb::object s = kv::check(PySet_New(nullptr));
    for (const char *n : names) kv::check_status(PySet_Add(s.ptr(), nb::str(n).ptr()));
    return s;
}

} // namespace

KV_MODULE(adjust, m) {
    kv::columns::init();
    g_np_empty = kv::keep(kv::import_attr("numpy", "empty"));
    g_reader = &kv::record::Reader::instance();

    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "bisect", {"bisect_right"});
    kv::bind_from(m, "korvat.utils.datetime_func", {"convert_date_to_int"});

    m.attr("PRICE_FIELDS") = name_set(
        {"open", "close", "high", "low", "limit_up", "limit_down", "acc_net_value", "unit_net_value"});
    nb::object all = name_set({"open", "close", "high", "low", "limit_up", "limit_down",
                                   "acc_net_value", "unit_net_value", "volume"});
    m.attr("FIELDS_REQUIRE_ADJUSTMENT") = all;

    kv::declare(m, {
        kv::module_fn(m, "adjust_bars", &adjust_bars, nb::arg("bars").none(), nb::arg("ex_factors").none(),
                      nb::arg("fields").none(), nb::arg("adjust_type").none(), nb::arg("adjust_orig").none(),
                      "The day bars `bars` (or `bars[fields]`) with prices multiplied and the\n"
                      "volume divided by each bar's ex-cum factor relative to the factor in\n"
                      "force at `adjust_orig` (\"pre\") or to 1 (any other type). Unchanged\n"
                      "without factors or when the first and last bar have the base factor.\n"
                      "The answer is read-only."),
        kv::module_fn(m, "_factor_for_date", &factor_for_date, nb::arg("dates").none(),
                      nb::arg("factors").none(), nb::arg("d").none(),
                      "The factor in force at `d`: 1 before the first date, otherwise the\n"
                      "factor of the last date not after `d`."),
    });
}
