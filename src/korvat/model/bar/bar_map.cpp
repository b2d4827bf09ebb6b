// korvat.model.bar: BarMap, the bar dictionary of the universe (see bar.cpp).
#include "korvat/model/bar/bar.hpp"

namespace korvat::model::bar {

// ------------------------------------------------------------------ BarMap

// Raise `exc` after passing it through patch_user_exc.
[[noreturn]] void raise_user(nb::object exc) {
    kv::raise_object(kv::global(KV_NAME("patch_user_exc"))(exc));
}

nb::object universe() { return kv::current_env().attr("get_universe")(); }

using kv::call_method;

// Item access runs for every bar a strategy reads: the map's fields and the
// data proxy's operations are read with interned names and called through
// vectorcall, as Python code reads and calls them.
nb::object map_getitem(nb::handle self, nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        raise_user(nb::handle(PyExc_ValueError)(
            nb::str("invalid key {} (use order_book_id please)").format(key)));
    nb::object instrument =
        call_method(kv::getattr(self, KV_NAME("_data_proxy")), KV_NAME("instruments"), key);
    if (instrument.is_none())
        raise_user(nb::handle(PyExc_ValueError)(nb::str("invalid order book id or symbol: {}").format(key)));
    nb::object order_book_id = kv::getattr(instrument, KV_NAME("order_book_id"));
    nb::object cache = kv::getattr(self, KV_NAME("_cache"));
    nb::object cached = kv::find_item(cache, order_book_id);
    if (cached.is_valid()) return cached;

    nb::object bar;
    try {
        nb::object proxy = kv::getattr(self, KV_NAME("_data_proxy"));
        nb::object dt = kv::getattr(self, KV_NAME("_dt"));
        nb::object frequency = kv::getattr(self, KV_NAME("_frequency"));
        bar = call_method(proxy, KV_NAME("get_bar"), order_book_id, dt, frequency);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // As inside an `except` block: the logger sees the exception as the
        // one being handled, and the new error carries it as its context.
        nb::object caught = nb::borrow(e.value());
        kv::Handling handling(caught);
        kv::global(KV_NAME("system_log")).attr("exception")(caught);
        nb::object text = kv::global(KV_NAME("_"))(nb::str("id_or_symbols {} does not exist"))
                              .attr("format")(key);
        raise_user(nb::handle(PyExc_KeyError)(text));
    }
    if (bar.is_none())
        return nb::handle((PyObject *)hot.bar_type)(instrument, kv::global(KV_NAME("NANDict")),
                                                  kv::getattr(self, KV_NAME("_dt")));
    kv::check_status(PyObject_SetItem(cache.ptr(), order_book_id.ptr(), bar.ptr()));
    return bar;
}

PyObject *map_getitem_entry(PyObject *self, PyObject *key) {
    return kv::guard([&] { return map_getitem(self, key); });
}

PyMethodDef map_methods[] = {
    {"__getitem__", (PyCFunction)map_getitem_entry, METH_O,
     "__getitem__($self, key, /)\n--\n\nThe bar of the instrument named by key (an order_book_id "
     "or a symbol) at the map's time."},
    {nullptr, nullptr, 0, nullptr}};

// The lazy iterators of keys(), values() and items(): the universe is
// fetched when the first item is asked for.
struct UniverseIter {
    enum Mode { Keys, Values, Items };
    nb::object map;
    Mode mode;
    nb::object it;   // iterator over the universe once started
    bool done = false;

    UniverseIter(nb::object m, Mode md) : map(std::move(m)), mode(md) {}

    nb::object next() {
        // Own references for the call: the universe's iteration and the map's
        // item access run Python code, which may reach this iterator again.
        nb::object owner = map;
        if (done || !owner.is_valid()) throw nb::stop_iteration();
        if (!it.is_valid()) it = kv::check(PyObject_GetIter(universe().ptr()));
        nb::object source = it;
        PyObject *entry = PyIter_Next(source.ptr());
        if (!entry) {
            if (PyErr_Occurred()) throw nb::python_error();
            done = true;
            it.reset();
            throw nb::stop_iteration();
        }
        nb::object key = nb::steal(entry);
        if (mode == Keys) return key;
        nb::object value = kv::check(PyObject_GetItem(owner.ptr(), key.ptr()));
        if (mode == Values) return value;
        return nb::make_tuple(key, value);
    }

    // Collected with the map it holds when the two form a cycle.
    static constexpr auto fields() {
        return kv::fields(kv::held(&UniverseIter::map), kv::held(&UniverseIter::it));
    }
};

nb::object map_repr(nb::handle self) {
    nb::list keys = nb::borrow<nb::list>(kv::check(PySequence_List(self.attr("keys")().ptr())));
    nb::object first = kv::check(PyList_GetSlice(keys.ptr(), 0, 10));
    nb::object joined = nb::str(", ").attr("join")(first);
    nb::str more(nb::len(keys) > 10 ? " ..." : "");
    nb::object name = nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__");
    return nb::str("{}({})").format(name, joined + more);
}

void register_bar_map(nb::module_ &m) {
    nb::class_<UniverseIter>(m, "_UniverseIterator", nb::type_slots(kv::GcSlots<UniverseIter>::slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &UniverseIter::next);

    nb::object cls = kv::declare_class("BarMap", MOD, nullptr, {
        kv::def("__init__",
                [](nb::handle self, nb::handle data_proxy, nb::handle frequency) {
                    nb::setattr(self, "_dt", nb::none());
                    nb::setattr(self, "_data_proxy", data_proxy);
                    nb::setattr(self, "_frequency", frequency);
                    nb::setattr(self, "_cache", nb::dict());
                },
                nb::arg("data_proxy").none(), nb::arg("frequency").none()),
        kv::def("update_dt",
                [](nb::handle self, nb::handle dt) {
                    nb::setattr(self, "_dt", dt);
                    self.attr("_cache").attr("clear")();
                },
                nb::arg("dt").none()),
        kv::def("items", [](nb::object self) { return UniverseIter(std::move(self), UniverseIter::Items); }),
        kv::def("keys", [](nb::object self) { return UniverseIter(std::move(self), UniverseIter::Keys); }),
        kv::def("values", [](nb::object self) { return UniverseIter(std::move(self), UniverseIter::Values); }),
        kv::def("__contains__",
                [](nb::handle, nb::handle o) {
                    return kv::check_status(PySequence_Contains(universe().ptr(), o.ptr())) == 1;
                },
                nb::arg("o").none()),
        kv::def("__len__", [](nb::handle) {
            Py_ssize_t size = PyObject_Size(universe().ptr());
            if (size < 0) throw nb::python_error();
            return size;
        }),
        kv::c_methods(map_methods),
        kv::prop("dt", [](nb::handle self) { return self.attr("_dt"); }),
        kv::def("__repr__", &map_repr),
    });
    m.attr("BarMap") = cls;
}

} // namespace korvat::model::bar
