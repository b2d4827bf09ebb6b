// korvat.utils.algo_intake_aid: the compile step of the strategy loaders.
//
// compile_strategy compiles a strategy's source (a text or a checked syntax
// tree) under the strategy's file name and runs it in the caller's scope.
// It is the one place where a failure of the strategy's top-level code
// becomes the system's strategy error: a CustomException carrying a
// CustomError whose exception is tagged as a user error (the tag forced),
// with the frames of the strategy's own file, or the syntax error's place,
// as its stack entries. An exit request or a keyboard interrupt passes
// unchanged.
//
// Like a Python function, the compile step has its own traceback entry
// (the function `compile_strategy` in the module's own file) on every
// exception that leaves it, and the handling of a failure runs while the
// caught exception is the one being handled, so what it raises takes that
// exception as its context.
#include "support/binding/kv.hpp"

#include <string>

namespace {

const char *MOD = "korvat.utils.algo_intake_aid";

PyObject *builtin_compile = nullptr;   // kept for the process

using kv::arg;

// The module's own file for its traceback entries, as file-system bytes.
std::string own_file() {
    PyObject *file = kv::find_global(KV_NAME("__file__"));
    if (!file) {
        kv::clear_only({PyExc_NameError});
        return MOD;
    }
    nb::object text = nb::steal(file);
    nb::object bytes = nb::steal(PyUnicode_Check(file) ? PyUnicode_EncodeFSDefault(file) : nullptr);
    if (!bytes.is_valid()) {
        if (PyErr_Occurred()) kv::clear_only({PyExc_UnicodeError});
        return MOD;
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr()));
}

// The exception of `e`, with this function's own entry added in front of
// its traceback (line `line` of the module's file), as a Python frame adds
// its own while the exception passes it.
nb::object with_own_entry(nb::python_error &e, int line) {
    const std::string file = own_file();
    e.restore();
    _PyTraceback_Add("compile_strategy", file.c_str(), line);
    return nb::borrow(nb::python_error().value());
}

// error.add_stack_info(*entry), an entry being a (file, line, function,
// text) frame summary.
void add_entry(nb::handle error, nb::handle entry) {
    nb::object v[4];
    kv::unpack(entry, v, 4);
    error.attr("add_stack_info")(v[0], v[1], v[2], v[3]);
}

// The failure path, run while `value` is the exception being handled; it
// always raises.
[[noreturn]] void report(nb::handle type, nb::handle caught, nb::handle traceback,
                         nb::handle strategy) {
    nb::object value = kv::global(KV_NAME("patch_user_exc"))(caught, nb::arg("force") = true);

    nb::object message;
    try {
        message = nb::str(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        message = nb::str("");
        nb::object second = nb::borrow(e.value());
        kv::Handling handling(second);
        kv::global(KV_NAME("six")).attr("print_")(second);
    }

    nb::object error = kv::global(KV_NAME("CustomError"))();
    error.attr("set_msg")(message);
    error.attr("set_exc")(type, value, traceback);

    nb::object extracted = kv::global(KV_NAME("traceback")).attr("extract_tb")(traceback);
    nb::object entries = kv::check(PySequence_List(extracted.ptr()));
    if (kv::check_status(PyObject_IsInstance(caught.ptr(), PyExc_SyntaxError))) {
        error.attr("add_stack_info")(value.attr("filename"), value.attr("lineno"), nb::str(""),
                                     value.attr("text"));
    } else {
        // The list is this function's own: nothing else can change it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
            nb::object entry = nb::borrow(PyList_GET_ITEM(entries.ptr(), i));
            nb::object v[4];
            kv::unpack(entry, v, 4);
            nb::object same = kv::check(PyObject_RichCompare(strategy.ptr(), v[0].ptr(), Py_EQ));
            if (kv::truth(same)) error.attr("add_stack_info")(v[0], v[1], v[2], v[3]);
        }
        nb::object none_kept = kv::check(PyObject_RichCompare(
            nb::object(error.attr("stacks_length")).ptr(), nb::int_(0).ptr(), Py_EQ));
        if (kv::truth(none_kept))
            add_entry(error, kv::check(PySequence_GetItem(entries.ptr(), -1)));
    }
    kv::raise_object(kv::global(KV_NAME("CustomException"))(error));
}

nb::object compile_strategy(nb::handle source_code, nb::handle strategy, nb::handle scope) {
    int line = __LINE__ + 3;
    try {
        nb::object code =
            nb::handle(builtin_compile)(source_code, strategy, nb::str("exec"));
        line = __LINE__ + 1;
        kv::global(KV_NAME("six")).attr("exec_")(code, scope);
        return nb::borrow(scope);
    } catch (nb::python_error &e) {
        nb::object caught = with_own_entry(e, line);
        if (!PyErr_GivenExceptionMatches(caught.ptr(), PyExc_Exception)) kv::reraise(caught);
        nb::object traceback = nb::steal(PyException_GetTraceback(caught.ptr()));
        kv::Handling handling(caught);
        line = __LINE__ + 3;
        try {
            report(nb::handle((PyObject *)Py_TYPE(caught.ptr())), caught,
                   traceback.is_valid() ? nb::handle(traceback) : nb::none(), strategy);
        } catch (nb::python_error &failure) {
            kv::reraise(with_own_entry(failure, line));
        }
    }
}

} // namespace

KV_MODULE(algo_intake_aid, m) {
    kv::bind_module(m, "sys");
    kv::bind_module(m, "traceback");
    kv::bind_module(m, "six");
    kv::bind_from(m, "korvat.utils.exception", {"patch_user_exc", "CustomError", "CustomException"});
    builtin_compile = kv::keep(kv::import_attr("builtins", "compile"));

    m.attr("compile_strategy") = kv::signed_function(
        kv::function("compile_strategy", &compile_strategy, arg("source_code"),
                     arg("strategy"), arg("scope")),
        MOD, "compile_strategy", {{"source_code"}, {"strategy"}, {"scope"}},
        "Compile source_code (a text or a syntax tree) under the file name strategy and\n"
        "run it with scope as its namespace; return scope.\n\n"
        "A failure that is an Exception is raised as CustomException: its CustomError\n"
        "holds the message, the exception (tagged as a user error) and the stack\n"
        "entries of the strategy's own file, or the place of a syntax error. Other\n"
        "exceptions (SystemExit, KeyboardInterrupt) pass unchanged.");
}
