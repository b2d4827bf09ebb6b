"""Compressed chunks as writers from before c-blosc's flag 0x10 made them,
and what bcolz reads of each.

c-blosc reads a block as `typesize` streams when the frame's flag 0x10 is
clear, the type size is at most 16, the block holds 128 elements or more
and it is not the last, partial block of the frame; as one stream else.
Writers from before that flag never set it, so their blocks of fewer than
128 elements, or of elements of more than 16 bytes, are one stream under a
clear flag. The frames here are bcolz's own with the flag cleared, as such
a writer left them: c-blosc makes them in a process of its own for each
block size it is made to use (it reads that from its environment once a
process), and bcolz reads each in another process, whatever it holds."""
import functools
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np

NOT_SPLIT = 0x10
STORED = 0x02

# name: (element size, block size c-blosc is made to use in bytes (None: its
# own choice), elements of a full chunk, elements of the last chunk (fewer),
# the chunk made with its blocks kept whole, which bcolz then refuses
# ("chunk", "last") or None). c-blosc makes blocks of no fewer than 128
# bytes, and blocks it splits of 64 KiB or more (or the whole chunk), whatever
# it is asked; it stores a chunk of fewer than 128 bytes uncompressed.
OLD_WRITER_CASES = {}
for _size in (2, 4, 8, 16, 32):
    OLD_WRITER_CASES.update({
        f"{_size}-byte elements in blocks of 64, a partial last block": (_size, 64 * _size, 3 * 64, 2 * 64 + 5, None),
        f"{_size}-byte elements in blocks of 127, a partial last block": (_size, 127 * _size, 2 * 127 + 3, 127, None),
        f"{_size}-byte elements in one block of 128": (_size, None, 128, 100, None),
    })
