// A pickle's opcodes read one by one (src/support/plain/pickle_ops.hpp) from
// the pickles of a cases file: built (with the address and
// undefined-behaviour sanitizers where the compiler has them) and run by
// test_pickle_ops.py, which writes the file and judges the answers.
//
// Cases file: records of a little-endian 32-bit length and that many bytes.
// Every pickle handed to the Stream is a heap copy of exactly its size, so a
// read past it is caught. Opcodes are read until the STOP or a fault, and
// one line is printed per case:
//     FAULT OFFSET COUNT DIGEST WHAT
// the fault's name ("none" once the STOP is read), where the opcode at fault
// (or the STOP) begins, the opcodes read (the STOP among them), a digest of
// those opcodes' offsets, codes and numbers (`Op::n`; for the test to
// compare with pickletools' reading), and what `Found` says.
// Run as `pickle_ops_check --names`, it prints the name of every byte's
// opcode instead, "-" for a byte that is none, one a line.
//
// Every opcode read is checked against the bytes it came from: its lines lie
// one after the other from its opcode byte to where the Stream then stands,
// each followed by its newline, its counted bytes end there; a fault names
// the opcode whose reading failed, where it begins, and gives numbers that
// fit the data. A breach is printed to stderr and the program ends with 1
// once every case is read.
#include "support/plain/pickle_ops.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ops = kv::pickle_ops;

namespace {

const char *fault_name(ops::Fault fault) {
    switch (fault) {
    case ops::Fault::None: return "none";
    case ops::Fault::CutShort: return "cut-short";
    case ops::Fault::PastFrame: return "past-frame";
    case ops::Fault::UnknownOpcode: return "unknown-opcode";
    case ops::Fault::BadArgument: return "bad-argument";
    default: return "not-the-stream's";   // the reader's faults: the Stream never finds them
    }
}

int breaches = 0;

void breach(std::size_t index, const std::string &what) {
    ++breaches;
    std::fprintf(stderr, "case %zu: %s\n", index, what.c_str());
}

// The checks of one opcode read, `end` where the Stream then stands: its
// lines lie one after the other from its opcode byte to `end`, each followed
// by its newline; its counted bytes end at `end`.
void check_op(std::size_t index, const ops::Op &op, const unsigned char *data, std::size_t size, std::size_t end) {
    const std::string at = "the opcode at byte " + std::to_string(op.at);
    if (op.at >= end || end > size || data[op.at] != op.code) {
        breach(index, at + " is not where the Stream read it (now at " + std::to_string(end) + " of " +
                          std::to_string(size) + ")");
        return;
    }
    const unsigned char *after = data + op.at + 1, *next = data + end;
    const int lines = op.code == ops::GLOBAL || op.code == ops::INST ? 2
                      : op.code == ops::INT || op.code == ops::LONG || op.code == ops::FLOAT ||
                                op.code == ops::STRING || op.code == ops::UNICODE || op.code == ops::PERSID ||
                                op.code == ops::GET || op.code == ops::PUT
                          ? 1
                          : 0;
    if ((!op.bytes && op.size) || (!op.bytes2 && op.size2) || (op.bytes2 && lines != 2)) {
        breach(index, at + " has an argument of no bytes with a size, or a second of one line");
        return;
    }
    if (lines) {
        const unsigned char *line = after;
        const unsigned char *const got[2] = {op.bytes, op.bytes2};
        const std::size_t sizes[2] = {op.size, op.size2};
        for (int i = 0; i < lines; ++i) {
            if (got[i] != line || sizes[i] >= (std::size_t)(next - line) || line[sizes[i]] != '\n') {
                breach(index, at + ": its line " + std::to_string(i + 1) + " is not where it lies");
                return;
            }
            line += sizes[i] + 1;
        }
        if (line != next) breach(index, at + ": its lines do not end where the Stream stands");
    } else if (op.bytes && (op.bytes < after || op.bytes > next || op.size != (std::size_t)(next - op.bytes))) {
        breach(index, at + ": its counted bytes do not end where the Stream stands");
    }
}

void check_fault(std::size_t index, const ops::Found &found, const unsigned char *data, std::size_t size,
                 std::size_t start) {
    if (found.offset != start)
        breach(index, "the fault is placed at byte " + std::to_string(found.offset) + ", the opcode at " +
                          std::to_string(start));
    if (found.opcode != (start < size ? data[start] : 0))
        breach(index, "the fault names another opcode than the one at its offset");
    if (found.fault == ops::Fault::CutShort && (found.at < found.offset || found.at + found.left != size ||
                                                (!found.line && found.asked <= found.left)))
        breach(index, "a cut short that fits: " + found.what());
    if (found.fault == ops::Fault::PastFrame && (found.at <= found.offset || found.at + found.left > size ||
                                                 (!found.line && found.asked <= found.left)))
        breach(index, "a frame overrun that fits: " + found.what());
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CASES|--names\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "--names") == 0) {
        for (int byte = 0; byte < 256; ++byte) {
            const char *name = ops::opcode_name((unsigned char)byte);
            std::printf("%s\n", name ? name : "-");
        }
        return 0;
    }
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    std::vector<unsigned char> all((std::size_t)in.tellg());
    in.seekg(0);
    if (!in.read((char *)all.data(), (std::streamsize)all.size())) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::size_t at = 0, index = 0;
    for (; at + 4 <= all.size(); ++index) {
        const std::size_t n = (std::size_t)all[at] | (std::size_t)all[at + 1] << 8 | (std::size_t)all[at + 2] << 16 |
                              (std::size_t)all[at + 3] << 24;
        at += 4;
        if (n > all.size() - at) {
            std::fprintf(stderr, "the cases file is cut short\n");
            return 2;
        }
        std::unique_ptr<unsigned char[]> copy(new unsigned char[n]);
        std::memcpy(copy.get(), all.data() + at, n);
        at += n;

        ops::Stream stream(copy.get(), n);
        ops::Op op;
        ops::Found found;
        std::uint64_t count = 0, digest = 0xcbf29ce484222325u;
        for (;;) {
            const std::size_t start = stream.position();
            if (!stream.next(op, found)) {
                check_fault(index, found, copy.get(), n, start);
                break;
            }
            check_op(index, op, copy.get(), n, stream.position());
            ++count;
            digest = ((digest ^ (op.at << 8 | op.code)) * 0x100000001b3u ^ op.n) * 0x100000001b3u;
            if (op.code == ops::STOP) {
                found = ops::Found{};
                found.offset = op.at;
                break;
            }
        }
        std::printf("%s %llu %llu %llu %s\n", fault_name(found.fault), (unsigned long long)found.offset,
                    (unsigned long long)count, (unsigned long long)digest, found.what().c_str());
    }
    if (at != all.size()) {
        std::fprintf(stderr, "the cases file ends in a part of a record\n");
        return 2;
    }
    return breaches ? 1 : 0;
}
