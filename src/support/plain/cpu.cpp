/*
 * Asks the processor once, at the first call, and answers both queries from that cached result.
 */
#include "support/plain/cpu.hpp"

namespace kv::cpu {

namespace {

struct Features {
    bool avx2 = false;
    bool fma = false;
};

const Features &features() {
    // A static local is initialised once even when threads race here.
    static const Features found = [] {
        Features f;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        f.avx2 = __builtin_cpu_supports("avx2");
        f.fma = __builtin_cpu_supports("fma");
#endif
        return f;
    }();
    return found;
}

} // namespace

bool has_avx2() { return features().avx2; }

bool has_avx2_fma() { return features().avx2 && features().fma; }

} // namespace kv::cpu
