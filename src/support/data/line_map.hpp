// The `line_map` of a bundle table: order_book_id -> [start, end), the
// half-open run of that instrument's rows.
//
// The map comes from a file, so every range is checked once, when a store
// loads its table:
//   * `line_map_of(table, path)`: the table attribute as read; KeyError
//     naming the table when it has none.
//   * `checked_line_map(line_map, rows, path)`: a new dictionary of the same
//     keys whose values are tuples of two Python ints with
//     0 <= start <= end <= rows, or ValueError naming the table and the id
//     (a map that is no mapping, an entry that is not a pair of integers
//     (bools are not row numbers), a range outside the table, two
//     instruments' ranges that share a row).
// A store keeps either that dictionary (its own, read-only to callers) or,
// where callers may rebind or change it, the map as read once it passed the
// check.
//
// Over a dictionary made by checked_line_map (reading it runs no Python
// code):
//   * `row_ranges(index)`: its non-empty ranges, by start (none shares a
//     row with another);
//   * `row_owner(index, row)`: the order_book_id whose range holds `row`, or
//     an invalid object.
//
// `line_range(index, key, start, end)` reads one entry at query time: false
// (no error) when the look-up raised KeyError, the id being absent; any
// other error propagates. An exact dict is read from its storage, anything
// else through its own `__getitem__`. Entries of a dictionary made by
// checked_line_map are read straight from their tuples; any other entry
// (one a caller put into a map it may change) must be a pair of integers, or
// ValueError / TypeError: its values are row numbers for Python slicing,
// never for reading a buffer. Hashing `key` may run Python code; nothing is
// borrowed across it.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace nb = nanobind;

namespace kv {

// `table.attrs["line_map"]`; `path`: what to call the table in an error.
nb::object line_map_of(nb::handle table, nb::handle path);

// `line_map`: the table attribute as read; `rows`: the table's row count;
// `path`: what to call the table in an error.
nb::object checked_line_map(nb::handle line_map, Py_ssize_t rows, nb::handle path);

std::vector<std::pair<Py_ssize_t, Py_ssize_t>> row_ranges(nb::handle index);

nb::object row_owner(nb::handle index, Py_ssize_t row);

bool line_range(nb::handle index, nb::handle key, Py_ssize_t &start, Py_ssize_t &end);

} // namespace kv
