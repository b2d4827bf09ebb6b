// korvat.data.rate_vault: the yield curves of the bundle and the risk-free
// rate of a holding period.
//
// The table yield_curve.bcolz holds one row per date (`date`, YYYYMMDD, in
// ascending order) and one rate column per tenor, named by the tenor text
// with its last character moved to the front ("10Y" is stored as Y10); NaN
// where no rate is stored. Rates are handed out as stored. Checked when the
// store is built: the dates are real days in ascending order, every tenor
// of tenor_tools has its column, and no rate is infinite.
//
// get_yield_curve(start_date, end_date, tenor): the rows dated from the
// start through the end as a DataFrame indexed by midnight timestamps, one
// column per tenor (or the Series of one tenor); None when the end lies
// before the start with a stored date between them.
// get_risk_free_rate(start_date, end_date): the rate of the tenor that
// matches the period's length (tenor_tools.get_tenor_for, looked up at every
// call), on the last stored date on or before the start date (the first
// row for a start before every stored date), going back over dates whose
// rate is NaN. When no earlier row has a rate, or the table is empty, the
// answer is NaN.
//
// The dates are read once; the searches run here over their buffer. Every
// column holds the table's rows, checked once; every chunk read is checked
// (support/data/bundle.hpp), a damaged one an error naming its file.
#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/date_columns.hpp"
#include "support/binding/kv.hpp"

#include <cmath>

