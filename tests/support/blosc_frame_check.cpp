// Checks of the compressed-chunk reader (src/support/plain/blosc_frame.hpp) on
// chunks bcolz wrote, and on those chunks damaged: built (with the address
// and undefined-behaviour sanitizers where the compiler has them) and run by
// test_blosc_frame.py, which writes the cases file.
//
// Cases file: records of four little-endian 32-bit integers (element size,
// chunk bytes, whether the frame must be read, frame length), the frame, then
// the chunk's bytes as bcolz reads them. Variants file, in the same layout:
// frames whose header was changed, the third integer saying whether c-blosc
// reads them (1) or refuses them (0). Old writers' file, in the same layout:
// frames as writers from before c-blosc's flag 0x10 left them, the third
// integer saying whether bcolz reads them (1, the bytes it reads follow) or
// finds that they do not decode (0). Every buffer handed to the reader is a
// heap copy of exactly its size, so a read or write past it is caught.
// Prints every failed check and exits non-zero when there is one.
#include "support/plain/blosc_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

int failures = 0;

void fail(const std::string &what) {
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
}

struct Case {
    std::size_t itemsize = 0, chunk_bytes = 0;
    bool must_read = false;
    Bytes frame, chunk;
};

std::uint32_t u32(const Bytes &b, std::size_t at) {
    return (std::uint32_t)b[at] | (std::uint32_t)b[at + 1] << 8 | (std::uint32_t)b[at + 2] << 16 |
           (std::uint32_t)b[at + 3] << 24;
}

