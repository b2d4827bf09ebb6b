"""The compressed-chunk reader of the helper library (src/support/plain/blosc_frame.hpp)
against bcolz: chunks written with many element types, chunk lengths,
compression levels, codecs and shuffles are read back element range by
element range by a small check program (every one found sound, those of the
kinds it reads read as bcolz reads them), then damaged and read again under
the address and undefined-behaviour sanitizers (where the compiler has them):
a damaged chunk is left to bcolz only when found sound, and one cut short of
the size its header gives is always found damaged. Frames whose header was
changed are read by c-blosc (through bcolz) and by the reader: what c-blosc
refuses (a block size of 0 or past the decompressed size, a type size of 0,
a stored frame with bytes to spare) the reader finds damaged, what c-blosc
reads (a stored frame of any codec version or block size up to its bytes)
it finds sound. Frames as writers from before c-blosc's flag 0x10 left them
(tests/data/blosc_frames.py) are read as bcolz reads them, and found damaged
where bcolz finds they do not decode. Every change of one byte of small LZ4
frames is read whole as bcolz reads it, and in part as LZ4 decodes it up to
its first refusal.
"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap

import bcolz
import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "data"))
from blosc_frames import old_writer_frames  # noqa: E402
SOURCES = [ROOT / "tests" / "support" / "blosc_frame_check.cpp",
           ROOT / "src" / "support" / "plain" / "blosc_frame.cpp"]
SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]

DTYPES = ["u1", "u2", "u4", "u8", "i4", "f4", "f8", "?"]
# chunk lengths, so that chunks come in one block, in several, or with a
# shorter last block (the test checks that all three occur); the long ones
# (those of the generated bundles and one more) for a few element types
CHUNKLENS = [7, 1000, 5001, 65536, 65537]
LONG = {65536: ("u4", "u8"), 65537: ("u2", "u4", "u8")}
# (clevel, shuffle, cname, must be read): bcolz's default codec in its kinds,
# and others, which may be refused but never read wrongly
PARAMS = [
    (5, 1, "lz4", True), (1, 1, "lz4", True), (9, 1, "lz4", True), (5, 0, "lz4", True),
    (0, 1, "lz4", True), (5, 1, "lz4hc", True),
    (5, 2, "lz4", False), (5, 1, "blosclz", False), (5, 1, "zlib", False),
    (5, 0, "blosclz", False), (5, 1, "zstd", False),
]


def compiler():
    for name in (os.environ.get("CXX"), "g++", "c++"):
        if name and shutil.which(name):
            return shutil.which(name)
    pytest.fail("no C++ compiler found (set CXX): the reader's checks cannot be built")


# chunks of zeros, compressed as far as each codec goes: the most a frame
# decompresses to for its size is still sound
ZEROS = [(9, 1, cname) for cname in ("lz4", "lz4hc", "blosclz", "zlib", "zstd")]
ZERO_CHUNKLEN = 1 << 18


def values(dtype, n, rng):
    if dtype == "?":
        return rng.random(n) > 0.7
    if dtype.startswith("f"):
        return np.round(rng.random(n) * 300 + 1, 2).astype(dtype)
    # slowly growing integers with noise, as stored prices and dates are
    return (np.arange(n) // 3 + rng.integers(0, 40, n)).astype(dtype)


def write_cases(path, tmp):
    """Writes the cases file; answers how many frames have several blocks and
    how many a shorter last block."""
    rng = np.random.default_rng(7)
    several = shorter = 0
    with open(path, "wb") as out:
        for dtype in DTYPES:
            for chunklen in CHUNKLENS:
                for clevel, shuffle, cname, must in PARAMS:
                    if chunklen in LONG and dtype not in LONG[chunklen]:
                        continue
                    data = values(dtype, 2 * chunklen + 3, rng)
                    root = os.path.join(tmp, "c")
                    column = bcolz.carray(data, rootdir=root, mode="w", chunklen=chunklen,
                                          cparams=bcolz.cparams(clevel=clevel, shuffle=shuffle,
                                                                cname=cname))
                    column.flush()
                    column = bcolz.open(root, "r")
                    for k in range(len(column.chunks)):
                        frame = column.chunks[k].getdata()
                        chunk = column[k * chunklen:(k + 1) * chunklen].tobytes()
                        nbytes, blocksize = struct.unpack("<2I", frame[4:12])
                        if not frame[2] & 0x02:       # compressed, in blocks
                            several += nbytes > blocksize
                            shorter += nbytes % blocksize != 0
                        out.write(struct.pack("<4I", column.itemsize, len(chunk), must, len(frame)))
                        out.write(frame)
                        out.write(chunk)
                    shutil.rmtree(root)
        for clevel, shuffle, cname in ZEROS:
            for chunk in chunks_of(np.zeros(ZERO_CHUNKLEN + 5, "u1"), ZERO_CHUNKLEN,
                                   bcolz.cparams(clevel=clevel, shuffle=shuffle, cname=cname)):
                write_case(out, 1, chunk, cname.startswith("lz4"))
    return several, shorter


def chunks_of(data, chunklen, cparams):
    """The (frame, bytes) of the compressed chunks of a carray of `data`,
    written to disk (bcolz keeps a chunk of one value held in memory
    uncompressed)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "c")
        bcolz.carray(data, rootdir=root, mode="w", chunklen=chunklen, cparams=cparams).flush()
        column = bcolz.open(root, "r")
        return [(column.chunks[k].getdata(), column[k * chunklen:(k + 1) * chunklen].tobytes())
                for k in range(len(column.chunks))]


