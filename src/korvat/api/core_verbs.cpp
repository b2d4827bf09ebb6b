// korvat.api.core_verbs: the strategy API a strategy calls from its own
// functions: order queries and cancellation, universe subscription,
// market-data, instrument and calendar queries, dividends and plots.
//
// Every published function is declared in one table (name, parameters,
// execution phases, argument rules, body) and passes, outermost first,
// through `export_as_api`, the host's phase check and the host's argument
// rules. `export_as_api` lists it in `__all__` and puts the exception
// classification (`decorate_api_exc`) around it, so that whatever a call
// raises reaches the host tagged as a user error (a call that does not fit
// the function's signature) or a system error (anything untagged), while
// KVInvalidArgument and non-Exception exceptions pass untouched.
//
// Bodies read the names they use (the host classes, the other functions of
// the module, `__all__`) from the module's namespace at each call, so a
// rebound name is honoured. The bodies' signatures are real: inspect.signature
// and inspect.getcallargs read them.
#include "support/binding/api_table.hpp"
#include "support/data/date_values.hpp"

#include <unordered_set>
#include <vector>

namespace {

using kv::check;
using kv::check_status;
using kv::is_instance;
using kv::api::append_to_all;
using kv::api::Args;

const char *MOD = "korvat.api.core_verbs";

// The module's own assure_order_book_id and to_date, so a body calls them
// directly while the module still binds them (kept for the process).
PyObject *g_assure = nullptr;
PyObject *g_to_date = nullptr;
// EXECUTION_PHASE as imported and its member BEFORE_TRADING (an enumeration
// cannot rebind its members; reading one through the class is slow).
PyObject *g_phase_enum = nullptr;
PyObject *g_before_trading = nullptr;


// Asks the host for the environment each time it is called. Bodies that need several values to
// agree, such as history_bars, therefore hold one result in a local and pass it on.
nb::object env() { return kv::current_env(); }
nb::object data_proxy(nb::handle e) { return kv::getattr(e, KV_NAME("data_proxy")); }
// Reads config.base.frequency of the given environment. The bodies compare the value with "1d",
// "1m" and "tick" to tell a day run from an intraday one.
nb::object run_frequency(nb::handle e) {
    nb::object base = kv::getattr(kv::getattr(e, KV_NAME("config")), KV_NAME("base"));
    return kv::getattr(base, KV_NAME("frequency"));
}

// True for str and its subclasses, but not for bytes. Callers that also accept iterables test this
// first, because a text is itself iterable and would be taken apart into characters.
bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }

// `_(text)`, the translation of a message.
nb::object tr(const char *text) { return kv::global(KV_NAME("_"))(nb::str(text)); }

// Builds the exception from the class the module binds at this moment. Being noreturn, it can end
// a function that returns a value, as in order_book_id_of and to_date_body. classify lets this
// exception type through untagged.
[[noreturn]] void raise_invalid(nb::handle message) {
    kv::raise_object(kv::global(KV_NAME("KVInvalidArgument"))(message));
}

// Python's own str.format, so each {} is filled by the formatting of the object passed, such as a
// Timestamp, and not by a C++ conversion.
nb::object format(const char *text, nb::handle a, nb::handle b) {
    return nb::str(text).attr("format")(a, b);
}

using kv::call_method;

// -------------------------------------------- exception classification

// The failure of a published call, classified while it is being handled.
// Returns when the exception is to be raised again unchanged; throws the
// error that replaces it (the tagged misfit TypeError, or a failure of the
// classification itself).
void classify(nb::handle func, nb::handle exc, nb::handle trace, PyObject *const *args,
              Py_ssize_t nargs, PyObject *kwnames) {
    // Returning here leaves the exception untouched, and classified_call then restores it.
    if (PyErr_GivenExceptionMatches(exc.ptr(), kv::global(KV_NAME("KVInvalidArgument")).ptr())) return;
    // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
    // leave here and can still stop the process without a tag.
    if (!PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception)) return;
    // A TypeError is ambiguous: it can come from a call with wrong arguments or from a failure
    // deep inside the body. getcallargs settles it by binding the arguments to the signature
    // without running the body.
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TypeError)) {
        // Do the call's arguments fit the signature of the function's own body?
        nb::object body = kv::global(KV_NAME("unwrapper"))(func);
        nb::object getcallargs = kv::getattr(kv::global(KV_NAME("inspect")), KV_NAME("getcallargs"));
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // Rebuilds the failed call with the body put in front. For f(1, 2, n=3), nargs is 2 and
        // nkw is 1, so the stack has four entries: body, 1, 2, 3. The name "n" travels separately
        // in kwnames. The entries are borrowed; the caller's arguments and `body` outlive the
        // call.
        std::vector<PyObject *> stack((size_t)(1 + nargs + nkw));
        stack[0] = body.ptr();
        for (Py_ssize_t i = 0; i < nargs + nkw; ++i) stack[(size_t)(1 + i)] = args[i];
        // The positional count is 1 + nargs because the body is itself the first positional
        // argument of getcallargs. Keyword values follow on the stack and are not counted; kwnames
        // tells how many there are.
        PyObject *fits = PyObject_Vectorcall(getcallargs.ptr(), stack.data(),
                                             (size_t)(1 + nargs), kwnames);
        // The arguments bind, so the TypeError arose inside the call and is treated below like any
        // other exception.
        if (fits) {
            Py_DECREF(fits);
        } else {
            // getcallargs failed for another reason than a misfit. That failure replaces the
            // original exception, as nothing can be said about the arguments.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            // A misfit: the caller's own TypeError goes back to it, with its
            // traceback, tagged as a user error, raised while the check's
            // TypeError is handled.
            nb::python_error misfit;
            // Constructing python_error above took the check's error out of the interpreter's
            // error indicator, which must be clear before more Python code is called below.
            nb::object check_error = nb::borrow(misfit.value());
            kv::Handling handling(check_error);
            // The traceback was fetched apart from the exception object, so it is attached here;
            // otherwise the raised error could lose the frames that show where the call failed.
            check_status(PyException_SetTraceback(exc.ptr(), trace.ptr()));
            kv::raise_object(kv::global(KV_NAME("patch_user_exc"))(exc));
        }
    }
    // getattr(exc, EXC_EXT_NAME, EXC_TYPE.NOTSET) == EXC_TYPE.NOTSET
    nb::object notset = kv::getattr(kv::global(KV_NAME("EXC_TYPE")), KV_NAME("NOTSET"));
    // The attribute's name is itself a value, read from EXC_EXT_NAME. A missing attribute gives an
    // invalid object instead of an error.
    nb::object tag = kv::find_attr(exc, kv::global(KV_NAME("EXC_EXT_NAME")).ptr());
    // An exception that already carries a tag keeps it. When one published function calls another,
    // the inner wrapper tags first and the outer one changes nothing. The result of
    // patch_system_exc is dropped, because classified_call raises the same exception object again.
    if (!tag.is_valid() || kv::equal(tag, notset)) kv::global(KV_NAME("patch_system_exc"))(exc);
}

