// korvat.utils.exception: where a failure came from, and the user errors.
//
// An exception says whether the strategy's user (USER_EXC) or the engine
// (SYSTEM_EXC) caused it through one attribute, named by EXC_EXT_NAME, holding
// an EXC_TYPE member; an exception without it reads as NOTSET. The first tag
// stays unless a later one is forced. CustomError records a strategy that
// failed to load (message, exception, frames) and renders a traceback text
// with the local variables of each frame; CustomException carries it.
#include "support/kv.hpp"

#include <string>

namespace {

// Parameters take any object, None included.
inline auto arg(const char *name) { return nb::arg(name).none(); }

const char *MOD = "korvat.utils.exception";

// Borrowed: the EXC_TYPE members live as long as korvat.const, which this
// module keeps as its attribute `const`.
PyObject *USER_EXC = nullptr;
PyObject *SYSTEM_EXC = nullptr;
PyObject *NOTSET = nullptr;
PyObject *s_tag = nullptr;   // "korvat_exc"

// ------------------------------------------------------------- tagging

nb::object get_exc_from_type(nb::handle exc_val) {
    PyObject *tag = PyObject_GetAttr(exc_val.ptr(), s_tag);
    if (tag) return nb::steal(tag);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(NOTSET);
}

bool equals(nb::handle a, PyObject *b) {
    int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Tag `exc_val` with `tag` when it is untagged, or else when `force` is true.
nb::object patch(nb::handle exc_val, nb::handle force, PyObject *tag) {
    nb::object current = get_exc_from_type(exc_val);
    if (equals(current, NOTSET) || truth(force))
        if (PyObject_SetAttr(exc_val.ptr(), s_tag, tag) < 0) throw nb::python_error();
    return nb::borrow(exc_val);
}

nb::object patch_user_exc(nb::handle exc_val, nb::handle force) {
    return patch(exc_val, force, USER_EXC);
}

nb::object patch_system_exc(nb::handle exc_val, nb::handle force) {
    return patch(exc_val, force, SYSTEM_EXC);
}

bool is_system_exc(nb::handle exc_val) { return equals(get_exc_from_type(exc_val), SYSTEM_EXC); }

bool is_user_exc(nb::handle exc_val) { return equals(get_exc_from_type(exc_val), USER_EXC); }

// ------------------------------------------------ ModifyExceptionFromType

void modifier_init(nb::handle self, nb::handle exc_from_type, nb::handle force) {
    nb::setattr(self, "exc_from_type", exc_from_type);
    nb::setattr(self, "force", force);
}

nb::object modifier_enter(nb::handle self) { return nb::borrow(self); }

void modifier_exit(nb::handle self, nb::handle /*exc_type*/, nb::handle exc_val,
                   nb::handle /*exc_tb*/) {
    if (exc_val.is_none()) return;
    nb::object current = get_exc_from_type(exc_val);
    if (truth(self.attr("force")) || equals(current, NOTSET))
        nb::setattr(exc_val, s_tag, self.attr("exc_from_type"));
}

// ---------------------------------------------------------- CustomError

void error_init(nb::handle self) {
    nb::setattr(self, "stacks", nb::list());
    nb::setattr(self, "msg", nb::none());
    nb::setattr(self, "exc_type", nb::none());
    nb::setattr(self, "exc_val", nb::none());
    nb::setattr(self, "exc_tb", nb::none());
    nb::setattr(self, "error_type", nb::handle(NOTSET));
    nb::setattr(self, "max_exc_var_len", nb::int_(160));
}

void error_set_exc(nb::handle self, nb::handle exc_type, nb::handle exc_val, nb::handle exc_tb) {
    nb::setattr(self, "exc_type", exc_type);
    nb::setattr(self, "exc_val", exc_val);
    nb::setattr(self, "exc_tb", exc_tb);
}

void error_set_msg(nb::handle self, nb::handle msg) { nb::setattr(self, "msg", msg); }

void error_add_stack_info(nb::handle self, nb::handle filename, nb::handle lineno,
                          nb::handle func_name, nb::handle code, nb::handle local_variables) {
    nb::object stacks = self.attr("stacks");
    if (PyList_Check(stacks.ptr())) {
        nb::object entry = nb::make_tuple(filename, lineno, func_name, code, local_variables);
        if (PyList_Append(stacks.ptr(), entry.ptr()) < 0) throw nb::python_error();
    } else {
        stacks.attr("append")(nb::make_tuple(filename, lineno, func_name, code, local_variables));
    }
}

Py_ssize_t error_stacks_length(nb::handle self) { return nb::len(nb::object(self.attr("stacks"))); }

// The text of one local variable: its repr, cut to max_exc_var_len
// characters followed by " ..." when longer; a value whose text cannot be
// built shows as "UNREPRESENTABLE VALUE".
nb::object variable_text(nb::handle self, nb::handle value) {
    try {
        nb::object text = nb::repr(value);
        nb::object limit = self.attr("max_exc_var_len");
        nb::object length = nb::int_(nb::len(text));
        int longer = PyObject_RichCompareBool(length.ptr(), limit.ptr(), Py_GT);
        if (longer < 0) throw nb::python_error();
        if (!longer) return text;
        nb::object cut = nb::steal(PySlice_New(nullptr, limit.ptr(), nullptr));
        if (!cut.is_valid()) throw nb::python_error();
        nb::object head = nb::steal(PyObject_GetItem(text.ptr(), cut.ptr()));
        if (!head.is_valid()) throw nb::python_error();
        return head + nb::str(" ...");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("UNREPRESENTABLE VALUE");
    }
}

nb::object error_repr(nb::handle self) {
    nb::object stacks = self.attr("stacks");
    if (nb::len(stacks) == 0) return self.attr("msg");

    nb::list lines;
    lines.append(nb::str("Traceback (most recent call last):"));
    for (nb::handle entry : stacks) {
        nb::object items = nb::steal(PySequence_Fast(entry.ptr(), "cannot unpack a stack entry"));
        if (!items.is_valid()) throw nb::python_error();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        if (n != 5) {
            if (n > 5) kv::raise(PyExc_ValueError, "too many values to unpack (expected 5)");
            kv::raise(PyExc_ValueError,
                      "not enough values to unpack (expected 5, got " + std::to_string(n) + ")");
        }
        PyObject **f = PySequence_Fast_ITEMS(items.ptr());
        nb::handle filename(f[0]), lineno(f[1]), func_name(f[2]), code(f[3]), local_variables(f[4]);
        lines.append(nb::str("  File ") + nb::str(filename) + nb::str(", line ") + nb::str(lineno) +
                     nb::str(" in ") + nb::str(func_name));
        lines.append(nb::str("    ") + nb::str(code));
        nb::object items_iter = nb::iter(local_variables.attr("items")());
        for (nb::handle pair : items_iter) {
            nb::object name = pair[0];
            nb::object value = pair[1];
            lines.append(nb::str("    --> ") + nb::str(name) + nb::str(" = ") +
                         variable_text(self, value));
        }
        lines.append(nb::str(""));
    }
    // Both pieces go through str(): the message need not be a text.
    nb::object exc_type = self.attr("exc_type");
    nb::object type_name = exc_type.attr("__name__");
    nb::object msg = self.attr("msg");
    lines.append(nb::str(nb::handle(type_name)) + nb::str(": ") + nb::str(nb::handle(msg)));
    return nb::str("\n").attr("join")(lines);
}

// ------------------------------------------------------ CustomException

void custom_exception_init(nb::handle self, nb::handle error) { nb::setattr(self, "error", error); }

nb::object plain_class(const char *name, nb::handle base, const kv::Filler &fill,
                       const char *doc = nullptr) {
    nb::handle type_meta(reinterpret_cast<PyObject *>(&PyType_Type));
    return kv::make_class(type_meta, name, nb::make_tuple(base), MOD, fill, doc);
}

// A function object named `qualname` in this module, with a plain text
// signature for help() and inspect and the docstring `doc`.
nb::object named(nb::object fn, const char *qualname, const char *signature,
                 const char *doc = nullptr) {
    nb::object f = kv::attr_function(fn);
    kv::set_function_names(f, MOD, qualname);
    nb::setattr(f, "__text_signature__", nb::str(signature));
    nb::setattr(f, "__doc__", doc ? nb::object(nb::str(doc)) : nb::none());
    return f;
}

} // namespace

NB_MODULE(exception, m) {
    m.attr("six") = nb::module_::import_("six");
    nb::object korvat_const = nb::module_::import_("korvat.const");
    m.attr("const") = korvat_const;

    nb::object exc_type_enum = korvat_const.attr("EXC_TYPE");
    USER_EXC = kv::keep(exc_type_enum.attr("USER_EXC"));
    SYSTEM_EXC = kv::keep(exc_type_enum.attr("SYSTEM_EXC"));
    NOTSET = kv::keep(exc_type_enum.attr("NOTSET"));
    s_tag = kv::intern("korvat_exc");

    nb::handle object_type(reinterpret_cast<PyObject *>(&PyBaseObject_Type));

    m.attr("CustomError") = plain_class("CustomError", object_type, [](nb::object &ns) {
        ns["__init__"] = named(kv::method("__init__", &error_init), "CustomError.__init__", "(self)");
        ns["set_exc"] = named(kv::method("set_exc", &error_set_exc, arg("exc_type"),
                                         arg("exc_val"), arg("exc_tb")),
                              "CustomError.set_exc", "(self, exc_type, exc_val, exc_tb)");
        ns["set_msg"] = named(kv::method("set_msg", &error_set_msg, arg("msg")),
                              "CustomError.set_msg", "(self, msg)");
        // The default of local_variables is one dict shared by every call.
        ns["add_stack_info"] = named(
            kv::method("add_stack_info", &error_add_stack_info, arg("filename"),
                       arg("lineno"), arg("func_name"), arg("code"),
                       arg("local_variables") = nb::dict()),
            "CustomError.add_stack_info",
            "(self, filename, lineno, func_name, code, local_variables={})");
        ns["stacks_length"] =
            kv::property(kv::method("stacks_length", &error_stacks_length));
        ns["__repr__"] = named(kv::method("__repr__", &error_repr), "CustomError.__repr__", "(self)");
    }, "Record of a strategy that failed to load: message, exception and frames.");

    m.attr("CustomException") = plain_class(
        "CustomException", nb::handle(PyExc_Exception), [](nb::object &ns) {
            ns["__init__"] = named(kv::method("__init__", &custom_exception_init, arg("error")),
                                   "CustomException.__init__", "(self, error)");
        }, "Carries the CustomError of a strategy that failed to load.");

    m.attr("EXC_EXT_NAME") = nb::str("korvat_exc");

    auto def = [&](const char *name, nb::object fn, const char *signature, const char *doc) {
        m.attr(name) = named(fn, name, signature, doc);
    };
    def("patch_user_exc",
        kv::function("patch_user_exc", &patch_user_exc, arg("exc_val"), arg("force") = false),
        "(exc_val, force=False)",
        "Tag exc_val as a user error when it is untagged or force is true; return exc_val.");
    def("patch_system_exc",
        kv::function("patch_system_exc", &patch_system_exc, arg("exc_val"), arg("force") = false),
        "(exc_val, force=False)",
        "Tag exc_val as a system error when it is untagged or force is true; return exc_val.");
    def("get_exc_from_type", kv::function("get_exc_from_type", &get_exc_from_type, arg("exc_val")),
        "(exc_val)", "The EXC_TYPE tag of exc_val; EXC_TYPE.NOTSET when it has none.");
    def("is_system_exc", kv::function("is_system_exc", &is_system_exc, arg("exc_val")),
        "(exc_val)", "True when exc_val is tagged as a system error.");
    def("is_user_exc", kv::function("is_user_exc", &is_user_exc, arg("exc_val")), "(exc_val)",
        "True when exc_val is tagged as a user error.");

    m.attr("ModifyExceptionFromType") = plain_class(
        "ModifyExceptionFromType", object_type, [](nb::object &ns) {
            ns["__init__"] = named(kv::method("__init__", &modifier_init, arg("exc_from_type"),
                                              arg("force") = false),
                                   "ModifyExceptionFromType.__init__", "(self, exc_from_type, force=False)");
            ns["__enter__"] = named(kv::method("__enter__", &modifier_enter),
                                    "ModifyExceptionFromType.__enter__", "(self)");
            ns["__exit__"] = named(kv::method("__exit__", &modifier_exit, arg("exc_type"),
                                              arg("exc_val"), arg("exc_tb")),
                                   "ModifyExceptionFromType.__exit__", "(self, exc_type, exc_val, exc_tb)");
        },
        "Context manager that tags the exception leaving its block with exc_from_type\n"
        "(when untagged, or always when force is true); the exception propagates.");

    nb::object user_error = plain_class("KVUserError", nb::handle(PyExc_Exception),
                                        [&](nb::object &ns) {
                                            ns["korvat_exc"] = nb::handle(USER_EXC);
                                        },
                                        "An error caused by the strategy or its user.");
    m.attr("KVUserError") = user_error;
    m.attr("KVInvalidArgument") = plain_class("KVInvalidArgument", user_error, {},
                                              "An invalid argument given to the strategy API.");
    m.attr("KVTypeError") = plain_class("KVTypeError", user_error, {},
                                        "An argument of the wrong type given by the strategy.");
}
