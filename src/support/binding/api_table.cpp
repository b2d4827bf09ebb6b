/*
 * Turns a table of declarations into Python functions bound in a module, and runs the calls made
 * to them. define() takes the entries in order: prepare() fills in the call data, body_function()
 * wraps the entry, and a published entry then passes through the decorators. The function object
 * keeps only the entry's address, and call_body() reads names and defaults through it on every
 * call, so an entry must neither move nor change afterwards.
 */
#include "support/binding/api_table.hpp"

#include <string>

namespace kv::api {

namespace {

// Sizes the stack array in call_body(); prepare() refuses longer lists, so a call needs no check
// of its own.
constexpr int MAX_PARAMS = 16;

PyObject *call_body(PyObject *, const void *data, PyObject *const *args, size_t nargsf,
                    PyObject *kwnames) {
    const Decl &d = *static_cast<const Decl *>(data);
    PyObject *bound[MAX_PARAMS];
    const int n = (int)d.names.size();
    if (!bind_args(d.name, args, PyVectorcall_NARGS(nargsf), kwnames, d.names.data(), n,
                   d.required, bound, false, d.rest))
        return nullptr;
    // With three required parameters and a fourth defaulting to "None", a call giving three
    // arguments leaves bound[3] null, and the kept None goes there. A required parameter has a
    // null default, so this relies on bind_args() having refused a call that lacks one.
    for (int i = 0; i < n; ++i)
        if (!bound[i]) bound[i] = d.defaults[(size_t)i];
    return guard([&] { return d.body(Args{bound}); });
}

void prepare(Decl &d) {
    if (d.params.size() > (size_t)MAX_PARAMS)
        raise(PyExc_RuntimeError, std::string(d.name) + ": too many parameters");
    // The order of the parameters is checked here, before a default is made.
    text_signature(d.name, d.params, d.rest);
    nb::object literal_eval = import_attr("ast", "literal_eval");
    // Starting empty keeps defaults[i] in step with parameter i if an entry is prepared again.
    d.names.clear();
    d.defaults.clear();
    d.required = 0;
    for (const Param &p : d.params) {
        d.names.push_back(p.name);
        if (p.default_literal) {
            // The vector holds bare pointers, so keep() must hold the reference. All calls share
            // this one object.
            d.defaults.push_back(keep(literal_eval(nb::str(p.default_literal))));
        } else {
            ++d.required;
            d.defaults.push_back(nullptr);
        }
    }
}

// verify_that(rule.param).check(...)...
nb::object make_rule(PyObject *ns, const Rule &rule) {
    nb::object checker = global(ns, "verify_that")(nb::str(rule.param));
    for (const Check &c : rule.checks) {
        nb::list args;
        for (Value v : c.args) args.append(v());
        nb::object method = checker.attr(c.method);
        if (c.ignore_none == IgnoreNone::absent) {
            // Each check is called on the result of the one before, so their order matters.
            checker = method(*args);
        } else {
            checker = method(*args, nb::arg("ignore_none") = c.ignore_none == IgnoreNone::yes);
        }
    }
    return checker;
}

} // namespace

void append_to_all(PyObject *ns, nb::handle name) {
    nb::object names = global(ns, "__all__");
    // Only an exact list is appended to directly; a subclass may override append.
    if (PyList_CheckExact(names.ptr()))
        check_status(PyList_Append(names.ptr(), name.ptr()));
    else
        names.attr("append")(name);
}

nb::object body_function(const Decl &d, const char *module) {
    nb::object f = native_function(&call_body, &d);
    nb::setattr(f, "__name__", nb::str(d.name));
    sign_function(f, module, d.name, d.params, d.doc, d.rest);
    return f;
}

void define(nb::module_ &m, std::span<Decl> table) {
    nb::object module_name = m.attr("__name__");
    std::string module = nb::cast<std::string>(module_name);
    PyObject *ns = PyModule_GetDict(m.ptr());   // the module's own globals
    for (Decl &d : table) {
        prepare(d);
        if (!d.published) {
            m.attr(d.name) = body_function(d, module.c_str());
            continue;
        }
        // The decorator expressions, outermost first, before the function exists.
        nb::object export_as_api = global(ns, "export_as_api");
        nb::object phase_decorator, rule_decorator;
        if (d.phases) {
            nb::object members = global(ns, "EXECUTION_PHASE");
            nb::list phases;
            for (const char *p : *d.phases) phases.append(members.attr(p));
            phase_decorator = global(ns, "ExecutionContext").attr("enforce_phase")(*phases);
        }
        if (!d.rules.empty()) {
            nb::list rules;
            for (const Rule &r : d.rules) rules.append(make_rule(ns, r));
            rule_decorator = global(ns, "apply_rules")(*rules);
        }
        nb::object f = body_function(d, module.c_str());
        // Applied innermost first, giving export_as_api(phase(rules(body))).
        if (rule_decorator.is_valid()) f = rule_decorator(f);
        if (phase_decorator.is_valid()) f = phase_decorator(f);
        f = export_as_api(f);
        m.attr(d.name) = f;
    }
}

} // namespace kv::api
