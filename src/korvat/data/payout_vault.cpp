// korvat.data.payout_vault: the dividend records of one bundle table, held
// in memory as one packed numpy array of dividend rows.
//
// Row layout (dates are YYYYMMDD): announcement_date, book_closure_date,
// ex_dividend_date, payable_date and round_lot as little-endian uint32,
// dividend_cash_before_tax as float64: the stored cash divided by 10000.
// The integer fields take the stored values as numpy assignment converts
// them. The dates are checked once, when the table is read: real days
// YYYYMMDD, and for the book closure and the payment also 0 or NaN, a date
// not given yet, which the row holds as 0.
//
// The store's array is sealed (support/data/columns.hpp): read-only over memory
// that nothing can make writable again. `get_dividend` hands out views of
// it, so a caller's write fails instead of changing what every later caller
// sees.
// The row map is checked once, when the table is read, and so is every
// chunk of the columns read.
#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/date_columns.hpp"
#include "support/binding/kv.hpp"
#include "support/data/line_map.hpp"

namespace {

const char *MOD = "korvat.data.payout_vault";

struct Column {
    const char *field;    // in the dividend row
    const char *stored;   // in the table
    const char *type;
    enum Kind { Day, DayOrNone, Value } kind;
};

// A dividend is announced and goes ex on a day; its book closure and
// payment may not be known yet (0, or NaN in a column of floats).
constexpr Column COLUMNS[] = {
    {"announcement_date", "announcement_date", "<u4", Column::Day},
    {"book_closure_date", "closure_date", "<u4", Column::DayOrNone},
    {"ex_dividend_date", "ex_date", "<u4", Column::Day},
    {"payable_date", "payable_date", "<u4", Column::DayOrNone},
    {"dividend_cash_before_tax", "cash_before_tax", "<f8", Column::Value},
    {"round_lot", "round_lot", "<u4", Column::Value},
};

// A date not given, NaN in a column of floats, as the 0 numpy's assignment
// makes of it in a row (here without numpy's warning for the cast).
nb::object nan_as_zero(nb::handle values) {
    nb::object np = kv::global(KV_NAME("np"));
    if (!kv::equal(kv::getattr(kv::getattr(values, KV_NAME("dtype")), KV_NAME("kind")), nb::str("f")))
        return nb::borrow(values);
    return np.attr("where")(np.attr("isnan")(values), 0, values);
}

nb::object row_type() {
    nb::list fields;
    for (const Column &c : COLUMNS) fields.append(nb::make_tuple(c.field, c.type));
    return kv::global(KV_NAME("np")).attr("dtype")(fields);
}

void payout_init(nb::handle self, nb::handle f) {
    std::string name = kv::bundle::describe(f);
    nb::object table = kv::bundle::open_table(kv::global(KV_NAME("bcolz")), f);
    const Py_ssize_t rows = kv::bundle::length(table, {f, nb::handle()});
    // `_index` is the map as read, once every range in it passed the check.
    nb::object index = kv::line_map_of(table, f);
    nb::object checked = kv::checked_line_map(index, rows, f);
    nb::object out = kv::global(KV_NAME("np")).attr("empty")(rows, row_type());
    nb::object cols = kv::getattr(table, KV_NAME("cols"));
    for (const Column &c : COLUMNS) {
        nb::object column = kv::bundle::column(cols, c.stored, name);
        nb::object stored = nb::str(c.stored);
        const Py_ssize_t n = kv::bundle::length(column, {f, stored});
        if (n != rows)
            kv::raise(PyExc_ValueError, name + ": column " + c.stored + " holds " +
                                            std::to_string(n) + " rows, the table " +
                                            std::to_string(rows));
        nb::object values = kv::bundle::rows(column, 0, n, {f, stored});
        if (c.kind != Column::Value) {
            kv::dates::check_dates(values, checked, f, c.stored,
                                   {kv::dates::Unit::Day, kv::dates::Rule::Any, c.kind == Column::DayOrNone});
            if (c.kind == Column::DayOrNone) values = nan_as_zero(values);
        }
        if (std::string_view(c.stored) == "cash_before_tax")
            values = kv::check(PyNumber_TrueDivide(values.ptr(), nb::float_(10000.0).ptr()));
        kv::check_status(PyObject_SetItem(out.ptr(), nb::str(c.field).ptr(), values.ptr()));
    }
    nb::object rows_read = kv::columns::sealed(out);
    if (!rows_read.is_valid()) kv::raise(PyExc_RuntimeError, name + ": the dividend rows could not be sealed");
    kv::setattr(self, KV_NAME("_index"), index);
    kv::setattr(self, KV_NAME("_table"), rows_read);
}

nb::object get_dividend(nb::handle self, nb::handle order_book_id) {
    nb::object index = kv::getattr(self, KV_NAME("_index"));
    Py_ssize_t s, e;
    if (!kv::line_range(index, order_book_id, s, e)) return nb::none();
    nb::object table = kv::getattr(self, KV_NAME("_table"));
    // Of the sealed table, rows that lead back to neither the table nor its
    // dtype (support/data/columns.hpp).
    nb::object rows = kv::columns::sealed_rows(table, s, e);
    if (rows.is_valid()) return rows;
    return kv::check(PySequence_GetSlice(table.ptr(), s, e));
}

void register_payout_vault(nb::module_ &m) {
    m.attr("PayoutVault") = kv::declare_class("PayoutVault", MOD,
        "The dividend records of one bundle table.", {
        kv::def("__init__", &payout_init, nb::arg("f").none()),
        kv::def("get_dividend", &get_dividend, nb::arg("order_book_id").none(),
                "The instrument's dividend rows, a read-only view of the store's array, or\n"
                "None when the table does not list it."),
    });
}

} // namespace

KV_MODULE(payout_vault, m) {
    kv::bind_module(m, "bcolz");
    kv::bind_module(m, "numpy", "np");
    register_payout_vault(m);
}
