// korvat.utils.transformer: the import sandbox a strategy's syntax tree
// passes before it is compiled.
//
// `Transformer` is a real subclass of ast.NodeTransformer made through its
// metaclass; its methods are C++. A check refuses imports of denied modules
// (and of local module files whose own text fails the check), denied global
// names, and attribute expressions whose dumped text quotes a denied name,
// always with IPython's InputRejected. `visit` turns every Exception met
// below it into a new InputRejected wrapping it, so a refusal deep in the
// tree reaches the top wrapped once per level; the text of each wrap is the
// innermost one's.
//
// Each call among the methods goes through the instance's attributes, as
// Python code would, so a subclass or an instance attribute that overrides
// one is honoured; when the attribute is this class's own method (or
// NodeTransformer's generic_visit and NodeVisitor's visit_Constant) C++ runs
// it directly. The recursion over the tree counts against the interpreter's
// recursion limit (one level for `visit`, one for the generic visit, as
// their Python frames would) and stops short of the end of the C stack, so
// a tree nested too deeply ends in RecursionError (wrapped like any other
// error), never in a stack overflow. Attribute expressions are searched leaf
// by leaf instead of through their whole dump, and an expression inside one
// found clean is not searched again (see attribute_search.cpp), so the work
// grows with the size of the tree, not with its size times its depth. The
// long loops poll for signals, so Ctrl-C stops a check as it stops Python
// code.
//
// One module-level checker, `transformer`, serves every `ast_parse` call and
// is reset on each; nothing is locked, so checks run on one thread at a time.
//
// The attribute checks without a dump (the leaf search, the compiled
// expression patterns and the clean-walk memo) are in
// transformer/attribute_search.cpp; what the two sources share is declared
// in transformer/transformer.hpp.
#include "korvat/utils/transformer/transformer.hpp"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

