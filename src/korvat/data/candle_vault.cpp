// korvat.data.candle_vault: the day bars of one bundle table.
//
// A CandleVault opens a bcolz day-bar table read-only and keeps it open with
// its `line_map` (order_book_id -> [start, end) of the instrument's rows,
// checked once here against the table's length) and the converter of its
// kind. Once, when it loads, it also checks that the table's first column
// is `date`, that every column holds the table's rows and that each
// instrument's dates are real days YYYYMMDD in ascending order, one bar a
// day (reading only the rows the instruments own, a bounded piece at a
// time). `get_bars` reads one instrument's rows of
// the columns asked for and answers them as day-bar records: `datetime`
// (uint64, the stored date times 1000000), then each field as the converter
// types and converts it; one field alone comes back as the plain converted
// column. The records are sealed (support/data/columns.hpp): read-only over
// memory nothing can make writable, built in place, so the data source
// shares them as they are.
//
// Columns are read through the table's `cols` (a column name is never
// evaluated as an expression), a bcolz column chunk by chunk
// (support/data/bundle.hpp: only the compressed blocks that hold the rows are
// decoded, and a damaged chunk is an error naming its file). When the converter is one of
// korvat.data.converter's own Converters, its rules are applied here while
// the column slices are written into the records, bit for bit as the
// converter's `convert` would give them; any other converter is called.
// The notice for an id the table does not hold never fails: the id is
// written with what UTF-8 cannot hold (a lone surrogate) escaped.
#include "support/c_api/bar_convert.hpp"
#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/date_columns.hpp"
#include "support/binding/kv.hpp"
#include "support/data/line_map.hpp"
#include "support/data/record.hpp"

#include <algorithm>
#include <vector>

namespace {

const char *MOD = "korvat.data.candle_vault";

using kv::columns::Column;
using kv::columns::Kind;
using kv::columns::Records;
using kv::columns::Span;
using Plan = kv::bar_convert::FieldPlan;

kv::record::Reader *g_reader = nullptr;
PyObject *g_np_empty = nullptr;   // numpy.empty (kept)
PyObject *g_np_dtype = nullptr;   // numpy.dtype (kept)

// ----------------------------------------------------------- store state

struct VaultState {
    nb::object table;       // the open table
    nb::object index;       // the checked line_map: id -> (start, end)
    nb::object converter;
    nb::object dtypes;      // id -> the dtype of its whole records, as made last (a dict)

