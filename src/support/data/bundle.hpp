// Reading the tables of a data bundle safely from C++.
//
// The bundle comes from outside: its row maps (`line_map.hpp`), its stored
// sizes, its compressed chunks and its columns (`columns.hpp`) are checked
// before any buffer is read with them, and a damaged file is an error naming
// the table, the column and the file, never a crash and never numbers.
//
// Tables
//   * `open_table(bcolz, path)`: `bcolz.open(path, "r")`, once every file
//     bcolz reads when it opens a table is checked (stored_table.hpp: regular
//     files of bounded size, metadata numbers as the format allows, every
//     column's dtype a plain fixed-size type in the machine's byte order,
//     every chunk file there with a frame header that agrees with it and the
//     column, the chunk bcolz decompresses at once sound), and the table's
//     attributes bcolz parsed found a JSON object; a fault is an error naming
//     the table, the column and the file. A failure of bcolz keeps its type
//     (but for its failure to parse the table's attributes, the error naming
//     the file) and gains a note naming the path.
//   * `column(cols, name, table)`: `cols[name]` of a table's columns, or
//     KeyError "<table> has no column '<name>'".
//   * `describe(path)`: `str(path)` for messages (the repr when str fails
//     with an ordinary error; an interrupt, which str() itself may take
//     from a pending signal, propagates), a path's undecodable bytes shown
//     as escapes (`\udcff`).
//   * `length(obj, origin)`: `len(obj)`; a negative length (bcolz gives the
//     stored one unchecked) is a ValueError naming the table and the column.
//   * `check_lengths(table, rows, path)`: every column of a table (that
//     has a length: a column a caller made without one is read as it
//     answers) holds `rows` rows, or ValueError "<table>: column <c> holds
//     <n> rows, the table <rows>".
//
// Rows
//   * `rows(column, start, stop, origin)`: `column[start:stop]` of a table's
//     column, for 0 <= start <= stop. An exact bcolz carray is read chunk by
//     chunk, into a new array of its dtype, once that dtype is found plain
//     (`check_dtype`: a column of objects is refused before anything of it is
//     unpickled): every compressed chunk the rows touch is decoded here
//     (plain/blosc_frame.hpp) straight into the array, only as far as the
//     blocks that hold them, and rows past the last full chunk are copied
//     from the carray's in-memory tail (`leftover_array`). The chunks of a
//     carray stored on disk are read from their files here (stored_table.hpp),
//     never by bcolz; those of one held in memory are its chunks' bytes. The
//     carray's length, chunk length, chunk count and tail length are checked
//     against each other and against the rows before any of them is used. A
//     chunk found damaged (one that does not decompress among them), or whose
//     file is missing or no regular file, is a ValueError naming the table,
//     the column and the chunk file. Chunks found sound that the decoder does
//     not read (another codec, the bit shuffle) are decoded by bcolz from
//     their bytes. A carray held in memory whose counts disagree, or whose
//     chunks hold values, is left to the column itself; so is any other
//     object.
//   * `element(column, i, origin)`: `column[i]` as bcolz answers it (a
//     Python number), read the same checked way.
//   * `table_rows(table, start, stop, path)`: `table[start:stop]` of a
//     bcolz table as one structured array, each column read by `rows`
//     (every column must hold the table's rows); `all_rows(table, path)`:
//     the whole table, or the whole one-column table, the same way.
#pragma once

#include <nanobind/nanobind.h>

#include "support/data/columns.hpp"

#include <cstdint>
#include <string>

namespace nb = nanobind;

namespace kv::bundle {

// What rows are read from, for messages: the table (its path, or the open
// table, whose `rootdir` is then named) and the column's name (none for a
// table that is one column).
struct Origin {
    nb::handle table;
    nb::handle column;
};

nb::object open_table(nb::handle bcolz, nb::handle path);

nb::object column(nb::handle cols, const char *name, const std::string &table);

std::string describe(nb::handle path);

// "<table>, column <name>", or "<table>" for a table that is one column.
std::string where(const Origin &origin);

Py_ssize_t length(nb::handle obj, const Origin &origin);

void check_lengths(nb::handle table, Py_ssize_t rows, nb::handle path);

nb::object rows(nb::handle column, Py_ssize_t start, Py_ssize_t stop, const Origin &origin = {});

nb::object element(nb::handle column, Py_ssize_t i, const Origin &origin);

nb::object table_rows(nb::handle table, Py_ssize_t start, Py_ssize_t stop, nb::handle path);

nb::object all_rows(nb::handle table, nb::handle path);

// The Python objects the bundle readers call, imported (and the classes
// checked to be classes) once, on first use, and kept for the process.
struct Imports {
    PyObject *np_dtype, *np_empty, *np_datetime_data, *json_loads;
    PyObject *carray, *ctable, *chunk;   // bcolz's classes
};
const Imports &imports();

} // namespace kv::bundle
