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


def is_sealed_memory(obj):
    """Whether `obj` is the read-only memory the stores' own arrays stand
    over: not an array, with a buffer that is read-only and refuses to be
    taken writable. (An array numpy makes over a bytes object is sealed as
    well.)"""
    if isinstance(obj, (np.ndarray, np.void)) or type(obj).__name__ != "SealedMemory":
        return False
    over = np.frombuffer(obj, np.uint8)
    with pytest.raises(ValueError, match="WRITEABLE"):
        over.flags.writeable = True
    return memoryview(obj).readonly


def assert_nothing_writable(answer):
    """Neither `answer` nor any array behind it can be made writable (their
    memory is sealed memory's), so no write reaches what it shares. A
    record may stand right over that memory: it then refuses writes itself."""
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
    assert isinstance(end, bytes) or is_sealed_memory(end), end
