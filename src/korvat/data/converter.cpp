// korvat.data.converter: how the stored columns of a day-bar table become
// the fields of day-bar records.
//
// A `Rule(dtype, multiplier, round)` says, for one field, the element type
// it has in a record, the factor the stored numbers are multiplied by and
// the decimals the products are rounded to (0: not rounded). A `Converter`
// holds one mapping of field name to Rule (`_rules`, the very object given)
// and converts a column slice with `convert(name, data)`: `data` itself when
// the field has no rule, otherwise `data * multiplier` rounded as numpy
// rounds. `field_type(name, dt)` gives a field's record type. The five
// converters of the bundle's day-bar tables are built at import.
//
// numpy arrays of plain numbers are converted here, in one pass over their
// buffer, bit for bit as numpy's multiply and round would; anything else
// goes through numpy (or the objects' own arithmetic). The day-bar store
// asks this module, through its C API, how each field is converted, so that
// it can write the values straight into its records.
#include "support/c_api/bar_convert.hpp"
#include "support/data/columns.hpp"
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.data.converter";

PyObject *g_rule_type = nullptr;        // Rule (kept for the process)
PyObject *g_converter_type = nullptr;   // Converter (kept for the process)
PyObject *g_np_empty = nullptr;         // numpy.empty (kept for the process)
// Converter's own convert and field_type (the functions on the class, kept
// for the process): the C API describes a converter that resolves to them.
PyObject *g_convert = nullptr;
PyObject *g_field_type = nullptr;

// `rules[name]`: false when the look-up raised KeyError (the field has no
// rule); any other error reaches the caller.
bool find_rule(nb::handle rules, nb::handle name, nb::object &rule) {
    rule = kv::find_item(rules, name);
    return rule.is_valid();
}

nb::object rules_of(nb::handle self) { return kv::getattr(self, KV_NAME("_rules")); }

// A field of a Rule: straight from the tuple for a Rule itself, by
// attribute for any other object.
nb::object rule_part(nb::handle rule, int index, PyObject *name) {
    if (Py_TYPE(rule.ptr()) == (PyTypeObject *)g_rule_type)
        return nb::borrow(PyTuple_GET_ITEM(rule.ptr(), index));
    return kv::getattr(rule, name);
}

// The decimals of a `round` value that the C++ rounding serves: an exact
// int from 0 to 22, or None (not rounded). -1 for anything else.
int decimals_of(PyObject *round) {
    if (round == Py_None) return 0;
    if (!PyLong_CheckExact(round)) return -1;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(round, &overflow);
    if (overflow || v < 0 || v > 22) return -1;
    return (int)v;
}

// True when `data` is a column the C++ conversion serves for a float
// multiplier: a plain numpy array of bools, integers or float64 (float32
// stays float32 in numpy's arithmetic and goes through numpy).
bool served(nb::handle data) {
    kv::columns::Column in;
    return in.bind(data.ptr()) && !(in.kind == kv::columns::Kind::Float && in.size != 8);
}

// data * multiplier rounded to `decimals` places, as a new float64 array;
// an invalid object when `data` changed shape while the result was
// allocated (the caller then goes through numpy).
nb::object scaled(nb::handle data, double multiplier, int decimals) {
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) throw nb::python_error();
    nb::object out = kv::check(PyObject_CallFunction(g_np_empty, "nO", n, kv::columns::float64_dtype()));
    kv::columns::Column dst, in;
    if (!dst.bind(out.ptr(), true)) kv::raise(PyExc_RuntimeError, "numpy.empty did not give a float64 array");
    // Bound last: nothing runs between reading the column and writing.
    if (!in.bind(data.ptr()) || in.n != dst.n) return nb::object();
    kv::columns::scale(in, multiplier, decimals, const_cast<char *>(dst.data), dst.stride);
    return out;
}

nb::object numpy_round(nb::handle product, nb::handle round) {
    if (!kv::truth(round)) return nb::borrow(product);
    return kv::global(KV_NAME("np")).attr("round")(product, round);
}

