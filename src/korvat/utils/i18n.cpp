// korvat.utils.i18n: translation of user-facing texts under one process-wide
// locale.
//
// `localization` holds the active translations object; `gettext(message)`
// (bound as `_` by the modules that translate) reads it at every call, so a
// later `set_locale` takes effect everywhere at once. Catalogues are the
// compiled message catalogues of the domain "messages", looked up by default
// in the directory "translations" beside this module.
#include "support/kv.hpp"

namespace {

const char *MOD = "korvat.utils.i18n";

// The module as it stands in sys.modules: its attributes are read at call
// time, the way a Python module reads its globals.
nb::object this_module() { return kv::loaded_module(KV_NAME("korvat.utils.i18n")); }

nb::object identity_translation(nb::handle module) {
    return module.attr("NullTranslations")();
}

void localization_init(nb::handle self, nb::handle trans) {
    nb::object value = trans.is_none() ? identity_translation(this_module()) : nb::borrow(trans);
    nb::setattr(self, "trans", value);
}

bool contains(nb::handle container, PyObject *part) {
    int r = PySequence_Contains(container.ptr(), part);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void set_locale(nb::handle self, nb::handle locales_in, nb::handle trans_dir_in) {
    nb::object module = this_module();
    nb::object locales = nb::borrow(locales_in);

    nb::object first = nb::steal(PyObject_GetItem(locales.ptr(), nb::int_(0).ptr()));
    if (!first.is_valid()) throw nb::python_error();
    if (first.is_none()) {
        nb::setattr(self, "trans", identity_translation(module));
        return;
    }
    nb::object lowered = first.attr("lower")();
    if (contains(lowered, KV_NAME("en"))) {
        nb::setattr(self, "trans", identity_translation(module));
        return;
    }
    if (contains(lowered, KV_NAME("cn"))) {
        nb::list only;
        only.append(nb::str("zh_Hans_CN"));
        locales = only;
    }

    nb::object trans;
    try {
        nb::object trans_dir = nb::borrow(trans_dir_in);
        if (trans_dir.is_none()) {
            nb::object path = module.attr("os");
            nb::object here = path.attr("dirname")(path.attr("abspath")(module.attr("__file__")));
            trans_dir = path.attr("join")(here, "translations");
        }
        trans = module.attr("translation")(nb::arg("domain") = "messages",
                                           nb::arg("localedir") = trans_dir,
                                           nb::arg("languages") = locales);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = nb::borrow(e.value());
        module.attr("system_log").attr("debug")(error);
        trans = identity_translation(module);
    }
    nb::setattr(self, "trans", trans);
}

nb::object gettext(nb::handle message) {
    nb::object module = this_module();
    nb::object trans = module.attr(KV_NAME("localization")).attr(KV_NAME("trans"));
    nb::object text = nb::steal(
        PyObject_CallMethodOneArg(trans.ptr(), KV_NAME("gettext"), message.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return module.attr(KV_NAME("to_utf8"))(text);
}

} // namespace

NB_MODULE(i18n, m) {
    m.attr("os") = nb::module_::import_("os.path");
    m.attr("NullTranslations") = kv::import_attr("gettext", "NullTranslations");
    m.attr("translation") = kv::import_attr("gettext", "translation");
    m.attr("system_log") = kv::import_attr("korvat.utils.logger", "system_log");
    m.attr("to_utf8") = kv::import_attr("korvat.utils.compat_tools", "to_utf8");

    nb::object object_type = nb::borrow((PyObject *)&PyBaseObject_Type);
    nb::object type_type = nb::borrow((PyObject *)&PyType_Type);
    nb::object Localization = kv::make_class(
        type_type, "Localization", nb::make_tuple(object_type), MOD,
        [](nb::object &ns) {
            ns["__init__"] = kv::method("__init__", &localization_init,
                                        nb::arg("trans").none() = nb::none());
            ns["set_locale"] = kv::method(
                "set_locale", &set_locale, nb::arg("locales").none(), nb::arg("trans_dir").none() = nb::none(),
                "Choose the translations for `locales` (locale names in order of\n"
                "preference) from the catalogues under `trans_dir` (default: the\n"
                "'translations' directory beside this module).");
        },
        "The process-wide translations: `trans` is the active translations object.");
    m.attr("Localization") = Localization;
    m.attr("localization") = Localization();

    m.def("gettext", &gettext, nb::arg("message").none(),
          "Translate `message` through the process-wide `localization`.");
}
