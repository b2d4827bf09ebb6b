// korvat.utils.mapping_tools: merge of one nested mapping into another, in
// place, recursing where both sides hold a mapping under a key.
#include "support/kv.hpp"

#include <vector>

namespace {

const char *MOD = "korvat.utils.mapping_tools";

bool is_mapping(nb::handle obj, nb::handle mapping_abc) {
    int r = PyObject_IsInstance(obj.ptr(), mapping_abc.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `key, value = item`
void unpack_pair(nb::handle item, nb::object &key, nb::object &value) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
        key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        return;
    }
    nb::object it = kv::check(PyObject_GetIter(item.ptr()));
    nb::object parts[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            kv::raise(PyExc_ValueError,
                      "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        parts[i] = nb::steal(next);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        kv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    key = parts[0];
    value = parts[1];
}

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
    nb::object mapping_abc = nb::module_::import_(MOD).attr("Mapping");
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
        PyObject *next = PyIter_Next(stack.back().items.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            stack.pop_back();
            continue;
        }
        nb::object item = nb::steal(next);
        nb::object key, value;
        unpack_pair(item, key, value);
        nb::object target = stack.back().target;
        nb::object keys = target.attr("keys")();
        int has = PySequence_Contains(keys.ptr(), key.ptr());
        if (has < 0) throw nb::python_error();
        if (has && is_mapping(kv::check(PyObject_GetItem(target.ptr(), key.ptr())), mapping_abc) &&
            is_mapping(value, mapping_abc)) {
            push(value, kv::check(PyObject_GetItem(target.ptr(), key.ptr())));
        } else if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) {
            throw nb::python_error();
        }
    }
    return nb::none();
}

} // namespace

NB_MODULE(mapping_tools, m) {
    m.attr("Mapping") = kv::import_attr("collections.abc", "Mapping");
    m.def("deep_update", &deep_update, nb::arg("from_dict").none(), nb::arg("to_dict").none());
}
