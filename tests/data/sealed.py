"""What a store shares must stay as it is: the check that nothing reachable
from an answer can be made writable."""
import numpy as np
import pytest


def arrays_behind(answer):
    """`answer` (an array or a record) and every array on its chain of
    `.base`, then the object the chain ends at."""
    arrays, obj = [], answer
    while isinstance(obj, (np.ndarray, np.void)):
        if isinstance(obj, np.ndarray):
            arrays.append(obj)
        obj = obj.base
    return arrays, obj


def assert_nothing_writable(answer):
    """Neither `answer` nor any array behind it can be made writable (their
    memory is a bytes object's), so no write reaches what it shares. A
    record may stand right over the bytes: it then refuses writes itself."""
    arrays, end = arrays_behind(answer)
    assert arrays or isinstance(answer, np.void), answer
    for array in arrays:
        assert not array.flags.writeable
        with pytest.raises(ValueError, match="WRITEABLE"):
            array.flags.writeable = True
    if isinstance(answer, np.void):
        first = answer.dtype.names[0]
        with pytest.raises(ValueError, match="read-only"):
            answer[first] = answer[first]
    assert isinstance(end, bytes)
