// korvat.data.contract_vault: the instrument list of the bundle, the file
// instruments.pk, loaded once into a list of Instrument objects.
//
// Every record's order_book_id and type are texts (every query looks
// instruments up by them): a record whose id or type is missing or not a
// text is an error naming the file and the record's position. Two records
// of one id are both kept, in file order (the instrument queries then find
// the later one).
//
// The file comes from outside, so it is read with an unpickler that builds
// plain data only: dictionaries, lists, tuples, sets, texts, bytes, numbers,
// truth values, None, datetime.date / datetime.datetime values, and numpy
// numbers (a numpy scalar is rebuilt from its dtype and its bytes, under the
// module path of numpy 1 or numpy 2; one holding Python objects is
// refused). Any other global the file names (a class, a function) is
// refused before it is looked up, so loading the file can never run code it
// names; the refusal is an UnsafePickleError (a pickle.UnpicklingError)
// naming the file. The file is read only when it is a regular file (links
// followed) of at most 256 MiB. A record an Instrument cannot take is an
// error naming the file and the record's position.
#include "support/data/bundle.hpp"
#include "support/data/stored_table.hpp"
#include "support/binding/kv.hpp"

#include <datetime.h>

namespace {

const char *MOD = "korvat.data.contract_vault";

[[noreturn]] void refuse_file(nb::handle path, const std::string &what) {
    nb::object error = kv::global(KV_NAME("UnsafePickleError"));
    std::string message = "refused to load " + kv::bundle::describe(path) + ": it " + what +
                          ", and an instruments file may hold plain data only (dicts, lists, "
                          "tuples, sets, texts, numbers, None, dates and date-times, numpy numbers)";
    PyErr_SetObject(error.ptr(), nb::str(message.c_str()).ptr());
    throw nb::python_error();
}

[[noreturn]] void refuse(nb::handle unpickler, const std::string &what) {
    refuse_file(kv::getattr(unpickler, KV_NAME("_path")), what);
}

bool is(nb::handle text, const char *ascii) {
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// Pickle protocols 0 to 2 write bytes (a date's state among them) as a call
// of _codecs.encode(text, "latin1"); the file gets this stand-in for that
// call, which accepts nothing else.
nb::object latin1_bytes(nb::handle unpickler) {
    nb::object path = kv::getattr(unpickler, KV_NAME("_path"));
    return nb::cpp_function(
        [path](nb::handle text, nb::handle encoding) -> nb::object {
            if (!PyUnicode_CheckExact(text.ptr()) ||
                !(is(encoding, "latin1") || is(encoding, "latin-1")))
                refuse_file(path, "encodes bytes in a way plain data never does");
            return kv::check(PyUnicode_AsLatin1String(text.ptr()));
        },
        nb::name("encode"), nb::arg("text").none(), nb::arg("encoding").none());
}

// numpy's rebuilding of a scalar from its dtype and bytes (a numpy 1 or
// numpy 2 file names it under its own module), taking nothing but a dtype
// of plain values and bytes.
nb::object numpy_scalar(nb::handle unpickler) {
    nb::object path = kv::getattr(unpickler, KV_NAME("_path"));
    nb::object multiarray;
    try {
        multiarray = nb::module_::import_("numpy._core.multiarray");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        multiarray = nb::module_::import_("numpy.core.multiarray");
    }
    nb::object scalar = multiarray.attr("scalar");
    nb::object dtype_type = kv::import_attr("numpy", "dtype");
    return nb::cpp_function(
        [path, scalar, dtype_type](nb::handle dtype, nb::handle data) -> nb::object {
            if (!kv::check_status(PyObject_IsInstance(dtype.ptr(), dtype_type.ptr())) ||
                kv::truth(kv::getattr(dtype, KV_NAME("hasobject"))) || !PyBytes_CheckExact(data.ptr()))
                refuse_file(path, "rebuilds a numpy value other than a number from its bytes");
            return kv::check(PyObject_CallFunctionObjArgs(scalar.ptr(), dtype.ptr(), data.ptr(), nullptr));
        },
        nb::name("scalar"), nb::arg("dtype").none(), nb::arg("data").none());
}

// Only the two date types, the two set types, numpy's scalar and dtype (and
// the encoding of bytes) may be named by the file.
nb::object find_class(nb::handle self, nb::handle module, nb::handle name) {
    if (is(module, "datetime")) {
        if (is(name, "date")) return nb::borrow((PyObject *)PyDateTimeAPI->DateType);
        if (is(name, "datetime")) return nb::borrow((PyObject *)PyDateTimeAPI->DateTimeType);
    }
    if (is(module, "_codecs") && is(name, "encode")) return latin1_bytes(self);
    // Protocols 0 to 3 write sets as calls of their types; later ones build
    // them without naming anything.
    if (is(module, "builtins") || is(module, "__builtin__")) {
        if (is(name, "set")) return nb::borrow((PyObject *)&PySet_Type);
        if (is(name, "frozenset")) return nb::borrow((PyObject *)&PyFrozenSet_Type);
    }
    const bool multiarray = is(module, "numpy._core.multiarray") || is(module, "numpy.core.multiarray");
    if (multiarray && is(name, "scalar")) return numpy_scalar(self);
    if ((multiarray || is(module, "numpy")) && is(name, "dtype")) return kv::import_attr("numpy", "dtype");
    std::string global = kv::bundle::describe(module) + "." + kv::bundle::describe(name);
    refuse(self, "names the global " + global);
}

nb::object persistent_load(nb::handle self, nb::handle) {
    refuse(self, "refers to a persistent object");
}

// The largest instruments file read: a record takes well under a kilobyte.
constexpr std::uint64_t INSTRUMENTS_LIMIT = 256u << 20;

// Load the one object of the file at `f` (a regular file, else an error
// naming it at once), closing the file in every case.
nb::object load_plain(nb::handle f) {
    nb::object opened = kv::bundle::open_regular(f, INSTRUMENTS_LIMIT, "the instruments file");
    return kv::with_context(opened, [&](nb::handle file) {
        nb::object unpickler = kv::global(KV_NAME("_PlainDataUnpickler"))(file);
        kv::setattr(unpickler, KV_NAME("_path"), f);
        try {
            return unpickler.attr("load")();
        } catch (nb::python_error &e) {
            // The file's own fault (truncated, not a pickle): the error keeps
            // its type and gains the file's name.
            if (!e.matches(kv::global(KV_NAME("UnsafePickleError"))))
                kv::add_note(e, "while reading the instruments file " + kv::bundle::describe(f));
            throw;
        }
    });
}

// A record that is a dictionary holds its id and type as texts (the
// queries look instruments up by them and read the id's last characters),
// or ValueError naming the file and the record. Anything else is left to
// Instrument, which refuses what it cannot take.
void check_record(nb::handle record, Py_ssize_t position, const std::string &file) {
    if (!PyDict_Check(record.ptr())) return;
    for (PyObject *key : {KV_NAME("order_book_id"), KV_NAME("type")}) {
        nb::object value = kv::find_item(record, key);
        if (value.is_valid() && PyUnicode_Check(value.ptr())) continue;
        kv::raise(PyExc_ValueError,
                  file + ": record " + std::to_string(position) + " (counted from 0) " +
                      (value.is_valid() ? "holds the " + kv::bundle::describe(key) + " " +
                                              kv::bundle::describe(nb::repr(value)) + " (" +
                                              Py_TYPE(value.ptr())->tp_name + "), not a text"
                                        : "has no " + kv::bundle::describe(key)) +
                      ": every instrument's order_book_id and type are texts");
    }
}

void contract_init(nb::handle self, nb::handle f) {
    nb::object records = load_plain(f);
    nb::object instrument = kv::global(KV_NAME("Instrument"));
    nb::list instruments;
    const std::string file = kv::bundle::describe(f);
    nb::object it;
    try {
        it = kv::check(PyObject_GetIter(records.ptr()));
    } catch (nb::python_error &e) {
        kv::add_note(e, "the instruments file " + file + " holds no list of records");
        throw;
    }
    for (Py_ssize_t position = 0;; ++position) {
        nb::object record;
        try {
            PyObject *item = PyIter_Next(it.ptr());
            if (!item) {
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            record = nb::steal(item);
        } catch (nb::python_error &e) {
            kv::add_note(e, "while reading record " + std::to_string(position) + " (counted from 0) of the "
                            "instruments file " + file);
            throw;
        }
        check_record(record, position, file);
        try {
            instruments.append(instrument(record));
        } catch (nb::python_error &e) {
            kv::add_note(e, "while reading record " + std::to_string(position) + " (counted from 0) of the "
                            "instruments file " + file);
            throw;
        }
    }
    kv::setattr(self, KV_NAME("_instruments"), instruments);
}

nb::object get_all_instruments(nb::handle self) {
    return kv::getattr(self, KV_NAME("_instruments"));
}

void register_contract_vault(nb::module_ &m) {
    nb::object unpickling_error = kv::global(KV_NAME("pickle")).attr("UnpicklingError");
    nb::object unsafe = kv::make_class(kv::type_meta(), "UnsafePickleError", nb::make_tuple(unpickling_error),
                                       MOD, {},
                                       "An instruments file that names something other than "
                                       "plain data; refused before anything it names is loaded.");
    m.attr("UnsafePickleError") = unsafe;

    nb::object unpickler_base = kv::global(KV_NAME("pickle")).attr("Unpickler");
    m.attr("_PlainDataUnpickler") = kv::declare_class(
        kv::type_meta(), "_PlainDataUnpickler", nb::make_tuple(unpickler_base), MOD,
        "An unpickler that builds plain data only.", {
            kv::def("find_class", &find_class, nb::arg("module").none(), nb::arg("name").none()),
            kv::def("persistent_load", &persistent_load, nb::arg("pid").none()),
        });

    m.attr("ContractVault") = kv::declare_class("ContractVault", MOD,
        "The instruments of the bundle, one Instrument per record of instruments.pk.", {
        kv::def("__init__", &contract_init, nb::arg("f").none()),
        kv::def("get_all_instruments", &get_all_instruments,
                "The store's list of instruments, in file order (not a copy)."),
    });
}

} // namespace

KV_MODULE(contract_vault, m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
    kv::bind_module(m, "pickle");
    kv::bind_from(m, "korvat.model.instrument", {"Instrument"});
    register_contract_vault(m);
}
