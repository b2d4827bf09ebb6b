#include "support/plain/blosc_frame.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace kv::blosc {

namespace {

constexpr std::size_t HEADER = 16;
constexpr unsigned FORMAT_VERSION = 2;
constexpr unsigned LZ4_VERSION = 1;
constexpr unsigned LZ4_CODEC = 1;   // the codec, in the flags' top three bits

// The most bytes one byte of a compressed stream decodes to, by codec (the
// flags' top three bits): a match of BloscLZ or LZ4 grows by at most 255
// bytes a byte of its length; a Snappy copy of at most 64 bytes takes two
// bytes or more; deflate (zlib) codes a 258-byte match in two bits at the
// least; a Zstandard block of at most 128 KiB takes four bytes or more. A
// code c-blosc does not know is given the largest.
constexpr std::size_t MOST_FROM_A_BYTE[8] = {255, 255, 32, 1032, 32768, 32768, 32768, 32768};
const char *const CODEC_NAME[8] = {"BloscLZ", "LZ4", "Snappy", "zlib", "Zstandard", "code 5", "code 6", "code 7"};

// Header flags.
constexpr unsigned BYTE_SHUFFLE = 0x01;
constexpr unsigned STORED = 0x02;   // the raw bytes follow the header
constexpr unsigned BIT_SHUFFLE = 0x04;
constexpr unsigned RESERVED = 0x08;
constexpr unsigned NOT_SPLIT = 0x10;

std::size_t le32(const unsigned char *p) {
    return (std::size_t)((std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 |
                         (std::uint32_t)p[3] << 24);
}

// Elements [a, a + k) of a byte-shuffled block of `in_block` elements: byte
// b of element i is at plane b, position i. An element is put together from
// its planes in a register and stored whole (on a little-endian machine,
// byte b is the word's bits 8b to 8b + 7): T stores of single bytes T apart
// cost more than the planes' loads.
template <typename Word, std::size_t... B>
void gather_words(const unsigned char *block, std::size_t in_block, std::size_t a, std::size_t k,
                  unsigned char *out, std::index_sequence<B...>) {
    constexpr std::size_t T = sizeof...(B);
    static_assert(sizeof(Word) == T);
    const unsigned char *const plane[T] = {(block + B * in_block + a)...};
    for (std::size_t i = 0; i < k; ++i) {
        const Word word = (... | Word(Word(plane[B][i]) << (8 * B)));
        std::memcpy(out + i * T, &word, T);
    }
}

template <std::size_t T>
void gather_shuffled(const unsigned char *block, std::size_t in_block, std::size_t a, std::size_t k,
                     unsigned char *out) {
    using Word = std::conditional_t<T == 2, std::uint16_t, std::conditional_t<T == 4, std::uint32_t, std::uint64_t>>;
    if constexpr (std::endian::native == std::endian::little) {
        gather_words<Word>(block, in_block, a, k, out, std::make_index_sequence<T>());
    } else {
        for (std::size_t b = 0; b < T; ++b) {
            const unsigned char *plane = block + b * in_block + a;
            for (std::size_t i = 0; i < k; ++i) out[i * T + b] = plane[i];
        }
    }
}

void gather_shuffled(const unsigned char *block, std::size_t itemsize, std::size_t in_block,
                     std::size_t a, std::size_t k, unsigned char *out) {
    switch (itemsize) {
    case 2: return gather_shuffled<2>(block, in_block, a, k, out);
    case 4: return gather_shuffled<4>(block, in_block, a, k, out);
    case 8: return gather_shuffled<8>(block, in_block, a, k, out);
    default:
        for (std::size_t b = 0; b < itemsize; ++b) {
            const unsigned char *plane = block + b * in_block + a;
            for (std::size_t i = 0; i < k; ++i) out[i * itemsize + b] = plane[i];
        }
    }
}

} // namespace

bool lz4_decode(const unsigned char *src, std::size_t n, unsigned char *dst, std::size_t capacity,
                std::size_t need) {
    if (need > capacity) return false;
    // Copies may write up to WILD bytes past their end while that stays
    // inside `dst` (and read past theirs while that stays inside `src`): the
    // extra bytes are written over by what follows.
    constexpr std::size_t WILD = 16;
    // LZ4's rules for a block's last bytes: a match starts at least
    // MATCH_LIMIT bytes before the block's end, and ends at least
    // LAST_LITERALS bytes before it (the last bytes are always literals); a
    // sequence whose literals end later, or leave fewer than LAST_INPUT bytes
    // of the stream (a distance, a token and the last literals), is the
    // block's last: its literals end the stream, and nothing follows them.
    // Each sequence decoded is held to them whole, so a block read in part
    // is read only as far as LZ4 reads it whole.
    constexpr std::size_t MATCH_LIMIT = 12, LAST_LITERALS = 5, LAST_INPUT = 2 + 1 + LAST_LITERALS;
    const std::size_t last_match_end = capacity > LAST_LITERALS ? capacity - LAST_LITERALS : 0;
    std::size_t ip = 0, op = 0;
    // A length of 15 goes on in the bytes that follow, up to one below 255.
    auto extend = [&](std::size_t &length) {
        unsigned char b;
        do {
            if (ip >= n) return false;
            b = src[ip++];
            length += b;
        } while (b == 255);
        return true;
    };
    // A block read in part ends once `stop` bytes are out.
    const std::size_t stop = need < capacity ? need : SIZE_MAX;
    for (;;) {
        if (op >= stop) return true;
        if (ip >= n) return false;
        const unsigned token = src[ip++];
        std::size_t literals = token >> 4;
        if (literals == 15 && !extend(literals)) return false;
        // (a length grows by at most 255 a byte of `src`: no sum below overflows)
        const std::size_t in_left = n - ip, out_left = capacity - op;
        if (literals + MATCH_LIMIT > out_left || literals + LAST_INPUT > in_left) {
            // the block's last sequence: literals alone, to the stream's end
            if (literals != in_left || literals > out_left) return false;
            std::memcpy(dst + op, src + ip, literals);
            op += literals;
            break;
        }
        if (literals <= WILD && in_left >= WILD && out_left >= WILD)
            std::memcpy(dst + op, src + ip, WILD);
        else
            std::memcpy(dst + op, src + ip, literals);
        ip += literals;
        op += literals;
        const std::size_t distance = (std::size_t)src[ip] | (std::size_t)src[ip + 1] << 8;
        ip += 2;
        if (distance == 0 || distance > op) return false;
        std::size_t length = token & 15;
        if (length == 15 && !extend(length)) return false;
        length += 4;
        // op + MATCH_LIMIT <= capacity here
        if (length > last_match_end - op) return false;
        unsigned char *to = dst + op;
        const unsigned char *from = to - distance;
        if (distance >= WILD && capacity - op - length >= WILD) {
            // each 16-byte copy reads bytes written before it
            for (std::size_t i = 0; i < length; i += WILD) std::memcpy(to + i, from + i, WILD);
        } else if (distance == 1) {
            std::memset(to, *from, length);
        } else if (length <= 64) {
            for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        } else {
            // The match repeats the bytes from `from` with period `distance`:
            // copied in pieces that never overlap their source, each as long
            // as everything written since `from`.
            std::size_t done = 0;
            while (done < length) {
                const std::size_t k = std::min(distance + done, length - done);
                std::memcpy(to + done, from, k);
                done += k;
            }
        }
        op += length;
    }
    return op == capacity || op >= stop;
}

namespace {

struct Header {
    unsigned version = 0, codec_version = 0, flags = 0, typesize = 0;
    std::size_t nbytes = 0, blocksize = 0, ctbytes = 0;
};

bool fault(std::string *why, const std::string &what) {
    if (why) *why = what;
    return false;
}

std::string text(std::size_t n) { return std::to_string(n); }

// The header of `frame`, checked against the frame's size and the column:
// false (with `why`) when it cannot be read or contradicts either.
bool read_header(const unsigned char *frame, std::size_t size, std::size_t min_bytes, std::size_t max_bytes,
                 std::size_t typesize, Header &h, std::string *why) {
    if (size < HEADER)
        return fault(why, "the frame is " + text(size) + " bytes, shorter than its " + text(HEADER) +
                              "-byte header");
    h.version = frame[0];
    h.codec_version = frame[1];
    h.flags = frame[2];
    h.typesize = frame[3];
    h.nbytes = le32(frame + 4);
    h.blocksize = le32(frame + 8);
    h.ctbytes = le32(frame + 12);
    if (h.ctbytes < HEADER || h.ctbytes > size)
        return fault(why, "the frame gives its size as " + text(h.ctbytes) + " bytes, but " +
                              (h.ctbytes < HEADER ? "its header alone takes " + text(HEADER)
                                                  : "the chunk holds " + text(size)));
    if (h.nbytes < min_bytes || h.nbytes > max_bytes)
        return fault(why, "the frame decompresses to " + text(h.nbytes) + " bytes, but a chunk of the column holds " +
                              (min_bytes == max_bytes ? text(min_bytes) : text(min_bytes) + " to " + text(max_bytes)));
    // Every stream holds at least one byte and is never stored longer than
    // its bytes uncompressed: with its 4-byte size and a 4-byte start per
    // block, no frame takes more than 9 bytes a byte besides its header.
    if (h.ctbytes - HEADER > 9 * h.nbytes)
        return fault(why, "the frame gives its size as " + text(h.ctbytes) + " bytes, more than a frame of " +
                              text(h.nbytes) + " bytes ever takes");
    if (typesize != 0 && h.typesize != typesize)
        return fault(why, "the frame holds elements of " + text(h.typesize) + " bytes, the column's dtype elements of " +
                              text(typesize));
    // c-blosc copies a stored frame's bytes only when they are exactly what
    // follows its header.
    if ((h.flags & STORED) && h.ctbytes - HEADER != h.nbytes)
        return fault(why, "the frame stores " + text(h.nbytes) + " bytes uncompressed in " +
                              text(h.ctbytes - HEADER));
    // What c-blosc refuses in a frame of any kind, stored or compressed: it
    // cuts the bytes into blocks of elements.
    if (h.nbytes != 0 && h.blocksize == 0) return fault(why, "the frame gives a block size of 0");
    if (h.nbytes != 0 && h.blocksize > h.nbytes)
        return fault(why, "the frame gives a block size of " + text(h.blocksize) + " bytes, more than the " +
                              text(h.nbytes) + " it decompresses to");
    if (h.nbytes != 0 && h.typesize == 0) return fault(why, "the frame gives a type size of 0");
    // No codec makes more of a byte than MOST_FROM_A_BYTE: a frame too short
    // for what it claims is found so before anything is set aside for it.
    const unsigned codec = h.flags >> 5;
    if (!(h.flags & STORED) && h.nbytes > MOST_FROM_A_BYTE[codec] * (h.ctbytes - HEADER))
        return fault(why, "the frame's " + text(h.ctbytes - HEADER) + " bytes past its header cannot hold the " +
                              text(h.nbytes) + " it claims (" + CODEC_NAME[codec] + " makes at most " +
                              text(MOST_FROM_A_BYTE[codec]) + " bytes of one)");
    return true;
}

std::size_t block_count(const Header &h) { return h.nbytes / h.blocksize + (h.nbytes % h.blocksize != 0); }

// The streams a block of the frame is cut into, as c-blosc counts them when
// it decompresses: `typesize` when the flag NOT_SPLIT is clear, the type
// size is at most 16, a block holds 128 elements or more and the block is
// not the last, partial one (`partial`); one else. Writers from before that
// flag never set it: their blocks too small to split, or of larger
// elements, are one stream under a clear flag.
std::size_t block_streams(const Header &h, bool partial) {
    constexpr std::size_t MOST_STREAMS = 16, FEWEST_ELEMENTS = 128;
    const bool split = !(h.flags & NOT_SPLIT) && !partial && h.typesize != 0 && h.typesize <= MOST_STREAMS &&
                       h.blocksize / h.typesize >= FEWEST_ELEMENTS;
    return split ? h.typesize : 1;
}

// The block starts and stream sizes of a compressed version-2 frame whose
// header passed read_header, all inside the frame.
bool blocks_inside(const unsigned char *frame, const Header &h, std::string *why) {
    if (h.blocksize == 0) return fault(why, "the frame gives a block size of 0");
    if (h.typesize == 0) return fault(why, "the frame gives a type size of 0");
    const std::size_t nblocks = block_count(h);
    if (nblocks > (h.ctbytes - HEADER) / 4)
        return fault(why, "the frame's " + text(nblocks) + " block starts do not fit in its " + text(h.ctbytes) +
                              " bytes");
    const std::size_t data_start = HEADER + 4 * nblocks;
    const bool leftover = h.nbytes % h.blocksize != 0;
    // A full block is split into streams of blocksize / typesize bytes: a
    // block that is not whole elements keeps its last bytes out of every
    // stream, and c-blosc leaves them unwritten.
    const std::size_t splits = block_streams(h, false);
    if (h.nbytes != 0 && splits > 1 && h.blocksize % splits != 0)
        return fault(why, "the frame splits blocks of " + text(h.blocksize) + " bytes into " + text(splits) +
                              " streams, which leave their last bytes unwritten");
    for (std::size_t j = 0; j < nblocks; ++j) {
        std::size_t p = le32(frame + HEADER + 4 * j);
        if (p < data_start || p > h.ctbytes)
            return fault(why, "block " + text(j) + " starts at byte " + text(p) + ", outside the frame's data (bytes " +
                                  text(data_start) + " to " + text(h.ctbytes) + ")");
        const std::size_t streams = block_streams(h, j == nblocks - 1 && leftover);
        for (std::size_t s = 0; s < streams; ++s) {
            if (h.ctbytes - p < 4 || le32(frame + p) > h.ctbytes - p - 4)
                return fault(why, "a stream of block " + text(j) + " runs past the end of the frame");
            p += 4 + le32(frame + p);
        }
    }
    return true;
}

} // namespace

bool frame_extent(const unsigned char *header, std::size_t available, std::size_t min_bytes,
                  std::size_t max_bytes, std::size_t typesize, std::size_t &size, std::string *why) {
    Header h;
    if (!read_header(header, available, min_bytes, max_bytes, typesize, h, why)) return false;
    size = h.ctbytes;
    return true;
}

std::size_t frame_bytes(const unsigned char *frame, std::size_t size) {
    return size < HEADER ? 0 : le32(frame + 4);
}

bool well_formed(const unsigned char *frame, std::size_t size, std::size_t min_bytes, std::size_t max_bytes,
                 std::size_t typesize, std::string *why) {
    Header h;
    if (!read_header(frame, size, min_bytes, max_bytes, typesize, h, why)) return false;
    // Another format version lays its blocks out its own way; its reader
    // bounds them by the frame size the header gives, checked above.
    if ((h.flags & STORED) || h.version != FORMAT_VERSION) return true;
    return blocks_inside(frame, h, why);
}

Outcome read_elements(const unsigned char *frame, std::size_t size, std::size_t chunk_bytes,
                      std::size_t itemsize, std::size_t first, std::size_t count, unsigned char *out,
                      std::vector<unsigned char> &scratch, std::string *why, std::size_t max_block) {
    // A frame not read here is the writing library's to read, once it is
    // found sound.
    auto foreign = [&] {
        return well_formed(frame, size, chunk_bytes, chunk_bytes, itemsize, why) ? Outcome::Foreign
                                                                                 : Outcome::Damaged;
    };
    if (itemsize == 0 || chunk_bytes % itemsize != 0) return foreign();
    const std::size_t elements = chunk_bytes / itemsize;
    if (first > elements || count > elements - first) return foreign();
    Header h;
    if (!read_header(frame, size, chunk_bytes, chunk_bytes, itemsize, h, why)) return Outcome::Damaged;
    if (h.version != FORMAT_VERSION || (h.flags & (BIT_SHUFFLE | RESERVED)) != 0) return foreign();
    if (count == 0) return Outcome::Read;

    if (h.flags & STORED) {
        std::memcpy(out, frame + HEADER + first * itemsize, count * itemsize);
        return Outcome::Read;
    }
    if ((h.flags >> 5) != LZ4_CODEC || h.codec_version != LZ4_VERSION) return foreign();
    const std::size_t nbytes = h.nbytes, blocksize = h.blocksize, ctbytes = h.ctbytes;
    if (blocksize == 0) {
        fault(why, "the frame gives a block size of 0");
        return Outcome::Damaged;
    }
    if (blocksize % itemsize != 0 || blocksize > max_block) return foreign();
    const std::size_t leftover = nbytes % blocksize;
    const std::size_t nblocks = block_count(h);
    if (nblocks > (ctbytes - HEADER) / 4) {
        fault(why, "the frame's " + text(nblocks) + " block starts do not fit in its " + text(ctbytes) + " bytes");
        return Outcome::Damaged;
    }
    const std::size_t data_start = HEADER + 4 * nblocks;
    const std::size_t per_block = blocksize / itemsize;
    if (scratch.size() < std::min(blocksize, nbytes)) scratch.resize(std::min(blocksize, nbytes));

    std::size_t done = 0;
    while (done < count) {
        const std::size_t e = first + done;
        const std::size_t j = e / per_block;
        const bool partial = j == nblocks - 1 && leftover != 0;
        const std::size_t bsize = partial ? leftover : blocksize;
        const std::size_t in_block = bsize / itemsize;
        const std::size_t a = e - j * per_block;
        const std::size_t k = std::min(count - done, in_block - a);

        // The block's streams, one after the other, into the scratch buffer.
        std::size_t p = le32(frame + HEADER + 4 * j);
        if (p < data_start || p > ctbytes) {
            fault(why, "block " + text(j) + " starts at byte " + text(p) + ", outside the frame's data (bytes " +
                           text(data_start) + " to " + text(ctbytes) + ")");
            return Outcome::Damaged;
        }
        const std::size_t splits = block_streams(h, partial);
        const std::size_t stream = bsize / splits;
        const bool shuffled = (h.flags & BYTE_SHUFFLE) && itemsize > 1;
        for (std::size_t s = 0; s < splits; ++s) {
            if (ctbytes - p < 4 || le32(frame + p) > ctbytes - p - 4) {
                fault(why, "a stream of block " + text(j) + " runs past the end of the frame");
                return Outcome::Damaged;
            }
            const std::size_t csize = le32(frame + p);
            p += 4;
            // Only as much of the stream as holds bytes of the elements asked
            // for: one run of bytes per plane when shuffled, one run else.
            const std::size_t lo = s * stream, hi = lo + stream;
            std::size_t need = 0;
            auto reach = [&](std::size_t from, std::size_t to) {
                if (from < hi && to > lo) need = std::max(need, std::min(to, hi) - lo);
            };
            if (shuffled)
                for (std::size_t b = 0; b < itemsize; ++b) reach(b * in_block + a, b * in_block + a + k);
            else
                reach(a * itemsize, (a + k) * itemsize);
            unsigned char *dst = scratch.data() + lo;
            if (need == 0) {
            } else if (csize == stream) {
                std::memcpy(dst, frame + p, need);
            } else if (!lz4_decode(frame + p, csize, dst, stream, need)) {
                fault(why, "a stream of block " + text(j) + " does not decode to its " + text(stream) + " bytes");
                return Outcome::Damaged;
            }
            p += csize;
        }

        unsigned char *to = out + done * itemsize;
        if (shuffled)
            gather_shuffled(scratch.data(), itemsize, in_block, a, k, to);
        else
            std::memcpy(to, scratch.data() + a * itemsize, k * itemsize);
        done += k;
    }
    return Outcome::Read;
}

} // namespace kv::blosc