for _size in (1, 2, 4, 8, 16):
    OLD_WRITER_CASES[f"{_size}-byte elements in blocks of 64 KiB, a partial last block"] = (
        _size, 128 * _size, 2 * 65536 // _size + 5, 200, None)
OLD_WRITER_CASES.update({
    "32-byte elements in blocks of 256, a partial last block": (32, 256 * 32, 2 * 256 + 5, 256, None),
    # blocks kept whole though c-blosc splits them when the flag is clear:
    # such a frame does not decode
    "a whole block of 3000 4-byte elements, the flag cleared": (4, None, 3000, 100, "chunk"),
    "a last chunk in a whole block of 2000 2-byte elements, the flag cleared": (2, None, 2500, 2000, "last"),
    "a whole block of 1000 16-byte elements, the flag cleared": (16, None, 1000, 64, "chunk"),
})

# A chunk of one block of 64 4-byte elements under a clear flag, whose one
# stream four streams would read too (`one_stream_read_as_four`); its last
# chunk bcolz's own, of 40 elements, its flag as bcolz set it.
READ_AS_FOUR = "one stream that four streams would read too"

MAKE = """
import json, sys
import numpy as np
import bcolz
from bcolz.carray_ext import chunk
out = []
for size, data in json.loads(sys.stdin.read()):
    values = np.frombuffer(bytes.fromhex(data), dtype=f"V{size}")
    out.append(chunk(values, values.dtype, bcolz.cparams(), False).getdata().hex())
print(json.dumps(out))
"""

READ = """
import json, sys
import numpy as np
from bcolz.carray_ext import chunk
out = []
for size, frame in json.loads(sys.stdin.read()):
    try:
        out.append(chunk(bytes.fromhex(frame), np.dtype(f"V{size}"), None, False, True)[:].tobytes().hex())
    except RuntimeError:
        out.append(None)
print(json.dumps(out))
"""


def run(script, asked, env=None):
    """`script` run in a process of its own on `asked` (as JSON), with
    c-blosc's settings `env` alone: its answer."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("BLOSC_")}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], input=json.dumps(asked),
                          capture_output=True, text=True, timeout=300, env=dict(base, **(env or {})))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def element_bytes(size, n, rng):
    """`n` elements of `size` bytes that compress: runs of bytes, one in
    twenty changed."""
    data = (np.arange(n * size) // 13 % 7).astype(np.uint8)
    noise = rng.random(n * size) < 0.05
    data[noise] = rng.integers(0, 256, int(noise.sum()))
    return data.tobytes()


def cleared(frame):
    """The frame with its flag 0x10 clear."""
    changed = bytearray(frame)
    changed[2] &= ~NOT_SPLIT
    return bytes(changed)


def layout(frame):
    """(flags, type size, decompressed size, block size) of a frame."""
    flags, size = frame[2], frame[3]
    nbytes, blocksize = struct.unpack_from("<2I", frame, 4)
    return flags, size, nbytes, blocksize


def one_stream_read_as_four():
    """A frame of one block of 64 4-byte elements (256 bytes, byte-shuffled)
    under a clear flag 0x10: c-blosc reads it as one stream, of 64 bytes of
    LZ4 that make the block's 256, after which come three stored streams of
    64 bytes that c-blosc never reads. Read as four streams of 64 bytes, the
    first is taken for stored bytes (its size is its length) and the three
    others for the rest of the block: other values, and no error."""
    literals = bytes(range(1, 54))
    # 53 literals, a match of 198 bytes at distance 4, 5 last literals
    stream = bytes([0xFF, 53 - 15]) + literals + struct.pack("<H", 4) + bytes([198 - 4 - 15]) + \
        bytes([0x50]) + b"\x10\x20\x30\x40\x50"
    assert len(stream) == 64
    unread = b"".join(struct.pack("<I", 64) + bytes([k]) * 64 for k in (0x11, 0x22, 0x33))
    data = struct.pack("<I", 64) + stream + unread
    start = 16 + 4
    header = struct.pack("<BBBBIII", 2, 1, 0x21, 4, 256, 256, start + len(data))
    return header + struct.pack("<I", start) + data


@functools.cache
def old_writer_frames(seed=5):
    """name -> [(frame, what bcolz reads of it or None), (the same of the
    last chunk)] for every case of OLD_WRITER_CASES and READ_AS_FOUR, each
    case checked to be what its name says; made once a session."""
    rng = np.random.default_rng(seed)
    wanted = {}     # (block size, split mode) -> [(name, which chunk, element size, its bytes)]
    for name, (size, blocksize, full, last, whole) in OLD_WRITER_CASES.items():
        assert last < full, name
        for which, n in (("chunk", full), ("last", last)):
            key = (blocksize, "NEVER" if which == whole else None)
            wanted.setdefault(key, []).append((name, which, size, element_bytes(size, n, rng)))
    wanted.setdefault((None, None), []).append((READ_AS_FOUR, "last", 4, element_bytes(4, 40, rng)))
    made = {READ_AS_FOUR: {"chunk": one_stream_read_as_four()}}
    for (blocksize, mode), asked in wanted.items():
        env = {"BLOSC_BLOCKSIZE": str(blocksize)} if blocksize else {}
        if mode:
            env["BLOSC_SPLITMODE"] = mode
        for (name, which, size, _), frame in zip(asked, run(MAKE, [(size, data.hex()) for _, _, size, data in asked],
                                                              env)):
            frame = bytes.fromhex(frame)
            assert not frame[2] & STORED, f"{name}: c-blosc stored the {which} chunk uncompressed"
            made.setdefault(name, {})[which] = frame
    frames = [(name, made[name][which] if name == READ_AS_FOUR else cleared(made[name][which]))
              for name in made for which in ("chunk", "last")]
    reads = run(READ, [(frame[3], frame.hex()) for _, frame in frames])
    out = {}
    for (name, frame), read in zip(frames, reads):
        out.setdefault(name, []).append((frame, None if read is None else bytes.fromhex(read)))
    for name, case in OLD_WRITER_CASES.items():
        check_case(name, *case, made[name], out[name])
    assert all(read is not None for _, read in out[READ_AS_FOUR])
    return out


def check_case(name, size, blocksize, full, last, whole, made, out):
    """The frames of a case are what its name says."""
    layouts = {}
    for which, n, (frame, read) in zip(("chunk", "last"), (full, last), out):
        flags, typesize, nbytes, block = layouts[which] = layout(made[which])
        assert typesize == size and nbytes == n * size, name
        assert (read is None) == (whole == which), f"{name}: bcolz reads the {which} chunk as {read!r:.60}"
    flags, _, nbytes, block = layouts[whole or "chunk"]
    if whole:
        assert flags & NOT_SPLIT and block == nbytes and block // size >= 128 and size <= 16, name
    elif blocksize is not None and blocksize < 128 * size:
        assert block == blocksize and flags & NOT_SPLIT, name
    else:
        assert block // size >= 128 and bool(flags & NOT_SPLIT) == (size > 16), name
    if "64 KiB" in name:
        assert block == 65536, name
    if "one block of 128" in name:
        assert block == nbytes == 128 * size, name
    if "partial" in name:
        assert any(nbytes % block for _, _, nbytes, block in layouts.values()), name
