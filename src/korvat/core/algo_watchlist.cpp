// korvat.core.algo_watchlist: the strategy's universe, the set of
// order_book_ids it subscribes to.
//
// The watchlist owns its set: `update` installs a new set it builds itself,
// `get` hands out copies, and the after-trading clean-up removes de-listed
// members from the current set in place. Every change is announced with one
// POST_UNIVERSE_CHANGED event whose `universe` is the set itself.
//
// The persisted state is the UTF-8 JSON array of the members in ascending
// order, byte for byte what json.dumps writes with its default settings; a
// set of plain texts is written here directly, anything else through json.
#include "support/binding/kv.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char *MOD = "korvat.core.algo_watchlist";

using kv::check;

nb::object members(nb::handle self) { return kv::getattr(self, KV_NAME("_set")); }

void publish_change(nb::handle self, nb::handle env) {
    nb::object event_type = kv::getattr(kv::global(KV_NAME("EVENT")), KV_NAME("POST_UNIVERSE_CHANGED"));
    nb::object event =
        kv::global(KV_NAME("Event"))(event_type, nb::arg("universe") = members(self));
    kv::getattr(env, KV_NAME("event_bus")).attr("publish_event")(event);
}

// ------------------------------------------------------------ JSON state

// Append `text` as json.dumps writes a string with ensure_ascii: the short
// escapes, \u00XX for the other control characters and DEL, \uXXXX (in
// surrogate pairs above U+FFFF) for everything outside printable ASCII.
void append_json_string(std::string &out, PyObject *text) {
    static const char HEX[] = "0123456789abcdef";
    auto unit = [&](Py_UCS4 u) {
        out += "\\u";
        out += HEX[(u >> 12) & 0xf];
        out += HEX[(u >> 8) & 0xf];
        out += HEX[(u >> 4) & 0xf];
        out += HEX[u & 0xf];
    };
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    out += '"';
    if (PyUnicode_IS_ASCII(text)) {
        // The common case, an order_book_id: printable ASCII copied as it is.
        const char *ascii = (const char *)data;
        if (std::all_of(ascii, ascii + n,
                        [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; })) {
            out.append(ascii, (size_t)n);
            out += '"';
            return;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        if (c >= ' ' && c <= '~') {
            out += (char)c;
        } else if (c >= 0x10000) {
            Py_UCS4 v = c - 0x10000;
            unit(0xd800 | ((v >> 10) & 0x3ff));
            unit(0xdc00 | (v & 0x3ff));
        } else {
            unit(c);
        }
    }
    out += '"';
}

// The members of an exact set when every one is an exact text, sorted by
// code points as `sorted` orders texts; false when the set holds anything
// else. Nothing here runs Python code: exact texts hash and compare in C.
bool sorted_texts(PyObject *set, std::vector<nb::object> &out) {
    if (!PySet_CheckExact(set)) return false;
    nb::object it = check(PyObject_GetIter(set));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object member = nb::steal(item);
        if (!PyUnicode_CheckExact(member.ptr())) return false;
        out.push_back(std::move(member));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    bool one_byte = std::all_of(out.begin(), out.end(), [](const nb::object &t) {
        return PyUnicode_KIND(t.ptr()) == PyUnicode_1BYTE_KIND;
    });
    if (one_byte) {
        // Latin-1 texts: code point order is the order of their bytes.
        auto bytes = [](const nb::object &t) {
            return std::string_view((const char *)PyUnicode_1BYTE_DATA(t.ptr()),
                                    (size_t)PyUnicode_GET_LENGTH(t.ptr()));
        };
        std::sort(out.begin(), out.end(), [&](const nb::object &a, const nb::object &b) {
            return bytes(a) < bytes(b);
        });
    } else {
        std::sort(out.begin(), out.end(), [](const nb::object &a, const nb::object &b) {
            return PyUnicode_Compare(a.ptr(), b.ptr()) < 0;
        });
    }
    return true;
}

nb::object watchlist_get_state(nb::handle self) {
    nb::object set = members(self);
    std::vector<nb::object> texts;
    if (sorted_texts(set.ptr(), texts)) {
        std::string json = "[";
        size_t length = 2;
        for (const nb::object &t : texts) length += (size_t)PyUnicode_GET_LENGTH(t.ptr()) + 4;
        json.reserve(length);
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i) json += ", ";
            append_json_string(json, texts[i].ptr());
        }
        json += ']';
        return check(PyBytes_FromStringAndSize(json.data(), (Py_ssize_t)json.size()));
    }
    nb::object sorted = check(PySequence_List(set.ptr()));
    kv::check_status(PyList_Sort(sorted.ptr()));
    nb::object text = kv::global(KV_NAME("json")).attr("dumps")(sorted);
    return check(PyUnicode_AsUTF8String(text.ptr()));
}

void watchlist_set_state(nb::handle self, nb::handle state) {
    nb::object text = kv::state_text(state, "universe");
    nb::object restored = kv::global(KV_NAME("json")).attr("loads")(text);
    // What get_state writes: an array of order_book_id texts. Anything else
    // would install a universe nobody subscribed to (the keys of an object,
    // the characters of a text), so it is refused before the set changes.
    bool ok = PyList_CheckExact(restored.ptr());
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(restored.ptr()); ++i)
        ok = PyUnicode_Check(PyList_GET_ITEM(restored.ptr(), i));
    if (!ok)
        kv::raise(PyExc_ValueError,
                  "a universe state is a JSON array of order_book_id texts, got " +
                      std::string(nb::repr(restored).c_str()).substr(0, 200));
    self.attr("update")(restored);
}

