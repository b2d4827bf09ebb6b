// What the sources of korvat.utils.transformer share: transformer.cpp (the
// module body: the deny lists, the class Transformer's methods and their
// declaration table, the stock objects kept at initialisation) and
// transformer/attribute_search.cpp (attribute checks without a dump: the
// compiled expression patterns and the names they quote, the leaf search of
// an attribute expression, the clean-walk memo). What the checker does is
// said at the top of transformer.cpp.
#pragma once

#include "support/binding/kv.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvat::utils::transformer {

// The stock objects and this class's own methods the checker compares
// with, kept for the life of the process (kv::keep).
struct KnownObjects {
    PyObject *ast_node = nullptr;            // ast.AST
    PyObject *stock_generic_visit = nullptr; // ast.NodeTransformer.generic_visit
    PyObject *default_import = nullptr;      // the defaults of _reset_dis
    PyObject *default_global = nullptr;
    PyObject *stock_dump = nullptr;          // ast.dump
    PyObject *stock_visit_constant = nullptr; // ast.NodeVisitor.visit_Constant
    PyObject *pattern_type = nullptr;        // re.Pattern
    // The node classes of the interpreter's _ast module.
    std::unordered_set<PyTypeObject *> *standard_nodes = nullptr;
    // This class's own method objects, as placed in its namespace.
    PyObject *init = nullptr, *reset_dis_ = nullptr, *reset_dis = nullptr,
             *reduce_dis = nullptr, *get_import_path = nullptr, *dis_allowed = nullptr,
             *dis_allowed_path = nullptr, *dis_allowed_global = nullptr, *visit = nullptr,
             *visit_import = nullptr, *visit_import_from = nullptr, *visit_name = nullptr,
             *visit_attribute = nullptr;
};
// Defined in transformer.cpp, filled at initialisation.
extern KnownObjects known;

inline constexpr const char *RECURSION_WHERE = " while checking a syntax tree";

// ------------------------------------------------ code outside the checker
//
// A walk may reuse what it found earlier in the same walk (see "clean
// walks" below) only while nothing but the checker's own C++ has run since:
// an override, a callback or a replaced function may change the tree, the
// checker or its lists. `foreign_epoch` moves on whenever such code may
// run: around every call out of the checker, and at both ends of every call
// into it from Python. (Code the interpreter runs on its own between two
// steps of C++, a finalizer or a signal handler, is not counted.)
extern uint64_t foreign_epoch;   // defined in transformer.cpp

struct Foreign {
    Foreign() { ++foreign_epoch; }
    ~Foreign() { ++foreign_epoch; }
    Foreign(const Foreign &) = delete;
    Foreign &operator=(const Foreign &) = delete;
};

// Signals (Ctrl-C) are honoured inside long walks, as the interpreter
// honours them between bytecodes.
inline void poll_signals() {
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

// A few values derived from immutable objects (compiled patterns, tuples of
// texts), found by the object's identity, most recently used first. Both the
// key and the value are held and released together when an entry is dropped,
// so an address never stands for another object and nothing dropped stays
// alive. `V` owns what it holds (nb::object, a shared_ptr); an absent key
// answers an empty V.
template <typename V> class IdentityCache {
public:
    V find(PyObject *key) {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first.ptr() == key) {
                if (i) std::rotate(entries_.begin(), entries_.begin() + (long)i,
                                   entries_.begin() + (long)i + 1);
                return entries_.front().second;
            }
        return V();
    }
    V add(nb::handle key, V value) {
        entries_.insert(entries_.begin(), {nb::borrow(key), std::move(value)});
        V kept = entries_.front().second;
        if (entries_.size() > 16) {
            // Released once the cache is whole again.
            Entry dropped = std::move(entries_.back());
            entries_.pop_back();
        }
        return kept;
    }

private:
    using Entry = std::pair<nb::object, V>;
    std::vector<Entry> entries_;
};

// ------------------------------------------ attribute checks without a dump
// (transformer/attribute_search.cpp; how the search works is said there)

using Names = std::vector<std::string>;

// The plain names an expression pattern compiled by _reset_dis quotes, or
// null when the pattern is not one of those.
std::shared_ptr<const Names> names_of(nb::handle pattern);
// Note the names of an expression pattern _reset_dis compiled from `text`
// for the deny list `dis_import`, when they are all plain names.
void remember_names(nb::handle pattern, nb::handle text, nb::handle dis_import);

// The search of one expression's leaves for a quoted denied name.
struct LeafSearch {
    enum Outcome { none, found, give_up };
    const Names &names;
    nb::object name;   // the name found

    Outcome text(nb::handle leaf);
    Outcome node(nb::handle n);
    Outcome value(nb::handle v);
};

// ---------------------------------------------------------- clean walks
// (transformer/attribute_search.cpp)

struct CleanWalk {
    PyObject *self = nullptr, *pattern = nullptr; // held by the frame that made it
    uint64_t epoch = 0;
};

// The walk below a clean expression, for as long as its visit lasts.
class CleanScope {
public:
    CleanScope(nb::handle self, nb::handle pattern);
    ~CleanScope();
    CleanScope(const CleanScope &) = delete;
    CleanScope &operator=(const CleanScope &) = delete;

private:
    CleanWalk outer_;
};

// Whether node lies below an expression of the same checker and pattern
// found clean, with nothing but the checker's own C++ run since.
bool known_clean(nb::handle self, nb::handle pattern, nb::handle node);

} // namespace korvat::utils::transformer
