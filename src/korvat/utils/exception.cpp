// korvat.utils.exception: where a failure came from, and the user errors.
//
// An exception says whether the strategy's user (USER_EXC) or the engine
// (SYSTEM_EXC) caused it through one attribute, named by EXC_EXT_NAME, holding
// an EXC_TYPE member; an exception without it reads as NOTSET. The first tag
// stays unless a later one is forced. CustomError records a strategy that
// failed to load (message, exception, frames) and renders a traceback text
// with the local variables of each frame; CustomException carries it.
#include "support/binding/kv.hpp"

#include <string>

namespace {

// Parameters take any object, None included.
using kv::arg;

const char *MOD = "korvat.utils.exception";

// The EXC_TYPE members, kept for the life of the process.
PyObject *USER_EXC = nullptr;
PyObject *SYSTEM_EXC = nullptr;
// All three pointers stay null until bind_host_names fills them at import, so no code that reads
// or compares tags may run before that call.
PyObject *NOTSET = nullptr;

// The same text is written out again as the value of EXC_EXT_NAME and as the class attribute of
// KVUserError. Change all three together, or tags set in one place will not be found in another.
PyObject *tag_name() { return KV_NAME("korvat_exc"); }

// ------------------------------------------------------------- tagging

nb::object get_exc_from_type(nb::handle exc_val) {
    // The lookup also finds a tag on the exception's class, so a KVUserError instance reads as
    // USER_EXC without ever having been patched.
    nb::object tag = kv::find_attr(exc_val, tag_name());
    return tag.is_valid() ? tag : nb::borrow(NOTSET);
}

// Tag `exc_val` with `tag` when it is untagged, or else when `force` is true.
nb::object patch(nb::handle exc_val, nb::handle force, PyObject *tag) {
    nb::object current = get_exc_from_type(exc_val);
    // The force argument is tested only when a tag is already there. An exception tagged
    // SYSTEM_EXC keeps that tag under patch_user_exc(e), and becomes USER_EXC under
    // patch_user_exc(e, True).
    if (kv::equal(current, NOTSET) || kv::truth(force)) kv::setattr(exc_val, tag_name(), tag);
    // Handing back the same exception lets a caller tag and use it in one expression, as the
    // compile step of the strategy loaders does.
    return nb::borrow(exc_val);
}

nb::object patch_user_exc(nb::handle exc_val, nb::handle force) {
    return patch(exc_val, force, USER_EXC);
}

nb::object patch_system_exc(nb::handle exc_val, nb::handle force) {
    return patch(exc_val, force, SYSTEM_EXC);
}

// An untagged exception reads as NOTSET, so this and is_user_exc are both false for it; neither
// one is the negation of the other.
bool is_system_exc(nb::handle exc_val) {
    return kv::equal(get_exc_from_type(exc_val), SYSTEM_EXC);
}

bool is_user_exc(nb::handle exc_val) { return kv::equal(get_exc_from_type(exc_val), USER_EXC); }

// ------------------------------------------------ ModifyExceptionFromType

void modifier_init(nb::handle self, nb::handle exc_from_type, nb::handle force) {
    nb::setattr(self, "exc_from_type", exc_from_type);
    nb::setattr(self, "force", force);
}

nb::object modifier_enter(nb::handle self) { return nb::borrow(self); }

// Having no return value gives Python None, which the with statement takes as false, so the
// exception goes on after it has been tagged. Returning something true here would swallow it.
void modifier_exit(nb::handle self, nb::handle /*exc_type*/, nb::handle exc_val,
                   nb::handle /*exc_tb*/) {
    // A block that ends normally passes None for the exception, and there is nothing to tag.
    if (exc_val.is_none()) return;
    nb::object current = get_exc_from_type(exc_val);
    // The rule is the one patch() applies, but the tag is whatever object the constructor was
    // given, read from the instance at exit.
    if (kv::truth(self.attr("force")) || kv::equal(current, NOTSET))
        kv::setattr(exc_val, tag_name(), self.attr("exc_from_type"));
}

// ---------------------------------------------------------- CustomError

void error_init(nb::handle self) {
    // Each error gets its own new list, so frames added to one never show up in another.
    nb::setattr(self, "stacks", nb::list());
    nb::setattr(self, "msg", nb::none());
    nb::setattr(self, "exc_type", nb::none());
    nb::setattr(self, "exc_val", nb::none());
    nb::setattr(self, "exc_tb", nb::none());
    nb::setattr(self, "error_type", nb::handle(NOTSET));
    // The limit is an instance attribute that variable_text reads for each value, so changing it
    // on one error affects only that error's later renderings.
    nb::setattr(self, "max_exc_var_len", nb::int_(160));
}

// Holding the traceback keeps its frames and their local variables alive for as long as this error
// is.
void error_set_exc(nb::handle self, nb::handle exc_type, nb::handle exc_val, nb::handle exc_tb) {
    nb::setattr(self, "exc_type", exc_type);
    nb::setattr(self, "exc_val", exc_val);
    nb::setattr(self, "exc_tb", exc_tb);
}

void error_set_msg(nb::handle self, nb::handle msg) { nb::setattr(self, "msg", msg); }

void error_add_stack_info(nb::handle self, nb::handle filename, nb::handle lineno,
                          nb::handle func_name, nb::handle code, nb::handle local_variables) {
    nb::object stacks = self.attr("stacks");
    // The order of these five fields is a contract with error_repr, which unpacks them by
    // position.
    nb::object entry = nb::make_tuple(filename, lineno, func_name, code, local_variables);
    // Only an exact list takes the direct append. A list subclass or any other object put in
    // stacks goes through its own append method, so an override is respected.
    if (PyList_CheckExact(stacks.ptr()))
        kv::check_status(PyList_Append(stacks.ptr(), entry.ptr()));
    else
        stacks.attr("append")(entry);
}

// The compile step compares this with 0 to find out whether any frame of the strategy's file was
// recorded, and adds the last frame if none was.
Py_ssize_t error_stacks_length(nb::handle self) { return nb::len(nb::object(self.attr("stacks"))); }

// The text of one local variable: its repr, cut to max_exc_var_len
// characters followed by " ..." when longer; a value whose text cannot be
// built shows as "UNREPRESENTABLE VALUE".
nb::object variable_text(nb::handle self, nb::handle value) {
    try {
        nb::object text = nb::repr(value);
        nb::object limit = self.attr("max_exc_var_len");
        nb::object length = nb::int_(nb::len(text));
        // The comparison is strict: with the limit at 160, a repr of 160 characters is returned
        // whole, while one of 161 becomes its first 160 characters plus " ...", 164 in all.
        if (!kv::check_status(PyObject_RichCompareBool(length.ptr(), limit.ptr(), Py_GT)))
            return text;
        nb::object cut = nb::steal(PySlice_New(nullptr, limit.ptr(), nullptr));
        if (!cut.is_valid()) throw nb::python_error();
        nb::object head = nb::steal(PyObject_GetItem(text.ptr(), cut.ptr()));
        if (!head.is_valid()) throw nb::python_error();
        return head + nb::str(" ...");
    } catch (nb::python_error &e) {
        // Ordinary errors from the value's repr, or from a limit that cannot be compared, end in
        // the placeholder, so one bad variable does not lose the whole report. KeyboardInterrupt
        // and SystemExit are not Exception subclasses and pass through.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::str("UNREPRESENTABLE VALUE");
    }
}

nb::object error_repr(nb::handle self) {
    nb::object stacks = self.attr("stacks");
    // Without frames the message stands alone, and exc_type is not read, so set_exc need not have
    // been called in this case.
    if (nb::len(stacks) == 0) return self.attr("msg");

    nb::list lines;
    lines.append(nb::str("Traceback (most recent call last):"));
    for (nb::handle entry : stacks) {
        // `filename, lineno, func_name, code, local_variables = entry`: each
        // held, since their text forms run code that may change the entry.
        nb::object f[5];
        kv::unpack(entry, f, 5);
        nb::handle filename(f[0]), lineno(f[1]), func_name(f[2]), code(f[3]), local_variables(f[4]);
        lines.append(nb::str("  File ") + nb::str(filename) + nb::str(", line ") + nb::str(lineno) +
                     nb::str(" in ") + nb::str(func_name));
        lines.append(nb::str("    ") + nb::str(code));
        // The variables may be any object whose items() yields pairs; an empty dict, the default,
        // adds no lines.
        nb::object items_iter = nb::iter(local_variables.attr("items")());
        for (nb::handle item : items_iter) {
            nb::object pair[2];   // name, value
            kv::unpack(item, pair, 2);
            // The name goes through str() and the value through variable_text, so x holding 'a'
            // shows as "    --> x = 'a'".
            lines.append(nb::str("    --> ") + nb::str(pair[0]) + nb::str(" = ") +
                         variable_text(self, pair[1]));
        }
        // The empty entry becomes a blank line after each frame once the lines are joined.
        lines.append(nb::str(""));
    }
    // Both pieces go through str(): the message need not be a text.
    nb::object exc_type = self.attr("exc_type");
    // When there are frames, set_exc must have been called first: the initial None has no
    // __name__, and the AttributeError would leave the repr.
    nb::object type_name = exc_type.attr("__name__");
    nb::object msg = self.attr("msg");
    lines.append(nb::str(nb::handle(type_name)) + nb::str(": ") + nb::str(nb::handle(msg)));
    return nb::str("\n").attr("join")(lines);
}

// ------------------------------------------------------ CustomException

void custom_exception_init(nb::handle self, nb::handle error) { nb::setattr(self, "error", error); }

// ------------------------------------------------------------ declaration

// A class made by `type` over the one base `base`.
nb::object derived_class(const char *name, nb::handle base, const char *doc, kv::Table entries) {
    return kv::declare_class(kv::type_meta(), name, nb::make_tuple(base), MOD, doc, entries);
}

// An operation of class `cls`.
template <typename F, typename... Extra>
kv::Entry op(const char *cls, const char *name, F &&f, const kv::Params &params,
             const Extra &...extra) {
    // Parameters are given twice: params describes the signature, while extra holds the binding's
    // own arguments and defaults. Keep names, order and defaults the same in both, as with
    // {"force", "False"} and arg("force") = false.
    std::string qualname = std::string(cls) + "." + name;
    return {name, kv::signed_function(kv::method(name, std::forward<F>(f), extra...), MOD,
                                      qualname.c_str(), params)};
}

// A module function.
template <typename F, typename... Extra>
kv::Entry function(const char *name, F &&f, const kv::Params &params, const char *doc,
                   const Extra &...extra) {
    return {name, kv::signed_function(kv::function(name, std::forward<F>(f), extra...), MOD, name,
                                      params, doc)};
}

void bind_host_names(nb::module_ &m) {
    kv::bind_module(m, "six");
    nb::object korvat_const = kv::bind_module(m, "korvat.const", "const");
    nb::object exc_type = korvat_const.attr("EXC_TYPE");
    // The tags are held in plain pointers that do no reference counting, so kv::keep must hold on
    // to the objects.
    USER_EXC = kv::keep(exc_type.attr("USER_EXC"));
    SYSTEM_EXC = kv::keep(exc_type.attr("SYSTEM_EXC"));
    NOTSET = kv::keep(exc_type.attr("NOTSET"));
}

// CustomError has no exception base, so it cannot be raised itself; CustomException is what
// carries it to the caller.
void register_custom_error(nb::module_ &m) {
    const char *C = "CustomError";
    m.attr(C) = kv::declare_class(C, MOD,
        "Record of a strategy that failed to load: message, exception and frames.", {
        op(C, "__init__", &error_init, {{"self"}}),
        op(C, "set_exc", &error_set_exc, {{"self"}, {"exc_type"}, {"exc_val"}, {"exc_tb"}},
           arg("exc_type"), arg("exc_val"), arg("exc_tb")),
        op(C, "set_msg", &error_set_msg, {{"self"}, {"msg"}}, arg("msg")),
        // The default of local_variables is one dict shared by every call.
        op(C, "add_stack_info", &error_add_stack_info,
           {{"self"}, {"filename"}, {"lineno"}, {"func_name"}, {"code"}, {"local_variables", "{}"}},
           arg("filename"), arg("lineno"), arg("func_name"), arg("code"),
           arg("local_variables") = nb::dict()),
        kv::prop("stacks_length", &error_stacks_length),
        op(C, "__repr__", &error_repr, {{"self"}}),
    });
    const char *E = "CustomException";
    // The __init__ only stores error, but Exception's __new__ has already put the argument in
    // args. The str() of the exception is therefore the text of the CustomError, with its rendered
    // traceback.
    m.attr(E) = derived_class(E, nb::handle(PyExc_Exception),
        "Carries the CustomError of a strategy that failed to load.", {
        op(E, "__init__", &custom_exception_init, {{"self"}, {"error"}}, arg("error")),
    });
}

void register_tagging(nb::module_ &m) {
    kv::declare(m, {
        kv::value("EXC_EXT_NAME", nb::str("korvat_exc")),
        function("patch_user_exc", &patch_user_exc, {{"exc_val"}, {"force", "False"}},
                 "Tag exc_val as a user error when it is untagged or force is true; return "
                 "exc_val.", arg("exc_val"), arg("force") = false),
        function("patch_system_exc", &patch_system_exc, {{"exc_val"}, {"force", "False"}},
                 "Tag exc_val as a system error when it is untagged or force is true; return "
                 "exc_val.", arg("exc_val"), arg("force") = false),
        function("get_exc_from_type", &get_exc_from_type, {{"exc_val"}},
                 "The EXC_TYPE tag of exc_val; EXC_TYPE.NOTSET when it has none.", arg("exc_val")),
        function("is_system_exc", &is_system_exc, {{"exc_val"}},
                 "True when exc_val is tagged as a system error.", arg("exc_val")),
        function("is_user_exc", &is_user_exc, {{"exc_val"}},
                 "True when exc_val is tagged as a user error.", arg("exc_val")),
    });
    const char *C = "ModifyExceptionFromType";
    m.attr(C) = kv::declare_class(C, MOD,
        "Context manager that tags the exception leaving its block with exc_from_type\n"
        "(when untagged, or always when force is true); the exception propagates.", {
        op(C, "__init__", &modifier_init, {{"self"}, {"exc_from_type"}, {"force", "False"}},
           arg("exc_from_type"), arg("force") = false),
        op(C, "__enter__", &modifier_enter, {{"self"}}),
        op(C, "__exit__", &modifier_exit, {{"self"}, {"exc_type"}, {"exc_val"}, {"exc_tb"}},
           arg("exc_type"), arg("exc_val"), arg("exc_tb")),
    });
}

// The tag is a class attribute, so both subclasses inherit it and their instances count as already
// tagged: patch_system_exc leaves them as user errors unless forced.
void register_user_errors(nb::module_ &m) {
    nb::object user_error =
        derived_class("KVUserError", nb::handle(PyExc_Exception),
                    "An error caused by the strategy or its user.",
                    {kv::value("korvat_exc", nb::borrow(USER_EXC))});
    // Both classes derive from KVUserError alone, so catching KVUserError covers them, while
    // KVTypeError is not caught as Python's TypeError.
    kv::declare(m, {
        kv::value("KVUserError", user_error),
        kv::value("KVInvalidArgument",
                  derived_class("KVInvalidArgument", user_error,
                              "An invalid argument given to the strategy API.", {})),
        kv::value("KVTypeError",
                  derived_class("KVTypeError", user_error,
                              "An argument of the wrong type given by the strategy.", {})),
    });
}

} // namespace

KV_MODULE(exception, m) {
    // This must come first: register_user_errors reads USER_EXC while it builds its class, and the
    // tagging functions need the members from their first call.
    bind_host_names(m);
    register_custom_error(m);
    register_tagging(m);
    register_user_errors(m);
}