def write_case(out, itemsize, chunk, flag):
    frame, data = chunk
    out.write(struct.pack("<4I", itemsize, len(data), flag, len(frame)))
    out.write(frame)
    out.write(data)


def with_header(frame, offset, fmt, value):
    changed = bytearray(frame)
    struct.pack_into(fmt, changed, offset, value)
    return bytes(changed)


def header_variants():
    """(name, itemsize, (frame, bytes), whether c-blosc reads it): frames of
    several kinds with one header field changed."""
    rng = np.random.default_rng(11)
    out = []
    for dtype, chunklen, clevel, cname, shuffle in [("u4", 1000, 5, "lz4", 1), ("u8", 5001, 5, "lz4", 0),
                                                     ("u4", 1000, 0, "lz4", 1), ("u2", 5001, 0, "blosclz", 0),
                                                     ("u4", 1000, 5, "zstd", 1), ("u1", 7, 5, "lz4", 1)]:
        itemsize = np.dtype(dtype).itemsize
        frame, data = chunks_of(values(dtype, chunklen + 1, rng), chunklen,
                                bcolz.cparams(clevel=clevel, cname=cname, shuffle=shuffle))[0]
        nbytes, blocksize = struct.unpack_from("<2I", frame, 4)
        kind = f"{dtype} {cname} clevel {clevel}"
        changes = [(f"block size {b}", 8, "<I", b, False) for b in (0, nbytes + 1, 2 * nbytes, 0xffffffff)]
        changes.append(("type size 0", 3, "B", 0, False))
        if frame[2] & 0x02:     # stored: c-blosc reads any codec version and block size up to its bytes
            changes += [(f"codec version {v}", 1, "B", v, True) for v in (0, 2, 255)]
            changes += [(f"block size {b}", 8, "<I", b, True) for b in {1, itemsize, nbytes - 1, nbytes}]
        for name, offset, fmt, value, reads in changes:
            out.append((f"{kind}: {name}", itemsize, (with_header(frame, offset, fmt, value), data), reads))
        if frame[2] & 0x02:     # stored: c-blosc takes exactly the bytes after the header, no more
            for spare in (1, 16):
                longer = with_header(frame + bytes(spare), 12, "<I", len(frame) + spare)
                out.append((f"{kind}: {spare} bytes to spare", itemsize, (longer, data), False))
    return out


C_BLOSC_VERDICTS = """
import json, sys
import numpy as np
from bcolz.carray_ext import chunk
verdicts = []
for frame, data in json.loads(sys.stdin.read()):
    frame, data = bytes.fromhex(frame), bytes.fromhex(data)
    try:
        verdicts.append(chunk(frame, np.dtype("u1"), None, False, True)[:].tobytes() == data)
    except RuntimeError:
        verdicts.append(False)
print(json.dumps(verdicts))
"""