std::vector<Case> load(const char *path) {
    std::ifstream in(path, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Case> cases;
    std::size_t at = 0;
    while (at + 16 <= all.size()) {
        Case c;
        c.itemsize = u32(all, at);
        c.chunk_bytes = u32(all, at + 4);
        c.must_read = u32(all, at + 8) != 0;
        const std::size_t n = u32(all, at + 12);
        at += 16;
        c.frame.assign(all.begin() + at, all.begin() + at + n);
        at += n;
        c.chunk.assign(all.begin() + at, all.begin() + at + c.chunk_bytes);
        at += c.chunk_bytes;
        cases.push_back(std::move(c));
    }
    return cases;
}

std::vector<unsigned char> g_scratch;

// read_elements over exact-size heap copies; `got` holds the elements read.
kv::blosc::Outcome read(const Bytes &frame, std::size_t size, const Case &c, std::size_t first,
                        std::size_t count, Bytes &got) {
    std::unique_ptr<unsigned char[]> f(new unsigned char[size ? size : 1]);
    std::memcpy(f.get(), frame.data(), size);
    std::unique_ptr<unsigned char[]> out(new unsigned char[count * c.itemsize + 1]);
    std::string why;
    kv::blosc::Outcome outcome = kv::blosc::read_elements(f.get(), size, c.chunk_bytes, c.itemsize, first,
                                                          count, out.get(), g_scratch, &why);
    if (outcome == kv::blosc::Outcome::Damaged && why.empty()) fail("a damaged frame without a reason");
    got.assign(out.get(), out.get() + count * c.itemsize);
    return outcome;
}

// Every element of the chunk of `c`.
kv::blosc::Outcome read_whole(const Case &c, Bytes &got) {
    return read(c.frame, c.frame.size(), c, 0, c.chunk_bytes / c.itemsize, got);
}

// well_formed over an exact-size heap copy.
bool sound(const Bytes &frame, std::size_t size, const Case &c) {
    std::unique_ptr<unsigned char[]> f(new unsigned char[size ? size : 1]);
    std::memcpy(f.get(), frame.data(), size);
    std::string why;
    bool ok = kv::blosc::well_formed(f.get(), size, c.chunk_bytes, c.chunk_bytes, c.itemsize, &why);
    if (!ok && why.empty()) fail("a frame found unsound without a reason");
    return ok;
}

// Ranges worth reading in a chunk of `n` elements whose blocks hold
// `per_block` elements: all, the ends, one element, and ranges that start,
// end or cross at block borders.
std::vector<std::pair<std::size_t, std::size_t>> ranges(std::size_t n, std::size_t per_block) {
    std::vector<std::pair<std::size_t, std::size_t>> out = {{0, n}, {0, 0}, {n, 0}};
    if (n == 0) return out;
    out.push_back({0, 1});
    out.push_back({n - 1, 1});
    out.push_back({n / 3, n / 3});
    if (per_block == 0) return out;
    for (std::size_t border = per_block; border < n; border += per_block) {
        out.push_back({border - 1, 2});
        out.push_back({border, std::min<std::size_t>(per_block, n - border)});
        out.push_back({border - 1, std::min<std::size_t>(per_block + 1, n - border + 1)});
    }
    return out;
}

using kv::blosc::Outcome;

// Every frame bcolz reads is sound, whatever its kind; those of the kinds
// read here are read as bcolz reads them, the others left to it. `kind`
// names the frames in messages.
void check_reads(const std::vector<Case> &cases, const std::string &kind = "case") {
    int index = 0;
    for (const Case &c : cases) {
        ++index;
        if (!sound(c.frame, c.frame.size(), c))
            fail(kind + " " + std::to_string(index) + ": a frame bcolz reads is found unsound");
        const std::size_t n = c.chunk_bytes / c.itemsize;
        const std::size_t blocksize = c.frame.size() >= 16 ? u32(c.frame, 8) : 0;
        for (auto [first, count] : ranges(n, blocksize / c.itemsize)) {
            Bytes got;
            Outcome outcome = read(c.frame, c.frame.size(), c, first, count, got);
            const std::string what = kind + " " + std::to_string(index) + " elements [" +
                                     std::to_string(first) + ", +" + std::to_string(count) + ")";
            if (outcome == Outcome::Damaged) fail(what + ": found damaged");
            if (outcome != Outcome::Read) {
                if (c.must_read) fail(what + ": not read");
                continue;
            }
            if (count && std::memcmp(got.data(), c.chunk.data() + first * c.itemsize, count * c.itemsize) != 0)
                fail(what + ": elements differ from bcolz's");
        }
    }
}

// Damaged frames, of every kind: the reader may find them damaged, leave
// them to bcolz or read something, but never outside its buffers (the
// sanitizers watch); it leaves to bcolz only a frame that well_formed finds
// sound; and a frame cut short of the size its header gives is damaged.
void check_damage(const std::vector<Case> &cases) {
    std::mt19937_64 rng(20240611);
    for (const Case &c : cases) {
        if (c.frame.size() < 16) continue;
        const std::size_t n = c.chunk_bytes / c.itemsize;
        const int rounds = c.frame.size() > 65536 ? 30 : 300;
        for (int round = 0; round < rounds; ++round) {
            Bytes frame = c.frame;
            std::size_t size = frame.size();
            switch (round % 5) {
            case 0:   // a few bytes anywhere
                for (int k = 0; k < 3; ++k) frame[rng() % frame.size()] ^= (unsigned char)(1 + rng() % 255);
                break;
            case 1:   // a few bytes of the header and the block starts
                for (int k = 0; k < 2; ++k)
                    frame[rng() % std::min<std::size_t>(frame.size(), 40)] = (unsigned char)rng();
                break;
            case 2:   // a size or offset set to an extreme
            {
                const std::size_t at = 4 * (1 + rng() % std::min<std::size_t>(frame.size() / 4 - 1, 8));
                const std::uint32_t v = (round / 5) % 2 ? 0xffffffffu : (std::uint32_t)(rng() % 70000);
                for (int b = 0; b < 4; ++b) frame[at + b] = (unsigned char)(v >> (8 * b));
                break;
            }
            case 3:   // cut short
                size = rng() % frame.size();
                break;
            case 4:   // a run of bytes cleared or filled
            {
                const std::size_t at = rng() % frame.size();
                const std::size_t len = std::min<std::size_t>(1 + rng() % 64, frame.size() - at);
                std::memset(frame.data() + at, (round / 5) % 2 ? 0xff : 0, len);
                break;
            }
            }
            const std::size_t first = n ? rng() % n : 0;
            const std::size_t count = n ? 1 + rng() % (n - first) : 0;
            Bytes got;
            const Outcome whole = read(frame, size, c, 0, n, got);
            const Outcome part = read(frame, size, c, first, count, got);
            const bool ok = sound(frame, size, c);
            if ((whole == Outcome::Foreign || part == Outcome::Foreign) && !ok)
                fail("an unsound frame was left to bcolz");
            if (size < u32(frame, 12) && (whole != Outcome::Damaged || part != Outcome::Damaged || ok))
                fail("a frame cut to " + std::to_string(size) + " of the " + std::to_string(u32(frame, 12)) +
                     " bytes its header gives was not found damaged");
        }
    }
}

// Frames whose header was changed, which c-blosc reads or refuses: one it
// refuses is damaged, never left to bcolz nor read; one it reads is sound,
// and read as bcolz reads it when of a kind read here.
void check_variants(const std::vector<Case> &variants) {
    int index = 0;
    for (const Case &c : variants) {
        ++index;
        const std::string what = "variant " + std::to_string(index);
        const std::size_t n = c.chunk_bytes / c.itemsize;
        Bytes got;
        const Outcome outcome = read(c.frame, c.frame.size(), c, 0, n, got);
        std::unique_ptr<unsigned char[]> f(new unsigned char[c.frame.size()]);
        std::memcpy(f.get(), c.frame.data(), c.frame.size());
        const bool any_kind = kv::blosc::well_formed(f.get(), c.frame.size(), c.chunk_bytes, c.chunk_bytes, 0);
        if (!c.must_read) {
            if (sound(c.frame, c.frame.size(), c) || any_kind) fail(what + ": a frame c-blosc refuses is found sound");
            if (outcome != Outcome::Damaged) fail(what + ": a frame c-blosc refuses is not found damaged");
            continue;
        }
        if (!sound(c.frame, c.frame.size(), c) || !any_kind) fail(what + ": a frame c-blosc reads is found unsound");
        if (outcome == Outcome::Damaged) fail(what + ": a frame c-blosc reads is found damaged");
        if (outcome == Outcome::Read && std::memcmp(got.data(), c.chunk.data(), c.chunk_bytes) != 0)
            fail(what + ": elements differ from bcolz's");
    }
}

// Frames of old writers: those bcolz reads are read as it reads them (and
// found sound); one it finds does not decode is damaged, with a reason, and
// never read.
void check_old_writers(const std::vector<Case> &frames) {
    std::vector<Case> read, refused;
    for (const Case &c : frames) (c.must_read ? read : refused).push_back(c);
    if (read.empty() || refused.empty()) fail("the old writers' frames lack frames bcolz reads or refuses");
    check_reads(read, "old writer's frame");
    int index = 0;
    for (const Case &c : refused) {
        ++index;
        Bytes got;
        const Outcome outcome = read_whole(c, got);
        if (outcome != Outcome::Damaged)
            fail("old writer's frame " + std::to_string(index) + ": a frame bcolz does not decode is " +
                 (outcome == Outcome::Read ? "read" : "left to bcolz"));
    }
}

// A compressed frame claiming more bytes than its codec can make of its
// own: none makes more than 32768 bytes of a byte, LZ4 not more than 255.
void check_claims(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        if (c.frame.size() < 16 || (c.frame[2] & 0x02)) continue;
        const std::size_t compressed = u32(c.frame, 12) - 16;
        const bool lz4 = (c.frame[2] >> 5) == 1;
        for (const std::size_t most : {std::size_t(32768), std::size_t(lz4 ? 255 : 0)}) {
            const std::size_t claim = most * compressed + 1;
            if (most == 0 || claim > 0xffffffffu) continue;
            Bytes frame = c.frame;
            for (int b = 0; b < 4; ++b) frame[4 + b] = (unsigned char)(claim >> (8 * b));
            std::unique_ptr<unsigned char[]> f(new unsigned char[frame.size()]);
            std::memcpy(f.get(), frame.data(), frame.size());
            std::string why;
            std::size_t size = 0;
            if (kv::blosc::well_formed(f.get(), frame.size(), 0, SIZE_MAX, 0, &why) ||
                kv::blosc::frame_extent(f.get(), frame.size(), 0, SIZE_MAX, 0, size, &why))
                fail("a frame of " + std::to_string(compressed) + " compressed bytes claiming " +
                     std::to_string(claim) + " is found sound");
        }
    }
}

