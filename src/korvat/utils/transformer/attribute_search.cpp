// korvat.utils.transformer: attribute checks without a dump (see
// transformer.cpp): the expression patterns _reset_dis compiles and the
// names they quote, the search of an attribute expression leaf by leaf, and
// the memo of the walk below an expression found clean.
#include "korvat/utils/transformer/transformer.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvat::utils::transformer {

// ------------------------------------------ attribute checks without a dump
//
// visit_Attribute searches the expression pattern in ast.dump(node). In that
// text a quote only ever stands inside the repr of a leaf value: class and
// field names and the punctuation between them hold none, and punctuation
// borders every repr. So a pattern of quoted plain names finds what the same
// search finds leaf by leaf, in the order the dump writes the leaves, and a
// quote at p matches exactly when the text up to the next quote is a name.
// When ast.dump is the interpreter's own, the pattern is one compiled here
// from plain names, and the subtree holds only the _ast module's node
// classes, exact lists and leaves of built-in scalar types, the search runs
// so in C++ on the leaves' reprs; anything else takes the dump and the
// pattern's own search.

namespace {

// Expression patterns compiled by _reset_dis and the names they quote.
IdentityCache<std::shared_ptr<const Names>> &known_patterns() {
    static auto *known = new IdentityCache<std::shared_ptr<const Names>>();
    return *known;
}

bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

} // namespace

std::shared_ptr<const Names> names_of(nb::handle pattern) {
    return known_patterns().find(pattern.ptr());
}

void remember_names(nb::handle pattern, nb::handle text, nb::handle dis_import) {
    if (!Py_IS_TYPE(pattern.ptr(), (PyTypeObject *)known.pattern_type)) return;
    if (!kv::equal(kv::getattr(pattern, KV_NAME("pattern")), text)) return;
    if (!PyTuple_CheckExact(dis_import.ptr()) && !PyList_CheckExact(dis_import.ptr())) return;
    auto names = std::make_shared<Names>();
    nb::object items = kv::check(PySequence_Tuple(dis_import.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        PyObject *item = PyTuple_GET_ITEM(items.ptr(), i);
        if (!PyUnicode_CheckExact(item)) return;
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (!utf8) {
            kv::clear_only({PyExc_UnicodeError});
            return;
        }
        if (!plain_name(std::string_view(utf8, (size_t)size))) return;
        names->emplace_back(utf8, (size_t)size);
    }
    if (!names_of(pattern)) known_patterns().add(pattern, std::move(names));
}

LeafSearch::Outcome LeafSearch::text(nb::handle leaf) {
    nb::object shown = kv::check(PyObject_Repr(leaf.ptr()));
    Py_ssize_t size = 0;
    const char *begin = PyUnicode_AsUTF8AndSize(shown.ptr(), &size);
    if (!begin) throw nb::python_error();
    const char *end = begin + size;
    const char *quote = (const char *)memchr(begin, '\'', (size_t)size);
    while (quote) {
        const char *next = (const char *)memchr(quote + 1, '\'', (size_t)(end - quote - 1));
        if (!next) break;
        std::string_view quoted(quote + 1, (size_t)(next - quote - 1));
        for (const std::string &n : names)
            if (quoted == n) {
                name = nb::str(n.data(), n.size());
                return found;
            }
        quote = next;
    }
    return none;
}

LeafSearch::Outcome LeafSearch::node(nb::handle n) {
    kv::RecursionLevel level(RECURSION_WHERE);
    poll_signals();
    nb::object fields = kv::getattr(n, KV_NAME("_fields"));
    if (!PyTuple_CheckExact(fields.ptr())) return give_up;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
        PyObject *field = PyTuple_GET_ITEM(fields.ptr(), i);
        if (!PyUnicode_CheckExact(field)) return give_up;
        nb::object v = kv::find_attr(n, field);
        if (!v.is_valid()) continue;
        Outcome r = value(v);
        if (r != none) return r;
    }
    return none;
}

LeafSearch::Outcome LeafSearch::value(nb::handle v) {
    PyObject *o = v.ptr();
    if (known.standard_nodes->count(Py_TYPE(o))) return node(v);
    if (PyList_CheckExact(o)) {
        // A list may hold itself, or lists nested past any C stack.
        kv::RecursionLevel level(RECURSION_WHERE);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            // A handler may change the list: its item is held first.
            poll_signals();
            Outcome r = value(item);
            if (r != none) return r;
        }
        return none;
    }
    if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o)) return text(v);
    if (o == Py_None || o == Py_Ellipsis || PyLong_CheckExact(o) || PyBool_Check(o) ||
        PyFloat_CheckExact(o) || PyComplex_CheckExact(o))
        return none;
    return give_up;
}

// ---------------------------------------------------------- clean walks
//
// When the search of an attribute expression finds no denied name, none of
// its leaves quotes one; an attribute expression below it holds a part of
// the same leaves, so its own search would find nothing either. So while the
// walk below goes on with the same checker and pattern, and nothing but the
// checker's own C++ has run since the search (the same foreign epoch), the
// expressions below skip their search: a chain of attributes over a long
// call is searched once, not once per level.
namespace {
thread_local CleanWalk clean_walk;
} // namespace

CleanScope::CleanScope(nb::handle self, nb::handle pattern) : outer_(clean_walk) {
    clean_walk = {self.ptr(), pattern.ptr(), foreign_epoch};
}

CleanScope::~CleanScope() { clean_walk = outer_; }

// Only a checker that reads its attributes the plain way: one with a
// __getattr__ or __getattribute__ of its own runs code at every read.
bool known_clean(nb::handle self, nb::handle pattern, nb::handle node) {
    return clean_walk.self == self.ptr() && clean_walk.pattern == pattern.ptr() &&
           clean_walk.epoch == foreign_epoch &&
           kv::reads_attributes_plainly(Py_TYPE(self.ptr())) &&
           known.standard_nodes->count(Py_TYPE(node.ptr()));
}

} // namespace korvat::utils::transformer