nb::object convert(nb::handle self, nb::handle name, nb::handle data) {
    nb::object rules = rules_of(self);
    nb::object rule;
    if (!find_rule(rules, name, rule)) return nb::borrow(data);
    nb::object multiplier = rule_part(rule, 1, KV_NAME("multiplier"));
    if (PyFloat_CheckExact(multiplier.ptr()) && served(data)) {
        nb::object round = rule_part(rule, 2, KV_NAME("round"));
        int decimals = decimals_of(round.ptr());
        if (decimals >= 0) {
            nb::object out = scaled(data, PyFloat_AS_DOUBLE(multiplier.ptr()), decimals);
            if (out.is_valid()) return out;
        }
        nb::object product = kv::check(PyNumber_Multiply(data.ptr(), multiplier.ptr()));
        return numpy_round(product, round);
    }
    nb::object product = kv::check(PyNumber_Multiply(data.ptr(), multiplier.ptr()));
    return numpy_round(product, rule_part(rule, 2, KV_NAME("round")));
}

nb::object field_type(nb::handle self, nb::handle name, nb::handle dt) {
    nb::object rules = rules_of(self);
    nb::object rule;
    if (!find_rule(rules, name, rule)) return nb::borrow(dt);
    return rule_part(rule, 0, KV_NAME("dtype"));
}

void converter_init(nb::handle self, nb::handle rules) {
    kv::setattr(self, KV_NAME("_rules"), rules);
}

// ------------------------------------------------------------- C API

int plan(PyObject *converter, PyObject *name, kv::bar_convert::FieldPlan *out) {
    using P = kv::bar_convert::FieldPlan;
    return kv::guarded<int>(-1, [&]() {
        *out = P{};
        if (Py_TYPE(converter) != (PyTypeObject *)g_converter_type ||
            !kv::is_own_attr(converter, KV_NAME("convert"), g_convert) ||
            !kv::is_own_attr(converter, KV_NAME("field_type"), g_field_type))
            return 0;
        nb::object rules = rules_of(converter);
        nb::object rule;
        if (!find_rule(rules, name, rule)) {
            out->what = P::NoRule;
            return 0;
        }
        if (Py_TYPE(rule.ptr()) != (PyTypeObject *)g_rule_type) return 0;
        PyObject *dtype = PyTuple_GET_ITEM(rule.ptr(), 0);
        PyObject *multiplier = PyTuple_GET_ITEM(rule.ptr(), 1);
        PyObject *round = PyTuple_GET_ITEM(rule.ptr(), 2);
        if (dtype != kv::columns::float64_dtype()) return 0;
        int decimals = decimals_of(round);
        if (decimals < 0) return 0;
        if (PyFloat_CheckExact(multiplier)) {
            out->what = P::Scale;
            out->multiplier = PyFloat_AS_DOUBLE(multiplier);
            out->decimals = decimals;
        } else if (PyLong_CheckExact(multiplier) && decimals == 0) {
            int overflow = 0;
            long m = PyLong_AsLongAndOverflow(multiplier, &overflow);
            if (!overflow && m == 1) out->what = P::AsIs;
        }
        return 0;
    });
}

kv::bar_convert::Api g_api{0, &plan};

// ------------------------------------------------------------- tables

struct RuleRow {
    const char *field;
    bool price;   // price rule (float64, 0.0001, decimals) or volume rule (float64, 1, 0)
    int decimals;
};

nb::object make_converter(nb::handle Rule, nb::handle Converter, nb::handle float64,
                          std::initializer_list<RuleRow> rows) {
    nb::dict rules;
    for (const RuleRow &r : rows) {
        if (r.price)
            rules[r.field] = Rule(float64, nb::float_(0.0001), nb::int_(r.decimals));
        else
            rules[r.field] = Rule(float64, nb::int_(1), nb::int_(0));
    }
    return Converter(rules);
}

} // namespace