namespace korvat::utils::transformer {

KnownObjects known;
uint64_t foreign_epoch = 0;

namespace {

const char *MOD = "korvat.utils.transformer";

const char *MODULE_DOC =
    "The import sandbox: checks a strategy's syntax tree before it is compiled.\n\n"
    "It refuses imports of denied modules (and of local module files that fail the\n"
    "check themselves), uses of denied global names and attribute expressions that\n"
    "mention a denied name, raising IPython's InputRejected.\n\n"
    "The sandbox guards against accidental misuse of the engine from a strategy. It is\n"
    "NOT a security boundary: Python offers many ways around a check of names, so a\n"
    "strategy that is not trusted must run in an isolated process.";

const char *const DENIED_IMPORTS[] = {
    "os", "sys", "six", "shutil", "pathlib", "subprocess", "pickle", "socket", "ast",
    "builtins", "IPython", "ipykernel", "notebook", "imp", "importlib", "urllib", "requests",
    "runpy", "pymongo", "psycopg2", "asyncpg", "pymysql", "sqlalchemy", "redis",
    "rediscluster", "kafka", "qzcelery", "backtest", "DataAPI", "korvat", "zipline", "qzkvapi",
    "korvat_mod_orbenta", "korvat_mod_stock", "korvat_mod_stock_paper", "korvat_mod_metal",
    "korvat_mod_metal_paper", "korvat_mod_forex", "korvat_mod_forex_paper", "korvat_mod_tick",
    "korvat_mod_fund", "korvat_mod_fund_paper", "korvat_mod_turnover", "korvat_mod_bond",
    "korvat_mod_simuent", "korvat_mod_realtime", "korvat_mod_quants", "korvat_mod_analyser",
    "korvat_mod_ustock", "korvat_mod_hstock", "qzschedule", "get_ipython", "urlopen",
    "distutils", "eval", "__import__", "__builtins__", "__subclasses__",
};

const char *const DENIED_GLOBALS[] = {"get_ipython", "__import__", "__builtins__",
                                      "exec",        "eval",       "open"};

// A method as Python calls it.
template <auto F> struct Entry;
template <typename R, typename... A, R (*F)(A...)> struct Entry<F> {
    static R call(A... args) {
        Foreign foreign;
        return F(args...);
    }
};

// ----------------------------------------------------------- helpers

// `raise InputRejected(format % value)`
[[noreturn]] void reject(const char *format, nb::handle value) {
    nb::object message = kv::check(PyUnicode_Format(nb::str(format).ptr(), value.ptr()));
    kv::raise_object(kv::global(KV_NAME("InputRejected"))(message));
}

// ------------------------------------------- calls through the instance

nb::object visit(nb::handle self, nb::handle node);
nb::object generic_visit(nb::handle self, nb::handle node);
nb::object visit_import(nb::handle self, nb::handle node, nb::handle module);
nb::object visit_import_from(nb::handle self, nb::handle node);
nb::object visit_name(nb::handle self, nb::handle node);
nb::object visit_attribute(nb::handle self, nb::handle node);
nb::object get_import_path(nb::handle self, nb::handle name);
bool dis_allowed(nb::handle self, nb::handle name);
bool dis_allowed_path(nb::handle self, nb::handle name);
bool dis_allowed_global(nb::handle self, nb::handle name);
void reset_dis_(nb::handle self, nb::handle dis_import, nb::handle dis_global);

// `self.<name>(args...)`: this class's own method runs in C++ (`own`),
// anything else that the attribute holds is called.
template <typename Own, typename... A>
nb::object call(nb::handle self, PyObject *name, PyObject *own_fn, Own &&own, A &&...args) {
    if (kv::is_own_attr(self, name, own_fn)) return own();
    Foreign foreign;
    nb::object method = kv::getattr(self, name);
    if (kv::is_own_method_of(method, self, own_fn)) return own();
    return method(std::forward<A>(args)...);
}

// The truth of what a check answered: its own answer is a bool, anything
// else is asked.
bool truth(nb::handle answer) {
    if (PyBool_Check(answer.ptr())) return answer.ptr() == Py_True;
    Foreign foreign;
    return kv::truth(answer);
}

nb::object call_visit(nb::handle self, nb::handle node) {
    return call(self, KV_NAME("visit"), known.visit, [&] { return visit(self, node); }, node);
}

nb::object call_generic_visit(nb::handle self, nb::handle node) {
    return call(self, KV_NAME("generic_visit"), known.stock_generic_visit,
                [&] { return generic_visit(self, node); }, node);
}

bool call_dis_allowed(nb::handle self, nb::handle name) {
    return truth(call(self, KV_NAME("_Transformer__dis_allowed"), known.dis_allowed,
                      [&] { return nb::object(nb::bool_(dis_allowed(self, name))); }, name));
}

bool call_dis_allowed_path(nb::handle self, nb::handle name) {
    return truth(call(self, KV_NAME("_Transformer__dis_allowed_path"), known.dis_allowed_path,
                      [&] { return nb::object(nb::bool_(dis_allowed_path(self, name))); },
                      name));
}

bool call_dis_allowed_global(nb::handle self, nb::handle name) {
    return truth(call(self, KV_NAME("_Transformer__dis_allowed_global"), known.dis_allowed_global,
                      [&] { return nb::object(nb::bool_(dis_allowed_global(self, name))); },
                      name));
}

void call_reset_dis_(nb::handle self) {
    call(self, KV_NAME("_reset_dis"), known.reset_dis_, [&] {
        reset_dis_(self, known.default_import, known.default_global);
        return nb::object(nb::none());
    });
}

// ------------------------------------------------------ the deny lists

// The group shared by both patterns: the names in their order, joined by
// "|", in one pair of parentheses. An empty list gives a group that never
// matches (an empty pair would match every empty quoted text).
nb::object name_group(nb::handle names) {
    nb::object joined = kv::check(PyUnicode_Join(nb::str("|").ptr(), names.ptr()));
    if (PyUnicode_GET_LENGTH(joined.ptr()) == 0) return nb::str("(?!)");
    return nb::str("(") + joined + nb::str(")");
}

void reset_dis_(nb::handle self, nb::handle dis_import, nb::handle dis_global) {
    kv::setattr(self, KV_NAME("DIS_ALLOWED_IMPORT"), dis_import);
    nb::object group = name_group(dis_import);
    nb::object compile = kv::global(KV_NAME("re")).attr("compile");
    nb::object import_text =
        kv::check(PyUnicode_Format(nb::str("(^|.*\\.)%s(\\.|$)").ptr(), group.ptr()));
    kv::setattr(self, KV_NAME("DIS_ALLOWED_IMPORT_PATTERN"), compile(import_text));
    nb::object expr_text = kv::check(PyUnicode_Format(nb::str("\\'%s\\'").ptr(), group.ptr()));
    nb::object expr_pattern = compile(expr_text);
    remember_names(expr_pattern, expr_text, dis_import);
    kv::setattr(self, KV_NAME("DIS_ALLOWED_EXPR_PATTERN"), expr_pattern);
    kv::setattr(self, KV_NAME("DIS_ALLOWED_GLOBAL"), dis_global);
}

void init(nb::handle self) { call_reset_dis_(self); }

void reset_dis(nb::handle self) {
    nb::object current_import = kv::getattr(self, KV_NAME("DIS_ALLOWED_IMPORT"));
    nb::object full_import = kv::global(KV_NAME("DIS_ALLOWED_IMPORT"));
    if (current_import.is(full_import)) {
        nb::object current_global = kv::getattr(self, KV_NAME("DIS_ALLOWED_GLOBAL"));
        if (current_global.is(kv::global(KV_NAME("DIS_ALLOWED_GLOBAL")))) return;
    }
    call_reset_dis_(self);
}

void reduce_dis(nb::handle self, nb::handle r_dis) {
    if (!kv::truth(r_dis)) return;
    nb::object allowed = kv::check(PySet_New(r_dis.ptr()));
    nb::object imports = kv::check(PySequence_Tuple(
        kv::check(PyNumber_Subtract(kv::global(KV_NAME("DIS_ALLOWED_IMPORT_SET")).ptr(),
                                    allowed.ptr()))
            .ptr()));
    nb::object globals = kv::check(PySequence_Tuple(
        kv::check(PyNumber_Subtract(kv::global(KV_NAME("DIS_ALLOWED_GLOBAL_SET")).ptr(),
                                    allowed.ptr()))
            .ptr()));
    call(self, KV_NAME("_reset_dis"), known.reset_dis_,
         [&] {
             reset_dis_(self, imports, globals);
             return nb::object(nb::none());
         },
         imports, globals);
}

// ------------------------------------------------------- the four checks

// A path names a directory / a regular file (unreadable or unencodable
// paths name neither, as for os.path.isdir and isfile).
bool stat_is(nb::handle path, mode_t kind) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object bytes = nb::steal(encoded);
    struct stat st;
    if (::stat(PyBytes_AS_STRING(bytes.ptr()), &st) != 0) return false;
    return (st.st_mode & S_IFMT) == kind;
}

nb::object get_import_path(nb::handle self, nb::handle name) {
    nb::object path = PyUnicode_CheckExact(name.ptr())
                          ? kv::check(PyUnicode_Replace(name.ptr(), nb::str(".").ptr(),
                                                        nb::str("/").ptr(), -1))
                          : nb::borrow(name).attr("replace")(".", "/");
    path = stat_is(path, S_IFDIR) ? path + nb::str("/__init__.py") : path + nb::str(".py");
    if (stat_is(path, S_IFREG)) return path;
    return nb::none();
}

bool dis_allowed(nb::handle self, nb::handle name) {
    nb::object pattern = kv::getattr(self, KV_NAME("DIS_ALLOWED_IMPORT_PATTERN"));
    if (Py_IS_TYPE(pattern.ptr(), (PyTypeObject *)known.pattern_type) &&
        PyUnicode_CheckExact(name.ptr()))
        return pattern.attr("match")(name).ptr() != Py_None;
    Foreign foreign;
    return kv::truth(pattern.attr("match")(name));
}

bool dis_allowed_path(nb::handle self, nb::handle name) {
    nb::object path = call(self, KV_NAME("_Transformer__get_import_path"), known.get_import_path,
                           [&] { return get_import_path(self, name); }, name);
    if (path.is_none()) return false;
    // Another tree, read through functions anything may have replaced.
    Foreign foreign;
    nb::object file = kv::import_attr("builtins", "open")(path);
    nb::object text = kv::with_context(file, [](nb::handle f) { return f.attr("read")(); });
    nb::object tree = kv::global(KV_NAME("ast")).attr("parse")(text);
    call_visit(self, tree);
    return false;
}

// `name in names`. Between exact texts no comparison runs Python code, so a
// tuple of exact texts answers as the set of its texts, made once per tuple.
bool contains(nb::handle names, nb::handle name) {
    if (PyUnicode_CheckExact(name.ptr()) && PyTuple_CheckExact(names.ptr())) {
        static auto *sets = new IdentityCache<nb::object>();
        nb::object set = sets->find(names.ptr());
        if (!set.is_valid()) {
            bool texts = true;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()) && texts; ++i)
                texts = PyUnicode_CheckExact(PyTuple_GET_ITEM(names.ptr(), i));
            if (texts) set = sets->add(names, kv::check(PyFrozenSet_New(names.ptr())));
        }
        if (set.is_valid()) return kv::check_status(PySet_Contains(set.ptr(), name.ptr())) != 0;
    }
    Foreign foreign;
    return kv::check_status(PySequence_Contains(names.ptr(), name.ptr())) != 0;
}

