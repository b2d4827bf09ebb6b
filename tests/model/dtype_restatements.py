"""Ways of restating a numpy dtype in place, keeping its identity: what the
readers of records must notice (tests/model/test_numpy_records.py, and the
stores' answers in tests/memory_safety/store_restated.py)."""


def swapped(fields, a, b):
    """A copy of a fields mapping with the offsets of `a` and `b` swapped."""
    out = dict(fields)
    out[a] = (fields[a][0], fields[b][1]) + tuple(fields[a][2:])
    out[b] = (fields[b][0], fields[a][1]) + tuple(fields[b][2:])
    return out


def past_the_end(fields, a, itemsize):
    """A copy of a fields mapping with `a` moved to end half past the record."""
    out = dict(fields)
    out[a] = (fields[a][0], itemsize - fields[a][0].itemsize // 2) + tuple(fields[a][2:])
    return out


def restated(dtype, names=None, fields=None):
    """dtype.__setstate__ with its own state (its own names tuple included)
    but for what is given."""
    state = list(dtype.__reduce__()[2])
    if names is not None:
        state[3] = names
    if fields is not None:
        state[4] = fields
    dtype.__setstate__(tuple(state))


def own_fields(dtype):
    """The dictionary the dtype reads its fields from, itself (numpy hands
    it out through __reduce__)."""
    return dtype.__reduce__()[2][4]
