// The files of a bundle table, checked before bcolz or a store reads them.
//
// A bcolz table is a directory: `__rootdirs__` (the JSON list of its column
// names; a one-column table has none and is its own column), `__attrs__`
// (its JSON attributes, the row map among them) and one directory per
// column, holding `meta/sizes` (JSON: the shape, nbytes, cbytes),
// `meta/storage` (JSON: the dtype's text, the chunk length, the codec),
// `__attrs__` and `data/__<k>.blp`, one compressed chunk of `chunklen` rows
// each (a 16-byte bloscpack header, then the Blosc frame), the last one
// holding the rows past the last full chunk. Every one of them comes from
// outside:
//
//   * Every file is read only when, links followed, it is a regular file
//     (plain/regular_file.hpp: a FIFO, a device, a directory is an error
//     naming it, at once), and never more of it than its format says: a
//     metadata file of at most `METADATA_LIMIT` bytes (a column's attributes
//     among them: bcolz writes `{}` there), the table's attributes (which
//     hold the row map) of at most what a row map of its rows may take (see
//     `check_table_attributes`; never more than `ATTRS_LIMIT`), a chunk as
//     far as its frame's header gives, once that header is found to agree
//     with the file's size and with what the column's meta allows.
//   * `check_stored(path)` (run by `open_table` before bcolz opens the
//     table) reads what bcolz reads when it opens it, and checks it as the
//     format allows: JSON objects in ASCII; column names that are plain
//     names (no folder of their own outside the table); a shape of one whole
//     number of rows, 0 or more; nbytes and cbytes whole numbers, 0 or more;
//     the dtype's text one of a plain fixed-size type in the machine's byte
//     order (`check_dtype`); a chunk length a whole number from 1 to 2**31 - 1
//     whose chunk fits in one compressed frame (2**31 - 17 bytes) and (as
//     bcolz sets it aside when it opens the column) is no larger than the
//     column's rows take, or `CHUNK_FLOOR` bytes; the rest of meta/storage
//     as bcolz takes it (compression parameters, expected length, default
//     value); every column of a table as many rows as its first (compared
//     before any chunk is read, so a column's shape cannot make the check or
//     bcolz set aside more than the table holds); every chunk file the shape
//     and the chunk length call for present and regular, and the frame
//     header of each (a few bytes read) agreeing with the file's size and
//     the column: a full chunk decompresses to exactly the chunk length's
//     elements, the chunk of the rows past the last full one to at least
//     those rows and at most a chunk (bcolz decompresses it into a whole
//     chunk and reads no further than the rows), and no frame claims more
//     than its codec can make of its compressed bytes, so nothing is set
//     aside for what a header alone claims; that last chunk (which bcolz
//     decompresses on opening) sound and decoding to its bytes. The table's
//     attributes are parsed by bcolz alone, once: `check_opened`, run on the
//     opened table, finds them a JSON object, and `attributes_unreadable`
//     makes bcolz's failure to parse them the error naming the file. A fault
//     is an error naming the table, the column and the file: a missing
//     metadata file is FileNotFoundError, an error of the system the OSError
//     it is (a path that cannot be followed, as a link to itself, among
//     them), anything else a ValueError.
//   * `attributes_unreadable(e, path)`: when `e`, raised by bcolz opening the
//     table at `path`, is its plain OSError over its parse of the table's
//     attributes, the ValueError naming the file ("is not ASCII text",
//     "holds no JSON document") raised from the parse's own error, or that
//     error raised as it was when it is not the file's (an interrupt,
//     memory, the system: an error that always passes, or an OSError);
//     else it returns and `e` stands.
//   * `check_opened(table, path)`: the attributes a bcolz table or carray
//     parsed from `path`'s `__attrs__` are a JSON object, or a ValueError
//     naming the file.
//   * `check_dtype(dtype, origin, file)`: the one place a column's dtype is
//     judged, for the stored text and for a carray `rows` is given: a bool,
//     integer, float, complex, datetime64 or timedelta64 type, without
//     fields or sub-arrays, in the machine's byte order, a datetime64 or
//     timedelta64 in a unit of a multiplier of 1 or more (numpy divides by
//     it when it converts such a value to another unit: a value in '0s'
//     compared with a date ends the process). Anything else is a ValueError
//     naming the table and the column (and `file`, when given) before
//     anything of the column is decompressed or unpickled. `dtype_fit` is
//     that judgement alone (taking numpy's fixed-size texts and bytes too,
//     for a numpy value of the instruments file, which is no column),
//     `plain_dtype_text` the texts of such a type numpy is given to read
//     (the stored dtype's, the numpy values' of the instruments file).
//   * `ChunkFiles`: the chunk files of a carray stored on disk, for `rows`:
//     the frame of chunk k read from its file (headers first, the frame's
//     stated size checked against the file and the column before the rest
//     is read), or kept from an earlier read for the same open column (the
//     last 32 frames, 16 MiB in all, are kept). bcolz itself reads no chunk
//     file but the one it decompresses on opening, checked first.
//   * `decode_frame(frame, dtype, first, stop)`: the rows `first` to `stop`
//     of a frame (bytes) found sound, of a codec the reader does not decode,
//     decoded by bcolz from those bytes alone; false with `why` when it does
//     not decompress.
//   * `open_regular(path, limit, what)`: a binary file object over `path`,
//     once it is found to be a regular file of at most `limit` bytes (the
//     instruments file); else an error naming it (`what` says what file it is).
#pragma once