bool dis_allowed_global(nb::handle self, nb::handle name) {
    if (contains(kv::getattr(self, KV_NAME("DIS_ALLOWED_GLOBAL")), name)) return true;
    return contains(kv::getattr(self, KV_NAME("DIS_ALLOWED_IMPORT")), name);
}

// ------------------------------------------------------------ visiting

// `raise InputRejected(caught) from None`: the replaced exception is the
// new one's argument and context, shown neither as cause nor as context.
[[noreturn]] void raise_wrapped(nb::python_error &caught) {
    nb::object inner = nb::borrow(caught.value());
    nb::object outer = kv::global(KV_NAME("InputRejected"))(inner);
    // Its context and cause are set before it is raised: only an exception
    // has them.
    if (!PyExceptionInstance_Check(outer.ptr()))
        kv::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyException_SetContext(outer.ptr(), inner.release().ptr());
    PyException_SetCause(outer.ptr(), nullptr);
    kv::reraise(outer);
}

// "visit_" and the name of the node's class. A node of the _ast module's
// own classes is its type (nothing can override its __class__) and that
// type's name is read each time; the text made from it is kept per type.
nb::object visit_method_name(nb::handle node) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    if (known.standard_nodes->count(type)) {
        // type -> (its name when the text was made, the text); both held
        static auto *made =
            new std::unordered_map<PyTypeObject *, std::pair<PyObject *, PyObject *>>();
        nb::object type_name = kv::check(PyType_GetName(type));
        auto found = made->find(type);
        if (found != made->end() && found->second.first == type_name.ptr())
            return nb::borrow(found->second.second);
        nb::object text = kv::check(PyUnicode_Concat(KV_NAME("visit_"), type_name.ptr()));
        if (found != made->end()) {
            Py_DECREF(found->second.first);
            Py_DECREF(found->second.second);
        }
        (*made)[type] = {Py_NewRef(type_name.ptr()), Py_NewRef(text.ptr())};
        return text;
    }
    Foreign foreign;
    nb::object cls = kv::getattr(node, KV_NAME("__class__"));
    nb::object cls_name = kv::getattr(cls, KV_NAME("__name__"));
    return kv::check(PyUnicode_Concat(KV_NAME("visit_"), cls_name.ptr()));
}

