// What korvat.data.ratio_vault tells other modules about a RatioVault, so
// that the data source can decide whether a history window needs the
// ex-rights adjustment from the factor rows in place, without making the
// view `get_factors` answers.
//
// The ratio module exports an Api as its `_C_API` capsule:
//   * `vault`: the RatioVault class. A store is read here only when it is
//     exactly of this class and its `get_factors` is the class's own
//     (`get_factors`, compared by identity with what the class holds, and
//     not shadowed in the instance's `__dict__`): then `rows` answers what
//     `get_factors` would.
//   * `rows(store, order_book_id, &table, &start, &end)`: 1 with `table` a
//     new reference to the store's whole table (a read-only structured
//     array) and [start, end) the instrument's rows in it, as
//     `get_factors` would slice them (start == end when its range holds no
//     rows); 0 when `get_factors` answers None (the table does not list
//     it); -1 with a Python error set. Looking the id up may run Python
//     code (its hash and equality); the table and the range come from the
//     same state of the store, held across the look-up. The range was
//     checked against the table when the store loaded; a reader still
//     checks it against the buffer it binds.
#pragma once

#include <Python.h>

namespace kv::ratio_rows {

struct Api {
    static constexpr const char *capsule = "korvat.data.ratio_vault._C_API";
    static constexpr int version = 1;
    int abi;
    PyTypeObject *vault;
    PyObject *get_factors;
    int (*rows)(PyObject *store, PyObject *order_book_id, PyObject **table, Py_ssize_t *start,
                Py_ssize_t *end);
};

} // namespace kv::ratio_rows