// The call of a classification wrapper (`deco`): its target is the function
// it classifies.
PyObject *classified_call(PyObject *func, const void *, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
    // nargsf is handed on whole, with its offset flag, since the argument array is the caller's
    // own and is not shifted here. A successful call returns at once and pays nothing for the
    // classification.
    PyObject *result = PyObject_Vectorcall(func, args, nargsf, kwnames);
    if (result) return result;
    PyObject *type, *value, *trace;
    // Fetching clears the error indicator, so that classify may run Python code. Normalizing then
    // makes sure that `value` is a real exception instance on which attributes can be read and
    // set.
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    // PyErr_Fetch gave away three owned references. The holders release them on the path where
    // classify throws; on the other path they are handed back below.
    nb::object t = nb::steal(type), v = nb::steal(value), tb = nb::steal(trace);
    // guarded yields false when classify throws. The error it threw then stands in for the
    // original one, which is not restored.
    bool replaced = !kv::guarded(false, [&] {
        kv::Handling handling(v);
        // PyVectorcall_NARGS strips the offset flag from nargsf, leaving the plain number of
        // positional arguments. An exception without a traceback is passed on with None in its
        // place.
        classify(func, v, tb.is_valid() ? tb : nb::none(), args, PyVectorcall_NARGS(nargsf),
                 kwnames);
        return true;
    });
    // PyErr_Restore takes over all three references, hence the release() calls; keeping them in
    // the holders as well would drop each reference twice.
    if (!replaced) PyErr_Restore(t.release().ptr(), v.release().ptr(), tb.release().ptr());
    return nullptr;
}

nb::object decorate_api_exc(Args a) {
    nb::handle func = a[0];
    // Walk the __wrapped__ chain for a true _kv_exception_checked. A chain that
    // leads back to one of its own members has no end: it counts as unmarked.
    // `chain` holds every member seen, so no address in `seen` is reused.
    std::vector<nb::object> chain;
    std::unordered_set<PyObject *> seen;
    nb::object f = nb::borrow(func);
    for (;;) {
        nb::object mark = kv::find_attr(f, KV_NAME("_kv_exception_checked"));
        // A mark anywhere on the chain returns the outermost function, the one passed in, not the
        // marked member, so other wrappers around the marked function stay in force.
        if (mark.is_valid() && kv::truth(mark)) return nb::borrow(func);
        chain.push_back(f);
        seen.insert(f.ptr());
        nb::object inner = kv::find_attr(f, KV_NAME("__wrapped__"));
        // Three things end the walk: no __wrapped__ attribute, a __wrapped__ of None, and a
        // function already seen. With A wrapping B and B wrapping A, the walk visits A and B,
        // finds A in `seen` and stops.
        if (!inner.is_valid() || inner.is_none() || seen.count(inner.ptr())) break;
        f = inner;
    }
    return kv::global(KV_NAME("api_exc_patch"))(func);
}

nb::object api_exc_patch(Args a) {
    nb::handle func = a[0];
    // Only functions written in Python are instances of types.FunctionType. Classes, built-in
    // functions and other callables come back as they are, without classification.
    if (!is_instance(func, kv::global(KV_NAME("FunctionType")))) return nb::borrow(func);
    // The new callable carries func as its target, which classified_call receives as its first
    // argument on each call.
    nb::object deco = kv::native_function(&classified_call, nullptr, func);
    // functools.wraps copies the name and docstring and sets __wrapped__. export_as_api reads that
    // __name__ to bind the result, and decorate_api_exc follows __wrapped__ to find earlier marks.
    return kv::global(KV_NAME("wraps"))(func)(deco);
}

// Binds func as it stands, under the given name and without exception classification;
// export_as_api is the variant that classifies. The binding comes first, so a name that cannot be
// bound is not listed.
nb::object register_api(Args a) {
    check_status(PyObject_SetItem(kv::module_namespace(), a[0].ptr(), a[1].ptr()));
    append_to_all(a[0]);
    return nb::none();
}

// Returns the object it bound, so it can serve as a decorator. An object without a __name__ fails
// at the first step, before anything is listed or bound.
nb::object export_as_api(Args a) {
    nb::object func = nb::borrow(a[0]);
    append_to_all(kv::getattr(func, KV_NAME("__name__")));
    if (is_instance(func, kv::global(KV_NAME("FunctionType")))) func = kv::global(KV_NAME("decorate_api_exc"))(func);
    // The name is read again from the decorated function. For a plain function it equals the
    // listed one, since wraps copied it; a replaced decorate_api_exc could return a function with
    // another name, and that name is the one bound.
    nb::object name = kv::getattr(func, KV_NAME("__name__"));
    check_status(PyObject_SetItem(kv::module_namespace(), name.ptr(), func.ptr()));
    return func;
}

// ------------------------------------------------ instrument and style

// The order_book_id of an Instrument, or of the instrument the data proxy of
// `env` finds for a text.
nb::object order_book_id_of(nb::handle id_or_ins, nb::handle env) {
    // An Instrument answers for itself without a lookup, so `env` may be None for it. Only the
    // text branch touches `env`.
    if (is_instance(id_or_ins, kv::global(KV_NAME("Instrument"))))
        return kv::getattr(id_or_ins, KV_NAME("order_book_id"));
    if (is_text(id_or_ins)) {
        nb::object instrument = call_method(data_proxy(env), KV_NAME("instruments"), id_or_ins);
        return kv::getattr(instrument, KV_NAME("order_book_id"));
    }
    // Anything that is neither an Instrument nor a text ends here, including None, numbers and
    // lists.
    raise_invalid(tr("unsupported order_book_id type"));
}

