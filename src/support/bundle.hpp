// Reading the tables of a data bundle safely from C++.
//
// The bundle comes from outside: its row maps (`line_map.hpp`) and its
// columns (`columns.hpp`) are checked before any buffer is read with them.
//
// Tables
//   * `open_table(bcolz, path)`: `bcolz.open(path, "r")`; a failure keeps its
//     type and gains a note naming the path.
//   * `column(cols, name, table)`: `cols[name]` of a table's columns, or
//     KeyError "<table> has no column '<name>'".
//   * `describe(path)`: `str(path)` for messages (the repr when str fails).
//
// Rows
//   * `rows(column, start, stop)`: `column[start:stop]` of a table's column,
//     for 0 <= start <= stop. An exact bcolz carray is read chunk by chunk,
//     into a new array of its dtype: every compressed chunk the rows touch
//     is decoded here (blosc_frame.hpp) straight into the array, only as far
//     as the blocks that hold the rows, and rows past the last full chunk are
//     copied from the carray's in-memory tail (`leftover_array`). The
//     carray's length, chunk length, chunk count and tail length are checked
//     against each other and against the rows before any of them is used.
//     Anything else (another object, another element type, a chunk the
//     decoder does not read, a carray whose counts disagree) is sliced by
//     the column itself.
//
// Calendar dates
//   * `epoch_days(yyyymmdd, days)`: the days since 1970-01-01 of a date
//     YYYYMMDD (eight digits, a real day), or false.
//   * `midnights(values, table)`: the dates YYYYMMDD of an integer column as
//     a new numpy datetime64[us] array of their midnights, in column order;
//     TypeError naming `table` for a column that is not one of integers,
//     ValueError "<table>: row <i> holds <v>, which is not a date YYYYMMDD".
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace nb = nanobind;

namespace kv::bundle {

nb::object open_table(nb::handle bcolz, nb::handle path);

nb::object column(nb::handle cols, const char *name, const std::string &table);

std::string describe(nb::handle path);

nb::object rows(nb::handle column, Py_ssize_t start, Py_ssize_t stop);

bool epoch_days(std::int64_t yyyymmdd, std::int64_t &days);

nb::object midnights(nb::handle values, const std::string &table);

} // namespace kv::bundle