    static constexpr auto fields() {
        return kv::fields(
            kv::read_only("_table", &VaultState::table, "the open table", kv::none_if_empty),
            // Read-only: the ranges were checked once, when the store loaded.
            kv::read_only("_index", &VaultState::index,
                          "order_book_id -> (start, end) of its rows (read-only)", kv::read_only_dict),
            kv::read_only("_converter", &VaultState::converter, "the converter of the table's kind",
                          kv::none_if_empty),
            kv::held(&VaultState::dtypes));
    }
};
using Storage = kv::Storage<VaultState>;

// What one call works with: strong references taken at its start, so that
// nothing it calls (a converter, the table library, a second __init__) can
// free them under it.
struct Held {
    nb::object table, index, converter, dtypes;
    explicit Held(nb::handle self) {
        VaultState &st = Storage::get(self);
        if (!st.table.is_valid() || !st.index.is_valid() || !st.converter.is_valid())
            kv::raise(PyExc_RuntimeError, "the CandleVault has been cleared");
        if (!st.dtypes.is_valid()) st.dtypes = nb::dict();
        table = st.table;
        index = st.index;
        converter = st.converter;
        dtypes = st.dtypes;
    }
};

// The converter module's description of a field, when the converter module
// is loaded (a Converter cannot exist otherwise).
Plan plan_of(nb::handle converter, nb::handle name) {
    Plan p;
    const kv::bar_convert::Api *api = kv::find_api<kv::bar_convert::Api>();
    if (api && api->plan(converter.ptr(), name.ptr(), &p) < 0) throw nb::python_error();
    return p;
}

// The table's columns by name. Always through `cols`: a bcolz table's own
// item access would evaluate a name that is no column as an expression.
nb::object columns_of(nb::handle table) { return kv::getattr(table, KV_NAME("cols")); }


// The record type of field `name`, its stored column being `col`.
nb::object field_type(nb::handle converter, const Plan &p, nb::handle name, nb::handle col) {
    if (p.what == Plan::Scale || p.what == Plan::AsIs) return nb::borrow(kv::columns::float64_dtype());
    nb::object dt = kv::getattr(col, KV_NAME("dtype"));
    if (p.what == Plan::NoRule) return dt;
    return kv::check(PyObject_CallMethodObjArgs(converter.ptr(), KV_NAME("field_type"), name.ptr(),
                                                dt.ptr(), nullptr));
}

// How one field of the records is filled from its stored column: `how`
// says which kernel (the plan's, or the bar time), None when numpy does it.
struct Fill {
    enum How { None, Scale, AsIs, Copy, Time } how = None;
    double multiplier = 1.0;
    int decimals = 0;
    Column in;
    Py_ssize_t offset = 0;
};

// Binds the stored rows `values` for field `index` of `rec` when a kernel can
// write them as they are converted; false (nothing bound) otherwise.
bool prepare(Fill &fill, const Records &rec, int index, const Plan &p, nb::handle values) {
    if (p.what == Plan::Generic) return false;
    Kind kind;
    int size;
    if (!rec.number_kind(index, kind, size) || !fill.in.bind(values.ptr()) || fill.in.n != rec.n) {
        fill.in.release();
        return false;
    }
    const Span &in = fill.in;
    bool f64 = kind == Kind::Float && size == 8;
    if (p.what == Plan::Scale && f64 && !(in.kind == Kind::Float && in.size != 8)) {
        fill.how = Fill::Scale;
        fill.multiplier = p.multiplier;
        fill.decimals = p.decimals;
    } else if (p.what == Plan::AsIs && f64) {
        fill.how = Fill::AsIs;
    } else if (p.what == Plan::NoRule && kind == in.kind && size == in.size) {
        fill.how = Fill::Copy;
    } else {
        fill.in.release();
        return false;
    }
    fill.offset = rec.layout->fields()[index].offset;
    return true;
}

// Runs the kernels block by block, so that the records being written stay
// in the processor's nearest cache while every field of a block is filled.
void run(const Records &rec, std::vector<Fill> &fills) {
    constexpr Py_ssize_t block = 256;
    for (Py_ssize_t from = 0; from < rec.n; from += block) {
        const Py_ssize_t count = std::min(block, rec.n - from);
        char *rows = rec.data + from * rec.stride;
        for (Fill &f : fills) {
            Span in = f.in.part(from, count);
            char *dst = rows + f.offset;
            switch (f.how) {
            case Fill::Scale: kv::columns::scale(in, f.multiplier, f.decimals, dst, rec.stride); break;
            case Fill::AsIs: kv::columns::to_double(in, dst, rec.stride); break;
            case Fill::Copy: kv::columns::copy_same(in, dst, rec.stride); break;
            case Fill::Time: kv::columns::times_u64(in, kv::dates::CLOCK, dst, rec.stride); break;
            case Fill::None: break;
            }
        }
    }
}

// The field through the converter and numpy's field assignment.
void assign_field(nb::handle out, nb::handle converter, const Plan &p, nb::handle name, nb::handle values) {
    nb::object converted =
        p.what == Plan::NoRule
            ? nb::borrow(values)
            : kv::check(PyObject_CallMethodObjArgs(converter.ptr(), KV_NAME("convert"), name.ptr(),
                                                   values.ptr(), nullptr));
    kv::check_status(PyObject_SetItem(out.ptr(), name.ptr(), converted.ptr()));
}

void assign_datetime(nb::handle out, nb::handle dates) {
    kv::check_status(PyObject_SetItem(out.ptr(), KV_NAME("datetime"), dates.ptr()));
    nb::object field = kv::check(PyObject_GetItem(out.ptr(), KV_NAME("datetime")));
    nb::object k = nb::int_(kv::dates::CLOCK);
    kv::check(PyNumber_InPlaceMultiply(field.ptr(), k.ptr()));
}

// ---------------------------------------------------------------- methods

// The table's layout as the queries read it: its first column is `date`,
// the day of each row (`get_bars` takes every column but the first as the
// fields, and makes the bar times of `date`), or ValueError naming the
// table and the column found first.
void check_first_column(nb::handle table, nb::handle main) {
    nb::object names = kv::check(PySequence_Tuple(kv::getattr(table, KV_NAME("names")).ptr()));
    const std::string name = kv::bundle::describe(main);
    if (PyTuple_GET_SIZE(names.ptr()) == 0)
        kv::raise(PyExc_ValueError, name + ": the table has no column, its first must be 'date'");
    nb::handle first = PyTuple_GET_ITEM(names.ptr(), 0);
    if (!kv::equal(first, KV_NAME("date")))
        kv::raise(PyExc_ValueError, name + ": its first column is " + kv::bundle::describe(nb::repr(first)) +
                                        ", not 'date' (the day of each bar)");
}

// The dates of every instrument, checked once: real days YYYYMMDD (so each
// becomes a bar time), in ascending order, one bar a day (the data source
// bisects them). Only the rows an instrument owns are read, a piece at a
// time (support/data/date_columns.hpp): the store keeps none of them. A
// table without dates fails where they are read.
void check_bar_dates(nb::handle table, nb::handle index, nb::handle main) {
    nb::object dates = kv::find_item(columns_of(table), KV_NAME("date"));
    if (!dates.is_valid()) return;
    kv::dates::check_stored_dates(dates, index, main, "date", {kv::dates::Unit::Day, kv::dates::Rule::OneADay});
}

void vault_init(nb::handle self, nb::handle main, nb::handle converter) {
    nb::object table = kv::bundle::open_table(kv::global(KV_NAME("bcolz")), main);
    nb::object line_map = kv::line_map_of(table, main);
    // The layout first, before any column's code runs.
    check_first_column(table, main);
    const Py_ssize_t rows = kv::bundle::length(table, {main, nb::handle()});
    // Every column a query reads holds the table's rows.
    kv::bundle::check_lengths(table, rows, main);
    nb::object index = kv::checked_line_map(line_map, rows, main);
    check_bar_dates(table, index, main);
    VaultState &st = Storage::init(self);
    st.table = table;
    st.index = index;
    st.converter = nb::borrow(converter);
}

// What fills the notice for an id the table does not hold: the id as
// `format` writes it (its repr when that fails), with what UTF-8 cannot
// hold escaped, so that writing the notice cannot fail on the id.
nb::object notice_text(nb::handle order_book_id) {
    nb::object empty = nb::str("");
    PyObject *text = PyObject_Format(order_book_id.ptr(), empty.ptr());
    if (!text) {
        kv::clear_only({PyExc_Exception});
        text = PyObject_Repr(order_book_id.ptr());
        if (!text) {
            kv::clear_only({PyExc_Exception});
            return nb::str("<an order_book_id that cannot be written>");
        }
    }
    nb::object shown = nb::steal(text);
    if (!PyUnicode_Check(shown.ptr())) return nb::str("<an order_book_id that cannot be written>");
    nb::object utf8 = kv::check(PyUnicode_AsEncodedString(shown.ptr(), "utf-8", "backslashreplace"));
    return kv::check(PyUnicode_FromEncodedObject(utf8.ptr(), "utf-8", "strict"));
}

// `l.remove(v)`, nothing when `v` is not in `l`.
void remove_(nb::handle l, nb::handle v) {
    nb::object rm = kv::getattr(l, KV_NAME("remove"));
    PyObject *r = PyObject_CallOneArg(rm.ptr(), v.ptr());
    if (r) {
        Py_DECREF(r);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
}

// The dtype of the whole records of `order_book_id`, `made` for them now:
// the one made for them before while it still says what `made` says (it is
// compared as it is now: whoever holds records made with it can have
// restated it in place), else `made`, kept from then on. The data source
// drops its memoised histories when asked to and reads them again: a history
// made again then takes the dtype of the one before, and everything kept by
// that dtype (its layout, the answer dtypes copied from it) serves it as
// before instead of being made afresh for a dtype that differs in nothing
// but its identity. One dtype per instrument, not per table: the copies
// the answers take are kept per dtype, and the bars of every instrument are
// held at once.
nb::object records_dtype(const Held &h, nb::handle order_book_id, nb::object made) {
    if (!PyUnicode_CheckExact(order_book_id.ptr()) || !PyDict_CheckExact(h.dtypes.ptr())) return made;
    // An exact text among exact texts: the look-up runs no code.
    PyObject *found = PyDict_GetItemWithError(h.dtypes.ptr(), order_book_id.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (found) {
        nb::object kept = nb::borrow(found);   // held: the comparison may run code
        if (kv::equal(kept, made)) return kept;
    }
    kv::check_status(PyDict_SetItem(h.dtypes.ptr(), order_book_id.ptr(), made.ptr()));
    return made;
}

nb::object get_bars(nb::handle self, nb::handle order_book_id, nb::handle fields_in) {
    Held h(self);
    Py_ssize_t s, e;
    if (!kv::line_range(h.index, order_book_id, s, e)) {
        nb::object text = kv::global(KV_NAME("_"))(nb::str("No data for {}"));
        kv::global(KV_NAME("six")).attr("print_")(text.attr("format")(notice_text(order_book_id)));
        return nb::none();
    }

    // The caller's list is never changed: the work is done on a copy.
    nb::object fields;
    if (fields_in.is_none()) {
        nb::object names = kv::check(PySequence_List(kv::getattr(h.table, KV_NAME("names")).ptr()));
        fields = kv::check(PyList_GetSlice(names.ptr(), 1, PY_SSIZE_T_MAX));
    } else {
        if (PyUnicode_Check(fields_in.ptr()) || PyBytes_Check(fields_in.ptr()))
            kv::raise(PyExc_TypeError, "fields must be None or a list of column names, not a single text");
        fields = kv::check(PySequence_List(fields_in.ptr()));
    }

    nb::object cols = columns_of(h.table);

    if (PyList_GET_SIZE(fields.ptr()) == 1) {
        nb::object name = nb::borrow(PyList_GET_ITEM(fields.ptr(), 0));
        nb::object values = kv::bundle::rows(kv::getitem(cols, name), s, e, {h.table, name});
        return kv::check(PyObject_CallMethodObjArgs(h.converter.ptr(), KV_NAME("convert"), name.ptr(),
                                                    values.ptr(), nullptr));
    }

    // The first "datetime" of the list is dropped: the records make their own.
    remove_(fields, KV_NAME("datetime"));

    // The names are taken out of the list before any code runs (the list is
    // the store's own, but user code can reach any list through gc).
    Py_ssize_t nf = PyList_GET_SIZE(fields.ptr());
    std::vector<nb::object> names(nf), stored(nf);
    for (Py_ssize_t i = 0; i < nf; ++i) names[i] = nb::borrow(PyList_GET_ITEM(fields.ptr(), i));

    // One plan per field: its record type and its values follow the same rule.
    std::vector<Plan> plans(nf);
    nb::list record_fields;
    record_fields.append(nb::make_tuple(nb::str("datetime"), nb::handle(kv::columns::uint64_dtype())));
    for (Py_ssize_t i = 0; i < nf; ++i) {
        stored[i] = kv::getitem(cols, names[i]);
        plans[i] = plan_of(h.converter, names[i]);
        nb::object type = field_type(h.converter, plans[i], names[i], stored[i]);
        record_fields.append(nb::make_tuple(names[i], type));
    }
    nb::object dtype = kv::check(PyObject_CallOneArg(g_np_dtype, record_fields.ptr()));
    if (fields_in.is_none()) dtype = records_dtype(h, order_book_id, std::move(dtype));

    // The stored rows of every field, then, with nothing else running, the
    // kernels that convert them straight into the records.
    std::vector<nb::object> values(nf);
    for (Py_ssize_t i = 0; i < nf; ++i) values[i] = kv::bundle::rows(stored[i], s, e, {h.table, names[i]});
    nb::object dates = kv::bundle::rows(kv::getitem(cols, KV_NAME("date")), s, e, {h.table, KV_NAME("date")});

    std::vector<bool> pending(nf, true);
    bool pending_dates = true;
    // Writes every field a kernel can write into the records `out`; true
    // when that was every field. `fill_all_or_none`: write nothing unless
    // every field can be written.
    auto by_kernels = [&](nb::handle out, bool fill_all_or_none) {
        std::fill(pending.begin(), pending.end(), true);
        pending_dates = true;
        Records rec;
        // The records are bound for their layout and memory; a sealed array
        // is still being built here, so its memory is written as well.
        if (!rec.bind(*g_reader, out.ptr(), false) || (Py_ssize_t)rec.layout->fields().size() != nf + 1 ||
            rec.n != e - s)
            return false;
        std::vector<Fill> fills(nf + 1);
        bool all = true;
        for (Py_ssize_t i = 0; i < nf; ++i) {
            pending[i] = !prepare(fills[i + 1], rec, (int)(i + 1), plans[i], values[i]);
            all = all && !pending[i];
        }
        Fill &time = fills[0];
        if (rec.numeric_field(0, Kind::UInt, 8) == 0 && time.in.bind(dates.ptr()) && time.in.n == rec.n &&
            time.in.kind != Kind::Float) {
            time.how = Fill::Time;
            time.offset = rec.layout->fields()[0].offset;
            pending_dates = false;
        } else {
            time.in.release();
            all = false;
        }
        if (all || !fill_all_or_none) run(rec, fills);
        return all;
    };

    // The common case: the records are built in sealed memory (nothing can
    // make them writable, so the data source shares them as they are).
    char *storage = nullptr;
    nb::object out = kv::columns::sealed_empty(e - s, dtype, storage);
    if (out.is_valid() && by_kernels(out, true)) return out;

    // A field the kernels cannot write: the records are made in an ordinary
    // array, the rest assigned by numpy, and sealed by a copy.
    out = kv::check(PyObject_CallFunction(g_np_empty, "nO", e - s, dtype.ptr()));
    by_kernels(out, false);
    for (Py_ssize_t i = 0; i < nf; ++i)
        if (pending[i]) assign_field(out, h.converter, plans[i], names[i], values[i]);
    if (pending_dates) assign_datetime(out, dates);
    nb::object sealed = kv::columns::sealed(out);
    return sealed.is_valid() ? sealed : out;
}

nb::object get_date_range(nb::handle self, nb::handle order_book_id) {
    Held h(self);
    Py_ssize_t s, e;
    // An id without rows has no first and last date (its range would read
    // the neighbours' rows): it is as unknown as one the map lacks.
    if (!kv::line_range(h.index, order_book_id, s, e) || s == e) {
        PyErr_SetObject(PyExc_KeyError, order_book_id.ptr());
        throw nb::python_error();
    }
    nb::object dates = kv::getitem(columns_of(h.table), KV_NAME("date"));
    nb::object first = kv::bundle::element(dates, s, {h.table, KV_NAME("date")});
    nb::object last = kv::bundle::element(dates, e - 1, {h.table, KV_NAME("date")});
    return nb::make_tuple(first, last);
}

} // namespace

KV_MODULE(candle_vault, m) {
    kv::columns::init();
    kv::bind_module(m, "six");
    kv::bind_module(m, "bcolz");
    kv::bind_module(m, "numpy", "np");
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    g_np_empty = kv::keep(kv::import_attr("numpy", "empty"));
    g_np_dtype = kv::keep(kv::import_attr("numpy", "dtype"));
    g_reader = &kv::record::Reader::instance();

    PyTypeObject *storage =
        kv::make_storage_type<VaultState>(m, "korvat.data.candle_vault._CandleVaultStorage", "CandleVault");
    nb::object storage_obj = nb::borrow((PyObject *)storage);
    nb::delattr(m, "_CandleVaultStorage");

    m.attr("CandleVault") = kv::declare_class(
        kv::type_meta(), "CandleVault", nb::make_tuple(storage_obj), MOD,
        "The day bars of one bundle table, converted by the converter of its kind.",
        {
            kv::def("__init__", &vault_init, nb::arg("main").none(), nb::arg("converter").none()),
            kv::value("_table", kv::field_descriptor(storage, "_table")),
            kv::value("_index", kv::field_descriptor(storage, "_index")),
            kv::value("_converter", kv::field_descriptor(storage, "_converter")),
            kv::def("get_bars", &get_bars, nb::arg("order_book_id").none(),
                    nb::arg("fields").none() = nb::none(),
                    "The rows of `order_book_id` as day-bar records (`datetime` first,\n"
                    "then `fields`, or every column but the date), or the plain converted\n"
                    "column when one field is asked for; None, after a notice on standard\n"
                    "output, for an id the table does not hold."),
            kv::def("get_date_range", &get_date_range, nb::arg("order_book_id").none(),
                    "(first date, last date) of the rows of `order_book_id`, as stored\n"
                    "(YYYYMMDD); KeyError for an id without rows."),
            kv::value("_remove_", kv::staticmethod(kv::function(
                                      "_remove_", &remove_, nb::arg("l").none(), nb::arg("v").none()))),
        });
}
