// korvat.utils.wire_codec: JSON text of dictionaries that hold date-times,
// dates and members of korvat's enumerations.
//
// Values JSON cannot hold are written as marker objects
//   {"__datetime__": true, "as_str": "YYYYMMDDTHH:MM:SS.ffffff"}
//   {"__date__": true, "as_str": "YYYYMMDD"}
//   {"__enum__": true, "as_str": "ENUM_CLASS.MEMBER"}
// and turned back into values while the text is read. Reading an enumeration
// marker only ever yields a member of an enumeration of korvat.const.
#include "support/binding/kv.hpp"

#include <cstdio>

namespace {

const char *DATETIME_FORMAT = "%Y%m%dT%H:%M:%S.%f";
const char *DATE_FORMAT = "%Y%m%d";

// The module's globals (json, datetime, const, custom_encode, custom_decode)
// are read at call time, the way a Python module reads them.

// The named calendar fields of `d` as integers; false when `d` does not
// report one of them as an integer (pandas' NaT reports NaN).
template <size_t N>
bool read_fields(nb::handle d, const char *const (&names)[N], long (&out)[N]) {
    for (size_t i = 0; i < N; ++i) {
        nb::object v = d.attr(names[i]);
        if (!PyLong_Check(v.ptr())) return false;
        out[i] = PyLong_AsLong(v.ptr());
        if (out[i] == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    return true;
}

// A value without integer fields is formatted by its own strftime, which
// reports why it cannot be written (NaT: "NaTType does not support strftime").
nb::str own_strftime(nb::handle d, const char *format) {
    return nb::str(d.attr("strftime")(format));
}

// Calendar fields with a zero-padded four-digit year, so that early dates
// (datetime.min included) read back through the "%Y" of the parser.
nb::str format_date(nb::handle d) {
    static const char *const names[] = {"year", "month", "day"};
    long f[3];
    if (!read_fields(d, names, f)) return own_strftime(d, DATE_FORMAT);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04ld%02ld%02ld", f[0], f[1], f[2]);
    return nb::str(buf);
}

nb::str format_datetime(nb::handle dt) {
    static const char *const names[] = {"year", "month", "day", "hour", "minute", "second",
                                        "microsecond"};
    long f[7];
    if (!read_fields(dt, names, f)) return own_strftime(dt, DATETIME_FORMAT);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04ld%02ld%02ldT%02ld:%02ld:%02ld.%06ld", f[0], f[1], f[2],
                  f[3], f[4], f[5], f[6]);
    return nb::str(buf);
}

nb::dict marker(const char *key, nb::handle text) {
    nb::dict d;
    d[key] = true;
    d["as_str"] = text;
    return d;
}

nb::object custom_encode(nb::handle obj) {
    nb::object dt = kv::global(KV_NAME("datetime"));
    if (kv::is_instance(obj, dt.attr("datetime")))
        return marker("__datetime__", format_datetime(obj));
    if (kv::is_instance(obj, dt.attr("date"))) return marker("__date__", format_date(obj));
    if (kv::is_instance(obj, kv::global(KV_NAME("const")).attr("CustomEnum")))
        return marker("__enum__", nb::str(obj));
    nb::object type = nb::borrow((PyObject *)Py_TYPE(obj.ptr()));
    kv::raise(PyExc_TypeError,
              nb::str("Unserializable object {} of type {}").format(obj, type).c_str());
}

bool has_key(nb::handle obj, PyObject *key) {
    return kv::check_status(PySequence_Contains(obj.ptr(), key)) == 1;
}

// The member that "ENUM_CLASS.MEMBER" names among the enumerations of
// korvat.const. Only a real member of a CustomEnum enumeration defined there
// is returned; any other path is refused like a missing member.
nb::object find_member(nb::handle text) {
    nb::object parts = text.attr("split")(".");
    if (nb::len(parts) != 2)
        kv::raise(PyExc_ValueError,
                  nb::str("enumeration member text {!r} is not of the form "
                          "'ENUM.MEMBER'").format(text).c_str());
    nb::object class_name = parts[0], member_name = parts[1];
    nb::object const_module = kv::global(KV_NAME("const"));
    nb::object custom_enum = const_module.attr("CustomEnum");

    nb::object cls = kv::find_attr(const_module, class_name.ptr());
    bool is_enum = cls.is_valid() && PyType_Check(cls.ptr()) &&
                   kv::check_status(PyObject_IsSubclass(cls.ptr(), custom_enum.ptr())) == 1;
    if (!is_enum)
        kv::raise(PyExc_AttributeError,
                  nb::str("korvat.const has no enumeration named {!r}").format(class_name).c_str());

    nb::object members = cls.attr("__members__");
    nb::object member = kv::find_item(members, member_name);
    if (!member.is_valid())
        kv::raise(PyExc_AttributeError, nb::str("korvat.const.{} has no member {!r}")
                                            .format(class_name, member_name)
                                            .c_str());
    return member;
}

nb::object custom_decode(nb::handle obj) {
    nb::object datetime = kv::global(KV_NAME("datetime")).attr("datetime");
    if (has_key(obj, KV_NAME("__datetime__")))
        return datetime.attr("strptime")(obj["as_str"], DATETIME_FORMAT);
    if (has_key(obj, KV_NAME("__date__")))
        return datetime.attr("strptime")(obj["as_str"], DATE_FORMAT).attr("date")();
    if (has_key(obj, KV_NAME("__enum__"))) return find_member(obj["as_str"]);
    return nb::borrow(obj);
}

nb::object convert_dict_to_json(nb::handle dict_obj) {
    return kv::global(KV_NAME("json"))
        .attr("dumps")(dict_obj, nb::arg("default") = kv::global(KV_NAME("custom_encode")));
}

nb::object convert_json_to_dict(nb::handle json_str) {
    return kv::global(KV_NAME("json"))
        .attr("loads")(json_str, nb::arg("object_hook") = kv::global(KV_NAME("custom_decode")));
}

} // namespace

KV_MODULE(wire_codec, m) {
    kv::bind_module(m, "simplejson", "json");
    kv::bind_module(m, "datetime");
    kv::bind_module(m, "korvat.const", "const");
    kv::declare(m, {
        kv::module_fn(m, "convert_dict_to_json", &convert_dict_to_json,
                      nb::arg("dict_obj").none(),
                      "JSON text of `dict_obj`; date-times, dates and enumeration members of\n"
                      "korvat.const are written as marker objects."),
        kv::module_fn(m, "convert_json_to_dict", &convert_json_to_dict,
                      nb::arg("json_str").none(),
                      "The value read from JSON text, with marker objects turned back into\n"
                      "date-times, dates and enumeration members."),
        kv::module_fn(m, "custom_encode", &custom_encode, nb::arg("obj").none(),
                      "The marker object for a date-time, a date or a CustomEnum member;\n"
                      "TypeError for anything else."),
        kv::module_fn(m, "custom_decode", &custom_decode, nb::arg("obj").none(),
                      "The value a marker object stands for, or the object itself."),
    });
}
