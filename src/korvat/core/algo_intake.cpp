// korvat.core.algo_intake: the strategy loaders.
//
// A loader turns the strategy a run was given into the mapping where the
// host side finds the strategy's functions. FileAlgoIntake reads a script
// file as strict UTF-8 (line ends and a byte-order mark kept as they are)
// and compiles it under its path as given; SourceCodeAlgoIntake compiles a
// text under the name "strategy.py". Both pass the source through the
// import sandbox first when safe_mode is true (a non-empty text names the
// modules and globals to allow) and run it in the scope through the compile
// step. UserFuncAlgoIntake copies the scope into the globals of ready
// functions and returns its own dictionary of them. The loaders catch
// nothing: every failure leaves `load` as it was raised.
#include "support/binding/kv.hpp"

#include <string>

namespace {

const char *MOD = "korvat.core.algo_intake";

using kv::arg;

// The source, checked by the sandbox into a syntax tree when safe_mode is true.
nb::object checked(nb::handle source, nb::handle safe_mode) {
    if (!kv::truth(safe_mode)) return nb::borrow(source);
    return kv::global(KV_NAME("ast_parse"))(source, safe_mode);
}

nb::object compiled(nb::handle source, nb::handle name, nb::handle scope) {
    return kv::global(KV_NAME("compile_strategy"))(source, name, scope);
}

// ------------------------------------------------------------ FileAlgoIntake

void file_init(nb::handle self, nb::handle strategy_file_path) {
    kv::setattr(self, KV_NAME("_strategy_file_path"), strategy_file_path);
}

nb::object file_load(nb::handle self, nb::handle scope, nb::handle safe_mode) {
    nb::object path = kv::getattr(self, KV_NAME("_strategy_file_path"));
    nb::object codecs = kv::global(KV_NAME("codecs"));
    nb::object file = codecs.attr("open")(path, nb::arg("encoding") = "utf-8");
    nb::object text = kv::with_context(file, [](nb::handle f) { return f.attr("read")(); });
    return compiled(checked(text, safe_mode), path, scope);
}

// ------------------------------------------------------ SourceCodeAlgoIntake

void source_init(nb::handle self, nb::handle code) {
    kv::setattr(self, KV_NAME("_code"), code);
}

nb::object source_load(nb::handle self, nb::handle scope, nb::handle safe_mode) {
    nb::object code = kv::getattr(self, KV_NAME("_code"));
    return compiled(checked(code, safe_mode), nb::str("strategy.py"), scope);
}

// -------------------------------------------------------- UserFuncAlgoIntake

void funcs_init(nb::handle self, nb::handle user_funcs) {
    kv::setattr(self, KV_NAME("_user_funcs"), user_funcs);
}

nb::object funcs_load(nb::handle self, nb::handle scope, nb::handle /*safe_mode*/) {
    nb::object funcs = kv::getattr(self, KV_NAME("_user_funcs"));
    // The dictionary's own iterator: a dictionary changed by an update
    // raises RuntimeError.
    nb::object values = kv::global(KV_NAME("six")).attr("itervalues")(funcs);
    nb::object it = kv::check(PyObject_GetIter(values.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object func = nb::steal(next);
        kv::getattr(func, KV_NAME("__globals__")).attr("update")(scope);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return funcs;
}

// ------------------------------------------------------------------ classes

const char *LOAD_DOC =
    "Load the strategy into scope (a dictionary holding the strategy API) and return\n"
    "the mapping that holds its functions.";

void register_loader(nb::module_ &m, nb::handle meta, nb::handle bases, const char *name,
                     const char *doc, const char *field, void (*init)(nb::handle, nb::handle),
                     nb::object (*load)(nb::handle, nb::handle, nb::handle)) {
    std::string cls(name);
    m.attr(name) = kv::declare_class(meta, name, bases, MOD, doc, {
        kv::value("__init__", kv::signed_function(kv::method("__init__", init, arg(field)), MOD,
                                                  (cls + ".__init__").c_str(),
                                                  {{"self"}, {field}})),
        kv::value("load", kv::signed_function(
                              kv::method("load", load, arg("scope"), arg("safe_mode") = false),
                              MOD, (cls + ".load").c_str(),
                              {{"self"}, {"scope"}, {"safe_mode", "False"}},
                              LOAD_DOC)),
    });
}

} // namespace

KV_MODULE(algo_intake, m) {
    kv::bind_module(m, "six");
    kv::bind_module(m, "codecs");
    kv::bind_from(m, "korvat.interface", {"AbstractAlgoIntake"});
    kv::bind_from(m, "korvat.utils.algo_intake_aid", {"compile_strategy"});
    kv::bind_from(m, "korvat.utils.transformer", {"ast_parse"});

    nb::object base = m.attr("AbstractAlgoIntake");
    nb::handle meta((PyObject *)Py_TYPE(base.ptr()));
    nb::object bases = nb::make_tuple(base);
    register_loader(m, meta, bases, "FileAlgoIntake",
                    "Loads a strategy from a script file, read as UTF-8 and compiled under its\n"
                    "path as given (a relative path resolves against the working directory).",
                    "strategy_file_path", &file_init, &file_load);
    register_loader(m, meta, bases, "SourceCodeAlgoIntake",
                    "Loads a strategy from a source text, compiled under the name "
                    "\"strategy.py\".",
                    "code", &source_init, &source_load);
    register_loader(m, meta, bases, "UserFuncAlgoIntake",
                    "Hands over a dictionary of ready functions (name to function): load\n"
                    "copies the scope into their globals, with no sandbox and no compile step.",
                    "user_funcs", &funcs_init, &funcs_load);
}
