// The stored columns of dates of a bundle table, checked once when a store
// loads it, and a column of days turned into timestamps. What a day or a
// date-time is, is support/data/dates.hpp's.
//
//   * `check_dates(values, index, path, column, rule)`: every value of the
//     column `column` (the numpy array `values`, as long as the table; null
//     for a table that is one column) is a
//     real day or date-time in the table's unit (`rule.unit`): an integer,
//     or a float holding one exactly. With `rule.missing`, 0 and NaN stand
//     for a date not given and pass; with `rule.earliest`, 0 stands for a
//     time before every date and passes, ordered before them.
//     `rule.order` asks, of the rows of each
//     instrument, for ascending dates (`Ascending`) or strictly ascending
//     ones (`OneADay`). `index` is a map made by checked_line_map: only its
//     instruments' rows are read, and an error names the instrument; an
//     invalid handle reads every row as one run. Else ValueError naming the
//     table, the column, the instrument and the row; a column that holds no
//     numbers (or numbers in the other byte order) is a TypeError naming the
//     table and the column.
//   * `check_stored_dates(column, index, path, name, rule)`: the same check
//     of a table's stored column (a bcolz carray, read through
//     support/data/bundle.hpp's `rows`) that the store does not keep: only
//     the rows the index covers are read (every row for an invalid handle),
//     `PIECE_ROWS` rows at a time, and the check stops at the first fault,
//     so that opening a table takes memory and time bounded by what it is
//     read for, whatever the column holds besides.
//   * `midnights(values, table)`: the days YYYYMMDD of an integer column as
//     a new numpy datetime64[us] array of their midnights, in column order;
//     TypeError naming `table` for a column that is not one of integers,
//     ValueError "<table>: row <i> holds <v>, which is not a date YYYYMMDD".
#pragma once

#include <nanobind/nanobind.h>

#include "support/data/dates.hpp"

#include <string>

namespace nb = nanobind;

namespace kv::dates {

struct Rule {
    enum Order : std::uint8_t { Any, Ascending, OneADay };
    Unit unit = Unit::Day;
    Order order = Any;
    bool missing = false;    // 0 and NaN stand for a date not given
    bool earliest = false;   // 0 stands for a time before every date (never with `missing`)
};

// The rows check_stored_dates reads at a time (a multiple of the chunk
// lengths bcolz chooses, so that a piece decodes whole chunks).
inline constexpr Py_ssize_t PIECE_ROWS = Py_ssize_t(1) << 18;

void check_dates(nb::handle values, nb::handle index, nb::handle path, const char *column, Rule rule);

void check_stored_dates(nb::handle column, nb::handle index, nb::handle path, const char *name, Rule rule);

nb::object midnights(nb::handle values, const std::string &table);

} // namespace kv::dates
