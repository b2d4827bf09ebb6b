// korvat.data.ratio_vault: one per-instrument factor table of the bundle,
// held in memory.
//
// A RatioVault reads the whole bcolz table into one numpy structured array
// when it is built (every chunk checked, support/data/bundle.hpp), with its
// `line_map` (order_book_id -> [start, end) of the instrument's rows,
// checked here against the table's length), and hands out the rows of one
// instrument as a view of that array. Where the table has them, the rows'
// `start_date` values are checked once to be real date-times
// YYYYMMDDHHMMSS (bar times) or 0 (before every bar), ascending within each
// instrument, and the `ex_cum_factor` values positive finite numbers: the
// adjustment reads both. Other columns are handed out as stored. The
// array is sealed (support/data/columns.hpp): read-only over memory that nothing can
// make writable again, and so is every view of it, so a caller's write
// fails instead of changing the factors of every later query. An
// instrument whose range holds no rows answers an empty array of the
// table's rows; one the table does not list answers None.
//
// The module's C API (support/c_api/ratio_rows.hpp) answers what `get_factors`
// would as the store's table and a row range, for readers that only look
// at the rows.
#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/date_columns.hpp"
#include "support/binding/kv.hpp"
#include "support/data/line_map.hpp"
#include "support/c_api/ratio_rows.hpp"

#include <cmath>

namespace {

const char *MOD = "korvat.data.ratio_vault";

struct FactorState {
    nb::object table;   // all rows, read-only
    nb::object index;   // the checked line_map: id -> (start, end)

