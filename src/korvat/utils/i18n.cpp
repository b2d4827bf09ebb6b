// korvat.utils.i18n: translation of user-facing texts under one process-wide
// locale.
//
// `localization` holds the active translations object; `gettext(message)`
// (bound as `_` by the modules that translate) reads it at every call, so a
// later `set_locale` takes effect everywhere at once. Catalogues are the
// compiled message catalogues of the domain "messages", looked up by default
// in the directory "translations" beside this module.
#include "support/binding/kv.hpp"

namespace {

const char *MOD = "korvat.utils.i18n";

// The module's globals (NullTranslations, translation, system_log, to_utf8,
// localization) are read at call time, the way a Python module reads them,
// so a test or the host side that rebinds one is honoured.

nb::object identity_translation() { return kv::global(KV_NAME("NullTranslations"))(); }

void localization_init(nb::handle self, nb::handle trans) {
    nb::object value = trans.is_none() ? identity_translation() : nb::borrow(trans);
    nb::setattr(self, "trans", value);
}

bool contains(nb::handle container, PyObject *part) {
    return kv::check_status(PySequence_Contains(container.ptr(), part)) == 1;
}

void set_locale(nb::handle self, nb::handle locales_in, nb::handle trans_dir_in) {
    nb::object locales = nb::borrow(locales_in);

    nb::object first = nb::steal(PyObject_GetItem(locales.ptr(), nb::int_(0).ptr()));
    if (!first.is_valid()) throw nb::python_error();
    if (first.is_none()) {
        nb::setattr(self, "trans", identity_translation());
        return;
    }
    nb::object lowered = first.attr("lower")();
    if (contains(lowered, KV_NAME("en"))) {
        nb::setattr(self, "trans", identity_translation());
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
            nb::object path = kv::global(KV_NAME("os"));
            nb::object file = kv::global(KV_NAME("__file__"));
            nb::object here = path.attr("dirname")(path.attr("abspath")(file));
            trans_dir = path.attr("join")(here, "translations");
        }
        trans = kv::global(KV_NAME("translation"))(nb::arg("domain") = "messages",
                                                   nb::arg("localedir") = trans_dir,
                                                   nb::arg("languages") = locales);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = nb::borrow(e.value());
        kv::global(KV_NAME("system_log")).attr("debug")(error);
        trans = identity_translation();
    }
    nb::setattr(self, "trans", trans);
}

nb::object gettext(nb::handle message) {
    nb::object trans = kv::getattr(kv::global(KV_NAME("localization")), KV_NAME("trans"));
    nb::object text = kv::check(
        PyObject_CallMethodOneArg(trans.ptr(), KV_NAME("gettext"), message.ptr()));
    return kv::global(KV_NAME("to_utf8"))(text);
}

void bind_host_names(nb::module_ &m) {
    kv::bind_module(m, "os.path", "os");
    kv::bind_from(m, "gettext", {"NullTranslations", "translation"});
    kv::bind_from(m, "korvat.utils.logger", {"system_log"});
    kv::bind_from(m, "korvat.utils.compat_tools", {"to_utf8"});
}

void register_localization(nb::module_ &m) {
    nb::object Localization = kv::declare_class("Localization", MOD,
        "The process-wide translations: `trans` is the active translations object.", {
        kv::def("__init__", &localization_init, nb::arg("trans").none() = nb::none()),
        kv::def("set_locale", &set_locale, nb::arg("locales").none(),
                nb::arg("trans_dir").none() = nb::none(),
                "Choose the translations for `locales` (locale names in order of\n"
                "preference) from the catalogues under `trans_dir` (default: the\n"
                "'translations' directory beside this module)."),
    });
    kv::declare(m, {kv::value("Localization", Localization),
                    kv::value("localization", Localization())});
    kv::declare(m, {kv::module_fn(m, "gettext", &gettext, nb::arg("message").none(),
                                  "Translate `message` through the process-wide "
                                  "`localization`.")});
}

} // namespace

KV_MODULE(i18n, m) {
    bind_host_names(m);
    register_localization(m);
}