nb::object assure_order_book_id_body(Args a) {
    nb::handle id_or_ins = a[0];
    // An Instrument needs no environment (there may be none yet).
    if (is_instance(id_or_ins, kv::global(KV_NAME("Instrument"))))
        return kv::getattr(id_or_ins, KV_NAME("order_book_id"));
    // The environment is fetched only for a text. Any other value is passed on with None and
    // raises in order_book_id_of, so a wrong type is reported as such even when no environment
    // exists.
    return order_book_id_of(id_or_ins, is_text(id_or_ins) ? env() : nb::none());
}

// assure_order_book_id as the module binds it now. A body that has fetched
// the environment already hands it on: while the module's own function is
// bound, the data proxy of that environment is asked.
nb::object assure_order_book_id(nb::handle id_or_ins, nb::handle e = nb::handle()) {
    // The binding is looked up on each call and compared with the function kept at import. While
    // they are the same object, the C++ body runs directly and the Python call is saved.
    nb::object f = kv::global(KV_NAME("assure_order_book_id"));
    if (kv::is_own(f, g_assure)) {
        if (e.is_valid()) return order_book_id_of(id_or_ins, e);
        // Args wraps a pointer to the argument array, so the address of a single local serves as
        // an array of one. It has to stay alive until the body returns.
        PyObject *arg = id_or_ins.ptr();
        return assure_order_book_id_body(Args{&arg});
    }
    // A replacement gets only the instrument, as its Python signature has no place for the
    // environment.
    return f(id_or_ins);
}

// The style wins over the price when both are given. cal_style(None, None) gives MarketOrder(),
// cal_style(10.5, None) gives LimitOrder(10.5), and cal_style(10.5, s) gives s itself with the
// price ignored. A style that is not an OrderStyle raises a RuntimeError without a message.
nb::object cal_style(Args a) {
    nb::handle price = a[0], style = a[1];
    if (price.is_none() && style.is_none()) return kv::global(KV_NAME("MarketOrder"))();
    if (!style.is_none()) {
        if (is_instance(style, kv::global(KV_NAME("OrderStyle")))) return nb::borrow(style);
        kv::raise_bare(PyExc_RuntimeError);
    }
    if (is_instance(price, kv::global(KV_NAME("OrderStyle")))) return nb::borrow(price);
    return kv::global(KV_NAME("LimitOrder"))(price);
}

// ------------------------------------------------------------- orders

nb::object get_order(Args a) { return nb::borrow(a[0]); }

nb::object get_open_orders(Args) {
    return call_method(kv::getattr(env(), KV_NAME("broker")), KV_NAME("get_open_orders"));
}

nb::object cancel_order(Args a) {
    nb::handle order = a[0];
    // None is refused here, as the table declares no argument rule for `order`. The KeyError is
    // tagged as a user error before it is raised, so classify finds the tag and does not count it
    // as a system error.
    if (order.is_none()) {
        nb::object error = check(PyObject_CallOneArg(
            PyExc_KeyError, tr("Cancel order fail: invalid order id").ptr()));
        kv::raise_object(kv::global(KV_NAME("patch_user_exc"))(error));
    }
    nb::object e = env();
    // When the environment refuses, the broker is not asked and nothing is raised. The caller gets
    // the order back in both cases and cannot tell them apart from the return value.
    if (kv::truth(call_method(e, KV_NAME("can_cancel_order"), order)))
        call_method(kv::getattr(e, KV_NAME("broker")), KV_NAME("cancel_order"), order);
    return nb::borrow(order);
}

// ----------------------------------------------------------- universe

void set_add(nb::handle set, nb::handle item, PyObject *method) {
    // The direct set functions are used only for an exact set. A subclass or another set-like
    // object goes through its own method, so an override there still runs.
    if (PySet_CheckExact(set.ptr())) {
        // The method is recognised by address, not by its letters: callers must pass the KV_NAME
        // object itself. In this branch every other name is taken as "discard". Discarding an item
        // that is not in the set is no error.
        if (method == KV_NAME("add"))
            check_status(PySet_Add(set.ptr(), item.ptr()));
        else
            check_status(PySet_Discard(set.ptr(), item.ptr()));
        return;
    }
    call_method(set, method, item);
}

nb::object update_universe(Args a) {
    nb::object items = nb::borrow(a[0]);
    // A single text or Instrument becomes a tuple of one. Without this, the loop below would walk
    // over the characters of the text.
    if (is_text(items) || is_instance(items, kv::global(KV_NAME("Instrument")))) items = nb::make_tuple(items);
    nb::object ids = check(PySet_New(nullptr));
    // Ids are collected in a set, so an instrument given twice, for example once by id and once by
    // symbol, counts once.
    for (nb::handle item : items)
        check_status(PySet_Add(ids.ptr(), assure_order_book_id(item).ptr()));
    nb::object universe = call_method(env(), KV_NAME("get_universe"));
    // The environment is told only about a real change. Passing the ids that already make up the
    // universe, in whatever order, ends without a call to update_universe.
    if (check_status(PyObject_RichCompareBool(ids.ptr(), universe.ptr(), Py_NE)))
        call_method(env(), KV_NAME("update_universe"), ids);
    return nb::none();
}

// subscribe and unsubscribe: `method` is "add" or "discard".
void change_universe(nb::handle current, nb::handle id_or_symbols, PyObject *method) {
    // Text is tested before Iterable, because a text would pass as an iterable of characters.
    if (is_text(id_or_symbols)) {
        nb::object instrument = kv::global(KV_NAME("instruments"))(id_or_symbols);
        set_add(current, kv::getattr(instrument, KV_NAME("order_book_id")), method);
    } else if (is_instance(id_or_symbols, kv::global(KV_NAME("Instrument")))) {
        set_add(current, kv::getattr(id_or_symbols, KV_NAME("order_book_id")), method);
    } else if (is_instance(id_or_symbols, kv::global(KV_NAME("Iterable")))) {
        // Items are applied one at a time, so an item that fails leaves the earlier ones applied
        // to `current`. The exception then keeps subscribe and unsubscribe from reaching their
        // update_universe call.
        for (nb::handle item : id_or_symbols) set_add(current, assure_order_book_id(item), method);
    } else {
        raise_invalid(tr("unsupported order_book_id type"));
    }
}

nb::object subscribe(Args a) {
    nb::object current = call_method(env(), KV_NAME("get_universe"));
    change_universe(current, a[0], KV_NAME("add"));
    // The instrument rule is run by hand on the argument, under the name "subscribe", between the
    // change of the set and update_universe. If it raises, the environment is not given the
    // changed set.
    nb::object rule = kv::global(KV_NAME("verify_that"))(nb::str("id_or_symbols"));
    call_method(rule, KV_NAME("_are_valid_instruments"), nb::str("subscribe"), a[0]);
    call_method(env(), KV_NAME("update_universe"), current);
    return nb::none();
}

