// korvat.utils.mapping_tools: merge of one nested mapping into another, in
// place, recursing where both sides hold a mapping under a key.
#include "support/binding/kv.hpp"

#include <vector>

namespace {

// One level of the merge: the items of a source still to be merged into
// its target.
struct Level {
    nb::object items;   // iterator over from_dict.items()
    nb::object target;
};

// The merge walks the nesting with its own stack, so a deep or cyclic
// mapping ends in RecursionError at the interpreter's recursion limit
// instead of exhausting the C stack.
nb::object deep_update(nb::handle from_dict, nb::handle to_dict) {
    nb::object mapping_abc = kv::global(KV_NAME("Mapping"));
    const size_t limit = static_cast<size_t>(Py_GetRecursionLimit());
    std::vector<Level> stack;
    auto push = [&](nb::handle source, nb::handle target) {
        if (stack.size() >= limit)
            kv::raise(PyExc_RecursionError, "maximum recursion depth exceeded in deep_update");
        nb::object items = source.attr("items")();
        stack.push_back(Level{kv::check(PyObject_GetIter(items.ptr())), nb::borrow(target)});
    };
    push(from_dict, to_dict);
    while (!stack.empty()) {
        // Held across the calls below, which may run code.
        nb::object items = stack.back().items, target = stack.back().target;
        PyObject *next = PyIter_Next(items.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            stack.pop_back();
            continue;
        }
        nb::object item = nb::steal(next);
        nb::object pair[2];   // key, value
        kv::unpack(item, pair, 2);
        nb::object keys = target.attr("keys")();
        int has = kv::check_status(PySequence_Contains(keys.ptr(), pair[0].ptr()));
        if (has && kv::is_instance(kv::check(PyObject_GetItem(target.ptr(), pair[0].ptr())), mapping_abc) &&
            kv::is_instance(pair[1], mapping_abc)) {
            push(pair[1], kv::check(PyObject_GetItem(target.ptr(), pair[0].ptr())));
        } else {
            kv::check_status(PyObject_SetItem(target.ptr(), pair[0].ptr(), pair[1].ptr()));
        }
    }
    return nb::none();
}

} // namespace

KV_MODULE(mapping_tools, m) {
    kv::bind_from(m, "collections.abc", {"Mapping"});
    kv::declare(m, {kv::module_fn(m, "deep_update", &deep_update, nb::arg("from_dict").none(),
                                  nb::arg("to_dict").none())});
}