// An LZ4 sequence: its token, its literals, and, when `length` is not 0, a
// match of `length` bytes (4 or more) at `distance`; a length of 15 or more
// goes on in the bytes that follow.
Bytes sequence(const std::string &literals, std::size_t distance = 0, std::size_t length = 0) {
    auto rest = [](Bytes &out, std::size_t n) {
        for (; n >= 255; n -= 255) out.push_back(255);
        out.push_back((unsigned char)n);
    };
    const std::size_t lit = literals.size(), match = length ? length - 4 : 0;
    Bytes out = {(unsigned char)(std::min<std::size_t>(lit, 15) << 4 | std::min<std::size_t>(match, 15))};
    if (lit >= 15) rest(out, lit - 15);
    out.insert(out.end(), literals.begin(), literals.end());
    if (!length) return out;
    out.push_back((unsigned char)(distance & 0xff));
    out.push_back((unsigned char)(distance >> 8));
    if (match >= 15) rest(out, match - 15);
    return out;
}

Bytes block(std::initializer_list<Bytes> sequences) {
    Bytes out;
    for (const Bytes &b : sequences) out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// LZ4 blocks written by hand: the corner cases of the format, and its rules
// for a block's last bytes (a match starts 12 bytes or more before the
// block's end and ends 5 or more before it; the last sequence is literals
// alone), which a block read in part keeps up to the bytes asked for.
void check_lz4() {
    struct Block {
        const char *what;
        Bytes src;
        std::size_t capacity, need;
        bool ok;
        Bytes want;
    };
    const Bytes overlapping = block({sequence("ab", 2, 7), sequence("vwxyz")});
    // 4 literals and a match of 20 (24 bytes), then sequences that break the
    // rules for the last bytes
    const Bytes sound = sequence("abcd", 4, 20);
    const Bytes match_ends_3_before = block({sequence("abcd", 4, 274), sequence("xyz")});
    const Bytes match_starts_11_before = block({sound, sequence("e", 1, 4), sequence("fghijkl")});
    const Bytes ends_with_a_match = block({sound, sequence("efg", 1, 4)});
    const Block blocks[] = {
        {"an empty block", {0x00}, 0, 0, true, {}},
        {"literals alone", {0x30, 'a', 'b', 'c'}, 3, 3, true, text("abc")},
        {"an overlapping match", overlapping, 14, 14, true, text("ababababavwxyz")},
        {"a run at distance 1", block({sequence("x", 1, 26), sequence("yyyyy")}), 32, 32, true,
         text(std::string(27, 'x') + "yyyyy")},
        {"a match before the output", block({sequence("x", 2, 7), sequence("abcde")}), 13, 13, false, {}},
        {"a zero distance", block({sequence("x", 0, 7), sequence("abcde")}), 13, 13, false, {}},
        {"literals past the input", {0x50, 'a', 'b'}, 5, 5, false, {}},
        {"literals past the output", {0x30, 'a', 'b', 'c'}, 2, 2, false, {}},
        {"a match past the output", block({sequence("x", 1, 40), sequence("yyyyy")}), 32, 32, false, {}},
        {"an unfinished length", {0xf0, 0xff, 0xff}, 600, 600, false, {}},
        {"a match with no last literals", {0x10, 'x', 0x01, 0x00}, 5, 5, false, {}},
        {"an unfinished distance", {0x10, 'x', 0x01}, 5, 5, false, {}},
        {"a short block", {0x20, 'a', 'b'}, 4, 4, false, {}},
        {"the first bytes only", overlapping, 14, 4, true, text("abab")},
        {"a need past the block", {0x30, 'a', 'b', 'c'}, 3, 4, false, {}},
        // the last bytes
        {"the sound block the others start with", block({sound, sequence("efghijklmnop")}), 36, 36, true, {}},
        {"a match ending 3 bytes before the end", match_ends_3_before, 281, 281, false, {}},
        {"a match ending 3 bytes before the end, its literals read", match_ends_3_before, 281, 4, false, {}},
        {"a match starting 11 bytes before the end", match_starts_11_before, 36, 36, false, {}},
        {"a match starting 11 bytes before the end, read before it", match_starts_11_before, 36, 24, true,
         text("abcdabcdabcdabcdabcdabcd")},
        {"a match starting 11 bytes before the end, read into it", match_starts_11_before, 36, 25, false, {}},
        {"a block ending with a match", ends_with_a_match, 31, 31, false, {}},
        {"a block ending with a match, read before it", ends_with_a_match, 31, 24, true, {}},
        {"a block ending with a match, read into it", ends_with_a_match, 31, 25, false, {}},
        {"a block ending with a match, alone", sequence("abcd", 4, 20), 24, 24, false, {}},
        {"a block ending with a match, alone, read in part", sequence("abcd", 4, 20), 24, 4, false, {}},
    };
    for (const Block &b : blocks) {
        std::unique_ptr<unsigned char[]> src(new unsigned char[b.src.size()]);
        std::memcpy(src.get(), b.src.data(), b.src.size());
        std::unique_ptr<unsigned char[]> dst(new unsigned char[b.capacity + 1]);
        bool ok = kv::blosc::lz4_decode(src.get(), b.src.size(), dst.get(), b.capacity, b.need);
        if (ok != b.ok) {
            fail(std::string("lz4 ") + b.what + (ok ? ": decoded" : ": refused"));
            continue;
        }
        if (ok && !b.want.empty() && std::memcmp(dst.get(), b.want.data(), b.want.size()) != 0)
            fail(std::string("lz4 ") + b.what + ": wrong bytes");
    }
}

// LZ4's block format read byte by byte as the LZ4 of the c-blosc bcolz is
// built with reads it, into `d` (`cap` bytes): the reference the reader's
// answers are held to where bcolz gives none (a stream read in part).
struct Lz4Model {
    bool decodes = false;        // to exactly `cap` bytes
    bool zero_distance = false;  // a match at distance 0 on the way (read by LZ4 as the bytes already there)
    std::size_t sound = 0;       // the bytes out before the first sequence refused, or of distance 0
};

Lz4Model lz4_model(const unsigned char *s, std::size_t n, unsigned char *d, std::size_t cap) {
    Lz4Model m;
    std::size_t ip = 0, op = 0, start = 0;
    auto refused = [&] {
        if (!m.zero_distance) m.sound = start;
        return m;
    };
    auto rest = [&](std::size_t &length) {
        unsigned char b;
        do {
            if (ip >= n) return false;
            b = s[ip++];
            length += b;
        } while (b == 255);
        return true;
    };
    for (;;) {
        start = op;
        if (ip >= n) return refused();
        const unsigned token = s[ip++];
        std::size_t literals = token >> 4;
        if (literals == 15 && !rest(literals)) return refused();
        if (literals > n - ip || literals > cap - op) return refused();
        // literals that end fewer than 12 bytes before the block's end, or
        // leave fewer than 8 bytes of the stream, are the last sequence's
        const bool last = op + literals + 12 > cap || ip + literals + 8 > n;
        if (last && ip + literals != n) return refused();
        for (std::size_t i = 0; i < literals; ++i) d[op++] = s[ip++];
        if (last) break;
        const std::size_t distance = (std::size_t)s[ip] | (std::size_t)s[ip + 1] << 8;
        ip += 2;
        if (distance > op) return refused();
        if (distance == 0 && !m.zero_distance) {
            m.zero_distance = true;
            m.sound = start;
        }
        std::size_t length = token & 15;
        if (length == 15 && !rest(length)) return refused();
        length += 4;
        if (op + length + 5 > cap) return refused();   // the last 5 bytes are literals
        for (std::size_t i = 0; i < length; ++i, ++op) d[op] = d[op - distance];
    }
    if (!m.zero_distance) m.sound = op;
    m.decodes = op == cap;
    return m;
}

// A frame of one block, read by the model: its bytes into `out` (unshuffled
// when the frame is byte-shuffled), whether LZ4 decodes every stream, whether
// a stream holds a match at distance 0, and the elements from the first on
// whose bytes all lie before the first sequence refused (or of distance 0)
// of any stream. False when the block's start or a stream's size lies
// outside the frame.
struct FrameModel {
    bool decodes = true, zero_distance = false;
    std::size_t sound_elements = 0;
    Bytes out;
};

bool frame_model(const Bytes &f, std::size_t itemsize, std::size_t nbytes, FrameModel &m) {
    const std::size_t ctbytes = u32(f, 12), streams = (f[2] & 0x10) ? 1 : itemsize, cap = nbytes / streams;
    std::size_t p = u32(f, 16);
    if (p < 20 || p > ctbytes) return false;
    Bytes planes(nbytes);
    m.sound_elements = nbytes / itemsize;
    for (std::size_t k = 0; k < streams; ++k) {
        if (ctbytes - p < 4 || u32(f, p) > ctbytes - p - 4) return false;
        const std::size_t csize = u32(f, p);
        p += 4;
        if (csize == cap) {
            std::memcpy(planes.data() + k * cap, f.data() + p, cap);
        } else {
            const Lz4Model s = lz4_model(f.data() + p, csize, planes.data() + k * cap, cap);
            m.decodes = m.decodes && s.decodes;
            m.zero_distance = m.zero_distance || s.zero_distance;
            // a stream of one plane holds a byte of each element; the one
            // stream of a block not split, the last byte of element i at
            // (itemsize - 1) * elements + i
            const std::size_t before = streams > 1 || itemsize == 1 ? 0 : (itemsize - 1) * (nbytes / itemsize);
            m.sound_elements = std::min(m.sound_elements, s.sound > before ? s.sound - before : 0);
        }
        p += csize;
    }
    m.out = planes;
    if (f[2] & 0x01)
        for (std::size_t i = 0; i < nbytes / itemsize; ++i)
            for (std::size_t b = 0; b < itemsize; ++b) m.out[i * itemsize + b] = planes[b * (nbytes / itemsize) + i];
    return true;
}

// Every change of one byte past the header of a few small frames bcolz
// wrote (LZ4, one block, byte-shuffled), read whole by bcolz: the model
// reads each as bcolz does (a match at distance 0 aside, whose bytes LZ4
// takes from the output as it finds it); the reader reads whole as bcolz
// reads, refusing a match at distance 0 too, and in part answers exactly
// what LZ4 decodes before its first refusal, or refuses when the elements
// asked for reach it.
//
// Sweep file: per frame, four little-endian 32-bit integers (element size,
// chunk bytes, frame length, number of changes), the frame, the chunk's
// bytes; then per change the byte's offset, its new value, whether bcolz
// reads the frame so changed, and the number of bytes its answer differs
// in from the chunk's, followed by each (offset, value).
void check_sweep(const char *path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0, frames = 0, changes = 0, refused = 0, zero = 0, partial = 0;
    auto next = [&] {
        const std::uint32_t v = u32(all, at);
        at += 4;
        return (std::size_t)v;
    };
    while (at + 16 <= all.size()) {
        Case c;
        c.itemsize = next();
        c.chunk_bytes = next();
        const std::size_t frame_size = next(), count = next();
        c.frame.assign(all.begin() + at, all.begin() + at + frame_size);
        at += frame_size;
        c.chunk.assign(all.begin() + at, all.begin() + at + c.chunk_bytes);
        at += c.chunk_bytes;
        ++frames;
        const std::size_t n = c.chunk_bytes / c.itemsize;
        if (u32(c.frame, 8) != c.chunk_bytes || (c.frame[2] & 0x02) || !(c.itemsize == 1 || (c.frame[2] & 0x01)))
            fail("a swept frame that is not one block of LZ4, byte-shuffled");
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t offset = next(), value = next();
            const bool bcolz_reads = next() != 0;
            Bytes want = c.chunk;
            for (std::size_t d = next(); d > 0; --d) {
                const std::size_t where = next();
                want[where] = (unsigned char)next();
            }
            Case changed = c;
            changed.frame[offset] = (unsigned char)value;
            const std::string what = "frame " + std::to_string(frames) + ", byte " + std::to_string(offset) +
                                     " made " + std::to_string(value);
            ++changes;
            refused += !bcolz_reads;
            FrameModel model;
            const bool inside = frame_model(changed.frame, c.itemsize, c.chunk_bytes, model);
            if ((inside && model.decodes) != bcolz_reads) fail(what + ": the model and bcolz disagree");
            if (inside && model.decodes && !model.zero_distance && model.out != want)
                fail(what + ": the model's bytes differ from bcolz's");
            zero += inside && model.zero_distance;
            Bytes got;
            const Outcome whole = read_whole(changed, got);
            if (bcolz_reads && !model.zero_distance) {
                if (whole != Outcome::Read) fail(what + ": a frame bcolz reads is not read");
                else if (got != want) fail(what + ": elements differ from bcolz's");
            } else if (whole != Outcome::Damaged) {
                fail(what + ": a frame bcolz refuses (or reads with a match at distance 0) is not found damaged");
            }
            // in part: the last element, the elements before the first
            // sequence refused, and the two about it
            std::vector<std::pair<std::size_t, std::size_t>> parts = {{n - 1, 1}};
            const std::size_t sound = inside ? model.sound_elements : 0;
            if (sound > 0) parts.push_back({0, sound});
            if (sound < n) parts.push_back({sound > 0 ? sound - 1 : 0, sound > 0 ? 2 : 1});
            for (auto [first, k] : parts) {
                ++partial;
                const Outcome outcome = read(changed.frame, changed.frame.size(), changed, first, k, got);
                const std::string range = what + ", elements [" + std::to_string(first) + ", +" + std::to_string(k) + ")";
                if (first + k <= sound) {
                    if (outcome != Outcome::Read) fail(range + ": bytes LZ4 decodes are refused");
                    else if (std::memcmp(got.data(), model.out.data() + first * c.itemsize, k * c.itemsize) != 0)
                        fail(range + ": elements differ from LZ4's");
                } else if (outcome != Outcome::Damaged) {
                    fail(range + ": elements LZ4 refuses are not found damaged");
                }
            }
        }
    }
    if (frames == 0 || refused == 0 || zero == 0) fail("the sweep lacks frames, refused changes or distances of 0");
    std::printf("%zu swept frames: %zu changes (%zu refused by bcolz, %zu with a distance of 0), %zu reads in part\n",
                frames, changes, refused, zero, partial);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::printf("usage: %s CASES VARIANTS OLD_WRITERS SWEEP\n", argv[0]);
        return 2;
    }
    const std::vector<Case> cases = load(argv[1]);
    const std::vector<Case> variants = load(argv[2]);
    const std::vector<Case> old_writers = load(argv[3]);
    if (cases.empty()) fail("no cases in " + std::string(argv[1]));
    if (variants.empty()) fail("no variants in " + std::string(argv[2]));
    check_lz4();
    check_reads(cases);
    check_damage(cases);
    check_variants(variants);
    check_claims(cases);
    check_old_writers(old_writers);
    check_damage(old_writers);
    check_sweep(argv[4]);
    std::printf("%zu cases, %zu variants, %zu old writers' frames, %d failures\n", cases.size(), variants.size(),
                old_writers.size(), failures);
    return failures ? 1 : 0;
}
