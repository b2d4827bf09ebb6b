// The day code YYYYMMDD of a date-like Python value (support/data/dates.hpp
// says what the code is), read one way wherever a module turns a date
// object into a day:
//
//   * `day_code_of(date)`: an exact `datetime.date` or `datetime.datetime`
//     read in C; anything else by its `year`, `month` and `day` attributes,
//     read in that order (a missing one raises AttributeError, as getattr
//     does).
//   * `day_code_of(year, month, day)`: the code of the three parts: exact
//     ints in the range of a 64-bit code computed in C, anything else
//     (numpy integers, floats, objects with their own arithmetic) as
//     Python computes `year * 10000 + month * 100 + day`, with that
//     arithmetic's type and errors.
//
// and where the day-bar history before a trading day ends, as the API and
// a bar's short histories ask it before trading:
//
//   * `history_end_before(proxy, date)`: the data proxy's previous trading
//     date of `date` (a datetime.date); on the calendar's first day, where
//     the host's proxy has none (its get_previous_trading_date raises
//     korvat.data_proxy.NoTradingDate), the day before `date` at midnight,
//     a pandas Timestamp as the previous trading date is: a history ending
//     there holds no bar of the calendar. Any other error of the proxy
//     passes.
//
// New references; a Python error is thrown as nb::python_error.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace kv::dates {

nb::object day_code_of(nb::handle date);
nb::object day_code_of(nb::handle year, nb::handle month, nb::handle day);

nb::object history_end_before(nb::handle proxy, nb::handle date);

}   // namespace kv::dates
