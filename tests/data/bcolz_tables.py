"""Small bcolz tables written the way the data bundle stores them."""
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
