"""Small bcolz tables written the way the data bundle stores them."""
import datetime

import bcolz
import numpy as np


def write_table(path, columns, line_map=None, chunklen=3, cparams=None):
    """A bcolz table at `path` with `columns` (name -> array, in order) and,
    unless it is None, the table attribute `line_map`. The small chunk
    length makes every instrument's rows cross chunks. `cparams`: bcolz's
    compression parameters, its defaults when None."""
    names = list(columns)
    extra = {} if cparams is None else {"cparams": cparams}
    table = bcolz.ctable(columns=[np.asarray(columns[n]) for n in names], names=names,
                         rootdir=str(path), mode="w", chunklen=chunklen, **extra)
    if line_map is not None:
        table.attrs["line_map"] = line_map
    table.flush()
    return str(path)


def line_map_of(lengths):
    """id -> [start, end) for consecutive runs of the given lengths."""
    out, start = {}, 0
    for oid, n in lengths.items():
        out[oid] = [start, start + n]
        start += n
    return out


def day_codes(first, n, step=1):
    """`n` real days YYYYMMDD from the day `first` (YYYYMMDD), `step` days
    apart, as an array of uint32."""
    start = datetime.date(first // 10000, first // 100 % 100, first % 100)
    days = [start + datetime.timedelta(days=i * step) for i in range(n)]
    return np.array([d.year * 10000 + d.month * 100 + d.day for d in days], dtype=np.uint32)


def stored_column(root, table, column=None):
    """The values of `column` of the table `table` under the bundle `root`
    (the whole array of a table that is one column)."""
    stored = bcolz.open(str(root / table), "r")
    return (stored if column is None else stored.cols[column])[:]


def rewrite_column(root, table, column, values):
    """The column (or the table that is one column, `column` None) replaced
    by `values`, in chunks of its old length; a table's attributes stay."""
    where = root / table if column is None else root / table / column
    old = bcolz.open(str(where), "r")
    attrs = dict(old.attrs.attrs) if column is None else {}
    new = bcolz.carray(np.asarray(values), rootdir=str(where), mode="w", chunklen=old.chunklen)
    for name, value in attrs.items():
        new.attrs[name] = value
    new.flush()


def change_rows(root, table, column, rows, dtype=None):
    """The column's stored values (made `dtype` first, when given) with the
    rows of `rows` ({row: value}) changed, written back."""
    values = stored_column(root, table, column)
    if dtype is not None:
        values = values.astype(dtype)
    for row, value in rows.items():
        values[row] = value
    rewrite_column(root, table, column, values)


def set_line_map(root, table, **ranges):
    """Entries of the table's line_map set to the ranges given."""
    stored = bcolz.open(str(root / table), "a")
    line_map = dict(stored.attrs["line_map"])
    line_map.update(ranges)
    stored.attrs["line_map"] = line_map
    stored.flush()