    static constexpr auto fields() {
        return kv::fields(kv::read_only("_table", &FactorState::table,
                                        "every row of the table (sealed: read-only)", kv::none_if_empty),
                          kv::read_only("_index", &FactorState::index,
                                        "order_book_id -> (start, end) of its rows (read-only)",
                                        kv::read_only_dict));
    }
};
using Storage = kv::Storage<FactorState>;

// Whether the table has the column `name`.
bool has_column(nb::handle table, PyObject *name) {
    nb::object fields = kv::getattr(kv::getattr(table, KV_NAME("dtype")), KV_NAME("names"));
    return !fields.is_none() && kv::check_status(PySequence_Contains(fields.ptr(), name));
}

// The cumulative factors of every instrument, where the table has them,
// checked once: positive finite numbers (the adjustment multiplies and
// divides prices by them).
void check_factors(nb::handle table, nb::handle index, nb::handle f) {
    if (!has_column(table, KV_NAME("ex_cum_factor"))) return;
    nb::object values = kv::getitem(table, KV_NAME("ex_cum_factor"));
    const std::string name = kv::bundle::where({f, nb::handle()});
    kv::columns::Column column;
    if (!column.bind(values.ptr()))
        kv::raise(PyExc_TypeError, name + ": column ex_cum_factor holds " +
                                       kv::bundle::describe(kv::getattr(values, KV_NAME("dtype"))) +
                                       " values, not factors (native-order numbers)");
    const auto ranges = kv::row_ranges(index);
    Py_ssize_t bad = -1;
    double factor = 0;
    for (const auto &[s, e] : ranges) {
        if (e > column.n) {
            column.release();
            kv::raise(PyExc_ValueError, name + ": a row range lies outside column ex_cum_factor");
        }
        for (Py_ssize_t i = s; i < e && bad < 0; ++i) {
            factor = kv::columns::double_at(column, i);
            if (!(factor > 0) || !std::isfinite(factor)) bad = i;
        }
        if (bad >= 0) break;
    }
    column.release();
    if (bad < 0) return;
    nb::object owner = kv::row_owner(index, bad);
    kv::raise(PyExc_ValueError, name + ", column ex_cum_factor: row " + std::to_string(bad) + " of " +
                                    kv::bundle::describe(nb::repr(owner)) + " holds " +
                                    kv::bundle::describe(nb::float_(factor)) +
                                    ", not a factor (a positive finite number)");
}

// The starts of the cumulative factors, where the table has them, checked
// once: real date-times YYYYMMDDHHMMSS, the bar times they are compared
// with, or 0, a start before every bar (the row is in force from the
// first), ascending within each instrument (the adjustment bisects them).
// No other column is looked at: what a row of another table means (the
// dates of the split factors, in whatever unit they are given) is its
// reader's business, and the store hands them out as they are.
void check_row_dates(nb::handle table, nb::handle index, nb::handle f) {
    using kv::dates::Rule;
    if (has_column(table, KV_NAME("start_date")))
        kv::dates::check_dates(kv::getitem(table, KV_NAME("start_date")), index, f, "start_date",
                               {kv::dates::Unit::DateTime, Rule::Ascending, false, true});
}

void vault_init(nb::handle self, nb::handle f) {
    nb::object source = kv::bundle::open_table(kv::global(KV_NAME("bcolz")), f);
    nb::object line_map = kv::line_map_of(source, f);
    nb::object table = kv::bundle::all_rows(source, f);
    nb::object rows_read = kv::columns::sealed(table);
    if (rows_read.is_valid()) table = rows_read;
    else kv::setattr(kv::getattr(table, KV_NAME("flags")), KV_NAME("writeable"), Py_False);
    Py_ssize_t rows = kv::bundle::length(table, {f, nb::handle()});
    nb::object index = kv::checked_line_map(line_map, rows, f);
    check_row_dates(table, index, f);
    check_factors(table, index, f);
    FactorState &st = Storage::init(self);
    st.table = table;
    st.index = index;
}

// The table and the rows of `order_book_id` in it; false when the table
// does not list it.
bool find_rows(nb::handle self, nb::handle order_book_id, nb::object &table, Py_ssize_t &s,
               Py_ssize_t &e) {
    FactorState &st = Storage::get(self);
    if (!st.table.is_valid() || !st.index.is_valid())
        kv::raise(PyExc_RuntimeError, "the RatioVault has been cleared");
    table = st.table;
    nb::object index = st.index;   // held with the table across the look-up
    return kv::line_range(index, order_book_id, s, e);
}

nb::object get_factors(nb::handle self, nb::handle order_book_id) {
    nb::object table;
    Py_ssize_t s, e;
    if (!find_rows(self, order_book_id, table, s, e)) return nb::none();
    // Of the sealed table, rows that lead back to neither the table nor its
    // dtype (support/data/columns.hpp).
    nb::object rows = kv::columns::sealed_rows(table, s, e);
    if (rows.is_valid()) return rows;
    return kv::check(PySequence_GetSlice(table.ptr(), s, e));
}

int api_rows(PyObject *store, PyObject *order_book_id, PyObject **table, Py_ssize_t *start,
             Py_ssize_t *end) {
    return kv::guarded<int>(-1, [&]() {
        nb::object held;
        if (!find_rows(store, order_book_id, held, *start, *end)) return 0;
        *table = held.release().ptr();
        return 1;
    });
}

kv::ratio_rows::Api g_api{0, nullptr, nullptr, &api_rows};

} // namespace

KV_MODULE(ratio_vault, m) {
    kv::bind_module(m, "bcolz");

    PyTypeObject *storage =
        kv::make_storage_type<FactorState>(m, "korvat.data.ratio_vault._RatioVaultStorage", "RatioVault");
    nb::object storage_obj = nb::borrow((PyObject *)storage);
    nb::delattr(m, "_RatioVaultStorage");

    nb::object vault = kv::declare_class(
        kv::type_meta(), "RatioVault", nb::make_tuple(storage_obj), MOD,
        "One per-instrument factor table of the bundle, held in memory.",
        {
            kv::def("__init__", &vault_init, nb::arg("f").none()),
            kv::value("_table", kv::field_descriptor(storage, "_table")),
            kv::value("_index", kv::field_descriptor(storage, "_index")),
            kv::def("get_factors", &get_factors, nb::arg("order_book_id").none(),
                    "The rows of `order_book_id`, a read-only view of the table (empty\n"
                    "when its range holds none), or None when the table does not list it."),
        });
    m.attr("RatioVault") = vault;
    g_api.vault = (PyTypeObject *)kv::keep(vault);
    nb::object own = kv::class_attr(g_api.vault, KV_NAME("get_factors"));
    if (!own.is_valid()) kv::raise(PyExc_RuntimeError, "RatioVault has no get_factors");
    g_api.get_factors = kv::keep(own);
    kv::export_api(m, &g_api);
}
