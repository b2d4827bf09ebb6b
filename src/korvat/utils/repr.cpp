// korvat.utils.repr: text forms of model objects built from what they expose
// (their public properties, their slots or their instance dictionary).
//
// Two class-level protocol names shape the property form:
//   __abandon_properties__  deprecated property names left out of the form
//   __simple_object__       method of a value; its result replaces the value
// and a property named `positions` shows the list of its mapping's keys.
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.utils.repr";

using kv::check;

bool is_property(nb::handle value) {
    return kv::is_instance(value, (PyObject *)&PyProperty_Type);
}

// The names of the class' own namespace in definition order (a snapshot, so
// a getter that touches the class cannot upset the walk).
nb::list own_names(nb::handle cls) {
    nb::object ns = check(PyObject_GetAttrString(cls.ptr(), "__dict__"));
    return nb::borrow<nb::list>(check(PySequence_List(ns.ptr())));
}

// `getattr(cls, "__abandon_properties__", [])`: only an attribute error
// counts as "no list".
nb::object abandon_list(nb::handle cls) {
    nb::object list = kv::find_attr(cls, KV_NAME("__abandon_properties__"));
    return list.is_valid() ? list : nb::list();
}

// The plain form of a value: `value.__simple_object__()` when the value
// offers it (an attribute error reading it means it does not), else the
// value itself.
nb::object simple_form(nb::object value) {
    nb::object method = kv::find_attr(value, KV_NAME("__simple_object__"));
    if (!method.is_valid()) return value;
    return check(PyObject_CallNoArgs(method.ptr()));
}

nb::dict properties(nb::handle inst) {
    nb::dict result;
    nb::object mro = inst.attr("__class__").attr("mro")();
    PyObject *positions = KV_NAME("positions");
    for (nb::handle cls : mro) {
        nb::object abandon = abandon_list(cls);
        for (nb::handle name : own_names(cls)) {
            nb::object on_class = check(PyObject_GetAttr(cls.ptr(), name.ptr()));
            if (!is_property(on_class)) continue;
            if (kv::is_private_name(name)) continue;
            if (kv::check_status(PySequence_Contains(abandon.ptr(), name.ptr()))) continue;
            nb::object value = check(PyObject_GetAttr(inst.ptr(), name.ptr()));
            if (PyUnicode_Check(name.ptr()) &&
                PyUnicode_Compare(name.ptr(), positions) == 0)
                value = check(PySequence_List(value.attr("keys")().ptr()));
            value = simple_form(std::move(value));
            if (PyDict_SetItem(result.ptr(), name.ptr(), value.ptr()) < 0)
                throw nb::python_error();
        }
    }
    return result;
}

nb::dict slots(nb::handle inst) {
    nb::dict result;
    nb::object names = inst.attr("__slots__");
    for (nb::handle name : names) {
        nb::object value = check(PyObject_GetAttr(inst.ptr(), name.ptr()));
        if (PyDict_SetItem(result.ptr(), name.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    }
    return result;
}

nb::dict public_attributes(nb::handle inst) {
    nb::dict result;
    nb::object items = inst.attr("__dict__").attr("items")();
    for (nb::handle item : items) {
        nb::object key = item[0];
        if (kv::is_private_name(key)) continue;
        if (PyDict_SetItem(result.ptr(), key.ptr(), nb::object(item[1]).ptr()) < 0)
            throw nb::python_error();
    }
    return result;
}

// "ClassName({...})"
nb::str text_form(nb::handle inst, nb::handle dict) {
    nb::object name = inst.attr("__class__").attr("__name__");
    return nb::steal<nb::str>(check(PyUnicode_FromFormat("%S(%R)", name.ptr(), dict.ptr())).release());
}

// Iterator over the names of a class' own properties, read lazily like a
// generator: each name's class attribute is looked up when it is reached.
struct PropertyNames {
    nb::object cls;
    nb::list names;
    size_t next = 0;

    nb::object step() {
        while (names.is_valid() && next < nb::len(names)) {
            nb::object name = names[next++];
            nb::object value = check(PyObject_GetAttr(cls.ptr(), name.ptr()));
            if (is_property(value)) return name;
        }
        throw nb::stop_iteration();
    }

    // It takes part in garbage collection: it holds the class, and a class
    // reaches its module's globals, where the iterator may be kept.
    static constexpr auto fields() {
        return kv::fields(kv::held(&PropertyNames::cls), kv::held(&PropertyNames::names));
    }
};

// A module function that also binds as a method, like a Python function,
// so that a class can say `__repr__ = property_repr`.
template <typename F> kv::Entry binding(const char *name, const char *param, F &&f, const char *doc) {
    nb::object impl =
        nb::cpp_function(std::forward<F>(f), nb::name(name), nb::arg(param).none(), doc);
    return {name, kv::signed_function(impl, MOD, name, {{param}}, doc)};
}

void register_text_forms(nb::module_ &m) {
    kv::declare(m, {
        binding("property_repr", "inst",
                [](nb::handle inst) { return text_form(inst, properties(inst)); },
                "The class name and the dictionary of the object's public properties."),
        binding("slots_repr", "inst", [](nb::handle inst) { return text_form(inst, slots(inst)); },
                "The class name and the dictionary of the object's slots."),
        binding("dict_repr", "inst",
                [](nb::handle inst) { return text_form(inst, public_attributes(inst)); },
                "The class name and the object's own attributes not beginning with '_'."),
        binding("properties", "inst", &properties,
                "Dictionary of the public properties of the object's class and its bases,\n"
                "without the names listed in __abandon_properties__."),
        binding("slots", "inst", &slots, "Dictionary of the names in the object's __slots__."),
    });
}

void register_property_names(nb::module_ &m) {
    nb::class_<PropertyNames>(m, "_PropertyNames",
                              nb::type_slots(kv::GcSlots<PropertyNames>::slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &PropertyNames::step);
    kv::declare(m, {
        binding("iter_properties_of_class", "cls",
                [](nb::handle cls) { return PropertyNames{nb::borrow(cls), own_names(cls)}; },
                "Iterate over the names of the properties defined in the class' own namespace."),
    });
}

} // namespace

KV_MODULE(repr, m) {
    kv::bind_module(m, "six");
    register_text_forms(m);
    register_property_names(m);
}