// NodeVisitor.visit_Constant: a constant of a type that once had its own
// node class goes to the old visit_ method when there is one (the stock
// method then warns and calls it); otherwise to the generic visit.
nb::object visit_constant(nb::handle self, nb::handle node, nb::handle stock) {
    nb::object value = kv::getattr(node, KV_NAME("value"));
    PyObject *v = value.ptr();
    PyObject *old_name = nullptr;
    if (v == Py_None || PyBool_Check(v)) old_name = KV_NAME("visit_NameConstant");
    else if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyComplex_CheckExact(v))
        old_name = KV_NAME("visit_Num");
    else if (PyUnicode_CheckExact(v)) old_name = KV_NAME("visit_Str");
    else if (PyBytes_CheckExact(v)) old_name = KV_NAME("visit_Bytes");
    else if (v == Py_Ellipsis) old_name = KV_NAME("visit_Ellipsis");
    if (!old_name || kv::find_attr(self, old_name).is_valid()) {
        Foreign foreign;
        return nb::borrow(stock)(node);
    }
    return call_generic_visit(self, node);
}

// To the visit_ method named after the node's class, or to the generic visit.
nb::object dispatch(nb::handle self, nb::handle node) {
    nb::object name = visit_method_name(node);
    nb::object visitor = kv::find_attr(self, name.ptr());
    if (!visitor.is_valid()) return call_generic_visit(self, node);
    auto own = [&](PyObject *fn) { return kv::is_own_method_of(visitor, self, fn); };
    if (own(known.visit_name)) return visit_name(self, node);
    if (own(known.visit_attribute)) return visit_attribute(self, node);
    if (own(known.visit_import)) return visit_import(self, node, nb::str(""));
    if (own(known.visit_import_from)) return visit_import_from(self, node);
    if (own(known.stock_visit_constant)) return visit_constant(self, node, visitor);
    Foreign foreign;
    return visitor(node);
}