namespace {

const char *MOD = "korvat.data.rate_vault";

// The day YYYYMMDD of a date-like value: its year, month and day.
std::int64_t date_key(nb::handle value, const char *argument) {
    static PyObject *const parts[3] = {kv::intern("year"), kv::intern("month"), kv::intern("day")};
    long long v[3];
    for (int i = 0; i < 3; ++i) {
        nb::object part = kv::getattr(value, parts[i]);
        nb::object as_int = nb::steal(PyNumber_Index(part.ptr()));
        if (!as_int.is_valid()) {
            kv::clear_only({PyExc_TypeError});
            kv::raise(PyExc_TypeError, std::string(argument) + "." + PyUnicode_AsUTF8(parts[i]) +
                                           " is a " + Py_TYPE(part.ptr())->tp_name +
                                           ", expected an integer");
        }
        int overflow = 0;
        v[i] = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (overflow || v[i] > (1LL << 40) || v[i] < -(1LL << 40))
            kv::raise(PyExc_ValueError, std::string(argument) + " is out of range");
    }
    return kv::dates::day_code(v[0], v[1], v[2]);
}

// The table's directory, for messages (a generic name when the store has
// no table, or the table no directory).
std::string table_name(nb::handle self) {
    nb::object table = kv::find_attr(self, KV_NAME("_table"));
    nb::object root = table.is_valid() ? kv::find_attr(table, KV_NAME("rootdir")) : nb::object();
    return root.is_valid() ? kv::bundle::describe(root) : "the yield-curve table";
}

// The stored column of a tenor text: its last character moved to the front.
nb::object column_of(nb::handle tenor) {
    nb::object last = kv::check(PySequence_GetItem(tenor.ptr(), -1));
    Py_ssize_t n = PyObject_Length(tenor.ptr());
    if (n < 0) throw nb::python_error();
    nb::object rest = kv::check(PySequence_GetSlice(tenor.ptr(), 0, n - 1));
    return kv::check(PyNumber_Add(last.ptr(), rest.ptr()));
}

// Every tenor of tenor_tools (the rate a holding period may ask for) has its
// column, and every rate stored in one is a number or NaN (no rate
// published that day), never an infinity: checked once, when the table
// loads.
void check_rates(nb::handle cols, Py_ssize_t rows, nb::handle f) {
    const std::string name = kv::bundle::describe(f);
    nb::object tenors = kv::getattr(kv::global(KV_NAME("tenor_tools")), KV_NAME("YIELD_CURVE_TENORS"));
    nb::object texts = kv::check(PySequence_List(kv::check(PyMapping_Values(tenors.ptr())).ptr()));
    for (nb::handle tenor : texts) {
        nb::object column_name = column_of(tenor);
        nb::object column = kv::find_item(cols, column_name);
        if (!column.is_valid())
            kv::raise(PyExc_KeyError, name + " has no column " + kv::bundle::describe(column_name) +
                                          ", the rates of the tenor " + kv::bundle::describe(tenor));
        const kv::bundle::Origin origin{f, column_name};
        nb::object values = kv::bundle::rows(column, 0, rows, origin);
        kv::columns::Column rates;
        if (!rates.bind(values.ptr()))
            kv::raise(PyExc_TypeError, kv::bundle::where(origin) + ": holds " +
                                           kv::bundle::describe(kv::getattr(values, KV_NAME("dtype"))) +
                                           " values, not rates (native-order numbers)");
        if (rates.kind != kv::columns::Kind::Float) continue;
        Py_ssize_t bad = -1;
        double rate = 0;
        for (Py_ssize_t i = 0; i < rates.n && bad < 0; ++i)
            if (std::isinf(rate = kv::columns::double_at(rates, i))) bad = i;
        rates.release();
        if (bad >= 0)
            kv::raise(PyExc_ValueError, kv::bundle::where(origin) + ": row " + std::to_string(bad) + " holds " +
                                            kv::bundle::describe(nb::float_(rate)) +
                                            ", not a rate (a finite number, or NaN for none)");
    }
}

void rate_init(nb::handle self, nb::handle f) {
    std::string name = kv::bundle::describe(f);
    nb::object table = kv::bundle::open_table(kv::global(KV_NAME("bcolz")), f);
    nb::object cols = kv::getattr(table, KV_NAME("cols"));
    nb::object date_column = kv::bundle::column(cols, "date", name);
    Py_ssize_t rows = kv::bundle::length(table, {f, nb::handle()});
    // Every column as long as the table: the rate reads rely on it.
    kv::bundle::check_lengths(table, rows, f);
    nb::object dates = kv::bundle::rows(date_column, 0, rows, {f, KV_NAME("date")});
    const std::string what = name + " (column date)";
    {
        kv::columns::Column check;
        check.bind_ints(dates, what);
        if (check.n != rows)
            kv::raise(PyExc_ValueError, name + ": column date holds " + std::to_string(check.n) +
                                            " rows, the table " + std::to_string(rows));
    }
    // Real days, ascending: both searches rely on the order.
    kv::dates::check_dates(dates, nb::handle(), f, "date", {kv::dates::Unit::Day, kv::dates::Rule::Ascending});
    check_rates(cols, rows, f);
    kv::setattr(self, KV_NAME("_table"), table);
    kv::setattr(self, KV_NAME("_dates"), dates);
}

// The midnight timestamps of the YYYYMMDD values in `dates`, as a
// DatetimeIndex.
nb::object date_index(nb::handle dates, const std::string &table) {
    nb::object stamps = kv::dates::midnights(dates, table + " (column date)");
    return kv::global(KV_NAME("pd")).attr("DatetimeIndex")(stamps);
}

nb::object get_yield_curve(nb::handle self, nb::handle start_date, nb::handle end_date,
                           nb::handle tenor) {
    std::int64_t d1 = date_key(start_date, "start_date");
    std::int64_t d2 = date_key(end_date, "end_date");
    Py_ssize_t s, e;
    {
        nb::object dates = kv::getattr(self, KV_NAME("_dates"));
        kv::columns::Column values;
        values.bind_ints(dates, "RateVault._dates");
        s = kv::columns::search(values, d1, false);
        e = kv::columns::search(values, d2, true);
    }
    if (e < s) return nb::none();
    nb::object table = kv::getattr(self, KV_NAME("_table"));
    nb::object rows = kv::bundle::table_rows(table, s, e, table);
    nb::object pd = kv::global(KV_NAME("pd"));
    nb::object frame = pd.attr("DataFrame")(rows);
    nb::object date_column = frame[nb::str("date")].attr("to_numpy")();
    frame.attr("index") = date_index(date_column, table_name(self));
    frame.attr("__delitem__")("date");
    // Stored column names become tenor texts: the first character moves to
    // the end (S0 -> "0S", Y10 -> "10Y").
    nb::list renamed;
    for (nb::handle column : frame.attr("columns")) {
        nb::object name = nb::borrow(column);
        if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
            nb::object head = kv::check(PyUnicode_Substring(name.ptr(), 0, 1));
            nb::object tail = kv::check(PyUnicode_Substring(name.ptr(), 1, n));
            name = kv::check(PyUnicode_Concat(tail.ptr(), head.ptr()));
        }
        renamed.append(name);
    }
    frame.attr("columns") = renamed;
    if (tenor.is_none()) return frame;
    return kv::check(PyObject_GetItem(frame.ptr(), tenor.ptr()));
}