// --------------------------------------------------------------- updates

void watchlist_init(nb::handle self) {
    kv::setattr(self, KV_NAME("_set"), check(PySet_New(nullptr)));
    nb::object bus = kv::getattr(kv::current_env(), KV_NAME("event_bus"));
    nb::object after_trading = kv::getattr(kv::global(KV_NAME("EVENT")), KV_NAME("AFTER_TRADING"));
    bus.attr("prepend_listener")(after_trading, kv::getattr(self, KV_NAME("_clear_de_listed")));
}

void watchlist_update(nb::handle self, nb::handle universe) {
    nb::object source = nb::borrow(universe);
    if (PyUnicode_Check(universe.ptr())) {
        source = nb::make_tuple(universe);
    } else {
        int lone = PyObject_IsInstance(universe.ptr(), kv::global(KV_NAME("Instrument")).ptr());
        kv::check_status(lone);
        if (lone) source = nb::make_tuple(kv::getattr(universe, KV_NAME("order_book_id")));
    }
    nb::object fresh = check(PySet_New(source.ptr()));
    nb::object current = members(self);
    int changed = PyObject_RichCompareBool(fresh.ptr(), current.ptr(), Py_NE);
    if (kv::check_status(changed) == 0) return;
    kv::setattr(self, KV_NAME("_set"), fresh);
    publish_change(self, kv::current_env());
}

nb::object watchlist_get(nb::handle self) {
    nb::object set = members(self);
    if (PySet_CheckExact(set.ptr())) return check(PySet_New(set.ptr()));
    return kv::global(KV_NAME("copy")).attr("copy")(set);
}

// After trading: remove the members whose de-listing date is on or before
// the trading day. A member the data proxy knows no instrument for is left
// alone (a listener that raised here would stop every later listener of the
// event).
void watchlist_clear_de_listed(nb::handle self, nb::handle /*event*/) {
    nb::object env = kv::current_env();
    nb::object de_listed = check(PySet_New(nullptr));
    // The set's own iterator: it holds the set and raises RuntimeError when a
    // call below changes its size.
    nb::object it = check(PyObject_GetIter(members(self).ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object member = nb::steal(item);
        nb::object instrument = kv::getattr(env, KV_NAME("data_proxy")).attr("instruments")(member);
        if (instrument.is_none()) continue;
        nb::object date = kv::getattr(instrument, KV_NAME("de_listed_date"));
        nb::object trading_dt = kv::getattr(env, KV_NAME("trading_dt"));
        int gone = PyObject_RichCompareBool(date.ptr(), trading_dt.ptr(), Py_LE);
        if (kv::check_status(gone)) kv::check_status(PySet_Add(de_listed.ptr(), member.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (PySet_GET_SIZE(de_listed.ptr()) == 0) return;
    // self._set -= de_listed: in place, so holders of the set see the removal.
    nb::object current = members(self);
    nb::object result = check(PyNumber_InPlaceSubtract(current.ptr(), de_listed.ptr()));
    kv::setattr(self, KV_NAME("_set"), result);
    publish_change(self, env);
}

const char *WATCHLIST_DOC =
    "The strategy's universe: the set of order_book_ids it subscribes to.\n\n"
    "Every change is published as EVENT.POST_UNIVERSE_CHANGED with the set itself as\n"
    "`universe`; members de-listed by the trading day are removed after trading.";

void register_watchlist(nb::module_ &m) {
    m.attr("AlgoWatchlist") = kv::declare_class("AlgoWatchlist", MOD, WATCHLIST_DOC, {
        kv::def("__init__", &watchlist_init,
                "An empty universe whose de-listing clean-up runs first at every "
                "AFTER_TRADING\nevent of the environment's bus."),
        kv::def("get_state", &watchlist_get_state,
                "The persisted state: the UTF-8 JSON array of the members, sorted."),
        kv::def("set_state", &watchlist_set_state, nb::arg("state").none(),
                "Restore the members from get_state bytes (through update)."),
        kv::def("update", &watchlist_update, nb::arg("universe").none(),
                "Make the universe the given order_book_id, Instrument or iterable of\n"
                "order_book_ids; a change is published as POST_UNIVERSE_CHANGED."),
        kv::def("get", &watchlist_get, "A copy of the set of members."),
        kv::callback_def(MOD, "AlgoWatchlist._clear_de_listed", "_clear_de_listed",
                         &watchlist_clear_de_listed, nb::arg("event").none()),
    });
}

} // namespace

KV_MODULE(algo_watchlist, m) {
    kv::bind_module(m, "copy");
    kv::bind_module(m, "json");
    kv::bind_from(m, "korvat.events", {"EVENT", "Event"});
    kv::bind_from(m, "korvat.model.instrument", {"Instrument"});
    kv::bind_from(m, "korvat.environment", {"Environment"});

    register_watchlist(m);
}