KV_MODULE(converter, m) {
    kv::columns::init();
    g_np_empty = kv::keep(kv::import_attr("numpy", "empty"));

    kv::bind_from(m, "collections", {"namedtuple"});
    nb::object namedtuple = m.attr("namedtuple");
    nb::object np = kv::bind_module(m, "numpy", "np");

    nb::list rule_fields;
    for (const char *f : {"dtype", "multiplier", "round"}) rule_fields.append(nb::str(f));
    nb::object Rule = namedtuple("Rule", rule_fields, nb::arg("module") = MOD);
    Rule.attr("__doc__") = nb::str(
        "Rule(dtype, multiplier, round): how one stored field is converted: its\n"
        "element type in a record, the factor its stored values are multiplied by\n"
        "and the decimals the products are rounded to (0: not rounded).");
    m.attr("Rule") = Rule;
    g_rule_type = kv::keep(Rule);

    nb::object Converter = kv::declare_class(
        "Converter", MOD,
        "The conversion rules of one kind of day-bar table: field name -> Rule.",
        {
            kv::def("__init__", &converter_init, nb::arg("rules").none()),
            kv::def("convert", &convert, nb::arg("name").none(), nb::arg("data").none(),
                    "The converted values of the stored column slice `data` of field\n"
                    "`name`: `data` itself when the field has no rule, otherwise\n"
                    "`data * rule.multiplier`, rounded to `rule.round` decimals as\n"
                    "numpy.round does when that is not 0."),
            kv::def("field_type", &field_type, nb::arg("name").none(), nb::arg("dt").none(),
                    "The element type of field `name` in a record: the rule's dtype, or\n"
                    "`dt` (the stored column's type) when the field has no rule."),
        });
    m.attr("Converter") = Converter;
    g_converter_type = kv::keep(Converter);
    g_convert = kv::keep(kv::class_attr((PyTypeObject *)g_converter_type, KV_NAME("convert")));
    g_field_type = kv::keep(kv::class_attr((PyTypeObject *)g_converter_type, KV_NAME("field_type")));

    nb::object float64 = np.attr("dtype")("float64");
    m.attr("float64") = float64;

    m.attr("StockBarConverter") = make_converter(Rule, Converter, float64, {
        {"open", true, 2}, {"close", true, 2}, {"high", true, 2}, {"low", true, 2},
        {"limit_up", true, 2}, {"limit_down", true, 2}, {"volume", false, 0},
    });
    m.attr("FutureDayBarConverter") = make_converter(Rule, Converter, float64, {
        {"open", true, 3}, {"close", true, 3}, {"high", true, 3}, {"low", true, 3},
        {"limit_up", true, 3}, {"limit_down", true, 3}, {"volume", false, 0},
        {"basis_spread", true, 4}, {"settlement", true, 3}, {"prev_settlement", true, 3},
    });
    m.attr("FundDayBarConverter") = make_converter(Rule, Converter, float64, {
        {"open", true, 3}, {"close", true, 3}, {"high", true, 3}, {"low", true, 3},
        {"acc_net_value", true, 4}, {"unit_net_value", true, 4}, {"discount_rate", true, 4},
        {"limit_up", true, 4}, {"limit_down", true, 4}, {"volume", false, 0},
    });
    m.attr("IndexBarConverter") = make_converter(Rule, Converter, float64, {
        {"open", true, 2}, {"close", true, 2}, {"high", true, 2}, {"low", true, 2},
        {"volume", false, 0},
    });
    m.attr("PublicFundDayBarConverter") = make_converter(Rule, Converter, float64, {
        {"open", true, 4}, {"close", true, 4}, {"high", true, 4}, {"low", true, 4},
        {"acc_net_value", true, 4}, {"unit_net_value", true, 4},
        {"limit_up", true, 4}, {"limit_down", true, 4},
    });

    kv::export_api(m, &g_api);
}