@pytest.fixture(scope="module")
def variants(tmp_path_factory):
    """The variants file, once c-blosc is found to read or refuse each
    variant as expected (asked in a process of its own)."""
    import json

    found = header_variants()
    asked = json.dumps([(frame.hex(), data.hex()) for _, _, (frame, data), _ in found])
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(C_BLOSC_VERDICTS)], input=asked,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    wrong = [name for (name, _, _, reads), read in zip(found, json.loads(done.stdout)) if reads != read]
    assert not wrong, f"c-blosc does not read or refuse these as expected: {wrong}"
    path = tmp_path_factory.mktemp("variants") / "variants.bin"
    with open(path, "wb") as out:
        for _, itemsize, chunk, reads in found:
            write_case(out, itemsize, chunk, reads)
    return path


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("frames")
    path = tmp / "cases.bin"
    several, shorter = write_cases(str(path), str(tmp))
    assert several and shorter, "the cases lack chunks of several blocks or a shorter last one"
    return path


@pytest.fixture(scope="module")
def old_writers(tmp_path_factory):
    """The old writers' file: every frame of tests/data/blosc_frames.py, with
    what bcolz reads of it (or that it does not decode)."""
    path = tmp_path_factory.mktemp("old_writers") / "old_writers.bin"
    with open(path, "wb") as out:
        for frames in old_writer_frames().values():
            for frame, read in frames:
                itemsize, nbytes = frame[3], struct.unpack_from("<I", frame, 4)[0]
                write_case(out, itemsize, (frame, bytes(nbytes) if read is None else read), read is not None)
    return path


# Every change of one byte past the header of small frames bcolz writes
# (LZ4, one block, byte-shuffled: a u1 chunk of 1,024 rows as the day-bar
# store holds, and a u2 chunk of 512 in two streams), each read whole by
# bcolz, in a process of its own: the sweep file of blosc_frame_check.cpp.
SWEEP = """
import struct, sys
import numpy as np
from bcolz.carray_ext import chunk
import bcolz
with open(sys.argv[1], "wb") as out:
    for dtype, rows, seed in (("u1", 1024, 2), ("u2", 512, 5)):
        rng = np.random.default_rng(seed)
        values = (np.arange(rows) // 13 % 7).astype(dtype)
        noise = rng.random(rows) < 0.02
        values[noise] = rng.integers(0, 256, int(noise.sum()))
        frame = chunk(values, values.dtype, bcolz.cparams(clevel=5, shuffle=1, cname="lz4"), False).getdata()
        data = values.tobytes()
        whole = np.frombuffer(data, np.uint8)
        changes = []
        for offset in range(16, len(frame)):
            for value in range(256):
                if value == frame[offset]:
                    continue
                changed = bytearray(frame)
                changed[offset] = value
                try:
                    read = np.frombuffer(chunk(bytes(changed), values.dtype, None, False, True)[:].tobytes(), np.uint8)
                except RuntimeError:
                    changes.append(struct.pack("<4I", offset, value, 0, 0))
                    continue
                assert len(read) == len(data)
                differ = np.flatnonzero(read != whole)
                pairs = np.empty(2 * len(differ), "<u4")
                pairs[0::2], pairs[1::2] = differ, read[differ]
                changes.append(struct.pack("<4I", offset, value, 1, len(differ)) + pairs.tobytes())
        out.write(struct.pack("<4I", values.itemsize, len(data), len(frame), len(changes)) + frame + data)
        out.write(b"".join(changes))
"""


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    path = tmp_path_factory.mktemp("sweep") / "sweep.bin"
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SWEEP), str(path)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return path


def sanitizers_available(tmp_path):
    probe = tmp_path / "probe.cpp"
    probe.write_text("int main() { return 0; }\n")
    done = subprocess.run([compiler(), *SANITIZERS, str(probe), "-o", str(tmp_path / "probe")],
                          capture_output=True)
    return done.returncode == 0


@pytest.mark.parametrize("sanitized", [True, False], ids=["sanitized", "optimised"])
def test_chunks_read_as_bcolz_reads_them(tmp_path, cases, variants, old_writers, sweep, sanitized):
    flags = ["-O1", "-g"] if sanitized else ["-O2"]
    if sanitized:
        if not sanitizers_available(tmp_path):
            pytest.skip("the compiler has no address/undefined-behaviour sanitizers")
        flags += SANITIZERS
    program = tmp_path / "blosc_frame_check"
    build = subprocess.run(
        [compiler(), "-std=c++20", "-Wall", "-Werror", *flags, f"-I{ROOT / 'src'}",
         *map(str, SOURCES), "-o", str(program)],
        capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program), str(cases), str(variants), str(old_writers), str(sweep)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-5000:] + run.stderr[-5000:]
