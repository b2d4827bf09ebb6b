// korvat.api.extra_verbs: order entry for strategies (`order`, `order_to`)
// and two text helpers that are not published (`symbol`, `now_time_str`).
//
// The order functions carry no phase check: only the host's rule that
// `quantity` is a number, inside the exception classification of
// core_verbs. They hand the request to the environment's portfolio, which
// routes it to the account of the instrument's type; positions are keyed by
// order_book_id, so a symbol or an Instrument is turned into its
// order_book_id first.
#include "support/binding/api_table.hpp"

namespace {

using kv::check;
using kv::is_instance;
using kv::api::Args;


nb::object export_as_api(Args a) {
    kv::api::append_to_all(kv::getattr(a[0], KV_NAME("__name__")));
    return kv::global(KV_NAME("decorate_api_exc"))(a[0]);
}

// Each nesting level of the items is one level of recursion, counted as a
// Python call would be: a list that holds itself, or an iterator that yields
// its own iterable, ends in RecursionError, not in a C stack overflow.
nb::object symbol(Args a) {
    nb::handle order_book_id = a[0], split = a[1];
    kv::RecursionLevel level(" while calling symbol()");
    if (PyUnicode_Check(order_book_id.ptr())) {
        nb::object instrument = kv::global(KV_NAME("instruments"))(order_book_id);
        return nb::str("{}[{}]").attr("format")(order_book_id,
                                               kv::getattr(instrument, KV_NAME("symbol")));
    }
    nb::list parts;
    for (nb::handle item : order_book_id) parts.append(kv::global(KV_NAME("symbol"))(item));
    return split.attr("join")(parts);
}

nb::object now_time_str(Args a) {
    nb::object trading_dt = kv::getattr(kv::current_env(), KV_NAME("trading_dt"));
    return trading_dt.attr("strftime")(a[0]);
}

// The order_book_id the account is asked for: an Instrument gives its own,
// a text (an order_book_id or a symbol) the one of the instrument the data
// proxy finds for it.
nb::object order_book_id_of(const char *func_name, nb::handle env, nb::handle id_or_ins) {
    if (is_instance(id_or_ins, kv::global(KV_NAME("Instrument"))))
        return kv::getattr(id_or_ins, KV_NAME("order_book_id"));
    if (PyUnicode_Check(id_or_ins.ptr())) {
        nb::object proxy = kv::getattr(env, KV_NAME("data_proxy"));
        PyObject *stack[] = {proxy.ptr(), id_or_ins.ptr()};
        nb::object instrument = check(PyObject_VectorcallMethod(
            KV_NAME("instruments"), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!instrument.is_none()) return kv::getattr(instrument, KV_NAME("order_book_id"));
        kv::raise_object(kv::global(KV_NAME("KVInvalidArgument"))(
            nb::str("{}: unknown instrument {!r}").attr("format")(func_name, id_or_ins)));
    }
    kv::raise_object(kv::global(KV_NAME("KVInvalidArgument"))(
        nb::str("{}: expected an order_book_id, a symbol or an Instrument, got {}")
            .attr("format")(func_name, nb::handle((PyObject *)Py_TYPE(id_or_ins.ptr()))
                                           .attr("__name__"))));
}

nb::object place(const char *func_name, Args a, bool target) {
    nb::handle quantity = a[1];
    nb::object style = kv::global(KV_NAME("cal_style"))(a[2], a[3]);
    nb::object env = kv::current_env();
    nb::object order_book_id = order_book_id_of(func_name, env, a[0]);
    nb::object portfolio = kv::getattr(env, KV_NAME("portfolio"));
    nb::object result;
    if (target) {
        static PyObject *const keywords = kv::keep(check(PyTuple_Pack(1, KV_NAME("target"))));
        PyObject *stack[] = {portfolio.ptr(), order_book_id.ptr(), quantity.ptr(), style.ptr(),
                             Py_True};
        result = check(PyObject_VectorcallMethod(KV_NAME("order"), stack,
                                                 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
    } else {
        PyObject *stack[] = {portfolio.ptr(), order_book_id.ptr(), quantity.ptr(), style.ptr()};
        result = check(PyObject_VectorcallMethod(KV_NAME("order"), stack,
                                                 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (is_instance(result, kv::global(KV_NAME("Order")))) {
        PyObject *one = check(PyList_New(1)).release().ptr();
        PyList_SET_ITEM(one, 0, result.release().ptr());
        return nb::steal(one);
    }
    return result;
}

nb::object order(Args a) { return place("order", a, false); }
nb::object order_to(Args a) { return place("order_to", a, true); }

const kv::api::Check number_check{"is_number"};

kv::api::Decl TABLE[] = {
    {.name = "export_as_api", .params = {{"func"}}, .body = &export_as_api,
     .doc = "List func's name in __all__ and return decorate_api_exc(func)."},
    {.name = "symbol", .params = {{"order_book_id"}, {"split", "', '"}}, .body = &symbol,
     .doc = "\"id[short name]\" of an order_book_id or symbol; for an iterable, the texts of\n"
            "its items joined with split."},
    {.name = "now_time_str", .params = {{"str_format", "'%H:%M:%S'"}}, .body = &now_time_str,
     .doc = "The current trading-day clock (trading_dt) formatted with str_format."},
    {.name = "order",
     .params = {{"order_book_id"}, {"quantity"}, {"price", "None"}, {"style", "None"}},
     .published = true, .rules = {{"quantity", {number_check}}}, .body = &order,
     .doc = "Ask for a change of quantity in the position of the instrument: a market\n"
            "order without price and style, a limit order at price, or the given\n"
            "OrderStyle. Returns the list of orders the account made (or None)."},
    {.name = "order_to",
     .params = {{"order_book_id"}, {"quantity"}, {"price", "None"}, {"style", "None"}},
     .published = true, .rules = {{"quantity", {number_check}}}, .body = &order_to,
     .doc = "Ask for the position of the instrument to reach quantity; price and style\n"
            "as for order. Returns the list of orders the account made (or None)."},
};

} // namespace

KV_MODULE(extra_verbs, m) {
    kv::bind_module(m, "six");
    kv::bind_from(m, "korvat.api.core_verbs", {"decorate_api_exc", "instruments", "cal_style"});
    kv::bind_from(m, "korvat.environment", {"Environment"});
    kv::bind_from(m, "korvat.utils.arg_checker", {"apply_rules", "verify_that"});
    kv::bind_from(m, "korvat.model.order", {"LimitOrder", "MarketOrder", "Order"});
    kv::bind_from(m, "korvat.model.instrument", {"Instrument"});
    kv::bind_from(m, "korvat.utils.exception", {"KVInvalidArgument"});

    nb::list published;
    published.append(nb::str("order"));
    published.append(nb::str("order_to"));
    m.attr("__all__") = published;
    kv::api::define(m, TABLE);
}
