// The `line_map` of a bundle table: order_book_id -> [start, end), the
// half-open run of that instrument's rows.
//
// The map comes from a file, so every range is checked once, when a store
// loads its table: `checked_line_map` answers a new dictionary of the same
// keys whose values are tuples of two Python ints with
// 0 <= start <= end <= rows, or raises ValueError naming the table and the
// id (a map that is no mapping, an entry that is not a pair of integers, a
// range outside the table). Stores keep that dictionary and read their rows
// with it alone.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace kv {

// `line_map`: the table attribute as read; `rows`: the table's row count;
// `table`: what to call the table in an error (its path).
nb::object checked_line_map(nb::handle line_map, Py_ssize_t rows, nb::handle table);

// The range stored under `key` in a dictionary made by checked_line_map:
// false (no error) when the key is absent. Hashing `key` may run Python
// code; nothing is borrowed across it.
bool line_range(nb::handle index, nb::handle key, Py_ssize_t &start, Py_ssize_t &end);

} // namespace kv