#include <nanobind/nanobind.h>

#include "support/data/bundle.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace kv::bundle {

// The largest metadata file read (meta/sizes, meta/storage, __rootdirs__):
// bcolz writes them in a few hundred bytes.
constexpr std::uint64_t METADATA_LIMIT = 1u << 20;
// The largest table attributes file read, whatever the table's rows: the
// row map of a table takes some 40 bytes an instrument.
constexpr std::uint64_t ATTRS_LIMIT = 64u << 20;
// A chunk of up to this many bytes may exceed the rows of its column (bcolz
// sizes its own chunks at 4 MiB at most).
constexpr std::uint64_t CHUNK_FLOOR = 8u << 20;

void check_stored(nb::handle path);

void attributes_unreadable(nb::python_error &e, nb::handle path);

void check_opened(nb::handle table, nb::handle path);

void check_dtype(nb::handle dtype, const Origin &origin, const std::string &file);

// The judgement check_dtype makes, for a dtype from elsewhere (a numpy value
// of the instruments file), and the texts it lets reach numpy. With
// `texts`, numpy's fixed-size texts and bytes (kinds U and S, of any size,
// 0 among them) are plain too: a value may be one, a column never.
enum class DtypeFit { Plain, OtherOrder, NotPlain, ZeroMultiplier };
DtypeFit dtype_fit(nb::handle dtype, bool texts = false);
bool plain_dtype_text(const std::string &s);

class ChunkFiles {
public:
    // False when `column` is not stored on disk (it has no root directory).
    bool bind(nb::handle column);

    enum Outcome { Sound, NotAFile, Damaged };

    // The frame of chunk `k`, read from its file (the bloscpack header and
    // the frame's header first, the frame's stated size checked against the
    // file and the column before the rest is read), or kept from an earlier
    // read for the same open column. NotAFile with `why` ("is missing",
    // "is a FIFO, not a regular file"); Damaged with `why` when the frame's
    // header contradicts the file's size or the column (`min_bytes` to
    // `max_bytes` decompressed, elements of `typesize` bytes, 0: any). An
    // error of the system is raised as an OSError naming the file. `frame`
    // stays valid until the next call (of any ChunkFiles), so until Python
    // code runs.
    Outcome frame(Py_ssize_t k, std::size_t min_bytes, std::size_t max_bytes, std::size_t typesize,
                  const std::vector<unsigned char> *&frame, std::string &why);

private:
    nb::object root_;        // the column's root directory
    nb::object owner_;       // what identifies the open column: its array of the rows past its last full chunk
    std::string data_dir_;   // its data folder in the file system's bytes, ending in '/'
};

bool decode_frame(nb::handle frame, nb::handle dtype, std::size_t first, std::size_t stop, nb::object &out,
                  std::string &why);

nb::object open_regular(nb::handle path, std::uint64_t limit, const std::string &what);

} // namespace kv::bundle
