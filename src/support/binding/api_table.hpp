// Declaration tables of the strategy API modules (korvat.api.*).
//
// A module declares its functions in their order of definition as one table
// and hands it to `kv::api::define(m, table)`:
//
//   kv::api::Decl TABLE[] = {
//       {.name = "cal_style", .params = {{"price"}, {"style"}}, .body = &cal_style},
//       {.name = "history_bars",
//        .params = {{"order_book_id"}, {"bar_count"}, {"frequency"}, {"fields", "None"}},
//        .published = true, .phases = &TRADING,
//        .rules = {{"bar_count", {{"is_instance_of", {int_type}}, {"is_greater_than", {zero}}}}},
//        .body = &history_bars, .doc = "..."},
//   };
//
// Every entry becomes a function object whose body is C++ (`Body`). Its
// arguments are bound to the parameters as a def statement binds them (same
// errors), defaults filled in, and its `__text_signature__` gives
// inspect.signature / inspect.getcallargs the parameters with their defaults,
// so callers can tell a call that does not fit the signature from a failure
// inside. A default is written as a Python literal ("None", "'pre'", "1") and
// evaluated once.
//
// A published entry is then decorated as the module's Python source would
// decorate it, outermost first:
//     @export_as_api
//     @ExecutionContext.enforce_phase(EXECUTION_PHASE.X, ...)   # when phases are given
//     @apply_rules(verify_that("p").check(arg, ..., ignore_none=...)..., ...)  # when rules are
// Each name (export_as_api, ExecutionContext, EXECUTION_PHASE, apply_rules,
// verify_that) is read from the module's namespace, and every decorator
// expression is evaluated before the function object is made. The result is
// bound in the module under the entry's name; an entry that is not published
// is bound as it is.
#pragma once

#include "support/binding/kv.hpp"

#include <span>
#include <string>
#include <vector>

namespace kv::api {

// The bound arguments of one call, in parameter order, defaults filled in:
// borrowed references that stay valid for the whole call (the caller holds
// the arguments, the table holds the defaults).
struct Args {
    PyObject *const *v;
    nb::handle operator[](size_t i) const { return v[i]; }
};
using Body = nb::object (*)(Args);

// A parameter with the literal of its default (null: required), as every
// signed function of the helper library takes it (kv::Param).
using Param = kv::Param;

// An argument of a check, made when the module is imported.
using Value = nb::object (*)();

// `ignore_none` of a check: not passed, or passed by keyword as False / True.
enum class IgnoreNone { absent, no, yes };

// `.method(*args, ignore_none=...)` on the rule.
struct Check {
    const char *method;
    std::vector<Value> args = {};
    IgnoreNone ignore_none = IgnoreNone::absent;
};

// `verify_that(param)` followed by its checks, in order.
struct Rule {
    const char *param;
    std::vector<Check> checks;
};

// The members of EXECUTION_PHASE a function may be called in, by name.
using Phases = std::vector<const char *>;

struct Decl {
    const char *name;
    std::vector<Param> params;
    bool rest = false;                 // also takes (and ignores) *args, **kwargs
    bool published = false;
    const Phases *phases = nullptr;    // null: no phase check
    std::vector<Rule> rules = {};      // empty: no argument rules
    Body body = nullptr;
    const char *doc = nullptr;

    // Filled by define(): parameter names, defaults (kept for the process)
    // and the number of required parameters.
    std::vector<const char *> names = {};
    std::vector<PyObject *> defaults = {};
    int required = 0;
};

// Define the table's functions in `m`, in order (see the top of this file).
// The table must live as long as the process (a static array).
void define(nb::module_ &m, std::span<Decl> table);

// `__all__.append(name)` on the module's `__all__` as bound now (the
// publication decorators of both API modules list names this way); `ns` is
// the module's namespace.
void append_to_all(PyObject *ns, nb::handle name);
#ifndef KV_SUPPORT_BUILD
inline void append_to_all(nb::handle name) { append_to_all(module_namespace(), name); }
#endif

// The function object of one entry, without decorators (define() calls it;
// the entry must have been prepared by define()).
nb::object body_function(const Decl &d, const char *module);

} // namespace kv::api