nb::object visit(nb::handle self, nb::handle node) {
    kv::RecursionLevel level(RECURSION_WHERE);
    try {
        return dispatch(self, node);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_wrapped(e);
    }
}

// An exact list that already holds exactly these items: assigning them to
// its whole slice would change nothing.
bool same_items(nb::handle list, nb::handle items) {
    if (!PyList_CheckExact(list.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (PyList_GET_SIZE(list.ptr()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list.ptr(), i) != PyList_GET_ITEM(items.ptr(), i)) return false;
    return true;
}

// NodeTransformer.generic_visit: visit every child node, replace it by what
// its visit returned, drop it for None, splice a returned sequence of nodes
// into a list.
nb::object generic_visit(nb::handle self, nb::handle node) {
    kv::RecursionLevel level(RECURSION_WHERE);
    poll_signals();
    PyObject *list_type = (PyObject *)&PyList_Type;
    nb::object fields = kv::check(PyObject_GetIter(kv::getattr(node, KV_NAME("_fields")).ptr()));
    while (PyObject *next = PyIter_Next(fields.ptr())) {
        nb::object field = nb::steal(next);
        nb::object old = kv::find_attr(node, field.ptr());
        if (!old.is_valid()) continue;
        if (kv::is_instance(old, list_type)) {
            nb::list fresh;
            nb::object items = kv::check(PyObject_GetIter(old.ptr()));
            while (PyObject *next_item = PyIter_Next(items.ptr())) {
                poll_signals();
                nb::object item = nb::steal(next_item);
                if (kv::is_instance(item, known.ast_node)) {
                    nb::object result = call_visit(self, item);
                    if (result.is_none()) continue;
                    if (!kv::is_instance(result, known.ast_node)) {
                        Foreign foreign;
                        fresh.attr("extend")(result);
                        continue;
                    }
                    item = result;
                }
                fresh.append(item);
            }
            if (PyErr_Occurred()) throw nb::python_error();
            if (!same_items(old, fresh)) {
                Foreign foreign;
                nb::object all = kv::check(PySlice_New(nullptr, nullptr, nullptr));
                kv::check_status(PyObject_SetItem(old.ptr(), all.ptr(), fresh.ptr()));
            }
        } else if (kv::is_instance(old, known.ast_node)) {
            nb::object result = call_visit(self, old);
            // Setting a field to what it holds frees nothing.
            std::optional<Foreign> foreign;
            if (!result.is(old)) foreign.emplace();
            if (result.is_none())
                kv::check_status(PyObject_DelAttr(node.ptr(), field.ptr()));
            else
                kv::check_status(PyObject_SetAttr(node.ptr(), field.ptr(), result.ptr()));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(node);
}

nb::object visit_import(nb::handle self, nb::handle node, nb::handle module) {
    nb::object aliases = kv::check(PyObject_GetIter(kv::getattr(node, KV_NAME("names")).ptr()));
    while (PyObject *next = PyIter_Next(aliases.ptr())) {
        poll_signals();
        nb::object alias = nb::steal(next);
        nb::object name = kv::getattr(alias, KV_NAME("name"));
        if (call_dis_allowed(self, name)) reject("Cannot import %s", name);
        nb::object path = kv::check(PyNumber_Add(module.ptr(), name.ptr()));
        if (call_dis_allowed_path(self, path)) reject("Cannot import %s", name);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(node);
}

nb::object visit_import_from(nb::handle self, nb::handle node) {
    nb::object module = kv::getattr(node, KV_NAME("module"));
    if (call_dis_allowed(self, module) || call_dis_allowed_path(self, module))
        reject("Cannot import %s", module);
    nb::object prefix = kv::check(PyNumber_Add(module.ptr(), nb::str(".").ptr()));
    return call(self, KV_NAME("visit_Import"), known.visit_import,
                [&] { return visit_import(self, node, prefix); }, node, prefix);
}

nb::object visit_name(nb::handle self, nb::handle node) {
    nb::object id = kv::getattr(node, KV_NAME("id"));
    if (call_dis_allowed_global(self, id)) reject("Cannot %s", id);
    return nb::borrow(node);
}

nb::object visit_attribute(nb::handle self, nb::handle node) {
    nb::object dump = kv::global(KV_NAME("ast")).attr("dump");
    nb::object pattern = kv::getattr(self, KV_NAME("DIS_ALLOWED_EXPR_PATTERN"));
    std::shared_ptr<const Names> names;
    if (kv::is_own(dump, known.stock_dump)) names = names_of(pattern);
    bool clean = names && known_clean(self, pattern, node);
    if (!clean) {
        LeafSearch::Outcome outcome = LeafSearch::give_up;
        nb::object name;
        if (names) {
            LeafSearch search{*names, {}};
            outcome = search.value(node);
            name = search.name;
        }
        if (outcome == LeafSearch::give_up) {
            Foreign foreign;
            nb::object found = pattern.attr("search")(dump(node));
            if (kv::truth(found)) {
                outcome = LeafSearch::found;
                name = found.attr("group")(1);
            }
        }
        if (outcome == LeafSearch::found) reject("Cannot get attr %s", name);
        clean = outcome == LeafSearch::none;
    }
    std::optional<CleanScope> scope;
    if (clean) scope.emplace(self, pattern);
    call_generic_visit(self, node);
    return nb::borrow(node);
}

// ----------------------------------------------------------- the module

nb::object ast_parse(nb::handle code, nb::handle safe_mode) {
    nb::object checker = kv::global(KV_NAME("transformer"));
    checker.attr("reset_dis")();
    if (PyUnicode_Check(safe_mode.ptr()))
        checker.attr("reduce_dis")(nb::borrow(safe_mode).attr("split")(","));
    nb::object tree = kv::global(KV_NAME("ast")).attr("parse")(code);
    return checker.attr("visit")(tree);
}

nb::object text_tuple(const char *const *names, size_t n) {
    nb::list items;
    for (size_t i = 0; i < n; ++i) items.append(nb::str(names[i]));
    return nb::tuple(items);
}

// A method of the class under `key`, kept for the identity tests above; a
// call from Python enters it through Entry.
template <auto F, typename... Extra>
kv::Entry own(PyObject *&slot, const char *key, const char *name, const kv::Params &params,
              const char *doc, const Extra &...extra) {
    std::string qualname = std::string("Transformer.") + name;
    nb::object fn = kv::signed_function(kv::method(name, &Entry<F>::call, extra...), MOD,
                                        qualname.c_str(), params, doc);
    slot = kv::keep(fn);
    return {key, fn};
}

using kv::arg;

void register_transformer(nb::module_ &m) {
    nb::object node_transformer = m.attr("ast").attr("NodeTransformer");
    known.ast_node = kv::keep(m.attr("ast").attr("AST"));
    known.stock_generic_visit =
        kv::keep(nb::object(node_transformer.attr("__dict__")["generic_visit"]));
    known.default_import = kv::keep(m.attr("DIS_ALLOWED_IMPORT"));
    known.default_global = kv::keep(m.attr("DIS_ALLOWED_GLOBAL"));
    known.stock_dump = kv::keep(m.attr("ast").attr("dump"));
    known.stock_visit_constant = kv::keep(
        nb::object(m.attr("ast").attr("NodeVisitor").attr("__dict__")["visit_Constant"]));
    known.pattern_type = kv::keep(m.attr("re").attr("Pattern"));
    known.standard_nodes = new std::unordered_set<PyTypeObject *>();
    nb::object ast_classes = nb::module_::import_("_ast");
    for (nb::handle value : nb::borrow<nb::dict>(ast_classes.attr("__dict__")).values())
        if (PyType_Check(value.ptr()) &&
            PyType_IsSubtype((PyTypeObject *)value.ptr(), (PyTypeObject *)known.ast_node))
            known.standard_nodes->insert((PyTypeObject *)kv::keep(value));
    nb::handle meta((PyObject *)Py_TYPE(node_transformer.ptr()));

    m.attr("Transformer") = kv::declare_class(
        meta, "Transformer", nb::make_tuple(node_transformer), MOD,
        "Checks a syntax tree against the deny lists in force; every visit returns its\n"
        "node, so a checked tree comes out unchanged. A refusal raises InputRejected.",
        {
            own<&init>(known.init, "__init__", "__init__", {{"self"}},
                       "A checker with the full deny lists in force."),
            own<&reset_dis_>(
                known.reset_dis_, "_reset_dis", "_reset_dis",
                {{"self"}, {"dis_import", kv::no_literal}, {"dis_global", kv::no_literal}},
                "_reset_dis(self, dis_import=DIS_ALLOWED_IMPORT, dis_global=DIS_ALLOWED_GLOBAL)\n\n"
                "Install the two deny lists and compile the patterns of the import list.",
                arg("dis_import") = nb::handle(known.default_import),
                arg("dis_global") = nb::handle(known.default_global)),
            own<&reset_dis>(known.reset_dis, "reset_dis", "reset_dis", {{"self"}},
                            "Restore the full deny lists when a reduction is in force."),
            own<&reduce_dis>(
                known.reduce_dis, "reduce_dis", "reduce_dis", {{"self"}, {"r_dis"}},
                "Allow the names of r_dis: the deny lists become the full ones less those\n"
                "names. A false r_dis changes nothing.",
                arg("r_dis")),
            own<&get_import_path>(
                known.get_import_path, "_Transformer__get_import_path", "__get_import_path",
                {{"self"}, {"name"}},
                "The local file of the dotted module path name (a package's __init__.py\n"
                "or a module's .py, relative to the working directory), or None.",
                arg("name")),
            own<&dis_allowed>(known.dis_allowed, "_Transformer__dis_allowed", "__dis_allowed",
                              {{"self"}, {"name"}},
                              "True when a component of the dotted module path is denied.",
                              arg("name")),
            own<&dis_allowed_path>(
                known.dis_allowed_path, "_Transformer__dis_allowed_path", "__dis_allowed_path",
                {{"self"}, {"name"}},
                "Check the local module file of name, if any, by the same rules; False.",
                arg("name")),
            own<&dis_allowed_global>(known.dis_allowed_global, "_Transformer__dis_allowed_global",
                                     "__dis_allowed_global", {{"self"}, {"name"}},
                                     "True when name is in either deny list in force.",
                                     arg("name")),
            own<&visit>(known.visit, "visit", "visit", {{"self"}, {"node"}},
                        "Visit node; any error below it is raised as InputRejected wrapping it.",
                        arg("node")),
            own<&visit_import>(known.visit_import, "visit_Import", "visit_Import",
                               {{"self"}, {"node"}, {"module", "''"}},
                               "Refuse denied or failing imports.",
                               arg("node"), arg("module") = nb::str("")),
            own<&visit_import_from>(known.visit_import_from, "visit_ImportFrom", "visit_ImportFrom",
                                    {{"self"}, {"node"}},
                                    "Refuse a denied or failing module, then each imported name.",
                                    arg("node")),
            own<&visit_name>(known.visit_name, "visit_Name", "visit_Name", {{"self"}, {"node"}},
                             "Refuse a denied global name.", arg("node")),
            own<&visit_attribute>(
                known.visit_attribute, "visit_Attribute", "visit_Attribute", {{"self"}, {"node"}},
                "Refuse an attribute expression whose dump quotes a denied import name,\n"
                "then check its children.",
                arg("node")),
        });
}

} // namespace

} // namespace korvat::utils::transformer

using namespace korvat::utils::transformer;

KV_MODULE(transformer, m) {
    m.doc() = MODULE_DOC;
    kv::bind_module(m, "os");
    kv::bind_module(m, "re");
    kv::bind_module(m, "ast");
    kv::bind_from(m, "IPython.core.error", {"InputRejected"});

    nb::object dis_import = text_tuple(DENIED_IMPORTS, std::size(DENIED_IMPORTS));
    nb::object dis_global = text_tuple(DENIED_GLOBALS, std::size(DENIED_GLOBALS));
    kv::declare(m, {
        kv::value("DIS_ALLOWED_IMPORT", dis_import),
        kv::value("DIS_ALLOWED_GLOBAL", dis_global),
        kv::value("DIS_ALLOWED_IMPORT_SET", kv::check(PySet_New(dis_import.ptr()))),
        kv::value("DIS_ALLOWED_GLOBAL_SET", kv::check(PySet_New(dis_global.ptr()))),
    });

    register_transformer(m);
    m.attr("transformer") = m.attr("Transformer")();
    m.attr("ast_parse") = kv::signed_function(
        kv::function("ast_parse", &ast_parse, arg("code"), arg("safe_mode") = true), MOD,
        "ast_parse", {{"code"}, {"safe_mode", "True"}},
        "Parse code and check its tree with the shared checker; return the tree.\n\n"
        "The full deny lists are in force, less the comma-separated names of\n"
        "safe_mode when it is a text. A refusal raises InputRejected, a syntax error\n"
        "of code SyntaxError.");

    // The checker an interactive shell may run over each input; absent for
    // inner users.
    m.attr("ipytransformer") = nb::none();
    nb::object environ = m.attr("os").attr("environ");
    if (kv::equal(environ.attr("get")("INNER_USER", "0"), nb::str("0"))) {
        nb::object checker = m.attr("Transformer")();
        m.attr("ipytransformer") = checker;
        nb::object allowed_apis = environ.attr("get")("ALLOWED_APIS");
        m.attr("allowed_apis") = allowed_apis;
        if (PyUnicode_Check(allowed_apis.ptr()) && kv::truth(allowed_apis))
            checker.attr("reduce_dis")(allowed_apis.attr("split")(","));
        else
            checker.attr("reduce_dis")(nb::none());
    }
}
