#include "support/blosc_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kv::blosc {

namespace {

constexpr std::size_t HEADER = 16;
constexpr unsigned FORMAT_VERSION = 2;
constexpr unsigned LZ4_VERSION = 1;
constexpr unsigned LZ4_CODEC = 1;   // the codec, in the flags' top three bits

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
// b of element i is at plane b, position i.
template <std::size_t T>
void gather_shuffled(const unsigned char *block, std::size_t in_block, std::size_t a, std::size_t k,
                     unsigned char *out) {
    for (std::size_t b = 0; b < T; ++b) {
        const unsigned char *plane = block + b * in_block + a;
        for (std::size_t i = 0; i < k; ++i) out[i * T + b] = plane[i];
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
    for (;;) {
        if (op >= need && need < capacity) return true;
        if (ip >= n) return false;
        const unsigned token = src[ip++];
        std::size_t literals = token >> 4;
        if (literals == 15 && !extend(literals)) return false;
        if (literals > n - ip || literals > capacity - op) return false;
        if (literals <= WILD && n - ip >= WILD && capacity - op >= WILD)
            std::memcpy(dst + op, src + ip, WILD);
        else
            std::memcpy(dst + op, src + ip, literals);
        ip += literals;
        op += literals;
        if (ip == n) break;   // the last sequence is literals alone
        if (n - ip < 2) return false;
        const std::size_t distance = (std::size_t)src[ip] | (std::size_t)src[ip + 1] << 8;
        ip += 2;
        if (distance == 0 || distance > op) return false;
        std::size_t length = token & 15;
        if (length == 15 && !extend(length)) return false;
        length += 4;
        if (length > capacity - op) return false;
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
    return op == capacity || (need < capacity && op >= need);
}

bool read_elements(const unsigned char *frame, std::size_t size, std::size_t chunk_bytes,
                   std::size_t itemsize, std::size_t first, std::size_t count, unsigned char *out,
                   std::vector<unsigned char> &scratch, std::size_t max_block) {
    if (itemsize == 0 || chunk_bytes % itemsize != 0) return false;
    const std::size_t elements = chunk_bytes / itemsize;
    if (first > elements || count > elements - first) return false;
    if (size < HEADER) return false;
    const unsigned flags = frame[2];
    if (frame[0] != FORMAT_VERSION || (flags & (BIT_SHUFFLE | RESERVED)) != 0 || frame[3] != itemsize)
        return false;
    const std::size_t nbytes = le32(frame + 4), blocksize = le32(frame + 8), ctbytes = le32(frame + 12);
    if (nbytes != chunk_bytes || ctbytes < HEADER || ctbytes > size) return false;
    if (count == 0) return true;

    if (flags & STORED) {
        if (ctbytes - HEADER < nbytes) return false;
        std::memcpy(out, frame + HEADER + first * itemsize, count * itemsize);
        return true;
    }
    if ((flags >> 5) != LZ4_CODEC || frame[1] != LZ4_VERSION) return false;
    if (blocksize == 0 || blocksize % itemsize != 0 || blocksize > max_block) return false;
    const std::size_t leftover = nbytes % blocksize;
    const std::size_t nblocks = nbytes / blocksize + (leftover != 0);
    if (nblocks > (ctbytes - HEADER) / 4) return false;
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
        if (p < data_start || p > ctbytes) return false;
        const std::size_t splits = (flags & NOT_SPLIT) || partial ? 1 : itemsize;
        if (bsize % splits != 0) return false;
        const std::size_t stream = bsize / splits;
        const bool shuffled = (flags & BYTE_SHUFFLE) && itemsize > 1;
        for (std::size_t s = 0; s < splits; ++s) {
            if (ctbytes - p < 4) return false;
            const std::size_t csize = le32(frame + p);
            p += 4;
            if (csize > ctbytes - p) return false;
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
                return false;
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
    return true;
}

} // namespace kv::blosc