// Works like subscribe with "discard" in place of "add" and without the second instrument check.
// With a plain set, removing an instrument that is not in the universe has no effect.
nb::object unsubscribe(Args a) {
    nb::object current = call_method(env(), KV_NAME("get_universe"));
    change_universe(current, a[0], KV_NAME("discard"));
    call_method(env(), KV_NAME("update_universe"), current);
    return nb::none();
}

// -------------------------------------------------------- market data

nb::object get_yield_curve(Args a) {
    nb::object e = env();
    nb::object proxy = data_proxy(e);
    nb::object trading_date = call_method(kv::getattr(e, KV_NAME("trading_dt")), KV_NAME("date"));
    // On the calendar's first day, the day before it: no trading day, so no
    // day of the calendar's curves.
    nb::object yesterday = kv::dates::history_end_before(proxy, trading_date);
    nb::object date = nb::borrow(a[0]);
    if (date.is_none()) {
        date = yesterday;
    } else {
        // The Timestamp conversion brings texts, dates and date-times to one type that can be
        // compared with `yesterday`.
        date = kv::getattr(kv::global(KV_NAME("pd")), KV_NAME("Timestamp"))(date);
        // The previous trading date itself is allowed and a later day is refused. With a previous
        // trading date of 2024-03-08, a request for 2024-03-08 passes and one for 2024-03-11
        // raises.
        if (check_status(PyObject_RichCompareBool(date.ptr(), yesterday.ptr(), Py_GT)))
            raise_invalid(format("get_yield_curve: {} >= now({})", date, yesterday));
    }
    // Start and end are the same day, so the proxy is asked for exactly one day's curve.
    return proxy.attr("get_yield_curve")(nb::arg("start_date") = date, nb::arg("end_date") = date,
                                         nb::arg("tenor") = a[1]);
}

// `frequency[-1] == "m"`.
bool minute_frequency(nb::handle frequency) {
    // "15m" ends in 'm' and is a minute frequency; "1d" is not. The fast path reads the last
    // character of a plain, non-empty str. Everything else takes the general indexing below, where
    // an empty text raises IndexError as it would in Python.
    PyObject *f = frequency.ptr();
    if (PyUnicode_CheckExact(f) && PyUnicode_GET_LENGTH(f) > 0)
        return PyUnicode_READ_CHAR(f, PyUnicode_GET_LENGTH(f) - 1) == 'm';
    nb::object last = check(PySequence_GetItem(f, -1));
    return kv::equal(last, KV_NAME("m"));
}

