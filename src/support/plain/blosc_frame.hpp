// Reading elements out of one compressed bcolz chunk (a Blosc frame, as
// `chunk.getdata()` gives it) without decompressing more than the blocks
// that hold them, and telling a damaged frame from one that is only of a
// kind not read here.
//
// A frame is a 16-byte header (format version, codec version, flags, type
// size, then the decompressed size, the block size and the frame's own size
// as little-endian 32-bit integers), a table of block starts, and the
// blocks. Each block is one stream, or `typesize` streams when it was split
// (then each holds the block's bytes k, k + typesize, ... once byte-shuffled:
// one plane of the elements' bytes), each stream a 32-bit size and the
// compressed bytes it names, or the bytes themselves when the size is the
// stream's length. A block is split as c-blosc reads it: when the flag 0x10
// is clear (writers from before that flag never set it), the type size is
// at most 16, the block holds 128 elements or more and it is not the last,
// partial block. A frame stored uncompressed holds the raw bytes after its
// header, and nothing more.
//
// `read_elements` decodes, of each block that holds elements asked for, the
// streams (and of each stream the beginning) that hold their bytes. It reads
// the kinds bcolz writes with its default codec: format version 2, LZ4 (or
// stored uncompressed), with or without the byte shuffle. It answers
//   * Read: the elements are in `out`;
//   * Foreign: a frame of another kind (another codec, the bit shuffle,
//     another format version, an odd block size) that `well_formed` finds
//     sound: the library that wrote it may read it;
//   * Damaged: a frame inconsistent with itself or with the column it belongs
//     to: a size or offset outside the frame (a file cut short among them), a
//     decompressed size other than the chunk's, or more than its compressed
//     bytes can hold with its codec, a stored frame of another size than its
//     header and its bytes, a block size of 0 or larger than the decompressed
//     size, a block split into streams that is not whole elements (its last
//     bytes in no stream), a type size of 0 or other than the element size,
//     a stream read to its end that does not decode to exactly its length
//     under LZ4's rules (those for a block's last bytes among them), one read
//     in part that ends before the bytes asked for or breaks those rules in
//     a sequence that makes any of them. Nothing may read such a frame: the
//     library that wrote it trusts the same header (and c-blosc refuses the
//     block and type sizes said, stored frames among them, whatever codec
//     version a stored frame gives, or leaves bytes of the answer unwritten).
// `well_formed` checks any frame, whatever its codec, before it is handed to
// that library: the header against the frame's size and the column, and for
// format version 2 every block start and stream size against the frame, and
// a split block against its type size.
//
// Every offset, size and match distance is checked against the bytes it
// reads and writes, so no frame, however made, reads or writes outside
// `frame`, `out` or the scratch buffer. Plain C++ (no Python), for one
// thread at a time per scratch buffer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kv::blosc {

enum class Outcome { Read, Foreign, Damaged };

// Copies elements [first, first + count) of the chunk in `frame` (`size`
// bytes) to `out`, `itemsize` bytes each, one after the other. The frame must
// decompress to `chunk_bytes` bytes, a whole number of elements, and the
// elements must lie inside them. `scratch` is a buffer the call may grow and
// reuse (one block at most; a frame whose blocks are larger than
// `max_block` bytes is not read here). On Damaged, `why` (when given) says
// what is wrong.
Outcome read_elements(const unsigned char *frame, std::size_t size, std::size_t chunk_bytes,
                      std::size_t itemsize, std::size_t first, std::size_t count, unsigned char *out,
                      std::vector<unsigned char> &scratch, std::string *why = nullptr,
                      std::size_t max_block = 64u << 20);

// Whether the frame in `frame` (`size` bytes) may be handed to the library
// that reads any kind: its header must give a frame of at most `size` bytes
// (and of at most 9 bytes a byte it decompresses to, besides the header: a
// stream is never stored longer than its bytes, and its size and its block's
// start take 8 more; and of at least what its codec needs to make that many
// bytes, one byte of a stored frame for one) decompressing to `min_bytes` ..
// `max_bytes` bytes in blocks of 1 to that many bytes, elements of
// `typesize` bytes (not 0; 0 given: not compared, for kinds whose type size
// is not their element size), and, for format version 2, block starts and
// stream sizes inside the frame and blocks split into streams of whole
// elements. False with `why` (when given) saying what
// is wrong.
bool well_formed(const unsigned char *frame, std::size_t size, std::size_t min_bytes,
                 std::size_t max_bytes, std::size_t typesize, std::string *why = nullptr);

// The size of a frame whose 16-byte header is `header`, when `available`
// bytes (the header among them) are there to hold it: its header checked as
// `well_formed` checks it (the frame no larger than `available`, nor than
// any frame of its decompressed size can be, nor too small for that size),
// before anything is read or allocated for the rest. False with `why` (when
// given) saying what is wrong.
constexpr std::size_t HEADER_BYTES = 16;
bool frame_extent(const unsigned char *header, std::size_t available, std::size_t min_bytes,
                  std::size_t max_bytes, std::size_t typesize, std::size_t &size, std::string *why = nullptr);

// The decompressed size the header of `frame` gives (0 for a frame shorter
// than its header).
std::size_t frame_bytes(const unsigned char *frame, std::size_t size);

// The LZ4 block in `src` (`n` bytes) decoded into `dst` (`capacity` bytes)
// until at least its first `need` bytes are out: when `need` is `capacity`,
// true only when the block decodes to exactly `capacity` bytes using every
// byte of `src`, under LZ4's rules for a block's last bytes (a match starts
// 12 bytes or more before the block's end and ends 5 or more before it: the
// last sequence is literals alone); with a smaller `need`, true once `need`
// bytes are decoded by sequences that keep those rules (the rest of the
// block is not looked at). A match at distance 0 is refused (LZ4's format
// has none). Bytes past those decoded may be overwritten, never past
// `capacity`.
bool lz4_decode(const unsigned char *src, std::size_t n, unsigned char *dst, std::size_t capacity,
                std::size_t need);

} // namespace kv::blosc