nb::object nan_rate() { return nb::float_(std::nan("")); }

nb::object get_risk_free_rate(nb::handle self, nb::handle start_date, nb::handle end_date) {
    nb::object tenor = kv::global(KV_NAME("tenor_tools")).attr("get_tenor_for")(start_date, end_date);
    nb::object column_name = column_of(tenor);
    std::int64_t d = date_key(start_date, "start_date");
    Py_ssize_t pos, rows;
    {
        nb::object dates = kv::getattr(self, KV_NAME("_dates"));
        kv::columns::Column values;
        values.bind_ints(dates, "RateVault._dates");
        rows = values.n;
        pos = kv::columns::search(values, d, false);
        if (pos > 0) {
            bool stored = pos < rows && kv::columns::int_at(values, pos) == d;
            if (!stored) --pos;
        }
    }
    nb::object table = kv::getattr(self, KV_NAME("_table"));
    nb::object column = kv::getattr(table, KV_NAME("cols"))[column_name];
    const kv::bundle::Origin origin{table, column_name};
    const Py_ssize_t length = kv::bundle::length(column, origin);
    if (rows == 0 || length == 0) return nan_rate();
    if (pos >= length)
        kv::raise(PyExc_ValueError, table_name(self) + ": column " +
                                        kv::bundle::describe(column_name) +
                                        " is shorter than the dates");
    // Walk back over NaN rates, a block of the column at a time.
    nb::object isnan = kv::global(KV_NAME("np")).attr("isnan");
    const Py_ssize_t block = 256;
    while (pos >= 0) {
        Py_ssize_t first = pos + 1 > block ? pos + 1 - block : 0;
        nb::object values = kv::bundle::rows(column, first, pos + 1, origin);
        nb::object missing = isnan(values).attr("astype")("uint8");
        kv::columns::Column flags;
        flags.bind_ints(missing, "NaN flags");
        if (flags.n != pos + 1 - first)
            kv::raise(PyExc_ValueError, table_name(self) + ": column " +
                                            kv::bundle::describe(column_name) +
                                            " changed length while it was read");
        for (Py_ssize_t i = flags.n - 1; i >= 0; --i, --pos)
            if (kv::columns::int_at(flags, i) == 0) break;
        if (pos >= first) break;
    }
    if (pos < 0) return nan_rate();
    return kv::bundle::element(column, pos, origin);
}

void register_rate_vault(nb::module_ &m) {
    m.attr("RateVault") = kv::declare_class("RateVault", MOD,
        "The yield curves of the bundle and the risk-free rate of a holding period.", {
        kv::def("__init__", &rate_init, nb::arg("f").none()),
        kv::def("get_yield_curve", &get_yield_curve, nb::arg("start_date").none(),
                nb::arg("end_date").none(), nb::arg("tenor").none(),
                "The curves stored from start_date through end_date, one column per tenor\n"
                "(or the column of `tenor`); None when the end lies before the start with a\n"
                "stored date between them."),
        kv::def("get_risk_free_rate", &get_risk_free_rate, nb::arg("start_date").none(),
                nb::arg("end_date").none(),
                "The stored rate of the tenor matching the period, as it stood on the start\n"
                "date (or the latest earlier date with a rate); NaN when there is none."),
    });
}

} // namespace

KV_MODULE(rate_vault, m) {
    kv::bind_module(m, "bcolz");
    kv::bind_module(m, "pandas", "pd");
    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "korvat.data", {"tenor_tools"});
    register_rate_vault(m);
}