nb::object history_bars(Args a) {
    nb::handle bar_count = a[1], frequency = a[2], skip_suspended = a[4], adjust_type = a[6];
    nb::object fields = nb::borrow(a[3]), include_now = nb::borrow(a[5]);

    // One environment for the whole call: the instrument, the clocks, the
    // run frequency and the data proxy all come from it.
    nb::object e = env();
    nb::object order_book_id = assure_order_book_id(a[0], e);
    nb::object dt = kv::getattr(e, KV_NAME("calendar_dt"));
    nb::object run;   // the run frequency, read once when needed
    // In a day run, minute bars are refused here, before the adjust_type test. `run` stays invalid
    // for other frequencies and is then read below only if day bars are asked for.
    if (minute_frequency(frequency)) {
        run = run_frequency(e);
        if (kv::equal(run, KV_NAME("1d")))
            raise_invalid(nb::str("can not get minute history in day back test"));
    }
    // Other values raise a plain RuntimeError, not KVInvalidArgument. Accepted here are the same
    // three texts that adjust_types() gives to the table's rule, so a new adjustment type has to
    // be added in both places.
    if (!kv::equal(adjust_type, KV_NAME("pre")) && !kv::equal(adjust_type, KV_NAME("post")) &&
        !kv::equal(adjust_type, KV_NAME("none")))
        kv::raise(PyExc_RuntimeError, "invalid adjust_type");

    nb::object trading_dt = kv::getattr(e, KV_NAME("trading_dt"));
    nb::object proxy = data_proxy(e);
    // Only "1d" moves the end of the window. Other frequencies keep calendar_dt and the caller's
    // include_now.
    if (kv::equal(frequency, KV_NAME("1d"))) {
        if (!run.is_valid()) run = run_frequency(e);
        bool intraday_run = kv::equal(run, KV_NAME("1m")) || kv::equal(run, KV_NAME("tick"));
        // Day bars end on the previous trading date in an intraday run unless
        // the current day is asked for, and always before trading.
        bool previous_day = intraday_run && !kv::truth(include_now);
        // The phase is read only while the question is still open. An intraday run without
        // include_now has its answer already.
        if (!previous_day) {
            nb::object phase = call_method(kv::global(KV_NAME("ExecutionContext")), KV_NAME("phase"));
            nb::object members = kv::global(KV_NAME("EXECUTION_PHASE"));
            // The member kept at import is valid only while the module still binds the imported
            // enumeration. After a rebinding, BEFORE_TRADING is read from the new object.
            nb::object bt = kv::is_own(members, g_phase_enum)
                                ? nb::borrow(g_before_trading)
                                : kv::getattr(members, KV_NAME("BEFORE_TRADING"));
            previous_day = kv::equal(phase, bt);
        }
        if (previous_day) {
            // Take a "1m" run on Monday 2024-03-11 with include_now False, the Friday before being
            // a trading day: the window ends on 2024-03-08. With include_now True and the phase
            // ON_BAR, this block is skipped and the window ends at calendar_dt.
            nb::object trading_date = call_method(trading_dt, KV_NAME("date"));
            // On the calendar's first day, before every bar: the window holds
            // none.
            dt = kv::dates::history_end_before(proxy, trading_date);
            // The window now ends on an earlier day, so asking to include the current one must not
            // reach the proxy.
            include_now = nb::borrow(Py_False);
        }
        // A day run never asks the proxy to include the current bar, whatever the caller passed.
        // Its window still ends at calendar_dt, except before trading, where the block above has
        // moved it.
        if (kv::equal(run, KV_NAME("1d"))) include_now = nb::borrow(Py_False);
    }
    if (fields.is_none()) {
        PyObject *const defaults[] = {KV_NAME("datetime"), KV_NAME("open"), KV_NAME("high"),
                                      KV_NAME("low"),      KV_NAME("close"), KV_NAME("volume")};
        // A fresh list is made for each call, so a proxy that changes its argument cannot affect
        // later calls. PyList_SET_ITEM takes over a reference, hence Py_NewRef; the slots are
        // empty until the loop has filled all six.
        fields = check(PyList_New(6));
        for (Py_ssize_t i = 0; i < 6; ++i) PyList_SET_ITEM(fields.ptr(), i, Py_NewRef(defaults[i]));
    }
    // The keyword names are built once and kept for the process. Their order must match the last
    // four entries of `stack`: the values are paired with the names by position alone, so swapping
    // two on one side would silently mix up the arguments.
    static PyObject *const keywords = kv::keep(check(PyTuple_Pack(
        4, KV_NAME("skip_suspended"), KV_NAME("include_now"), KV_NAME("adjust_type"),
        KV_NAME("adjust_orig"))));
    // The proxy comes first as the receiver, then five positional arguments, then the four keyword
    // values, the last being trading_dt for adjust_orig. The entries are borrowed from the locals
    // and arguments above, which hold them until the call returns.
    PyObject *stack[] = {proxy.ptr(),          order_book_id.ptr(), bar_count.ptr(),
                         frequency.ptr(),      fields.ptr(),        dt.ptr(),
                         skip_suspended.ptr(), include_now.ptr(),   adjust_type.ptr(),
                         trading_dt.ptr()};
    // The 6 counts the proxy and the five positional arguments; the keyword values are left out.
    // The offset flag permits the callee to overwrite the first entry for a moment, which is
    // harmless as `stack` is a local array.
    return check(PyObject_VectorcallMethod(KV_NAME("history_bars"), stack,
                                           6 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

nb::object current_snapshot(Args a) {
    nb::object e = env();
    nb::object frequency = run_frequency(e);
    // No environment is handed on here, so a text is looked up through the environment that
    // assure_order_book_id_body fetches for itself. Frequency and time come from `e`.
    nb::object order_book_id = assure_order_book_id(a[0]);
    return call_method(data_proxy(e), KV_NAME("current_snapshot"), order_book_id, frequency,
                       kv::getattr(e, KV_NAME("calendar_dt")));
}

// --------------------------------------------------------- instruments

nb::object all_instruments(Args a) {
    nb::handle type = a[0], date = a[1];
    nb::object e = env();
    nb::object dt;
    if (date.is_none()) {
        dt = kv::getattr(e, KV_NAME("trading_dt"));
    } else {
        nb::object ts = kv::getattr(kv::global(KV_NAME("pd")), KV_NAME("Timestamp"))(date);
        dt = call_method(ts, KV_NAME("to_pydatetime"));
        nb::object trading_dt = kv::getattr(e, KV_NAME("trading_dt"));
        // A date in the future is cut back to the current trading time. At 2024-03-11 09:31, a
        // date of 2024-03-20 becomes 2024-03-11 09:31, while 2024-03-01 stays as given. The same
        // `dt` serves the listing and the suspension test.
        if (check_status(PyObject_RichCompareBool(trading_dt.ptr(), dt.ptr(), Py_LT)))
            dt = trading_dt;
    }

    // None stays None and is passed to the proxy as such; it is not turned into an empty set.
    nb::object types = nb::none();
    if (!type.is_none()) {
        // A single text is wrapped in a tuple, since looping over it directly would yield its
        // characters.
        nb::object names = is_text(type) ? nb::object(nb::make_tuple(type)) : nb::borrow(type);
        types = check(PySet_New(nullptr));
        auto add = [&](const char *name) {
            check_status(PySet_Add(types.ptr(), kv::intern(name)));
        };
        for (nb::handle name : names) {
            // "Stock" and "Fund" are group names and are replaced by the instrument types they
            // stand for; other names go in unchanged. ["Stock", "ETF"] becomes {"CS", "ETF"}, and
            // "Fund" alone becomes six types. Types named twice fold together in the set.
            if (kv::equal(name, KV_NAME("Stock"))) {
                add("CS");
            } else if (kv::equal(name, KV_NAME("Fund"))) {
                for (const char *fund : {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"})
                    add(fund);
            } else {
                check_status(PySet_Add(types.ptr(), name.ptr()));
            }
        }
    }

    nb::object proxy = data_proxy(e);
    nb::object found = call_method(proxy, KV_NAME("all_instruments"), types, dt);
    nb::list kept;
    for (nb::handle ins : found) {
        nb::object ins_type = kv::getattr(ins, KV_NAME("type"));
        // Only "CS" instruments are asked about suspension. Every other type is kept without a
        // call to is_suspended.
        bool keep = check_status(PyObject_RichCompareBool(ins_type.ptr(), KV_NAME("CS"), Py_NE));
        if (!keep) {
            nb::object suspended = call_method(proxy, KV_NAME("is_suspended"),
                                               kv::getattr(ins, KV_NAME("order_book_id")), dt);
            keep = !kv::truth(suspended);
        }
        if (keep) kept.append(ins);
    }

    nb::object data_frame = kv::getattr(kv::global(KV_NAME("pd")), KV_NAME("DataFrame"));
    // The layout depends on the number of types after expansion, not on the names given. "Stock"
    // gives {"CS"}, one type, and so a frame with all attributes of the instruments. "Fund" gives
    // six types and, like no type at all, the five fixed columns.
    if (!types.is_none() && PySet_GET_SIZE(types.ptr()) == 1) {
        nb::list records;
        // Each row is the instrument's own __dict__, so the columns follow from its instance
        // attributes. With no instruments kept, the frame has no columns either.
        for (nb::handle ins : kept) records.append(kv::getattr(ins, KV_NAME("__dict__")));
        return data_frame(records);
    }
    static const char *const columns[] = {"order_book_id", "symbol", "type", "listed_date",
                                          "de_listed_date"};
    nb::list rows, names;
    for (const char *c : columns) names.append(nb::handle(kv::intern(c)));
    for (nb::handle ins : kept) {
        nb::list row;
        for (const char *c : columns) row.append(kv::getattr(ins, kv::intern(c)));
        rows.append(row);
    }
    // Naming the columns keeps all five in the frame even when no instrument is left.
    return data_frame(rows, nb::arg("columns") = names);
}

nb::object instruments(Args a) {
    return call_method(data_proxy(env()), KV_NAME("instruments"), a[0]);
}

nb::object sector(Args a) {
    nb::object code = nb::borrow(a[0]);
    // An object that is not a text supplies its `name`; a text is first translated by
    // to_sector_name. Either way the proxy gets the sector's name.
    if (!is_text(code))
        code = kv::getattr(code, KV_NAME("name"));
    else
        code = kv::global(KV_NAME("to_sector_name"))(code);
    return call_method(data_proxy(env()), KV_NAME("sector"), code);
}

nb::object industry(Args a) {
    nb::object code = nb::borrow(a[0]);
    // Like sector, except that the object supplies its `code` and a text goes through
    // to_industry_code.
    if (!is_text(code))
        code = kv::getattr(code, KV_NAME("code"));
    else
        code = kv::global(KV_NAME("to_industry_code"))(code);
    return call_method(data_proxy(env()), KV_NAME("industry"), code);
}

// ------------------------------------------------------------ calendar

nb::object get_trading_dates(Args a) {
    return call_method(data_proxy(env()), KV_NAME("get_trading_dates"), a[0], a[1]);
}

nb::object get_previous_trading_date(Args a) {
    return call_method(data_proxy(env()), KV_NAME("get_previous_trading_date"), a[0], a[1]);
}

nb::object get_next_trading_date(Args a) {
    return call_method(data_proxy(env()), KV_NAME("get_next_trading_date"), a[0], a[1]);
}

nb::object to_date_body(Args a) {
    nb::handle date = a[0];
    if (is_text(date)) return call_method(kv::global(KV_NAME("parse"))(date), KV_NAME("date"));
    // datetime.datetime and pandas.Timestamp are subclasses of datetime.date, so this test admits
    // them together with plain dates.
    if (is_instance(date, kv::getattr(kv::global(KV_NAME("datetime")), KV_NAME("date")))) {
        // A date-time gives its date part; a plain date has no date() and is
        // returned as it is.
        PyObject *part = PyObject_CallMethodNoArgs(date.ptr(), KV_NAME("date"));
        if (part) return nb::steal(part);
        // Only a missing date() marks a plain date. Other errors are passed on, and the
        // AttributeError must be cleared before returning, as a result together with a set error
        // is not allowed.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(date);
    }
    raise_invalid(nb::str("unknown date value: {}").attr("format")(date));
}

// Follows the same pattern as assure_order_book_id: the C++ body runs directly while the module
// still binds its own to_date, and a replacement is called through Python.
nb::object to_date(nb::handle date) {
    nb::object f = kv::global(KV_NAME("to_date"));
    if (kv::is_own(f, g_to_date)) {
        PyObject *arg = date.ptr();
        return to_date_body(Args{&arg});
    }
    return f(date);
}

nb::object get_dividend(Args a) {
    nb::object e = env();
    nb::object today = call_method(kv::getattr(e, KV_NAME("trading_dt")), KV_NAME("date"));
    nb::object one_day =
        kv::getattr(kv::global(KV_NAME("datetime")), KV_NAME("timedelta"))(nb::arg("days") = 1);
    // This is the calendar day before the trading date, not the previous trading date. On Monday
    // 2024-03-11 it is Sunday 2024-03-10, so announcements made over the weekend are included.
    nb::object dt = check(PyNumber_Subtract(today.ptr(), one_day.ptr()));
    nb::object start_date = to_date(a[1]);
    // A start equal to `dt` is allowed and covers one day. On 2024-03-11, a start of 2024-03-10
    // passes and one of 2024-03-11 raises, before any records are fetched.
    if (check_status(PyObject_RichCompareBool(start_date.ptr(), dt.ptr(), Py_GT)))
        raise_invalid(
            tr("in get_dividend, start_date {} is later than the previous test day {}")
                .attr("format")(start_date, dt));
    nb::object order_book_id = assure_order_book_id(a[0]);
    nb::object records = call_method(data_proxy(e), KV_NAME("get_dividend"), order_book_id);
    // None from the proxy is returned as None. Records that merely have no announcement in the
    // range give an empty selection instead.
    if (records.is_none()) return nb::none();
    nb::object announced = check(PyObject_GetItem(records.ptr(), KV_NAME("announcement_date")));
    // Both bounds are inclusive and compared element by element. day_code_of brings the dates into
    // the form that is compared with the announcement_date column.
    nb::object from = check(PyObject_RichCompare(announced.ptr(), kv::dates::day_code_of(start_date).ptr(), Py_GE));
    nb::object to = check(PyObject_RichCompare(announced.ptr(), kv::dates::day_code_of(dt).ptr(), Py_LE));
    // The two masks are joined by the & operator, which works per element. Python's `and` would
    // ask for the truth of a whole array and fail.
    nb::object mask = check(PyNumber_And(from.ptr(), to.ptr()));
    return check(PyObject_GetItem(records.ptr(), mask.ptr()));
}

nb::object plot(Args a) {
    call_method(env(), KV_NAME("add_plot"), a[0], a[1]);
    return nb::none();
}

// ------------------------------------------------------- declarations

using kv::api::Check;
using kv::api::IgnoreNone;
using kv::api::Phases;

// These sets name the execution phases in which a published function may be called; the table
// refers to them by address. This one leaves out ON_INIT, so order queries, history_bars and
// current_snapshot are not available while a strategy initialises.
const Phases TRADING = {"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",       "ON_TICK",
                        "AFTER_TRADING",  "SCHEDULED"};
// Adds ON_INIT for functions that a strategy may need while it sets itself up: the universe, the
// calendar and instrument queries, yield curves and dividends.
const Phases INIT_AND_TRADING = {"ON_INIT",       "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",
                                 "ON_TICK",       "AFTER_TRADING",  "SCHEDULED"};
// Adds GLOBAL to the trading phases; only cancel_order uses it.
const Phases TRADING_AND_GLOBAL = {"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",  "ON_TICK",
                                   "AFTER_TRADING",  "SCHEDULED",    "GLOBAL"};
// Used only by plot, which leaves out the phases before and after trading and the opening auction.
const Phases BAR = {"ON_BAR", "ON_TICK", "SCHEDULED"};

// Arguments of the checks, made when the module is imported.
nb::object int_type() { return nb::borrow((PyObject *)&PyLong_Type); }
nb::object bool_type() { return nb::borrow((PyObject *)&PyBool_Type); }
nb::object str_type() { return nb::borrow((PyObject *)&PyUnicode_Type); }
nb::object zero() { return nb::int_(0); }
nb::object one() { return nb::int_(1); }
nb::object valid_tenors() { return kv::getattr(kv::global(KV_NAME("names")), KV_NAME("VALID_TENORS")); }
nb::object valid_fields() { return kv::getattr(kv::global(KV_NAME("names")), KV_NAME("VALID_HISTORY_FIELDS")); }
nb::object valid_types() { return kv::getattr(kv::global(KV_NAME("names")), KV_NAME("VALID_INSTRUMENT_TYPES")); }
// The same three texts are tested again in the body of history_bars; the two places have to change
// together.
nb::object adjust_types() {
    nb::object s = check(PySet_New(nullptr));
    for (const char *t : {"pre", "none", "post"}) check_status(PySet_Add(s.ptr(), kv::intern(t)));
    return s;
}
// A tuple of types, in the form that isinstance accepts: a value passes when it matches either
// one.
nb::object str_or_iterable() { return nb::make_tuple(str_type(), kv::global(KV_NAME("Iterable"))); }
nb::object str_or_sector() { return nb::make_tuple(str_type(), kv::global(KV_NAME("SectorCodeItem"))); }
nb::object str_or_industry() { return nb::make_tuple(str_type(), kv::global(KV_NAME("IndustryCodeItem"))); }

const Check instrument_check{"is_valid_instrument"};
const Check instruments_check{"are_valid_instruments"};
const Check date_check{"is_valid_date", {}, IgnoreNone::no};
// For parameters whose default is None, as in get_yield_curve and all_instruments; date_check is
// the form for dates that must be given.
const Check optional_date_check{"is_valid_date", {}, IgnoreNone::yes};
const Check count_check{"is_instance_of", {&int_type}};

// Rows without .published are helpers and carry neither phases nor rules. A default is Python
// source text, so a text default brings its own quotes, as in "'pre'". The name in a rule must be
// that of a parameter in the same row. The designated initialisers have to keep the order in which
// Decl declares its fields.
kv::api::Decl TABLE[] = {
    {.name = "decorate_api_exc", .params = {{"func"}}, .body = &decorate_api_exc,
     .doc = "func unchanged when it or a function on its __wrapped__ chain carries a true\n"
            "_kv_exception_checked; else api_exc_patch(func)."},
    {.name = "api_exc_patch", .params = {{"func"}}, .body = &api_exc_patch,
     .doc = "A plain function wrapped with the exception classification of the strategy\n"
            "API (functools.wraps(func)); any other object unchanged."},
    {.name = "register_api", .params = {{"name"}, {"func"}}, .body = &register_api,
     .doc = "Bind func in this module under name and list name in __all__."},
    {.name = "export_as_api", .params = {{"func"}}, .body = &export_as_api,
     .doc = "Publish func: list its name in __all__, classify the exceptions of a plain\n"
            "function (decorate_api_exc) and bind the result in this module."},
    {.name = "assure_order_book_id", .params = {{"id_or_ins"}}, .body = &assure_order_book_id_body,
     .doc = "The order_book_id of an Instrument, or of the instrument a text (an\n"
            "order_book_id or a symbol) names for the data proxy."},
    {.name = "cal_style", .params = {{"price"}, {"style"}}, .body = &cal_style,
     .doc = "The order style of an order request: a MarketOrder without price and style,\n"
            "the style (or an OrderStyle given as price) itself, else LimitOrder(price)\n"
            "(KVInvalidArgument for a price that is not a finite number)."},

    {.name = "get_order", .params = {{"order"}}, .published = true, .phases = &TRADING,
     .body = &get_order, .doc = "The order itself."},
    {.name = "get_open_orders", .params = {}, .published = true, .phases = &TRADING,
     .body = &get_open_orders, .doc = "The broker's unfinished orders."},
    {.name = "cancel_order", .params = {{"order"}}, .published = true,
     .phases = &TRADING_AND_GLOBAL, .body = &cancel_order,
     .doc = "Ask the broker to cancel the order when the environment allows it; returns\n"
            "the order."},
    {.name = "update_universe", .params = {{"id_or_symbols"}}, .published = true,
     .phases = &INIT_AND_TRADING, .rules = {{"id_or_symbols", {instruments_check}}},
     .body = &update_universe,
     .doc = "Make the universe exactly the given instruments (ids, symbols or\n"
            "Instrument objects)."},
    {.name = "subscribe", .params = {{"id_or_symbols"}}, .published = true,
     .phases = &INIT_AND_TRADING, .rules = {{"id_or_symbols", {instruments_check}}},
     .body = &subscribe, .doc = "Add the given instruments to the universe."},
    {.name = "unsubscribe", .params = {{"id_or_symbols"}}, .published = true,
     .phases = &INIT_AND_TRADING, .rules = {{"id_or_symbols", {instruments_check}}},
     .body = &unsubscribe, .doc = "Remove the given instruments from the universe."},
    {.name = "get_yield_curve", .params = {{"date", "None"}, {"tenor", "None"}},
     .published = true, .phases = &INIT_AND_TRADING,
     .rules = {{"date", {optional_date_check}},
               {"tenor", {{"is_in", {&valid_tenors}, IgnoreNone::yes}}}},
     .body = &get_yield_curve,
     .doc = "The yield curve of one day (by default the previous trading date), by tenor."},
    {.name = "history_bars",
     .params = {{"order_book_id"},
                {"bar_count"},
                {"frequency"},
                {"fields", "None"},
                {"skip_suspended", "True"},
                {"include_now", "False"},
                {"adjust_type", "'pre'"}},
     .published = true, .phases = &TRADING,
     .rules = {{"order_book_id", {instrument_check}},
               {"bar_count", {count_check, {"is_greater_than", {&zero}}}},
               {"frequency", {{"is_valid_frequency"}}},
               {"fields", {{"are_valid_fields", {&valid_fields}, IgnoreNone::yes}}},
               {"skip_suspended", {{"is_instance_of", {&bool_type}}}},
               {"include_now", {{"is_instance_of", {&bool_type}}}},
               {"adjust_type", {{"is_in", {&adjust_types}}}}},
     .body = &history_bars,
     .doc = "The last bar_count bars of the instrument up to now: a structured array, one\n"
            "field as a plain array, or None."},
    {.name = "all_instruments", .params = {{"type", "None"}, {"date", "None"}},
     .published = true, .phases = &INIT_AND_TRADING,
     .rules = {{"type", {{"are_valid_fields", {&valid_types}, IgnoreNone::yes}}},
               {"date", {optional_date_check}}},
     .body = &all_instruments,
     .doc = "A pandas DataFrame of the instruments of the given types (\"Stock\", \"Fund\"\n"
            "or type texts) at a date, leaving out stocks suspended then."},
    {.name = "instruments", .params = {{"id_or_symbols"}}, .published = true,
     .phases = &INIT_AND_TRADING,
     .rules = {{"id_or_symbols", {{"is_instance_of", {&str_or_iterable}}}}},
     .body = &instruments,
     .doc = "The Instrument of an id or symbol, or the list of those of a list."},
    {.name = "sector", .params = {{"code"}}, .published = true, .phases = &INIT_AND_TRADING,
     .rules = {{"code", {{"is_instance_of", {&str_or_sector}}}}}, .body = &sector,
     .doc = "The order_book_ids of the stocks of a sector."},
    {.name = "industry", .params = {{"code"}}, .published = true, .phases = &INIT_AND_TRADING,
     .rules = {{"code", {{"is_instance_of", {&str_or_industry}}}}}, .body = &industry,
     .doc = "The order_book_ids of the stocks of an industry."},
    {.name = "get_trading_dates", .params = {{"start_date"}, {"end_date"}}, .published = true,
     .phases = &INIT_AND_TRADING,
     .rules = {{"start_date", {date_check}}, {"end_date", {date_check}}},
     .body = &get_trading_dates, .doc = "The trading dates between the two dates."},
    {.name = "get_previous_trading_date", .params = {{"date"}, {"n", "1"}}, .published = true,
     .phases = &INIT_AND_TRADING,
     .rules = {{"date", {date_check}},
               {"n", {count_check, {"is_greater_or_equal_than", {&one}}}}},
     .body = &get_previous_trading_date, .doc = "The n-th trading date before date."},
    {.name = "get_next_trading_date", .params = {{"date"}, {"n", "1"}}, .published = true,
     .phases = &INIT_AND_TRADING,
     .rules = {{"date", {date_check}},
               {"n", {count_check, {"is_greater_or_equal_than", {&one}}}}},
     .body = &get_next_trading_date, .doc = "The n-th trading date after date."},
    {.name = "to_date", .params = {{"date"}}, .body = &to_date_body,
     .doc = "The datetime.date of a text, a date, a date-time or a pandas Timestamp."},
    {.name = "get_dividend", .params = {{"order_book_id"}, {"start_date"}}, .rest = true,
     .published = true, .phases = &INIT_AND_TRADING,
     .rules = {{"order_book_id", {instrument_check}}, {"start_date", {date_check}}},
     .body = &get_dividend,
     .doc = "The dividend records of the instrument announced from start_date to the day\n"
            "before the current trading date, or None."},
    {.name = "plot", .params = {{"series_name"}, {"value"}}, .published = true, .phases = &BAR,
     .rules = {{"series_name", {{"is_instance_of", {&str_type}}}},
               {"value", {{"is_number"}}}},
     .body = &plot, .doc = "Record value as the point of the plot series at the current time."},
    {.name = "current_snapshot", .params = {{"id_or_symbol"}}, .published = true,
     .phases = &TRADING, .rules = {{"id_or_symbol", {instrument_check}}},
     .body = &current_snapshot, .doc = "The market snapshot of the instrument now."},
};

// Puts into the module's namespace the names that the bodies later look up with kv::global. A name
// dropped here is missed only when a body that reads it runs, or, for those read by the check
// arguments, during import.
void bind_host_names(nb::module_ &m) {
    for (const char *name : {"datetime", "inspect", "sys"}) kv::bind_module(m, name);
    kv::bind_from(m, "collections.abc", {"Iterable"});
    kv::bind_from(m, "functools", {"wraps"});
    kv::bind_from(m, "types", {"FunctionType"});
    // bind_module takes the module first and the alias second, while the pairs given to bind_from
    // below put the local name first: {"_", "gettext"} binds gettext as `_`.
    kv::bind_module(m, "pandas", "pd");
    kv::bind_module(m, "six");
    kv::bind_from(m, "dateutil.parser", {"parse"});
    kv::bind_module(m, "korvat.api.names", "names");
    kv::bind_from(m, "korvat.environment", {"Environment"});
    kv::bind_from(m, "korvat.execution_context", {"ExecutionContext"});
    kv::bind_from(m, "korvat.utils", {"to_industry_code", "to_sector_name", "unwrapper"});
    kv::bind_from(m, "korvat.utils.exception",
                  {"patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "KVInvalidArgument"});
    kv::bind_from(m, "korvat.utils.i18n", {{"_", "gettext"}});
    kv::bind_from(m, "korvat.utils.logger", {{"logger", "user_log"}});
    kv::bind_from(m, "korvat.model.instrument", {"SectorCodeItem", "IndustryCodeItem"});
    kv::bind_from(m, "korvat.utils.arg_checker", {"apply_rules", "verify_that"});
    kv::bind_from(m, "korvat.model.instrument", {"Instrument", {"sector_code", "SectorCode"},
                                                 {"industry_code", "IndustryCode"}});
    kv::bind_from(m, "korvat.const", {"EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE",
                                      "POSITION_EFFECT", "ORDER_TYPE", "MATCHING_TYPE", "RUN_TYPE"});
    kv::bind_from(m, "korvat.model.order", {"Order", "MarketOrder", "LimitOrder", "OrderStyle"});
    kv::bind_from(m, "korvat.events", {"EVENT"});
}

} // namespace

// The order of the steps matters. Host names come first because the check arguments read them,
// then `__all__`, then the functions, and last the kept references, which can be taken only from
// functions that are already defined.
KV_MODULE(core_verbs, m) {
    bind_host_names(m);
    nb::list published;
    for (const char *name : {"logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder",
                             "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE",
                             "MATCHING_TYPE", "EVENT"})
        published.append(nb::str(name));
    // The list must exist before define runs, as publishing a function appends its name to
    // `__all__`. The names above are the re-exported ones, which no table row would add.
    m.attr("__all__") = published;
    kv::api::define(m, TABLE);
    // These references record what the module bound at import. is_own compares the current binding
    // with them, so they must be taken here, before a caller has had a chance to rebind a name.
    g_assure = kv::keep(m.attr("assure_order_book_id"));
    g_to_date = kv::keep(m.attr("to_date"));
    g_phase_enum = kv::keep(m.attr("EXECUTION_PHASE"));
    g_before_trading = kv::keep(m.attr("EXECUTION_PHASE").attr("BEFORE_TRADING"));
}
