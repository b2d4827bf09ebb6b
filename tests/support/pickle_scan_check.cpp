// The pickle scan (src/support/plain/pickle_scan.hpp) run over the pickles of
// a cases file: built (with the address and undefined-behaviour sanitizers
// where the compiler has them) and run by test_pickle_scan.py, which writes
// the file and judges the answers.
//
// Cases file: records of a little-endian 32-bit length and that many bytes.
// Every pickle handed to the scan is a heap copy of exactly its size, so a
// read past it is caught. Prints one line per case: the fault's name
// ("none", "cut-short", ...), the offset of the opcode at fault, the record
// told (or -1) and what the scan says.
#include "support/plain/pickle_scan.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

const char *const FAULTS[] = {"none",         "cut-short",  "past-frame",   "unknown-opcode", "no-mark",
                              "underflow",    "bad-argument", "memo-ahead", "memo-missing", "too-deep",
                              "too-large",    "too-much-hashing"};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CASES\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<unsigned char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at + 4 <= all.size()) {
        const std::size_t n = (std::size_t)all[at] | (std::size_t)all[at + 1] << 8 | (std::size_t)all[at + 2] << 16 |
                              (std::size_t)all[at + 3] << 24;
        at += 4;
        if (n > all.size() - at) {
            std::fprintf(stderr, "the cases file is cut short\n");
            return 2;
        }
        std::unique_ptr<unsigned char[]> copy(new unsigned char[n ? n : 1]);
        for (std::size_t i = 0; i < n; ++i) copy[i] = all[at + i];
        at += n;
        const kv::pickle_scan::Found found = kv::pickle_scan::scan(n ? copy.get() : nullptr, n);
        std::printf("%s %llu %lld %s\n", FAULTS[(int)found.fault], (unsigned long long)found.offset,
                    (long long)found.record, found.what().c_str());
    }
    return 0;
}
